// The encoder's streams read by third-party tools: ffprobe counts the frames and reads the rate, ffmpeg
// decodes them without a complaint and mediainfo names the profile and level.

#include "H264EncoderFixtures.h"
#include "MediaFixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

using namespace h264_encoder_test;

namespace {

// One encode together with the text that the tools should report for it.
struct OracleCase {
    EncodeCase encode;
    const char* rate;
    const char* profile;
};

// The expected rates follow from the stream's timing, where a frame is two ticks of 100 units:
// 5994 / 200 is 2997/100 and 5000 / 200 is 25/1.
const OracleCase kCases[] = {
    {{"640x480 29.97 planar annexB", 640, 480, 29.97f, 2500000, true, true}, "2997/100", "Baseline@L3"},
    {{"1280x720 25 packed length-prefixed", 1280, 720, 25, 4000000, false, false}, "25/1", "Main@L3.1"},
};

bool WriteStream(const std::string& path, const std::vector<uint8_t>& stream)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(stream.data(), 1, stream.size(), f) == stream.size();
    // The file is closed first, so that happens after a short write too, and an error while
    // flushing at close also counts as a failure.
    return std::fclose(f) == 0 && written;
}

TEST(H264EncoderOracleTest, ToolsReadTheStream)
{
    if (!mediatest::HaveTool("ffprobe") || !mediatest::HaveTool("ffmpeg") || !mediatest::HaveTool("mediainfo"))
        GTEST_SKIP() << "ffprobe, ffmpeg or mediainfo missing";
    ASSERT_EQ(EnterMovies(), noErr);
    ASSERT_TRUE(IsH264CompressorAvailable()) << "the H.264 compressor is not registered";
    mediatest::FixtureFolder folder;
    for (const OracleCase& c : kCases) {
        SCOPED_TRACE(c.encode.name);
        auto ctx = std::make_unique<H264EncoderContext>();
        ASSERT_TRUE(H264EncoderInit(ctx.get()));
        const VideoCodecSettings s = SettingsFor(c.encode);
        ASSERT_EQ(H264EncoderOpen(ctx.get(), &s), noErr);
        const std::vector<Unit> units = EncodeAll(*ctx, c.encode, 60);
        // The units own their bytes, so the context can go before the checks below, which may
        // leave the test early.
        H264EncoderDispose(ctx.get());
        ASSERT_EQ(units.size(), 60u);
        const std::vector<uint8_t> stream = AnnexBStream(units, c.encode.annexB);
        // AnnexBStream returns nothing when a length-prefixed unit fails to convert, so an empty
        // stream means bad framing.
        ASSERT_FALSE(stream.empty());
        // Both cases use the same path; opening with "wb" empties the previous stream.
        const std::string path = folder.Path("out.h264");
        ASSERT_TRUE(WriteStream(path, stream));

        // With -count_frames ffprobe decodes the stream and counts what comes out, rather than
        // trusting a header.
        const std::string probe = mediatest::RunCapture(
            "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,r_frame_rate "
            "-of default=noprint_wrappers=1 '" + path + "'");
        EXPECT_NE(probe.find("nb_read_frames=60"), std::string::npos) << probe;
        EXPECT_NE(probe.find(std::string("r_frame_rate=") + c.rate), std::string::npos) << probe;
        // The null output discards the pictures, and 2>&1 brings the messages into the captured
        // text. At this log level any text at all is an error report.
        const std::string errors =
            mediatest::RunCapture("ffmpeg -hide_banner -nostdin -v error -i '" + path + "' -f null - 2>&1");
        EXPECT_EQ(errors, "");
        // The single quotes keep the shell away from the semicolon and the percent signs. The tool
        // ends its answer with a line break, which is cut off before comparing.
        const std::string profile = mediatest::RunCapture("mediainfo '--Inform=Video;%Format_Profile%' '" + path + "'");
        // libx264's Baseline streams also meet the constrained subset, which mediainfo names.
        const std::string named = profile.substr(0, profile.find_last_not_of("\r\n") + 1);
        EXPECT_TRUE(named == c.profile || named == std::string("Constrained ") + c.profile) << named;
    }
}

}   // namespace

namespace {

// The pixel aspect is height over width; the stream carries the sample aspect width:height, through its
// table index where it has one (12:11 to 40:33) and as a pair otherwise (16:15).
TEST(H264EncoderOracleTest, TheStreamCarriesThePixelAspectAsked)
{
    if (!mediatest::HaveTool("ffprobe"))
        GTEST_SKIP() << "ffprobe missing";
    ASSERT_EQ(EnterMovies(), noErr);
    ASSERT_TRUE(IsH264CompressorAvailable()) << "the H.264 compressor is not registered";
    struct AspectCase {
        int width, height;   // of the sample aspect
    };
    const AspectCase kAspects[] = {{12, 11}, {10, 11}, {16, 11}, {40, 33}, {16, 15}, {1, 1}};
    mediatest::FixtureFolder folder;
    // Length-prefixed units reach the file through the conversion in AnnexBStream, so both
    // framings are read back.
    for (const bool annexB : {false, true}) {
        for (const AspectCase& a : kAspects) {
            const std::string sar = std::to_string(a.width) + ":" + std::to_string(a.height);
            SCOPED_TRACE(sar + (annexB ? " annexB" : " length-prefixed"));
            const EncodeCase encode{"aspect", 320, 240, 25, 1000000, false, annexB};
            VideoCodecSettings s = SettingsFor(encode);
            // The setting is the inverse of the sample aspect: 12:11 is asked for as 11 / 12,
            // about 0.917.
            s.pixelAspect = float(a.height) / float(a.width);
            auto ctx = std::make_unique<H264EncoderContext>();
            ASSERT_TRUE(H264EncoderInit(ctx.get()));
            ASSERT_EQ(H264EncoderOpen(ctx.get(), &s), noErr);
            // EncodeAll takes just the size and input layout from the case; the aspect reached the
            // encoder through the settings at open.
            const std::vector<Unit> units = EncodeAll(*ctx, encode, 3);
            H264EncoderDispose(ctx.get());
            ASSERT_EQ(units.size(), 3u);
            const std::string path = folder.Path("aspect.h264");
            ASSERT_TRUE(WriteStream(path, AnnexBStream(units, encode.annexB)));
            const std::string probe = mediatest::RunCapture(
                "ffprobe -v error -select_streams v:0 -show_entries stream=sample_aspect_ratio "
                "-of default=noprint_wrappers=1 '" + path + "'");
            // The whole output is compared, so a second line or a reduced or approximated ratio
            // fails.
            EXPECT_EQ(probe, "sample_aspect_ratio=" + sar + "\n");
        }
    }
}

}   // namespace
