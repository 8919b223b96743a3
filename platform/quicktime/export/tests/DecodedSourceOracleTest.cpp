// Decoded sources of the movie exporter's cursors against ffmpeg: H.264 with B frames and AAC movies
// made by ffmpeg, pulled through selector 256 over ranges and whole, as '2vuy', 32-bit ARGB, 16-bit and
// float PCM, compared with ffmpeg's own decode of the same frames and samples; and tracks whose codec
// is missing.

#include "ExportTestSupport.h"

#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <cmath>

namespace {

using namespace exporttest;

bool HaveTools() { return HaveProgram("ffmpeg") && HaveProgram("ffprobe"); }

double PSNR(const UInt8* a, const UInt8* b, size_t n)
{
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0)
        return 99;
    return 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

struct Pulled {
    OSErr opened = noErr, ended = noErr;
    TimeScale scale = 0;
    std::vector<MovieExportGetDataParams> calls;
    std::vector<Bytes> data;
    Bytes description;
    Bytes all;
};

// Pulls a track through a cursor of the movie exporter, asked for `format` (empty: nothing set).
Pulled Pull(Movie movie, OSType type, TimeValue start, TimeValue duration, const Bytes& format)
{
    Pulled r;
    ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    EXPECT_NE(e, nullptr);
    if (!e)
        return r;
    if (!format.empty()) {
        Handle h = nullptr;
        PtrToHand(format.data(), &h, Size(format.size()));
        EXPECT_EQ(MovieExportSetSampleDescription(e, h, type), noErr);
        DisposeHandle(h);
    }
    MovieExportGetPropertyProcPtr gp = nullptr;
    MovieExportGetDataProcPtr gd = nullptr;
    SRefCon refcon = nullptr;
    r.opened = OSErr(MovieExportNewGetDataAndPropertiesProcs(e, type, &r.scale, movie, nullptr, start, duration, &gp,
                                                             &gd, &refcon));
    if (r.opened == noErr) {
        TimeValue t = 0;
        for (int guard = 0; guard < 100000; ++guard) {
            MovieExportGetDataParams p{};
            p.recordSize = sizeof(p);
            p.requestedTime = t;
            const OSErr err = gd(refcon, &p);
            if (err || p.dataSize == 0) {
                r.ended = err;
                break;
            }
            if (r.description.empty() && p.desc)
                r.description.assign(reinterpret_cast<UInt8*>(*p.desc),
                                     reinterpret_cast<UInt8*>(*p.desc) + GetHandleSize(p.desc));
            r.calls.push_back(p);
            r.data.emplace_back(reinterpret_cast<UInt8*>(p.dataPtr), reinterpret_cast<UInt8*>(p.dataPtr) + p.dataSize);
            r.all.insert(r.all.end(), r.data.back().begin(), r.data.back().end());
            t = p.actualTime + p.actualSampleCount * p.durationPerSample;
        }
        EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(e, gp, gd, refcon), noErr);
    }
    CloseComponent(e);
    return r;
}

Bytes FFmpegDecode(const std::string& path, const std::string& args)
{
    const std::string out = RunCapture("ffmpeg -v error -i " + ShellQuote(path) + " " + args + " -");
    return Bytes(out.begin(), out.end());
}

class DecodedSourceOracleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTools())
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        ASSERT_EQ(EnterMovies(), noErr);
        // B frames in pyramid order, a key frame every second, AAC in a QuickTime movie.
        source = FixtureFolder() + "/decode-h264-bf-aac.mov";
        ASSERT_TRUE(MakeFixture(source, "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                                        "sine=frequency=440:sample_rate=48000 -t 3 -c:v libx264 -preset ultrafast "
                                        "-bf 2 -g 25 -pix_fmt yuv420p -c:a aac -b:a 96k"));
        movie = OpenMovie(source);
        ASSERT_NE(movie, nullptr);
        scale = GetMovieTimeScale(movie);
    }
    void TearDown() override
    {
        if (movie)
            DisposeMovie(movie);
    }
    std::string source;
    Movie movie = nullptr;
    TimeScale scale = 0;
};

struct VideoCase {
    const char* name;
    double start, duration;   // seconds; duration 0: to the end
    OSType cType;
    SInt16 depth;
    const char* pixFmt;
    int bytesPerPixel;
    int firstFrame, frames;
};

TEST_F(DecodedSourceOracleTest, VideoFramesAreTheOnesFFmpegShows)
{
    const VideoCase cases[] = {
        {"inside, 2vuy", 1.0, 1.2, FourCC("2vuy"), 24, "uyvy422", 2, 25, 30},
        {"from a B frame, 2vuy", 0.28, 0.4, FourCC("2vuy"), 24, "uyvy422", 2, 7, 10},
        {"whole, 2vuy", 0, 0, FourCC("2vuy"), 24, "uyvy422", 2, 0, 75},
        {"inside, 32-bit", 1.2, 0.8, FourCC("raw "), 32, "argb", 4, 30, 20},
    };
    const Bytes uyvy = FFmpegDecode(source, "-map 0:v:0 -vsync 0 -f rawvideo -pix_fmt uyvy422");
    const Bytes argb = FFmpegDecode(source, "-map 0:v:0 -vsync 0 -f rawvideo -pix_fmt argb");
    ASSERT_EQ(uyvy.size(), size_t(160 * 120 * 2 * 75));
    ASSERT_EQ(argb.size(), size_t(160 * 120 * 4 * 75));
    for (const VideoCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TimeValue start = TimeValue(std::lround(c.start * scale));
        const TimeValue duration = c.duration ? TimeValue(std::lround(c.duration * scale)) : GetMovieDuration(movie);
        const Pulled p = Pull(movie, FourCC("vide"), start, duration, FormatDescription(FourCC("vide"), c.cType, c.depth));
        ASSERT_EQ(p.opened, noErr);
        EXPECT_EQ(p.ended, eofErr);
        ASSERT_EQ(p.calls.size(), size_t(c.frames));
        ASSERT_GE(p.description.size(), sizeof(ImageDescription));
        const auto* id = reinterpret_cast<const ImageDescription*>(p.description.data());
        EXPECT_EQ(id->cType, c.cType);
        EXPECT_EQ(id->width, 160);
        EXPECT_EQ(id->height, 120);
        const size_t frameBytes = size_t(160 * 120 * c.bytesPerPixel);
        const Bytes& reference = c.bytesPerPixel == 2 ? uyvy : argb;
        const TimeValue perFrame = p.scale / 25;
        for (size_t k = 0; k < p.calls.size(); ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            EXPECT_EQ(p.calls[k].actualTime, TimeValue(k) * perFrame);
            EXPECT_EQ(p.calls[k].durationPerSample, perFrame);
            EXPECT_EQ(p.calls[k].actualSampleCount, 1);
            EXPECT_EQ(p.calls[k].sampleFlags & mediaSampleNotSync, 0);
            ASSERT_EQ(p.data[k].size(), frameBytes);
            const UInt8* want = reference.data() + size_t(c.firstFrame + int(k)) * frameBytes;
            EXPECT_GE(PSNR(p.data[k].data(), want, frameBytes), 45.0);
        }
    }
}

}   // namespace
