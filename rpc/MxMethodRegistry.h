#pragma once
// Registration of remote methods by signature text: the method table (signature -> typed entry and
// message entry), the method-id table (message entry -> signature) and the declaration registry of
// classes and methods that this process implements or calls.

#include "rpc/MxNameTable.h"
#include "rpc/MxSignature.h"

#include <cstdint>
#include <string>
#include <vector>

struct MxMessageContext;
/// The message entry of a method: reads the request from the context and appends to its reply.
using MxMessageEntry = int32_t (*)(MxMessageContext& context);
/// A typed entry's address; its real type is known to the stubs generated from the same declaration.
using MxTypedEntry = void (*)();

struct MxMethodEntries {
    MxTypedEntry typed = nullptr;
    MxMessageEntry message = nullptr;
};

/// Registers a method this process implements; the same entries twice are accepted, other entries for a
/// registered signature throw -10101001 and keep the first.
void MxRegisterMethod(const MxSignature& signature, MxTypedEntry typed, MxMessageEntry message);
/// The entries of a registered signature; false when it is not registered.
bool MxFindMethodEntries(const char* signature, MxMethodEntries* entries);
/// The signature registered for a message entry, or "" (0, unknown entry, no table).
std::string MxFindMethodSignature(uint64_t messageEntry);
/// The message entry whose id this is, or null when it names no registered method.
MxMessageEntry MxFindMessageEntry(uint64_t methodId);
/// The registered signatures (for listings and tests).
std::vector<std::string> MxListRegisteredSignatures();

struct MxStubRegistry;
struct MxStubClass;

struct MxStubMethod {
    MxSignature signature;
    MxStubClass* owner = nullptr;
};

struct MxStubClass {
    std::string name;
    bool implementedHere = false;
    MxStubRegistry* owner = nullptr;
    std::vector<MxStubMethod*> methods;   // oldest first
    ~MxStubClass();
    /// Adds a method record; false (and nothing changed) when the signature is in the owner's table.
    bool AddMethod(MxStubMethod* method);
};

struct MxStubRegistry {
    MxStubRegistry();
    ~MxStubRegistry();
    std::string moduleName;
    std::vector<MxStubClass*> classes;   // oldest first
    MxNameTable classTable;              // name -> class record
    MxNameTable methodTable;             // signature -> method record
    /// Adds a class without owner whose name and signatures are all new; false otherwise.
    bool AddClass(MxStubClass* cls);
    MxStubClass* FindClass(const char* name) const;
    MxStubMethod* FindMethod(const char* signature) const;
};

/// The process's declaration registry (created on first use, never destroyed).
MxStubRegistry& MxGetStubRegistry();
/// Makes sure the method and its class are declared; the class is the text up to the first ':'.
MxStubMethod* MxDeclareMethod(const MxSignature& signature, bool implementedHere);
MxStubClass* MxDeclareClass(const char* name, bool implementedHere);
