#pragma once
// The remote class through which a subprocess announces itself to its parent and through which the parent
// keeps it alive. The parent implements it; this process holds a counted shadow of its one factory, whose
// hub keeps the module use count above zero for as long as the factory lives.

#include "rpc/MxModule.h"
#include "rpc/MxRefCountedShadow.h"

#include "foundation/CCountedObject.h"

class CSubprocessBaseFactory;
/// A counted reference to a factory; it travels as 'SmPt'.
using CSubprocessBaseFactoryRef = CCountedPtr<CSubprocessBaseFactory>;

class CSubprocessBaseFactory : public MxRefCountedShadow<CSubprocessBaseFactory, 1>, public virtual CCountedObject {
public:
    /// Asks the parent to create the owner object; throws when the call fails or its reply is malformed
    /// (-10101002), leaving no hub, table entry or use-count change behind.
    CSubprocessBaseFactory();
    /// A shadow built from a reference (the "::$gi" path).
    explicit CSubprocessBaseFactory(const MxShadowArgs& args);
    /// A factory made here tells the parent to destroy the owner object; a failure of that call is
    /// dropped, since a counted object's last release cannot throw.
    ~CSubprocessBaseFactory() override;

    /// The parent's answer.
    int GetSubprocessPID() const;
    /// Registers the process with the parent: 0 accepts it.
    static int RegisterFactory(int processID, const MxModuleRef& module, const CSubprocessBaseFactoryRef& factory);

    /// Makes sure the class-wide objects and the generic operations exist; true.
    static bool InitClass();
};
