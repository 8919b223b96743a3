/*
 * Checks how pointers to ordinary memory travel as region references, with this process acting as
 * owner and as peer. Marshalling inside a CSharedRegionPeerScope offers the region to that peer,
 * and only then is the peer's query answered with a port. To act as the importer, tests replace
 * the owner in a reference by kFakeOwner; resolving it then goes through LoopbackQuery, which
 * restores the real owner and answers as if kPeer had asked. Imports and exports are kept outside
 * the fixture, so tests that map a region also drop its records before they end.
 */
#include "sharedpool/CSharedRegionRef.h"
#include "sharedpool/CSharedRawPointer.h"
#include "sharedpool/CRawPointerArg.h"
#include "sharedpool/SharedRegionLinkHooks.h"

#include "rpc/link/CSmartMachConnectionManager.h"

#include "foundation/LException.h"
#include "rpc/MxErrors.h"

#include <gtest/gtest.h>
#include <mach/mach.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// LoopbackQuery asks under this identity, so a region must be offered to kPeer before a test can
// import it; kOtherPeer serves to show that an offer to one peer does not help another.
const MxUID kPeer = {{0x11111111, 0x22222222, 0x33333333, 0x44444444}};
const MxUID kOtherPeer = {{0x55555555, 0x66666666, 0x77777777, 0x88888888}};
// The owner that this process pretends to be when it imports its own regions in these tests.
const MxUID kFakeOwner = {{0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC, 0xDDDDDDDD}};

// Records withdrawals in call order; regions[i] and peers[i] belong to the same call.
struct Withdrawals : CSharedRegionNotifier {
    void ExportWithdrawn(const CSharedRegionID& region, const MxUID& peer) override
    {
        regions.push_back(region);
        peers.push_back(peer);
    }
    std::vector<CSharedRegionID> regions;
    std::vector<MxUID> peers;
};

// The query procedure is a plain function, so it reaches the fixture's notifier through this
// pointer and counts its calls in the variable below.
Withdrawals* sWithdrawals = nullptr;
int sQueries = 0;

// Carries the query to this same process, as the peer kPeer would send it to the owner.
int32_t LoopbackQuery(const CSharedRegionID& region, mach_port_t* port)
{
    ++sQueries;
    // The importer names the region under kFakeOwner, but the answering side knows it under this
    // process's own identifier. Base and size stay as they are, since the match depends on them.
    CSharedRegionID own = region;
    own.owner = MxMakeProcessUID();
    return AnswerRegionQuery(kPeer, own, sWithdrawals, port);
}

// Whole pages from vm_allocate that a test can give back early, to see what happens to references
// whose memory is gone.
struct FdMemory {
    explicit FdMemory(size_t n) : size(n)
    {
        vm_address_t a = 0;
        // The kernel chooses the address; the zero in a is only a starting value.
        EXPECT_EQ(vm_allocate(mach_task_self(), &a, n, VM_FLAGS_ANYWHERE), KERN_SUCCESS);
        bytes = reinterpret_cast<uint8_t*>(a);
    }
    ~FdMemory() { Free(); }
    void Free()
    {
        // Clearing bytes makes a second call harmless, so the destructor does not deallocate again
        // after an early Free.
        if (bytes)
            (void)vm_deallocate(mach_task_self(), vm_address_t(bytes), size);
        bytes = nullptr;
    }
    uint8_t* bytes = nullptr;
    size_t size;
};

class CSharedRegionRefTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The notifier and the counter are set before the query procedure that uses them is
        // installed. The counter is a global and would otherwise carry over from the previous
        // test.
        sWithdrawals = &withdrawals;
        sQueries = 0;
        previous = SetSharedRegionQuery(&LoopbackQuery);
    }
    void TearDown() override
    {
        SetSharedRegionQuery(previous);
        sWithdrawals = nullptr;
    }
    // An export remembers the notifier given with its query, as the later withdrawals show, so
    // exports made through LoopbackQuery have to end before this object does.
    Withdrawals withdrawals;
    SharedRegionQueryProc previous = nullptr;
};

// Reports only whether the element was refused: null and a real address both give 0.
int32_t CodeOf(const MxElement& e)
{
    try {
        (void)UnmarshalRawPointer(e.Bytes());
        return 0;
    } catch (const LException& x) {
        return x.GetCode();
    }
}

TEST_F(CSharedRegionRefTest, RegionReferenceWireBytes)
{
    // The sizes add up as follows: the region holds 24 bytes of MuID and two numbers of 16 bytes,
    // 56 in all; with its own 8-byte header and the 16 bytes of the offset the outer payload is
    // 80. The base 0x7F0011223000 appears lowest byte first as 00 30 22 11 00 7F 00 00.
    const CSharedRegionRef ref({kPeer, 0x7F0011223000, 0x5000}, 0x10);
    const MxElement e = ref.Write();
    std::vector<uint8_t> expected = {
        0x64, 0x41, 0x6D, 0x76, 0x50, 0x00, 0x00, 0x00, // 'vmAd', payload 80
        0x53, 0x52, 0x6D, 0x76, 0x38, 0x00, 0x00, 0x00, // 'vmRS', payload 56
        0x44, 0x49, 0x75, 0x4D, 0x10, 0x00, 0x00, 0x00, // 'MuID', 16
        0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33, 0x44, 0x44, 0x44, 0x44,
        0x09, 0x00, 0x00, 0x44, 0x08, 0x00, 0x00, 0x00, // type 9: base
        0x00, 0x30, 0x22, 0x11, 0x00, 0x7F, 0x00, 0x00,
        0x09, 0x00, 0x00, 0x44, 0x08, 0x00, 0x00, 0x00, // type 9: size
        0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x09, 0x00, 0x00, 0x44, 0x08, 0x00, 0x00, 0x00, // type 9: offset
        0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    ASSERT_EQ(e.WholeSize(), expected.size());
    EXPECT_EQ(std::memcmp(e.Bytes(), expected.data(), expected.size()), 0);

    const CSharedRegionRef back = CSharedRegionRef::Read(e.Bytes());
    EXPECT_EQ(back.GetRegion(), ref.GetRegion());
    EXPECT_EQ(back.GetOffset(), 0x10u);
}

TEST_F(CSharedRegionRefTest, MalformedRegionReferencesAreRefused)
{
    const MxElement good = CSharedRegionRef({kFakeOwner, 0x10000, 0x1000}, 8).Write();
    const MxElement rs = CSharedRegionRef::WriteRegion({kFakeOwner, 0x10000, 0x1000});
    // Puts the children into the outer element in the given order and without checks, so each case
    // can break one thing.
    auto build = [](std::vector<MxElement> children) {
        MxElement ad(kSharedRegionRefTag, 0);
        for (const MxElement& c : children)
            ad.Append(c);
        return ad;
    };
    // Only the identifier is cut to 12 bytes; base and size are right, so the refusal must come
    // from its length.
    MxElement shortUID(kSharedRegionIDTag, 0);
    shortUID.Append(MxElement(FourCC("MuID"), 12, kFakeOwner.words));
    MxAppendType9(shortUID, 0x10000);
    MxAppendType9(shortUID, 0x1000);
    MxElement noSize(kSharedRegionIDTag, 0);
    MxAppendMxUID(noSize, kFakeOwner);
    MxAppendType9(noSize, 0x10000);
    // The base has the right value but the wrong type, which shows that numbers are checked by
    // type and not just read.
    MxElement type8Base(kSharedRegionIDTag, 0);
    MxAppendMxUID(type8Base, kFakeOwner);
    MxAppendType8(type8Base, 0x10000);
    MxAppendType9(type8Base, 0x1000);

    struct Case {
        const char* name;
        MxElement element;
    };
    // In the last case the offset equals the size 0x1000; the highest valid offset would be 0xFFF.
    const Case kCases[] = {
        {"no children", build({})},
        {"no offset", build({rs})},
        {"first child not vmRS", build({MxMakeTyped(9, uint64_t(1)), rs})},
        {"MuID of 12 bytes", build({shortUID, MxMakeTyped(9, uint64_t(0))})},
        {"size missing", build({noSize, MxMakeTyped(9, uint64_t(0))})},
        {"base of type 8", build({type8Base, MxMakeTyped(9, uint64_t(0))})},
        {"offset of type 8", build({rs, MxMakeTyped(8, int32_t(0))})},
        {"offset past the region", build({rs, MxMakeTyped(9, uint64_t(0x1000))})},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CodeOf(c.element), kMxErrProtocol);
    }
    EXPECT_EQ(CodeOf(good), 0); // well formed: the fake owner's region just cannot be had here
}

TEST_F(CSharedRegionRefTest, OwnRegionNamedByAPeerIsNotAnAddress)
{
    FdMemory memory(4 * 4096);
    // The second argument asks for writable memory; the read-only test below shows the difference
    // between true and false.
    const CSharedRegionRef mine(memory.bytes + 100, true);
    ASSERT_FALSE(mine.IsNull());
    EXPECT_EQ(mine.Resolve(false), memory.bytes + 100); // our own reference, used locally
    // Writing the reference does not offer the region to anyone, so reading it back is refused
    // until a marshal inside a peer scope has done so.
    const MxElement named = mine.Write();
    // Never sent: refused from anyone, and from nobody in particular.
    EXPECT_EQ(CodeOf(named), kMxErrProtocol);
    {
        CSharedRegionPeerScope from(kPeer);
        EXPECT_EQ(CodeOf(named), kMxErrProtocol);
    }
    // Sent to one peer only: that peer gets the address back, another is refused.
    {
        // The same scope type names the receiver while marshalling and the sender while
        // unmarshalling. Here it records the offer to kOtherPeer.
        CSharedRegionPeerScope to(kOtherPeer);
        EXPECT_EQ(MarshalRawPointer(memory.bytes + 100).Tag(), kSharedRegionRefTag);
    }
    {
        CSharedRegionPeerScope from(kPeer);
        EXPECT_EQ(CodeOf(named), kMxErrProtocol);
    }
    {
        CSharedRegionPeerScope from(kOtherPeer);
        EXPECT_EQ(UnmarshalRawPointer(named.Bytes()), memory.bytes + 100);
        const CRawPointerArg arg(named.Bytes());
        // The region has 16384 bytes and the pointer starts at 100, so 16284 bytes fit and 16285
        // throw.
        EXPECT_EQ(arg.Resolve(4 * 4096 - 100), memory.bytes + 100);
        EXPECT_THROW((void)arg.Resolve(4 * 4096 - 99), LException);
    }
    EXPECT_EQ(CodeOf(named), kMxErrProtocol);   // read from nobody
    // Gone since it was sent: no address, and no fault of the peer's.
    memory.Free();
    {
        CSharedRegionPeerScope from(kOtherPeer);
        EXPECT_EQ(UnmarshalRawPointer(named.Bytes()), nullptr);
    }
    // A region of this process is resolved locally, so the query procedure is not called even
    // after the memory is gone.
    EXPECT_EQ(sQueries, 0);
}

TEST_F(CSharedRegionRefTest, ReadOnlyAndUnmappedMemoryTravelAsNull)
{
    void* ro = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(ro, MAP_FAILED);
    // Read-only memory is null when writable memory is asked for, and a valid reference otherwise.
    // Marshalling gives the null form for it.
    EXPECT_TRUE(CSharedRegionRef(ro, true).IsNull());
    EXPECT_FALSE(CSharedRegionRef(ro, false).IsNull());
    EXPECT_EQ(MarshalRawPointer(ro).Tag(), MxTypedTag(kMxNullPointerType));
    // The address is not read afterwards; it only shows that an address without a mapping also
    // travels as null.
    munmap(ro, 4096);
    EXPECT_EQ(MarshalRawPointer(ro).Tag(), MxTypedTag(kMxNullPointerType));
}

TEST_F(CSharedRegionRefTest, FdBackedRegionMapsAtThePeerWithWritesSeenBothWays)
{
    FdMemory memory(16 * 4096);
    MxElement sent;
    {
        // Without this offer to kPeer the loopback query further down would be refused.
        CSharedRegionPeerScope to(kPeer);
        sent = MarshalRawPointer(memory.bytes + 5000);
    }
    ASSERT_EQ(sent.Tag(), kSharedRegionRefTag);
    CSharedRegionRef ref = CSharedRegionRef::Read(sent.Bytes());
    EXPECT_EQ(ref.GetOffset(), 5000u);
    // Under its real owner the reference would resolve to the original address. The fake owner
    // forces the path that asks for a port and maps the region a second time.
    ref = CSharedRegionRef({kFakeOwner, ref.GetRegion().base, ref.GetRegion().size}, ref.GetOffset());

    EXPECT_EQ(ref.Resolve(false), nullptr); // mapping not allowed: nobody is asked
    EXPECT_EQ(sQueries, 0);
    auto* at = static_cast<uint8_t*>(ref.Resolve(true));
    ASSERT_NE(at, nullptr);
    // A different address shows that there are two mappings, so the writes seen on both sides
    // below go through shared memory.
    EXPECT_NE(at, memory.bytes + 5000);
    memory.bytes[5000] = 0x3C;
    EXPECT_EQ(*at, 0x3C);
    at[1] = 0xC3;
    EXPECT_EQ(memory.bytes[5001], 0xC3);
    EXPECT_EQ(ref.Resolve(true), at); // one mapping per region
    EXPECT_EQ(sQueries, 1);
    EXPECT_EQ(UnmarshalRawPointer(ref.Write().Bytes()), at);
    // Sent on, an address in our mapping names the owner's region, not one of ours.
    const MxElement back = MarshalRawPointer(at + 7);
    // Seven bytes after offset 5000 gives 5007, counted from the start of the owner's region.
    ASSERT_EQ(back.Tag(), kSharedRegionRefTag);
    const CSharedRegionRef named = CSharedRegionRef::Read(back.Bytes());
    EXPECT_EQ(named.GetRegion(), ref.GetRegion());
    EXPECT_EQ(named.GetOffset(), 5007u);

    // The same region asked again by the same peer is refused; withdrawing unmaps it here.
    mach_port_t port = MACH_PORT_NULL;
    CSharedRegionID own = ref.GetRegion();
    own.owner = MxMakeProcessUID();
    // The export made for the first query is still in place, so a repeated query is turned down
    // and no port is handed out.
    EXPECT_EQ(AnswerRegionQuery(kPeer, own, nullptr, &port), kMxErrTableFull);
    EXPECT_EQ(port, MACH_PORT_NULL);
    // Dropping the import leaves the export standing; the notifier hears of it only when
    // UnexportRegion runs.
    UnimportRegion(ref.GetRegion());
    EXPECT_TRUE(ref.FindLocal().IsNull());
    UnexportRegion(own);
    ASSERT_EQ(withdrawals.peers.size(), 1u);
    EXPECT_EQ(withdrawals.peers[0], kPeer);
}

TEST_F(CSharedRegionRefTest, OnlyRegionsOfferedToThatPeerAreAnswered)
{
    FdMemory memory(4 * 4096);
    const CSharedRegionRef ref(memory.bytes, true);
    ASSERT_FALSE(ref.IsNull());
    // Any value other than MACH_PORT_NULL would do: it shows that a refused query clears the port
    // instead of leaving it untouched.
    mach_port_t port = 1234;
    EXPECT_EQ(AnswerRegionQuery(kPeer, ref.GetRegion(), nullptr, &port), kMxErrRegionAnswer); // never sent
    EXPECT_EQ(port, MACH_PORT_NULL);

    {
        CSharedRegionPeerScope to(kOtherPeer);
        (void)MarshalRawPointer(memory.bytes);
    }
    EXPECT_EQ(AnswerRegionQuery(kPeer, ref.GetRegion(), nullptr, &port), kMxErrRegionAnswer);
    EXPECT_EQ(port, MACH_PORT_NULL);
    // An offer covers exactly the region that was named; one page more, 5 instead of 4, is refused
    // even for the peer that holds the offer.
    CSharedRegionID wider = ref.GetRegion();
    wider.size += 4096;
    EXPECT_EQ(AnswerRegionQuery(kOtherPeer, wider, nullptr, &port), kMxErrRegionAnswer);
    EXPECT_EQ(AnswerRegionQuery(kOtherPeer, ref.GetRegion(), nullptr, &port), KERN_SUCCESS);
    // The port right handed out belongs to the caller, so the test releases it itself.
    EXPECT_NE(port, MACH_PORT_NULL);
    (void)mach_port_deallocate(mach_task_self(), port);
    UnexportRegion(ref.GetRegion());
}

TEST_F(CSharedRegionRefTest, MemoryNotFromAShareableFileResolvesToNullAtThePeer)
{
    // Heap memory is read-write, so it travels as a region, but no memory entry can be made for it.
    std::vector<uint8_t> heap(1 << 20, 0x42);
    MxElement sent;
    {
        CSharedRegionPeerScope to(kPeer);
        sent = MarshalRawPointer(heap.data() + 10);
    }
    ASSERT_EQ(sent.Tag(), kSharedRegionRefTag);
    CSharedRegionRef ref = CSharedRegionRef::Read(sent.Bytes());
    ref = CSharedRegionRef({kFakeOwner, ref.GetRegion().base, ref.GetRegion().size}, ref.GetOffset());
    // The query is made and counted, but it yields no mapping. The result is null rather than an
    // exception, and no import is recorded.
    EXPECT_EQ(ref.Resolve(true), nullptr);
    EXPECT_EQ(sQueries, 1);
    EXPECT_TRUE(FindImportedRegion(ref.GetRegion()).IsNone());
}

TEST_F(CSharedRegionRefTest, RefreshWithdrawsExportsOfFreedRegions)
{
    // Clears exports whose memory has already gone, so that the counts below change only through
    // this test.
    RefreshExportedRegions();
    auto memory = std::make_unique<FdMemory>(8 * 4096);
    const CSharedRegionRef ref(memory->bytes, true);
    // Records the offer directly, without marshalling a pointer inside a peer scope.
    NoteRegionOffered(ref.GetRegion(), kPeer);
    NoteRegionOffered(ref.GetRegion(), kOtherPeer);
    mach_port_t a = MACH_PORT_NULL, b = MACH_PORT_NULL;
    ASSERT_EQ(AnswerRegionQuery(kPeer, ref.GetRegion(), &withdrawals, &a), KERN_SUCCESS);
    ASSERT_EQ(AnswerRegionQuery(kOtherPeer, ref.GetRegion(), &withdrawals, &b), KERN_SUCCESS);
    (void)mach_port_deallocate(mach_task_self(), a);
    (void)mach_port_deallocate(mach_task_self(), b);
    // Taken while both exports exist: one region given to two peers counts twice.
    const int exports = CountExportedRegions();

    RefreshExportedRegions();
    EXPECT_TRUE(withdrawals.regions.empty()); // nothing changed yet

    memory->Free();
    RefreshExportedRegions();
    // Each peer that holds an export is told separately, here in the order in which the two asked.
    ASSERT_EQ(withdrawals.peers.size(), 2u);
    EXPECT_EQ(withdrawals.peers[0], kPeer);
    EXPECT_EQ(withdrawals.peers[1], kOtherPeer);
    EXPECT_EQ(withdrawals.regions[0], ref.GetRegion());
    EXPECT_EQ(CountExportedRegions(), exports - 2);
}

TEST_F(CSharedRegionRefTest, PeerGoneForGoodLosesItsImports)
{
    FdMemory memory(4 * 4096);
    const CSharedRegionRef mine(memory.bytes, true);
    NoteRegionOffered(mine.GetRegion(), kPeer);
    // Same base and size under the fake owner, so resolving imports the region although its memory
    // is local.
    const CSharedRegionRef ref({kFakeOwner, mine.GetRegion().base, mine.GetRegion().size}, 0);
    ASSERT_NE(ref.Resolve(true), nullptr);
    EXPECT_FALSE(ref.FindLocal().IsNull());
    // Drops imports by owner, without naming a region. The export on the owner's side is separate
    // and is ended on its own below.
    UnimportRegionsOf(kFakeOwner);
    EXPECT_TRUE(ref.FindLocal().IsNull());
    UnexportRegion(mine.GetRegion());
}

} // namespace

namespace {

TEST_F(CSharedRegionRefTest, LinkAnswersOnlyWhatWasSentToTheAsker)
{
    const CSmartMachRegionHooks hooks = GetSmartMachRegionHooks();
    // Compares function addresses, so the wiring is checked without a running link.
    ASSERT_EQ(hooks.answer, &AnswerLinkRegionQuery);
    ASSERT_EQ(hooks.withdrawn, &WithdrawLinkRegion);

    FdMemory memory(4 * 4096);
    const CSharedRegionRef mine(memory.bytes, true);
    // The link functions take the region element by itself, without the outer element that adds an
    // offset.
    const MxElement rs = CSharedRegionRef::WriteRegion(mine.GetRegion());
    mach_port_t port = 99;
    EXPECT_NE(AnswerLinkRegionQuery(rs.Bytes(), kPeer, &port), 0); // never sent
    EXPECT_EQ(port, MACH_PORT_NULL);
    {
        CSharedRegionPeerScope to(kPeer);
        (void)MarshalRawPointer(memory.bytes + 8);
    }
    // Asked before kPeer gets its answer, so the refusal is due to the missing offer and not to an
    // export already made.
    EXPECT_NE(AnswerLinkRegionQuery(rs.Bytes(), kOtherPeer, &port), 0);
    ASSERT_EQ(AnswerLinkRegionQuery(rs.Bytes(), kPeer, &port), 0);
    EXPECT_NE(port, MACH_PORT_NULL);
    (void)mach_port_deallocate(mach_task_self(), port);
    EXPECT_EQ(AnswerLinkRegionQuery(MxMakeTyped(9, uint64_t(0)).Bytes(), kPeer, &port), kMxErrProtocol);
    UnexportRegion(mine.GetRegion());

    // A withdrawal from the owner unmaps our import of its region.
    const CSharedRegionRef theirs({kFakeOwner, mine.GetRegion().base, mine.GetRegion().size}, 0);
    // Offered afresh after the unexport above, so that the loopback query made as kPeer is
    // answered.
    NoteRegionOffered(mine.GetRegion(), kPeer);
    ASSERT_NE(theirs.Resolve(true), nullptr);
    WithdrawLinkRegion(CSharedRegionRef::WriteRegion(theirs.GetRegion()).Bytes());
    EXPECT_TRUE(theirs.FindLocal().IsNull());
    UnexportRegion(mine.GetRegion());
}

} // namespace

// A region pointer as an argument: only a count that ends inside the region is mapped and given out.
TEST_F(CSharedRegionRefTest, RawPointerArgumentKeepsItsCountInsideTheRegion)
{
    FdMemory memory(4 * 4096);
    MxElement sent;
    {
        CSharedRegionPeerScope to(kPeer);
        sent = MarshalRawPointer(memory.bytes + 4096);
    }
    CSharedRegionRef ref = CSharedRegionRef::Read(sent.Bytes());
    // The fake owner makes the argument resolve through a query, which lets sQueries show when the
    // owner is asked.
    ref = CSharedRegionRef({kFakeOwner, ref.GetRegion().base, ref.GetRegion().size}, ref.GetOffset());
    const MxElement element = ref.Write();
    const CRawPointerArg arg(element.Bytes());
    EXPECT_FALSE(arg.IsNull());
    // The pointer starts at 4096 in a region of 16384, so 12288 bytes are left and 12289 is one
    // too many. With the largest count the sum would wrap to 4095 and look valid.
    for (const uint64_t refused : {uint64_t(3 * 4096 + 1), uint64_t(1) << 40, ~uint64_t(0)}) {
        SCOPED_TRACE(refused);
        try {
            (void)arg.Resolve(refused);
            // Reports the missing exception without leaving the loop, so the remaining counts are
            // still tried.
            ADD_FAILURE() << "resolved past the region";
        } catch (const LException& x) {
            EXPECT_EQ(x.GetCode(), -10101002);
        }
    }
    EXPECT_EQ(sQueries, 0);   // refused before the owner was asked for the region
    // Exactly the 12288 bytes that are left, the largest count that must be accepted.
    auto* at = static_cast<uint8_t*>(arg.Resolve(3 * 4096));
    ASSERT_NE(at, nullptr);
    memory.bytes[4096] = 0x77;
    EXPECT_EQ(at[0], 0x77);
    // The import is dropped under the fake owner, the export under this process's own identifier,
    // since each side has recorded the region under a different owner.
    UnimportRegion(ref.GetRegion());
    CSharedRegionID own = ref.GetRegion();
    own.owner = MxMakeProcessUID();
    UnexportRegion(own);
}
