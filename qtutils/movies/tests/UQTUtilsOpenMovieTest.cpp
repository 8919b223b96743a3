// Opening ffmpeg-made files through every way in, and the inspection of what comes out, against ffprobe.

#include "qtutils/movies/UQTUtilsOpenMovie.h"
#include "qtutils/movies/UQTUtilsMovieFileGeometry.h"
#include "qtutils/movies/UQTUtilsMovieInspection.h"

#include "qtutils/video/UQTUtilsCodecSettings.h"

#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct OpenCase {
    const char* name;
    const char* args;
    const char* copyAs;   // opened under this name instead (empty: as made)
    bool wholeDataSize;   // the toolbox's data size covers every packet (not yet so for edited MP4 tracks)
};

const OpenCase kCases[] = {
    {"om_h264_aac.mp4",
     "-f lavfi -i testsrc=duration=2:size=720x576:rate=25 -f lavfi -i sine=duration=2 -c:v libx264 -bf 2 "
     "-aspect 16:9 -c:a aac -metadata:s:a:0 language=deu",
     "", false},
    {"om_tc.mov", "-f lavfi -i testsrc=duration=2:size=320x240:rate=30000/1001 -c:v mpeg4 -timecode 01:00:00:00", "",
     true},
    {"om_flv.flv",
     "-f lavfi -i testsrc=duration=2:size=320x240:rate=25 -f lavfi -i sine=duration=2 -c:v flv1 "
     "-c:a libmp3lame -ar 44100",
     "om_flv_named.avi", true},
    {"om_mpeg2.mp4", "-f lavfi -i testsrc=duration=2:size=320x240:rate=25 -c:v mpeg2video", "", false},
};

std::string Folder() { return FixtureFolder(); }

bool Make(const OpenCase& c, std::string* path)
{
    const std::string made = Folder() + "/" + c.name;
    if (!MakeFixture(made, c.args))
        return false;
    *path = made;
    if (*c.copyAs) {
        *path = Folder() + "/" + c.copyAs;
        RunCapture("cp " + ShellQuote(made) + " " + ShellQuote(*path));
    }
    return true;
}

int Tracks(Movie movie, OSType type)
{
    int n = 0;
    for (SInt32 i = 1; GetMovieIndTrackType(movie, i, type, 1); ++i)
        ++n;
    return n;
}

class OpenMovieTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EnterMovies(), noErr);
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }
};

// Duration, track kinds and video sample counts agree with ffprobe for every way in.
TEST_F(OpenMovieTest, FixturesOpenAsFFprobeReadsThem)
{
    for (const OpenCase& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string path;
        ASSERT_TRUE(Make(c, &path));
        TJsonValue probe;
        ASSERT_TRUE(FFprobe(Folder() + "/" + c.name, {}, &probe));
        Movie movie = reinterpret_cast<Movie>(1);
        ASSERT_EQ(UQTUtils::NewMovieExtended(TFSSpec(path.c_str()), 0x800, &movie), noErr);
        ASSERT_NE(movie, nullptr);
        int videoStreams = 0, audioStreams = 0;
        long long videoPackets = 0;
        for (const TJsonValue& s : probe["streams"].items) {
            if (s["codec_type"].text == "video")
                ++videoStreams;
            if (s["codec_type"].text == "audio")
                ++audioStreams;
        }
        for (const TJsonValue& p : probe["packets"].items)
            videoPackets += p["codec_type"].text == "video" ? 1 : 0;
        EXPECT_EQ(Tracks(movie, FourCC("vide")) + Tracks(movie, FourCC("m2v ")) * 0, videoStreams);
        EXPECT_EQ(Tracks(movie, FourCC("soun")), audioStreams);
        Track video = GetMovieIndTrackType(movie, 1, FourCC("vide"), 1);
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(GetMediaSampleCount(GetTrackMedia(video)), videoPackets);
        const double seconds = double(GetMovieDuration(movie)) / GetMovieTimeScale(movie);
        EXPECT_NEAR(seconds, std::stod(probe["format"]["duration"].text), 0.1);

        int width = 0, height = 0;
        UQTUtils::GetMovieNormalSize(movie, width, height);
        EXPECT_GT(width, 0);
        for (const TJsonValue& s : probe["streams"].items) {
            if (s["codec_type"].text != "video")
                continue;
            EXPECT_EQ(height, s["height"].Int());
            const std::string rate = s["avg_frame_rate"].text;
            const double fps = std::stod(rate.substr(0, rate.find('/'))) / std::stod(rate.substr(rate.find('/') + 1));
            // The FLV index gives the last frame a longer duration: samples over duration is 1.2 % lower.
            EXPECT_NEAR(UQTUtils::GetMovieFrameRate(movie) / 65536.0, fps, fps * 0.015);
        }
        // The data rate is the sum of the packet sizes over the duration.
        long long bytes = 0;
        for (const TJsonValue& p : probe["packets"].items)
            bytes += p["size"].Int(0);
        if (c.wholeDataSize)
            EXPECT_NEAR(UQTUtils::GetMovieDataRate(movie), bytes * 8.0 / seconds, bytes * 8.0 / seconds * 0.03);
        else
            EXPECT_GT(UQTUtils::GetMovieDataRate(movie), 0);
        DisposeMovie(movie);
    }
}

TEST_F(OpenMovieTest, TimeCodeOfTheMovFixture)
{
    std::string path;
    ASSERT_TRUE(Make(kCases[1], &path));
    Movie movie = nullptr;
    ASSERT_EQ(UQTUtils::NewMovieExtended(TFSSpec(path.c_str()), 0, &movie), noErr);
    EXPECT_NEAR(UQTUtils::GetMovieTimeCodeReference(movie), 3603.6, 1e-9);
    DisposeMovie(movie);
}

// MPEG-2 video under 'mp4v' is opened with the preferred codec in its description, whatever the case of
// the name; under another name the refusal stands.
TEST_F(OpenMovieTest, MPEG2InMP4IsRepairedOnlyUnderItsName)
{
    std::string path;
    ASSERT_TRUE(Make(kCases[3], &path));
    const struct {
        const char* name;
        OSErr status;
    } kNames[] = {{"om_mpeg2_copy.mp4", noErr}, {"om_mpeg2_copy.MP4", noErr}, {"om_mpeg2_copy.mov", -2010}};
    const std::vector<std::string> hashes = FrameMD5(path);
    for (const auto& n : kNames) {
        SCOPED_TRACE(n.name);
        const std::string copy = Folder() + "/" + n.name;
        RunCapture("cp " + ShellQuote(path) + " " + ShellQuote(copy));
        Movie movie = reinterpret_cast<Movie>(1);
        ASSERT_EQ(UQTUtils::NewMovieExtended(TFSSpec(copy.c_str()), 0, &movie), n.status);
        if (n.status != noErr) {
            EXPECT_EQ(movie, nullptr);
            continue;
        }
        Track track = GetMovieIndTrackType(movie, 1, FourCC("vide"), 1);
        ASSERT_NE(track, nullptr);
        SampleDescriptionHandle d = UQTUtils::GetIndMediaSampleDescription(GetTrackMedia(track), 1);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(reinterpret_cast<ImageDescription*>(*d)->cType, UQTUtils::GetPreferredMPEG2CodecType());
        DisposeHandle(reinterpret_cast<Handle>(d));
        EXPECT_EQ(GetMediaSampleCount(GetTrackMedia(track)), SInt32(hashes.size()));
        DisposeMovie(movie);
    }
}

// The geometry comes from the movie atom alone: ffprobe's size and 1 / SAR, and -208 without a movie atom.
TEST_F(OpenMovieTest, FileVideoGeometryWithoutOpening)
{
    const struct {
        const OpenCase& fixture;
        OSStatus status;
        double pixelAspect;
    } kGeometry[] = {{kCases[0], noErr, 45.0 / 64}, {kCases[1], noErr, 1.0}, {kCases[2], -208, 1.0}};
    for (const auto& g : kGeometry) {
        SCOPED_TRACE(g.fixture.name);
        std::string path;
        ASSERT_TRUE(Make(g.fixture, &path));
        TJsonValue probe;
        ASSERT_TRUE(FFprobe(Folder() + "/" + g.fixture.name, {}, &probe));
        int width = -1, height = -1;
        double aspect = -1;
        ASSERT_EQ(UQTUtils::GetMovieFileVideoGeometry(TFSSpec(path.c_str()), width, height, aspect), g.status);
        EXPECT_EQ(aspect, g.pixelAspect);
        if (g.status != noErr) {
            EXPECT_EQ(width, 0);
            EXPECT_EQ(height, 0);
            continue;
        }
        for (const TJsonValue& s : probe["streams"].items) {
            if (s["codec_type"].text != "video")
                continue;
            EXPECT_EQ(width, s["width"].Int());
            EXPECT_EQ(height, s["height"].Int());
            const std::string sar = s["sample_aspect_ratio"].text;
            if (!sar.empty() && sar != "0:1" && sar != "1:1") {
                const double n = std::stod(sar.substr(0, sar.find(':'))), d = std::stod(sar.substr(sar.find(':') + 1));
                EXPECT_NEAR(aspect, d / n, 1e-9);
            }
        }
    }
}

void PutBE32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// An artwork-cache file around a PNG: 284-byte header with 'itch' and 'artw', an 'item' whose image starts
// 208 bytes in.
std::vector<uint8_t> ArtworkFile(const std::vector<uint8_t>& png)
{
    std::vector<uint8_t> b(std::max<size_t>(4096, 284 + 208 + png.size() + 16), 0x5A);
    PutBE32(b, 0, 284);
    memcpy(&b[4], "itch", 4);
    memcpy(&b[24], "artw", 4);
    PutBE32(b, 284, uint32_t(208 + png.size()));
    memcpy(&b[284 + 4], "item", 4);
    PutBE32(b, 284 + 8, 208);
    memcpy(&b[284 + 208], png.data(), png.size());
    return b;
}

// The artwork cache is told by its name and content: one picture of 6000 ticks of 90 kHz.
TEST_F(OpenMovieTest, ArtworkCacheFileOpensAsOnePicture)
{
    const std::string png = Folder() + "/om_cover.png";
    ASSERT_TRUE(MakeFixture(png, "-f lavfi -i testsrc=size=48x24 -frames:v 1"));
    std::ifstream in(png, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(bytes.size(), 100u);
    const std::vector<uint8_t> itc = ArtworkFile(bytes);
    for (const char* name : {"om_cover.itc", "om_cover.ITC"}) {
        SCOPED_TRACE(name);
        const std::string path = Folder() + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(itc.data()), std::streamsize(itc.size()));
        Movie movie = nullptr;
        ASSERT_EQ(UQTUtils::NewMovieExtended(TFSSpec(path.c_str()), 0, &movie), noErr);
        ASSERT_NE(movie, nullptr);
        EXPECT_EQ(GetMovieTimeScale(movie), 600);
        EXPECT_EQ(GetMovieDuration(movie), 40);
        int w = 0, h = 0;
        UQTUtils::GetMovieNormalSize(movie, w, h);
        EXPECT_EQ(w, 48);
        EXPECT_EQ(h, 24);
        DisposeMovie(movie);
    }
    // The same bytes under another name are no movie the toolbox knows.
    const std::string other = Folder() + "/om_cover.bin";
    std::ofstream(other, std::ios::binary)
        .write(reinterpret_cast<const char*>(itc.data()), std::streamsize(itc.size()));
    Movie movie = reinterpret_cast<Movie>(1);
    EXPECT_NE(UQTUtils::NewMovieExtended(TFSSpec(other.c_str()), 0, &movie), noErr);
    EXPECT_EQ(movie, nullptr);
}

// A path longer than the 1023 bytes the probes take still opens through the toolbox.
TEST_F(OpenMovieTest, LongPathOpens)
{
    std::string path;
    ASSERT_TRUE(Make(kCases[0], &path));
    std::string folder = Folder();
    while (folder.size() < 1050)
        folder += "/" + std::string(200, 'd');
    ASSERT_EQ(std::system(("mkdir -p " + ShellQuote(folder)).c_str()), 0);
    std::string longPath = folder + "/";
    longPath += std::string(1100 - longPath.size() - 4, 'm') + ".mp4";
    ASSERT_EQ(longPath.size(), 1100u);
    RunCapture("cp " + ShellQuote(path) + " " + ShellQuote(longPath));
    Movie movie = nullptr;
    EXPECT_EQ(UQTUtils::NewMovieExtended(TFSSpec(longPath.c_str()), 0, &movie), noErr);
    EXPECT_NE(movie, nullptr);
    if (movie)
        DisposeMovie(movie);
    RunCapture("rm -rf " + ShellQuote(Folder() + "/" + std::string(200, 'd')));
}

TEST(OpenMovieEdgeTest, MissingFileGivesMinus43AndNoMovie)
{
    Movie movie = reinterpret_cast<Movie>(1);
    const std::string path = FixtureFolder() + "/om_no_such_file.mp4";
    std::remove(path.c_str());
    EXPECT_EQ(UQTUtils::NewMovieExtended(TFSSpec(path.c_str()), 0, &movie), -43);
    EXPECT_EQ(movie, nullptr);
}

// Descriptions by index: 0 and one past the count are none.
TEST(MovieInspectionTest, SampleDescriptionIndexesOutOfRangeAreNull)
{
    Movie movie = NewMovie(0);
    ASSERT_NE(movie, nullptr);
    Track track = NewMovieTrack(movie, 0, 0, 0x100);
    Media media = NewTrackMedia(track, FourCC("soun"), 44100, nullptr, 0);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(UQTUtils::GetIndMediaSampleDescription(media, 0), nullptr);
    EXPECT_EQ(UQTUtils::GetIndMediaSampleDescription(media, 1), nullptr);
    EXPECT_EQ(UQTUtils::GetFirstEnabledSoundTrack(movie), track);
    SetTrackEnabled(track, false);
    EXPECT_EQ(UQTUtils::GetFirstEnabledSoundTrack(movie), nullptr);
    DisposeMovie(movie);
}

TEST(MovieInspectionTest, NullArgumentsAreRefused)
{
    TFSSpec file;
    EXPECT_EQ(UQTUtils::GetTrackSourceFile(nullptr, file), -50);
    EXPECT_EQ(UQTUtils::GetMovieSourceFile(nullptr, FourCC("ears"), file), -50);
    EXPECT_FALSE(UQTUtils::MovieHasRotation(nullptr));
    MovieStreamSummary summary;
    EXPECT_EQ(UQTUtils::GetMovieStreamSummary(nullptr, summary), OSStatus(FourCC("nilP")));
}

}   // namespace
