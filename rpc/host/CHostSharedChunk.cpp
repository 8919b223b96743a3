#include "rpc/host/CHostSharedChunk.h"

#include "rpc/MxMethod.h"

#include "foundation/LXTime.h"

#include <LiveObjectRegistry.h>

#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> sUIDAndSizeQueries{0};
std::atomic<uint32_t> sCount{0};

MxUID NewChunkUID()
{
    const uint64_t now = uint64_t(LXCurrentTime());
    return MxUID{{uint32_t(getpid()), 0x43480000u | (sCount.fetch_add(1) & 0xFFFF), uint32_t(now),
                  uint32_t(now >> 32)}};
}

const MxMethodRow kRows[] = {
    MxServe<&CHostSharedChunk::GetUIDAndSize>(kMxMethod, "CSharedChunk::GetUIDAndSize",
                                              {"MxUID", "unsigned long long &"}, true),
    MxServe<&CHostSharedChunk::GetUID>(kMxMethod, "CSharedChunk::GetUID", {"MxUID"}, true),
    MxServe<&CHostSharedChunk::GetSize>(kMxMethod, "CSharedChunk::GetSize", {"unsigned long long"}, true),
};
const bool kRegistered = MxRegisterMethods(kRows) && MxRegisterPeerOps<CHostSharedChunk>();

}   // namespace

CHostSharedChunk::CHostSharedChunk(uint64_t size) : mMemory(PeerID())
{
    (void)kRegistered;
    (void)mMemory.Attach(NewChunkUID(), size, true);
    // Pointers that come back into the chunk ('ShRP' with its reference) resolve to the chunk itself.
    (void)RegisterSharedChunk(&mMemory);
    TLiveObjectRegistry<CHostSharedChunk>::Add(this);
}

CHostSharedChunk::~CHostSharedChunk()
{
    TLiveObjectRegistry<CHostSharedChunk>::Remove(this);
    UnregisterSharedChunk(&mMemory);
    // The mapping goes with the member; the peer part's destructor, which runs after it, then deletes
    // the proxies, whose own mappings stay good until they go.
}

MxUID CHostSharedChunk::GetUIDAndSize(unsigned long long& size) const
{
    sUIDAndSizeQueries.fetch_add(1);
    size = mMemory.GetLength();
    return mMemory.GetMapping().uid;
}

MxUID CHostSharedChunk::GetUID() const { return mMemory.GetMapping().uid; }

unsigned long long CHostSharedChunk::GetSize() const { return mMemory.GetLength(); }

int CHostSharedChunk::CountUIDAndSizeQueries() { return sUIDAndSizeQueries.load(); }
