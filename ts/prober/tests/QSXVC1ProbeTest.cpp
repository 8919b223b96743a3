// The VC-1 probe over sequence headers written by the VC-1 header writer (no VC-1 encoder is at hand).
#include "ts/prober/QSXCodecProbes.h"

#include "parsers/vc1/VC1StreamInfo.h"

#include <MacTypes.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

// Baseline advanced-profile header from which the table cases start: progressive 1080p at 25
// frames/s with a display extension. A change here shifts the expected values of each case built
// on it.
VC1StreamInfo Advanced()
{
    VC1StreamInfo s;
    // The memset gives fields not named below the value 0. COLOR_FORMAT_FLAG is one of them, so
    // the baseline case expects no colour description and 1, 1, 1 for the three colour codes.
    std::memset(&s, 0, sizeof s);
    s.form = 2;
    s.PROFILE = 3;
    s.LEVEL = 3;
    s.COLORDIFF_FORMAT = 1;
    s.FRMRTQ_POSTPROC = 7;
    // The expected bit rates follow (2 * value + 1) * 32000: 31 gives 63 * 32000 = 2016000.
    s.BITRTQ_POSTPROC = 31;
    s.POSTPROCFLAG = 0;
    // Coded sizes are stored as half the size less one: (1920 - 2) / 2 = 959, and 2 * 959 + 2 is
    // 1920 again.
    s.MAX_CODED_WIDTH = (1920 - 2) / 2;
    s.MAX_CODED_HEIGHT = (1080 - 2) / 2;
    s.INTERLACE = 0;
    s.DISPLAY_EXT = 1;
    // Display sizes are stored less one, in whole pixels and not in pairs as the coded sizes are.
    s.DISP_HORIZ_SIZE = 1919;
    s.DISP_VERT_SIZE = 1079;
    s.ASPECT_RATIO_FLAG = 1;
    s.ASPECT_RATIO = 1;
    s.FRAMERATE_FLAG = 1;
    s.FRAMERATEIND = 0;
    s.FRAMERATENR = 2;   // 25000
    s.FRAMERATEDR = 1;   // 1000
    return s;
}

VC1StreamInfo SimpleMain()
{
    VC1StreamInfo s;
    std::memset(&s, 0, sizeof s);
    s.form = 1;
    // This form takes its size in plain pixels, without the halving of the advanced form.
    s.simple.codedWidth = 352;
    s.simple.codedHeight = 288;
    s.simple.PROFILE = 1;   // main
    s.simple.FRMRTQ_POSTPROC = 3;   // 90000 / 14 ticks
    s.simple.BITRTQ_POSTPROC = 15;
    s.simple.LOOPFILTER = 1;
    return s;
}

// Junk, the start code and the written header, then bytes that are no start code.
std::vector<uint8_t> Stream(const VC1StreamInfo& header, size_t junk = 3)
{
    // The writer works in place, so the buffer must be larger than junk, start code and header
    // together. What it leaves untouched stays 0x5A.
    std::vector<uint8_t> bytes(1024, 0x5A);
    BitStream w(bytes.data(), 0, int32_t(bytes.size()));
    w.SkipBytes(int32_t(junk));
    w.WriteUInt32(0x0000010F);
    const int32_t written = WriteVC1SequenceHeader(w, header);
    // Cuts the buffer to 40 filler bytes past the header, which keeps even a stream without junk
    // longer than the 36 bytes RefusedHeaders passes.
    bytes.resize(junk + 4 + size_t(written) + 40, 0x5A);
    return bytes;
}

TEST(QSXVC1ProbeTest, WrittenSequenceHeaders)
{
    struct Case {
        const char* name;
        VC1StreamInfo header;
        int32_t width, height;
        double pixelAspect, frameRate;
        int32_t bitRate;
        uint8_t progressive, chroma, colour, primaries, transfer, matrix;
    };
    // Changes a fresh copy of the baseline, so no case sees the changes of another.
    const auto advanced = [](std::function<void(VC1StreamInfo&)> change) {
        VC1StreamInfo s = Advanced();
        change(s);
        return s;
    };
    const Case kCases[] = {
        {"advanced 1080p25", Advanced(), 1920, 1080, 1.0, 25, 2016000, 1, 1, 0, 1, 1, 1},
        {"advanced interlaced 29.97 with colour",
         advanced([](auto& s) {
             s.INTERLACE = 1;
             // Codes 3 and 2 stand for 30000 and 1001, hence 30000 / 1001 frames/s.
             s.FRAMERATENR = 3;
             s.FRAMERATEDR = 2;
             s.COLOR_FORMAT_FLAG = 1;
             s.COLOR_PRIM = 1;
             s.TRANSFER_CHAR = 1;
             s.MATRIX_COEF = 6;
         }),
         1920, 1080, 1.0, 30000.0 / 1001, 2016000, 0, 1, 1, 1, 1, 6},
        {"advanced 720x576 16:9 by its sizes",
         advanced([](auto& s) {
             s.MAX_CODED_WIDTH = 359;
             s.MAX_CODED_HEIGHT = 287;
             s.ASPECT_RATIO = 15;
             // Stored less one as well. The expected pixelAspect is height over width: 720 *
             // 0.5625 / 576 = 0.703125, which is 45 / 64.
             s.ASPECT_HORIZ_SIZE = 63;   // 64:45 sample aspect
             s.ASPECT_VERT_SIZE = 44;
             s.FRAMERATEIND = 1;
             s.FRAMERATEEXP = 1151;   // 2880000 / 1152 = 2500 ticks: 36 frames a second
         }),
         720, 576, 720 * 0.5625 / 576, 36, 2016000, 1, 1, 0, 1, 1, 1},
        {"advanced 4:2:2 without a display extension",
         advanced([](auto& s) {
             // Without the extension the expected rate comes from FRMRTQ_POSTPROC, 2 + 4 * 5 = 22,
             // and the pixels count as square.
             s.DISPLAY_EXT = 0;
             s.COLORDIFF_FORMAT = 2;
             s.FRMRTQ_POSTPROC = 5;   // 90000 / 22 ticks
             s.BITRTQ_POSTPROC = 10;
         }),
         1920, 1080, 1.0, 22 / 1.0, 672000, 1, 2, 0, 1, 1, 1},
        {"simple/main 352x288", SimpleMain(), 352, 288, 352 * 0.75 / 288, 14, 992000, 1, 1, 0, 1, 1, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto bytes = Stream(c.header);
        QSXVideoInfo info;
        // A field the probe leaves unwritten keeps the 0xA5 pattern and fails its comparison
        // below.
        std::memset(&info, 0xA5, sizeof info);
        // The result is the offset of the start code, here the three junk bytes in front of it.
        ASSERT_EQ(QSXProbeVC1(bytes.data(), int32_t(bytes.size()), &info), 3);
        EXPECT_EQ(info.fourcc, FourCC("WVC1"));
        EXPECT_EQ(info.PID, 0);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_DOUBLE_EQ(info.pixelAspect, c.pixelAspect);
        // 90000 / 22 ticks has no exact double, so the rate gets a tolerance.
        EXPECT_NEAR(info.frameRate, c.frameRate, 1e-9);
        EXPECT_EQ(info.bitRate, c.bitRate);
        EXPECT_EQ(info.hasSequenceExtension, 1);
        EXPECT_EQ(info.progressiveSequence, c.progressive);
        EXPECT_EQ(info.chromaFormat, c.chroma);
        EXPECT_EQ(info.overscanInappropriate, 0);
        EXPECT_EQ(info.fullRange, 0);
        EXPECT_EQ(info.hasColourDescription, c.colour);
        EXPECT_EQ(info.colourPrimaries, c.primaries);
        EXPECT_EQ(info.transferCharacteristics, c.transfer);
        EXPECT_EQ(info.matrixCoefficients, c.matrix);
        EXPECT_EQ(info.hasPictureCodingExtension, 0);
    }
}

TEST(QSXVC1ProbeTest, RefusedHeaders)
{
    QSXVideoInfo info;
    // 14 pixels wide (2 * 6 + 2), and a simple/main header of width 0, which the parser refuses.
    VC1StreamInfo narrow = Advanced();
    narrow.MAX_CODED_WIDTH = 6;
    VC1StreamInfo empty = SimpleMain();
    empty.simple.codedWidth = 0;
    for (const VC1StreamInfo& header : {narrow, empty}) {
        const auto bytes = Stream(header);
        EXPECT_EQ(QSXProbeVC1(bytes.data(), int32_t(bytes.size()), &info), -1);
        // A refused header must also leave the result cleared.
        EXPECT_EQ(info.fourcc, 0u);
        EXPECT_EQ(info.width, 0);
    }
    // The start code needs 36 bytes from it in the buffer.
    const auto bytes = Stream(Advanced(), 0);
    // One byte under the limit fails; at exactly 36 the start code is found at offset 0.
    EXPECT_EQ(QSXProbeVC1(bytes.data(), 35, &info), -1);
    EXPECT_EQ(QSXProbeVC1(bytes.data(), 36, &info), 0);
}

}  // namespace
