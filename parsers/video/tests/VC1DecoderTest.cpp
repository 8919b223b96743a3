// The VC-1 decoder's set-up with the stand-in's installed decompressor: finding it, the image description of
// the stream and the decompression chain. Debian's ffmpeg has no VC-1 encoder, so no picture is compared here.

#include "parsers/video/VC1Decoder.h"

#include "VC1TestStreams.h"

#include "foundation/LException.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The decompressor is looked up once per process: the built-in components must exist before the first look.
class MoviesEnvironment : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(EnterMovies(), noErr); }
};
// Registered while globals are initialised, before main runs the tests. GoogleTest owns the
// environment and deletes it; the variable exists only to make the call.
[[maybe_unused]] testing::Environment* const kMovies = testing::AddGlobalTestEnvironment(new MoviesEnvironment);

// The bitmap header and private data in the description's 'strf' extension.
std::vector<uint8_t> StrfPayload(ImageDescriptionHandle desc)
{
    // The handle holds the fixed ImageDescription followed by extension atoms, each a big-endian
    // 32-bit size, a four-character type and the payload.
    const uint8_t* base = reinterpret_cast<const uint8_t*>(*desc);
    const Size size = GetHandleSize(Handle(desc));
    // The 8 bytes of an atom's size and type must fit before they are read.
    for (Size at = Size(sizeof(ImageDescription)); at + 8 <= size;) {
        const uint32_t atomSize = uint32_t(base[at]) << 24 | uint32_t(base[at + 1]) << 16 |
                                  uint32_t(base[at + 2]) << 8 | base[at + 3];
        // The size counts its own 8-byte head, so a smaller value could stall the walk, and one
        // beyond the remaining bytes would read past the handle.
        if (atomSize < 8 || Size(atomSize) > size - at)
            break;
        if (std::memcmp(base + at + 4, "strf", 4) == 0)
            return std::vector<uint8_t>(base + at + 8, base + at + atomSize);
        at += Size(atomSize);
    }
    // An empty result means that no such atom was found, since the decoder's own atom holds at
    // least 40 bytes.
    return {};
}

// Returns the offset of the first frame start code, called L in the cases below, or -1. Adding 4
// to the index instead of subtracting it from the unsigned size keeps inputs shorter than 4 bytes
// from wrapping round.
int32_t FrameStart(const std::vector<uint8_t>& f)
{
    for (size_t i = 0; i + 4 <= f.size(); ++i)
        if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1 && f[i + 3] == 0x0D)
            return int32_t(i);
    return -1;
}

class VC1DecoderTest : public testing::Test {
protected:
    void SetUp() override { VC1DecoderInit(&mContext); }
    void TearDown() override { VC1DecoderClose(&mContext); }
    VC1DecoderContext mContext;
};

TEST_F(VC1DecoderTest, FindsTheInstalledDecompressorOnce)
{
    const Component c = FindVC1Decompressor();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(IsVC1DecompressorAvailable());
    // A repeated init must hand back the same component as the direct lookup.
    EXPECT_EQ(VC1DecoderInit(&mContext), c);
    ComponentDescription cd{};
    ASSERT_EQ(GetComponentInfo(c, &cd, nullptr, nullptr, nullptr), noErr);
    EXPECT_EQ(cd.componentType, FourCC("imdc"));
    EXPECT_EQ(cd.componentSubType, FourCC("WVC1"));
    EXPECT_EQ(cd.componentManufacturer, FourCC("TELE"));
    // The lookup yields only a component; opening gives an instance, which the caller must close.
    ComponentInstance ci = OpenVC1Decompressor();
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(CloseComponent(ci), noErr);
}

TEST_F(VC1DecoderTest, OpenTakesThePackedAndPlanarFormatsOnly)
{
    const struct {
        OSType format;
        OSErr expected;
    } kCases[] = {{kVideoPixelFormat2vuy, 0}, {kVideoPixelFormatYuvs, 0}, {kVideoPixelFormatY420, 0},
                  {FourCC("BGRA"), -50},      {0, -50}};
    for (const auto& c : kCases) {
        VideoCodecSettings s{};
        s.pixelFormat = c.format;
        // A planted value: it must be gone after the call, for refused formats as well as accepted
        // ones.
        mContext.vc1Info.width = 99;
        EXPECT_EQ(VC1DecoderOpen(&mContext, &s), c.expected);
        EXPECT_EQ(mContext.vc1Info.width, 0);   // the stream is forgotten
        EXPECT_NE(mContext.component, nullptr);
        // The settings are copied even when the format is refused.
        EXPECT_EQ(mContext.settings.pixelFormat, c.format);
    }
    // Without settings the copy stays.
    EXPECT_EQ(VC1DecoderOpen(&mContext, nullptr), -50);
    // 0 is the format the last case stored.
    EXPECT_EQ(mContext.settings.pixelFormat, 0u);
}

TEST_F(VC1DecoderTest, ImageDescriptionCarriesTheStreamHeaders)
{
    const std::vector<uint8_t> advanced = vc1test::Frame(vc1test::Advanced(1920, 1080));
    const std::vector<uint8_t> simple = vc1test::Frame(vc1test::SimpleMain(640, 480));
    const std::vector<uint8_t> bare = vc1test::NextFrame({1, 2, 3});
    std::vector<uint8_t> tiny = {0, 0, 1, 0x0F, 0, 0, 1, 0x0D, 9};   // a sequence start code alone: L = 4

    struct Case {
        const char* name;
        const std::vector<uint8_t>* frame;
        OSType compression;
        std::vector<uint8_t> privateData;
    };
    const int32_t la = FrameStart(advanced), ls = FrameStart(simple);
    ASSERT_GT(la, 8);
    ASSERT_EQ(ls, 12);   // start code, 16-bit width and height, the 4-byte header
    // One byte more than L: the leading 0x01, then everything before the frame start code, start
    // codes included.
    std::vector<uint8_t> advancedPrivate(size_t(la) + 1, 0x01);
    std::copy(advanced.begin(), advanced.begin() + la, advancedPrivate.begin() + 1);
    const Case kCases[] = {
        {"advanced: 0x01 and bytes 0 to L - 1", &advanced, FourCC("WVC1"), advancedPrivate},
        {"simple/main: bytes 8 to L - 1", &simple, FourCC("WMV3"),
         std::vector<uint8_t>(simple.begin() + 8, simple.begin() + ls)},
        {"frame only: none", &bare, FourCC("WVC1"), {}},
        {"L of 4: none", &tiny, FourCC("WVC1"), {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case has its own context, so no stream information or description carries over from
        // the case before.
        VC1DecoderContext context;
        VC1DecoderInit(&context);
        // 720 by 576 differs from the sizes in the stream headers, which shows that the
        // description takes its size from the arguments.
        ImageDescriptionHandle desc =
            MakeVC1DecoderImageDescription(&context, 720, 576, c.frame->data(), int32_t(c.frame->size()));
        ASSERT_NE(desc, nullptr);
        // The returned handle belongs to the context, which drops it on close; the test must not
        // dispose of it.
        EXPECT_EQ(context.imageDescription, desc);
        EXPECT_EQ((**desc).cType, c.compression);
        EXPECT_EQ(OSType((**desc).vendor), FourCC("TELE"));
        EXPECT_EQ((**desc).width, 720);
        EXPECT_EQ((**desc).height, 576);
        const std::vector<uint8_t> strf = StrfPayload(desc);
        // The fixed bitmap header takes 40 bytes, so the simple/main case gives 40 + 4 = 44 and
        // the cases without private data exactly 40. It is fatal because the reads below index
        // into the result.
        ASSERT_EQ(strf.size(), 40 + c.privateData.size());
        EXPECT_EQ(LoadLE32(&strf[0]), 40 + c.privateData.size());   // header size counts the private data
        EXPECT_EQ(LoadLE32(&strf[4]), 720u);
        EXPECT_EQ(LoadLE32(&strf[8]), 576u);
        EXPECT_EQ(strf[12] | strf[13] << 8, 1);    // planes
        EXPECT_EQ(strf[14] | strf[15] << 8, 24);   // bits per pixel
        // The numeric header fields are little-endian, but the codec type is stored as its four
        // characters in reading order, so the first byte is the highest here.
        EXPECT_EQ(OSType(strf[16]) << 24 | OSType(strf[17]) << 16 | OSType(strf[18]) << 8 | strf[19], c.compression);
        EXPECT_TRUE(std::equal(c.privateData.begin(), c.privateData.end(), strf.begin() + 40));
        VC1DecoderClose(&context);
        EXPECT_EQ(context.imageDescription, nullptr);
    }
}

TEST_F(VC1DecoderTest, ImageDescriptionRefusesFramesWithoutStartOrTooMuchHeader)
{
    // Turns the outcome into a number: the code of the exception thrown, or 0 when a description
    // was made, which then stays in the context.
    auto code = [&](const std::vector<uint8_t>& frame) {
        try {
            (void)MakeVC1DecoderImageDescription(&mContext, 320, 240, frame.data(), int32_t(frame.size()));
            return 0;
        } catch (const LException& e) {
            return e.GetCode();
        }
    };
    // L + 41 may reach 4096, not pass it.
    auto withHeader = [](int32_t L) {
        std::vector<uint8_t> f(size_t(L), 0x55);
        f[0] = 0, f[1] = 0, f[2] = 1, f[3] = 0x0F;
        vc1test::Append(f, {0, 0, 1, 0x0D, 7});
        return f;
    };
    EXPECT_EQ(code({0, 0, 1, 0x0F, 1, 2, 3, 4, 5, 6}), -50);     // no 00 00 01 0D
    EXPECT_EQ(code({0, 0, 1}), -50);
    // The 41 is the 40-byte bitmap header plus the leading 0x01. Here 4056 + 41 = 4097 is one too
    // many, while 4055 below gives exactly 4096.
    EXPECT_EQ(code(withHeader(4056)), -50);
    // None of the refusals may leave a description behind.
    EXPECT_EQ(mContext.imageDescription, nullptr);
    EXPECT_EQ(code(withHeader(4055)), 0);
    ASSERT_NE(mContext.imageDescription, nullptr);
    EXPECT_EQ(StrfPayload(mContext.imageDescription).size(), 4096u);
}

TEST_F(VC1DecoderTest, StandInSequenceBeginsForBothCodecTypes)
{
    for (const VC1StreamInfo& stream : {vc1test::Advanced(640, 480), vc1test::SimpleMain(640, 480)}) {
        SCOPED_TRACE(stream.form);
        VC1DecoderContext context;
        VC1DecoderInit(&context);
        const std::vector<uint8_t> frame = vc1test::Frame(stream);
        ImageDescriptionHandle desc =
            MakeVC1DecoderImageDescription(&context, 640, 480, frame.data(), int32_t(frame.size()));
        EXPECT_EQ((**desc).cType, stream.form == 2 ? FourCC("WVC1") : FourCC("WMV3"));
        // The world is laid over this memory instead of allocating its own, so the vector must
        // outlive it. Each row takes 2 * 640 = 1280 bytes.
        std::vector<uint8_t> pixels(640 * 2 * 480);
        GWorldPtr world = nullptr;
        // A Rect lists top, left, bottom, right, so the height comes before the width.
        const Rect bounds{0, 0, 480, 640};
        ASSERT_EQ(QTNewGWorldFromPtr(&world, kVideoPixelFormat2vuy, &bounds, nullptr, nullptr, 0, pixels.data(), 1280),
                  noErr);
        MatrixRecord identity;
        SetIdentityMatrix(&identity);
        ImageSequence seq = nullptr;
        EXPECT_EQ(DecompressSequenceBeginS(&seq, desc, nullptr, 0, world, nullptr, nullptr, &identity, 64, nullptr, 0,
                                           1024, nullptr),
                  noErr);
        ASSERT_NE(seq, nullptr);
        // The sequence draws into the world and was begun with the description, so it ends before
        // either is released.
        EXPECT_EQ(CDSequenceEnd(seq), noErr);
        DisposeGWorld(world);
        VC1DecoderClose(&context);
    }
}

TEST_F(VC1DecoderTest, PadsA1088StreamAndRebuildsOnlyWhenTheSizeChanges)
{
    VideoCodecSettings s{};
    s.pixelFormat = kVideoPixelFormat2vuy;
    s.rowBytes = 3840;
    ASSERT_EQ(VC1DecoderOpen(&mContext, &s), noErr);
    std::vector<uint8_t> out(size_t(3840) * 1088);
    const std::vector<uint8_t> first = vc1test::Frame(vc1test::Advanced(1920, 1088));
    // The stand-in draws nothing for these made-up pictures but answers noErr: the world's picture is delivered.
    EXPECT_EQ(VC1DecoderDecode(&mContext, first.data(), int32_t(first.size()), out.data()), 1080 * 3840);
    ASSERT_NE(mContext.sequence, nullptr);
    ASSERT_NE(mContext.gworld, nullptr);
    Rect bounds;
    GetPortBounds(mContext.gworld, &bounds);
    EXPECT_EQ(bounds.bottom - bounds.top, 1080);
    EXPECT_EQ(bounds.right - bounds.left, 1920);
    PixMapHandle pm = GetGWorldPixMap(mContext.gworld);
    // The world has no pixels of its own but lies over the buffer the context holds.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(GetPixBaseAddr(pm)), mContext.gworldPixels);
    EXPECT_EQ(GetPixRowBytes(pm), 3840);
    EXPECT_EQ((**mContext.imageDescription).height, 1080);
    // The stream information keeps the coded 1088, while the description, the world and the
    // reported settings use 1080.
    EXPECT_EQ(mContext.vc1Info.height, 1088);
    EXPECT_EQ(mContext.settings.height, 1080);
    EXPECT_EQ(mContext.settings.width, 1920);

    // Neither a frame without headers nor a repeat of the same headers may replace these two.
    const ImageSequence sequence = mContext.sequence;
    const GWorldPtr world = mContext.gworld;
    const std::vector<uint8_t> next = vc1test::NextFrame({0x40, 0x11});
    (void)VC1DecoderDecode(&mContext, next.data(), int32_t(next.size()), out.data());
    (void)VC1DecoderDecode(&mContext, first.data(), int32_t(first.size()), out.data());
    EXPECT_EQ(mContext.sequence, sequence);
    EXPECT_EQ(mContext.gworld, world);

    const std::vector<uint8_t> smaller = vc1test::Frame(vc1test::Advanced(720, 576));
    (void)VC1DecoderDecode(&mContext, smaller.data(), int32_t(smaller.size()), out.data());
    // The new world is checked by its size, not by comparing pointers, because a new allocation
    // may land at the old address.
    ASSERT_NE(mContext.gworld, nullptr);
    GetPortBounds(mContext.gworld, &bounds);
    EXPECT_EQ(bounds.bottom - bounds.top, 576);
    EXPECT_EQ((**mContext.imageDescription).width, 720);
    EXPECT_NE(mContext.sequence, nullptr);
}

TEST_F(VC1DecoderTest, NothingDecodesWithoutBytesOrASize)
{
    VideoCodecSettings s{};
    s.pixelFormat = kVideoPixelFormatY420;
    ASSERT_EQ(VC1DecoderOpen(&mContext, &s), noErr);
    PlanarPicture picture{};
    EXPECT_EQ(VC1DecoderDecode(&mContext, nullptr, 0, &picture), 0);
    const std::vector<uint8_t> bare = vc1test::NextFrame({1, 2, 3, 4});
    // The frame is well formed, but no sequence header has been seen, so there is no size to build
    // a world with.
    EXPECT_EQ(VC1DecoderDecode(&mContext, bare.data(), int32_t(bare.size()), &picture), 0);
    EXPECT_EQ(mContext.gworld, nullptr);   // no size known: nothing built
    EXPECT_EQ(picture.y, nullptr);
    // A picture wider than any decompressor takes gets no memory.
    const std::vector<uint8_t> huge = vc1test::Frame(vc1test::SimpleMain(8208, 64));
    EXPECT_EQ(VC1DecoderDecode(&mContext, huge.data(), int32_t(huge.size()), &picture), 0);
    // The header was read and its width kept; the refusal comes afterwards, before pixel memory is
    // allocated.
    EXPECT_EQ(mContext.vc1Info.width, 8208);
    EXPECT_EQ(mContext.gworldPixels, nullptr);
}

}   // namespace
