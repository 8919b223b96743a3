// Chunk proxies over the test links: the owner's chunk objects and the proxies live in this one process,
// on the two ends of a link, so every question to the owner crosses the wire.

#include "sharedpool/CSharedChunk.h"

#include "rpc/MxMethodRegistry.h"
#include "rpc/MxPeer.h"
#include "rpc/testing/MxTestTransports.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <memory>

// ---- Owner side: the pool's owner creates the chunk object and answers for it ----

class COwnedChunk;
template <>
struct MxClassNameOf<COwnedChunk> {
    static const char* Get() { return "CSharedChunk"; }
};

class COwnedChunk : public MxPeer<COwnedChunk> {
public:
    COwnedChunk(const MxUID& uid, uint64_t size)
    {
        created = memory.Attach(uid, size, true);
        TLiveObjectRegistry<COwnedChunk>::Add(this);
    }
    ~COwnedChunk() { TLiveObjectRegistry<COwnedChunk>::Remove(this); }

    MxUID GetUIDAndSize(unsigned long long& size) const
    {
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

namespace {

const MxMethodRow kRows[] = {
    MxServe<&COwnedChunk::GetUIDAndSize>(kMxMethod, "CSharedChunk::GetUIDAndSize", {"MxUID", "unsigned long long &"},
                                         true),
    MxServe<&COwnedChunk::GetUID>(kMxMethod, "CSharedChunk::GetUID", {"MxUID"}, true),
    MxServe<&COwnedChunk::GetSize>(kMxMethod, "CSharedChunk::GetSize", {"unsigned long long"}, true),
};
const bool kRegistered = MxRegisterPeerOps<COwnedChunk>() && MxRegisterMethods(kRows);

MxUID ChunkUID(uint32_t salt)
{
    MxUID uid{};
    uid.words[0] = uint32_t(getpid());
    uid.words[1] = 0xC4C40000u | salt;
    uid.words[2] = uint32_t(clock());
    uid.words[3] = uint32_t(time(nullptr));
    return uid;
}

uint64_t IdOf(const void* p) { return uint64_t(uintptr_t(p)); }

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

} // namespace

TEST_P(CSharedChunkTest, PointerIntoAChunkMapsOnceAndUnmapsWithTheProxy)
{
    constexpr uint64_t kSize = 4 << 20;
    auto* owner = new COwnedChunk(ChunkUID(1), kSize);
    ASSERT_TRUE(owner->created);
    for (uint64_t i = 0; i < kSize; i += 4096)
        owner->memory.GetAddress()[i] = uint8_t(i >> 12);

    auto* at = static_cast<uint8_t*>(UnmarshalRawPointer(PointerInto(owner, 3 * 4096).Bytes()));
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(COwnedChunk::sAsked.load(), 1);
    CSharedChunk* proxy = CSharedChunk::FindByAddress(at);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->GetReference(), IdOf(owner));
    EXPECT_EQ(proxy->GetAddress() + 3 * 4096, at);
    EXPECT_NE(static_cast<void*>(at), owner->memory.GetAddress() + 3 * 4096); // a mapping of its own
    EXPECT_EQ(at[0], 3);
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
    EXPECT_EQ(UnmarshalRawPointer(PointerInto(missing, 0).Bytes()), nullptr);
    EXPECT_EQ(COwnedChunk::sAsked.load(), 1);
    delete missing;
}

TEST_P(CSharedChunkTest, UnknownReferenceIsRefusedByTheOwner)
{
    MxElement e(kSharedRawPointerTag, 0);
    e.Append(MxMakeTyped(kMxChunkReferenceType, uint64_t(0x1234567)));
    MxAppendType9(e, 0);
    EXPECT_THROW((void)UnmarshalRawPointer(e.Bytes()), LException);
    EXPECT_EQ(CSharedChunk::ObjectTable().Find(0x1234567), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Transports, CSharedChunkTest,
                         testing::Values(MxTestTransportKind::kQueue, MxTestTransportKind::kSocket),
                         [](const testing::TestParamInfo<MxTestTransportKind>& info) {
                             return info.param == MxTestTransportKind::kQueue ? "Queue" : "Socket";
                         });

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
        SCOPED_TRACE(signature);
        EXPECT_NE(r.FindMethod(signature), nullptr);
    }
    EXPECT_NE(r.FindClass("CSharedPool"), nullptr);
    EXPECT_NE(r.FindClass("CSharedBlock"), nullptr);
}
