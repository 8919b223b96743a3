// Recordings that ffmpeg writes at run time opened as movies through the transport-stream handler, as the
// utility library opens them (a minimal alias, data-reference type 'MPTS'): one 'MPEG' track whose 'genl'
// records and frame count are ffprobe's and that plays to its end; recordings whose codecs the MPEG
// importer does not take open as the importer takes them; an elementary stream in memory opens through an
// 'MPV ' reference.

#include "components/datahandlers/MPVDataHandler.h"
#include "components/datahandlers/TSDataHandler.h"

#include "ImportTestSupport.h"

#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <CarbonCore/Aliases.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

std::string Recording(const std::string& name, const std::string& video, const std::string& audio)
{
    const std::string path = FixtureFolder() + "/" + name;
    const bool made = MakeFixture(path, "-f lavfi -i testsrc2=size=352x288:rate=25:duration=2 -f lavfi -i "
                                        "sine=frequency=440:sample_rate=48000:duration=2 " +
                                            video + " -g 12 " + audio +
                                            " -streamid 0:0x100 -streamid 1:0x101 -muxrate 3000000 -f mpegts");
    EXPECT_TRUE(made) << name;
    return path;
}

Handle MinimalAlias(const std::string& path)
{
    FSRef ref{};
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    AliasHandle alias = nullptr;
    EXPECT_EQ(FSNewAliasMinimal(&ref, &alias), noErr);
    return reinterpret_cast<Handle>(alias);
}

struct Genl {
    bool video = false, audio = false;
    UInt32 width = 0, height = 0;
    Fixed rate = 0;
    UInt16 channels = 0;
    UInt32 sampleRate = 0;
};

// The video and audio 'genl' atoms of an 'MPEG' description.
Genl ReadGenl(const std::vector<UInt8>& d)
{
    Genl g;
    if (d.size() < 48)
        return g;
    Handle c = NewHandle(Size(d.size() - 16));
    std::memcpy(*c, d.data() + 16, d.size() - 16);
    QTAtomID id;
    SInt32 size = 0;
    Ptr p = nullptr;
    const auto genl = [&](OSType parent) {
        const QTAtom m = QTFindChildByIndex(c, kParentAtomIsContainer, parent, 1, &id);
        const QTAtom a = m ? QTFindChildByIndex(c, m, FourCC("genl"), 1, &id) : 0;
        return a && QTGetAtomDataPtr(c, a, &size, &p) == noErr;
    };
    if ((g.video = genl(FourCC("m12v")))) {
        std::memcpy(&g.width, p + 56, 4), std::memcpy(&g.height, p + 60, 4), std::memcpy(&g.rate, p + 72, 4);
    }
    if ((g.audio = genl(FourCC("m12a")))) {
        std::memcpy(&g.channels, p + 24, 2), std::memcpy(&g.sampleRate, p + 28, 4);
    }
    DisposeHandle(c);
    return g;
}

double RateOf(const std::string& ratio)
{
    const size_t slash = ratio.find('/');
    return std::stod(ratio.substr(0, slash)) / std::stod(ratio.substr(slash + 1));
}

class TSMovieOracleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "needs ffmpeg and ffprobe";
        ASSERT_NE(TSDataHandler::Register(), nullptr);
        ASSERT_NE(MPVDataHandler::Register(), nullptr);
    }
};

TEST_F(TSMovieOracleTest, FullPathRecordingsOpenAsOneMPEGTrack)
{
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"mpeg-2 and ac-3 stereo", Recording("m2v_ac3.ts", "-c:v mpeg2video -b:v 1M", "-ac 2 -c:a ac3 -b:a 192k")},
        {"mpeg-2 and ac-3 5.1", Recording("m2v_ac3_51.ts", "-c:v mpeg2video -b:v 1M", "-ac 6 -c:a ac3 -b:a 448k")},
        {"mpeg-2 and mp2", Recording("m2v_mp2.ts", "-c:v mpeg2video -b:v 1M", "-ac 2 -c:a mp2 -b:a 192k")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(IsTSFile(TFSSpec(c.path.c_str())));
        TJsonValue probe;
        TProbeOptions options;
        options.countFrames = true;
        ASSERT_TRUE(FFprobe(c.path, options, &probe));
        const TJsonValue *vs = nullptr, *as = nullptr;
        for (const TJsonValue& s : probe["streams"].items)
            (s["codec_type"].text == "video" ? vs : as) = &s;
        ASSERT_TRUE(vs && as);

        Movie movie = nullptr;
        ASSERT_EQ(importtest::OpenMovie(MinimalAlias(c.path), TSDataHandler::kSubtype, &movie), noErr);
        ASSERT_EQ(GetMovieTrackCount(movie), 1);
        Media media = importtest::FirstMedia(movie, FourCC("MPEG"));
        ASSERT_NE(media, nullptr);
        const Genl g = ReadGenl(importtest::Description(media));
        ASSERT_TRUE(g.video);
        ASSERT_TRUE(g.audio);
        const double rate = RateOf((*vs)["r_frame_rate"].text);
        EXPECT_EQ(g.width, UInt32((*vs)["width"].Int()));
        EXPECT_EQ(g.height, UInt32((*vs)["height"].Int()));
        EXPECT_EQ(g.rate, Fixed(std::llround(rate * 65536)));
        EXPECT_EQ(g.channels, UInt16((*as)["channels"].Int()));
        EXPECT_EQ(g.sampleRate, UInt32((*as)["sample_rate"].Int()));
        const TimeValue frame = TimeValue(std::llround(GetMediaTimeScale(media) / rate));
        EXPECT_EQ(GetMediaDuration(media) / frame, (*vs)["nb_read_frames"].Int());

        // Played with the instant clock, the movie reaches its end in one task.
        setenv("QT_PLAYBACK_CLOCK", "instant", 1);
        EXPECT_FALSE(IsMovieDone(movie));
        StartMovie(movie);
        MoviesTask(movie, 0);
        EXPECT_TRUE(IsMovieDone(movie));
        EXPECT_EQ(GetMovieTime(movie, nullptr), GetMovieDuration(movie));
        unsetenv("QT_PLAYBACK_CLOCK");
        DisposeMovie(movie);
    }
}

// The MPEG importer reads MPEG-1/2 video, MPEG audio and AC-3 only: of H.264 + AC-3 it takes the sound,
// of MPEG-2 + AAC the pictures, of H.264 + E-AC-3 the first few frames it takes for AC-3 (channels 0).
TEST_F(TSMovieOracleTest, OtherCodecsOpenAsTheImporterTakesThem)
{
    struct Case {
        const char* name;
        std::string path;
        OSType format;
        bool video, audio;
        const char* counted;   // the stream whose ffprobe frame count is the sample count, or null
        long samples;          // else the sample count
        TimeValue frameDuration;
    } cases[] = {
        {"h.264 and ac-3",
         Recording("h264_ac3.ts", "-c:v libx264 -preset ultrafast -b:v 1M", "-ac 2 -c:a ac3 -b:a 192k"), FourCC("m1a "),
         false, true, "audio", 0, 1536},
        {"mpeg-2 and aac", Recording("m2v_aac.ts", "-c:v mpeg2video -b:v 1M", "-ac 2 -c:a aac -b:a 128k"),
         FourCC("m2v "), true, false, "video", 0, 3600},
        {"h.264 and e-ac-3",
         Recording("h264_eac3.ts", "-c:v libx264 -preset ultrafast -b:v 1M", "-ac 2 -c:a eac3 -b:a 192k"),
         FourCC("m1a "), false, true, nullptr, 5, 1536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(IsTSFile(TFSSpec(c.path.c_str())));
        long expected = c.samples;
        if (c.counted) {
            TJsonValue probe;
            TProbeOptions options;
            options.countFrames = true;
            ASSERT_TRUE(FFprobe(c.path, options, &probe));
            for (const TJsonValue& s : probe["streams"].items)
                if (s["codec_type"].text == c.counted)
                    expected = long(s["nb_read_frames"].Int());
            ASSERT_GT(expected, 10);
        }
        Movie movie = nullptr;
        ASSERT_EQ(importtest::OpenMovie(MinimalAlias(c.path), TSDataHandler::kSubtype, &movie), noErr);
        ASSERT_EQ(GetMovieTrackCount(movie), 1);
        Media media = importtest::FirstMedia(movie, FourCC("MPEG"));
        ASSERT_NE(media, nullptr);
        const std::vector<UInt8> d = importtest::Description(media);
        ASSERT_GE(d.size(), 8u);
        OSType format = 0;
        std::memcpy(&format, &d[4], 4);
        EXPECT_EQ(format, c.format);
        const Genl g = ReadGenl(d);
        EXPECT_EQ(g.video, c.video);
        EXPECT_EQ(g.audio, c.audio);
        if (g.video) {
            EXPECT_EQ(g.width, 352u);
            EXPECT_EQ(g.height, 288u);
        }
        if (g.audio) {
            EXPECT_EQ(g.sampleRate, 48000u);
        }
        EXPECT_EQ(GetMediaSampleCount(media), expected);
        EXPECT_EQ(GetMediaDuration(media), expected * c.frameDuration);
        DisposeMovie(movie);
    }
}

TEST_F(TSMovieOracleTest, ElementaryVideoInMemoryOpensThroughAnMPVReference)
{
    const std::string path = FixtureFolder() + "/elementary.m2v";
    ASSERT_TRUE(MakeFixture(path, "-f lavfi -i testsrc2=size=176x144:rate=25:duration=2 -c:v mpeg2video -g 12 "
                                  "-f mpeg2video"));
    TJsonValue probe;
    TProbeOptions options;
    options.countFrames = true;
    ASSERT_TRUE(FFprobe(path, options, &probe));
    ASSERT_EQ(probe["streams"].items.size(), 1u);
    const TJsonValue& vs = probe["streams"].items[0];

    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(bytes.size(), 1000u);
    Ptr block = NewPtr(Size(bytes.size()));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, bytes.data(), bytes.size());
    Handle ref = NewHandleClear(12);
    const UInt32 words[3] = {FourCC("MPV "), UInt32(reinterpret_cast<uintptr_t>(block)), UInt32(bytes.size())};
    std::memcpy(*ref, words, 12);
    Movie movie = nullptr;
    ASSERT_EQ(importtest::OpenMovie(ref, FourCC("MPV "), &movie), noErr);
    Media media = importtest::FirstMedia(movie, FourCC("MPEG"));
    ASSERT_NE(media, nullptr);
    const Genl g = ReadGenl(importtest::Description(media));
    ASSERT_TRUE(g.video);
    EXPECT_EQ(g.width, 176u);
    EXPECT_EQ(g.height, 144u);
    const TimeValue frame = TimeValue(std::llround(GetMediaTimeScale(media) / RateOf(vs["r_frame_rate"].text)));
    EXPECT_EQ(GetMediaDuration(media) / frame, vs["nb_read_frames"].Int());
    DisposeMovie(movie);
    DisposePtr(block);
}

}   // namespace
