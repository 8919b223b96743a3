// ParseMPEG4VideoConfig on m4v streams made by ffmpeg at run time, against ffprobe; every parsed layer
// written back parses to an equal record.
#include "parsers/mpeg4/MPEG4VideoStreamInfo.h"

#include "MediaFixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

namespace {

struct StreamCase {
    const char* name;
    const char* size;
    const char* options;   // ffmpeg output options
    double pixelAspect;
    int32_t maxBRun;   // -1: not checked
};

const StreamCase kStreams[] = {
    // 4:3 on 720 x 576 is a 16:15 sample aspect: its inverse.
    {"dar_4_3", "720x576", "-c:v mpeg4 -aspect 4:3", 0.9375, -1},
    // 12:11 is aspect code 2, whose value snaps to the 4:3 picture value rather than 11/12.
    {"sar_12_11", "720x576", "-c:v mpeg4 -vf setsar=12/11", 0.9375, -1},
    {"xvid", "640x480", "-c:v libxvid", 1.0, -1},
    {"interlaced", "720x576", "-c:v mpeg4 -flags +ilme+ildct -aspect 16:9", 0.703125, -1},
    // Square pixels (aspect code 1) give 1.0 whatever the picture's shape.
    {"b_frames", "352x288", "-c:v mpeg4 -bf 2", 1.0, 2},
};

class MPEG4VideoStreamInfoOracleTest : public testing::TestWithParam<StreamCase> {};

TEST_P(MPEG4VideoStreamInfoOracleTest, MatchesFfprobe)
{
    if (!mediatest::HaveTool("ffmpeg") || !mediatest::HaveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg or ffprobe missing";
    const StreamCase& c = GetParam();
    mediatest::FixtureFolder folder;
    const std::vector<uint8_t> stream = folder.Make(
        "s.m4v", std::string("-f lavfi -i testsrc=size=") + c.size + ":rate=25:duration=1 -pix_fmt yuv420p " +
                     c.options + " -f m4v");
    ASSERT_FALSE(stream.empty());
    int width = 0, height = 0;
    std::istringstream probe(mediatest::RunCapture(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of default=nw=1 '" +
        folder.Path("s.m4v") + "'"));
    for (std::string line; std::getline(probe, line);) {
        if (line.rfind("width=", 0) == 0)
            width = std::stoi(line.substr(6));
        else if (line.rfind("height=", 0) == 0)
            height = std::stoi(line.substr(7));
    }
    ASSERT_GT(width, 0);

    auto info = std::make_unique<MPEG4VideoStreamInfo>();
    ASSERT_EQ(ParseMPEG4VideoConfig(stream.data(), int32_t(stream.size()), info.get()), 0);
    // Sequence, visual object (given or defaulted), layer and VOP; not every encoder writes a GOV.
    EXPECT_EQ(info->flags & 0x17, 0x17u);
    EXPECT_EQ(info->layer.video_object_layer_width, width);
    EXPECT_EQ(info->layer.video_object_layer_height, height);
    EXPECT_DOUBLE_EQ(info->pixelAspect, c.pixelAspect);
    EXPECT_EQ(info->frameDuration, 3600);
    EXPECT_EQ(info->vopCount, 25);
    if (c.maxBRun >= 0) {
        EXPECT_EQ(info->maxBRun, c.maxBRun);
    } else {
        // In display order the deltas add up to the last picture's time.
        EXPECT_EQ(info->totalTime, 24 * 3600);
        EXPECT_EQ(info->maxBRun, 0);
    }
    if (std::string(c.options).find("ilme") != std::string::npos) {
        EXPECT_EQ(info->layer.interlaced, 1);
    }

    uint8_t bytes[1024] = {};
    BitStream w(bytes, 0, sizeof bytes);
    const int32_t n = WriteMPEG4VOLHeader(w, &info->layer);
    ASSERT_GT(n, 0);
    BitStream r(bytes, n);
    MPEG4VOLHeader back;
    ASSERT_TRUE(ParseMPEG4VOLHeader(r, &back));
    EXPECT_EQ(std::memcmp(&back, &info->layer, sizeof back), 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, MPEG4VideoStreamInfoOracleTest, testing::ValuesIn(kStreams),
                         [](const testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

}  // namespace
