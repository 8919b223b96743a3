#pragma once
// The parent's side of a child's subprocess factory: the owner object the child creates, the child's
// registration, and the release that lets the child end. One child per process.

#include "rpc/MxDescriptors.h"

#include "foundation/MxUID.h"

#include <cstdint>

/// What the child registered, and how many owner objects it made and destroyed.
struct CHostFactoryRegistration {
    bool registered = false;
    int pid = 0;
    MxUID module{};                  // the child's module
    MxCountedPointer factory;        // the child's factory reference as registered
    uint64_t childFactory = 0;       // the child's own factory object, named in the constructor's 'OjSp'
    int constructed = 0, destroyed = 0;
};

class CHostFactory {
public:
    CHostFactory();
    ~CHostFactory();
    int GetSubprocessPID() const;

    /// The answer RegisterFactory gives (0 accepts the child) and the pid GetSubprocessPID tells.
    static void SetAnswer(int answer);
    static int GetAnswer();
    static void SetChildPID(int pid);
    static CHostFactoryRegistration GetRegistration();
    /// Forgets the registration and the counts, before the next child starts.
    static void ResetRegistration();
    /// Holds the child's factory, claims its export and lets go of it: the child then ends. Throws
    /// LException when a step fails.
    static void Release(const CHostFactoryRegistration& registration);
};
