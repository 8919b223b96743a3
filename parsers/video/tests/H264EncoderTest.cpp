/*
 * Tests the encoder from its settings up to the finished units. The configuration tests are pure
 * calculation: they compare the values derived from size, rate and bit rate, without opening a
 * session. The H264EncoderTest cases open a context and either encode drawn pictures through
 * EncodeAll or push frames captured from a second session straight into EncodedFrameOutput, which
 * gives control over how many arrive at once and on which thread. CheckStream then parses the
 * units again and compares their timing messages with the times recorded beside them. Times in
 * units run at 27 MHz, while frames and sessions use 90 kHz.
 */
#include "parsers/video/H264Encoder.h"
#include "H264EncoderFixtures.h"

#include "parsers/h264/AVCFraming.h"
#include "parsers/h264/AVCParameterSetWriters.h"
#include "qtutils/support/UQTUtilsCompressionSettings.h"

#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreVideo/CVPixelBuffer.h>
#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

using namespace h264_encoder_test;

namespace {

// Leaves codecType, pixelFormat and rowBytes at zero, which is enough for deriving a
// configuration; SettingsFor fills them for opening an encoder. The defaults, interval 0 and -1 B
// frames, ask for derived values.
VideoCodecSettings Settings(int32_t w, int32_t h, float rate, int32_t bitRate, int32_t interval = 0,
                            int32_t bFrames = -1, int32_t keyFrameMode = 0, float pixelAspect = 1.0f)
{
    VideoCodecSettings s{};
    s.width = w;
    s.height = h;
    s.frameRate = rate;
    s.bitRate = bitRate;
    s.keyFrameInterval = interval;
    s.bFrameCount = bFrames;
    s.keyFrameMode = keyFrameMode;
    s.pixelAspect = pixelAspect;
    return s;
}

// The configuration holds a flat array of key, value, key, value. The map loses the order and
// merges repeated keys, so PairsMakeTheSettingsContainer checks the count and the order instead.
std::map<OSType, unsigned> Pairs(const H264SessionConfiguration& c)
{
    std::map<OSType, unsigned> m;
    for (int i = 0; i < c.pairCount; i++)
        m[c.pairs[2 * i]] = c.pairs[2 * i + 1];
    return m;
}

// One row of settings and the configuration they should give. The field psfr is compared with
// preferredSyncInterval, and matrix with two pairs, scpm and smtc.
struct ConfigCase {
    const char* name;
    VideoCodecSettings settings;
    int32_t profile, level;
    int32_t susg;   // -1: left out
    // With B frames chosen by the encoder, the rows expect an unlimited maxInterval and the rate
    // in psfr; the others expect maxInterval to equal interval and psfr to be 0.
    int32_t interval, maxInterval, psfr, bFrames;
    bool reordering, temporal;
    unsigned svft, matrix;
};

TEST(H264EncoderConfigurationTest, SizeClassesProfilesLevelsAndIntervals)
{
    // An interval of 0 becomes the rate rounded to whole frames: 29.97 gives 30 and 23.976 gives
    // 24. The two 480x360 rows differ just in bit rate, and that alone moves them between profile
    // 1 and profile 2. An interval of 1 makes each picture a key frame, so temporal compression
    // and reordering both go off; an interval of 2 brings back temporal compression but still
    // leaves no room for B frames.
    const ConfigCase kCases[] = {
        {"640x480 29.97 2.5M", Settings(640, 480, 29.97f, 2500000), 1, 30, 6, 30, 30, 0, 0, false, true, 2, 6},
        {"320x240 25 1M", Settings(320, 240, 25, 1000000), 1, 22, 6, 25, 25, 0, 0, false, true, 1, 6},
        {"480x360 30 2.6M: class C", Settings(480, 360, 30, 2600000), 2, 31, 7, 30, INT_MAX, 30, 2, true, true, 2,
         6},
        {"480x360 30 1.4M", Settings(480, 360, 30, 1400000), 1, 22, 6, 30, 30, 0, 0, false, true, 2, 6},
        {"1280x720 25 4M", Settings(1280, 720, 25, 4000000), 2, 31, 7, 25, INT_MAX, 25, 2, true, true, 1, 1},
        {"960x540 29.97 4M", Settings(960, 540, 29.97f, 4000000), 2, 31, 7, 30, INT_MAX, 30, 2, true, true, 2, 1},
        {"1280x720 29.97 4M", Settings(1280, 720, 29.97f, 4000000), 2, 31, -1, 30, INT_MAX, 30, 2, true, true, 2, 1},
        {"1920x1080 25 8M", Settings(1920, 1080, 25, 8000000), 2, 31, -1, 25, INT_MAX, 25, 2, true, true, 1, 1},
        {"720x576 25 6M", Settings(720, 576, 25, 6000000), 2, 31, -1, 25, INT_MAX, 25, 2, true, true, 1, 6},
        {"interval 0 at 25", Settings(1280, 720, 25, 4000000, 0), 2, 31, 7, 25, INT_MAX, 25, 2, true, true, 1, 1},
        {"keyFrameMode 1", Settings(1280, 720, 25, 4000000, 12, 3, 1), 2, 31, 7, 12, 12, 0, 3, true, true, 1, 1},
        {"interval 1", Settings(1280, 720, 25, 4000000, 1), 2, 31, 7, 1, 1, 0, 0, false, false, 1, 1},
        {"interval 2", Settings(1280, 720, 25, 4000000, 2), 2, 31, 7, 2, 2, 0, 0, false, true, 1, 1},
        {"no B frames asked", Settings(1280, 720, 25, 4000000, 25, 0), 2, 31, 7, 25, 25, 0, 0, false, true, 1, 1},
        {"baseline interval 1", Settings(640, 480, 25, 2000000, 1), 1, 30, 6, 1, 1, 0, 0, false, false, 1, 6},
        {"23.976", Settings(1280, 720, 23.976f, 4000000), 2, 31, 7, 24, INT_MAX, 24, 2, true, true, 2, 1},
        {"50", Settings(1280, 720, 50, 4000000), 2, 31, -1, 50, INT_MAX, 50, 2, true, true, 1, 1},
        {"59.94", Settings(1280, 720, 59.94f, 4000000), 2, 31, -1, 60, INT_MAX, 60, 2, true, true, 2, 1},
        {"15", Settings(640, 480, 15, 1000000), 1, 22, 6, 15, 15, 0, 0, false, true, 5, 6},
    };
    for (const ConfigCase& c : kCases) {
        SCOPED_TRACE(c.name);
        H264SessionConfiguration config{};
        MakeH264SessionConfiguration(c.settings, &config);
        EXPECT_EQ(config.profile, c.profile);
        EXPECT_EQ(config.level, c.level);
        EXPECT_EQ(config.keyFrameInterval, c.interval);
        EXPECT_EQ(config.maxKeyFrameInterval, c.maxInterval);
        EXPECT_EQ(config.preferredSyncInterval, c.psfr);
        EXPECT_EQ(config.bFrameCount, c.bFrames);
        EXPECT_EQ(config.reordering, c.reordering);
        EXPECT_EQ(config.temporalCompression, c.temporal);
        const auto pairs = Pairs(config);
        // The pair has to be missing altogether; a pair with the value 0 would be a different
        // setting.
        if (c.susg < 0) {
            EXPECT_EQ(pairs.count(FourCC("susg")), 0u);
        } else {
            EXPECT_EQ(pairs.at(FourCC("susg")), unsigned(c.susg));
        }
        EXPECT_EQ(pairs.at(FourCC("sprf")), unsigned(c.profile));
        EXPECT_EQ(pairs.at(FourCC("slev")), unsigned(c.level));
        EXPECT_EQ(pairs.at(FourCC("svft")), c.svft);
        EXPECT_EQ(pairs.at(FourCC("scpm")), c.matrix);
        EXPECT_EQ(pairs.at(FourCC("smtc")), c.matrix);
        // The same holds for snrn, which is present just when there are B frames to announce.
        if (c.bFrames) {
            EXPECT_EQ(pairs.at(FourCC("snrn")), unsigned(c.bFrames));
        } else {
            EXPECT_EQ(pairs.count(FourCC("snrn")), 0u);
        }
    }
}

TEST(H264EncoderConfigurationTest, NTSCRatesBecomeExactAndPixelAspectGoesToTheSampleAspect)
{
    H264SessionConfiguration config{};
    MakeH264SessionConfiguration(Settings(640, 480, 29.97f, 2500000), &config);
    // 29.97f is only near the NTSC rate; the configuration must replace it by 30000 / 1001, about
    // 29.97003.
    EXPECT_DOUBLE_EQ(config.frameRate, 30000.0 / 1001);
    MakeH264SessionConfiguration(Settings(640, 480, 23.976f, 2500000), &config);
    EXPECT_DOUBLE_EQ(config.frameRate, 24000.0 / 1001);

    struct AspectCase {
        const char* name;
        float pixelAspect;
        unsigned idc, sarWidth, sarHeight;
    };
    // Index 255 means that the aspect is written out as a pair. For 0.9375, which is 15 / 16, the
    // pair is 16 and 15. With a table index both numbers must be 0.
    const AspectCase kAspects[] = {
        {"none given: square", 0.0f, 1, 0, 0},
        {"square", 1.0f, 1, 0, 0},
        // Height over width: 11/12 is the 12:11 sample aspect, and 12/11 is 11:12.
        {"11/12: 12:11", 11.0f / 12.0f, 2, 0, 0},
        {"11/10: 10:11", 11.0f / 10.0f, 3, 0, 0},
        {"0.9375: 16:15", 0.9375f, 255, 16, 15},
        {"12/11: 11:12", 12.0f / 11.0f, 255, 11, 12},
        {"3/4: 4:3", 0.75f, 255, 4, 3},
    };
    for (const AspectCase& a : kAspects) {
        SCOPED_TRACE(a.name);
        MakeH264SessionConfiguration(Settings(640, 480, 25, 2000000, 0, -1, 0, a.pixelAspect), &config);
        const auto pairs = Pairs(config);
        EXPECT_EQ(pairs.at(FourCC("spar")), a.idc);
        EXPECT_EQ(pairs.at(FourCC("arwd")), a.sarWidth);
        EXPECT_EQ(pairs.at(FourCC("arht")), a.sarHeight);
    }
}

// Gives -12345 for a missing key, a value that is not a number and a failed conversion, so each of
// these shows up as a plain mismatch in the caller.
int32_t NumberValue(CFDictionaryRef d, CFStringRef key)
{
    SInt32 v = -12345;
    const void* n = CFDictionaryGetValue(d, key);
    if (!n || CFGetTypeID(n) != CFNumberGetTypeID() || !CFNumberGetValue(CFNumberRef(n), kCFNumberSInt32Type, &v))
        return -12345;
    return v;
}

TEST(H264EncoderConfigurationTest, SourceAttributesReadBack)
{
    H264SessionConfiguration config{};
    // Neither side is a multiple of 16, so both extension values are nonzero: 1270 rounds up to
    // 1280 and leaves 10 columns, 714 rounds up to 720 and leaves 6 rows.
    MakeH264SessionConfiguration(Settings(1270, 714, 25, 4000000), &config);
    ASSERT_NE(config.attributes, nullptr);
    CFDictionaryRef d = config.attributes;
    // The eight entries are the ones read below, so an added attribute fails here.
    EXPECT_EQ(CFDictionaryGetCount(d), 8);
    const void* formats = CFDictionaryGetValue(d, kCVPixelBufferPixelFormatTypeKey);
    ASSERT_NE(formats, nullptr);
    ASSERT_EQ(CFGetTypeID(formats), CFArrayGetTypeID());
    // The format is stored as an array with one number in it, not as a bare number.
    ASSERT_EQ(CFArrayGetCount(CFArrayRef(formats)), 1);
    SInt32 format = 0;
    ASSERT_TRUE(CFNumberGetValue(CFNumberRef(CFArrayGetValueAtIndex(CFArrayRef(formats), 0)), kCFNumberSInt32Type,
                                 &format));
    EXPECT_EQ(OSType(format), FourCC("2vuy"));
    EXPECT_EQ(NumberValue(d, kCVPixelBufferWidthKey), 1270);
    EXPECT_EQ(NumberValue(d, kCVPixelBufferHeightKey), 714);
    EXPECT_EQ(NumberValue(d, kCVPixelBufferExtendedPixelsRightKey), 1280 - 1270);
    EXPECT_EQ(NumberValue(d, kCVPixelBufferExtendedPixelsBottomKey), 720 - 714);
    EXPECT_EQ(NumberValue(d, kCVPixelBufferBytesPerRowAlignmentKey), 16);
    double gamma = 0;
    const void* g = CFDictionaryGetValue(d, kCVImageBufferGammaLevelKey);
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(CFNumberGetValue(CFNumberRef(g), kCFNumberFloat64Type, &gamma));
    EXPECT_DOUBLE_EQ(gamma, 2.2);
    const void* matrix = CFDictionaryGetValue(d, kCVImageBufferYCbCrMatrixKey);
    ASSERT_NE(matrix, nullptr);
    EXPECT_TRUE(CFEqual(matrix, kCVImageBufferYCbCrMatrix_ITU_R_601_4));
    // This also shows that the two matrix constants do not compare equal, without which the check
    // above would prove little.
    EXPECT_FALSE(CFEqual(matrix, kCVImageBufferYCbCrMatrix_ITU_R_709_2));
}

// Compares the container byte by byte with an image built by hand, which pins the order of the
// pairs, their IDs and the big-endian numbers.
TEST(H264EncoderConfigurationTest, PairsMakeTheSettingsContainer)
{
    H264SessionConfiguration config{};
    MakeH264SessionConfiguration(Settings(640, 480, 29.97f, 2500000), &config);
    // The settings as written out by hand, in order.
    const std::pair<const char*, uint32_t> kExpected[] = {
        {"susg", 6}, {"sprf", 1}, {"slev", 30}, {"scrt", 1}, {"spar", 1}, {"arwd", 0},
        {"arht", 0}, {"svft", 2}, {"svfr", 0},  {"scpm", 6}, {"stfc", 1}, {"smtc", 6},
    };
    const int count = int(std::size(kExpected));
    // The header takes 12 bytes and the root atom 20; with twelve children of 24 bytes the whole
    // image is 320 bytes.
    std::vector<uint8_t> image = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // reserved
        0, 0,                           // lock count
        0, 0, 0x01, 0x34,               // root: size 20 + 12 x 24 = 308
        's', 'e', 'a', 'n',             //
        0, 0, 0, 1,                     // ID 1
        0, 0,                           // reserved
        0, 12,                          // children
        0, 0, 0, 0,                     // reserved
    };
    for (const auto& [key, value] : kExpected) {
        // A child is size, type, ID 1, eight zero bytes for the reserved fields and the child
        // count, then the value, high byte first.
        const uint8_t child[24] = {0,      0,      0,      24,     uint8_t(key[0]), uint8_t(key[1]),
                                   uint8_t(key[2]), uint8_t(key[3]), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                   uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
        image.insert(image.end(), child, child + 24);
    }
    // There are twelve pairs because this configuration has no B frames and so leaves out snrn.
    ASSERT_EQ(config.pairCount, count);
    QTAtomContainer c = UQTUtils::CreateH264CompressorSettings(config.pairs, config.pairCount);
    ASSERT_NE(c, nullptr);
    // The sizes must agree before the next line copies image.size() bytes out of the handle.
    ASSERT_EQ(GetHandleSize(c), Size(image.size()));
    EXPECT_EQ(std::vector<uint8_t>(*c, *c + image.size()), image);
    QTDisposeAtomContainer(c);
}

TEST(H264EncoderSourcePictureTest, LayoutOfTheKinds)
{
    struct Case {
        int32_t kind, width, height, stride;
    };
    // The expected strides are widths rounded up to 16, times 1, 2 and 4: 641 gives 656 and 1312,
    // and 100 gives 112 x 4 = 448.
    for (const Case& c : {Case{1, 641, 481, 656}, Case{2, 641, 481, 1312}, Case{3, 100, 10, 448}}) {
        SCOPED_TRACE(c.kind);
        EncoderSourcePicture p;
        // Filling the record with a pattern first shows that allocation sets the fields itself and
        // does not count on a cleared record.
        std::memset(&p, 0x5A, sizeof p);
        ASSERT_TRUE(AllocateSourcePicture(&p, c.kind, c.width, c.height));
        EXPECT_EQ(p.stride, c.stride);
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.displayTime, 0);
        if (c.kind == 1) {
            // The height rounds up too, from 481 to 496, so luma takes 656 x 496 = 325376 bytes.
            // Each chroma plane is a quarter of that, which puts Cr at 5/4 of the luma size and
            // the end of the picture at 3/2.
            const size_t luma = size_t(c.stride) * 496;
            ASSERT_NE(p.plane, nullptr);
            EXPECT_EQ(p.cbPlane, p.plane + luma);
            EXPECT_EQ(p.crPlane, p.plane + luma * 5 / 4);
            // The whole block, spare included, is ours and zero-filled.
            for (size_t i = 0; i < luma * 3 / 2 + 4096; i += 997)
                ASSERT_EQ(p.plane[i], 0);
        } else {
            // The other two kinds get a stride but no planes of their own.
            EXPECT_EQ(p.plane, nullptr);
        }
        ReleaseSourcePicture(&p);
        EXPECT_EQ(p.plane, nullptr);
        // Release resets the kind as well as the pointer, leaving the record marked as empty.
        EXPECT_EQ(p.kind, 0);
    }
}

// Gives each test a freshly initialised context that is not yet open, so that a test can change
// fields such as pairFields before opening it.
class H264EncoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EnterMovies(), noErr);
        ASSERT_TRUE(IsH264CompressorAvailable()) << "the H.264 compressor is not registered";
        ctx = std::make_unique<H264EncoderContext>();
        ASSERT_TRUE(H264EncoderInit(ctx.get()));
    }
    void TearDown() override
    {
        // The pointer is still null when SetUp stopped at one of its first two checks.
        if (ctx)
            H264EncoderDispose(ctx.get());
    }
    std::unique_ptr<H264EncoderContext> ctx;
};

// A view of one NAL unit inside somebody else's bytes; the vector it was split from must outlive
// it.
struct NAL {
    const uint8_t* p;
    int32_t size;
    // The low five bits of the header byte hold the type; 5 is an IDR slice, 7 and 8 are the
    // parameter sets.
    int type() const { return p[0] & 0x1F; }
};

// The NAL units of one unit in either framing (our Annex B always uses 4-byte start codes).
std::vector<NAL> SplitNALs(const std::vector<uint8_t>& b)
{
    std::vector<NAL> nals;
    size_t i = 0;
    // Four bytes of prefix and at least one byte of content must remain.
    while (i + 4 < b.size()) {
        // The framing is told from the four bytes themselves: the value 1 is a start code and
        // anything else is a length. A length-prefixed unit must therefore not hold a NAL of one
        // byte.
        const uint32_t n = uint32_t(b[i]) << 24 | uint32_t(b[i + 1]) << 16 | uint32_t(b[i + 2]) << 8 | b[i + 3];
        if (n == 1) {   // a start code: the unit runs to the next one
            size_t j = i + 4;
            while (j + 4 <= b.size() && !(b[j] == 0 && b[j + 1] == 0 && b[j + 2] == 0 && b[j + 3] == 1))
                j++;
            // No further start code was found, so the search stopped three bytes short of the end;
            // the last NAL takes those bytes too.
            if (j + 4 > b.size())
                j = b.size();
            nals.push_back({b.data() + i + 4, int32_t(j - i - 4)});
            i = j;
        } else {
            // A length of zero or one that runs past the end stops the split, and the caller gets
            // the NALs found so far.
            if (n == 0 || n > b.size() - i - 4)
                break;
            nals.push_back({b.data() + i + 4, int32_t(n)});
            i += 4 + n;
        }
    }
    return nals;
}

// Works on a copy, since the conversion overwrites its input and callers still need the original
// framing. A failed conversion is recorded but does not stop the test.
std::vector<uint8_t> ToAnnexB(const std::vector<uint8_t>& unit, bool annexB)
{
    std::vector<uint8_t> b = unit;
    if (!annexB) {
        EXPECT_EQ(ConvertAVCLengthPrefixedToAnnexB(b.data(), b.data(), int32_t(b.size())), int32_t(b.size()));
    }
    return b;
}

// Parses bytes into the record that already holds the stream's parameter sets.
void ParseInto(const std::vector<uint8_t>& annexB, AVCStreamInfo* info)
{
    // The parser gets 256 more bytes after the unit; being 0xFF, they cannot form a start code.
    // Units after the first often carry no parameter sets, which is why the record is passed in
    // and kept from call to call.
    std::vector<uint8_t> padded = annexB;
    padded.resize(padded.size() + 256, 0xFF);
    (void)ParseAVCStreamInfo(padded.data(), int32_t(padded.size()), info);
}

// Whether the primary_pic_type of the delimiter allows slice_type (0 to 4).
bool Covers(int primaryPicType, int sliceType)
{
    static const char* const kAllowed[] = {"2", "02", "012", "4", "34", "234", "01234", "01234"};
    return std::strchr(kAllowed[primaryPicType & 7], '0' + sliceType % 5) != nullptr;
}

// Parses the units in output order with one shared record and compares each with its recorded
// times, then checks the parameter sets and the decoder configuration. The context must still be
// open, because its reordering flag and configuration are read here.
void CheckStream(const EncodeCase& c, H264EncoderContext& ctx, const std::vector<Unit>& units, int pictures)
{
    ASSERT_EQ(int(units.size()), pictures);
    auto info = std::make_unique<AVCStreamInfo>();
    // The frame duration in 90 kHz ticks: 3003 at 29.97 and 3600 at 25.
    const double t = std::lround(c.frameRate * 1000) == 29970 ? 3003.0 : 90000.0 / c.frameRate;
    int64_t lastIDR = -1;
    bool sawReorderedDelay = false;
    for (size_t u = 0; u < units.size(); u++) {
        SCOPED_TRACE(u);
        const Unit& unit = units[u];
        // A unit starts with a delimiter NAL of two bytes, so the length-prefixed form begins with
        // the length 2.
        const std::vector<uint8_t> prefix = c.annexB ? std::vector<uint8_t>{0, 0, 0, 1} : std::vector<uint8_t>{0, 0, 0, 2};
        ASSERT_GE(unit.bytes.size(), 6u);
        EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), unit.bytes.begin()));
        ASSERT_EQ(unit.bytes[4], 0x09);
        if (unit.frameType == 1) {
            EXPECT_EQ(unit.bytes[5], 0x10);
        }
        const std::vector<uint8_t> annexB = ToAnnexB(unit.bytes, c.annexB);
        const std::vector<NAL> nals = SplitNALs(unit.bytes);
        int sps = 0, pps = 0, bp = 0, pt = 0, firstSlice = 0;
        for (const NAL& n : nals) {
            sps += n.type() == 7;
            pps += n.type() == 8;
            // The byte after the header is the type of the first message: 0 is a buffering period
            // and 1 a picture timing.
            if (n.type() == 6) {
                bp += n.p[1] == 0;
                pt += n.p[1] == 1;
            }
            if (!firstSlice && n.type() >= 1 && n.type() <= 5)
                firstSlice = n.type();
        }
        EXPECT_EQ(sps, unit.frameType == 1 ? 1 : 0);
        EXPECT_EQ(pps, unit.frameType == 1 ? 1 : 0);
        // The buffering period goes with IDR pictures, whereas the parameter sets above follow
        // frameType. An IDR picture must have frameType 1, but the reverse is not demanded.
        EXPECT_EQ(bp, firstSlice == 5 ? 1 : 0);
        if (firstSlice == 5) {
            EXPECT_EQ(unit.frameType, 1);
        }
        EXPECT_EQ(pt, 1);
        ParseInto(annexB, info.get());
        // The first unit has to bring the sequence parameter set, since the slice headers below
        // cannot be read without its field sizes.
        ASSERT_TRUE(info->found & kAVCFoundSPS);
        // Every slice's type is one the delimiter announces.
        AVCSliceParsingParameters params{info->sps.log2_max_frame_num_minus4 + 4, info->sps.frame_mbs_only_flag,
                                         info->sps.separate_colour_plane_flag};
        for (const NAL& n : nals) {
            if (n.type() < 1 || n.type() > 5)
                continue;
            // Starts after the NAL header byte; a slice shorter than the window leaves zeros at
            // its end.
            uint8_t window[32] = {};
            std::memcpy(window, n.p + 1, std::min<size_t>(32, size_t(n.size - 1)));
            int32_t firstMb = 0, structure = 0;
            const int32_t sliceType = PeekAVCSliceType(window, &params, &firstMb, &structure);
            ASSERT_GE(sliceType, 0);
            EXPECT_TRUE(Covers(unit.bytes[5] >> 5, sliceType)) << int(unit.bytes[5]) << " slice " << sliceType;
        }
        // The picture timing follows the recorded times.
        const int64_t display = unit.displayTime + 0;   // the first display time is 0
        const int64_t decode = unit.decodeTime;
        if (lastIDR == -1)
            lastIDR = decode;
        // Dividing by 300 gives 90 kHz ticks, and twice that over t gives fields. At 25 frames, a
        // unit decoded two frames after the last IDR is 2160000 ticks later: 2 x 2160000 / 300 /
        // 3600 = 4.
        const int32_t cpb = int32_t(std::lround(2.0 * double(decode - lastIDR) / 300 / t));
        // With reordering the stream adds one frame, or two fields, to the delay. A picture shown
        // two frames after its decode time then has 4 + 2 = 6, the value looked for below.
        const int32_t dpb = int32_t(std::lround(2.0 * double(display - decode) / 300 / t)) + (ctx.reordering ? 2 : 0);
        EXPECT_EQ(info->pictureTiming.cpb_removal_delay, cpb);
        EXPECT_EQ(info->pictureTiming.dpb_output_delay, dpb);
        EXPECT_EQ(info->pictureTiming.pic_struct, 0);
        if (ctx.reordering && display - decode == int64_t(2 * t * 300))
            sawReorderedDelay = info->pictureTiming.dpb_output_delay == 6;
        // Updated after the comparison, because the removal delay of an IDR picture itself still
        // counts from the IDR before it.
        if (firstSlice == 5)
            lastIDR = decode;
        // The frame number: the output count plus the display delay in decode steps.
        if (u > 0) {
            // The distance between the last two decode times serves as the step. For unit 4 shown
            // two steps after decoding, the number is 4 + 2 = 6; equal decode times add nothing,
            // which also avoids a division by zero.
            const int64_t step = decode - units[u - 1].decodeTime;
            EXPECT_EQ(unit.frameNumber, int32_t(u) + (step ? int32_t(std::lround(double(display - decode) / step)) : 0));
        } else {
            EXPECT_EQ(unit.frameNumber, 1);
        }
    }
    if (ctx.reordering) {
        // Guards against the delay check passing on a stream in which no picture was really moved.
        EXPECT_TRUE(sawReorderedDelay);
    }
    // The stream's sequence parameter set carries the rewritten timing and HRD.
    const AVCVUIParameters& vui = info->sps.vui;
    const bool ntsc = std::lround(c.frameRate * 1000) == 29970;
    EXPECT_EQ(vui.timing_info_present_flag, 1);
    // The scale counts fields in hundredths: 5994 over 100 is 59.94 fields a second, and 25 frames
    // give 5000 over 100, or 50 fields.
    EXPECT_EQ(vui.time_scale, ntsc ? 5994u : unsigned(std::lround(c.frameRate)) * 200);
    EXPECT_EQ(vui.num_units_in_tick, 100u);
    EXPECT_EQ(vui.fixed_frame_rate_flag, 1);
    EXPECT_EQ(vui.pic_struct_present_flag, 1);
    EXPECT_EQ(vui.nal_hrd_parameters_present_flag, 1);
    EXPECT_EQ(vui.vcl_hrd_parameters_present_flag, 0);
    // So does the decoder configuration.
    ASSERT_GT(ctx.decoderConfigLength, 0);
    uint8_t annexB[2048];
    // The whole buffer goes to the parser below, so the part behind the converted sets must not
    // look like another start code.
    std::memset(annexB, 0xFF, sizeof annexB);
    ASSERT_GT(AVCConfigToAnnexB(ctx.decoderConfig, ctx.decoderConfigLength, annexB, sizeof annexB), 0);
    auto config = std::make_unique<AVCStreamInfo>();
    ASSERT_EQ(ParseAVCStreamInfo(annexB, sizeof annexB, config.get()), 0);
    EXPECT_EQ(config->sps.vui.time_scale, vui.time_scale);
    EXPECT_EQ(config->sps.vui.num_units_in_tick, 100u);
    EXPECT_EQ(config->sps.vui.nal_hrd_parameters_present_flag, 1);
    EXPECT_EQ(config->width, c.width);
    EXPECT_EQ(config->height, c.height);
}

// Pairs both input layouts with both framings, once at a size without reordering and once at a
// size with it.
const EncodeCase kEncodeCases[] = {
    {"640x480 29.97 planar annexB", 640, 480, 29.97f, 2500000, true, true},
    {"640x480 29.97 packed length-prefixed", 640, 480, 29.97f, 2500000, false, false},
    {"1280x720 25 packed annexB", 1280, 720, 25, 4000000, false, true},
    {"1280x720 25 planar length-prefixed", 1280, 720, 25, 4000000, true, false},
};

TEST_F(H264EncoderTest, EverythingComesOutAsCompleteUnits)
{
    for (const EncodeCase& c : kEncodeCases) {
        SCOPED_TRACE(c.name);
        // One context runs through the four cases, so this also checks that it can be initialised
        // and opened again after being disposed.
        H264EncoderDispose(ctx.get());
        ASSERT_TRUE(H264EncoderInit(ctx.get()));
        const VideoCodecSettings s = SettingsFor(c);
        ASSERT_EQ(H264EncoderOpen(ctx.get(), &s), noErr);
        EXPECT_EQ(ctx->inputKind, c.planarInput ? 1 : 2);
        EXPECT_EQ(ctx->outputKind, c.annexB ? 2 : 1);
        // Of these cases, the 1280-wide ones get B frames by default.
        EXPECT_EQ(bool(ctx->reordering), c.width == 1280);
        const std::vector<Unit> units = EncodeAll(*ctx, c, 60);
        CheckStream(c, *ctx, units, 60);
        // As many pictures went in as came out, so the drain left nothing behind.
        EXPECT_EQ(ctx->inputCount, 60);
        EXPECT_EQ(ctx->outputCount, 60);
    }
}

TEST_F(H264EncoderTest, FirstUnitCarriesTheClockTimestamp)
{
    const EncodeCase c{"clock", 320, 240, 29.97f, 1000000, false, true};
    const VideoCodecSettings s = SettingsFor(c);
    ASSERT_EQ(H264EncoderOpen(ctx.get(), &s), noErr);
    // Sets the clock after opening and before the first picture: 10925 seconds x 90000 plus 12
    // frames x 3003 is 983286036 ticks, which reads as 3:02:05 and frame 12.
    ctx->displayTime = int64_t(3 * 3600 + 2 * 60 + 5) * 90000 + 12 * 3003;
    const std::vector<Unit> units = EncodeAll(*ctx, c, 3);
    ASSERT_EQ(units.size(), 3u);
    auto info = std::make_unique<AVCStreamInfo>();
    ParseInto(units[0].bytes, info.get());
    const AVCClockTimestamp& ct = info->pictureTiming.clock[0];
    EXPECT_EQ(ct.clock_timestamp_flag, 1);
    EXPECT_EQ(ct.full_timestamp_flag, 1);
    EXPECT_EQ(ct.nuit_field_based_flag, 1);
    EXPECT_EQ(ct.hours_value, 3);
    EXPECT_EQ(ct.minutes_value, 2);
    EXPECT_EQ(ct.seconds_value, 5);
    EXPECT_EQ(ct.n_frames, 12);
    EXPECT_EQ(units[0].displayTime, 0);   // relative to the first unit
    EXPECT_EQ(units[0].frameNumber, 1);
    ParseInto(units[1].bytes, info.get());
    // One picture later the frame count moves on by one within the same second.
    EXPECT_EQ(info->pictureTiming.clock[0].n_frames, 13);
}

// Collects the frames of a second session so that they can be handed to an encoder all at once.
OSStatus Keep(void* refCon, ICMCompressionSessionRef, OSStatus, ICMEncodedFrameRef frame, void*)
{
    // The extra reference keeps the frame alive after the callback and after its session is gone;
    // whoever calls CaptureFrames has to release it.
    static_cast<std::vector<ICMEncodedFrameRef>*>(refCon)->push_back(ICMEncodedFrameRetain(frame));
    return noErr;
}

// Frames of a 320x240 session of its own, all delivered, retained for the caller.
// With reorder, P frames and two B frames between them.
std::vector<ICMEncodedFrameRef> CaptureFrames(int count, bool reorder = false)
{
    // The callback appends to this vector through the record below, so the session must finish
    // before the vector is returned.
    std::vector<ICMEncodedFrameRef> frames;
    ICMEncodedFrameOutputRecord record{Keep, &frames, nullptr};
    ICMCompressionSessionOptionsRef options = nullptr;
    if (reorder && ICMCompressionSessionOptionsCreate(nullptr, &options) == noErr) {
        (void)ICMCompressionSessionOptionsSetAllowTemporalCompression(options, true);
        (void)ICMCompressionSessionOptionsSetAllowFrameReordering(options, true);
        (void)ICMCompressionSessionOptionsSetMaxKeyFrameInterval(options, 25);
    }
    ICMCompressionSessionRef other = nullptr;
    const OSStatus created =
        ICMCompressionSessionCreate(nullptr, 320, 240, FourCC("avc1"), 90000, options, nullptr, &record, &other);
    if (options)
        ICMCompressionSessionOptionsRelease(options);
    // Failure to create a session gives an empty list, and an encoding error a shorter one; the
    // callers check the count before using the frames.
    if (created)
        return frames;
    for (int i = 0; i < count; i++) {
        CVPixelBufferRef b = nullptr;
        if (CVPixelBufferPoolCreatePixelBuffer(nullptr, ICMCompressionSessionGetPixelBufferPool(other), &b))
            break;
        // The row length is asked of the buffer, since its rows may be longer than the 640 bytes
        // of picture data.
        Draw2vuy(static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(b)), int32_t(CVPixelBufferGetBytesPerRow(b)), 320,
                 240, i);
        // Each frame lasts 3600 ticks of the 90000 scale, which is 25 frames a second.
        const OSStatus err = ICMCompressionSessionEncodeFrame(
            other, b, i * 3600, 3600, kICMValidTime_DisplayTimeStampIsValid | kICMValidTime_DisplayDurationIsValid,
            nullptr, nullptr, nullptr);
        CVPixelBufferRelease(b);
        if (err)
            break;
    }
    (void)ICMCompressionSessionCompleteFrames(other, true, 0, 0);
    // Completing the frames first makes the session deliver those it still holds; the retained
    // frames do not depend on it afterwards.
    ICMCompressionSessionRelease(other);
    return frames;
}

TEST_F(H264EncoderTest, AShortOutputAreaLosesThatUnitOnly)
{
    const EncodeCase c{"short", 320, 240, 25, 1000000, false, false};
    const VideoCodecSettings s = SettingsFor(c);
    ASSERT_EQ(H264EncoderOpen(ctx.get(), &s), noErr);
    std::vector<ICMEncodedFrameRef> frames = CaptureFrames(6);
    ASSERT_EQ(frames.size(), 6u);
    for (ICMEncodedFrameRef f : frames) {
        // Calls the session's output callback directly. The test drops its own reference on the
        // next line, before any unit is collected.
        EXPECT_EQ(EncodedFrameOutput(ctx.get(), ctx->session, noErr, f, nullptr), noErr);
        ICMEncodedFrameRelease(f);
    }
    std::vector<uint8_t> out(1 << 20);
    // Six units are made at once; the first is handed out now.
    ASSERT_GT(H264EncoderEncode(ctx.get(), nullptr, out.data(), int32_t(out.size())), 0);
    ASSERT_GE(ctx->readyUnits.size(), 3u);
    // The unit handed out stays at index 0 until the next call, so index 1 is the one about to be
    // lost and index 2 the one that should follow.
    const EncodedUnitBuffer* next = ctx->readyUnits[1];
    // The expected bytes are copied now, because the next calls take units off the queue.
    const std::vector<uint8_t> after(ctx->readyUnits[2]->data.get(),
                                     ctx->readyUnits[2]->data.get() + ctx->readyUnits[2]->length);
    // One byte too few: the call returns 0 and the unit is given up, not kept for another try.
    EXPECT_EQ(H264EncoderEncode(ctx.get(), nullptr, out.data(), next->length - 1), 0);
    const int32_t n = H264EncoderEncode(ctx.get(), nullptr, out.data(), int32_t(out.size()));
    // A call with enough room must return the third unit, not the second one again.
    ASSERT_EQ(n, int32_t(after.size()));
    EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + n), after);
}

TEST_F(H264EncoderTest, MoreFramesThanSlotsAtOnceAllComeOutInOrder)
{
    const EncodeCase c{"burst", 320, 240, 25, 1000000, false, true};
    const VideoCodecSettings s = SettingsFor(c);
    ASSERT_EQ(H264EncoderOpen(ctx.get(), &s), noErr);
    std::vector<ICMEncodedFrameRef> frames = CaptureFrames(9);
    ASSERT_EQ(frames.size(), 9u);
    for (ICMEncodedFrameRef f : frames)
        EXPECT_EQ(EncodedFrameOutput(ctx.get(), ctx->session, noErr, f, nullptr), noErr);
    // Nothing has been collected yet, so the nine frames were waiting together and the mark must
    // show them.
    EXPECT_EQ(ctx->slotHighWater, 9);
    std::vector<uint8_t> out(1 << 20);
    std::vector<int64_t> decodeTimes;
    // The limit lies above the nine expected units, so extra units would be caught by the count
    // below.
    for (int guard = 0; guard < 20; guard++) {
        if (H264EncoderEncode(ctx.get(), nullptr, out.data(), int32_t(out.size())) <= 0)
            break;
        decodeTimes.push_back(ctx->readyUnits.front()->decodeTime);
    }
    ASSERT_EQ(decodeTimes.size(), 9u);
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_EQ(decodeTimes[i], ICMEncodedFrameGetDecodeTimeStamp(frames[i]) * 300);
    // The frames are released last because their decode times were needed for the comparison;
    // frame time x 300 gives unit time.
    for (ICMEncodedFrameRef f : frames)
        ICMEncodedFrameRelease(f);
}

TEST_F(H264EncoderTest, FramesFromAnotherThreadAllComeOut)
{
    const EncodeCase c{"thread", 320, 240, 25, 1000000, false, true};
    const VideoCodecSettings s = SettingsFor(c);
    ASSERT_EQ(H264EncoderOpen(ctx.get(), &s), noErr);
    std::vector<ICMEncodedFrameRef> frames = CaptureFrames(12);
    ASSERT_EQ(frames.size(), 12u);
    // The session's own thread hands frames over while the caller collects.
    std::thread session([&] {
        // Errors are dropped here; a lost frame shows up as a missing decode time after the join.
        for (ICMEncodedFrameRef f : frames)
            (void)EncodedFrameOutput(ctx.get(), ctx->session, noErr, f, nullptr);
    });
    std::vector<uint8_t> out(1 << 20);
    std::vector<int64_t> decodeTimes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A return of 0 just means that nothing is ready at this moment, so the loop runs until the
    // count is reached or 30 seconds have passed.
    while (decodeTimes.size() < frames.size() && std::chrono::steady_clock::now() < deadline) {
        if (H264EncoderEncode(ctx.get(), nullptr, out.data(), int32_t(out.size())) > 0)
            decodeTimes.push_back(ctx->readyUnits.front()->decodeTime);
    }
    // Must come before the checks: a failed one returns from the test, and a thread still joinable
    // would end the program when destroyed.
    session.join();
    ASSERT_EQ(decodeTimes.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_EQ(decodeTimes[i], ICMEncodedFrameGetDecodeTimeStamp(frames[i]) * 300);
    for (ICMEncodedFrameRef f : frames)
        ICMEncodedFrameRelease(f);
}

TEST_F(H264EncoderTest, OutputDelayCountsFieldsOfTheDisplayDelay)
{
    // A context without reordering fed frames that were reordered: delays of two frame durations give 4.
    const EncodeCase c{"delay", 320, 240, 25, 1000000, false, true};
    const VideoCodecSettings s = SettingsFor(c);
    ASSERT_EQ(H264EncoderOpen(ctx.get(), &s), noErr);
    // Without reordering the encoder adds no extra frame to the delay, so the plain factor of two
    // can be tested.
    ASSERT_EQ(ctx->reordering, 0);
    // The parameter sets of this context's own session describe the stream the frames are read with.
    std::vector<uint8_t> packed(320 * 2 * 240), out(1 << 20);
    // One picture of its own makes the encoder store its parameter sets. They are kept
    // length-prefixed, hence the conversion before they are parsed.
    Draw2vuy(packed.data(), 640, 320, 240, 0);
    (void)H264EncoderEncode(ctx.get(), packed.data(), out.data(), int32_t(out.size()));
    ASSERT_GT(ctx->parameterSetsLength, 0);
    auto info = std::make_unique<AVCStreamInfo>();
    ParseInto(ToAnnexB(std::vector<uint8_t>(ctx->parameterSets, ctx->parameterSets + ctx->parameterSetsLength), false),
              info.get());
    ASSERT_TRUE(info->found & kAVCFoundSPS);
    std::vector<ICMEncodedFrameRef> frames = CaptureFrames(8, true);
    ASSERT_EQ(frames.size(), 8u);
    for (ICMEncodedFrameRef f : frames)
        (void)EncodedFrameOutput(ctx.get(), ctx->session, noErr, f, nullptr);
    std::map<int64_t, int32_t> delayByDistance;   // display - decode, in frame durations -> dpb_output_delay
    for (int guard = 0; guard < 20; guard++) {
        const int32_t n = H264EncoderEncode(ctx.get(), nullptr, out.data(), int32_t(out.size()));
        if (n <= 0)
            break;
        const EncodedUnitBuffer* unit = ctx->readyUnits.front();
        ParseInto(std::vector<uint8_t>(out.data(), out.data() + n), info.get());
        // Unit display times are relative to the first unit, so the base is added back before
        // comparing with the decode time.
        const int64_t distance = unit->displayTime + ctx->baseDisplayTime - unit->decodeTime;
        // Counts whole frame durations of 3600 x 300 = 1080000 ticks; a distance of 2160000 is
        // entered under 2.
        if (distance % (3600 * 300) == 0)
            delayByDistance[distance / (3600 * 300)] = info->pictureTiming.dpb_output_delay;
    }
    // The captured frames must contain a delay of two frames, or the loop below would have nothing
    // telling to check.
    ASSERT_EQ(delayByDistance.count(2), 1u);
    EXPECT_EQ(delayByDistance[2], 4);
    for (const auto& [distance, delay] : delayByDistance)
        EXPECT_EQ(delay, 2 * distance) << distance;
    for (ICMEncodedFrameRef f : frames)
        ICMEncodedFrameRelease(f);
}

TEST_F(H264EncoderTest, PairedFieldsMakeOneUnitOfTwo)
{
    const EncodeCase c{"fields", 320, 240, 25, 1000000, false, true};
    const VideoCodecSettings s = SettingsFor(c);
    // Has to be set before the encoder is opened and fed.
    ctx->pairFields = 1;
    ASSERT_EQ(H264EncoderOpen(ctx.get(), &s), noErr);
    const std::vector<Unit> units = EncodeAll(*ctx, c, 4);
    // Four pictures make two units, because each pair is handed out as one.
    ASSERT_EQ(units.size(), 2u);
    auto info = std::make_unique<AVCStreamInfo>();
    for (size_t u = 0; u < units.size(); u++) {
        SCOPED_TRACE(u);
        const std::vector<uint8_t>& b = units[u].bytes;
        // Split at the second delimiter.
        size_t second = 0;
        // Starts behind the first delimiter, which takes bytes 0 to 5, and looks for a start code
        // followed by the delimiter's header byte.
        for (size_t i = 6; i + 5 < b.size(); i++)
            if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1 && b[i + 4] == 0x09) {
                EXPECT_EQ(second, 0u) << "a third delimiter";
                second = i;
            }
        ASSERT_GT(second, 0u);
        const std::vector<uint8_t> first(b.begin(), b.begin() + long(second)), last(b.begin() + long(second), b.end());
        ParseInto(first, info.get());
        // The values 1 and 2 mark a top field and a bottom field, so the order inside the pair is
        // checked too.
        EXPECT_EQ(info->pictureTiming.pic_struct, 1);
        ParseInto(last, info.get());
        EXPECT_EQ(info->pictureTiming.pic_struct, 2);
        int secondSPS = 0;
        for (const NAL& n : SplitNALs(last))
            secondSPS += n.type() == 7 || n.type() == 8;
        // Parameter sets belong to the first field of the pair; repeating them in the second would
        // split the unit for a reader.
        EXPECT_EQ(secondSPS, 0);
        int firstSPS = 0;
        for (const NAL& n : SplitNALs(first))
            firstSPS += n.type() == 7;
        EXPECT_EQ(firstSPS, units[u].frameType == 1 ? 1 : 0);
    }
    EXPECT_EQ(units[0].frameType, 1);
}

TEST_F(H264EncoderTest, StopWhileTheSessionHoldsFramesKeepsNothing)
{
    const EncodeCase c{"stop", 1280, 720, 25, 4000000, false, true};
    const VideoCodecSettings s = SettingsFor(c);
    ASSERT_EQ(H264EncoderOpen(ctx.get(), &s), noErr);
    // One row of 1280 packed pixels takes 2560 bytes.
    std::vector<uint8_t> packed(1280 * 2 * 720), out(1 << 21);
    int outputs = 0;
    for (int i = 0; i < 5; i++) {
        Draw2vuy(packed.data(), 2560, 1280, 720, i);
        outputs += H264EncoderEncode(ctx.get(), packed.data(), out.data(), int32_t(out.size())) > 0;
    }
    // B frames hold pictures back: the session still has some.
    ASSERT_LT(ctx->outputCount, 5);
    // Remembers the count before stopping, so that frames delivered while the session shuts down
    // would be noticed.
    const int32_t collected = ctx->outputCount;
    StopCompressionSession(ctx.get());
    EXPECT_EQ(ctx->session, nullptr);
    EXPECT_EQ(ctx->sessionActive, 0);
    for (const EncoderFrameSlot& slot : ctx->slots)
        EXPECT_FALSE(slot.inUse);
    EXPECT_TRUE(ctx->overflowFrames.empty());
    EXPECT_EQ(ctx->outputCount, collected);
    // With the session gone a drain call returns 0 rather than waiting for frames.
    EXPECT_EQ(H264EncoderEncode(ctx.get(), nullptr, out.data(), int32_t(out.size())), 0);
    // A frame counts as output once the encoder has made its unit, which can be before the unit is
    // handed to the caller.
    EXPECT_LE(outputs, collected);

    // Dispose straight away, with frames in the session and units waiting: nothing is left behind.
    H264EncoderContext other{};
    ASSERT_TRUE(H264EncoderInit(&other));
    ASSERT_EQ(H264EncoderOpen(&other, &s), noErr);
    for (int i = 0; i < 5; i++) {
        Draw2vuy(packed.data(), 2560, 1280, 720, i);
        (void)H264EncoderEncode(&other, packed.data(), out.data(), int32_t(out.size()));
    }
    // Confirms that the second context also still has pictures inside its session when it is
    // disposed.
    ASSERT_LT(other.outputCount, 5);
    H264EncoderDispose(&other);
    EXPECT_EQ(other.session, nullptr);
    EXPECT_TRUE(other.allUnits.empty());
}

TEST_F(H264EncoderTest, OpenRefusesMissingSettingsAndEncodeWithoutSessionGivesNothing)
{
    EXPECT_EQ(H264EncoderOpen(ctx.get(), nullptr), -50);
    uint8_t out[64];
    // The refused open has left no session, and encoding must cope with that.
    EXPECT_EQ(H264EncoderEncode(ctx.get(), nullptr, out, sizeof out), 0);
    // Kind 3 is known to AllocateSourcePicture but is not accepted as encoder input.
    ctx->inputKind = 3;
    EXPECT_EQ(ValidateEncoderKinds(ctx.get()), -50);
    ctx->inputKind = 1;
    // The input kind is valid again here, so the refusal comes from the output kind.
    ctx->outputKind = 0;
    EXPECT_EQ(ValidateEncoderKinds(ctx.get()), -50);
    ctx->outputKind = 1;
    EXPECT_EQ(ValidateEncoderKinds(ctx.get()), noErr);
    // A width of 321 cannot be split into pixel pairs; the open must fail and leave no session
    // half set up.
    VideoCodecSettings odd = SettingsFor({"odd", 321, 240, 25, 1000000, false, true});
    EXPECT_NE(H264EncoderOpen(ctx.get(), &odd), noErr);
    EXPECT_EQ(ctx->session, nullptr);
    // Looking the compressor up twice must give the same component.
    EXPECT_EQ(FindH264Compressor(), FindH264Compressor());
}

}   // namespace
