/*
 * Serves a shared pool and its blocks to peers out of one shared-memory chunk. MallocRaw moves an
 * offset forward through the chunk and logs each allocation; ReallocRaw goes through it for a new
 * block and copies the old bytes over, while FreeRaw just marks log entries. A block takes its
 * memory on construction and hands out that same pointer at each fetch. The offset and the log are
 * guarded by mMutex; the default pool and the fetch count are process-wide atomics.
 */
#include "rpc/host/CHostSharedPool.h"

#include "sharedpool/CSharedChunk.h"

#include "foundation/LException.h"

#include <LiveObjectRegistry.h>

#include <atomic>
#include <cstring>

namespace {

std::atomic<CHostSharedPool*> sDefault{nullptr};
std::atomic<int> sFetches{0};

MxAtom CountedPointerOf(uint64_t reference)
{
    MxAtom a;
    static_cast<MxElement&>(a) = MxWriteCountedPointer(MxCountedPointer{reference, MxMakeProcessUID(), 0});
    return a;
}

const MxMethodRow kRows[] = {
    MxServe<&CHostSharedPool::MallocRaw>(kMxMethod, "CSharedPool::MallocRaw", {"CSharedRawPointer", "unsigned long long"}),
    MxServe<&CHostSharedPool::ReallocRaw>(kMxMethod, "CSharedPool::ReallocRaw",
                                          {"CSharedRawPointer", "const CSharedRawPointer &", "unsigned long long"}),
    MxServe<&CHostSharedPool::FreeRaw>(kMxMethod, "CSharedPool::FreeRaw", {"void", "const CSharedRawPointer &"}),
    MxServe<&CHostSharedPool::GetDefaultPool>(kMxStatic, "CSharedPool::GetDefaultPool", {"CSharedPoolPtr"}),
    MxServe<&CHostSharedBlock::_FetchPointer>(kMxMethod, "CSharedBlock::_FetchPointer", {"CSharedRawPointer"}, true),
    MxServe<&CHostSharedBlock::GetPool>(kMxMethod, "CSharedBlock::GetPool", {"CSharedPoolPtr"}, true),
};
const bool kRegistered =
    MxRegisterMethods(kRows) && MxRegisterPeerOps<CHostSharedPool>() && MxRegisterPeerOps<CHostSharedBlock>();

}   // namespace

CHostSharedPool::CHostSharedPool(uint64_t size) : mChunk(std::make_unique<CHostSharedChunk>(size))
{
    (void)kRegistered;
    TLiveObjectRegistry<CHostSharedPool>::Add(this);
}

CHostSharedPool::~CHostSharedPool()
{
    TLiveObjectRegistry<CHostSharedPool>::Remove(this);
    // A failed compare_exchange_strong overwrites its first argument, so it gets a copy of this. A
    // pool that is not the default leaves the default alone.
    CHostSharedPool* self = this;
    (void)sDefault.compare_exchange_strong(self, nullptr);
}

CSharedRawPointer CHostSharedPool::MallocRaw(unsigned long long count)
{
    std::lock_guard lock(mMutex);
    const uint64_t size = mChunk->Size();
    // count > size comes first so that size - count can't wrap around.
    if (!mChunk->IsMapped() || count > size || mNext > size - count)
        ThrowLException(-108);
    const uint64_t offset = mNext;
    // Rounds up to 16: the first block starts at 64, and after 100 bytes the next starts at 179 &
    // ~15 = 176.
    mNext = (mNext + count + 15) & ~uint64_t(15);
    mAllocations.push_back({offset, count, false});
    return mChunk->PointerAt(offset);
}

CSharedRawPointer CHostSharedPool::ReallocRaw(const CSharedRawPointer& pointer, unsigned long long count)
{
    // MallocRaw locks mMutex itself and a std::mutex is not recursive, so the lock follows the
    // call. If it throws, the old block is untouched.
    const CSharedRawPointer moved = MallocRaw(count);
    std::lock_guard lock(mMutex);
    // A pointer that matches no unfreed entry still gets the new block, with nothing copied.
    for (Allocation& a : mAllocations)
        if (pointer.chunk == moved.chunk && a.offset == pointer.offset && !a.freed) {
            std::memmove(mChunk->Bytes() + moved.offset, mChunk->Bytes() + a.offset, std::min<uint64_t>(a.count, count));
            a.freed = true;
        }
    return moved;
}

void CHostSharedPool::FreeRaw(const CSharedRawPointer& pointer)
{
    std::lock_guard lock(mMutex);
    // A null chunk or an unknown offset changes nothing.
    for (Allocation& a : mAllocations)
        if (pointer.chunk && pointer.chunk->GetReference() == mChunk->PeerID() && a.offset == pointer.offset)
            a.freed = true;
}

MxAtom CHostSharedPool::GetDefaultPool()
{
    CHostSharedPool* pool = sDefault.load();
    return CountedPointerOf(pool ? pool->PeerID() : 0);
}

void CHostSharedPool::SetDefault(CHostSharedPool* pool) { sDefault = pool; }

std::vector<CHostSharedPool::Allocation> CHostSharedPool::Allocations()
{
    std::lock_guard lock(mMutex);
    return mAllocations;
}

// Keeps a reference to the pool, which must outlive the block because GetPool reads it.
CHostSharedBlock::CHostSharedBlock(CHostSharedPool& pool, uint64_t size) : mPool(pool), mMemory(pool.MallocRaw(size))
{
    TLiveObjectRegistry<CHostSharedBlock>::Add(this);
}

CHostSharedBlock::~CHostSharedBlock() { TLiveObjectRegistry<CHostSharedBlock>::Remove(this); }

CSharedRawPointer CHostSharedBlock::_FetchPointer() const
{
    sFetches.fetch_add(1);
    return mMemory;
}

MxAtom CHostSharedBlock::GetPool() const { return CountedPointerOf(mPool.PeerID()); }

int CHostSharedBlock::CountFetches() { return sFetches.load(); }
