// Exports over a range that starts between key frames, and exports of AAC with its priming, through the
// QuickTime movie exporter (copying and recompressing) and the MPEG-4 exporter, read back by ffmpeg: the
// frames a decode presents, how long they are shown and the first of them against the source's; the
// sound a decode gives against the source's, sample for sample.

#include "ExportTestSupport.h"
#include "TestEncoders.h"

#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <cmath>
#include <sstream>

namespace {

using namespace exporttest;

bool HaveTools() { return HaveProgram("ffmpeg") && HaveProgram("ffprobe"); }

constexpr double kRate = 25;   // frames per second of the video fixtures

// The MD5 of each decoded video frame, in presentation order.
std::vector<std::string> DecodedFrames(const std::string& path, int limit = 0)
{
    std::vector<std::string> hashes;
    std::istringstream in(RunCapture("ffmpeg -v error -nostdin -i " + ShellQuote(path) + " -map 0:v:0 " +
                                     (limit > 0 ? "-frames:v " + std::to_string(limit) + " " : "") +
                                     "-f framemd5 - 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t comma = line.rfind(',');
        if (comma != std::string::npos)
            hashes.push_back(line.substr(line.find_first_not_of(' ', comma + 1)));
    }
    return hashes;
}

// ffmpeg's PSNR (average over the planes, dB) of the first frame a decode of `out` presents against frame
// `index` of the source; 1000 for identical frames, -1 when it cannot be had.
double FirstFramePSNR(const std::string& out, const std::string& source, int index)
{
    const std::string graph = "[0:v]trim=end_frame=1,setpts=PTS-STARTPTS[a];[1:v]trim=start_frame=" +
                              std::to_string(index) + ":end_frame=" + std::to_string(index + 1) +
                              ",setpts=PTS-STARTPTS[b];[a][b]psnr";
    const std::string text = RunCapture("ffmpeg -v info -nostdin -i " + ShellQuote(out) + " -i " + ShellQuote(source) +
                                        " -lavfi '" + graph + "' -f null - 2>&1");
    const size_t at = text.find("average:");
    if (at == std::string::npos)
        return -1;
    const std::string value = text.substr(at + 8, text.find(' ', at) - at - 8);
    return value == "inf" ? 1000 : std::atof(value.c_str());
}

struct VideoProbe {
    long long frames = -1;    // decoded and presented
    double duration = -1;     // seconds the stream is shown
};
VideoProbe ProbeVideo(const std::string& path)
{
    VideoProbe v;
    TJsonValue probe;
    TProbeOptions options;
    options.countFrames = true;
    if (!FFprobe(path, options, &probe))
        return v;
    for (const TJsonValue& s : probe["streams"].items)
        if (s["codec_type"].text == "video") {
            v.frames = s["nb_read_frames"].Int();
            v.duration = std::atof(s["duration"].text.c_str());
        }
    return v;
}

enum class Through { MovieCopy, MovieRecompress, Mpeg4Copy, Mpeg4Recompress };
const char* NameOf(Through t)
{
    switch (t) {
    case Through::MovieCopy: return "QuickTime movie, copied";
    case Through::MovieRecompress: return "QuickTime movie, recompressed";
    case Through::Mpeg4Copy: return "MPEG-4, copied";
    case Through::Mpeg4Recompress: return "MPEG-4, recompressed";
    }
    return "";
}

OSErr Export(Through through, Movie m, const std::string& out, TimeValue start, TimeValue duration)
{
    const bool mpeg4 = through == Through::Mpeg4Copy || through == Through::Mpeg4Recompress;
    ComponentInstance e = OpenDefaultComponent(MovieExportType, mpeg4 ? FourCC("mpg4") : FourCC("MooV"));
    if (!e)
        return -1;
    if (through == Through::MovieRecompress || through == Through::Mpeg4Recompress) {
        QTAtomContainer settings = CodecSettings(FourCC("avc1"), 0, codecHighQuality);
        MovieExportSetSettingsFromAtomContainer(e, settings);
        QTDisposeAtomContainer(settings);
    }
    Handle alias = AliasOf(out);
    const OSErr err = OSErr(MovieExportToDataRef(e, alias, FourCC("alis"), m, nullptr, start, duration));
    DisposeHandle(alias);
    CloseComponent(e);
    return err;
}

class RangeExportOracleTest : public ::testing::Test {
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

// 4 s at 25 fps with key frames at 0 and 2 s, without and with B frames (the MPEG-4 exporter copies only
// the first: it recompresses reordered video).
TEST_F(RangeExportOracleTest, RangesStartingBetweenKeyFramesPresentExactlyTheRange)
{
    struct Source {
        const char* name;
        const char* arguments;
        std::vector<Through> through;
    } sources[] = {
        {"range-ip.mov",
         "-f lavfi -i testsrc2=size=160x120:rate=25 -t 4 -c:v libx264 -preset veryfast -bf 0 -g 50 -keyint_min 50 "
         "-sc_threshold 0 -pix_fmt yuv420p",
         {Through::MovieCopy, Through::MovieRecompress, Through::Mpeg4Copy, Through::Mpeg4Recompress}},
        {"range-ipb.mov",
         "-f lavfi -i testsrc2=size=160x120:rate=25 -t 4 -c:v libx264 -preset veryfast -bf 2 -g 50 -keyint_min 50 "
         "-sc_threshold 0 -pix_fmt yuv420p",
         {Through::MovieCopy, Through::MovieRecompress, Through::Mpeg4Recompress}},
    };
    // Starts at, just after and midway between key frames; lengths shorter and longer than a group.
    const double starts[] = {2.0, 2.04, 1.0};
    const double lengths[] = {0.5, 2.5};
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        const std::string source = FixtureFolder() + "/" + s.name;
        ASSERT_TRUE(MakeFixture(source, s.arguments));
        const std::vector<std::string> frames = DecodedFrames(source);
        ASSERT_EQ(frames.size(), 100u);
        Movie m = OpenMovie(source);
        ASSERT_NE(m, nullptr);
        const TimeScale scale = GetMovieTimeScale(m);
        for (Through through : s.through) {
            for (double start : starts) {
                for (double length : lengths) {
                    SCOPED_TRACE(std::string(NameOf(through)) + " from " + std::to_string(start) + " s for " +
                                 std::to_string(length) + " s");
                    const std::string out = Path("range.mov");
                    std::remove(out.c_str());
                    ASSERT_EQ(Export(through, m, out, TimeValue(std::lround(start * scale)),
                                     TimeValue(std::lround(length * scale))),
                              noErr);
                    const int first = int(std::lround(start * kRate));
                    const int shown = std::min(int(std::lround((start + length) * kRate)), 100) - first;
                    const VideoProbe v = ProbeVideo(out);
                    EXPECT_EQ(v.frames, shown);
                    EXPECT_NEAR(v.duration, shown / kRate, 1 / kRate + 1e-6);
                    if (through == Through::MovieCopy || through == Through::Mpeg4Copy) {
                        const std::vector<std::string> got = DecodedFrames(out, 1);
                        EXPECT_EQ(got.size(), 1u);
                        if (!got.empty()) {
                            EXPECT_EQ(got[0], frames[size_t(first)]);
                        }
                    } else {
                        EXPECT_GE(FirstFramePSNR(out, source, first), 35.0);
                    }
                }
            }
        }
        DisposeMovie(m);
    }
}

// Mono float samples of a decode of the first sound stream.
std::vector<float> DecodedSound(const std::string& path)
{
    const std::string raw =
        RunCapture("ffmpeg -v error -nostdin -i " + ShellQuote(path) + " -map 0:a:0 -ac 1 -f f32le - 2>/dev/null");
    std::vector<float> out(raw.size() / sizeof(float));
    if (!out.empty())
        std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
    return out;
}

// The lag (in samples, within +-limit) at which `got` best matches `want` shifted by `from`, over a window
// that leaves out the first decoded packets.
int BestLag(const std::vector<float>& got, const std::vector<float>& want, long from, int limit)
{
    const long skip = 4096, window = 16384;
    int best = 0;
    double bestScore = -1e300;
    for (int lag = -limit; lag <= limit; ++lag) {
        double score = 0;
        for (long i = skip; i < skip + window; ++i) {
            const long j = i + from + lag;
            if (i < long(got.size()) && j >= 0 && j < long(want.size()))
                score += double(got[size_t(i)]) * double(want[size_t(j)]);
        }
        if (score > bestScore)
            bestScore = score, best = lag;
    }
    return best;
}

TEST_F(RangeExportOracleTest, CopiedAACKeepsItsPriming)
{
    // Noise: one peak of correlation, where a tone would have one every period.
    const std::string noise = "-f lavfi -i anoisesrc=color=white:sample_rate=44100:amplitude=0.4:seed=7:duration=3 ";
    const std::string soundOnly = FixtureFolder() + "/priming-aac.mov";
    ASSERT_TRUE(MakeFixture(soundOnly, noise + "-c:a aac -b:a 128k"));
    const std::string withVideo = FixtureFolder() + "/priming-h264-aac.mov";
    ASSERT_TRUE(MakeFixture(withVideo, "-f lavfi -i testsrc2=size=160x120:rate=25:duration=3 " + noise +
                                           "-c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p -c:a aac -b:a 128k"));
    struct Case {
        const std::string* source;
        Through through;
    } cases[] = {{&soundOnly, Through::MovieCopy},  {&withVideo, Through::MovieCopy},
                 {&withVideo, Through::MovieRecompress}, {&soundOnly, Through::Mpeg4Copy},
                 {&withVideo, Through::Mpeg4Copy}};
    const double ranges[][2] = {{0, 0}, {1.0, 1.5}, {0.51, 2.0}};   // {start, length} s; length 0: whole
    for (const Case& c : cases) {
        const std::vector<float> want = DecodedSound(*c.source);
        ASSERT_GT(want.size(), 44100u * 2);
        Movie m = OpenMovie(*c.source);
        ASSERT_NE(m, nullptr);
        const TimeScale scale = GetMovieTimeScale(m);
        for (const auto& r : ranges) {
            SCOPED_TRACE(*c.source + ", " + NameOf(c.through) + " from " + std::to_string(r[0]) + " s");
            const std::string out = Path("sound.mov");
            std::remove(out.c_str());
            const TimeValue start = TimeValue(std::lround(r[0] * scale));
            const TimeValue length = r[1] > 0 ? TimeValue(std::lround(r[1] * scale)) : GetMovieDuration(m);
            ASSERT_EQ(Export(c.through, m, out, start, length), noErr);
            const std::vector<float> got = DecodedSound(out);
            const double expected = r[1] > 0 ? r[1] : double(want.size()) / 44100;
            EXPECT_NEAR(double(got.size()) / 44100, expected, 1024.0 / 44100);
            EXPECT_EQ(BestLag(got, want, std::lround(r[0] * 44100), 2048), 0);
        }
        DisposeMovie(m);
    }
}

}  // namespace
