#include "QuickTimeTesting/TThirdPartyReaders.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}   // namespace

// A fixture that ffmpeg left cut short (as on a full disk, where it still exits 0) is made again,
// not used: ffprobe must read it back.
TEST(MakeFixtureTest, ACutFixtureIsMadeAgain)
{
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    const std::string path = FixtureFolder() + "/cut-" + std::to_string(::getpid()) + ".mov";
    const std::string args = "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v mjpeg";
    ASSERT_TRUE(MakeFixture(path, args));
    const std::string whole = ReadAll(path);
    ASSERT_GT(whole.size(), 1000u);

    // Keep the front only: the file loses its trailing movie atom.
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(whole.data(), 600);
    }
    TJsonValue probe;
    ASSERT_FALSE(FFprobe(path, TProbeOptions{}, &probe));
    ASSERT_TRUE(MakeFixture(path, args));
    EXPECT_EQ(ReadAll(path).size(), whole.size());
    EXPECT_TRUE(FFprobe(path, TProbeOptions{}, &probe));

    // Raw pixel data has nothing to probe and is kept as ffmpeg wrote it.
    const std::string raw = FixtureFolder() + "/raw-" + std::to_string(::getpid()) + ".rgba";
    ASSERT_TRUE(
        MakeFixture(raw, "-f lavfi -i color=c=red:size=4x2:duration=0.1 -frames:v 1 -f rawvideo -pix_fmt rgba"));
    EXPECT_EQ(ReadAll(raw).size(), 4u * 2u * 4u);
    for (const std::string& made : {path, raw}) {
        std::remove(made.c_str());
        std::remove((made + ".args").c_str());
    }
}

// A cached fixture stands only for the arguments that made it: asked for with others, it is made again.
TEST(MakeFixtureTest, OtherArgumentsMakeTheFixtureAgain)
{
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg or ffprobe is missing";
    const std::string path = FixtureFolder() + "/args-" + std::to_string(::getpid()) + ".rgba";
    const std::string small = "-f lavfi -i color=c=red:size=4x2:duration=0.1 -frames:v 1 -f rawvideo -pix_fmt rgba";
    const std::string large = "-f lavfi -i color=c=red:size=8x2:duration=0.1 -frames:v 1 -f rawvideo -pix_fmt rgba";
    ASSERT_TRUE(MakeFixture(path, small));
    EXPECT_EQ(ReadAll(path).size(), 4u * 2u * 4u);
    ASSERT_TRUE(MakeFixture(path, large));
    EXPECT_EQ(ReadAll(path).size(), 8u * 2u * 4u);
    ASSERT_TRUE(MakeFixture(path, small));
    EXPECT_EQ(ReadAll(path).size(), 4u * 2u * 4u);
    std::remove(path.c_str());
    std::remove((path + ".args").c_str());
}
