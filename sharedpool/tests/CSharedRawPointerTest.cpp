/*
 * Checks shared-memory pointer elements both ways: addresses are marshalled and compared byte by
 * byte, and hand-built payloads are read back. Owner and peer live in one process. When an
 * unmarshal meets an unknown chunk reference, the installed maker MakeProxy is called, counts the
 * question in Owner::asked and attaches a second mapping of the owner's chunk. Owner's chunks
 * carry bit 62 in their reference while the payloads that stand for a peer's view leave it out, so
 * lookups keep the two attachments of one chunk apart. The fixture must set sOwner before an
 * element is read, because the maker reaches the owner through it.
 */
#include "sharedpool/CSharedRawPointer.h"
#include "sharedpool/CRawPointerArg.h"

#include "foundation/LException.h"
#include "rpc/MxErrors.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// 65536 bytes, so 65535 is the last valid offset; the boundary cases below are built around these
// two numbers.
constexpr uint64_t kChunkSize = 64 * 1024;

// The process id and the time keep runs apart, the salt keeps chunks of one test apart. The time
// word can change between two calls, so an attacher has to copy the identifier from the created
// chunk instead of building it again.
MxUID ChunkUID(uint32_t salt)
{
    MxUID uid{};
    uid.words[0] = uint32_t(getpid());
    uid.words[1] = 0xC0DE0000u | salt;
    uid.words[2] = salt;
    uid.words[3] = uint32_t(time(nullptr));
    return uid;
}

// Stands in for the pool's owner: it creates chunks and tells attachers their identifier and size.
struct Owner {
    // Guards proxies, which several threads may extend through MakeProxy.
    std::mutex mutex;
    std::vector<std::unique_ptr<SharedChunkAttachment>> created;
    std::vector<std::unique_ptr<SharedChunkAttachment>> proxies;
    std::atomic<int> asked{0};

    // Sets bit 62 on the reference, so 0x11 becomes 0x4000000000000011, and attaches as the
    // creator. With map false the chunk has a reference but no mapping behind it. The returned
    // pointer is borrowed from created; it survives growth of the vector because only the
    // unique_ptr moves, not the attachment.
    SharedChunkAttachment* Create(uint64_t reference, uint64_t size, bool map = true)
    {
        auto chunk = std::make_unique<SharedChunkAttachment>(reference | (uint64_t(1) << 62));
        if (map) {
            EXPECT_TRUE(chunk->Attach(ChunkUID(uint32_t(reference)), size, true));
        }
        created.push_back(std::move(chunk));
        return created.back().get();
    }
};

// The chunk maker is a plain function without a context argument, so it finds the current
// fixture's owner here.
Owner* sOwner = nullptr;

// The proxy side: one question to the owner, then the mapping.
SharedChunkAttachment* MakeProxy(uint64_t reference)
{
    // Counted before the attachment is tried, so a failed attach counts as well. The yield that
    // follows gives other threads a chance to run while the proxy is still being made, which is
    // what the concurrent test wants to provoke.
    sOwner->asked.fetch_add(1);
    std::this_thread::yield();
    auto proxy = std::make_unique<SharedChunkAttachment>(reference);
    for (const auto& c : sOwner->created) {
        // The owner's reference is compared without bit 62: 0x4000000000000021 matches a request
        // for 0x21. The result of Attach is dropped, so a chunk that cannot be mapped still gives
        // a proxy, only an unmapped one.
        if ((c->GetReference() & ~(uint64_t(1) << 62)) == reference) {
            (void)proxy->Attach(c->GetMapping().uid, c->GetMapping().IsMapped() ? c->GetLength() : kChunkSize);
            break;
        }
    }
    // The vector keeps ownership and the caller gets a borrowed pointer; clearing proxies
    // therefore ends the attachment.
    std::lock_guard<std::mutex> hold(sOwner->mutex);
    sOwner->proxies.push_back(std::move(proxy));
    return sOwner->proxies.back().get();
}

class CSharedRawPointerTest : public testing::Test {
protected:
    // sOwner is set before the maker is installed, so the maker cannot run while it is null;
    // TearDown undoes the two steps in the opposite order.
    void SetUp() override
    {
        sOwner = &owner;
        previous = SetSharedChunkMaker(&MakeProxy);
    }
    void TearDown() override
    {
        SetSharedChunkMaker(previous);
        sOwner = nullptr;
    }
    // Destroyed after TearDown, so the attachments go away once the maker is no longer installed.
    Owner owner;
    SharedChunkMaker previous = nullptr;
};

// Wraps the payload as it is, without checking the children, so that broken payloads reach the
// reader under test.
MxElement ShRP(const std::vector<uint8_t>& payload)
{
    return MxElement(kSharedRawPointerTag, uint32_t(payload.size()), payload.data());
}

// One child: tag (little-endian), length, payload.
void Put(std::vector<uint8_t>& out, uint32_t tag, uint64_t value, uint32_t length = 8)
{
    // Lowest byte first: the tag 0x44000009 goes out as 09 00 00 44.
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(tag >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(length >> (8 * i)));
    // A length under 8 cuts off the high bytes of the value, a longer one pads with zeros. The
    // test on i also avoids shifting a 64-bit value by 64 or more, which is undefined.
    for (uint32_t i = 0; i < length; ++i)
        out.push_back(uint8_t(i < 8 ? value >> (8 * i) : 0));
}

// Turns the outcome into a number. The pointer is dropped, so a null result and a real address
// both count as 0; an exception other than LException passes through and fails the test.
int32_t CodeOf(const MxElement& e)
{
    try {
        (void)UnmarshalRawPointer(e.Bytes());
        return 0;
    } catch (const LException& x) {
        return x.GetCode();
    }
}

TEST_F(CSharedRawPointerTest, NullTravelsAsTypedZeroByte)
{
    const MxElement e = MarshalRawPointer(nullptr);
    const uint8_t expected[] = {
        0x21, 0x00, 0x00, 0x44, // tag: typed value, type 33
        0x01, 0x00, 0x00, 0x00, // length 1
        0x00,                   // the zero byte
    };
    // 8 header bytes and 1 payload byte make 9. The size is asserted first so that memcmp cannot
    // read past the element.
    ASSERT_EQ(e.WholeSize(), sizeof expected);
    EXPECT_EQ(std::memcmp(e.Bytes(), expected, sizeof expected), 0);
    // Null comes back in three ways, none of them an error: the typed null element, no element at
    // all, and an element with a foreign tag.
    EXPECT_EQ(UnmarshalRawPointer(e.Bytes()), nullptr);
    EXPECT_EQ(UnmarshalRawPointer(nullptr), nullptr);
    EXPECT_EQ(UnmarshalRawPointer(MxMakeString("not a pointer").Bytes()), nullptr);
}

TEST_F(CSharedRawPointerTest, ChunkPointerWireBytes)
{
    SharedChunkAttachment* chunk = owner.Create(0x11, kChunkSize);
    const MxElement e = MarshalRawPointer(chunk->GetAddress() + 0x1234);
    const uint64_t ref = chunk->GetReference(); // 0x4000000000000011
    const uint8_t expected[] = {
        0x50, 0x52, 0x68, 0x53, // 'ShRP' as a little-endian 32-bit tag
        0x20, 0x00, 0x00, 0x00, // payload 32
        0x0E, 0x00, 0x00, 0x44, // type 14
        0x08, 0x00, 0x00, 0x00, // length 8
        0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, // chunk reference
        0x09, 0x00, 0x00, 0x44, // type 9
        0x08, 0x00, 0x00, 0x00, // length 8
        0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // offset
    };
    // The expected bytes hold this number literally; its bit 62 shows up as the final 0x40 of the
    // reference.
    ASSERT_EQ(ref, 0x4000000000000011u);
    ASSERT_EQ(e.WholeSize(), sizeof expected);
    EXPECT_EQ(std::memcmp(e.Bytes(), expected, sizeof expected), 0);

    // The first byte gives offset 0; the byte after the chunk is not in it.
    const MxElement first = MarshalRawPointer(chunk->GetAddress());
    EXPECT_EQ(first.Tag(), kSharedRawPointerTag);
    EXPECT_EQ(ReadSharedRawPointer(first.Bytes()).offset, 0u);
    // Compared with the chunk rather than with null, since some other mapping may start right
    // behind this one.
    EXPECT_NE(SharedChunkAttachment::FindByAddress(chunk->GetAddress() + kChunkSize), chunk);
}

TEST_F(CSharedRawPointerTest, PeerAttachesOnceAndReadsTheSameBytes)
{
    SharedChunkAttachment* chunk = owner.Create(0x21, kChunkSize);
    chunk->GetAddress()[777] = 0x77;
    // What the owner sends names its own reference; the peer knows the chunk by the same number.
    std::vector<uint8_t> payload;
    Put(payload, MxTypedTag(14), 0x21);
    Put(payload, MxTypedTag(9), 777);
    const MxElement e = ShRP(payload);

    auto* at = static_cast<uint8_t*>(UnmarshalRawPointer(e.Bytes()));
    ASSERT_NE(at, nullptr);
    // Two mappings of one object in the same process have different addresses, so equal bytes
    // below prove shared memory and not merely the same pointer.
    EXPECT_NE(at, chunk->GetAddress() + 777);
    EXPECT_EQ(*at, 0x77);
    *at = 0x78;
    EXPECT_EQ(chunk->GetAddress()[777], 0x78);
    // The second read finds the proxy already attached, which is why the count stays at one.
    EXPECT_EQ(UnmarshalRawPointer(e.Bytes()), at);
    EXPECT_EQ(owner.asked.load(), 1);

    // Marshalled back it names the chunk again, by the same reference.
    const MxElement back = MarshalRawPointer(at);
    EXPECT_EQ(ReadSharedRawPointer(back.Bytes()).chunk, FindSharedChunk(0x21));
    EXPECT_EQ(ReadSharedRawPointer(back.Bytes()).offset, 777u);
}

TEST_F(CSharedRawPointerTest, MalformedOrUnsafeElementsAreRefused)
{
    (void)owner.Create(0x31, kChunkSize);
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        int32_t expected;
    };
    // Runs the part writers from left to right over one payload, so the argument order is the
    // order of the children.
    auto make = [](auto... parts) {
        std::vector<uint8_t> p;
        (parts(p), ...);
        return p;
    };
    auto ref = [](uint64_t r) { return [r](std::vector<uint8_t>& p) { Put(p, MxTypedTag(14), r); }; };
    auto off = [](uint64_t o) { return [o](std::vector<uint8_t>& p) { Put(p, MxTypedTag(9), o); }; };
    // Lets a child state a length other than 8, which ref and off cannot do.
    auto raw = [](uint32_t tag, uint64_t v, uint32_t len) {
        return [=](std::vector<uint8_t>& p) { Put(p, tag, v, len); };
    };
    // The limits: offset 65535 passes, 65536 does not. The wrapping offset is 2^64 - 11, where
    // adding a count could come out small again. Chunk 0 is accepted only together with offset 0,
    // because any other offset would be a bare address. The truncated case removes one byte, so
    // the last child claims 8 bytes and has 7.
    const Case kCases[] = {
        {"good", make(ref(0x31), off(100)), 0},
        {"last byte", make(ref(0x31), off(kChunkSize - 1)), 0},
        {"chunk 0, offset 0", make(ref(0), off(0)), 0},
        {"first child type 9", make(off(0x31), off(100)), kMxErrProtocol},
        {"first child short", make(raw(MxTypedTag(14), 0x31, 4), off(100)), kMxErrProtocol},
        {"no second child", make(ref(0x31)), kMxErrProtocol},
        {"second child type 14", make(ref(0x31), ref(100)), kMxErrProtocol},
        {"second child truncated", [&] { auto p = make(ref(0x31), off(1)); p.pop_back(); return p; }(),
         kMxErrProtocol},
        {"empty", {}, kMxErrProtocol},
        {"offset at the end", make(ref(0x31), off(kChunkSize)), kMxErrProtocol},
        {"offset wraps", make(ref(0x31), off(~uint64_t(0) - 10)), kMxErrProtocol},
        {"chunk 0 with an address", make(ref(0), off(4096)), kMxErrProtocol},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CodeOf(ShRP(c.payload)), c.expected);
    }
}

TEST_F(CSharedRawPointerTest, PeerAddressIsCheckedAgainstItsChunk)
{
    SharedChunkAttachment* chunk = owner.Create(0x61, kChunkSize);
    SharedChunkAttachment* unmapped = owner.Create(0x62, kChunkSize, false);
    uint8_t* const base = chunk->GetAddress();
    struct Case {
        const char* name;
        CSharedRawPointer pointer;
        uint64_t count;
        int32_t expected;
        void* address;
    };
    // Offset plus count may reach 65536 but not pass it: 65535 + 1 is accepted, 1 + 65536 is
    // refused. A count of 0 does not excuse an offset of 65536. In the wrapping case 8 + (2^64 -
    // 5) would come out as 3. An unmapped chunk is no error and gives null.
    const Case kCases[] = {
        {"whole chunk", {chunk, 0}, kChunkSize, 0, base},
        {"last byte", {chunk, kChunkSize - 1}, 1, 0, base + kChunkSize - 1},
        {"one byte too many", {chunk, 1}, kChunkSize, kMxErrProtocol, nullptr},
        {"offset at the end", {chunk, kChunkSize}, 0, kMxErrProtocol, nullptr},
        {"count wraps", {chunk, 8}, ~uint64_t(0) - 4, kMxErrProtocol, nullptr},
        {"null pointer", {nullptr, 0}, 16, 0, nullptr},
        {"plain address", {nullptr, 4096}, 1, kMxErrProtocol, nullptr},
        {"chunk not mapped", {unmapped, 0}, 16, 0, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        int32_t code = 0;
        // Starts at a value no case expects, so an address that was not assigned cannot pass for
        // null.
        void* address = reinterpret_cast<void*>(1);
        try {
            address = c.pointer.PeerAddress(c.count);
        } catch (const LException& e) {
            code = e.GetCode();
            address = nullptr;
        }
        EXPECT_EQ(code, c.expected);
        EXPECT_EQ(address, c.address);
    }
}

TEST_F(CSharedRawPointerTest, AttachedButUnmappedChunkGivesNull)
{
    (void)owner.Create(0x41, kChunkSize, false); // the owner never made the object
    std::vector<uint8_t> payload;
    Put(payload, MxTypedTag(14), 0x41);
    Put(payload, MxTypedTag(9), 16);
    // The proxy exists but has no mapping, so the result is null and not an exception, and the
    // reference stays known.
    EXPECT_EQ(UnmarshalRawPointer(ShRP(payload).Bytes()), nullptr);
    ASSERT_NE(FindSharedChunk(0x41), nullptr);
    EXPECT_FALSE(FindSharedChunk(0x41)->IsMapped());
}

TEST_F(CSharedRawPointerTest, ConcurrentFirstUseMakesOneProxy)
{
    SharedChunkAttachment* chunk = owner.Create(0x51, kChunkSize);
    chunk->GetAddress()[5] = 0x55;
    std::vector<uint8_t> payload;
    Put(payload, MxTypedTag(14), 0x51);
    Put(payload, MxTypedTag(9), 5);
    const MxElement e = ShRP(payload);

    constexpr int kThreads = 8;
    // A start gate: each thread counts itself in and yields until all eight have arrived, so the
    // first reads of the unknown chunk fall close together.
    std::atomic<int> ready{0};
    void* seen[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads)
                std::this_thread::yield();
            // Each thread writes only its own slot, and the slots are read after the joins, so no
            // lock is needed.
            seen[i] = UnmarshalRawPointer(e.Bytes());
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(owner.asked.load(), 1);
    EXPECT_EQ(owner.proxies.size(), 1u);
    for (void* p : seen) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p, seen[0]);
        EXPECT_EQ(*static_cast<uint8_t*>(p), 0x55);
    }
}

TEST_F(CSharedRawPointerTest, ReleasedProxyIsForgottenAndUnmapped)
{
    (void)owner.Create(0x61, kChunkSize);
    std::vector<uint8_t> payload;
    Put(payload, MxTypedTag(14), 0x61);
    Put(payload, MxTypedTag(9), 0);
    void* at = UnmarshalRawPointer(ShRP(payload).Bytes());
    ASSERT_NE(at, nullptr);
    EXPECT_NE(SharedChunkAttachment::FindByAddress(at), nullptr);
    // Destroys the attachment. From here on the old address serves only as a key for lookups and
    // must not be read.
    owner.proxies.clear();
    EXPECT_EQ(FindSharedChunk(0x61), nullptr);
    EXPECT_EQ(SharedChunkAttachment::FindByAddress(at), nullptr);
    EXPECT_NE(UnmarshalRawPointer(ShRP(payload).Bytes()), nullptr); // attached anew
    EXPECT_EQ(owner.asked.load(), 2);
}

TEST_F(CSharedRawPointerTest, UnknownChunkWithoutMakerFails)
{
    // TearDown restores the previous maker whatever the test has installed in between.
    SetSharedChunkMaker(nullptr);
    std::vector<uint8_t> payload;
    Put(payload, MxTypedTag(14), 0x71);
    Put(payload, MxTypedTag(9), 0);
    // Only requires some error code; which one is left open.
    EXPECT_NE(CodeOf(ShRP(payload)), 0);
}

} // namespace

// The argument form resolves only the bytes the method will touch: a pointer whose count runs past its
// chunk is refused before anything is read or written there.
TEST_F(CSharedRawPointerTest, RawPointerArgumentIsBoundedByItsCount)
{
    (void)owner.Create(0x71, kChunkSize);
    // The owner's pointer 40 bytes before the end of its chunk, as the peer receives it.
    std::vector<uint8_t> payload;
    Put(payload, MxTypedTag(14), 0x71);
    Put(payload, MxTypedTag(9), kChunkSize - 40);
    const MxElement near = ShRP(payload);
    const MxElement nullForm = MarshalRawPointer(nullptr);
    const MxElement other = MxMakeString("not a pointer");
    // Both returns must have the same type for the lambda's result to be deduced, hence the cast
    // to int.
    auto code = [](const CRawPointerArg& arg, uint64_t count) {
        try {
            (void)arg.Resolve(count);
            return 0;
        } catch (const LException& x) {
            return int(x.GetCode());
        }
    };
    struct Case {
        const char* name;
        const uint8_t* element;
        uint64_t count;
        int32_t code;
        bool inChunk;
    };
    // The pointer has offset 65496. 40 bytes end exactly at 65536, 41 go one too far, and a count
    // of 0 still yields the address. With the largest count the sum would wrap to 65495 and look
    // valid.
    const Case kCases[] = {
        {"no element", nullptr, 100, 0, false},
        {"null form", nullForm.Bytes(), 100, 0, false},
        {"another tag", other.Bytes(), 100, 0, false},
        {"inside the chunk", near.Bytes(), 40, 0, true},
        {"no bytes at the end", near.Bytes(), 0, 0, true},
        {"one byte past the chunk", near.Bytes(), 41, -10101002, false},
        {"count wraps", near.Bytes(), ~uint64_t(0), -10101002, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const CRawPointerArg arg(c.element);
        EXPECT_EQ(code(arg, c.count), c.code);
        if (c.code == 0) {
            // Looked up after the call above, because resolving is what attaches the proxy. In the
            // null cases it may not exist yet, and null is expected anyway.
            SharedChunkAttachment* proxy = FindSharedChunk(0x71);
            void* expected = c.inChunk && proxy ? proxy->GetAddress() + kChunkSize - 40 : nullptr;
            EXPECT_EQ(arg.Resolve(c.count), expected);
            if (c.inChunk) {
                // Without this, a missing proxy would make both sides null and the comparison
                // above would pass.
                EXPECT_NE(expected, nullptr);
            }
        }
        // Depends on the element alone: a pointer refused for its count is still not null.
        EXPECT_EQ(arg.IsNull(), c.element != near.Bytes());
    }
    // The chunk cases share one attachment, and the null cases ask nothing.
    EXPECT_EQ(owner.asked.load(), 1);

    // Written back, an absent argument becomes the null form so that the next arguments keep their places.
    MxElement request(FourCC("Qcal"), 0);
    MxWire<CRawPointerArg>::Write(request, CRawPointerArg());
    MxWire<CRawPointerArg>::Write(request, CRawPointerArg(near.Bytes()));
    MxElementReader r(request);
    const uint8_t* first = r.Next();
    ASSERT_NE(first, nullptr);
    // Tag and length take 8 bytes, so index 8 is the single zero byte of the payload.
    EXPECT_EQ(first[8 + 0], 0);
    EXPECT_EQ(MxTagOf(first), MxTypedTag(kMxNullPointerType));
    const uint8_t* second = r.Next();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(MxTagOf(second), kSharedRawPointerTag);
    EXPECT_EQ(MxLengthOf(second), near.Length());
}
