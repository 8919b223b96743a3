// Decoded sources of the movie exporter's cursors against ffmpeg: H.264 with B frames and AAC movies
// made by ffmpeg, pulled through selector 256 over ranges and whole, as '2vuy', 32-bit ARGB, 16-bit and
// float PCM, compared with ffmpeg's own decode of the same frames and samples; and tracks whose codec
// is missing.

#include "ExportTestSupport.h"

#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <CoreAudio/CoreAudioTypes.h>
#include <QuickTime/ImageCompression.h>

#include <cmath>
#include <iterator>
#include <map>
#include <thread>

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

// The fixtures ffmpeg makes, by name.
struct Fixture {
    const char* name;
    const char* file;
    const char* args;
};
const Fixture kFixtures[] = {
    // B frames in pyramid order, a key frame every second, AAC; no noise substitution, whose random
    // noise would differ wherever decoding starts.
    {"h264+aac", "decode-h264-bf-aac-nopns.mov",
     "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 "
     "-c:v libx264 -preset ultrafast -bf 2 -g 25 -pix_fmt yuv420p -c:a aac -aac_pns 0 -b:a 96k"},
    // Every frame a key frame; AC-3 stereo.
    {"mp4v+ac3", "decode-mp4v-ac3.mov",
     "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=660:sample_rate=48000 -t 2 "
     "-c:v mpeg4 -g 1 -q:v 2 -c:a ac3 -ac 2 -b:a 192k"},
    // Apple Lossless at 44.1 kHz.
    {"alac", "decode-alac.mov", "-f lavfi -i sine=frequency=1000:sample_rate=44100 -t 2 -c:a alac"},
    // mu-law, whose samples are single frames.
    {"ulaw", "decode-ulaw.mov", "-f lavfi -i sine=frequency=500:sample_rate=8000 -t 2 -ac 2 -c:a pcm_mulaw"},
    // Codecs the layer has no decoder for.
    {"prores", "decode-prores.mov", "-f lavfi -i testsrc2=size=64x48:rate=25 -t 0.4 -c:v prores_ks"},
    {"flac", "decode-flac.mp4", "-f lavfi -i sine=sample_rate=48000 -t 0.4 -c:a flac -strict -2"},
};

class DecodedSourceOracleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTools())
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        ASSERT_EQ(EnterMovies(), noErr);
    }
    void TearDown() override
    {
        for (auto& m : movies)
            DisposeMovie(m.second);
    }
    // The fixture's movie, opened once per test; its path in *path.
    Movie MovieOf(const std::string& name, std::string* path = nullptr)
    {
        for (const Fixture& f : kFixtures) {
            if (name != f.name)
                continue;
            const std::string file = FixtureFolder() + "/" + f.file;
            if (path)
                *path = file;
            if (!movies.count(name)) {
                EXPECT_TRUE(MakeFixture(file, f.args)) << name;
                movies[name] = OpenMovie(file);
            }
            return movies[name];
        }
        ADD_FAILURE() << "no fixture " << name;
        return nullptr;
    }
    std::map<std::string, Movie> movies;
};

struct VideoCase {
    const char* name;
    const char* fixture;
    double start, duration;   // seconds; duration 0: to the end
    OSType cType;
    SInt16 depth;
    int firstFrame, frames;
};

TEST_F(DecodedSourceOracleTest, VideoFramesAreTheOnesFFmpegShows)
{
    const VideoCase cases[] = {
        {"inside, 2vuy", "h264+aac", 1.0, 1.2, FourCC("2vuy"), 24, 25, 30},
        {"from a B frame, 2vuy", "h264+aac", 0.28, 0.4, FourCC("2vuy"), 24, 7, 10},
        {"whole, 2vuy", "h264+aac", 0, 0, FourCC("2vuy"), 24, 0, 75},
        {"inside, 32-bit", "h264+aac", 1.2, 0.8, FourCC("raw "), 32, 30, 20},
        {"whole, 32-bit", "h264+aac", 0, 0, FourCC("raw "), 32, 0, 75},
        {"intra, 2vuy", "mp4v+ac3", 0.4, 1.0, FourCC("2vuy"), 24, 10, 25},
        {"intra whole, 32-bit", "mp4v+ac3", 0, 0, FourCC("raw "), 32, 0, 50},
    };
    std::map<std::string, Bytes> reference;   // fixture and pixel format
    for (const VideoCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        Movie movie = MovieOf(c.fixture, &path);
        ASSERT_NE(movie, nullptr);
        const TimeScale scale = GetMovieTimeScale(movie);
        const bool yuv = c.cType == FourCC("2vuy");
        const std::string key = std::string(c.fixture) + (yuv ? "/uyvy422" : "/argb");
        if (!reference.count(key))
            reference[key] = FFmpegDecode(path, std::string("-map 0:v:0 -vsync 0 -f rawvideo -pix_fmt ") +
                                                    (yuv ? "uyvy422" : "argb"));
        const size_t frameBytes = size_t(160 * 120 * (yuv ? 2 : 4));
        const Bytes& frames = reference[key];
        ASSERT_GE(frames.size(), frameBytes * size_t(c.firstFrame + c.frames));

        const TimeValue start = TimeValue(std::lround(c.start * scale));
        const TimeValue duration = c.duration ? TimeValue(std::lround(c.duration * scale)) : GetMovieDuration(movie);
        const Pulled p = Pull(movie, FourCC("vide"), start, duration, FormatDescription(FourCC("vide"), c.cType, c.depth));
        ASSERT_EQ(p.opened, noErr);
        EXPECT_EQ(p.ended, eofErr);
        ASSERT_EQ(p.calls.size(), size_t(c.frames));
        ASSERT_GE(p.description.size(), sizeof(ImageDescription));
        const auto* id = reinterpret_cast<const ImageDescription*>(p.description.data());
        EXPECT_EQ(id->cType, c.cType);
        EXPECT_EQ(id->depth, c.depth);
        EXPECT_EQ(id->width, 160);
        EXPECT_EQ(id->height, 120);
        const TimeValue perFrame = p.scale / 25;
        for (size_t k = 0; k < p.calls.size(); ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            EXPECT_EQ(p.calls[k].actualTime, TimeValue(k) * perFrame);
            EXPECT_EQ(p.calls[k].durationPerSample, perFrame);
            EXPECT_EQ(p.calls[k].actualSampleCount, 1);
            EXPECT_EQ(p.calls[k].sampleFlags & mediaSampleNotSync, 0);
            EXPECT_EQ(p.calls[k].descType, c.cType);
            ASSERT_EQ(p.data[k].size(), frameBytes);
            const UInt8* want = frames.data() + size_t(c.firstFrame + int(k)) * frameBytes;
            EXPECT_GE(PSNR(p.data[k].data(), want, frameBytes), 45.0);
        }
    }
}

TEST_F(DecodedSourceOracleTest, JumpsInAnyOrderGiveTheFramesAskedFor)
{
    std::string path;
    Movie movie = MovieOf("h264+aac", &path);
    ASSERT_NE(movie, nullptr);
    const Bytes frames = FFmpegDecode(path, "-map 0:v:0 -vsync 0 -f rawvideo -pix_fmt uyvy422");
    const size_t frameBytes = 160 * 120 * 2;
    ASSERT_EQ(frames.size(), frameBytes * 75);
    ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    ASSERT_NE(e, nullptr);
    SetCursorFormat(e, FourCC("vide"), FourCC("2vuy"));
    TimeScale scale = 0;
    MovieExportGetPropertyProcPtr gp = nullptr;
    MovieExportGetDataProcPtr gd = nullptr;
    SRefCon refcon = nullptr;
    ASSERT_EQ(MovieExportNewGetDataAndPropertiesProcs(e, FourCC("vide"), &scale, movie, nullptr, 0,
                                                      GetMovieDuration(movie), &gp, &gd, &refcon),
              noErr);
    // Back into the same group of pictures, back past a key frame, ahead past several, mid-frame.
    const struct {
        int frame;
        TimeValue offset;   // into the frame
    } asks[] = {{40, 0}, {41, 0}, {36, 0}, {3, 0}, {4, 0}, {70, 0}, {71, 0}, {12, 100}, {74, 0}};
    for (const auto& a : asks) {
        SCOPED_TRACE("frame " + std::to_string(a.frame));
        MovieExportGetDataParams p{};
        p.recordSize = sizeof(p);
        p.requestedTime = TimeValue(a.frame) * (scale / 25) + a.offset;
        ASSERT_EQ(gd(refcon, &p), noErr);
        EXPECT_EQ(p.actualTime, TimeValue(a.frame) * (scale / 25));
        ASSERT_EQ(size_t(p.dataSize), frameBytes);
        EXPECT_GE(PSNR(reinterpret_cast<UInt8*>(p.dataPtr), frames.data() + size_t(a.frame) * frameBytes, frameBytes),
                  45.0);
    }
    MovieExportGetDataParams past{};
    past.recordSize = sizeof(past);
    past.requestedTime = 75 * (scale / 25);
    EXPECT_EQ(gd(refcon, &past), eofErr);
    EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(e, gp, gd, refcon), noErr);
    CloseComponent(e);
}

struct SoundCase {
    const char* name;
    const char* fixture;
    double start, duration;   // seconds; duration 0: to the end
    OSType format;
    SInt16 bits;
    size_t channels, rate;
};

float FloatAt(const UInt8* p, bool bigEndian)
{
    const UInt32 bits = bigEndian ? BE32(p) : UInt32(p[0] | p[1] << 8 | p[2] << 16 | UInt32(p[3]) << 24);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

TEST_F(DecodedSourceOracleTest, PCMEqualsFFmpegsDecodeFromTheFirstSample)
{
    const SoundCase cases[] = {
        {"AAC inside, 16-bit native", "h264+aac", 1.0, 1.2, FourCC("sowt"), 16, 1, 48000},
        {"AAC inside a packet, 16-bit big-endian", "h264+aac", 0.513, 0.77, FourCC("twos"), 16, 1, 48000},
        {"AAC whole, 16-bit", "h264+aac", 0, 0, FourCC("sowt"), 16, 1, 48000},
        {"AAC inside, float", "h264+aac", 1.5, 1.0, FourCC("fl32"), 32, 1, 48000},
        {"AAC whole, float", "h264+aac", 0, 0, FourCC("fl32"), 32, 1, 48000},
        {"AC-3 inside, 16-bit", "mp4v+ac3", 0.3, 1.1, FourCC("sowt"), 16, 2, 48000},
        {"AC-3 whole, float", "mp4v+ac3", 0, 0, FourCC("fl32"), 32, 2, 48000},
        {"ALAC inside, 16-bit", "alac", 0.75, 1.0, FourCC("twos"), 16, 1, 44100},
        {"mu-law inside, 16-bit", "ulaw", 0.5, 1.0, FourCC("sowt"), 16, 2, 8000},
    };
    std::map<std::string, Bytes> reference;
    for (const SoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        Movie movie = MovieOf(c.fixture, &path);
        ASSERT_NE(movie, nullptr);
        const TimeScale scale = GetMovieTimeScale(movie);
        const bool integer = c.bits == 16;
        const std::string key = std::string(c.fixture) + (integer ? "/s16" : "/f32");
        if (!reference.count(key))
            reference[key] = FFmpegDecode(path, integer ? "-map 0:a -f s16le" : "-map 0:a -f f32le");
        const Bytes& full = reference[key];

        const TimeValue start = TimeValue(std::lround(c.start * scale));
        const TimeValue duration = c.duration ? TimeValue(std::lround(c.duration * scale)) : GetMovieDuration(movie);
        const Pulled p = Pull(movie, FourCC("soun"), start, duration, FormatDescription(FourCC("soun"), c.format, c.bits));
        ASSERT_EQ(p.opened, noErr);
        EXPECT_EQ(p.ended, eofErr);
        EXPECT_EQ(p.scale, TimeScale(c.rate));
        ASSERT_FALSE(p.calls.empty());
        ASSERT_GE(p.description.size(), sizeof(SoundDescription));
        const auto* sd = reinterpret_cast<const SoundDescription*>(p.description.data());
        EXPECT_EQ(sd->dataFormat, c.format);
        EXPECT_EQ(sd->sampleSize, c.bits);
        EXPECT_EQ(sd->numChannels, SInt16(c.channels));
        EXPECT_EQ(sd->sampleRate, UnsignedFixed(c.rate << 16));
        // About half a second per call, back to back, from time 0.
        TimeValue at = 0;
        for (const MovieExportGetDataParams& call : p.calls) {
            EXPECT_EQ(call.actualTime, at);
            EXPECT_EQ(call.durationPerSample, 1);
            EXPECT_LE(call.actualSampleCount, SInt32(c.rate / 2));
            EXPECT_EQ(call.descType, c.format);
            EXPECT_EQ(size_t(call.dataSize), size_t(call.actualSampleCount) * c.channels * size_t(c.bits / 8));
            at += call.actualSampleCount;
        }
        // ffmpeg decodes from the first packet on; the range is cut out of that.
        const size_t first = size_t(std::lround(double(start) / scale * double(c.rate)));
        const size_t frames = size_t(std::lround(double(duration) / scale * double(c.rate)));
        const size_t bytes = size_t(c.bits / 8);
        ASSERT_EQ(p.all.size(), frames * c.channels * bytes);
        ASSERT_LE((first + frames) * c.channels * bytes, full.size());
        const size_t values = frames * c.channels;
        double worst = 0;
        size_t firstBad = values;
        for (size_t i = 0; i < values; ++i) {
            const UInt8* w = &full[(first * c.channels + i) * bytes];
            const UInt8* g = &p.all[i * bytes];
            double d;
            if (integer) {
                const SInt32 want = SInt16(UInt16(w[0] | w[1] << 8));
                const SInt32 got = c.format == FourCC("sowt") ? SInt16(UInt16(g[0] | g[1] << 8))
                                                              : SInt16(UInt16(g[0] << 8 | g[1]));
                d = std::abs(got - want);
            } else {
                d = std::fabs(double(FloatAt(g, true)) - double(FloatAt(w, false))) * 32768;
            }
            worst = std::max(worst, d);
            if (d > 1 && firstBad == values)
                firstBad = i;
        }
        EXPECT_LE(worst, 1.0) << "first beyond one 16-bit step at value " << firstBad;
    }
}

TEST_F(DecodedSourceOracleTest, DecodedOutputIsWhatThePropertiesSay)
{
    Movie movie = MovieOf("h264+aac");
    ASSERT_NE(movie, nullptr);
    const TimeScale scale = GetMovieTimeScale(movie);
    ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    ASSERT_NE(e, nullptr);
    SetCursorFormat(e, FourCC("vide"), FourCC("raw "), 32);
    MovieExportGetPropertyProcPtr gp = nullptr;
    MovieExportGetDataProcPtr gd = nullptr;
    SRefCon refcon = nullptr;
    TimeScale vscale = 0;
    ASSERT_EQ(MovieExportNewGetDataAndPropertiesProcs(e, FourCC("vide"), &vscale, movie, nullptr, scale, scale, &gp,
                                                      &gd, &refcon),
              noErr);
    TimeRecord dura{};
    ASSERT_EQ(gp(refcon, 1, FourCC("dura"), &dura), noErr);
    EXPECT_EQ(double(dura.value) / dura.scale, 1.0);
    Fixed w = 0, h = 0;
    ASSERT_EQ(gp(refcon, 1, FourCC("wdth"), &w), noErr);
    ASSERT_EQ(gp(refcon, 1, FourCC("hegt"), &h), noErr);
    EXPECT_EQ(w, 160 << 16);
    EXPECT_EQ(h, 120 << 16);
    UInt8 sptl[14] = {};
    ASSERT_EQ(gp(refcon, 1, FourCC("sptl"), sptl), noErr);
    OSType codec;
    SInt16 depth;
    std::memcpy(&codec, sptl, 4);
    std::memcpy(&depth, sptl + 8, 2);
    EXPECT_EQ(codec, FourCC("raw "));
    EXPECT_EQ(depth, 32);
    EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(e, gp, gd, refcon), noErr);

    // A sound format is not the video cursor's: that one delivers the samples as stored.
    SetCursorFormat(e, FourCC("soun"), FourCC("fl32"), 32);
    ASSERT_EQ(MovieExportNewGetDataAndPropertiesProcs(e, FourCC("vide"), &vscale, movie, nullptr, scale, scale, &gp,
                                                      &gd, &refcon),
              noErr);
    ASSERT_EQ(gp(refcon, 1, FourCC("sptl"), sptl), noErr);
    std::memcpy(&codec, sptl, 4);
    EXPECT_EQ(codec, FourCC("avc1"));
    EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(e, gp, gd, refcon), noErr);

    TimeScale sscale = 0;
    ASSERT_EQ(MovieExportNewGetDataAndPropertiesProcs(e, FourCC("soun"), &sscale, movie, nullptr, scale, scale, &gp,
                                                      &gd, &refcon),
              noErr);
    EXPECT_EQ(sscale, 48000);
    UnsignedFixed rate = 0;
    OSType format = 0;
    SInt16 size = 0, channels = 0;
    ASSERT_EQ(gp(refcon, 2, FourCC("ssrt"), &rate), noErr);
    ASSERT_EQ(gp(refcon, 2, FourCC("ssct"), &format), noErr);
    ASSERT_EQ(gp(refcon, 2, FourCC("ssss"), &size), noErr);
    ASSERT_EQ(gp(refcon, 2, FourCC("sscc"), &channels), noErr);
    EXPECT_EQ(rate, 48000u << 16);
    EXPECT_EQ(format, FourCC("fl32"));
    EXPECT_EQ(size, 32);
    EXPECT_EQ(channels, 1);
    UInt8 asbd[40] = {};
    ASSERT_EQ(gp(refcon, 2, FourCC("isbd"), asbd), noErr);
    AudioStreamBasicDescription a;
    std::memcpy(&a, asbd, sizeof(a));
    EXPECT_EQ(a.mSampleRate, 48000.0);
    EXPECT_EQ(a.mFormatID, kAudioFormatLinearPCM);
    EXPECT_EQ(a.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsPacked);
    EXPECT_EQ(a.mBytesPerFrame, 4u);
    EXPECT_EQ(a.mChannelsPerFrame, 1u);
    EXPECT_EQ(a.mBitsPerChannel, 32u);
    EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(e, gp, gd, refcon), noErr);
    CloseComponent(e);
}

TEST_F(DecodedSourceOracleTest, AMissingCodecEndsGetDataWithItsError)
{
    const struct {
        const char* fixture;
        OSType type, format;
        SInt16 bits;
    } cases[] = {
        {"prores", FourCC("vide"), FourCC("2vuy"), 24},
        {"flac", FourCC("soun"), FourCC("sowt"), 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        Movie movie = MovieOf(c.fixture);
        ASSERT_NE(movie, nullptr);
        const Pulled p = Pull(movie, c.type, 0, GetMovieDuration(movie), FormatDescription(c.type, c.format, c.bits));
        ASSERT_EQ(p.opened, noErr);
        EXPECT_TRUE(p.calls.empty());   // not a single frame of garbage
        EXPECT_EQ(p.ended, noCodecErr);
        // As stored, the samples still come.
        const Pulled stored = Pull(movie, c.type, 0, GetMovieDuration(movie), {});
        EXPECT_EQ(stored.ended, eofErr);
        EXPECT_FALSE(stored.calls.empty());
    }
}

// A second edit appended to each track: the range across the join gives the end of the first stretch,
// then the media the second edit shows, at continuing output times.
TEST_F(DecodedSourceOracleTest, EditsAreAppliedAcrossTheJoin)
{
    std::string path;
    Movie movie = MovieOf("h264+aac", &path);
    ASSERT_NE(movie, nullptr);
    const TimeScale scale = GetMovieTimeScale(movie);
    const TimeValue end = GetMovieDuration(movie);
    ASSERT_EQ(end, 3 * scale);
    Track video = GetMovieIndTrackType(movie, 1, FourCC("vide"), movieTrackMediaType);
    Track sound = GetMovieIndTrackType(movie, 1, FourCC("soun"), movieTrackMediaType);
    ASSERT_TRUE(video && sound);
    const TimeScale vs = GetMediaTimeScale(GetTrackMedia(video)), ss = GetMediaTimeScale(GetTrackMedia(sound));
    // Video frames 10 to 19 again; sound from 0.25 s for 0.4 s.
    const TimeValue frame0 = TrackTimeToMediaTime(0, video), sample0 = TrackTimeToMediaTime(0, sound);
    ASSERT_EQ(InsertMediaIntoTrack(video, -1, frame0 + 10 * (vs / 25), 10 * (vs / 25), 0x10000), noErr);
    ASSERT_EQ(InsertMediaIntoTrack(sound, -1, sample0 + ss / 4, ss * 2 / 5, 0x10000), noErr);

    const Pulled v = Pull(movie, FourCC("vide"), end - scale / 5, scale / 2, FormatDescription(FourCC("vide"), FourCC("2vuy")));
    ASSERT_EQ(v.ended, eofErr);
    const Bytes frames = FFmpegDecode(path, "-map 0:v:0 -vsync 0 -f rawvideo -pix_fmt uyvy422");
    const size_t frameBytes = 160 * 120 * 2;
    const int want[] = {70, 71, 72, 73, 74, 10, 11, 12, 13, 14, 15, 16, 17};
    ASSERT_EQ(v.calls.size(), std::size(want));
    for (size_t k = 0; k < v.calls.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        EXPECT_EQ(v.calls[k].actualTime, TimeValue(k) * (vs / 25));
        EXPECT_GE(PSNR(v.data[k].data(), frames.data() + size_t(want[k]) * frameBytes, frameBytes), 45.0);
    }

    const Pulled a = Pull(movie, FourCC("soun"), end - scale / 10, scale / 2, FormatDescription(FourCC("soun"), FourCC("sowt")));
    ASSERT_EQ(a.ended, eofErr);
    const Bytes pcm = FFmpegDecode(path, "-map 0:a -f s16le");
    auto at = [](const Bytes& b, size_t i) { return SInt32(SInt16(UInt16(b[i * 2] | b[i * 2 + 1] << 8))); };
    // 0.1 s before the join, then 0.4 s from 0.25 s.
    ASSERT_EQ(a.all.size(), size_t(ss / 2) * 2);
    SInt32 worst = 0;
    for (size_t i = 0; i < size_t(ss / 2); ++i) {
        const size_t from = i < size_t(ss / 10) ? size_t(ss * 29 / 10) + i : size_t(ss / 4) + (i - size_t(ss / 10));
        worst = std::max(worst, std::abs(at(a.all, i) - at(pcm, from)));
    }
    EXPECT_LE(worst, 1);
}

// Several threads, each with its own exporter instance and cursors over its own opening of the same file,
// decode at once and get what one thread alone gets.
TEST_F(DecodedSourceOracleTest, DecodesOnSeveralThreadsAtOnce)
{
    std::string path;
    Movie first = MovieOf("h264+aac", &path);
    ASSERT_NE(first, nullptr);
    const TimeValue duration = GetMovieDuration(first);
    const Pulled alone = Pull(first, FourCC("vide"), 0, duration, FormatDescription(FourCC("vide"), FourCC("2vuy")));
    const Pulled aloneSound = Pull(first, FourCC("soun"), 0, duration, FormatDescription(FourCC("soun"), FourCC("sowt")));
    ASSERT_EQ(alone.calls.size(), 75u);
    std::vector<Movie> movies(3);
    for (Movie& m : movies) {
        m = OpenMovie(path);
        ASSERT_NE(m, nullptr);
    }
    std::vector<Pulled> video(3), sound(3);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            video[i] = Pull(movies[i], FourCC("vide"), 0, duration, FormatDescription(FourCC("vide"), FourCC("2vuy")));
            sound[i] = Pull(movies[i], FourCC("soun"), 0, duration, FormatDescription(FourCC("soun"), FourCC("sowt")));
        });
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(video[i].all == alone.all) << i;
        EXPECT_TRUE(sound[i].all == aloneSound.all) << i;
        DisposeMovie(movies[i]);
    }
}

// One packet of the H.264 stream spoilt: zeroed, the decoder refuses it; holding no picture (an access
// unit delimiter and filler), it takes it and gives nothing. Either way every other frame keeps its time
// and is the one ffmpeg decodes from the same file, and the lost one's time is filled by a neighbour.
TEST_F(DecodedSourceOracleTest, AFrameTheDecoderDoesNotGiveStillTakesItsTime)
{
    std::string path;
    ASSERT_NE(MovieOf("h264+aac", &path), nullptr);
    TJsonValue probe;
    ASSERT_TRUE(FFprobe(path, {}, &probe));
    // The 31st video packet in decode order: a picture in the middle of the second group.
    long long pos = -1, size = 0;
    double shown = 0, firstShown = 1e9;   // seconds
    int seen = 0;
    for (const TJsonValue& p : probe["packets"].items) {
        if (p["codec_type"].text != "video")
            continue;
        firstShown = std::min(firstShown, std::atof(p["pts_time"].text.c_str()));
        if (seen++ == 30) {
            pos = p["pos"].Int();
            size = p["size"].Int();
            shown = std::atof(p["pts_time"].text.c_str());
        }
    }
    ASSERT_GT(pos, 0);
    ASSERT_GT(size, 16);
    const size_t lost = size_t(std::lround((shown - firstShown) * 25));   // its display index
    for (bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "no picture");
        TempDir dir;
        const std::string broken = dir.path + "/broken.mov";
        Bytes file = ReadFile(path);
        ASSERT_LE(size_t(pos + size), file.size());
        UInt8* packet = file.data() + pos;
        std::fill(packet, packet + size, 0);
        if (!refused) {
            const UInt8 delimiter[] = {0, 0, 0, 2, 0x09, 0xF0};
            std::memcpy(packet, delimiter, sizeof(delimiter));
            const UInt32 filler = UInt32(size - 6 - 4);
            const UInt8 head[] = {UInt8(filler >> 24), UInt8(filler >> 16), UInt8(filler >> 8), UInt8(filler), 0x0C};
            std::memcpy(packet + 6, head, sizeof(head));
            std::fill(packet + 11, packet + size - 1, 0xFF);
            packet[size - 1] = 0x80;
        }
        WriteFile(broken, file);
        Movie movie = OpenMovie(broken);
        ASSERT_NE(movie, nullptr);
        Track video = GetMovieIndTrackType(movie, 1, FourCC("vide"), movieTrackMediaType);
        const TimeValue perFrame = GetMediaTimeScale(GetTrackMedia(video)) / 25;
        const Bytes frames = FFmpegDecode(broken, "-map 0:v:0 -vsync 0 -f rawvideo -pix_fmt uyvy422");
        const size_t frameBytes = 160 * 120 * 2;
        ASSERT_EQ(frames.size(), frameBytes * 74);   // ffmpeg has no picture for it either
        const Pulled p = Pull(movie, FourCC("vide"), 0, GetMovieDuration(movie),
                              FormatDescription(FourCC("vide"), FourCC("2vuy")));
        DisposeMovie(movie);
        EXPECT_EQ(p.ended, eofErr);
        ASSERT_EQ(p.calls.size(), 75u);
        for (size_t k = 0; k < 75; ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            EXPECT_EQ(p.calls[k].actualTime, TimeValue(k) * perFrame);
            EXPECT_EQ(p.calls[k].durationPerSample, perFrame);
            if (k == lost)
                EXPECT_TRUE(p.data[k] == p.data[k - 1] || p.data[k] == p.data[k + 1]);
            else
                EXPECT_GE(PSNR(p.data[k].data(), frames.data() + (k < lost ? k : k - 1) * frameBytes, frameBytes),
                          45.0);
        }
    }
}

}   // namespace
