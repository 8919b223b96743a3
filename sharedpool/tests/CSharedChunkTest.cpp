// Chunk and pool proxies over the test links: the owner's objects and the proxies live in this one
// process, on the two ends of a link, so every question to the owner crosses the wire.

#include "sharedpool/CSharedChunk.h"
#include "sharedpool/CSharedPool.h"

#include "rpc/MxMethodRegistry.h"
#include "rpc/MxPeer.h"
#include "rpc/testing/MxTestTransports.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <cstring>
#include <map>
#include <string>
#include <memory>
#include <vector>

// ---- Owner side: the pool's owner creates the chunk object and answers for it ----

class COwnedChunk;
// Gives the owner's class the name its proxies use on the wire. The specialisation has to be
// declared before anything instantiates the template for this class.
template <>
struct MxClassNameOf<COwnedChunk> {
    static const char* Get() { return "CSharedChunk"; }
};

// The owner's end of a chunk: it creates the shared memory itself and answers the proxy's
// questions from its own attachment.
class COwnedChunk : public MxPeer<COwnedChunk> {
public:
    COwnedChunk(const MxUID& uid, uint64_t size)
    {
        // The reference is this object's own address, the same number IdOf produces, so a pointer
        // sent to the other end names this object.
        memory.SetReference(uint64_t(uintptr_t(this)));
        // When the name is already taken, created stays false, but the object still registers and
        // answers, with length 0 and a zero UID.
        created = memory.Attach(uid, size, true);
        TLiveObjectRegistry<COwnedChunk>::Add(this);
    }
    ~COwnedChunk()
    {
        TLiveObjectRegistry<COwnedChunk>::Remove(this);
        ++sDestroyed;
    }
    static inline int sDestroyed = 0;

    MxUID GetUIDAndSize(unsigned long long& size) const
    {
        // Counts only this combined question; GetUID and GetSize leave the counter alone. The
        // tests use it to prove that a proxy asks once.
        sAsked.fetch_add(1);
        size = memory.GetLength();
        return memory.GetMapping().uid;
    }
    MxUID GetUID() const { return memory.GetMapping().uid; }
    unsigned long long GetSize() const { return memory.GetLength(); }

    SharedChunkAttachment memory;
    bool created = false;
    static inline std::atomic<int> sAsked{0};
};

class CPoolOwner;
template <>
struct MxClassNameOf<CPoolOwner> {
    static const char* Get() { return "CSharedPool"; }
};

MxUID MakePoolUID()
{
    // Word 1 differs from every value ChunkUID is given here, so these names cannot collide with
    // chunks the tests name themselves.
    MxUID uid{};
    uid.words[0] = uint32_t(getpid());
    uid.words[1] = 0xB0B00000u;
    uid.words[2] = uint32_t(clock());
    uid.words[3] = uint32_t(time(nullptr));
    return uid;
}

/// The owner's default pool: a bump allocator over one chunk that remembers what it handed out.
class CPoolOwner : public MxPeer<CPoolOwner> {
public:
    CPoolOwner() : chunk(new COwnedChunk(MakePoolUID(), 1 << 20)) { TLiveObjectRegistry<CPoolOwner>::Add(this); }
    ~CPoolOwner()
    {
        TLiveObjectRegistry<CPoolOwner>::Remove(this);
        ++sDestroyed;
    }
    static inline int sDestroyed = 0;

    CSharedRawPointer MallocRaw(unsigned long long count)
    {
        // Offsets only grow, rounded up to 16 bytes: after 100 bytes at offset 64, next is 64 +
        // 112 = 176. The live map keeps the requested 100, not the rounded size.
        const uint64_t offset = next;
        next += (count + 15) & ~15ull;
        live[offset] = count;
        return {&chunk->memory, offset};
    }
    CSharedRawPointer ReallocRaw(const CSharedRawPointer& pointer, unsigned long long count)
    {
        // Always moves to fresh space, even when shrinking, so a caller sees a new offset each
        // time.
        const CSharedRawPointer moved = MallocRaw(count);
        if (pointer.chunk && live.count(pointer.offset)) {
            // Copies the smaller of the old and new sizes: growing 100 bytes to 4000 copies 100.
            std::memcpy(chunk->memory.GetAddress() + moved.offset, chunk->memory.GetAddress() + pointer.offset,
                        std::min<uint64_t>(live[pointer.offset], count));
            live.erase(pointer.offset);
        } else {
            // Reached for a pointer without a chunk or with an offset that is not live. The offset
            // is kept so that a test can check what the other end disclosed.
            plainAddresses.push_back(pointer.offset);
        }
        return moved;
    }
    void FreeRaw(const CSharedRawPointer& pointer)
    {
        // A pointer without a chunk is recorded as 0, which keeps one entry per call.
        freedChunkRefs.push_back(pointer.chunk ? pointer.chunk->GetReference() : 0);
        live.erase(pointer.offset);
    }
    static MxAtom GetDefaultPool()
    {
        MxAtom a;
        // Assigning through the base reference replaces the atom's element content. The counted
        // pointer carries the pool's address as reference and export ID 0, meaning no export was
        // made for it.
        static_cast<MxElement&>(a) =
            MxWriteCountedPointer(MxCountedPointer{uint64_t(uintptr_t(sDefault)), MxMakeProcessUID(), 0});
        return a;
    }
    void Release() { ++releases; } // the default pool stays
    // Appends each code as a digit, so the string shows both the kind and the order of hold
    // changes: code 1 followed by code 2 reads "12".
    void OnHoldChange(int32_t code, const MxUID&) { holds += char('0' + code); }

    std::unique_ptr<COwnedChunk> chunk;
    // Starting at 64 makes the first allocation predictable for the tests and keeps offset 0 from
    // being handed out.
    uint64_t next = 64;
    std::map<uint64_t, uint64_t> live;
    std::vector<uint64_t> plainAddresses;
    std::vector<uint64_t> freedChunkRefs;
    int releases = 0;
    std::string holds;
    // Not owned: the pool fixture sets it to its own pool and clears it in TearDown.
    static inline CPoolOwner* sDefault = nullptr;
};

class COwnedBlock;
template <>
struct MxClassNameOf<COwnedBlock> {
    static const char* Get() { return "CSharedBlock"; }
};

/// The owner's block: memory taken from one of its pools.
class COwnedBlock : public MxPeer<COwnedBlock> {
public:
    // The pool must outlive the block, which keeps a raw pointer to it and a pointer into its
    // chunk.
    COwnedBlock(CPoolOwner* from, uint64_t size) : pool(from), memory(from->MallocRaw(size))
    {
        TLiveObjectRegistry<COwnedBlock>::Add(this);
    }
    ~COwnedBlock() { TLiveObjectRegistry<COwnedBlock>::Remove(this); }
    CSharedRawPointer _FetchPointer() const
    {
        // Mutable so that this const method can count; the tests check that a proxy fetches the
        // pointer once and then keeps it.
        ++fetches;
        return memory;
    }
    MxAtom GetPool() const
    {
        MxAtom a;
        static_cast<MxElement&>(a) =
            MxWriteCountedPointer(MxCountedPointer{uint64_t(uintptr_t(pool)), MxMakeProcessUID(), 0});
        return a;
    }
    CPoolOwner* pool;
    CSharedRawPointer memory;
    mutable int fetches = 0;
};

// What the constructor functions below were asked to make; a test clears it before it counts.
struct OwnerLog {
    int chunksMade = 0, poolsMade = 0, blocksMade = 0;
    MxCountedPointer blockPool{};
};
OwnerLog sLog;

MxObjectRef MakeChunk(const MxObjectSpec&, unsigned long long size)
{
    ++sLog.chunksMade;
    // Nothing here keeps the new object. Its address is the reference handed back, and the object
    // lives until the owning proxy has it destroyed.
    return MxObjectRef{uint64_t(uintptr_t(new COwnedChunk(MakePoolUID(), size)))};
}
MxObjectRef MakePool(const MxObjectSpec&, unsigned long long)
{
    ++sLog.poolsMade;
    // The requested size is not used: each pool gets the fixed chunk of 1 << 20 bytes from its
    // constructor.
    return MxObjectRef{uint64_t(uintptr_t(new CPoolOwner))};
}
MxObjectRef MakeBlock(const MxObjectSpec&, unsigned long long size, const MxAtom& pool)
{
    ++sLog.blocksMade;
    // Recorded before the lookup so that the test can inspect exactly what arrived: the reference,
    // the exporter and the export ID.
    sLog.blockPool = MxReadCountedPointer(pool.Bytes());
    return MxObjectRef{uint64_t(uintptr_t(new COwnedBlock(MxTarget<CPoolOwner>::Find(sLog.blockPool.reference), size)))};
}

namespace {

// The strings use the proxies' class names, not the C++ names of the owner classes. The trailing
// true appears on the const methods, which carry "$c" in the signatures checked at the end.
const MxMethodRow kRows[] = {
    MxServe<&COwnedChunk::GetUIDAndSize>(kMxMethod, "CSharedChunk::GetUIDAndSize", {"MxUID", "unsigned long long &"},
                                         true),
    MxServe<&COwnedChunk::GetUID>(kMxMethod, "CSharedChunk::GetUID", {"MxUID"}, true),
    MxServe<&COwnedChunk::GetSize>(kMxMethod, "CSharedChunk::GetSize", {"unsigned long long"}, true),
    MxServe<&CPoolOwner::MallocRaw>(kMxMethod, "CSharedPool::MallocRaw", {"CSharedRawPointer", "unsigned long long"}),
    MxServe<&CPoolOwner::ReallocRaw>(kMxMethod, "CSharedPool::ReallocRaw",
                                     {"CSharedRawPointer", "const CSharedRawPointer &", "unsigned long long"}),
    MxServe<&CPoolOwner::FreeRaw>(kMxMethod, "CSharedPool::FreeRaw", {"void", "const CSharedRawPointer &"}),
    MxServe<&CPoolOwner::GetDefaultPool>(kMxStatic, "CSharedPool::GetDefaultPool", {"CSharedPoolPtr"}),
    MxServe<&COwnedBlock::_FetchPointer>(kMxMethod, "CSharedBlock::_FetchPointer", {"CSharedRawPointer"}, true),
    MxServe<&COwnedBlock::GetPool>(kMxMethod, "CSharedBlock::GetPool", {"CSharedPoolPtr"}, true),
    MxServe<&MakeChunk>(kMxConstructor, "CSharedChunk", {"unsigned long long"}),
    MxServe<&MakePool>(kMxConstructor, "CSharedPool", {"unsigned long long"}),
    MxServe<&MakeBlock>(kMxConstructor, "CSharedBlock", {"unsigned long long", "const CSharedPoolPtr &"}),
};
// One flag for all registrations, chained so that any failure leaves it false; both fixtures
// assert it before they open a link.
const bool kRegistered = MxRegisterPeerOps<COwnedChunk>() && MxRegisterPeerOps<CPoolOwner>()
    && MxRegisterPeerOps<COwnedBlock>() && MxRegisterMethods(kRows);

MxUID ChunkUID(uint32_t salt)
{
    MxUID uid{};
    uid.words[0] = uint32_t(getpid());
    // The salt keeps two chunks of one run apart even when clock and time return the same values
    // for both.
    uid.words[1] = 0xC4C40000u | salt;
    uid.words[2] = uint32_t(clock());
    uid.words[3] = uint32_t(time(nullptr));
    return uid;
}

uint64_t IdOf(const void* p) { return uint64_t(uintptr_t(p)); }

// Builds by hand the element for a pointer into the owner's chunk: first the chunk reference, then
// the offset. Tests can thus unmarshal any offset without allocating from a pool.
MxElement PointerInto(const COwnedChunk* owner, uint64_t offset)
{
    MxElement e(kSharedRawPointerTag, 0);
    e.Append(MxMakeTyped(kMxChunkReferenceType, IdOf(owner)));
    MxAppendType9(e, offset);
    return e;
}

class CSharedChunkTest : public testing::TestWithParam<MxTestTransportKind> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kRegistered);
        // The counter is static and outlives a test, so it has to start from zero for the exact
        // counts to hold.
        COwnedChunk::sAsked = 0;
        mLink = std::make_unique<MxTestLink>(GetParam());
        ASSERT_EQ(mLink->Status(), 0);
    }
    void TearDown() override
    {
        if (mLink)
            mLink->Stop();
    }
    std::unique_ptr<MxTestLink> mLink;
};


class CSharedPoolTest : public testing::TestWithParam<MxTestTransportKind> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kRegistered);
        COwnedChunk::sAsked = 0;
        // The pool exists and is the default before the link starts, so a GetDefaultPool call
        // finds it from the first message on.
        owner = std::make_unique<CPoolOwner>();
        CPoolOwner::sDefault = owner.get();
        mLink = std::make_unique<MxTestLink>(GetParam());
        ASSERT_EQ(mLink->Status(), 0);
    }
    void TearDown() override
    {
        owner.reset(); // while linked, so that the proxies hear of it
        if (mLink)
            mLink->Stop();
        CPoolOwner::sDefault = nullptr;
    }
    std::unique_ptr<CPoolOwner> owner;
    std::unique_ptr<MxTestLink> mLink;
};

} // namespace

TEST_P(CSharedChunkTest, PointerIntoAChunkMapsOnceAndUnmapsWithTheProxy)
{
    constexpr uint64_t kSize = 4 << 20;
    auto* owner = new COwnedChunk(ChunkUID(1), kSize);
    ASSERT_TRUE(owner->created);
    // Marks each 4096-byte page with its number modulo 256. The chunk has 1024 pages, so page 3
    // holds 3 and the last page, 1023, holds 255.
    for (uint64_t i = 0; i < kSize; i += 4096)
        owner->memory.GetAddress()[i] = uint8_t(i >> 12);

    auto* at = static_cast<uint8_t*>(UnmarshalRawPointer(PointerInto(owner, 3 * 4096).Bytes()));
    ASSERT_NE(at, nullptr);
    // Mapping the chunk took a single question, since UID and size come back in one answer.
    EXPECT_EQ(COwnedChunk::sAsked.load(), 1);
    CSharedChunk* proxy = CSharedChunk::FindByAddress(at);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->GetReference(), IdOf(owner));
    EXPECT_EQ(proxy->GetAddress() + 3 * 4096, at);
    EXPECT_NE(static_cast<void*>(at), owner->memory.GetAddress() + 3 * 4096); // a mapping of its own
    EXPECT_EQ(at[0], 3);
    // The pointer already stands at page 3, so this distance lands on page 1023 and expects 255.
    // It proves that the mapping reaches the last page.
    EXPECT_EQ(at[(kSize - 4 * 4096)], uint8_t((kSize - 4096) >> 12));
    EXPECT_EQ(CSharedChunk::ObjectTable().Find(IdOf(owner)), proxy);

    // A second pointer reuses the mapping; the other answers of the owner agree with it.
    EXPECT_EQ(UnmarshalRawPointer(PointerInto(owner, 8).Bytes()), proxy->GetAddress() + 8);
    EXPECT_EQ(COwnedChunk::sAsked.load(), 1);
    EXPECT_EQ(proxy->GetSize(), kSize);
    EXPECT_EQ(proxy->GetUID(), owner->memory.GetMapping().uid);

    // Marshalled back, the pointer names the owner's chunk again.
    const MxElement back = MarshalRawPointer(at + 1);
    uint64_t reference = 0;
    MxReadTypedValue(MxElementReader(back).Next(), kMxChunkReferenceType, &reference, 8);
    EXPECT_EQ(reference, IdOf(owner));

    // The owner's chunk goes: the proxy is told, and its mapping goes with it.
    delete owner;
    // Checked without waiting, so the proxy must be gone by the time delete returns. The address
    // is only compared here, never read.
    EXPECT_EQ(CSharedChunk::ObjectTable().Find(reference), nullptr);
    EXPECT_EQ(SharedChunkAttachment::FindByAddress(at), nullptr);
}

TEST_P(CSharedChunkTest, ChunkTheOwnerCouldNotCreateReadsAsNull)
{
    const MxUID uid = ChunkUID(2);
    auto first = std::make_unique<COwnedChunk>(uid, 8192);
    auto* missing = new COwnedChunk(uid, 8192); // the name is taken: no object of its own
    ASSERT_FALSE(missing->created);
    first.reset(); // and the name is gone too
    // The owner answers with size 0, which cannot be mapped; the pointer reads as null instead of
    // raising an error.
    EXPECT_EQ(UnmarshalRawPointer(PointerInto(missing, 0).Bytes()), nullptr);
    EXPECT_EQ(COwnedChunk::sAsked.load(), 1);
    delete missing;
}

TEST_P(CSharedChunkTest, UnknownReferenceIsRefusedByTheOwner)
{
    // No COwnedChunk is registered under this number, so the owner cannot resolve it. The call
    // must throw and leave no half-made proxy in the table.
    MxElement e(kSharedRawPointerTag, 0);
    e.Append(MxMakeTyped(kMxChunkReferenceType, uint64_t(0x1234567)));
    MxAppendType9(e, 0);
    EXPECT_THROW((void)UnmarshalRawPointer(e.Bytes()), LException);
    EXPECT_EQ(CSharedChunk::ObjectTable().Find(0x1234567), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Transports, CSharedChunkTest,
                         testing::Values(MxTestTransportKind::kQueue, MxTestTransportKind::kSocket),
                         [](const testing::TestParamInfo<MxTestTransportKind>& info) {
                             // The returned word becomes the test name's suffix, so a failure
                             // shows which transport it came from.
                             return info.param == MxTestTransportKind::kQueue ? "Queue" : "Socket";
                         });

TEST_P(CSharedPoolTest, DefaultPoolShortcutsAllocateInTheOwnersChunk)
{
    auto* a = static_cast<uint8_t*>(SharedPoolMalloc(100));
    ASSERT_NE(a, nullptr);
    CSharedChunk* proxy = CSharedChunk::FindByAddress(a);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->GetReference(), uint64_t(uintptr_t(owner->chunk.get())));
    // The owner's first allocation is at offset 64, and both sides must agree on it although their
    // mappings lie at different addresses.
    EXPECT_EQ(uint64_t(a - proxy->GetAddress()), 64u);
    // 13 bytes are the 12 characters and the NUL, which lets the owner's side be compared as a
    // string.
    std::memcpy(a, "shared bytes", 13);
    EXPECT_STREQ(reinterpret_cast<const char*>(owner->chunk->memory.GetAddress() + 64), "shared bytes");

    // The owner moves the data from offset 64 to 176 and copies the 100 old bytes, so the text
    // must survive at a new address.
    auto* b = static_cast<uint8_t*>(SharedPoolRealloc(a, 4000));
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    EXPECT_STREQ(reinterpret_cast<const char*>(b), "shared bytes");
    EXPECT_EQ(owner->live.count(64), 0u);
    EXPECT_EQ(CSharedChunk::FindByAddress(b), proxy); // the same chunk, attached once

    SharedPoolFree(b);
    ASSERT_EQ(owner->freedChunkRefs.size(), 1u);
    EXPECT_EQ(owner->freedChunkRefs[0], proxy->GetReference());
    // The reallocation dropped the entry at 64 and the free dropped the one at 176, so nothing is
    // left.
    EXPECT_TRUE(owner->live.empty());

    // A pointer outside every chunk tells the owner nothing of this process's memory.
    int local = 0;
    // The variable lies in no chunk, so the pointer is sent without one and the owner takes the
    // plain branch. The recorded offset must be 0, not the local address.
    EXPECT_NE(SharedPoolRealloc(&local, 8), nullptr);
    ASSERT_EQ(owner->plainAddresses.size(), 1u);
    EXPECT_EQ(owner->plainAddresses[0], 0u);
}

// The inner scope matters: the hold is dropped when the pool pointer goes out of scope, and the
// hold log is read only after that.
TEST_P(CSharedPoolTest, PoolReferenceIsHeldWhileInUseAndReleasedAfter)
{
    {
        CSharedPoolPtr pool = CSharedPool::GetDefaultPool();
        ASSERT_TRUE(pool);
        EXPECT_EQ(pool->OwnerObjectID(), uint64_t(uintptr_t(owner.get())));
        const CSharedRawPointer p = pool->MallocRaw(16);
        ASSERT_NE(p.chunk, nullptr);
        EXPECT_EQ(p.offset, 64u);
        EXPECT_NE(p.LocalAddress(), nullptr);
        pool->FreeRaw(p);
        // An empty pointer is still sent to the owner, which logs it as reference 0.
        pool->FreeRaw(CSharedRawPointer{});
        ASSERT_EQ(owner->freedChunkRefs.size(), 2u);
        EXPECT_EQ(owner->freedChunkRefs[1], 0u);
    }
    EXPECT_EQ(owner->holds, "12"); // held while in use, dropped with the last local reference
}

TEST_P(CSharedPoolTest, OwningProxiesCreateAndDestroyTheirRemoteObjects)
{
    sLog = {};
    // These counters are never reset, so the test compares differences with the values taken here.
    const int chunksGone = COwnedChunk::sDestroyed, poolsGone = CPoolOwner::sDestroyed;
    auto* chunk = new CSharedChunk(16384);
    EXPECT_EQ(sLog.chunksMade, 1);
    ASSERT_TRUE(chunk->IsOwning());
    ASSERT_TRUE(chunk->IsMapped());
    EXPECT_EQ(chunk->GetLength(), 16384u);
    auto* remote = MxTarget<COwnedChunk>::Find(chunk->OwnerObjectID());
    ASSERT_NE(remote, nullptr);
    chunk->GetAddress()[100] = 0xEE;
    // Written through the proxy's mapping and read through the owner's, which shows that both map
    // the same object.
    EXPECT_EQ(remote->memory.GetAddress()[100], 0xEE);
    EXPECT_EQ(CSharedChunk::FindByAddress(chunk->GetAddress() + 100), chunk);
    // The proxy owns its remote object, so deleting it must destroy the owner's chunk as well.
    delete chunk;
    EXPECT_EQ(COwnedChunk::sDestroyed, chunksGone + 1);

    {
        CSharedPoolPtr pool(new CSharedPool(1 << 20));
        EXPECT_EQ(sLog.poolsMade, 1);
        EXPECT_NE(pool->MallocRaw(32).LocalAddress(), nullptr);

        // A block made in that pool: the owner is told which pool, by whom, under an export.
        CSharedBlockPtr block(new CSharedBlock(256, pool));
        EXPECT_EQ(sLog.blocksMade, 1);
        EXPECT_EQ(sLog.blockPool.reference, pool->OwnerObjectID());
        EXPECT_EQ(sLog.blockPool.exporter, MxMakeProcessUID());
        // References made by the owner's code above carry export ID 0; a pool passed as an
        // argument gets an export of its own.
        EXPECT_NE(sLog.blockPool.exportID, 0);
        ASSERT_NE(block->GetAddress(), nullptr);
        std::memset(block->GetAddress(), 0x11, 256);
        // The export stays unclaimed here, so the owner never sees the pool's last release.
        pool->ReleaseExportedReference(MxMakeProcessUID(), sLog.blockPool.exportID);
    }
    // CPoolOwner::Release only counts, so this destruction has to come from the owning proxy.
    EXPECT_EQ(CPoolOwner::sDestroyed, poolsGone + 1);
}

TEST_P(CSharedPoolTest, BlockFromAReferenceFetchesItsPointerOnce)
{
    // Declared before the proxies, so it is destroyed after them and they can still reach it while
    // they let go.
    COwnedBlock remote(owner.get(), 512);
    std::memset(owner->chunk->memory.GetAddress() + remote.memory.offset, 0x5C, 512);
    CSharedBlockPtr block =
        CSharedBlock::FromCountedPointer(MxCountedPointer{uint64_t(uintptr_t(&remote)), MxMakeProcessUID(), 0});
    ASSERT_TRUE(block);
    // The pointer is fetched while the proxy is being made, before anyone asks for the address.
    EXPECT_EQ(remote.fetches, 1);
    ASSERT_NE(block->GetAddress(), nullptr);
    // Index 511 is the last of the 512 bytes, so the whole block is readable through the proxy.
    EXPECT_EQ(static_cast<uint8_t*>(block->GetAddress())[511], 0x5C);
    EXPECT_EQ(block->GetPointer().offset, remote.memory.offset);

    const CSharedPoolPtr first = block->GetPool();
    const CSharedPoolPtr second = block->GetPool();
    ASSERT_TRUE(first);
    // Asking twice must yield one proxy for the pool, not two for the same reference.
    EXPECT_EQ(first.Get(), second.Get());
    EXPECT_EQ(first->OwnerObjectID(), uint64_t(uintptr_t(owner.get())));
    // The same reference must lead back to the existing block, and so the fetch count below stays
    // at 1.
    EXPECT_EQ(CSharedBlock::FromCountedPointer(MxCountedPointer{uint64_t(uintptr_t(&remote)), MxMakeProcessUID(), 0}).Get(),
              block.Get());
    EXPECT_EQ(remote.fetches, 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, CSharedPoolTest,
                         testing::Values(MxTestTransportKind::kQueue, MxTestTransportKind::kSocket),
                         [](const testing::TestParamInfo<MxTestTransportKind>& info) {
                             return info.param == MxTestTransportKind::kQueue ? "Queue" : "Socket";
                         });

// Needs no link: it checks the declarations alone. The lookup is by exact text, so a changed
// parameter type, "$c" or "$st" marker shows up here.
TEST(CSharedPoolDeclarations, FifteenSignaturesDeclaredForThePeer)
{
    const char* kSignatures[] = {
        "CSharedChunk::CSharedChunk/unsigned long long",
        "CSharedChunk::~CSharedChunk",
        "CSharedChunk::GetUID$c/MxUID",
        "CSharedChunk::GetSize$c/unsigned long long",
        "CSharedChunk::GetUIDAndSize$c/MxUID/unsigned long long &",
        "CSharedPool::CSharedPool/unsigned long long",
        "CSharedPool::~CSharedPool",
        "CSharedPool::MallocRaw/CSharedRawPointer/unsigned long long",
        "CSharedPool::ReallocRaw/CSharedRawPointer/const CSharedRawPointer &/unsigned long long",
        "CSharedPool::FreeRaw/void/const CSharedRawPointer &",
        "CSharedPool::GetDefaultPool$st/CSharedPoolPtr",
        "CSharedBlock::CSharedBlock/unsigned long long/const CSharedPoolPtr &",
        "CSharedBlock::~CSharedBlock",
        "CSharedBlock::_FetchPointer$c/CSharedRawPointer",
        "CSharedBlock::GetPool$c/CSharedPoolPtr",
    };
    MxStubRegistry& r = MxGetStubRegistry();
    for (const char* signature : kSignatures) {
        // Adds the signature to any failure message, since the loop shares one expectation.
        SCOPED_TRACE(signature);
        EXPECT_NE(r.FindMethod(signature), nullptr);
    }
    EXPECT_NE(r.FindClass("CSharedPool"), nullptr);
    EXPECT_NE(r.FindClass("CSharedBlock"), nullptr);
}
