// The video probes over hand-built headers.
#include "ts/prober/QSXCodecProbes.h"
#include "ts/prober/QSXProbeSupport.h"

#include "QSXProbeTestSupport.h"

#include <MacTypes.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace {

using probetest::BitWriter;

// What Build writes. The defaults describe interlaced 720x576 at 25 frames/s, 16:9, with all
// extensions present, and each case changes just the fields it tests.
struct MPEG2Stream {
    // Aspect and rate are the header's codes: 3 is 16:9 and 3 is 25 frames/s. The bit rate counts
    // units of 400 bit/s, so 15000 gives 6000000.
    uint32_t width = 720, height = 576, aspect = 3, rateCode = 3, bitRateValue = 15000;
    bool sequenceExtension = true;
    uint32_t progressiveSequence = 0, chromaFormat = 1;
    bool displayExtension = true;
    // When empty, the display extension is written with its colour flag at 0 and the three bytes
    // are left out.
    std::optional<std::array<uint32_t, 3>> colour;   // primaries, transfer, matrix
    // Narrower than the coded width, so the display size shows in the result: 540 * 0.5625 / 576 =
    // 0.527 instead of 0.703 for 720.
    uint32_t displayWidth = 540, displayHeight = 576;
    bool pictureCodingExtension = true;
    uint32_t pictureStructure = 3, topFieldFirst = 1, repeatFirstField = 0, progressiveFrame = 0;
    bool junkFirst = false;
};

// Writes the parts in stream order: sequence header, its extensions, group, picture, picture
// extension, slice. The sequence extensions must stand before the picture, since the place of an
// extension tells what it extends.
std::vector<uint8_t> Build(const MPEG2Stream& s)
{
    BitWriter w;
    // These nine bytes put the real header at offset 9, which is the result the case expects. The
    // probe has to go on searching after the refused header.
    if (s.junkFirst)
        w.Bytes({0x00, 0x00, 0x01, 0xB3, 0x00, 0x00, 0x00, 0x00, 0x47});   // a sequence header of size 0
    // The fields of this line and the next fill 32 bits each, so start code and header take 12
    // bytes, the least the probe accepts.
    w.StartCode(0xB3).Put(12, s.width).Put(12, s.height).Put(4, s.aspect).Put(4, s.rateCode);
    w.Put(18, s.bitRateValue).Put(1, 1).Put(10, 112).Put(1, 0).Put(1, 0).Put(1, 0);
    if (s.sequenceExtension) {
        // The 4-bit value after each 0xB5 start code names the extension: 1 sequence, 2 sequence
        // display, 8 picture coding.
        w.StartCode(0xB5).Put(4, 1).Put(8, 0x48).Put(1, s.progressiveSequence).Put(2, s.chromaFormat);
        w.Put(2, 0).Put(2, 0).Put(12, 0).Put(1, 1).Put(8, 0).Put(1, 0).Put(2, 0).Put(5, 0);
    }
    if (s.displayExtension) {
        w.StartCode(0xB5).Put(4, 2).Put(3, 1).Put(1, s.colour ? 1 : 0);
        if (s.colour)
            w.Put(8, (*s.colour)[0]).Put(8, (*s.colour)[1]).Put(8, (*s.colour)[2]);
        // The extension ends inside a byte (8 + 29 = 37 bits without colour), while the start code
        // after it has to begin on a byte boundary.
        w.Put(14, s.displayWidth).Put(1, 1).Put(14, s.displayHeight);
    }
    w.StartCode(0xB8).Bytes({0x00, 0x08, 0x00, 0x40});   // group of pictures
    w.StartCode(0x00).Put(10, 0).Put(3, 1).Put(16, 0xFFFF).Put(3, 0);
    if (s.pictureCodingExtension) {
        w.StartCode(0xB5).Put(4, 8).Put(16, 0xFFFF).Put(2, 0).Put(2, s.pictureStructure);
        w.Put(1, s.topFieldFirst).Put(5, 0).Put(1, s.repeatFirstField).Put(1, 0).Put(1, s.progressiveFrame);
    }
    w.StartCode(0x01).Bytes({0x0A, 0x80});   // first slice
    auto bytes = w.Take();
    // Trailing 0xFF bytes cannot form the 00 00 01 of another start code.
    bytes.resize(bytes.size() + 64, 0xFF);
    return bytes;
}

// What a case expects; result is the offset of the accepted header, or -1 when none is accepted.
struct VideoExpected {
    int32_t result;
    int32_t width, height;
    double pixelAspect, frameRate;
    int32_t bitRate;
    // hasSequenceExtension … progressiveFrame
    std::array<uint8_t, 14> flags;
};

// For a refused stream the loop compares the result, fourcc and width, then moves on; the
// remaining zeros are not looked at.
const VideoExpected kNoVideo = {-1, 0, 0, 0, 0, 0, {}};

TEST(QSXVideoProbesTest, MPEGVideoHandBuilt)
{
    struct Case {
        const char* name;
        MPEG2Stream stream;
        VideoExpected expected;
    };
    // The generic lambda lets each case pass its own lambda; it changes a fresh set of defaults.
    const auto with = [](auto change) {
        MPEG2Stream s;
        change(s);
        return s;
    };
    // The display size counts when it fits inside the coded size and the pels are not square: 721
    // columns or 15 lines fall back to the coded 720. The 1088-line case expects 1080 lines, and
    // its aspect uses them too: 1920 * 0.5625 / 1080 = 1.0. Without a sequence extension the
    // stream is expected as progressive 4:2:0, and the picture extension's values are ignored,
    // while the display size still applies.
    const Case kCases[] = {
        {"576i 16:9 with a 540x576 display", {}, {0, 720, 576, 540 * 0.5625 / 576, 25, 6000000, {1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 3, 1, 0, 0}}},
        {"colour description", with([](auto& s) { s.colour = std::array<uint32_t, 3>{5, 6, 7}; }),
         {0, 720, 576, 540 * 0.5625 / 576, 25, 6000000, {1, 0, 1, 0, 0, 1, 5, 6, 7, 1, 3, 1, 0, 0}}},
        {"display wider than coded", with([](auto& s) { s.displayWidth = 721; }),
         {0, 720, 576, 720 * 0.5625 / 576, 25, 6000000, {1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 3, 1, 0, 0}}},
        {"display of 15 lines", with([](auto& s) { s.displayHeight = 15; }),
         {0, 720, 576, 720 * 0.5625 / 576, 25, 6000000, {1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 3, 1, 0, 0}}},
        {"4:3 display", with([](auto& s) { s.aspect = 2; s.displayWidth = 704; }),
         {0, 720, 576, 704 * 0.75 / 576, 25, 6000000, {1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 3, 1, 0, 0}}},
        {"square pels ignore the display", with([](auto& s) { s.aspect = 1; }),
         {0, 720, 576, 1.0, 25, 6000000, {1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 3, 1, 0, 0}}},
        {"2.21:1", with([](auto& s) { s.aspect = 4; s.displayExtension = false; }),
         {0, 720, 576, 720 / 2.21 / 576, 25, 6000000, {1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 3, 1, 0, 0}}},
        {"MPEG-1 pel aspect 0.9815", with([](auto& s) { s.aspect = 8 + 1; s.sequenceExtension = false; }),
         {0, 720, 576, 0.9815, 25, 6000000, {0, 1, 1, 0, 0, 0, 1, 1, 1, 0, 3, 1, 0, 1}}},
        {"code 12 counts as 4:3", with([](auto& s) { s.aspect = 12; s.displayExtension = false; }),
         {0, 720, 576, 720 * 0.75 / 576, 25, 6000000, {1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 3, 1, 0, 0}}},
        {"1088 lines", with([](auto& s) { s.width = 1920; s.height = 1088; s.displayExtension = false; s.rateCode = 4; }),
         {0, 1920, 1080, 1.0, 30000.0 / 1001, 6000000, {1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 3, 1, 0, 0}}},
        {"progressive field picture", with([](auto& s) { s.progressiveSequence = 1; s.pictureStructure = 1; s.topFieldFirst = 0; s.repeatFirstField = 1; s.progressiveFrame = 1; s.chromaFormat = 2; }),
         {0, 720, 576, 540 * 0.5625 / 576, 25, 6000000, {1, 1, 2, 0, 0, 0, 1, 1, 1, 1, 1, 0, 1, 1}}},
        {"picture extension ignored without a sequence extension", with([](auto& s) { s.sequenceExtension = false; s.rateCode = 8; }),
         {0, 720, 576, 540 * 0.5625 / 576, 60, 6000000, {0, 1, 1, 0, 0, 0, 1, 1, 1, 0, 3, 1, 0, 1}}},
        {"a bad header first", with([](auto& s) { s.junkFirst = true; }),
         {9, 720, 576, 540 * 0.5625 / 576, 25, 6000000, {1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 3, 1, 0, 0}}},
        {"aspect 0", with([](auto& s) { s.aspect = 0; }), kNoVideo},
        {"aspect 15", with([](auto& s) { s.aspect = 15; }), kNoVideo},
        {"rate code 0", with([](auto& s) { s.rateCode = 0; }), kNoVideo},
        {"rate code 9", with([](auto& s) { s.rateCode = 9; }), kNoVideo},
        {"15 pixels wide", with([](auto& s) { s.width = 15; }), kNoVideo},
        {"15 lines", with([](auto& s) { s.height = 15; }), kNoVideo},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto bytes = Build(c.stream);
        QSXVideoInfo info;
        // Filled with a pattern so that a field the probe does not set shows up as a mismatch.
        std::memset(&info, 0xA5, sizeof info);
        // A wrong result ends the whole test here, because the fields below would mean nothing.
        ASSERT_EQ(QSXProbeMPEGVideo(bytes.data(), int32_t(bytes.size()), &info), c.expected.result);
        if (c.expected.result < 0) {
            EXPECT_EQ(info.fourcc, 0u);
            EXPECT_EQ(info.width, 0);
            continue;
        }
        EXPECT_EQ(info.fourcc, FourCC("mpv "));
        EXPECT_EQ(info.PID, 0);
        EXPECT_EQ(info.width, c.expected.width);
        EXPECT_EQ(info.height, c.expected.height);
        EXPECT_DOUBLE_EQ(info.pixelAspect, c.expected.pixelAspect);
        EXPECT_DOUBLE_EQ(info.frameRate, c.expected.frameRate);
        EXPECT_EQ(info.bitRate, c.expected.bitRate);
        // The order must match the flag lists in kCases. In the default case they read: sequence
        // extension 1, progressive 0, chroma 1, overscan 0, full range 0, colour 0, then 1, 1, 1,
        // picture extension 1, structure 3, top field first 1, 0, 0.
        const std::array<uint8_t, 14> flags = {
            info.hasSequenceExtension, info.progressiveSequence, info.chromaFormat, info.overscanInappropriate,
            info.fullRange, info.hasColourDescription, info.colourPrimaries, info.transferCharacteristics,
            info.matrixCoefficients, info.hasPictureCodingExtension, info.pictureStructure, info.topFieldFirst,
            info.repeatFirstField, info.progressiveFrame};
        EXPECT_EQ(flags, c.expected.flags);
    }
}

TEST(QSXVideoProbesTest, MPEGVideoNeedsTwelveBytes)
{
    const auto bytes = Build({});
    QSXVideoInfo info;
    // Four bytes of start code and eight of header are needed, so 11 is refused although the start
    // code itself is there.
    EXPECT_EQ(QSXProbeMPEGVideo(bytes.data(), 11, &info), -1);
    EXPECT_EQ(QSXProbeMPEGVideo(bytes.data(), 12, &info), 0);
    // With nothing after the header the defaults of a plain MPEG-1 stream stay.
    EXPECT_EQ(info.hasSequenceExtension, 0);
    EXPECT_EQ(info.progressiveSequence, 1);
    // The length hides the display extension from the probe, so the aspect is that of the full 720
    // columns, 0.703125.
    EXPECT_DOUBLE_EQ(info.pixelAspect, 720 * 0.5625 / 576);
}

// Frame rates from a duration in 90 kHz ticks: a stream-given divisor that is not finite and positive
// gives 0, not a division by zero.
TEST(QSXVideoProbesTest, FrameRateFromDuration)
{
    // 0, -3600 and NaN are the rows a plain division would fail, giving infinity, -25 and NaN. The
    // infinite durations would come to zero by division too.
    const struct {
        double duration, rate;
    } kCases[] = {{3600, 25}, {3003, 90000.0 / 3003}, {1800, 50}, {0, 0}, {-3600, 0},
                  {std::numeric_limits<double>::infinity(), 0}, {std::numeric_limits<double>::quiet_NaN(), 0},
                  {-std::numeric_limits<double>::infinity(), 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.duration);
        EXPECT_DOUBLE_EQ(QSXFrameRateFromDuration(c.duration), c.rate);
    }
}

}  // namespace
