// The H.264 decoder's own parts: loading the framework from the build tree, the resource lookup, the
// refusals of H264DecoderOpen and the input pool.

#include "parsers/video/H264Decoder.h"

#include "foundation/LException.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Takes a decoder context through H264DecoderInit, H264DecoderOpen, H264DecoderDecode and
// H264DecoderDispose, then tests the input pool by itself. The decoder tests depend on the
// framework that the init call loads, so it must be present in the build tree. The pool tests skip
// init: a zeroed context is enough for them, and they plant entries by hand before calling
// GetFreeInputBuffer or ResetInputPool. An entry is pending while its position is below its length
// and free once the two are equal; most pool cases turn on that difference.
TEST(H264DecoderTest, InitLoadsTheFrameworkFromTheBuildTree)
{
    H264DecoderContext context;
    // Garbage in every byte, so the zero and null fields checked below can only come from the init
    // call.
    std::memset(&context, 0xA5, sizeof context);
    ASSERT_EQ(H264DecoderInit(&context), noErr);
    EXPECT_TRUE(IsMCAVCDecoderAvailable());
    EXPECT_EQ(context.decoder, nullptr);   // cleared
    EXPECT_EQ(context.nextUnitId, 0);
    EXPECT_EQ(context.pool[15].data, nullptr);
    char path[1024];
    ASSERT_EQ(GetMCAVCDecoderFrameworkPath(path), noErr);
    EXPECT_EQ(std::string(path), std::string(KINOPORT_BINARY_DIR) + "/Frameworks/mc_dec_avc.framework");
}

// Near misses such as another case, a trailing space or a shortened name must give null, so the
// comparison has to cover the whole string.
TEST(H264DecoderTest, ResourceLookupAnswersExactNamesOnly)
{
    const struct {
        const char* name;
        bool found;
    } kCases[] = {
        {"malloc", true},      {"free", true},       {"err_printf", true}, {"prg_printf", true},
        {"wrn_printf", true},  {"inf_printf", true}, {"printf", false},    {"Malloc", false},
        {"malloc ", false},    {"", false},          {"fre", false},       {"dbg_printf", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetDecoderResource(c.name) != nullptr, c.found);
    }
    EXPECT_EQ(GetDecoderResource(nullptr), nullptr);

    // The lookup serves functions of different signatures, so each result must be cast back to its
    // own type before it is called.
    auto allocate = reinterpret_cast<MCAllocateFunction>(GetDecoderResource("malloc"));
    auto release = reinterpret_cast<MCReleaseFunction>(GetDecoderResource("free"));
    void* block = allocate(100);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, 100);
    release(block);
    release(nullptr);   // ignored
    for (const char* name : {"err_printf", "prg_printf", "wrn_printf", "inf_printf"}) {
        auto print = reinterpret_cast<MCPrintFunction>(GetDecoderResource(name));
        // Each capture has to be ended by its GetCaptured call before the next pass begins
        // another, because googletest allows one capture per stream at a time.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The arguments match the format, so a function that really printed would leave "visible
        // 1" in one of the captures.
        print("%s %d\n", "visible", 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// One context serves all cases with no close between them. "other magic" comes after three
// successful opens, so its null decoder also shows that a refused open leaves no earlier decoder
// in place.
TEST(H264DecoderTest, OpenRefusesUnusableSettings)
{
    H264DecoderContext context;
    ASSERT_EQ(H264DecoderInit(&context), noErr);
    VideoCodecSettings good{};
    good.magic = kVideoDecoderMagicH264;
    good.pixelFormat = kVideoPixelFormat2vuy;
    struct Case {
        const char* name;
        OSType magic;
        OSType format;
        // -50 is paramErr, the classic Mac OS code for a bad parameter.
        OSErr expected;
    };
    const Case kCases[] = {
        {"2vuy", kVideoDecoderMagicH264, kVideoPixelFormat2vuy, 0},
        {"yuvs", kVideoDecoderMagicH264, kVideoPixelFormatYuvs, 0},
        {"y420", kVideoDecoderMagicH264, kVideoPixelFormatY420, 0},
        {"other magic", FourCC("h26e"), kVideoPixelFormat2vuy, -50},
        {"magic zero", 0, kVideoPixelFormat2vuy, -50},
        {"other format", kVideoDecoderMagicH264, FourCC("BGRA"), -50},
        {"format zero", kVideoDecoderMagicH264, 0, -50},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        VideoCodecSettings s = good;
        s.magic = c.magic;
        s.pixelFormat = c.format;
        EXPECT_EQ(H264DecoderOpen(&context, &s), c.expected);
        EXPECT_EQ(context.decoder != nullptr, c.expected == 0);
        if (c.expected == 0) {
            EXPECT_EQ(context.settings.pixelFormat, c.format);   // copied
            EXPECT_NE(context.decoder->table->decode, nullptr);
            EXPECT_NE(context.decoder->table->control, nullptr);
            EXPECT_NE(context.decoder->table->frameObject, nullptr);
        }
    }
    EXPECT_EQ(H264DecoderOpen(&context, nullptr), -50);
    EXPECT_EQ(context.decoder, nullptr);
    // Without an open decoder nothing comes out.
    const uint8_t unit[] = {0, 0, 0, 1, 9, 0x10};
    EXPECT_EQ(H264DecoderDecode(&context, unit, sizeof unit, nullptr), 0);
    H264DecoderDispose(&context);
}

TEST(H264DecoderTest, DecodeOfBytesWithoutPicturesGivesNothing)
{
    H264DecoderContext context;
    ASSERT_EQ(H264DecoderInit(&context), noErr);
    VideoCodecSettings s{};
    s.magic = kVideoDecoderMagicH264;
    s.pixelFormat = kVideoPixelFormatY420;
    ASSERT_EQ(H264DecoderOpen(&context, &s), noErr);
    PlanarPicture picture{};
    EXPECT_EQ(H264DecoderDecode(&context, nullptr, 0, &picture), 0);   // unconfigured: nothing to drain
    // An access unit delimiter (type 9) and the start of an IDR slice (0x65, type 5), with no
    // sequence or picture parameter set before them, so the slice cannot be decoded.
    const uint8_t noise[] = {0, 0, 0, 1, 9, 0xF0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(H264DecoderDecode(&context, noise, sizeof noise, &picture), 0);
    EXPECT_EQ(H264DecoderDecode(&context, nullptr, 0, &picture), 0);
    EXPECT_EQ(context.pictureCount, 0);
    EXPECT_EQ(picture.y, nullptr);
    H264DecoderDispose(&context);
}

// Works on the pool without opening a decoder. Buffers planted by Give belong to the context from
// then on, and the dispose in TearDown frees them.
class InputPoolTest : public testing::Test {
protected:
    void SetUp() override { std::memset(&mContext, 0, sizeof mContext); }
    void TearDown() override { H264DecoderDispose(&mContext); }

    // Gives entry i a buffer of the capacity; pending when length is above the position.
    void Give(int i, int32_t capacity, int32_t length = 0, int32_t position = 0)
    {
        H264InputEntry& e = mContext.pool[i];
        // Lets a test call Give twice on one entry without leaking; on a zeroed entry this frees
        // null, which does nothing.
        std::free(e.data);
        // The 4096 bytes past the capacity are the spare room kept behind each buffer, and they
        // are not counted in capacity.
        e.data = static_cast<uint8_t*>(std::calloc(size_t(capacity) + 4096, 1));
        e.capacity = capacity;
        e.length = length;
        e.position = position;
        // Nonzero unit id and offset, so that a test can see them being cleared.
        e.unitId = 7;
        e.offset = 3;
    }
    int Index(const H264InputEntry* e) const { return e ? int(e - mContext.pool) : -1; }

    H264DecoderContext mContext;
};

// Growth doubles the largest free buffer: 300000 bytes take 262144 to 524288 in one step. 1048577
// needs three steps, through 524288 and 1048576, which is one byte short, to 2097152.
TEST_F(InputPoolTest, PicksTheSmallestFittingFreeEntryElseTheLargest)
{
    struct Case {
        const char* name;
        int32_t bytes;
        int expectedIndex;
        int32_t expectedCapacity;
    };
    // Entries: 0 free 65536, 1 free 262144, 2 free 131072, 3 pending 131072, 4 drained 131072 (position at
    // length), the rest free without a buffer.
    const Case kCases[] = {
        {"one byte: the smallest buffer", 1, 0, 65536},
        {"fits 65536", 65536, 0, 65536},
        {"needs 131072: the smaller of two", 70000, 2, 131072},
        {"needs more than any: the largest, doubled", 300000, 1, 524288},
        {"far more: doubled until it fits", 1048577, 1, 2097152},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < kH264InputPoolSize; ++i) {
            std::free(mContext.pool[i].data);
            mContext.pool[i] = H264InputEntry{};
        }
        Give(0, 65536);
        Give(1, 262144);
        Give(2, 131072);
        // Large enough for the 70000 byte case, but five bytes are still unread, so handing it out
        // would lose them.
        Give(3, 131072, 10, 5);
        // Its length is not zero, yet everything has been read, so it counts as free.
        Give(4, 131072, 10, 10);
        H264InputEntry* e = GetFreeInputBuffer(&mContext, c.bytes);
        ASSERT_NE(e, nullptr);
        if (c.expectedIndex == 2)
            EXPECT_TRUE(Index(e) == 2 || Index(e) == 4);   // two free entries of 131072
        else
            EXPECT_EQ(Index(e), c.expectedIndex);
        EXPECT_EQ(e->capacity, c.expectedCapacity);
        EXPECT_EQ(e->unitId, 0);
        EXPECT_EQ(e->offset, 0);
        EXPECT_EQ(e->position, 0);
        EXPECT_EQ(e->length, 0);
        ASSERT_NE(e->data, nullptr);
        // Zero-filled with room to spare.
        EXPECT_EQ(e->data[size_t(e->capacity) + 4095], 0);
    }
}

TEST_F(InputPoolTest, AnEmptyPoolGrowsTo65536)
{
    H264InputEntry* e = GetFreeInputBuffer(&mContext, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->capacity, 65536);
    // One byte over the capacity forces a doubling. Getting an entry does not reserve it: its
    // length stays 0 until the caller fills it.
    e = GetFreeInputBuffer(&mContext, 65537);   // the same entry again: still free
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->capacity, 131072);
}

TEST_F(InputPoolTest, NoneFreeGivesNone)
{
    // 99 of 100 bytes are read; a single unread byte is enough to keep an entry from being reused.
    for (int i = 0; i < kH264InputPoolSize; ++i)
        Give(i, 65536, 100, 99);
    EXPECT_EQ(GetFreeInputBuffer(&mContext, 10), nullptr);
    mContext.pool[9].position = 100;
    EXPECT_EQ(Index(GetFreeInputBuffer(&mContext, 10)), 9);
}

TEST_F(InputPoolTest, TooLargeThrowsBeforeAllocating)
{
    // The only free entry, so the request has to consider growing this buffer and the checks below
    // look at the right one.
    Give(0, 65536);
    for (int i = 1; i < kH264InputPoolSize; ++i)
        Give(i, 65536, 5, 0);
    uint8_t* before = mContext.pool[0].data;
    // The request is 2^28 + 1 bytes, one more than the size that twelve doublings of 65536 reach.
    try {
        (void)GetFreeInputBuffer(&mContext, 268435457);
        ADD_FAILURE() << "no exception";
    } catch (const LException& e) {
        EXPECT_EQ(e.GetCode(), -50);
    }
    // The refusal must come before the old buffer is freed or replaced, otherwise the entry would
    // be left with a dangling pointer or a wrong capacity.
    EXPECT_EQ(mContext.pool[0].data, before);
    EXPECT_EQ(mContext.pool[0].capacity, 65536);
    // A request that fits needs no growth and cannot throw.
    EXPECT_EQ(Index(GetFreeInputBuffer(&mContext, 65536)), 0);
}

TEST_F(InputPoolTest, ResetKeepsTheBuffers)
{
    // Capacities cycle through 65536, 131072 and 262144, so buffers swapped between neighbouring
    // entries would show.
    for (int i = 0; i < kH264InputPoolSize; ++i)
        Give(i, 65536 << (i % 3), 50, 10);
    uint8_t* buffers[kH264InputPoolSize];
    for (int i = 0; i < kH264InputPoolSize; ++i)
        buffers[i] = mContext.pool[i].data;
    ResetInputPool(&mContext);
    for (int i = 0; i < kH264InputPoolSize; ++i) {
        const H264InputEntry& e = mContext.pool[i];
        EXPECT_EQ(e.data, buffers[i]);
        EXPECT_EQ(e.capacity, 65536 << (i % 3));
        // The OR is zero only if all four fields are; Give had set them to 7, 3, 10 and 50.
        EXPECT_EQ(e.unitId | e.offset | e.position | e.length, 0);
    }
    // Close keeps them too; only dispose frees them.
    H264DecoderClose(&mContext);
    EXPECT_EQ(mContext.pool[4].data, buffers[4]);
    EXPECT_EQ(mContext.pool[4].capacity, 65536 << 1);
}

}   // namespace
