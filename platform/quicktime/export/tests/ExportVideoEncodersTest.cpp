// The video recompressors: which settings they refuse before anything opens, the uncompressed forms
// they take (and convert exactly where nothing is lost), output sizes, and the timing of what comes out
// of the intra codecs and of the 'avc1' and 'mp4v' sessions.

#include "VideoEncoderTestSupport.h"
#include "platform/quicktime/icm/tests/GuardedBytes.h"

#include <map>
#include <set>

namespace {

using namespace videotest;

// The Movie Toolbox has to be initialised before its calls are used, so each test starts with
// EnterMovies.
class ExportVideoEncoderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(EnterMovies(), noErr); }
};

// A 64 x 48 source in a 600 scale at 25 frames per second, the rate given in 16.16 fixed point. A
// frame therefore lasts 600 / 25 = 24 units, the duration the H.264 tests push.
const ExportVideoInput kInput{64, 48, 600, Fixed(25) << 16};

// Fixes the form to ISO. A result of noErr alone does not mean there is an encoder: settings
// without a codec give noErr and leave the pointer null.
OSErr Make(const ExportVideoSettings& s, const ExportVideoInput& in, std::unique_ptr<CExportEncoder>* e)
{
    return ExportMakeVideoEncoder(s, in, ExportForm::ISO, e);
}

// Each row takes settings that are otherwise valid and breaks one rule, so paramErr can be put
// down to that rule. No encoder may come back with the error.
TEST_F(ExportVideoEncoderTest, RefusesValuesOutsideWhatTheCodecTakes)
{
    struct Case {
        const char* name;
        const char* codec;
        void (*change)(ExportVideoSettings&, ExportVideoInput&);
    };
    using S = ExportVideoSettings;
    using I = ExportVideoInput;
    // Several rows lie just past a limit that the next test accepts. Data rates are in bytes per
    // second: 50000001 is 8 bits over 400 Mbit/s and 124 is 992 bit/s. In sizeMask, 1 marks the
    // width and 2 the height as set. The 8192 x 8192 frame has no side above 8192, so it is
    // refused for its area. A derived side follows the input's proportion: 8192 wide from 16 x 48
    // would be 24576 high. 4:2:0 needs even sides, since 2 x 2 pixels share their chroma.
    const Case kCases[] = {
        {"spatial quality past lossless", "avc1", [](S& s, I&) { s.spatial.spatialQuality = 0x401; }},
        {"temporal quality past lossless", "mp4v", [](S& s, I&) { s.temporal.temporalQuality = 0x401; }},
        {"minimum quality past lossless", "jpeg", [](S& s, I&) { s.dataRate.minSpatialQuality = 0x401; }},
        {"depth 16", "png ", [](S& s, I&) { s.spatial.depth = 16; }},
        {"negative frame rate", "avc1", [](S& s, I&) { s.temporal.frameRate = -(Fixed(1) << 16); }},
        {"frame rate above 240", "mp4v", [](S& s, I&) { s.temporal.frameRate = Fixed(241) << 16; }},
        {"negative key-frame rate", "avc1", [](S& s, I&) { s.temporal.keyFrameRate = -1; }},
        {"key-frame rate above 65535", "avc1", [](S& s, I&) { s.temporal.keyFrameRate = 65536; }},
        {"negative data rate", "avc1", [](S& s, I&) { s.dataRate.dataRate = -1; }},
        {"data rate above 400 Mbit/s", "mp4v", [](S& s, I&) { s.dataRate.dataRate = 50000001; }},
        {"data rate below 1 kbit/s", "avc1", [](S& s, I&) { s.dataRate.dataRate = 124; }},
        {"mp4v below 1 kbit/s", "mp4v", [](S& s, I&) { s.dataRate.dataRate = 1; }},
        {"negative frame duration", "avc1", [](S& s, I&) { s.dataRate.frameDuration = -1; }},
        {"width 0", "jpeg", [](S& s, I&) { s.sizeMask = 3, s.width = 0, s.height = 48; }},
        {"negative height", "raw ", [](S& s, I&) { s.sizeMask = 2, s.height = -48; }},
        {"width past 8192", "png ", [](S& s, I&) { SetSize(s, 8193, 48); }},
        {"huge frame", "jpeg", [](S& s, I&) { SetSize(s, 8192, 8192); }},
        {"odd width for 4:2:0", "avc1", [](S& s, I&) { SetSize(s, 641, 480); }},
        {"odd height for 4:2:0", "mp4v", [](S& s, I&) { SetSize(s, 640, 481); }},
        {"below 16 for a session", "avc1", [](S& s, I&) { SetSize(s, 8, 8); }},
        {"mp4v past 8190", "mp4v", [](S& s, I&) { SetSize(s, 8192, 16); }},
        {"derived side past 8192", "avc1", [](S& s, I& in) { SetSize(s, 8192, 0), in.width = 16, in.height = 48; }},
        {"DV at another size", "dvc ", [](S& s, I&) { SetSize(s, 640, 480); }},
        {"input without width", "avc1", [](S&, I& in) { in.width = 0; }},
        {"input past 8192", "jpeg", [](S&, I& in) { in.width = 9000; }},
        {"input without time scale", "raw ", [](S&, I& in) { in.scale = 0; }},
        {"profile 4", "avc1", [](S& s, I&) { s.codecSettings = PairsContainer({{FourCC("sprf"), 4}}); }},
        {"profile 0", "avc1", [](S& s, I&) { s.codecSettings = PairsContainer({{FourCC("sprf"), 0}}); }},
        {"level 33", "avc1", [](S& s, I&) { s.codecSettings = PairsContainer({{FourCC("slev"), 33}}); }},
        {"level 0", "avc1", [](S& s, I&) { s.codecSettings = PairsContainer({{FourCC("slev"), 0}}); }},
        {"17 B frames", "avc1", [](S& s, I&) { s.codecSettings = PairsContainer({{FourCC("snrn"), 17}}); }},
        {"aspect width 0", "avc1",
         [](S& s, I&) { s.codecSettings = PairsContainer({{FourCC("arwd"), 0}, {FourCC("arht"), 1}}); }},
        {"aspect past 16 bits", "avc1",
         [](S& s, I&) { s.codecSettings = PairsContainer({{FourCC("arwd"), 1}, {FourCC("arht"), 65536}}); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ExportVideoSettings s = Settings(c.codec);
        ExportVideoInput in = kInput;
        c.change(s, in);
        std::unique_ptr<CExportEncoder> e(nullptr);
        EXPECT_EQ(Make(s, in, &e), paramErr);
        EXPECT_EQ(e, nullptr);
    }
}

// The accepting side of the limits above, which pins them to exact numbers: 240 frames per second
// passes and 241 does not, 125 bytes per second passes and 124 does not.
TEST_F(ExportVideoEncoderTest, TakesTheValuesAtTheirLimits)
{
    struct Case {
        const char* name;
        const char* codec;
        void (*change)(ExportVideoSettings&, ExportVideoInput&);
    };
    using S = ExportVideoSettings;
    using I = ExportVideoInput;
    // Evenness matters only for an output size that is asked for: 'avc1' takes a 63 x 47 source
    // when no size is set. Settings that a codec has no use for are no reason to refuse: 'jpeg'
    // takes a data rate of 1, which 'mp4v' refuses, and 'mp4v' takes an 'avc1' profile key.
    const Case kCases[] = {
        {"lossless quality", "png ", [](S& s, I&) { s.spatial.spatialQuality = codecLosslessQuality; }},
        {"depth 32", "raw ", [](S& s, I&) { s.spatial.depth = 32; }},
        {"no depth", "jpeg", [](S& s, I&) { s.spatial.depth = 0; }},
        {"240 frames per second", "avc1", [](S& s, I&) { s.temporal.frameRate = Fixed(240) << 16; }},
        {"every frame a key frame", "avc1", [](S& s, I&) { s.temporal.keyFrameRate = 1; }},
        {"400 Mbit/s", "mp4v", [](S& s, I&) { s.dataRate.dataRate = 50000000; }},
        {"1 kbit/s", "avc1", [](S& s, I&) { s.dataRate.dataRate = 125; }},
        {"a data rate a still codec ignores", "jpeg", [](S& s, I&) { s.dataRate.dataRate = 1; }},
        {"odd size for a still codec", "jpeg", [](S& s, I&) { SetSize(s, 33, 17); }},
        {"16 x 16 session", "avc1", [](S& s, I&) { SetSize(s, 16, 16); }},
        {"mp4v at 8190", "mp4v", [](S& s, I&) { SetSize(s, 8190, 16); }},
        {"avc1 at 8192", "avc1", [](S& s, I&) { SetSize(s, 16, 8192); }},
        {"odd source for 4:2:0", "avc1", [](S&, I& in) { in.width = 63, in.height = 47; }},
        {"DV at its own size", "dvc ", [](S& s, I&) { SetSize(s, 720, 480); }},
        {"any scaling mode", "avc1", [](S& s, I&) { SetSize(s, 32, 24), s.sizeMask |= 4, s.scaling = FourCC("lbox"); }},
        {"every profile key", "avc1",
         [](S& s, I&) {
             s.codecSettings = PairsContainer({{FourCC("sprf"), 3}, {FourCC("slev"), 52}, {FourCC("snrn"), 16},
                                               {FourCC("arwd"), 65535}, {FourCC("arht"), 1}});
         }},
        {"level 1b", "avc1", [](S& s, I&) { s.codecSettings = PairsContainer({{FourCC("slev"), 9}}); }},
        {"other 'cdec' content", "avc1", [](S& s, I&) { s.codecSettings = {'i', 'c', 'o', 'd', 0, 0, 0, 1, 9, 9}; }},
        {"a profile of two bytes", "avc1",
         [](S& s, I&) {
             // Built by hand to get an atom of two bytes. The encoder must still be made: a 'sprf'
             // of this length is no reason to refuse the settings.
             QTAtomContainer c = nullptr;
             QTNewAtomContainer(&c);
             const UInt8 two[2] = {0, 9};
             QTInsertChild(c, kParentAtomIsContainer, FourCC("sprf"), 1, 0, 2, two, nullptr);
             s.codecSettings.assign(reinterpret_cast<UInt8*>(*c), reinterpret_cast<UInt8*>(*c) + GetHandleSize(c));
             QTDisposeAtomContainer(c);
         }},
        {"profile keys of another codec", "mp4v", [](S& s, I&) { s.codecSettings = PairsContainer({{FourCC("sprf"), 9}}); }},
        {"a 90 kHz time scale", "mp4v", [](S&, I& in) { in.scale = 90000; }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ExportVideoSettings s = Settings(c.codec);
        ExportVideoInput in = kInput;
        c.change(s, in);
        std::unique_ptr<CExportEncoder> e;
        EXPECT_EQ(Make(s, in, &e), noErr);
        EXPECT_NE(e, nullptr);
    }
}

// Tells three answers apart: noErr with a null encoder when no codec is named, noCodecErr for a
// codec type that is not known, and paramErr when there is nowhere to put the result.
TEST_F(ExportVideoEncoderTest, SettingsWithoutACodecCopy)
{
    std::unique_ptr<CExportEncoder> e;
    ExportVideoSettings none;
    EXPECT_EQ(Make(none, kInput, &e), noErr);
    EXPECT_EQ(e, nullptr);
    ExportVideoSettings noType = Settings("avc1");
    noType.spatial.codecType = 0;
    noType.spatial.spatialQuality = 0x7777;   // not looked at without a codec
    EXPECT_EQ(Make(noType, kInput, &e), noErr);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(Make(Settings("abcd"), kInput, &e), noCodecErr);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(ExportMakeVideoEncoder(Settings("jpeg"), kInput, ExportForm::QuickTime, nullptr), paramErr);
}

// InputDescription tells the caller which pixels to push: '2vuy' for the first three codecs and
// 32-bit 'raw ' for the others. ScalesToTheOutputSize relies on this answer to choose its frames.
TEST_F(ExportVideoEncoderTest, AsksForTheFormEachCodecTakesBest)
{
    const struct {
        const char* codec;
        const char* input;
        int depth;
    } kCases[] = {{"avc1", "2vuy", 24}, {"mp4v", "2vuy", 24}, {"dvc ", "2vuy", 24},
                  {"png ", "raw ", 32}, {"jpeg", "raw ", 32}, {"raw ", "raw ", 32}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.codec);
        std::unique_ptr<CExportEncoder> e;
        ASSERT_EQ(Make(Settings(c.codec), kInput, &e), noErr);
        const ImageDescription id = HeadOf(e->InputDescription());
        EXPECT_EQ(id.cType, Tag(c.input));
        EXPECT_EQ(id.depth, c.depth);
        EXPECT_EQ(id.width, 64);   // the source's size: scaling is the encoder's
        EXPECT_EQ(id.height, 48);
    }
}

// Raw output shows the conversion itself: exact between the RGB forms, padded input rows taken.
TEST_F(ExportVideoEncoderTest, RawFramesKeepEveryPixel)
{
    const int w = 7, h = 5;
    const ExportVideoInput in{w, h, 2997, 0};
    const Bytes rgb = RGBFrame(w, h, 3, 24);
    Bytes argb = RGBFrame(w, h, 3, 32);
    // Byte 0 of a pixel is alpha. It runs 0, 4, 8 up to 136 over the 35 pixels, so alpha that is
    // dropped or filled with a constant cannot match.
    for (size_t i = 0; i < argb.size(); i += 4)
        argb[i] = UInt8(i);   // alpha that varies
    Bytes padded;
    // Pads each row from 21 to 26 bytes. The description is the same as for the unpadded frame, so
    // only the data size, 130 bytes over 5 rows, tells the encoder the row length. Bytes of 0xEE
    // in the output would mean that padding was taken for pixels.
    for (int y = 0; y < h; ++y) {
        padded.insert(padded.end(), rgb.begin() + y * w * 3, rgb.begin() + (y + 1) * w * 3);
        padded.insert(padded.end(), 5, 0xEE);
    }
    const struct {
        const char* name;
        int depth;              // asked for
        int inDepth;
        const Bytes* in;
        Bytes expected;
    } kCases[] = {
        {"24 from 24", 24, 24, &rgb, rgb},
        {"24 from padded 24", 24, 24, &padded, rgb},
        {"32 from 24", 32, 24, &rgb, RGBFrame(w, h, 3, 32)},
        {"32 from 32 keeps alpha", 32, 32, &argb, argb},
        {"24 from 32", 24, 32, &argb, rgb},
        {"depth 0 is 24", 0, 32, &argb, rgb},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ExportVideoSettings s = Settings("raw ");
        s.spatial.depth = SInt16(c.depth);
        std::unique_ptr<CExportEncoder> e;
        ASSERT_EQ(Make(s, in, &e), noErr);
        const Bytes desc = ImageDescriptionOf("raw ", w, h, c.inDepth);
        // The second push starts where the first ends, at 1001 + 100, and carries two samples. The
        // duration is per sample, so one encoded frame lasting 2 x 100 is expected for it below.
        ASSERT_EQ(e->Push(desc, c.in->data(), c.in->size(), 1, 1001, 100), noErr);
        ASSERT_EQ(e->Push(desc, c.in->data(), c.in->size(), 2, 1101, 100), noErr);
        ASSERT_EQ(e->Finish(), noErr);
        ExportEncodedSample a, b, none;
        ASSERT_TRUE(e->Next(&a));
        ASSERT_TRUE(e->Next(&b));
        EXPECT_FALSE(e->Next(&none));
        EXPECT_EQ(a.data, c.expected);
        EXPECT_EQ(a.decodeTime, 1001);
        EXPECT_EQ(a.duration, 100);
        EXPECT_EQ(b.decodeTime, 1101);
        EXPECT_EQ(b.duration, 200);   // two samples' worth
        EXPECT_EQ(a.displayOffset, 0);
        EXPECT_TRUE(a.sync && b.sync);
        EXPECT_EQ(e->Scale(), 2997);
        const ImageDescription id = HeadOf(e->Description());
        EXPECT_EQ(id.cType, FourCC("raw "));
        EXPECT_EQ(id.width, w);
        EXPECT_EQ(id.height, h);
        EXPECT_EQ(id.depth, c.depth == 32 ? 32 : 24);
        EXPECT_EQ(id.dataRefIndex, 1);
    }
}

TEST_F(ExportVideoEncoderTest, RefusesFramesItCannotTake)
{
    // One encoder serves all rows, so the good push at the end also shows that a refused one
    // leaves it usable.
    std::unique_ptr<CExportEncoder> e;
    ASSERT_EQ(Make(Settings("raw "), kInput, &e), noErr);
    const Bytes frame = RGBFrame(64, 48, 0, 32);
    const Bytes raw32 = ImageDescriptionOf("raw ", 64, 48, 32);
    // The frame has 64 x 48 x 4 = 12288 bytes. A width of 65 needs 12480, more than there is. 80
    // bytes are fewer than an ImageDescription has. Four samples of 0x20000000 last 0x80000000
    // together, one more than a signed 32-bit duration holds, though each alone would fit.
    const struct {
        const char* name;
        Bytes desc;
        size_t size;
        SInt32 count;
        TimeValue64 duration;
        TimeValue64 time = 0;
    } kCases[] = {
        {"compressed", ImageDescriptionOf("avc1", 64, 48, 24), frame.size(), 1, 1},
        {"16-bit raw", ImageDescriptionOf("raw ", 64, 48, 16), frame.size(), 1, 1},
        {"short description", Bytes(raw32.begin(), raw32.begin() + 80), frame.size(), 1, 1},
        {"no width", ImageDescriptionOf("raw ", 0, 48, 32), frame.size(), 1, 1},
        {"wider than the data", ImageDescriptionOf("raw ", 65, 48, 32), frame.size(), 1, 1},
        {"one byte short", raw32, frame.size() - 1, 1, 1},
        {"no samples", raw32, frame.size(), 0, 1},
        {"negative duration", raw32, frame.size(), 1, -1},
        {"lasting past 32 bits", raw32, frame.size(), 4, 0x20000000},
        {"negative time", raw32, frame.size(), 1, 1, -1},
        {"time past 2^62", raw32, frame.size(), 1, 1, (TimeValue64(1) << 62) + 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(e->Push(c.desc, frame.data(), c.size, c.count, c.time, c.duration), paramErr);
        ExportEncodedSample s;
        EXPECT_FALSE(e->Next(&s));
    }
    // Sets the last time to 50, so 40 goes backwards. The null pointer is tried at 60, in order,
    // so that nothing but the pointer can be the reason.
    ASSERT_EQ(e->Push(raw32, frame.data(), frame.size(), 1, 50, 10), noErr);
    EXPECT_EQ(e->Push(raw32, frame.data(), frame.size(), 1, 40, 10), paramErr);   // before the last
    EXPECT_EQ(e->Push(raw32, nullptr, frame.size(), 1, 60, 10), paramErr);
}

TEST_F(ExportVideoEncoderTest, ScalesToTheOutputSize)
{
    // A side of 0 is worked out from the 64 x 48 source: 32 wide gives 24 high and 96 high gives
    // 128 wide. For 4:2:0 the result must be even, so 100 wide gives 75, rounded up to 76. DV
    // comes out at 720 x 480 without being asked.
    const struct {
        const char* name;
        const char* codec;
        SInt32 width, height;
        int outWidth, outHeight;
    } kCases[] = {
        {"both sides", "raw ", 32, 20, 32, 20},
        {"width only keeps the proportion", "raw ", 32, 0, 32, 24},
        {"height only keeps the proportion", "raw ", 0, 96, 128, 96},
        {"rounded to even for 4:2:0", "avc1", 100, 0, 100, 76},
        {"none for DV", "dvc ", 0, 0, 720, 480},
        {"session at the size asked", "mp4v", 160, 120, 160, 120},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ExportVideoSettings s = Settings(c.codec);
        SetSize(s, c.width, c.height);
        std::unique_ptr<CExportEncoder> e;
        ASSERT_EQ(Make(s, kInput, &e), noErr);
        Encoded out;
        const Bytes desc = e->InputDescription();
        const bool yuv = HeadOf(desc).cType == FourCC("2vuy");
        ASSERT_EQ(EncodeFrames(*e, desc, 2, 24,
                               [&](int k) { return yuv ? YUVFrame(64, 48, k) : RGBFrame(64, 48, k, 32); }, &out),
                  noErr);
        const ImageDescription id = HeadOf(out.description);
        EXPECT_EQ(id.width, c.outWidth);
        EXPECT_EQ(id.height, c.outHeight);
        ASSERT_EQ(out.samples.size(), 2u);
        if (Tag(c.codec) == FourCC("raw ")) {
            EXPECT_EQ(out.samples[0].data.size(), size_t(c.outWidth * c.outHeight * 3));
        }
        if (Tag(c.codec) == FourCC("dvc ")) {
            EXPECT_EQ(out.samples[0].data.size(), 120000u);   // one NTSC DV frame
        }
    }
}

// Samples in decode order whose decode times follow from the durations and whose display times are
// exactly the times pushed.
void ExpectSessionTiming(const Encoded& out, int frames, TimeValue64 duration)
{
    ASSERT_EQ(out.samples.size(), size_t(frames));
    // The set sorts the display times, undoing decode order, and merges equal ones, so a size
    // below frames means that samples share a time.
    std::set<TimeValue64> shown;
    for (size_t i = 0; i < out.samples.size(); ++i) {
        const ExportEncodedSample& s = out.samples[i];
        if (i + 1 < out.samples.size()) {
            EXPECT_EQ(out.samples[i + 1].decodeTime, s.decodeTime + s.duration) << i;
        }
        EXPECT_GT(s.duration, 0) << i;
        // A frame cannot be shown before it is decoded. With the earliest display time at 0, this
        // also means that decoding starts at or before 0.
        EXPECT_GE(s.displayOffset, 0) << i;
        shown.insert(s.decodeTime + s.displayOffset);
    }
    ASSERT_EQ(shown.size(), size_t(frames));
    // Display times have to run from 0 without gaps: 30 frames of 24 units give 0, 24 and so on up
    // to 696.
    TimeValue64 expected = 0;
    for (const TimeValue64 t : shown) {
        EXPECT_EQ(t, expected);
        expected += duration;
    }
    EXPECT_TRUE(out.samples.front().sync);
}

TEST_F(ExportVideoEncoderTest, H264SessionTimingProfileAndLevel)
{
    // The settings number the profiles 1 to 3, while the stream carries 66, 77 and 100; the level
    // is written as given. Baseline has no B frames, so its frames come out in display order.
    const struct {
        const char* name;
        UInt32 profile, level;
        int profileIdc;
        bool reorders;
    } kCases[] = {{"baseline", 1, 30, 66, false}, {"main", 2, 31, 77, true}, {"high", 3, 40, 100, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ExportVideoSettings s = Settings("avc1");
        s.temporal.keyFrameRate = 12;
        s.codecSettings = PairsContainer({{FourCC("sprf"), c.profile}, {FourCC("slev"), c.level}});
        std::unique_ptr<CExportEncoder> e;
        ASSERT_EQ(Make(s, kInput, &e), noErr);
        EXPECT_EQ(e->Scale(), 600);
        Encoded out;
        ASSERT_EQ(EncodeFrames(*e, e->InputDescription(), 30, 24, [](int k) { return YUVFrame(64, 48, k); }, &out),
                  noErr);
        ExpectSessionTiming(out, 30, 24);
        bool reordered = false;
        int keys = 0;
        for (const ExportEncodedSample& smp : out.samples) {
            // An offset shared by all samples is just a shift. Frames count as reordered when one
            // offset differs from the first.
            reordered |= smp.displayOffset != out.samples.front().displayOffset;
            keys += smp.sync;
            // Length-prefixed NAL units that fill the sample.
            size_t at = 0;
            // Each unit has a four-byte big-endian length before it. Units of 10 and 6 bytes move
            // at to 14 and then 24, the size of that sample; a wrong length ends short of the size
            // or beyond it.
            while (at + 4 <= smp.data.size())
                at += 4 + LoadBE32(&smp.data[at]);
            EXPECT_EQ(at, smp.data.size());
        }
        EXPECT_EQ(reordered, c.reorders);
        EXPECT_EQ(keys, 3);   // at 0, 12 and 24
        const ImageDescription id = HeadOf(out.description);
        EXPECT_EQ(id.cType, FourCC("avc1"));
        EXPECT_EQ(id.width, 64);
        // Byte 0 of avcC is the version, byte 1 the profile and byte 3 the level. The size is
        // checked first so that these indexes exist.
        const Bytes avcc = Extension(out.description, "avcC");
        ASSERT_GE(avcc.size(), 4u);
        EXPECT_EQ(avcc[1], c.profileIdc);
        EXPECT_EQ(avcc[3], c.level);
    }
}

TEST_F(ExportVideoEncoderTest, H264WithoutBFramesWhenTheSettingsSayNone)
{
    ExportVideoSettings s = Settings("avc1");
    // The high profile reorders in the test above, where 'snrn' is not given, so the 0 here is
    // what must remove the offsets.
    s.codecSettings = PairsContainer({{FourCC("sprf"), 3}, {FourCC("snrn"), 0}});
    std::unique_ptr<CExportEncoder> e;
    ASSERT_EQ(Make(s, kInput, &e), noErr);
    Encoded out;
    ASSERT_EQ(EncodeFrames(*e, e->InputDescription(), 12, 24, [](int k) { return YUVFrame(64, 48, k); }, &out),
              noErr);
    ExpectSessionTiming(out, 12, 24);
    for (const ExportEncodedSample& smp : out.samples)
        EXPECT_EQ(smp.displayOffset, 0);
}

// MPEG-4 Part 2 counts in 16 bits: a 90 kHz source keeps its exact display times all the same.
TEST_F(ExportVideoEncoderTest, Mpeg4SessionKeepsExactTimesAtNinetyKilohertz)
{
    ExportVideoSettings s = Settings("mp4v");
    s.temporal.keyFrameRate = 5;
    std::unique_ptr<CExportEncoder> e;
    // A scale of 90000 exceeds 65535, the most 16 bits hold, yet Scale() has to report it
    // unchanged and the display times have to stay multiples of 3003, about 29.97 frames per
    // second.
    ASSERT_EQ(Make(s, {64, 48, 90000, 0}, &e), noErr);
    EXPECT_EQ(e->Scale(), 90000);
    Encoded out;
    ASSERT_EQ(EncodeFrames(*e, e->InputDescription(), 20, 3003, [](int k) { return YUVFrame(64, 48, k); }, &out),
              noErr);
    ExpectSessionTiming(out, 20, 3003);
    for (size_t i = 0; i < out.samples.size(); ++i) {
        // No frame is reordered here, so decode and display times agree. Key frames fall on 0, 5,
        // 10 and 15.
        EXPECT_EQ(out.samples[i].displayOffset, 0);
        EXPECT_EQ(out.samples[i].sync, i % 5 == 0) << i;
    }
    const ImageDescription id = HeadOf(out.description);
    EXPECT_EQ(id.cType, FourCC("mp4v"));
    const Bytes esds = Extension(out.description, "esds");
    // Version and flags, then the ES descriptor, the decoder configuration and its MPEG-4 visual type.
    ASSERT_GE(esds.size(), 20u);
    EXPECT_EQ(LoadBE32(&esds[0]), 0u);
    EXPECT_EQ(esds[4], 0x03);
    // Looks for the decoder configuration's tag behind the ES descriptor's tag at 4. With
    // four-byte sizes and no optional fields the tag lies at 12, so the type read below is at 12 +
    // 5 = 17.
    const auto dcd = std::find(esds.begin() + 5, esds.end(), UInt8(0x04));
    ASSERT_NE(dcd, esds.end());
    const size_t at = size_t(dcd - esds.begin()) + 5;   // tag and a four-byte size
    ASSERT_LT(at, esds.size());
    EXPECT_EQ(esds[at], 0x20);
}

// A refused setting ends an export before its file is touched, from a movie and from procedures.
TEST_F(ExportVideoEncoderTest, MovieExporterRefusesBeforeWriting)
{
    // Declared before pm, so it is destroyed after it: the movie is disposed of before the folder
    // with its media file is removed.
    exporttest::TempDir dir;
    exporttest::PatternMovie pm;
    exporttest::MakePatternMovie(dir.path + "/src.bin", 5, 0.2, &pm);
    // Turns the settings into the atoms the exporter reads: 'vide' with 'sptl' and, when given,
    // 'cdec', then 'isiz' with 'iwdt'. Of the size only the width is written, which is enough for
    // the cases here. The caller disposes of the container.
    auto container = [](const ExportVideoSettings& v, const Bytes& cdec) {
        QTAtomContainer c = nullptr;
        QTNewAtomContainer(&c);
        QTAtom vide = 0;
        QTInsertChild(c, kParentAtomIsContainer, FourCC("vide"), 1, 0, 0, nullptr, &vide);
        UInt8 sptl[14] = {};
        const UInt32 type = v.spatial.codecType, quality = v.spatial.spatialQuality;
        for (int i = 0; i < 4; ++i)
            sptl[i] = UInt8(type >> (24 - 8 * i)), sptl[10 + i] = UInt8(quality >> (24 - 8 * i));
        sptl[9] = 24;
        QTInsertChild(c, vide, FourCC("sptl"), 1, 0, 14, sptl, nullptr);
        if (!cdec.empty()) {
            // An atom is an offset into the container, which an insertion can make stale, so
            // 'vide' is looked up again before it gets another child.
            vide = QTFindChildByID(c, kParentAtomIsContainer, FourCC("vide"), 1, nullptr);
            QTInsertChild(c, vide, FourCC("cdec"), 1, 0, SInt32(cdec.size()), cdec.data(), nullptr);
        }
        if (v.sizeMask) {
            QTAtom isiz = 0;
            QTInsertChild(c, kParentAtomIsContainer, FourCC("isiz"), 1, 0, 0, nullptr, &isiz);
            const UInt8 w[4] = {UInt8(v.width >> 24), UInt8(v.width >> 16), UInt8(v.width >> 8), UInt8(v.width)};
            QTInsertChild(c, isiz, FourCC("iwdt"), 1, 0, 4, w, nullptr);
        }
        return c;
    };
    ExportVideoSettings huge = Settings("jpeg");
    // The width alone, 1048576, is far past the limit of 8192; a height of 0 leaves that side to
    // the proportion.
    SetSize(huge, 1 << 20, 0);
    const struct {
        const char* name;
        ExportVideoSettings video;
        Bytes cdec;
    } kCases[] = {
        {"profile 7", Settings("avc1"), PairsContainer({{FourCC("sprf"), 7}})},
        {"a million pixels wide", huge, {}},
        {"quality past lossless", Settings("mp4v", 0x500), {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.path + "/out.mov";
        // Content that is already there shows truncation as well as writing; an empty file would
        // hide the first.
        const Bytes before{'k', 'e', 'e', 'p'};
        exporttest::WriteFile(out, before);
        for (bool fromProcedures : {false, true}) {
            ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
            ASSERT_NE(exporter, nullptr);
            QTAtomContainer settings = container(c.video, c.cdec);
            // The exporter accepts the settings at this point; the refusal is expected from the
            // export call.
            ASSERT_EQ(MovieExportSetSettingsFromAtomContainer(exporter, settings), noErr);
            QTDisposeAtomContainer(settings);
            Handle alias = exporttest::AliasOf(out);
            // The exporter is given a pointer to this source, which lives until the end of the
            // round, after CloseComponent.
            exporttest::LocalSource video;
            if (fromProcedures) {
                SInt32 id = 0;
                ASSERT_EQ(MovieExportAddDataSource(exporter, FourCC("vide"), video.scale, &id,
                                                   exporttest::LocalSource::GetProperty,
                                                   exporttest::LocalSource::GetData, &video),
                          noErr);
                EXPECT_EQ(MovieExportFromProceduresToDataRef(exporter, alias, FourCC("alis")), paramErr);
            } else {
                EXPECT_EQ(MovieExportToDataRef(exporter, alias, FourCC("alis"), pm.movie, nullptr, 0,
                                               GetMovieDuration(pm.movie)),
                          paramErr);
            }
            DisposeHandle(alias);
            CloseComponent(exporter);
            // Compared after the exporter is closed, so anything written while closing would show
            // as well.
            EXPECT_EQ(exporttest::ReadFile(out), before) << fromProcedures;
        }
    }
}

// Frames whose last row ends the caller's memory, converted and scaled: nothing is read past them, and
// what comes out is what the same frame gives from roomy memory.
TEST_F(ExportVideoEncoderTest, ReadsNothingPastTheFramesLastRow)
{
    const struct {
        const char* name;
        const char* codec;
        int depth;   // of the frames pushed; 0 for '2vuy'
        int grow;    // output this much wider (and a row taller); -1 for a 32 x 16 session
    } kCases[] = {
        {"raw scaled from 32", "raw ", 32, 5}, {"raw scaled from 24", "raw ", 24, 5},
        {"raw from 2vuy", "raw ", 0, 0},       {"raw scaled from 2vuy", "raw ", 0, 5},
        {"avc1 from 32", "avc1", 32, -1},      {"avc1 from 2vuy", "avc1", 0, -1},
    };
    // Odd widths leave a partial group of pixels at the end of a row, where reading in larger
    // steps would run over; with one or two rows that end lies at or close to the end of the
    // memory.
    for (const auto& c : kCases)
        for (const int w : {1, 3, 17, 33, 721})
            for (const int h : {1, 2}) {
                SCOPED_TRACE(std::string(c.name) + " " + std::to_string(w) + "x" + std::to_string(h));
                // '2vuy' keeps two pixels in four bytes, so an odd width takes a whole last pair:
                // 3 pixels need 2 pairs, 8 bytes a row.
                const int pairs = (w + 1) / 2;
                Bytes frame = c.depth ? RGBFrame(w, h, 1, c.depth) : Bytes(size_t(pairs) * 4 * size_t(h));
                // Fills '2vuy' frames only. Odd bytes are luma, 16 to 234, and even bytes chroma,
                // 128 to 166, so the values stay within video range.
                for (size_t i = 0; !c.depth && i < frame.size(); ++i)
                    frame[i] = UInt8(i % 2 ? 16 + i * 7 % 219 : 128 + i % 40);
                GuardedBytes edge(frame.size());
                std::memcpy(edge.data(), frame.data(), frame.size());
                const Bytes desc = ImageDescriptionOf(c.depth ? "raw " : "2vuy", w, h, c.depth ? c.depth : 24);
                // Indexed by guarded: out[1] is the run at the edge of the memory, out[0] the one
                // from ordinary memory.
                std::vector<Bytes> out[2];
                for (const bool guarded : {true, false}) {
                    ExportVideoSettings s = Settings(c.codec);
                    // A grow of 5 asks for five more columns and one more row, 0 for the source's
                    // own size. A session needs even sides of at least 16, which a 1 x 1 source
                    // lacks, so it gets a fixed 32 x 16.
                    if (c.grow >= 0)
                        SetSize(s, w + c.grow, h + (c.grow ? 1 : 0));
                    else
                        SetSize(s, 32, 16);
                    std::unique_ptr<CExportEncoder> e;
                    ASSERT_EQ(Make(s, ExportVideoInput{w, h, 600, Fixed(25) << 16}, &e), noErr);
                    const UInt8* data = guarded ? edge.data() : frame.data();
                    for (int k = 0; k < 2; ++k)
                        ASSERT_EQ(e->Push(desc, data, frame.size(), 1, k * 24, 24), noErr);
                    ASSERT_EQ(e->Finish(), noErr);
                    // Read after Finish, since a session may hold frames back until then.
                    for (ExportEncodedSample sample; e->Next(&sample);)
                        out[guarded].push_back(sample.data);
                }
                // Without this, two runs that gave nothing would compare equal.
                ASSERT_EQ(out[1].size(), 2u);
                EXPECT_EQ(out[1], out[0]);
            }
}

}   // namespace
