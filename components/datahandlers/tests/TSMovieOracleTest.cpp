// Recordings that ffmpeg writes at run time opened as movies through the transport-stream handler, as the
// utility library opens them (a minimal alias, data-reference type 'MPTS'): one 'MPEG' track whose 'genl'
// records and frame count are ffprobe's and that plays to its end; recordings whose codecs the MPEG
// importer does not take open as the importer takes them; an elementary stream in memory opens through an
// 'MPV ' reference. The full-path movies decode through the exporter's data-source procedures and
// GetMoviePict as ffmpeg decodes the recording, and export to an MPEG-4 file that ffmpeg reads back.

#include "components/datahandlers/MPVDataHandler.h"
#include "components/datahandlers/TSDataHandler.h"

#include "DecodedSourceChecks.h"
#include "ImportTestSupport.h"

#include <QuickTime/GraphicsImport.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickDraw.h>
#include <QuickTime/QuickTimeComponents.h>

#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <CarbonCore/Aliases.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

std::string Recording(const std::string& name, const std::string& video, const std::string& audio)
{
    // 2.4 s: a whole number of video frames, AC-3 frames and MPEG audio frames, so that the movie, whose
    // time line is the video's, holds all of the sound ffmpeg decodes.
    const std::string path = FixtureFolder() + "/tsmovie-" + name;
    const bool made = MakeFixture(path, "-f lavfi -i testsrc2=size=352x288:rate=25:duration=2.4 -f lavfi -i "
                                        "sine=frequency=440:sample_rate=48000:duration=2.4 " +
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

// The recordings that take the full path: MPEG-2 video with AC-3 (stereo and 5.1) or MP2.
struct FullPathRecording {
    const char* name;
    std::string path;
};
std::vector<FullPathRecording> FullPathRecordings()
{
    return {
        {"mpeg-2 and ac-3 stereo", Recording("m2v_ac3.ts", "-c:v mpeg2video -b:v 1M", "-ac 2 -c:a ac3 -b:a 192k")},
        {"mpeg-2 and ac-3 5.1", Recording("m2v_ac3_51.ts", "-c:v mpeg2video -b:v 1M", "-ac 6 -c:a ac3 -b:a 448k")},
        {"mpeg-2 and mp2", Recording("m2v_mp2.ts", "-c:v mpeg2video -b:v 1M", "-ac 2 -c:a mp2 -b:a 192k")},
    };
}

// ffprobe's video and audio streams of a file, frames counted.
struct Probe {
    TJsonValue json;
    const TJsonValue* video = nullptr;
    const TJsonValue* audio = nullptr;
};
void ProbeFile(const std::string& path, Probe* p)
{
    TProbeOptions options;
    options.countFrames = true;
    ASSERT_TRUE(FFprobe(path, options, &p->json)) << path;
    for (const TJsonValue& s : p->json["streams"].items)
        (s["codec_type"].text == "video" ? p->video : p->audio) = &s;
    ASSERT_TRUE(p->video && p->audio) << path;
}

double PSNR(const std::vector<UInt8>& a, const UInt8* b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 0)   // ARGB: alpha is not compared
            continue;
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size() / 4 * 3) / sum);
}

// The picture GetMoviePict makes at a time, drawn into a w x h ARGB world.
std::vector<UInt8> MoviePictAt(Movie movie, TimeValue t, UInt32 w, UInt32 h)
{
    std::vector<UInt8> out;
    PicHandle pic = GetMoviePict(movie, t);
    EXPECT_NE(pic, nullptr);
    if (!pic)
        return out;
    Rect bounds;
    QDGetPictureBounds(pic, &bounds);
    EXPECT_EQ(UInt32(bounds.right - bounds.left), w);
    EXPECT_EQ(UInt32(bounds.bottom - bounds.top), h);
    const Rect all{0, 0, SInt16(h), SInt16(w)};
    GWorldPtr world = nullptr;
    EXPECT_EQ(QTNewGWorld(&world, k32ARGBPixelFormat, &all, nullptr, nullptr, 0), noErr);
    if (world) {
        CGrafPtr oldPort = nullptr;
        GDHandle oldDevice = nullptr;
        GetGWorld(&oldPort, &oldDevice);
        SetGWorld(world, nullptr);
        DrawPicture(pic, &all);
        EXPECT_EQ(QDError(), noErr);
        SetGWorld(oldPort, oldDevice);
        PixMapHandle pm = GetGWorldPixMap(world);
        const size_t rowBytes = size_t(GetPixRowBytes(pm));
        out.resize(size_t(w) * h * 4);
        for (UInt32 y = 0; y < h; ++y)
            std::memcpy(&out[size_t(y) * w * 4], reinterpret_cast<UInt8*>(GetPixBaseAddr(pm)) + y * rowBytes,
                        size_t(w) * 4);
        DisposeGWorld(world);
    }
    KillPicture(pic);
    return out;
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
    for (const FullPathRecording& c : FullPathRecordings()) {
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

TEST_F(TSMovieOracleTest, DecodedPicturesAndSoundMatchFFmpeg)
{
    for (const FullPathRecording& c : FullPathRecordings()) {
        SCOPED_TRACE(c.name);
        Probe probe;
        ASSERT_NO_FATAL_FAILURE(ProbeFile(c.path, &probe));
        Movie movie = nullptr;
        ASSERT_EQ(importtest::OpenMovie(MinimalAlias(c.path), TSDataHandler::kSubtype, &movie), noErr);
        // Selector 256: every picture once at 45 dB or better against ffmpeg's decode, PCM within 1 LSB.
        size_t frames = 0;
        ASSERT_NO_FATAL_FAILURE(importtest::ExpectDecodedSourcesMatch(
            movie, c.path, true, true, UInt32((*probe.video)["width"].Int()), UInt32((*probe.video)["height"].Int()),
            &frames, importtest::AudioLeadOf(*probe.video, *probe.audio)));
        EXPECT_EQ(SInt64(frames), (*probe.video)["nb_read_frames"].Int());
        DisposeMovie(movie);
    }
}

TEST_F(TSMovieOracleTest, MoviePicturesAtThreeTimesMatchFFmpeg)
{
    for (const FullPathRecording& c : FullPathRecordings()) {
        SCOPED_TRACE(c.name);
        Probe probe;
        ASSERT_NO_FATAL_FAILURE(ProbeFile(c.path, &probe));
        const UInt32 w = UInt32((*probe.video)["width"].Int()), h = UInt32((*probe.video)["height"].Int());
        const std::string raw =
            RunCapture("ffmpeg -v error -i " + ShellQuote(c.path) + " -map 0:v:0 -vsync 0 -f rawvideo -pix_fmt argb -");
        const size_t frameBytes = size_t(w) * h * 4;
        const size_t frames = raw.size() / frameBytes;
        ASSERT_GT(frames, 10u);
        const auto frame = [&](size_t n) { return reinterpret_cast<const UInt8*>(raw.data()) + n * frameBytes; };

        Movie movie = nullptr;
        ASSERT_EQ(importtest::OpenMovie(MinimalAlias(c.path), TSDataHandler::kSubtype, &movie), noErr);
        const double rate = RateOf((*probe.video)["r_frame_rate"].text);
        const TimeScale scale = GetMovieTimeScale(movie);
        for (const size_t n : {size_t(0), frames / 2 + 1, frames - 2}) {
            SCOPED_TRACE("frame " + std::to_string(n));
            // Half a frame in, so the time lies inside the picture's interval.
            const TimeValue t = TimeValue(std::llround((double(n) + 0.5) * scale / rate));
            const std::vector<UInt8> got = MoviePictAt(movie, t, w, h);
            ASSERT_EQ(got.size(), frameBytes);
            const double psnr = PSNR(got, frame(n));
            EXPECT_GE(psnr, 40.0);
            // The neighbouring frames must match less well: the right picture was chosen.
            EXPECT_GT(psnr, PSNR(got, frame(n + 1)));
            if (n > 0) {
                EXPECT_GT(psnr, PSNR(got, frame(n - 1)));
            }
        }
        DisposeMovie(movie);
    }
}

TEST_F(TSMovieOracleTest, MPEG4ExportReadsBackAsH264AndAAC)
{
    for (const FullPathRecording& c : FullPathRecordings()) {
        SCOPED_TRACE(c.name);
        Probe source;
        ASSERT_NO_FATAL_FAILURE(ProbeFile(c.path, &source));
        Movie movie = nullptr;
        ASSERT_EQ(importtest::OpenMovie(MinimalAlias(c.path), TSDataHandler::kSubtype, &movie), noErr);
        const std::string out = c.path + ".mp4";
        // An empty file to name: the exporter writes it through the alias.
        std::fclose(std::fopen(out.c_str(), "wb"));
        ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("mpg4"));
        ASSERT_NE(exporter, nullptr);
        Handle alias = MinimalAlias(out);
        ASSERT_NE(alias, nullptr);
        EXPECT_EQ(MovieExportToDataRef(exporter, alias, FourCC("alis"), movie, nullptr, 0, GetMovieDuration(movie)),
                  noErr);
        DisposeHandle(alias);
        CloseComponent(exporter);
        const double duration = double(GetMovieDuration(movie)) / GetMovieTimeScale(movie);
        DisposeMovie(movie);

        Probe back;
        ASSERT_NO_FATAL_FAILURE(ProbeFile(out, &back));
        ASSERT_EQ(back.json["streams"].items.size(), 2u);
        const TJsonValue& v = *back.video;
        const TJsonValue& a = *back.audio;
        EXPECT_EQ(v["codec_name"].text, "h264");
        EXPECT_EQ(a["codec_name"].text, "aac");
        EXPECT_EQ(v["nb_read_frames"].Int(), (*source.video)["nb_read_frames"].Int());
        EXPECT_EQ(v["r_frame_rate"].text, (*source.video)["r_frame_rate"].text);
        EXPECT_EQ(v["width"].Int(), (*source.video)["width"].Int());
        EXPECT_EQ(v["height"].Int(), (*source.video)["height"].Int());
        EXPECT_EQ(a["sample_rate"].Int(), (*source.audio)["sample_rate"].Int());
        // The streams start at 0 and last as long as the movie: a frame for the video, an AAC frame of 1024
        // samples (and the encoder's priming) for the sound.
        const double rate = RateOf(v["r_frame_rate"].text);
        EXPECT_DOUBLE_EQ(std::stod(v["start_time"].text), 0.0);
        EXPECT_NEAR(std::stod(v["duration"].text), duration, 1 / rate + 1e-6);
        EXPECT_NEAR(std::stod(v["duration"].text), double(v["nb_read_frames"].Int()) / rate, 1e-3);
        EXPECT_NEAR(std::stod(a["start_time"].text), 0.0, 2048.0 / double(a["sample_rate"].Int()));
        EXPECT_NEAR(std::stod(a["duration"].text), duration, 2048.0 / double(a["sample_rate"].Int()));
        // The first video packet is a sync sample at time 0, so a reader decodes from the first frame on.
        const TJsonValue* first = nullptr;
        long keys = 0;
        for (const TJsonValue& pk : back.json["packets"].items)
            if (pk["codec_type"].text == "video") {
                if (!first)
                    first = &pk;
                keys += pk["flags"].text.find('K') != std::string::npos;
            }
        ASSERT_NE(first, nullptr);
        EXPECT_NE((*first)["flags"].text.find('K'), std::string::npos);
        EXPECT_DOUBLE_EQ(std::stod((*first)["pts_time"].text), 0.0);
        EXPECT_GE(keys, 1);
        int status = 0;
        const std::string messages =
            RunCapture("ffmpeg -nostdin -v error -i " + ShellQuote(out) + " -f null - 2>&1", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(messages, "");
        // The pictures, frame by frame from each file's first, close to ffmpeg's decode of the recording.
        const std::string psnr =
            RunCapture("ffmpeg -nostdin -i " + ShellQuote(out) + " -i " + ShellQuote(c.path) +
                       " -lavfi '[0:v]setpts=PTS-STARTPTS[a];[1:v]setpts=PTS-STARTPTS[b];[a][b]psnr' -f null - 2>&1");
        const size_t at = psnr.find("average:");
        ASSERT_NE(at, std::string::npos) << psnr;
        EXPECT_GT(std::atof(psnr.c_str() + at + 8), 35.0) << psnr.substr(at, 40);
    }
}

// The MPEG importer reads MPEG-1/2 video, MPEG audio and AC-3 only: of H.264 + AC-3 it takes the sound,
// of MPEG-2 + AAC the pictures, of H.264 + E-AC-3 every frame, taken for AC-3 without a channel count.
TEST_F(TSMovieOracleTest, OtherCodecsOpenAsTheImporterTakesThem)
{
    struct Case {
        const char* name;
        std::string path;
        OSType format;
        bool video, audio;
        const char* counted;   // the stream whose ffprobe frame count is the sample count
        TimeValue frameDuration;
        UInt16 channels;   // of the sound's 'genl'

    } cases[] = {
        {"h.264 and ac-3",
         Recording("h264_ac3.ts", "-c:v libx264 -preset ultrafast -b:v 1M", "-ac 2 -c:a ac3 -b:a 192k"), FourCC("m1a "),
         false, true, "audio", 1536, 2},
        {"mpeg-2 and aac", Recording("m2v_aac.ts", "-c:v mpeg2video -b:v 1M", "-ac 2 -c:a aac -b:a 128k"),
         FourCC("m2v "), true, false, "video", 3600, 0},
        {"h.264 and e-ac-3",
         Recording("h264_eac3.ts", "-c:v libx264 -preset ultrafast -b:v 1M", "-ac 2 -c:a eac3 -b:a 192k"),
         FourCC("m1a "), false, true, "audio", 1536, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(IsTSFile(TFSSpec(c.path.c_str())));
        long expected = 0;
        TJsonValue probe;
        TProbeOptions options;
        options.countFrames = true;
        ASSERT_TRUE(FFprobe(c.path, options, &probe));
        for (const TJsonValue& s : probe["streams"].items)
            if (s["codec_type"].text == c.counted)
                expected = long(s["nb_read_frames"].Int());
        ASSERT_GT(expected, 10);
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
            EXPECT_EQ(g.channels, c.channels);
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
