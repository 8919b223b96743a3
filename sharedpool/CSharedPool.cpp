/*
 * Forwards pool and block operations to their owner through stubs, and builds malloc-style
 * functions on plain addresses on top of them. Those functions turn an incoming address into chunk
 * and offset, call the default pool, and turn a returned pointer back into a local address. Pools
 * and blocks are reference-counted proxies, and a pool crosses the wire as a counted pointer.
 * Instance calls address the remote object by its owner id, so a proxy that creates its remote
 * object records that id before making any.
 */
#include "sharedpool/CSharedPool.h"

#include "rpc/MxErrors.h"

namespace {

const bool kRegistered = MxRegisterShadowOps<CSharedPool>() && MxRegisterShadowOps<CSharedBlock>();

// Expresses a local address as chunk plus offset: with a chunk mapped at 0x10000, address 0x10040
// gives offset 0x40. An address found in no attached chunk travels with a null chunk and its own
// numeric value as the offset.
CSharedRawPointer PointerFor(void* address)
{
    if (SharedChunkAttachment* chunk = SharedChunkAttachment::FindByAddress(address))
        return {chunk, uint64_t(static_cast<uint8_t*>(address) - chunk->GetAddress())};
    return {nullptr, uint64_t(uintptr_t(address))};
}

// A result that names no chunk is not an address in this process: the owner's say-so is not enough.
void* AddressOf(const CSharedRawPointer& pointer)
{
    return pointer.chunk ? pointer.LocalAddress() : nullptr;
}

// Asks for the default pool on each use and throws on an empty answer, so callers can dereference
// the result directly. The returned pointer holds its reference until the calling expression ends.
CSharedPoolPtr DefaultPool()
{
    CSharedPoolPtr pool = CSharedPool::GetDefaultPool();
    if (!pool)
        MxThrowProtocolError();
    return pool;
}

// Call this after the stub has been used, as both constructors do; a binding without a module
// gives an empty identifier.
template <class Stub>
MxUID BoundModule(Stub& stub)
{
    MxModule* module = stub.Binding().GetModule();
    return module ? module->GetUID() : MxUID{};
}

} // namespace

CSharedPool::CSharedPool(unsigned long long size) : MxRefCountedShadow(MxOwningShadow{})
{
    (void)kRegistered;
    static MxStub<MxObjectRef(const MxObjectSpec&, unsigned long long)> make(kMxConstructor, "CSharedPool",
                                                                               {"unsigned long long"});
    const MxObjectRef made = make(MxObjectSpec{MxMakeProcessUID(), SelfID()}, size);
    SetOwner(BoundModule(make), made.id);
}

CSharedPool::~CSharedPool()
{
    (void)MxBestEffort([this] { DestroyOwnerObject(); }); // a destructor has no one to report to
}

CSharedBlock::CSharedBlock(const MxShadowArgs& args) : MxRefCountedShadow(args)
{
    // With noBind set, construction leaves the pointer uncached.
    if (!args.noBind)
        CachePointer();
}

CSharedBlock::CSharedBlock(unsigned long long size, const CSharedPoolPtr& pool) : MxRefCountedShadow(MxOwningShadow{})
{
    static MxStub<MxObjectRef(const MxObjectSpec&, unsigned long long, const CSharedPoolPtr&)> make(
        kMxConstructor, "CSharedBlock", {"unsigned long long", "const CSharedPoolPtr &"});
    const MxObjectRef made = make(MxObjectSpec{MxMakeProcessUID(), SelfID()}, size, pool);
    SetOwner(BoundModule(make), made.id);
    // Follows SetOwner because _FetchPointer addresses the block by its owner id.
    CachePointer();
}

CSharedBlock::~CSharedBlock()
{
    (void)MxBestEffort([this] { DestroyOwnerObject(); });
}

CSharedRawPointer CSharedBlock::_FetchPointer() const
{
    static MxStub<CSharedRawPointer()> stub(kMxMethod, "CSharedBlock::_FetchPointer", {"CSharedRawPointer"}, true);
    return stub.Call(OwnerObjectID());
}

CSharedPoolPtr CSharedBlock::GetPool() const
{
    static MxStub<CSharedPoolPtr()> stub(kMxMethod, "CSharedBlock::GetPool", {"CSharedPoolPtr"}, true);
    return stub.Call(OwnerObjectID());
}

CSharedRawPointer CSharedPool::MallocRaw(unsigned long long count)
{
    (void)kRegistered;
    static MxStub<CSharedRawPointer(unsigned long long)> stub(kMxMethod, "CSharedPool::MallocRaw",
                                                              {"CSharedRawPointer", "unsigned long long"});
    return stub.Call(OwnerObjectID(), count);
}

CSharedRawPointer CSharedPool::ReallocRaw(const CSharedRawPointer& pointer, unsigned long long count)
{
    static MxStub<CSharedRawPointer(const CSharedRawPointer&, unsigned long long)> stub(
        kMxMethod, "CSharedPool::ReallocRaw", {"CSharedRawPointer", "const CSharedRawPointer &", "unsigned long long"});
    return stub.Call(OwnerObjectID(), pointer, count);
}

void CSharedPool::FreeRaw(const CSharedRawPointer& pointer)
{
    static MxStub<void(const CSharedRawPointer&)> stub(kMxMethod, "CSharedPool::FreeRaw",
                                                       {"void", "const CSharedRawPointer &"});
    stub.Call(OwnerObjectID(), pointer);
}

CSharedPoolPtr CSharedPool::GetDefaultPool()
{
    static MxStub<CSharedPoolPtr()> stub(kMxStatic, "CSharedPool::GetDefaultPool", {"CSharedPoolPtr"});
    // A static method has no object, so the stub is invoked directly instead of through Call with
    // an owner id.
    return stub();
}

CSharedPoolPtr MxWire<CSharedPoolPtr>::Read(const uint8_t* element)
{
    // A missing element is a protocol error here, not an empty pool.
    if (!element || MxTagOf(element) != FourCC("SmPt"))
        MxThrowProtocolError();
    return CSharedPool::FromCountedPointer(MxReadCountedPointer(element));
}

void MxWire<CSharedPoolPtr>::Write(MxElement& container, const CSharedPoolPtr& value)
{
    // An empty pool is still written, as a counted pointer with zero first and last fields, so the
    // arguments after it keep their places.
    container.Append(MxWriteCountedPointer(value ? value->MakeCountedPointer()
                                                 : MxCountedPointer{0, MxMakeProcessUID(), 0}));
}

void* SharedPoolMalloc(uint64_t count) { return AddressOf(DefaultPool()->MallocRaw(count)); }

void* SharedPoolRealloc(void* address, uint64_t count)
{
    // Translated before the call, while the old block is still in place. The reply may name a
    // different chunk, so its address is worked out afresh, and it is null when the reply names
    // none.
    const CSharedRawPointer pointer = PointerFor(address);
    return AddressOf(DefaultPool()->ReallocRaw(pointer, count));
}

void SharedPoolFree(void* address)
{
    // An address outside the attached chunks is not filtered out here; it reaches the owner in the
    // null-chunk form.
    const CSharedRawPointer pointer = PointerFor(address);
    DefaultPool()->FreeRaw(pointer);
}
