// Regions across a real Mach link: this test process accepts the link, a peer process (RegionTestPeer)
// owns the memory. Pointers into the peer's memory arrive here as region references, are mapped on
// demand through the peer's memory entries, and go when the peer withdraws them.

#include "RegionTestProtocol.h"

#include "sharedpool/CSharedRegionRef.h"

#include "rpc/link/tests/LinkTestProcess.h"
#include "rpc/link/tests/LinkTestSupport.h"
#include "rpc/link/CSmartMachConnectionManager.h"
#include "rpc/link/CSmartTransport.h"
#include "rpc/link/MachRegionRequests.h"

#include "foundation/LException.h"
#include "foundation/LXThread.h"

#include <gtest/gtest.h>

#include <mach/mach.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

namespace {

MxStub<MxAtom(unsigned long long, int)> sNewFdMemory(kMxStatic, REGION_PEER_NEW_FD);
MxStub<MxAtom(int, unsigned long long)> sPointerInto(kMxStatic, REGION_PEER_POINTER);
MxStub<unsigned long long(unsigned long long)> sNewUnsentFdMemory(kMxStatic, REGION_PEER_PLAIN);
MxStub<int(int, unsigned long long)> sPeek(kMxStatic, REGION_PEER_PEEK);
MxStub<void(int, unsigned long long, int)> sPoke(kMxStatic, REGION_PEER_POKE);
MxStub<void(int)> sFree(kMxStatic, REGION_PEER_FREE);
MxStub<MxAtom()> sHeapPointer(kMxStatic, REGION_PEER_HEAP);
MxStub<void()> sFinish(kMxStatic, REGION_PEER_FINISH);
MxStub<MxAtom(unsigned long long)> sNewFdMemoryOfferedElsewhere(kMxStatic, REGION_PEER_ELSEWHERE);
MxStub<void(unsigned long long, unsigned long long, unsigned long long, unsigned long long)> sWithdrawForeign(
    kMxStatic, REGION_PEER_WITHDRAW);

MxStub<int(CTestRawAddress)> sPeekAt(kMxStatic, REGION_PEER_PEEK_AT);
MxStub<CTestRawAddress(CTestRawAddress, unsigned long long)> sEchoPointer(kMxStatic, REGION_PEER_ECHO);
MxStub<int(CTestRawAddress)> sCallBackWith(kMxStatic, REGION_PEER_CALL_BACK);
MxStub<int(unsigned long long, unsigned long long, unsigned long long)> sCallBackWithRegion(
    kMxStatic, REGION_PEER_CALL_BACK_FORGED);

// What the peer's calls back into this process brought.
std::atomic<void*> sTaken{nullptr};
std::atomic<int> sTakes{0};
int Take(CTestRawAddress at)
{
    sTaken = at.address;
    ++sTakes;
    return at.address ? *static_cast<uint8_t*>(at.address) : -1;
}
const MxMethodRow kTestRows[] = {MxServe<&Take>(kMxStatic, REGION_TEST_TAKE)};
const bool kTestRegistered = MxRegisterMethods(kTestRows);

// Another owner, whose region this process imports from itself through a loopback query.
const MxUID kFakeOwner = {{0xF1, 0xF2, 0xF3, 0xF4}};
int32_t LoopbackQuery(const CSharedRegionID& region, mach_port_t* port)
{
    CSharedRegionID own = region;
    own.owner = MxMakeProcessUID();
    return AnswerRegionQuery(kFakeOwner, own, nullptr, port);
}


bool IsMapped(const void* address)
{
    unsigned char resident = 0;
    void* page = reinterpret_cast<void*>(uintptr_t(address) & ~uintptr_t(getpagesize() - 1));
    return mincore(page, 1, &resident) == 0 || errno != ENOMEM;
}

/// The region a received element names, and what it resolves to here.
struct Received {
    uint32_t tag = 0;
    CSharedRegionID region;
    uint8_t* address = nullptr;
};
Received Resolve(const MxAtom& element)
{
    Received r;
    r.tag = element.Tag();
    if (r.tag == kSharedRegionRefTag)
        r.region = CSharedRegionRef::Read(element.Bytes()).GetRegion();
    r.address = static_cast<uint8_t*>(UnmarshalRawPointer(element.Bytes()));
    return r;
}

class SharedRegionLinkTest : public testing::Test {
protected:
    void SetUp() override
    {
        (void)kTestRegistered;
        static int counter = 0;
        const std::string service =
            "com.kinoport.regiontest." + std::to_string(getpid()) + "." + std::to_string(++counter);
        transport = std::make_unique<CSmartTransport>(true, CNetworkAddress(("$Mach:[" + service + "]").c_str()),
                                                      false, MxListLocalModules(), 50000000, 20000000000LL);
        peer = std::make_unique<LinkTestProcess>(std::vector<std::string>{service});
        ASSERT_TRUE(peer->WaitForLine("linked", 20000)) << peer->Output();
        ASSERT_TRUE(WaitFor([&] { return transport->GetFirstLinkTransport() != nullptr; }, 20000));
        owner = transport->GetFirstLinkTransport()->GetDirectPeer();
        ASSERT_NE(owner, MxUID{});
    }
    void TearDown() override
    {
        if (peer && peer->Wait(0) < 0) {
            try {
                sFinish();
            } catch (...) {
            }
            EXPECT_EQ(peer->Wait(20000), 0) << peer->Output();
        }
        peer.reset();
        transport.reset();
        UnimportRegionsOf(owner);
    }

    std::unique_ptr<CSmartTransport> transport;
    std::unique_ptr<LinkTestProcess> peer;
    MxUID owner{};
};

TEST_F(SharedRegionLinkTest, FdMemoryMapsHereWithWritesSeenBothWaysUntilThePeerWithdrawsIt)
{
    constexpr uint64_t kSize = 16 * 4096;
    const int importsBefore = CountImportedRegions();
    const Received first = Resolve(sNewFdMemory(kSize, 3));
    ASSERT_EQ(first.tag, kSharedRegionRefTag);
    EXPECT_EQ(first.region.owner, owner);
    EXPECT_GE(first.region.size, kSize);
    ASSERT_NE(first.address, nullptr);
    for (uint64_t i : {uint64_t(0), uint64_t(1), uint64_t(4095), kSize - 1})
        EXPECT_EQ(first.address[i], uint8_t(3 + i * 7)) << "offset " << i;

    first.address[100] = 0x5A;   // our write, read by the owner
    EXPECT_EQ(sPeek(0, 100), 0x5A);
    sPoke(0, 200, 0xA5);   // the owner's write, read here
    EXPECT_EQ(first.address[200], 0xA5);

    // A second pointer into the same region uses the same mapping.
    const Received second = Resolve(sPointerInto(0, 8192));
    EXPECT_EQ(second.address, first.address + 8192);
    EXPECT_EQ(CountImportedRegions(), importsBefore + 1);

    // A second region stays while the first is withdrawn.
    const Received other = Resolve(sNewFdMemory(4096, 9));
    ASSERT_NE(other.address, nullptr);
    EXPECT_EQ(CountImportedRegions(), importsBefore + 2);

    // Freeing the memory in the owner withdraws it at the owner's next look at its exports: the mapping
    // here goes.
    sFree(0);
    EXPECT_TRUE(WaitFor([&] { return FindImportedRegion(first.region).IsNone(); }, 5000));
    EXPECT_FALSE(IsMapped(first.address));
    EXPECT_FALSE(FindImportedRegion(other.region).IsNone());
    EXPECT_EQ(other.address[1], uint8_t(9 + 7));
}

TEST_F(SharedRegionLinkTest, HeapMemoryAndRegionsNeverSentResolveToNull)
{
    const int importsBefore = CountImportedRegions();
    // Heap memory is read-write, so it travels as a region, but the owner can make no memory entry for it.
    const Received heap = Resolve(sHeapPointer());
    EXPECT_EQ(heap.tag, kSharedRegionRefTag);
    EXPECT_EQ(heap.region.owner, owner);
    EXPECT_EQ(heap.address, nullptr);
    mach_port_t port = 77;
    EXPECT_EQ(QueryRegionPort(&port, owner, CSharedRegionRef::WriteRegion(heap.region)), -10100990);   // refused
    EXPECT_EQ(port, MACH_PORT_NULL);
    const MxUID stranger = {{1, 2, 3, 4}};
    EXPECT_EQ(QueryRegionPort(&port, stranger, CSharedRegionRef::WriteRegion(heap.region)), -10100996);

    // Fd-backed memory of the owner that no reply named: its owner refuses to hand it out.
    const uint64_t base = sNewUnsentFdMemory(4096);
    ASSERT_NE(base, 0u);
    EXPECT_EQ(CSharedRegionRef({owner, base, 4096}, 0).Resolve(true), nullptr);
    EXPECT_EQ(CountImportedRegions(), importsBefore);
}

TEST_F(SharedRegionLinkTest, RegionRequestsAreTakenOnlyFromTheProcessTheyConcern)
{
    // A region the owner granted to another process: not to us, nor to us claiming to be that process.
    const MxAtom elsewhere = sNewFdMemoryOfferedElsewhere(4096);
    ASSERT_EQ(elsewhere.Tag(), kSharedRegionRefTag);
    const MxElement region = CSharedRegionRef::WriteRegion(CSharedRegionRef::Read(elsewhere.Bytes()).GetRegion());
    mach_port_t port = 5;
    EXPECT_EQ(QueryRegionPort(&port, owner, region), -10100990);
    MxElement spoofed(FourCC("Qasm"), 0);
    spoofed.Append(region);
    MxAppendMxUID(spoofed, kRegionTestStranger);
    MxElement reply;
    ASSERT_EQ(MxCallModule(MxModule::Find(owner), reply, spoofed, FourCC("Rasm")), 0);
    ASSERT_EQ(reply.Length(), 4u);
    EXPECT_EQ(MxLoad32(reply.Payload()), 0u);   // port 0: refused

    // A withdrawal of another owner's region, sent by the peer, leaves our mapping of it.
    vm_address_t at = 0;
    ASSERT_EQ(vm_allocate(mach_task_self(), &at, 4096, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    const CSharedRegionRef mine(reinterpret_cast<void*>(at), true);
    NoteRegionOffered(mine.GetRegion(), kFakeOwner);
    const CSharedRegionID theirs{kFakeOwner, mine.GetRegion().base, mine.GetRegion().size};
    const SharedRegionQueryProc previous = SetSharedRegionQuery(&LoopbackQuery);
    EXPECT_NE(CSharedRegionRef(theirs, 0).Resolve(true), nullptr);
    SetSharedRegionQuery(previous);
    sWithdrawForeign(kFakeOwner.Half(0), kFakeOwner.Half(1), theirs.base, theirs.size);
    EXPECT_FALSE(FindImportedRegion(theirs).IsNone());
    UnimportRegion(theirs);
    UnexportRegion(mine.GetRegion());
    (void)vm_deallocate(mach_task_self(), at, 4096);
}

TEST_F(SharedRegionLinkTest, OwnerGoneForGoodTakesItsRegions)
{
    const Received mapped = Resolve(sNewFdMemory(4096, 1));
    ASSERT_NE(mapped.address, nullptr);
    sFinish();
    ASSERT_EQ(peer->Wait(20000), 0) << peer->Output();

    const MxModuleDescription gone{owner, "", {}};
    MxModuleNotifications::NotifyModuleEvent(gone, 1);   // interrupted: kept
    EXPECT_FALSE(FindImportedRegion(mapped.region).IsNone());
    EXPECT_EQ(mapped.address[0], 1);   // the pages outlive their owner while mapped
    MxModuleNotifications::NotifyModuleEvent(gone, 0);
    EXPECT_TRUE(FindImportedRegion(mapped.region).IsNone());
    EXPECT_FALSE(IsMapped(mapped.address));
}

// Our memory, sent to the peer, read there and handed back in a reply or in a call of the peer's own:
// each time it arrives as the very address we sent, never as a second mapping of it.
TEST_F(SharedRegionLinkTest, OurPointersComeBackAsTheSameAddress)
{
    constexpr uint64_t kSize = 4 * 4096;
    vm_address_t at = 0;
    ASSERT_EQ(vm_allocate(mach_task_self(), &at, kSize, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    auto* bytes = reinterpret_cast<uint8_t*>(at);
    for (uint64_t i = 0; i < kSize; ++i)
        bytes[i] = uint8_t(i * 13 + 5);
    const int importsBefore = CountImportedRegions();

    EXPECT_EQ(sPeekAt({bytes + 100}), bytes[100]);   // the peer maps it and reads it
    EXPECT_EQ(sEchoPointer({bytes + 100}, 50).address, bytes + 150);
    EXPECT_EQ(sEchoPointer({bytes}, kSize - 1).address, bytes + kSize - 1);
    EXPECT_EQ(sEchoPointer({nullptr}, 0).address, nullptr);

    sTakes = 0;
    bytes[200] = 0x6B;
    EXPECT_EQ(sCallBackWith({bytes + 200}), 0x6B);
    EXPECT_EQ(sTakes.load(), 1);
    EXPECT_EQ(sTaken.load(), bytes + 200);
    EXPECT_EQ(CountImportedRegions(), importsBefore);   // nothing of ours was mapped here a second time

    // Our memory that we never sent, named by the peer: refused as a protocol fault, never an address.
    vm_address_t unsent = 0;
    ASSERT_EQ(vm_allocate(mach_task_self(), &unsent, 4096, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
    const CSharedRegionID region = CSharedRegionRef(reinterpret_cast<void*>(unsent), true).GetRegion();
    ASSERT_EQ(region.owner, MxMakeProcessUID());
    sTakes = 0;
    int code = 0;
    try {
        (void)sCallBackWithRegion(region.base, region.size, 8);
    } catch (const LException& x) {
        code = x.GetCode();
    }
    EXPECT_EQ(code, -10101002);
    EXPECT_EQ(sTakes.load(), 0);

    (void)vm_deallocate(mach_task_self(), unsent, 4096);
    (void)vm_deallocate(mach_task_self(), at, kSize);
}

}   // namespace
