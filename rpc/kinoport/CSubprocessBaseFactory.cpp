/*
 * Declares the parent's four remote methods while the program loads and forwards this process's
 * calls to them. The constructor sends the process UID and the new object's id; the object id in
 * the reply, with the UID of the module the stub is bound to, becomes the owner that
 * GetSubprocessPID then addresses. RegisterFactory is static and sends the factory as a counted
 * pointer instead. The stubs are built on first use from the same names and type lists as the
 * declarations, so a changed signature has to stay equal in both.
 */
#include "CSubprocessBaseFactory.h"

#include "rpc/MxMethod.h"
#include "rpc/MxSignature.h"

namespace {
constexpr const char* kConstructorName = "CSubprocessBaseFactory::CSubprocessBaseFactory";
constexpr const char* kDestructorName = "CSubprocessBaseFactory::~CSubprocessBaseFactory";
constexpr const char* kGetPIDName = "CSubprocessBaseFactory::GetSubprocessPID$c";
constexpr const char* kRegisterName = "CSubprocessBaseFactory::RegisterFactory";
const std::initializer_list<const char*> kRegisterTypes = {"int", "int", "const MxModuleRef &",
                                                           "const CSubprocessBaseFactoryRef &"};

// The texts in the type list are part of the signature, so they must match the parent's spelling
// exactly.
MxSignature Declared(uint32_t kind, const char* name, std::initializer_list<const char*> types)
{
    MxSignature signature(kind, name);
    signature.AddTypes(types);
    return signature;
}

// The four methods the parent implements, in their order.
const bool kDeclared = [] {
    (void)MxDeclareMethod(Declared(kMxConstructor, kConstructorName, {}), false);
    (void)MxDeclareMethod(Declared(kMxDestructor, kDestructorName, {}), false);
    (void)MxDeclareMethod(Declared(kMxMethod, kGetPIDName, {"int"}), false);
    (void)MxDeclareMethod(Declared(kMxStatic, kRegisterName, kRegisterTypes), false);
    return CSubprocessBaseFactory::InitClass();
}();

MxStub<MxObjectRef(const MxObjectSpec&)>& ConstructorStub()
{
    static MxStub<MxObjectRef(const MxObjectSpec&)> stub(kMxConstructor, kConstructorName, {});
    return stub;
}
}   // namespace

bool CSubprocessBaseFactory::InitClass()
{
    (void)HubList();
    (void)MxRegisterShadowOps<CSubprocessBaseFactory>();
    (void)RelayTable();
    (void)ObjectTable();
    return true;
}

CSubprocessBaseFactory::CSubprocessBaseFactory() : MxRefCountedShadow(MxOwningShadow{})
{
    // A throw from here runs the bases' destructors, which leave the object table and the hub list.
    auto& stub = ConstructorStub();
    const MxObjectRef owner = stub(MxObjectSpec{MxMakeProcessUID(), SelfID()});
    MxModule* module = stub.Binding().GetModule();
    // If the stub is bound to no module, the owner is recorded with an empty UID.
    SetOwner(module ? module->GetUID() : MxUID{}, owner.id);
}

CSubprocessBaseFactory::CSubprocessBaseFactory(const MxShadowArgs& args) : MxRefCountedShadow(args) {}

CSubprocessBaseFactory::~CSubprocessBaseFactory()
{
    try {
        DestroyOwnerObject();
    } catch (...) {
        // The parent may be gone already; the owner object goes with it.
    }
}

int CSubprocessBaseFactory::GetSubprocessPID() const
{
    static MxStub<int()> stub(kMxMethod, kGetPIDName, {"int"});
    return stub.Call(OwnerObjectID());
}

int CSubprocessBaseFactory::RegisterFactory(int processID, const MxModuleRef& module,
                                            const CSubprocessBaseFactoryRef& factory)
{
    (void)kDeclared;
    // The stub takes the counted pointer that travels, while the signature text still names the
    // reference type.
    static MxStub<int(int, const MxModuleRef&, const MxCountedPointer&)> stub(kMxStatic, kRegisterName, kRegisterTypes);
    // A null reference sends 0 for both ids and exports nothing.
    const MxCountedPointer pointer = factory ? factory->MakeCountedPointer() : MxCountedPointer{0, MxMakeProcessUID(), 0};
    return stub(processID, module, pointer);
}
