/*
 * Calls the pool owner's chunk methods through stubs and keeps a local attachment to the chunk for
 * the life of its proxy. A proxy starts either from the owner's reference or by constructing a new
 * remote chunk; both paths then ask the owner for identifier and size in one call and attach with
 * the answer. The calls address the remote chunk by the proxy's reference, so that must be set
 * before the first of them. Static initialisation registers the shadow operations, declares the
 * pool signatures and installs the function that makes chunk proxies.
 */
#include "sharedpool/CSharedChunk.h"

#include "rpc/MxMethodRegistry.h"
#include "rpc/MxSignature.h"

namespace {

// The pool's methods are implemented by its owner; this process only calls them.
struct Declared {
    uint32_t kind;
    const char* name;
    bool constant;
    // For methods the result type comes first, then the arguments; constructors list arguments
    // only. The list does not own its strings' array, which lives only as long as kDeclared, so
    // entries must be used before the function returns.
    std::initializer_list<const char*> types;
};

bool DeclarePoolMethods()
{
    const Declared kDeclared[] = {
        {kMxConstructor, "CSharedChunk", false, {"unsigned long long"}},
        {kMxDestructor, "CSharedChunk", false, {}},
        {kMxMethod, "CSharedChunk::GetUID", true, {"MxUID"}},
        {kMxMethod, "CSharedChunk::GetSize", true, {"unsigned long long"}},
        {kMxMethod, "CSharedChunk::GetUIDAndSize", true, {"MxUID", "unsigned long long &"}},
        {kMxConstructor, "CSharedPool", false, {"unsigned long long"}},
        {kMxDestructor, "CSharedPool", false, {}},
        {kMxMethod, "CSharedPool::MallocRaw", false, {"CSharedRawPointer", "unsigned long long"}},
        {kMxMethod, "CSharedPool::ReallocRaw", false,
         {"CSharedRawPointer", "const CSharedRawPointer &", "unsigned long long"}},
        {kMxMethod, "CSharedPool::FreeRaw", false, {"void", "const CSharedRawPointer &"}},
        {kMxStatic, "CSharedPool::GetDefaultPool", false, {"CSharedPoolPtr"}},
        {kMxConstructor, "CSharedBlock", false, {"unsigned long long", "const CSharedPoolPtr &"}},
        {kMxDestructor, "CSharedBlock", false, {}},
        {kMxMethod, "CSharedBlock::_FetchPointer", true, {"CSharedRawPointer"}},
        {kMxMethod, "CSharedBlock::GetPool", true, {"CSharedPoolPtr"}},
    };
    for (const Declared& d : kDeclared) {
        MxSignature s(d.kind, d.name, d.constant);
        s.AddTypes(d.types);
        (void)MxDeclareMethod(s, false);
    }
    return true;
}

SharedChunkAttachment* MakeChunkProxy(uint64_t reference) { return CSharedChunk::ForReference(reference); }

// The && chain fixes the order: the signatures are declared only if registering the shadow
// operations succeeded, and the maker is set last. The comma expression supplies the true.
const bool kRegistered = MxRegisterShadowOps<CSharedChunk>() && DeclarePoolMethods()
    && (SetSharedChunkMaker(&MakeChunkProxy), true);

} // namespace

CSharedChunk::CSharedChunk(const MxShadowArgs& args)
    : MxShadow(args), SharedChunkAttachment(args.ownerObjectID)
{
    (void)kRegistered;
    unsigned long long size = 0;
    const MxUID uid = GetUIDAndSize(size);
    (void)SharedChunkAttachment::Attach(uid, size); // a chunk that cannot be mapped stays listed, unmapped: its pointers read as null
}

CSharedChunk::CSharedChunk(unsigned long long size) : MxShadow(MxOwningShadow{})
{
    // Built on the first call and reused by later ones. The type list repeats this constructor's
    // entry in DeclarePoolMethods, so a change to one needs the same change in the other.
    static MxStub<MxObjectRef(const MxObjectSpec&, unsigned long long)> make(kMxConstructor, "CSharedChunk",
                                                                               {"unsigned long long"});
    const MxObjectRef made = make(MxObjectSpec{MxMakeProcessUID(), SelfID()}, size);
    MxModule* module = make.Binding().GetModule();
    SetOwner(module ? module->GetUID() : MxUID{}, made.id);
    // The owner's id doubles as the reference. GetUIDAndSize below passes GetReference() to its
    // stub, so this has to come before it.
    SetReference(made.id);
    (void)RegisterSharedChunk(this);
    // Only an exception ends construction here. A mapping that merely fails has its result
    // dropped, and the proxy stays registered.
    try {
        unsigned long long mapped = 0;
        const MxUID uid = GetUIDAndSize(mapped);
        (void)SharedChunkAttachment::Attach(uid, mapped);
    } catch (...) {
        // The destructor will not run: end the remote chunk here, then report the failure.
        UnregisterSharedChunk(this);
        (void)MxBestEffort([this] { DestroyOwnerObject(); });
        throw;
    }
}

CSharedChunk::~CSharedChunk()
{
    // The local attachment goes first, while the remote chunk still exists.
    Detach();
    // Only a proxy that created its remote chunk ends it; a destructor has no one to report a failure to.
    (void)MxBestEffort([this] { DestroyOwnerObject(); });
}

MxUID CSharedChunk::GetUID() const
{
    static MxStub<MxUID()> stub(kMxMethod, "CSharedChunk::GetUID", {"MxUID"}, true);
    return stub.Call(GetReference());
}

uint64_t CSharedChunk::GetSize() const
{
    static MxStub<unsigned long long()> stub(kMxMethod, "CSharedChunk::GetSize", {"unsigned long long"}, true);
    return stub.Call(GetReference());
}

MxUID CSharedChunk::GetUIDAndSize(unsigned long long& size) const
{
    static MxStub<MxUID(unsigned long long&)> stub(kMxMethod, "CSharedChunk::GetUIDAndSize",
                                                   {"MxUID", "unsigned long long &"}, true);
    return stub.Call(GetReference(), size);
}

CSharedChunk* CSharedChunk::FindByAddress(const void* address)
{
    // The lookup covers every kind of attachment, so one that is not a CSharedChunk also comes
    // back as null.
    return dynamic_cast<CSharedChunk*>(SharedChunkAttachment::FindByAddress(address));
}

CSharedChunk* CSharedChunk::ForReference(uint64_t reference)
{
    // Looking in the table first spares a second proxy for the same chunk, with its extra call to
    // the owner and extra attachment.
    if (CSharedChunk* known = ObjectTable().Find(reference))
        return known;
    return FromReference(reference);
}
