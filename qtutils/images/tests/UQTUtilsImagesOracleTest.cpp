// The image operations against outside readers: ffprobe, ffmpeg, md5sum and friends.

#include "qtutils/images/UQTUtilsArtwork.h"

#include "ImagesTestSupport.h"

#include "platform/quicktime/private/MovieFile.h"
#include "platform/quicktime/private/MovieModel.h"

#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

namespace {

using namespace images_test;

class UQTUtilsImagesOracleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EnterMovies(), noErr);
        mDir = TempFolder();
        ASSERT_FALSE(mDir.empty());
    }
    std::string Write(const std::string& name, const Bytes& bytes)
    {
        const std::string path = mDir + "/" + name;
        WriteFile(path, bytes);
        return path;
    }
    std::string mDir;
};

// Flattened copies hold the picture's bytes as their one packet.
TEST_F(UQTUtilsImagesOracleTest, FlattenedGraphicsFileMoviesAgainstFFprobe)
{
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe") || !HaveProgram("md5sum"))
        GTEST_SKIP() << "needs ffmpeg, ffprobe and md5sum";
    const std::string png = mDir + "/lavfi.png";
    ASSERT_TRUE(MakeFixture(png, "-f lavfi -i testsrc=size=48x36:rate=1 -frames:v 1"));
    const Bytes pngBytes = ReadFile(png);
    const std::string itc = Write("lavfi.itc", Embed(pngBytes));
    const std::string md5 = FileMD5(png);
    ASSERT_EQ(md5.size(), 32u);
    for (const std::string& path : {png, itc}) {
        SCOPED_TRACE(path);
        Movie m = UQTUtils::NewMovieFromGraphicsFile(TFSSpec(path.c_str()), 6000);
        ASSERT_NE(m, nullptr);
        const std::string out = path + ".mov";
        WriteFile(out, {});
        Handle target = AliasOf(out);
        const MediaDataRef ref{FourCC("alis"),
                               Bytes(reinterpret_cast<UInt8*>(*target),
                                     reinterpret_cast<UInt8*>(*target) + GetHandleSize(target)),
                               0};
        MovieRecord* record = LookUpMovie(m);
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(QTFlattenMovieToDataRef(*record, ref, FourCC("TVOD"), QTFlattenOptions{}), noErr);
        DisposeHandle(target);
        DisposeMovie(m);
        TJsonValue probe;
        ASSERT_TRUE(FFprobe(out, TProbeOptions{}, &probe));
        const auto& streams = probe["streams"].items;
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0]["codec_name"].text, "png");
        EXPECT_EQ(streams[0]["width"].Int(), 48);
        EXPECT_EQ(streams[0]["height"].Int(), 36);
        ASSERT_EQ(probe["packets"].items.size(), 1u);
        EXPECT_EQ(probe["packets"].items[0]["size"].Int(), (long long)pngBytes.size());
        const auto lines = FrameMD5(out);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(md5), std::string::npos) << lines[0];
    }
}

}   // namespace
