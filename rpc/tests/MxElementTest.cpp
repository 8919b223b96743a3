/*
 * Checks the byte layout and storage behaviour of elements: a 4-byte tag and a 4-byte payload
 * length, both least significant byte first, then the payload, which in a container is a run of
 * further elements. The tests build elements, compare their bytes with literal vectors and read
 * them back through MxElementReader or the typed readers. The storage tests hand over functions
 * that log into file-level vectors, so they reset those logs before relying on them and uninstall
 * their storage at the end. Malformed input must end in an LException with a fixed code or in an
 * empty result. The last two tests cover the hash table MxNameTable.
 */
#include "rpc/MxCFMarshal.h"
#include "rpc/MxElement.h"
#include "rpc/MxErrors.h"
#include "rpc/MxException.h"
#include "rpc/MxNameTable.h"

#include "foundation/LException.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

namespace {
// Takes WholeSize, not Length, so that a comparison covers the 8 header bytes as well as the
// payload.
std::vector<uint8_t> BytesOf(const MxElement& e) { return std::vector<uint8_t>(e.Bytes(), e.Bytes() + e.WholeSize()); }

// Takes a plain function pointer, so a lambda passed here must not capture anything. Exceptions
// other than LException pass through to the test framework.
int32_t CodeOf(void (*f)())
{
    try {
        f();
    } catch (const LException& e) {
        return e.GetCode();
    }
    // 0 stands for no exception, so comparing the result with a nonzero code also proves that the
    // call threw.
    return 0;
}
}   // namespace

TEST(MxElementTest, TagsAreStoredLeastSignificantByteFirst)
{
    // The tag is the number 0x5163616C, with 'Q' in the top byte, so in memory the letters appear
    // reversed: l, a, c, Q.
    const MxElement qcal(FourCC("Qcal"), 0);
    EXPECT_EQ(BytesOf(qcal), (std::vector<uint8_t>{0x6C, 0x61, 0x63, 0x51, 0, 0, 0, 0}));
}

TEST(MxElementTest, GoldenQbegAndRerr)
{
    EXPECT_EQ(BytesOf(MxElement(FourCC("Qbeg"), 0)), (std::vector<uint8_t>{
                                                         0x67, 0x65, 0x62, 0x51,   // 'Qbeg'
                                                         0x00, 0x00, 0x00, 0x00,   // no children
                                                     }));
    MxElement rerr(FourCC("Rerr"), 0);
    MxAppendType8(rerr, -10100991);
    EXPECT_EQ(BytesOf(rerr), (std::vector<uint8_t>{
                                 0x72, 0x72, 0x65, 0x52,   // 'Rerr'
                                 0x0C, 0x00, 0x00, 0x00,   // one child of 12 bytes
                                 0x08, 0x00, 0x00, 0x44,   // typed, type 8
                                 0x04, 0x00, 0x00, 0x00,   // 4 bytes
                                 0x01, 0xDF, 0x65, 0xFF,   // -10100991 = 0xFF65DF01
                             }));
}

TEST(MxElementTest, GoldenTypedScalars)
{
    struct Case {
        const char* name;
        MxElement element;
        std::vector<uint8_t> bytes;
    };
    // A typed tag has 0x44 in its top byte and the type number in its low byte, so type 48 starts
    // with 0x30. The length counts payload bytes only. An OSType is stored as a number and its
    // letters therefore come out reversed, while string bytes keep their order and include the
    // closing NUL. A null string has no payload at all, which keeps it distinct from an empty one.
    const Case cases[] = {
        {"bool", MxMakeTyped(2, uint8_t(1)), {0x02, 0, 0, 0x44, 1, 0, 0, 0, 0x01}},
        {"short", MxMakeTyped(6, int16_t(-2)), {0x06, 0, 0, 0x44, 2, 0, 0, 0, 0xFE, 0xFF}},
        {"OSType", MxMakeTyped(7, FourCC("moov")), {0x07, 0, 0, 0x44, 4, 0, 0, 0, 'v', 'o', 'o', 'm'}},
        {"int", MxMakeTyped(8, int32_t(0x01020304)), {0x08, 0, 0, 0x44, 4, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}},
        {"uint64", MxMakeTyped(9, uint64_t(0x1122334455667788)),
         {0x09, 0, 0, 0x44, 8, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {"double", MxMakeTyped(12, 1.0), {0x0C, 0, 0, 0x44, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {"string", MxMakeString("abc"), {0x30, 0, 0, 0x44, 4, 0, 0, 0, 'a', 'b', 'c', 0}},
        {"null string", MxMakeString(static_cast<const char*>(nullptr)), {0x30, 0, 0, 0x44, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BytesOf(c.element), c.bytes);
    }
}

TEST(MxElementTest, GoldenLExc)
{
    const LException e(-43, "gone");
    const MxElement element = MxWriteLException(e);
    // The ID belongs to this exception object and cannot be written as a literal, so its eight
    // bytes are spliced into the expected vector, lowest byte first.
    const uint64_t id = uint64_t(e.GetExceptionID());
    std::vector<uint8_t> expected = {
        0x63, 0x78, 0x45, 0x4C,   // 'LExc'
        0x32, 0x00, 0x00, 0x00,   // children of 16 + 12 + 13 + 9 bytes
    };
    const uint8_t idHeader[] = {0x0A, 0, 0, 0x44, 8, 0, 0, 0};   // type 10, 8 bytes
    expected.insert(expected.end(), idHeader, idHeader + 8);
    for (int i = 0; i < 8; ++i)
        expected.push_back(uint8_t(id >> (8 * i)));
    const uint8_t rest[] = {
        0x08, 0, 0, 0x44, 4, 0, 0, 0, 0xD5, 0xFF, 0xFF, 0xFF,   // type 8: -43
        0x30, 0, 0, 0x44, 5, 0, 0, 0, 'g', 'o', 'n', 'e', 0,    // the message
        0x02, 0, 0, 0x44, 1, 0, 0, 0, 0x01,                     // registered flag
    };
    expected.insert(expected.end(), rest, rest + sizeof rest);
    EXPECT_EQ(BytesOf(element), expected);

    // Reading starts from the raw bytes and must restore the same ID, not assign a new one to the
    // rebuilt exception.
    const LException back = MxReadLException(element.Bytes());
    EXPECT_EQ(back.GetCode(), -43);
    EXPECT_EQ(back.GetExceptionID(), e.GetExceptionID());
    EXPECT_STREQ(back.what(), "gone");
}

TEST(MxElementTest, InlineUpToTwentyFourBytesAndDoublingAppend)
{
    // The inline limit counts the header: 8 + 16 = 24 bytes just fit into the element itself, and
    // 8 + 17 = 25 do not.
    MxElement small(FourCC("MuID"), 16);
    EXPECT_TRUE(small.IsInline());
    EXPECT_EQ(small.Capacity(), 24);
    MxElement large(FourCC("MuID"), 17);
    EXPECT_FALSE(large.IsInline());

    MxElement container(FourCC("StVc"), 0);
    // Counts capacity changes to prove that appending does not reallocate each time. The 100
    // children take 12 bytes each, so the container ends at 8 + 1200 = 1208 bytes. Six doublings
    // of 24 give 1536, so the limit of 9 leaves some slack, while growing to the exact size would
    // need almost 100 steps.
    int growths = 0;
    int32_t capacity = container.Capacity();
    for (int i = 0; i < 100; ++i) {
        MxAppendType8(container, i);
        if (container.Capacity() != capacity)
            ++growths, capacity = container.Capacity();
    }
    EXPECT_EQ(container.Length(), 1200u);
    EXPECT_LE(growths, 9);
    MxElementReader r(container);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(MxReadType8(r), i);
    EXPECT_EQ(r.Next(), nullptr);
}

namespace {
struct Released {
    uint8_t* block;
    int32_t capacity;
};
std::vector<Released> sReleased;
void RecordRelease(uint8_t* block, int32_t capacity)
{
    // The pointer is logged for comparison only. The block is freed on the next line, so nothing
    // may read through a logged entry.
    sReleased.push_back({block, capacity});
    std::free(block);
}
// Storage as a received region would be: header and payload, released by its own function.
uint8_t* ExternalBlock(uint32_t tag, uint32_t length, int32_t capacity)
{
    // The capacity is that of the whole block and must be at least 8 + length, or the loop below
    // writes past its end.
    auto* block = static_cast<uint8_t*>(std::malloc(size_t(capacity)));
    MxStore32(block, tag);
    MxStore32(block + 4, length);
    for (uint32_t i = 0; i < length; ++i)
        block[8 + i] = uint8_t(i * 7);
    return block;
}
}   // namespace

// Adopted storage is read in place and released exactly once, by whichever element holds it last.
TEST(MxElementTest, ExternalStorageIsReleasedOnceByItsOwnFunction)
{
    // Each step is a different way for the adopted block to leave its element, or to stay in it
    // until the end. All of them must lead to the same single release checked after the scope.
    enum Step { kDestroy, kMoveThenDestroy, kAssign, kAppendBeyond, kAppendWithin, kClear };
    for (Step step : {kDestroy, kMoveThenDestroy, kAssign, kAppendBeyond, kAppendWithin, kClear}) {
        SCOPED_TRACE(int(step));
        sReleased.clear();
        uint8_t* block = ExternalBlock(FourCC("Qcal"), 100, 140);
        {
            MxElement e;
            // From here on the element owns the block, and the test must not free it. The capacity
            // passed in is the one that the release function gets back.
            e.AdoptExternal(block, 140, &RecordRelease);
            ASSERT_EQ(e.Bytes(), block);
            EXPECT_EQ(e.Tag(), FourCC("Qcal"));
            EXPECT_EQ(e.Length(), 100u);
            EXPECT_EQ(e.Payload()[99], uint8_t(99 * 7));
            // The copy has storage of its own, so its destruction adds nothing to the release log
            // in any of the steps.
            const MxElement copy(e);   // a copy lives on the heap
            EXPECT_NE(copy.Bytes(), block);
            EXPECT_EQ(BytesOf(copy), BytesOf(e));
            switch (step) {
            case kDestroy:
                break;
            case kMoveThenDestroy: {
                // Ownership goes with the move and e is left empty. The release therefore happens
                // when moved dies at the end of this case, and the later destruction of e must not
                // release the block again.
                MxElement moved(std::move(e));
                EXPECT_EQ(moved.Bytes(), block);
                EXPECT_TRUE(e.IsEmpty());
                EXPECT_TRUE(sReleased.empty());
                break;
            }
            case kAssign:
                // The new size of 2008 bytes exceeds the capacity of 140, so the element takes
                // other storage and gives the adopted block back at once, before its own
                // destruction.
                e.Assign(1, 2000);
                ASSERT_EQ(sReleased.size(), 1u);
                EXPECT_EQ(e.Length(), 2000u);
                break;
            case kAppendBeyond: {
                // The child takes 72 bytes with its header, and 108 + 72 = 180 is more than 140.
                // The append has to move to a new block, carry the old bytes over and release the
                // adopted one.
                const MxElement child(2, 64);
                e.Append(child);
                ASSERT_EQ(sReleased.size(), 1u);
                EXPECT_EQ(e.Length(), 100u + 72u);
                EXPECT_EQ(e.Payload()[99], uint8_t(99 * 7));   // the old bytes came along
                break;
            }
            case kAppendWithin: {
                // The 108 bytes in use and the child's 24 make 132, which still fits the capacity.
                // The block stays where it is and the child begins at offset 108.
                const MxElement child(2, 16);   // 124 of 140 bytes: written in place
                e.Append(child);
                EXPECT_EQ(e.Bytes(), block);
                EXPECT_TRUE(sReleased.empty());
                EXPECT_EQ(MxTagOf(block + 108), 2u);
                break;
            }
            case kClear:
                // Clear releases the block immediately and must forget it, since the destructor
                // runs right after and would otherwise release it a second time.
                e.Clear();
                EXPECT_EQ(sReleased.size(), 1u);
                break;
            }
        }
        // The fatal form is needed because the next lines index the first entry. A count of 2
        // would mean a double release, a count of 0 a leak.
        ASSERT_EQ(sReleased.size(), 1u);
        EXPECT_EQ(sReleased[0].block, block);
        EXPECT_EQ(sReleased[0].capacity, 140);
    }
    sReleased.clear();
}

namespace {
std::vector<uint32_t> sLargeAsked;
bool sLargeRefuses = false;
uint8_t* LargeAllocate(uint32_t size, bool)
{
    // The request is logged before the refusal is decided, so a test can see that the storage was
    // asked even when it returned null.
    sLargeAsked.push_back(size);
    return sLargeRefuses ? nullptr : static_cast<uint8_t*>(std::malloc(size));
}
}   // namespace

// Blocks from the threshold up come from the installed source and go back through its release; smaller
// ones, and those it refuses, come from the C heap.
TEST(MxElementTest, LargeBlocksComeFromTheInstalledStorage)
{
    // The storage is installed by address and so is static. The write entry is left out here; the
    // next storage test supplies one.
    static const MxLargeStorage storage{1000, &LargeAllocate, &RecordRelease};
    MxSetLargeStorage(&storage);
    sLargeAsked.clear();
    sReleased.clear();
    sLargeRefuses = false;
    {
        // The threshold applies to the whole size including the header: 8 + 991 = 999 stays below
        // 1000, and 8 + 992 reaches it exactly.
        MxElement small(1, 991);   // 999 bytes in all
        EXPECT_TRUE(sLargeAsked.empty());
        MxElement large(2, 992);
        ASSERT_EQ(sLargeAsked, std::vector<uint32_t>{1000});
        const uint8_t* block = large.Bytes();
        // Marks the last payload byte, so the check after the resize fails if the copy stops short
        // of the old end.
        large.Payload()[991] = 0x77;
        large.Resize(3000);   // grows into a new large block, the old one goes back
        EXPECT_EQ(sLargeAsked.back(), 3008u);
        ASSERT_EQ(sReleased.size(), 1u);
        EXPECT_EQ(sReleased[0].block, block);
        EXPECT_EQ(large.Payload()[991], 0x77);
        // The append needs 999 + 108 = 1107 bytes, but growth asks for twice the old size when
        // that is more. The old 999-byte block came from the C heap, so giving it up adds no entry
        // to the release log.
        small.Append(MxElement(3, 100));   // container growth takes the same way
        EXPECT_EQ(sLargeAsked.back(), 1998u);   // twice the old 999 bytes
        EXPECT_EQ(small.Length(), 991u + 108u);
        sLargeRefuses = true;
        MxElement refused(4, 5000);
        EXPECT_EQ(sLargeAsked.back(), 5008u);
        refused.Payload()[4999] = 1;   // a heap block: freed with free(), not the release
    }
    // One release came from the resize of large, and two come from the scope end, where large and
    // small both hold blocks of the installed storage. The refused element adds none.
    EXPECT_EQ(sReleased.size(), 3u);
    // The storage is global to the process, so it has to be uninstalled or later tests would
    // allocate through it.
    MxSetLargeStorage(nullptr);
    sReleased.clear();
}

namespace {
struct StorageWrite {
    uint8_t* block;
    uint32_t offset;
    uint32_t size;
};
std::vector<std::pair<uint32_t, bool>> sCopiedAsked;   // size, copied
std::vector<StorageWrite> sWrites;
bool sWriteRefuses = false;
uint8_t* CopiedAllocate(uint32_t size, bool copied)
{
    sCopiedAsked.emplace_back(size, copied);
    return static_cast<uint8_t*>(std::malloc(size));
}
// A refusal returns before anything is written, so the bytes can only arrive if the element does
// the copy itself.
bool RecordWrite(uint8_t* block, uint32_t offset, const void* source, uint32_t size)
{
    sWrites.push_back({block, offset, size});
    if (sWriteRefuses)
        return false;
    std::memcpy(block + offset, source, size);
    return true;
}
}   // namespace

// Bytes copied into a large block go in through the storage's write (which may refuse, and the element then
// copies them itself); bytes the caller writes in place are announced as such when the block is made.
TEST(MxElementTest, CopiesIntoLargeBlocksGoThroughTheStorage)
{
    static const MxLargeStorage storage{1000, &CopiedAllocate, &RecordRelease, &RecordWrite};
    MxSetLargeStorage(&storage);
    // Multiplying by 13 gives 256 different byte values in a row before the pattern repeats, so
    // data copied to a slightly wrong offset does not match.
    std::vector<uint8_t> payload(3000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 13 + 5);
    // Both rounds must produce the same log and the same bytes, because writes are recorded before
    // they are refused.
    for (bool refuses : {false, true}) {
        SCOPED_TRACE(refuses ? "write refuses" : "write copies");
        sWriteRefuses = refuses;
        sCopiedAsked.clear();
        sWrites.clear();
        sReleased.clear();
        {
            // The single write covers the 3000 payload bytes at offset 8. The header is not part
            // of it: the element stores those 8 bytes on its own.
            MxElement copied(7, 3000, payload.data());
            ASSERT_EQ(sCopiedAsked.size(), 1u);
            EXPECT_EQ(sCopiedAsked[0], std::make_pair(3008u, true));
            ASSERT_EQ(sWrites.size(), 1u);
            EXPECT_EQ(sWrites[0].block, copied.Bytes());
            EXPECT_EQ(sWrites[0].offset, 8u);
            EXPECT_EQ(sWrites[0].size, 3000u);
            EXPECT_EQ(std::vector<uint8_t>(copied.Payload(), copied.Payload() + 3000), payload);

            MxElement inPlace(8, 2000);   // no source: written in place
            EXPECT_EQ(sCopiedAsked.back(), std::make_pair(2008u, false));
            EXPECT_EQ(sWrites.size(), 1u);
            inPlace.Payload()[1999] = 0x5C;
            // The new block is announced as not copied although old bytes go into it, since the
            // caller fills the remainder. The one write carries the old element whole, header
            // included: 8 + 2000 = 2008 bytes from offset 0.
            inPlace.Resize(2500);   // the old bytes are copied, the rest is the caller's
            EXPECT_EQ(sCopiedAsked.back(), std::make_pair(2508u, false));
            ASSERT_EQ(sWrites.size(), 2u);
            EXPECT_EQ(sWrites[1].offset, 0u);
            EXPECT_EQ(sWrites[1].size, 2008u);
            EXPECT_EQ(inPlace.Payload()[1999], 0x5C);

            // A container that grows into a large block: its old bytes and the child are copied in.
            MxElement container(FourCC("Qcal"), 0);
            container.Append(MxMakeTyped(9, uint64_t(0x1122334455667788ull)));
            const size_t before = sWrites.size();
            // Before this the container holds 8 + 16 = 24 bytes, below the threshold. Twice that
            // is far too little, so the exact need of 24 + 3008 = 3032 bytes is requested, and two
            // writes follow: the old bytes at 0 and the child at 24.
            container.Append(copied);
            EXPECT_EQ(sCopiedAsked.back(), std::make_pair(8u + 16u + 3008u, true));
            ASSERT_EQ(sWrites.size(), before + 2);
            EXPECT_EQ(sWrites[before].offset, 0u);
            EXPECT_EQ(sWrites[before].size, 24u);
            EXPECT_EQ(sWrites[before + 1].offset, 24u);
            EXPECT_EQ(sWrites[before + 1].size, 3008u);
            MxElementReader r(container);
            EXPECT_EQ(MxReadType9(r), 0x1122334455667788ull);
            const uint8_t* child = r.Next();
            ASSERT_NE(child, nullptr);
            EXPECT_EQ(MxTagOf(child), 7u);
            EXPECT_EQ(std::vector<uint8_t>(MxPayloadOf(child), MxPayloadOf(child) + 3000), payload);

            // Growth doubles the block; a child taken from the block itself then goes in without write.
            container.Append(MxMakeTyped(8, int32_t(-3)));
            EXPECT_EQ(sCopiedAsked.back(), std::make_pair(2u * 3032u, true));
            MxElementReader grown(container);
            (void)grown.Next();
            // This pointer leads into the container's own block, so it is valid only as long as
            // the block does not move.
            const uint8_t* own = grown.Next();
            ASSERT_NE(own, nullptr);
            const size_t writes = sWrites.size();
            // No growth happens here: 3032 + 12 = 3044 bytes are in use, and 3008 more make 6052,
            // within the 6064 requested by the last growth.
            container.Append(own);
            EXPECT_EQ(sWrites.size(), writes);
            MxElementReader again(container);
            (void)again.Next();
            (void)again.Next();
            EXPECT_EQ(MxReadType8(again), -3);
            const uint8_t* second = again.Next();
            ASSERT_NE(second, nullptr);
            EXPECT_EQ(std::vector<uint8_t>(MxPayloadOf(second), MxPayloadOf(second) + 3000), payload);
        }
        EXPECT_FALSE(sReleased.empty());
    }
    // The flag is shared by the file, so it goes back to its initial value together with the
    // storage.
    sWriteRefuses = false;
    MxSetLargeStorage(nullptr);
    sReleased.clear();
}

TEST(MxElementTest, ReaderStopsAtChildrenThatDoNotFit)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int children;
    };
    // A child counts only if its tag is not 0 and its header and payload both lie inside the
    // container. The short tail has 4 bytes left after the first child, too few for a header. In
    // the last case the length 0xFFFFFFF9 plus 8 is 1 in 32-bit arithmetic, so a check that adds
    // the two without care would accept it.
    const Case cases[] = {
        {"empty container", {'c', 'o', 'n', 't', 0, 0, 0, 0}, 0},
        {"one child", {'c', 'o', 'n', 't', 9, 0, 0, 0, 2, 0, 0, 0x44, 1, 0, 0, 0, 1}, 1},
        {"child past end", {'c', 'o', 'n', 't', 9, 0, 0, 0, 2, 0, 0, 0x44, 2, 0, 0, 0, 1}, 0},
        {"tag 0", {'c', 'o', 'n', 't', 9, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1}, 0},
        {"short tail", {'c', 'o', 'n', 't', 13, 0, 0, 0, 2, 0, 0, 0x44, 1, 0, 0, 0, 1, 1, 2, 3, 4}, 1},
        {"wrapping length", {'c', 'o', 'n', 't', 8, 0, 0, 0, 2, 0, 0, 0x44, 0xF9, 0xFF, 0xFF, 0xFF}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MxElementReader r(c.bytes.data());
        int n = 0;
        while (r.Next())
            ++n;
        EXPECT_EQ(n, c.children);
        // Once the reader has returned null it must stay there: a further call returns null again
        // and leaves the offset alone.
        const uint32_t offset = r.Offset();
        EXPECT_EQ(r.Next(), nullptr);
        EXPECT_EQ(r.Offset(), offset);
    }
    EXPECT_EQ(MxElementReader().Next(), nullptr);
}

TEST(MxElementTest, CheckedTypedRead)
{
    struct Case {
        const char* name;
        uint32_t tag;
        uint32_t length;
        bool ok;
    };
    // Types of fixed size are held to it: type 9 passes with 8 bytes and fails with 7. Types 48
    // and 100 pass with the odd lengths 3 and 5. Type 0 and tags without the typed marker fail
    // whatever their length.
    const Case cases[] = {
        {"type 9 of 8", MxTypedTag(9), 8, true},     {"type 9 of 7", MxTypedTag(9), 7, false},
        {"type 48 any", MxTypedTag(48), 3, true},    {"type 100 any", MxTypedTag(100), 5, true},
        {"type 0", kMxTypedTag, 0, false},          {"not typed", FourCC("MuID"), 16, false},
        {"type 41 of 16", MxTypedTag(41), 16, true}, {"type 47 of 4", MxTypedTag(47), 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MxElement child(c.tag, c.length);
        MxElement out;
        int32_t code = 0;
        try {
            // The result is all or nothing: out is filled on success, and still empty when the
            // exception leaves the call.
            MxReadTypedElement(out, child.Bytes());
        } catch (const LException& e) {
            code = e.GetCode();
        }
        EXPECT_EQ(code, c.ok ? 0 : -10101002);
        EXPECT_EQ(out.IsEmpty(), !c.ok);
    }
}

TEST(MxElementTest, StringRule)
{
    // A string payload has to end in a NUL. Without one, or with no payload at all, the readers
    // return an empty string and do not throw.
    const uint8_t unterminated[] = {0x30, 0, 0, 0x44, 2, 0, 0, 0, 'a', 'b'};
    const uint8_t empty[] = {0x30, 0, 0, 0x44, 0, 0, 0, 0};
    EXPECT_EQ(MxStringOf(unterminated), "");
    EXPECT_EQ(MxStringOf(empty), "");
    EXPECT_EQ(MxMakeString("abc").Length(), 4u);
    EXPECT_TRUE(TCFString(MxReadCFString(unterminated)).IsEmpty());
    // An empty CFString is written as its NUL alone, length 1, unlike the null C string above,
    // which has length 0.
    const MxElement empties = MxWriteCFString(EmptyCFString());
    EXPECT_EQ(BytesOf(empties), (std::vector<uint8_t>{0x30, 0, 0, 0x44, 1, 0, 0, 0, 0}));
    const TCFString text("caf\xC3\xA9");
    const MxElement written = MxWriteCFString(text);
    // The accented letter takes two bytes in UTF-8, so the payload is 5 bytes of text and the NUL.
    EXPECT_EQ(written.Length(), 6u);
    EXPECT_EQ(CFStringCompare(MxReadCFString(written), text, 0), kCFCompareEqualTo);
}

TEST(MxElementTest, ReplyBlockStoresWholeElement)
{
    MxReplyBlock block;
    block.Store(MxElement(FourCC("Rbeg"), 0));
    ASSERT_NE(block.element, nullptr);
    EXPECT_EQ(block.size, 8u);
    EXPECT_EQ(MxTagOf(block.element), FourCC("Rbeg"));
    MxElement target;
    // MoveTo hands the stored element to the target and leaves the block with a null pointer, so
    // only one of the two owns it afterwards.
    block.MoveTo(target);
    EXPECT_EQ(block.element, nullptr);
    EXPECT_EQ(target.Tag(), FourCC("Rbeg"));
}

TEST(MxElementTest, ExceptionElements)
{
    // An 'LExc' whose second child is a type-10 value is malformed.
    MxElement bad(FourCC("LExc"), 0);
    bad.Append(MxMakeTyped(10, int64_t(5)));
    // The order of children is fixed as type 10, type 8, string, type 2. Only the second is wrong
    // here, so the error must come from checking that child's type.
    bad.Append(MxMakeTyped(10, int64_t(5)));
    bad.Append(MxMakeString("x"));
    bad.Append(MxMakeTyped(2, uint8_t(1)));
    int32_t code = 0;
    try {
        (void)MxReadLException(bad.Bytes());
    } catch (const LException& e) {
        code = e.GetCode();
    }
    EXPECT_EQ(code, -10101002);

    // An unregistered tag, and a second thrower for 'LExc', which keeps the first.
    MxReplyBlock block;
    block.Store(MxElement(FourCC("Zzzz"), 0));
    try {
        // The thrower is looked up by the element's tag. An unknown tag must still throw, here a
        // plain LException with code -1, and not return as if the call had succeeded.
        MxRethrowReplyException(true, block);
        ADD_FAILURE();
    } catch (const LException& e) {
        EXPECT_EQ(e.GetCode(), -1);
        EXPECT_STREQ(e.what(), "unregistered exception type");
    }
    auto other = [](const uint8_t*) {};
    // The call returns the thrower that is in effect for the tag, so a result other than the one
    // passed in shows that it was turned down. The lambda has no captures and therefore converts
    // to a function pointer.
    EXPECT_NE(MxRegisterExceptionType(FourCC("LExc"), other), static_cast<MxExceptionThrower>(other));

    // 'Egnx': version 100 is read, 101 is too new.
    for (int32_t version : {100, 101}) {
        MxElement g(FourCC("Egnx"), 0);
        MxAppendType8(g, version);
        MxAppendType8(g, -36);
        MxAppendString(g, "io");
        try {
            const MxGenericException x(g.Bytes());
            EXPECT_EQ(version, 100);
            EXPECT_EQ(x.GetCode(), -36);
            EXPECT_STREQ(x.what(), "io");
            // Offset 16 is the low byte of the version: 8 bytes of container header, then 8 bytes
            // of header for the first child.
            EXPECT_EQ(BytesOf(MxGenericException(-36, "io").Serialize())[16], 1);   // written as version 1
        } catch (const LException& e) {
            EXPECT_EQ(version, 101);
            EXPECT_EQ(e.GetCode(), -10101000);
        }
    }
}

TEST(MxNameTableTest, GrowsAtATenthAndKeepsEntries)
{
    // The result is a table size at or above the request, not the nearest prime: 64 gives 97
    // although 67 is prime too. A request beyond the largest size throws.
    EXPECT_EQ(MxNextPrimeSize(64), 97u);
    EXPECT_EQ(MxNextPrimeSize(12582918), 50331653u);
    EXPECT_EQ(MxNextLargePrimeSize(10000), 12289u);
    EXPECT_EQ(CodeOf([] { (void)MxNextPrimeSize(100663320); }), -10100995);

    MxNameTable t(MxNameTable::kTextKeys, 64);
    EXPECT_EQ(t.Size(), 97u);
    // All keys are made before the first is entered. A later push_back could move the strings, and
    // pointers from c_str would no longer be valid.
    std::vector<std::string> keys;
    for (int i = 0; i < 9; ++i)
        keys.push_back("key" + std::to_string(i));
    for (int i = 0; i < 9; ++i)
        EXPECT_FALSE(t.Enter(keys[i].c_str(), {uint64_t(i), 0}));
    EXPECT_EQ(t.Size(), 97u);
    // A tenth of 97 slots, rounded down, is 9, so nine entries fit and the tenth moves the table
    // to 193 slots. Enter returns false for a new key and true for a replaced one.
    EXPECT_FALSE(t.Enter("tenth", {10, 0}));
    EXPECT_EQ(t.Size(), 193u);
    MxNameTable::Value v;
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(t.Find(keys[i].c_str(), &v));
        EXPECT_EQ(v.first, uint64_t(i));
    }
    EXPECT_TRUE(t.Enter("tenth", {11, 0}));   // replaced
    EXPECT_EQ(t.Count(), 10u);
}

TEST(MxNameTableTest, RemovalKeepsChainsAndClearsTrailingTombstones)
{
    MxNameTable t(MxNameTable::kIntegerKeys, 64);   // 97 slots: keys 1, 98 and 195 share a chain
    EXPECT_FALSE(t.Enter(uint64_t(1), {1, 0}));
    EXPECT_FALSE(t.Enter(uint64_t(98), {2, 0}));
    EXPECT_FALSE(t.Enter(uint64_t(195), {3, 0}));
    // Key 98 sits between the other two in the chain. Its slot becomes a tombstone, not an empty
    // slot, because a search for 195 would stop at an empty one.
    EXPECT_TRUE(t.Remove(uint64_t(98)));
    EXPECT_EQ(t.Tombstones(), 1u);
    EXPECT_TRUE(t.Find(uint64_t(195)));
    EXPECT_TRUE(t.Remove(uint64_t(195)));   // end of the chain: both tombstones go
    EXPECT_EQ(t.Tombstones(), 0u);
    EXPECT_EQ(t.Count(), 1u);
    EXPECT_FALSE(t.Find(uint64_t(98)));
    EXPECT_TRUE(t.Find(uint64_t(1)));
}
