// Tracks that start after the movie does (a late stream of an ffmpeg file, an empty edit of our own movie)
// keep their start through every export, copied and recompressed: ffprobe's start times against the
// source's, and the sound a decode gives, silence in front, against the source's by cross-correlation.

#include "ExportTestSupport.h"
#include "TestEncoders.h"

#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <cmath>
#include <map>
#include <sstream>

namespace {

using namespace exporttest;

bool HaveTools() { return HaveProgram("ffmpeg") && HaveProgram("ffprobe"); }

enum class Through { MovieCopy, MovieVideo, MovieSound, Mpeg4, Mpeg4Video };
const char* NameOf(Through t)
{
    switch (t) {
    case Through::MovieCopy: return "QuickTime movie, copied";
    case Through::MovieVideo: return "QuickTime movie, H.264 made";
    case Through::MovieSound: return "QuickTime movie, AAC made";
    case Through::Mpeg4: return "MPEG-4, defaults";
    case Through::Mpeg4Video: return "MPEG-4, H.264 made";
    }
    return "";
}

OSErr Export(Through through, Movie m, const std::string& out)
{
    const bool mpeg4 = through == Through::Mpeg4 || through == Through::Mpeg4Video;
    ComponentInstance e = OpenDefaultComponent(MovieExportType, mpeg4 ? FourCC("mpg4") : FourCC("MooV"));
    if (!e)
        return -1;
    if (through == Through::MovieVideo || through == Through::MovieSound || through == Through::Mpeg4Video) {
        QTAtomContainer settings = CodecSettings(through == Through::MovieSound ? 0 : FourCC("avc1"),
                                                 through == Through::MovieSound ? FourCC("aac ") : 0, codecHighQuality);
        MovieExportSetSettingsFromAtomContainer(e, settings);
        QTDisposeAtomContainer(settings);
    }
    Handle alias = AliasOf(out);
    const OSErr err = OSErr(MovieExportToDataRef(e, alias, FourCC("alis"), m, nullptr, 0, GetMovieDuration(m)));
    DisposeHandle(alias);
    CloseComponent(e);
    return err;
}

// ffprobe's start time of the first stream of each kind, in seconds.
std::map<std::string, double> StartTimes(const std::string& path)
{
    std::map<std::string, double> out;
    TJsonValue probe;
    if (!FFprobe(path, TProbeOptions(), &probe))
        return out;
    for (const TJsonValue& s : probe["streams"].items)
        if (!out.count(s["codec_type"].text))
            out[s["codec_type"].text] = std::atof(s["start_time"].text.c_str());
    return out;
}

// A mono decode of the first sound stream at 44.1 kHz from time 0: a late start is preceded by silence.
std::vector<float> DecodedSound(const std::string& path)
{
    const std::string raw = RunCapture("ffmpeg -v error -nostdin -i " + ShellQuote(path) +
                                       " -map 0:a:0 -af aresample=async=1:first_pts=0 -ac 1 -ar 44100 -f f32le - "
                                       "2>/dev/null");
    std::vector<float> out(raw.size() / sizeof(float));
    if (!out.empty())
        std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
    return out;
}

// The lag (samples, within +-limit) at which `got` best matches `want` over a window from `from`.
int BestLag(const std::vector<float>& got, const std::vector<float>& want, long from, int limit)
{
    const long window = 16384;
    int best = 0;
    double bestScore = -1e300;
    for (int lag = -limit; lag <= limit; ++lag) {
        double score = 0;
        for (long i = from; i < from + window; ++i) {
            const long j = i + lag;
            if (i < long(got.size()) && j >= 0 && j < long(want.size()))
                score += double(got[size_t(i)]) * double(want[size_t(j)]);
        }
        if (score > bestScore)
            bestScore = score, best = lag;
    }
    return best;
}

class StartGapOracleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTools())
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        ASSERT_EQ(EnterMovies(), noErr);
        ASSERT_FALSE(dir.path.empty());
    }
    std::string Path(const std::string& name) const { return dir.path + "/" + name; }
    TempDir dir;
};

const char kPicture[] = "-f lavfi -i testsrc2=size=160x120:rate=25:duration=3 ";
// Noise: one peak of correlation, where a tone would have one every period.
const char kNoise[] = "-f lavfi -i anoisesrc=color=white:sample_rate=44100:amplitude=0.4:seed=7:duration=2.5 ";

struct Source {
    const char* name;
    std::string arguments;
    std::vector<Through> through;
};

// Checks an export of `source` against it: each stream starts when the source's does (within a frame for
// pictures, a sample for sound) and the sound lies where the source's does.
void ExpectSameStarts(const std::string& source, const std::string& out, double soundFrom, double soundRate = 44100)
{
    const std::map<std::string, double> want = StartTimes(source), got = StartTimes(out);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [kind, start] : want) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(got.count(kind));
        EXPECT_NEAR(got.at(kind), start, kind == "video" ? 1 / 25.0 + 1e-6 : 1.5 / 44100);
    }
    if (!want.count("audio"))
        return;
    const std::vector<float> theirs = DecodedSound(source), ours = DecodedSound(out);
    ASSERT_GT(theirs.size(), size_t(soundFrom * 44100) + 20000);
    // An AAC encoder's last packet may be decoded whole: 1024 frames at the sound's rate, and some.
    EXPECT_NEAR(double(ours.size()), double(theirs.size()), 1024 * 44100 / soundRate + 1024);
    EXPECT_EQ(BestLag(ours, theirs, std::lround(soundFrom * 44100), 2048), 0);
}

TEST_F(StartGapOracleTest, LateStreamsOfFFmpegMoviesKeepTheirStart)
{
    const std::vector<Through> all = {Through::MovieCopy, Through::MovieVideo, Through::MovieSound, Through::Mpeg4,
                                      Through::Mpeg4Video};
    const Source sources[] = {
        {"late-sound.mov",
         std::string(kPicture) + "-itsoffset 0.5 " + kNoise +
             "-c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p -c:a aac -b:a 128k",
         all},
        {"late-sound.mp4",
         std::string(kPicture) + "-itsoffset 0.5 " + kNoise +
             "-c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p -c:a aac -b:a 128k",
         all},
        {"late-picture.mov",
         std::string(kPicture) + kNoise +
             "-vf setpts=PTS+0.4/TB -c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p "
             "-c:a aac -b:a 128k",
         all},
        // Reordered pictures: the source's edit starts into the media as well.
        {"late-picture-b.mov",
         std::string(kPicture) + kNoise +
             "-vf setpts=PTS+0.4/TB -c:v libx264 -preset veryfast -bf 2 -pix_fmt yuv420p "
             "-c:a aac -b:a 128k",
         all},
        // PCM sound and uncompressed pictures: the MPEG-4 exporter makes AAC (with its priming) and H.264.
        {"late-pcm-raw.mov",
         std::string(kPicture) + "-itsoffset 0.3 " + kNoise + "-c:v rawvideo -pix_fmt uyvy422 -c:a pcm_s16be", all},
    };
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        const std::string source = FixtureFolder() + "/" + s.name;
        ASSERT_TRUE(MakeFixture(source, s.arguments));
        Movie m = OpenMovie(source);
        ASSERT_NE(m, nullptr);
        for (Through through : s.through) {
            SCOPED_TRACE(NameOf(through));
            const std::string out = Path("out.mov");
            std::remove(out.c_str());
            ASSERT_EQ(Export(through, m, out), noErr);
            ASSERT_NO_FATAL_FAILURE(ExpectSameStarts(source, out, 0.6));
        }
        DisposeMovie(m);
    }
}

// Our own movie, its sound put 0.25 s late by InsertEmptyTrackSegment: flattened whole (the edits as they
// are) it is the source ffprobe reads; every export of it keeps that start.
TEST_F(StartGapOracleTest, AnEmptyEditOfOurOwnMovieKeepsItsStart)
{
    PatternMovie pm;
    ASSERT_NO_FATAL_FAILURE(MakePatternMovie(Path("pattern.raw"), 75, 3.0, &pm));
    Track sound = GetMovieIndTrackType(pm.movie, 1, FourCC("soun"), movieTrackMediaType);
    ASSERT_NE(sound, nullptr);
    ASSERT_EQ(InsertEmptyTrackSegment(sound, 0, 150), noErr);
    const std::string source = Path("source.mov");
    ASSERT_EQ(Export(Through::MovieCopy, pm.movie, source), noErr);
    const std::map<std::string, double> starts = StartTimes(source);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts.at("video"), 0.0);
    EXPECT_NEAR(starts.at("audio"), 0.25, 1e-6);
    for (Through through : {Through::MovieVideo, Through::MovieSound, Through::Mpeg4, Through::Mpeg4Video}) {
        SCOPED_TRACE(NameOf(through));
        const std::string out = Path("out.mov");
        std::remove(out.c_str());
        ASSERT_EQ(Export(through, pm.movie, out), noErr);
        ASSERT_NO_FATAL_FAILURE(ExpectSameStarts(source, out, 0.6, pm.rate));
    }
}

}   // namespace
