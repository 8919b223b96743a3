// The VC-1 decoder's output paths with a test decompressor that paints a numbered "2vuy" pattern: a
// component registered at run time under the decoder's type and maker, which the image compression
// manager finds and drives (Begin, Frame, Flags, End) as it would any other maker's decompressor.

#include "parsers/video/PixelConversion.h"
#include "parsers/video/VC1Decoder.h"

#include "VC1TestStreams.h"

#include <QuickTimeTesting/TFakeComponent.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// What the decompressor was told when a sequence began.
struct BeginRecord {
    OSType type;
    OSType portFormat;
    bool srcRectGiven, maskGiven;
    MatrixRecord matrix;
    short mode;
    CodecFlags flags;
    CodecQ accuracy;
};

// Counts and arguments the four component callbacks below leave for the test body. A new one is
// made for each test, so counts start at zero.
struct TestManager {
    std::vector<BeginRecord> begins;
    int frames = 0, ends = 0;
    SInt32 flags = 0, flagsMask = 0;
};
// The callbacks are plain functions given no pointer to the test, so they reach the current
// recorder through this global. It must be set whenever a chain can begin, draw or end.
TestManager* sManager = nullptr;

ComponentResult BeginSequence(ComponentParameters* cp, Handle)
{
    const auto* b = reinterpret_cast<const ICMDecompressorBegin*>(ComponentParameter(cp, 0));
    BeginRecord r{(**b->desc).cType, (**b->destination).pixelFormat, b->srcRect != nullptr, b->mask != nullptr, {},
                  b->mode, b->flags, b->accuracy};
    // A null matrix leaves the record's zeros in place, so the identity check in the packed test
    // also shows that the decoder passed a matrix.
    if (b->matrix)
        r.matrix = *b->matrix;
    sManager->begins.push_back(r);
    return noErr;
}

ComponentResult SequenceFlags(ComponentParameters* cp, Handle)
{
    // Only the latest call is kept; a later one overwrites both values.
    sManager->flags = SInt32(ComponentParameter(cp, 0));
    sManager->flagsMask = SInt32(ComponentParameter(cp, 1));
    return noErr;
}

ComponentResult EndSequence(ComponentParameters*, Handle)
{
    ++sManager->ends;
    return noErr;
}

// The pattern of frame n: every byte of a row of rowBytes differs by row, column and frame.
uint8_t PatternByte(int n, int row, int column) { return uint8_t(n * 29 + row * 7 + column * 3); }

// Fills whole rows, including the bytes beyond the visible width, so a wrong stride shows as
// shifted values. Sums wrap at 256: frame 1, row 2, column 3 gives 29 + 14 + 9 = 52.
void Paint(uint8_t* base, int32_t rowBytes, int32_t rows, int n)
{
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < rowBytes; ++c)
            base[ptrdiff_t(r) * rowBytes + c] = PatternByte(n, r, c);
}

// The frame's number is its last byte; 0xEE is refused.
ComponentResult DrawFrame(ComponentParameters* cp, Handle)
{
    // Counted before the refusal below, so a test can tell a refused frame from one that never
    // arrived.
    ++sManager->frames;
    const auto* data = reinterpret_cast<const uint8_t*>(ComponentParameter(cp, 0));
    const long size = long(ComponentParameter(cp, 1));
    const auto destination = reinterpret_cast<PixMapHandle>(ComponentParameter(cp, 2));
    auto* outFlags = reinterpret_cast<CodecFlags*>(ComponentParameter(cp, 3));
    if (!data || size < 1 || data[size - 1] == 0xEE)
        return -8960;
    Rect bounds;
    GetPixBounds(destination, &bounds);
    // Row bytes and height come from the destination itself, so the expected picture must be
    // painted with the same stride as the decoder's world, not with the caller's.
    Paint(reinterpret_cast<uint8_t*>(GetPixBaseAddr(destination)), GetPixRowBytes(destination),
          SInt32(bounds.bottom - bounds.top), data[size - 1]);
    // The caller may pass no flags pointer, so it is tested before the write.
    if (outFlags)
        *outFlags = codecFlagUsedNewImageBuffer;
    return noErr;
}

// The two fake codecs are registered once for the suite, while the recorder and the decoder
// context are new for each test.
class VC1DecoderPatternTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        FakeComponentTable table;
        table.description = {FourCC("imdc"), FourCC("WVC1"), FourCC("TELE"), 0, 0};
        table.name = "Test VC-1 decompressor";
        table.answers.push_back({kICMDecompressorBeginSelect, 0, BeginSequence});
        table.answers.push_back({kICMDecompressorFrameSelect, 0, DrawFrame});
        table.answers.push_back({kICMDecompressorFlagsSelect, 0, SequenceFlags});
        table.answers.push_back({kICMDecompressorEndSelect, 0, EndSequence});
        sCodec = new TFakeComponent(table);
        // The copy keeps all four answers, so both codecs report to the same recorder and differ
        // only in subtype. Advanced streams reach the first, simple/main streams this one.
        FakeComponentTable wmv3 = table;
        wmv3.description.componentSubType = FourCC("WMV3");
        sCodecWMV3 = new TFakeComponent(wmv3);
    }
    static void TearDownTestSuite()
    {
        delete sCodec;
        delete sCodecWMV3;
    }
    void SetUp() override
    {
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_NE(sCodec->Component(), nullptr);
        mManager = std::make_unique<TestManager>();
        sManager = mManager.get();
        ASSERT_EQ(VC1DecoderInit(&mContext), sCodec->Component());   // the test decompressor is the one found
    }
    void TearDown() override
    {
        // Closing ends a running sequence, which calls EndSequence, so the recorder pointer may be
        // cleared only afterwards.
        VC1DecoderClose(&mContext);
        sManager = nullptr;
    }

    void Open(OSType format, int32_t rowBytes)
    {
        // Width and height stay zero: the decoder fills them in from the stream once a frame
        // succeeds.
        VideoCodecSettings s{};
        s.pixelFormat = format;
        s.rowBytes = rowBytes;
        ASSERT_EQ(VC1DecoderOpen(&mContext, &s), noErr);
    }

    // Puts n in the last payload byte, where DrawFrame looks for the frame number. This works
    // because the payload ends the frame.
    static std::vector<uint8_t> Numbered(const VC1StreamInfo& stream, uint8_t n)
    {
        return vc1test::Frame(stream, vc1test::Payload(n));
    }

    static inline TFakeComponent* sCodec = nullptr;
    static inline TFakeComponent* sCodecWMV3 = nullptr;
    std::unique_ptr<TestManager> mManager;
    VC1DecoderContext mContext;
};

TEST_F(VC1DecoderPatternTest, PackedOutputIsThePatternCopiedWithRowBytes)
{
    // 200 is not a multiple of 16, so the world is 208 pixels wide and its rows take 416 bytes.
    const int32_t width = 200, height = 120, padded = 208;   // width rounds up to 16
    for (OSType format : {kVideoPixelFormat2vuy, kVideoPixelFormatYuvs}) {
        SCOPED_TRACE(format == kVideoPixelFormat2vuy ? "2vuy" : "yuvs");
        // 424 bytes, different from the world's 416, so copying with the wrong stride cannot
        // match.
        const int32_t rowBytes = 2 * width + 24;
        Open(format, rowBytes);
        std::vector<uint8_t> out(size_t(rowBytes) * height + 64, 0xCD);
        for (uint8_t n : {1, 2, 3}) {
            // Only the first frame carries headers; the others rely on the stream information the
            // context has kept.
            const std::vector<uint8_t> frame = n == 1 ? Numbered(vc1test::Advanced(width, height), n)
                                                      : vc1test::NextFrame({0x40, n});
            ASSERT_EQ(VC1DecoderDecode(&mContext, frame.data(), int32_t(frame.size()), out.data()), height * rowBytes);
            std::vector<uint8_t> world(size_t(2 * padded) * height), want(out.size(), 0xCD);
            Paint(world.data(), 2 * padded, height, n);
            // The expected rows come from the same copy routine, starting from 0xCD filler, so the
            // comparison tests the source, strides and height the decoder uses, and that the 64
            // bytes at the end stay untouched.
            CopyPlaneRows(world.data(), want.data(), width, height, 2 * padded, rowBytes);
            EXPECT_EQ(out, want) << "frame " << int(n);   // nothing past height rows either
        }
        EXPECT_EQ(mContext.settings.width, width);
        EXPECT_EQ(mContext.settings.height, height);
        ASSERT_EQ(mManager->begins.size(), 1u);   // one chain for the whole stream
        const BeginRecord& b = mManager->begins[0];
        EXPECT_EQ(b.type, FourCC("WVC1"));
        EXPECT_EQ(b.portFormat, format);
        EXPECT_EQ(b.mode, 64);
        EXPECT_EQ(b.accuracy, 1024u);
        EXPECT_EQ(b.flags, 0);
        EXPECT_FALSE(b.srcRectGiven || b.maskGiven);
        EXPECT_EQ(GetMatrixType(&b.matrix), identityMatrixType);
        EXPECT_EQ(mManager->flags, 0x300);
        EXPECT_EQ(mManager->flagsMask, 0x300);
        VC1DecoderClose(&mContext);
        EXPECT_EQ(mManager->ends, 1);
        // The assignment frees the old recorder, so the global must be renewed at once. Both steps
        // follow the close, whose EndSequence call belongs to the old counts.
        mManager = std::make_unique<TestManager>();
        sManager = mManager.get();
    }
}

TEST_F(VC1DecoderPatternTest, PlanarOutputIsThePatternConvertedAtPaddedOffsets)
{
    const int32_t width = 1920, height = 1088;
    Open(kVideoPixelFormatY420, 0);
    PlanarPicture picture{};
    for (uint8_t n : {5, 6}) {
        const std::vector<uint8_t> frame = Numbered(vc1test::Advanced(width, height), n);
        // For planar output the destination is a PlanarPicture that receives pointers into the
        // decoder's memory, and the result is the size of that structure, not a count of pixel
        // bytes.
        ASSERT_EQ(VC1DecoderDecode(&mContext, frame.data(), int32_t(frame.size()), &picture),
                  int32_t(sizeof(PlanarPicture)));
        // 1088 lines of memory under a 1080-line world, reported as 1080.
        EXPECT_EQ(mContext.settings.height, 1080);
        EXPECT_EQ(mContext.settings.width, 1920);
        Rect bounds;
        GetPortBounds(mContext.gworld, &bounds);
        EXPECT_EQ(bounds.bottom, 1080);
        // The chain draws packed 2vuy even for planar output; the conversion to three planes
        // follows.
        EXPECT_EQ((**GetGWorldPixMap(mContext.gworld)).pixelFormat, kVideoPixelFormat2vuy);
        const size_t luma = size_t(1920) * 1088;
        EXPECT_EQ(picture.y, mContext.planarPixels);
        EXPECT_EQ(size_t(picture.cb - picture.y), luma);
        // Cr follows luma and a quarter-size Cb: 2088960 + 522240 = 2611200. The offsets count
        // 1088 lines although only 1080 are reported.
        EXPECT_EQ(size_t(picture.cr - picture.y), luma * 5 / 4);
        EXPECT_EQ(picture.yStride, 1920);
        EXPECT_EQ(picture.cbStride, 960);
        EXPECT_EQ(picture.crStride, 960);

        std::vector<uint8_t> world(size_t(3840) * 1080);
        Paint(world.data(), 3840, 1080, n);
        std::vector<uint8_t> y(luma), cb(luma / 4), cr(luma / 4);
        Convert2vuyToYUV420(world.data(), y.data(), cb.data(), cr.data(), 1920, 1080, 3840, 1920, 960, 960);
        // Only the 1080 visible lines are compared, and 540 in each chroma plane, since the
        // padding lines are not part of the picture.
        EXPECT_EQ(std::memcmp(picture.y, y.data(), size_t(1920) * 1080), 0) << "frame " << int(n);
        EXPECT_EQ(std::memcmp(picture.cb, cb.data(), size_t(960) * 540), 0);
        EXPECT_EQ(std::memcmp(picture.cr, cr.data(), size_t(960) * 540), 0);
    }
    // Frames of one stream share one chain; a new size builds another.
    EXPECT_EQ(mManager->begins.size(), 1u);
    const std::vector<uint8_t> smaller = Numbered(vc1test::Advanced(720, 576), 7);
    ASSERT_EQ(VC1DecoderDecode(&mContext, smaller.data(), int32_t(smaller.size()), &picture),
              int32_t(sizeof(PlanarPicture)));
    EXPECT_EQ(mManager->begins.size(), 2u);
    // The old sequence is ended when the size changes, before the context is closed.
    EXPECT_EQ(mManager->ends, 1);
    EXPECT_EQ(mContext.settings.height, 576);
    EXPECT_EQ(size_t(picture.cb - picture.y), size_t(720) * 576);
}

TEST_F(VC1DecoderPatternTest, RefusedFrameGivesNothingAndWritesNoSize)
{
    Open(kVideoPixelFormat2vuy, 640);
    std::vector<uint8_t> out(size_t(640) * 240, 0xCD);
    const std::vector<uint8_t> refused = Numbered(vc1test::Advanced(320, 240), 0xEE);
    EXPECT_EQ(VC1DecoderDecode(&mContext, refused.data(), int32_t(refused.size()), out.data()), 0);
    EXPECT_EQ(mManager->frames, 1);   // the decompressor was asked
    // The size is reported only after a successful decode, though the headers were already read.
    EXPECT_EQ(mContext.settings.width, 0);
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xCD));
    // This frame has no headers and still decodes, so the refused one left its stream information
    // and chain usable.
    const std::vector<uint8_t> good = vc1test::NextFrame({0x40, 9});
    EXPECT_EQ(VC1DecoderDecode(&mContext, good.data(), int32_t(good.size()), out.data()), 240 * 640);
    EXPECT_EQ(mContext.settings.width, 320);
}

TEST_F(VC1DecoderPatternTest, SimpleMainFramesLoseTheirHeadersBeforeDecoding)
{
    Open(kVideoPixelFormatYuvs, 2 * 176);
    std::vector<uint8_t> out(size_t(2 * 176) * 144);
    const std::vector<uint8_t> frame = Numbered(vc1test::SimpleMain(176, 144), 4);
    ASSERT_EQ(VC1DecoderDecode(&mContext, frame.data(), int32_t(frame.size()), out.data()), 144 * 2 * 176);
    const std::vector<FakeCall> calls = sCodecWMV3->CallsOf(kICMDecompressorFrameSelect);
    ASSERT_EQ(calls.size(), 1u);   // the WMV3 description finds its codec
    const FakeCall& call = calls[0];
    EXPECT_EQ(call.arguments[1], 44);   // the bytes after the frame start code only
    EXPECT_EQ(out[0], PatternByte(4, 0, 0));
    // 176 is a multiple of 16, so the world has no extra columns. Row 143, column 5 holds 116 +
    // 1001 + 15 = 1132, which wraps to 108.
    EXPECT_EQ(out[2 * 176 * 143 + 5], PatternByte(4, 143, 5));
}

}   // namespace
