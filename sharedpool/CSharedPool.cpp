#include "sharedpool/CSharedPool.h"

#include "rpc/MxErrors.h"

namespace {

const bool kRegistered = MxRegisterShadowOps<CSharedPool>();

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

CSharedPoolPtr DefaultPool()
{
    CSharedPoolPtr pool = CSharedPool::GetDefaultPool();
    if (!pool)
        MxThrowProtocolError();
    return pool;
}

} // namespace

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
    return stub();
}

CSharedPoolPtr MxWire<CSharedPoolPtr>::Read(const uint8_t* element)
{
    if (!element || MxTagOf(element) != FourCC("SmPt"))
        MxThrowProtocolError();
    return CSharedPool::FromCountedPointer(MxReadCountedPointer(element));
}

void MxWire<CSharedPoolPtr>::Write(MxElement& container, const CSharedPoolPtr& value)
{
    container.Append(MxWriteCountedPointer(value ? value->MakeCountedPointer()
                                                 : MxCountedPointer{0, MxMakeProcessUID(), 0}));
}

void* SharedPoolMalloc(uint64_t count) { return AddressOf(DefaultPool()->MallocRaw(count)); }

void* SharedPoolRealloc(void* address, uint64_t count)
{
    const CSharedRawPointer pointer = PointerFor(address);
    return AddressOf(DefaultPool()->ReallocRaw(pointer, count));
}

void SharedPoolFree(void* address)
{
    const CSharedRawPointer pointer = PointerFor(address);
    DefaultPool()->FreeRaw(pointer);
}
