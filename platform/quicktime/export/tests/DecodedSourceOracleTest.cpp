// Decoded sources of the movie exporter's cursors against ffmpeg: H.264 with B frames and AAC movies
// made by ffmpeg, pulled through selector 256 over ranges and whole, as '2vuy', 4:2:0 planes, 32-bit
// ARGB, 16-bit and float PCM, compared with ffmpeg's own decode of the same frames and samples; tracks whose codec is
// missing; and uncompressed sound of every kind converted into the layout asked for.

#include "ExportTestSupport.h"

#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <CoreAudio/CoreAudioTypes.h>
#include <QuickTime/ImageCompression.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <thread>

namespace {

using namespace exporttest;

bool HaveTools() { return HaveProgram("ffmpeg") && HaveProgram("ffprobe"); }

// Peak signal-to-noise ratio in decibels over bytes, with 255 as the peak. Every byte off by one
// gives about 48.1, every byte off by two about 42.1, so the limit of 45 used below allows a mean
// squared error of about 2. Equal buffers would divide by zero and count as 99.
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

// What one run over a cursor gave. The pointers inside `calls` belong to the cursor and are stale
// once Pull returns; use `calls` for times, counts, flags and sizes, and `data`, `all` and
// `description` for the bytes, which are copies.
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
    // A new exporter instance for each pull, so a format set for one cannot reach the next.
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
    // The track is null, so the cursor chooses it by type.
    r.opened = OSErr(MovieExportNewGetDataAndPropertiesProcs(e, type, &r.scale, movie, nullptr, start, duration, &gp,
                                                             &gd, &refcon));
    if (r.opened == noErr) {
        TimeValue t = 0;
        // The bound turns a cursor that never ends into a failed comparison instead of a hang.
        for (int guard = 0; guard < 100000; ++guard) {
            MovieExportGetDataParams p{};
            p.recordSize = sizeof(p);
            p.requestedTime = t;
            const OSErr err = gd(refcon, &p);
            // Both ways a source can end are taken: an error, or an empty answer with noErr.
            // `ended` tells them apart, and the tests expect eofErr for a normal end.
            if (err || p.dataSize == 0) {
                r.ended = err;
                break;
            }
            // Only the first description delivered is kept; a change in a later call would not
            // show here.
            if (r.description.empty() && p.desc)
                r.description.assign(reinterpret_cast<UInt8*>(*p.desc),
                                     reinterpret_cast<UInt8*>(*p.desc) + GetHandleSize(p.desc));
            r.calls.push_back(p);
            // Copied at once, since the next call may reuse the buffer.
            r.data.emplace_back(reinterpret_cast<UInt8*>(p.dataPtr), reinterpret_cast<UInt8*>(p.dataPtr) + p.dataSize);
            r.all.insert(r.all.end(), r.data.back().begin(), r.data.back().end());
            // Asks next for the time right after what just came. Half a second of 48 kHz PCM at
            // time 0 has 24000 samples of duration 1, so the next request is for 24000.
            t = p.actualTime + p.actualSampleCount * p.durationPerSample;
        }
        // Only a cursor that opened is disposed of, and while its owner is still open, because
        // disposal names the owner too.
        EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(e, gp, gd, refcon), noErr);
    }
    CloseComponent(e);
    return r;
}

// Takes ffmpeg's raw output from its standard output. `args` must name the output format, as there
// is no file name for ffmpeg to tell it from.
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
// Tests find an entry by `name`. Their frame counts, picture sizes, sample rates and channel
// counts are worked out from these arguments, so a change here has to be carried into the case
// tables below.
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

// Opens fixture movies on demand and disposes of them after each test. The framework makes a new
// object for every test, so edits that one test makes to a movie never show in another. Tests must
// not dispose of a movie they got from MovieOf.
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
        // A plain search by name; a name that is not in the table fails the test instead of
        // passing unnoticed.
        for (const Fixture& f : kFixtures) {
            if (name != f.name)
                continue;
            const std::string file = FixtureFolder() + "/" + f.file;
            if (path)
                *path = file;
            // Made and opened on first use only; later calls in the same test get the same Movie,
            // with any edits it has had since.
            if (!movies.count(name)) {
                // Not fatal here, as this function returns a value. Callers check the movie for
                // null themselves.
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

// `firstFrame` and `frames` are the range counted at 25 frames a second: a start of 0.28 s is
// frame 7 and a duration of 0.4 s is 10 frames.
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
        // The decoder's own planes, byte for byte.
        {"inside, 4:2:0", "h264+aac", 1.0, 1.2, FourCC("y420"), 24, 25, 30},
        {"from a B frame, 4:2:0", "h264+aac", 0.28, 0.4, FourCC("y420"), 24, 7, 10},
        {"intra whole, 4:2:0", "mp4v+ac3", 0, 0, FourCC("y420"), 24, 0, 50},
    };
    std::map<std::string, Bytes> reference;   // fixture and pixel format
    for (const VideoCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        Movie movie = MovieOf(c.fixture, &path);
        ASSERT_NE(movie, nullptr);
        const TimeScale scale = GetMovieTimeScale(movie);
        const bool yuv = c.cType == FourCC("2vuy"), planar = c.cType == FourCC("y420");
        const std::string pixels = planar ? "yuv420p" : yuv ? "uyvy422" : "argb";
        const std::string key = std::string(c.fixture) + "/" + pixels;
        // Each fixture is decoded once per pixel format and shared by the cases. With -vsync 0
        // ffmpeg neither repeats nor drops frames to keep a rate, so the n-th picture in the
        // output is the n-th one shown.
        if (!reference.count(key))
            reference[key] = FFmpegDecode(path, "-map 0:v:0 -vsync 0 -f rawvideo -pix_fmt " + pixels);
        // 28800 bytes for 4:2:0 (a full plane and two quarter ones), 38400 for '2vuy' and 76800
        // for 32-bit pixels. No row padding is allowed for, so the cursor's rows have to be packed
        // as well.
        const size_t frameBytes = planar ? size_t(160 * 120 * 3 / 2) : size_t(160 * 120 * (yuv ? 2 : 4));
        const Bytes& frames = reference[key];
        // Fatal, because the comparison below indexes this buffer without further checks.
        ASSERT_GE(frames.size(), frameBytes * size_t(c.firstFrame + c.frames));

        // Rounded, not cut: 0.28 has no exact double, and a product just under a whole number
        // would otherwise start the range one unit early, in the frame before.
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
        // In the cursor's own scale, which need not be the movie's. A scale of 12800 gives 512 a
        // frame.
        const TimeValue perFrame = p.scale / 25;
        for (size_t k = 0; k < p.calls.size(); ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            // Times count from the start of the range: a pull that starts at 1.0 s still delivers
            // its first frame at 0.
            EXPECT_EQ(p.calls[k].actualTime, TimeValue(k) * perFrame);
            EXPECT_EQ(p.calls[k].durationPerSample, perFrame);
            EXPECT_EQ(p.calls[k].actualSampleCount, 1);
            // A decoded frame stands on its own, so none may carry the not-sync flag, even where
            // the stored picture was a B frame.
            EXPECT_EQ(p.calls[k].sampleFlags & mediaSampleNotSync, 0);
            EXPECT_EQ(p.calls[k].descType, c.cType);
            ASSERT_EQ(p.data[k].size(), frameBytes);
            // The reference holds the whole movie, hence the offset: in the case that starts at
            // frame 7, k = 2 is compared with frame 9.
            const UInt8* want = frames.data() + size_t(c.firstFrame + int(k)) * frameBytes;
            // Leaves room for rounding in the conversion to packed pixels, but not for a
            // neighbouring frame of the moving test picture.
            EXPECT_GE(PSNR(p.data[k].data(), want, frameBytes), 45.0);
            if (planar) {
                // No conversion lies between decoder and output here, so nothing short of equality
                // will do.
                EXPECT_EQ(std::memcmp(p.data[k].data(), want, frameBytes), 0);
            }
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
    // Three seconds at 25 frames. The requests below index into this buffer by frame number.
    ASSERT_EQ(frames.size(), frameBytes * 75);
    ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    ASSERT_NE(e, nullptr);
    // The format is set before the cursor is made, as it is the making that takes it up.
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
    // One cursor serves all the requests, so each starts from the decoder state the previous one
    // left behind. After 40 and 41, frame 36 can only be right if the cursor goes back and decodes
    // its group again; 4 after 3 and 71 after 70 are plain steps forward.
    for (const auto& a : asks) {
        SCOPED_TRACE("frame " + std::to_string(a.frame));
        MovieExportGetDataParams p{};
        p.recordSize = sizeof(p);
        // The offset has to stay below one frame's duration, or the request would fall into the
        // next frame.
        p.requestedTime = TimeValue(a.frame) * (scale / 25) + a.offset;
        ASSERT_EQ(gd(refcon, &p), noErr);
        // A request from inside a frame is answered with the frame's own start time, not with the
        // time asked for.
        EXPECT_EQ(p.actualTime, TimeValue(a.frame) * (scale / 25));
        ASSERT_EQ(size_t(p.dataSize), frameBytes);
        EXPECT_GE(PSNR(reinterpret_cast<UInt8*>(p.dataPtr), frames.data() + size_t(a.frame) * frameBytes, frameBytes),
                  45.0);
    }
    MovieExportGetDataParams past{};
    past.recordSize = sizeof(past);
    // The end of the range belongs to no frame: 75 * (scale / 25) is exactly 3 s, one unit past
    // the last time frame 74 covers.
    past.requestedTime = 75 * (scale / 25);
    EXPECT_EQ(gd(refcon, &past), eofErr);
    EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(e, gp, gd, refcon), noErr);
    CloseComponent(e);
}

// `format` and `bits` are asked for. `channels` and `rate` are the source's own, which the output
// must keep, since the request does not change them.
struct SoundCase {
    const char* name;
    const char* fixture;
    double start, duration;   // seconds; duration 0: to the end
    OSType format;
    SInt16 bits;
    size_t channels, rate;
};

// Puts the bits together in the order named, whatever the host's own order is, and copies them
// into the float, as reading them through a cast pointer would break the aliasing rules.
float FloatAt(const UInt8* p, bool bigEndian)
{
    const UInt32 bits = bigEndian ? LoadBE32(p) : UInt32(p[0] | p[1] << 8 | p[2] << 16 | UInt32(p[3]) << 24);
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
        // The byte order asked for is no part of the key: ffmpeg is always told to write
        // little-endian, and one reference serves both 'twos' and 'sowt'.
        const std::string key = std::string(c.fixture) + (integer ? "/s16" : "/f32");
        if (!reference.count(key))
            reference[key] = FFmpegDecode(path, integer ? "-map 0:a -f s16le" : "-map 0:a -f f32le");
        const Bytes& full = reference[key];

        const TimeValue start = TimeValue(std::lround(c.start * scale));
        const TimeValue duration = c.duration ? TimeValue(std::lround(c.duration * scale)) : GetMovieDuration(movie);
        const Pulled p = Pull(movie, FourCC("soun"), start, duration, FormatDescription(FourCC("soun"), c.format, c.bits));
        ASSERT_EQ(p.opened, noErr);
        EXPECT_EQ(p.ended, eofErr);
        // With the sample rate as time scale, one unit is one frame of sound, which is what lets
        // the loop below add sample counts to times.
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
        // Each call has to start where the last one ended. A gap, an overlap or a size that does
        // not match its count would otherwise show only as a confusing difference in the values.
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
        // The length must be exact, not just close: a packet too many or too few at either end
        // fails here, before any value is indexed.
        ASSERT_EQ(p.all.size(), frames * c.channels * bytes);
        ASSERT_LE((first + frames) * c.channels * bytes, full.size());
        const size_t values = frames * c.channels;
        double worst = 0;
        // Set to the number of values to mean that none was bad; the loop stores an index only
        // while it still has that value.
        size_t firstBad = values;
        for (size_t i = 0; i < values; ++i) {
            const UInt8* w = &full[(first * c.channels + i) * bytes];
            const UInt8* g = &p.all[i * bytes];
            double d;
            if (integer) {
                const SInt32 want = SInt16(UInt16(w[0] | w[1] << 8));
                // Read in the order asked for. The reference is little-endian in both cases.
                const SInt32 got = c.format == FourCC("sowt") ? SInt16(UInt16(g[0] | g[1] << 8))
                                                              : SInt16(UInt16(g[0] << 8 | g[1]));
                d = std::abs(got - want);
            } else {
                // Float differences are scaled by 32768, so that the same limit of one 16-bit step
                // holds for both kinds. The cursor's 'fl32' is big-endian and ffmpeg's f32le is
                // not, hence the two flags.
                d = std::fabs(double(FloatAt(g, true)) - double(FloatAt(w, false))) * 32768;
            }
            worst = std::max(worst, d);
            if (d > 1 && firstBad == values)
                firstBad = i;
        }
        // One step allows for different rounding in the last bit. Decoding from a wrong place or
        // losing the priming gives far larger differences.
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
    // One second starting at one second: the movie's scale serves as both start and duration.
    ASSERT_EQ(MovieExportNewGetDataAndPropertiesProcs(e, FourCC("vide"), &vscale, movie, nullptr, scale, scale, &gp,
                                                      &gd, &refcon),
              noErr);
    TimeRecord dura{};
    ASSERT_EQ(gp(refcon, 1, FourCC("dura"), &dura), noErr);
    // The duration told is that of the range, not of the 3 s movie.
    EXPECT_EQ(double(dura.value) / dura.scale, 1.0);
    Fixed w = 0, h = 0;
    ASSERT_EQ(gp(refcon, 1, FourCC("wdth"), &w), noErr);
    ASSERT_EQ(gp(refcon, 1, FourCC("hegt"), &h), noErr);
    // Width and height are 16.16 fixed point, so 160 pixels come as 160 << 16.
    EXPECT_EQ(w, 160 << 16);
    EXPECT_EQ(h, 120 << 16);
    // 'sptl' is packed to 14 bytes, with the codec type at 0 and the depth at 8. The fields are
    // copied out so that nothing depends on alignment or on how the compiler pads a struct.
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
    // The same instance had a video format before. Getting 'avc1' now shows that the sound format
    // took its place and that a cursor made later does not go by the old one.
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
    // The time scale of decoded sound is its sample rate.
    EXPECT_EQ(sscale, 48000);
    // Each variable has exactly the width the property writes: four bytes for rate and format, two
    // for sample size and channel count.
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
    // Read as bytes and then copied into the struct, which takes 40 bytes.
    UInt8 asbd[40] = {};
    ASSERT_EQ(gp(refcon, 2, FourCC("isbd"), asbd), noErr);
    AudioStreamBasicDescription a;
    std::memcpy(&a, asbd, sizeof(a));
    EXPECT_EQ(a.mSampleRate, 48000.0);
    EXPECT_EQ(a.mFormatID, kAudioFormatLinearPCM);
    // The flags have to describe the same bytes 'fl32' stands for, big-endian packed floats. A
    // caller that trusts 'isbd' alone must come to the same layout as one that reads 'ssct' and
    // 'ssss'.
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
        // Both cursors open without an error, as the missing codec shows only when the first
        // sample is asked for.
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
    // The ranges and the list of wanted frames below are worked out for a join at exactly 3 s.
    ASSERT_EQ(end, 3 * scale);
    Track video = GetMovieIndTrackType(movie, 1, FourCC("vide"), movieTrackMediaType);
    Track sound = GetMovieIndTrackType(movie, 1, FourCC("soun"), movieTrackMediaType);
    ASSERT_TRUE(video && sound);
    const TimeScale vs = GetMediaTimeScale(GetTrackMedia(video)), ss = GetMediaTimeScale(GetTrackMedia(sound));
    // Video frames 10 to 19 again; sound from 0.25 s for 0.4 s.
    const TimeValue frame0 = TrackTimeToMediaTime(0, video), sample0 = TrackTimeToMediaTime(0, sound);
    // A start of -1 appends at the end of the track, and 0x10000 is a rate of 1.0.
    ASSERT_EQ(InsertMediaIntoTrack(video, -1, frame0 + 10 * (vs / 25), 10 * (vs / 25), 0x10000), noErr);
    ASSERT_EQ(InsertMediaIntoTrack(sound, -1, sample0 + ss / 4, ss * 2 / 5, 0x10000), noErr);

    // From 2.8 s for half a second: five frames before the join and seven and a half after it.
    const Pulled v = Pull(movie, FourCC("vide"), end - scale / 5, scale / 2, FormatDescription(FourCC("vide"), FourCC("2vuy")));
    ASSERT_EQ(v.ended, eofErr);
    const Bytes frames = FFmpegDecode(path, "-map 0:v:0 -vsync 0 -f rawvideo -pix_fmt uyvy422");
    const size_t frameBytes = 160 * 120 * 2;
    // Frames 70 to 74 end the first edit and 10 to 17 open the second. The last one is shown for
    // only half its time but is still delivered, which makes 13.
    const int want[] = {70, 71, 72, 73, 74, 10, 11, 12, 13, 14, 15, 16, 17};
    ASSERT_EQ(v.calls.size(), std::size(want));
    for (size_t k = 0; k < v.calls.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        // Output times run on over the join, although the media time jumps back from frame 74 to
        // frame 10.
        EXPECT_EQ(v.calls[k].actualTime, TimeValue(k) * (vs / 25));
        EXPECT_GE(PSNR(v.data[k].data(), frames.data() + size_t(want[k]) * frameBytes, frameBytes), 45.0);
    }

    // From 2.9 s for half a second, so the join falls after the first tenth of a second.
    const Pulled a = Pull(movie, FourCC("soun"), end - scale / 10, scale / 2, FormatDescription(FourCC("soun"), FourCC("sowt")));
    ASSERT_EQ(a.ended, eofErr);
    const Bytes pcm = FFmpegDecode(path, "-map 0:a -f s16le");
    auto at = [](const Bytes& b, size_t i) { return SInt32(SInt16(UInt16(b[i * 2] | b[i * 2 + 1] << 8))); };
    // 0.1 s before the join, then 0.4 s from 0.25 s.
    ASSERT_EQ(a.all.size(), size_t(ss / 2) * 2);
    SInt32 worst = 0;
    for (size_t i = 0; i < size_t(ss / 2); ++i) {
        // Maps an output sample to its place in ffmpeg's decode. At 48 kHz the first 4800 samples
        // come from 139200 on (2.9 s), and sample 4800 is the one at 12000 (0.25 s).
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
    // The reference is pulled before any thread starts, so it cannot be touched by what the test
    // looks for.
    const Pulled alone = Pull(first, FourCC("vide"), 0, duration, FormatDescription(FourCC("vide"), FourCC("2vuy")));
    const Pulled aloneSound = Pull(first, FourCC("soun"), 0, duration, FormatDescription(FourCC("soun"), FourCC("sowt")));
    ASSERT_EQ(alone.calls.size(), 75u);
    // Hides the fixture's map of the same name. These movies are unknown to TearDown and are
    // disposed of at the end of this test.
    std::vector<Movie> movies(3);
    for (Movie& m : movies) {
        m = OpenMovie(path);
        ASSERT_NE(m, nullptr);
    }
    std::vector<Pulled> video(3), sound(3);
    std::vector<std::thread> threads;
    // `i` is captured by value, as the loop variable moves on while the thread runs. Each thread
    // writes only to its own slots of `video` and `sound`, which have their full size already, so
    // no lock is needed.
    for (size_t i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            video[i] = Pull(movies[i], FourCC("vide"), 0, duration, FormatDescription(FourCC("vide"), FourCC("2vuy")));
            sound[i] = Pull(movies[i], FourCC("soun"), 0, duration, FormatDescription(FourCC("soun"), FourCC("sowt")));
        });
    // Joined before anything is compared, since until then the slots may still be written to.
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 0; i < 3; ++i) {
        // Compared byte for byte, not by likeness: the same decoder on the same data has to give
        // the same result on each thread.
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
        // Packets are listed in decode order, so the first one listed need not be the first one
        // shown. The earliest time is searched for over all of them, which is why the loop goes on
        // after the packet is found.
        firstShown = std::min(firstShown, std::atof(p["pts_time"].text.c_str()));
        if (seen++ == 30) {
            pos = p["pos"].Int();
            size = p["size"].Int();
            shown = std::atof(p["pts_time"].text.c_str());
        }
    }
    ASSERT_GT(pos, 0);
    // Leaves room for what is written below: six bytes of delimiter, five of filler header and the
    // closing byte.
    ASSERT_GT(size, 16);
    // From a time to a display index: a packet shown 1.28 s after the first picture is frame 32.
    // Rounded, because the times are printed decimals.
    const size_t lost = size_t(std::lround((shown - firstShown) * 25));   // its display index
    for (bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "no picture");
        TempDir dir;
        const std::string broken = dir.path + "/broken.mov";
        Bytes file = ReadFile(path);
        ASSERT_LE(size_t(pos + size), file.size());
        UInt8* packet = file.data() + pos;
        // The packet is overwritten in place and keeps its length, so the sample table's offsets
        // and sizes stay right for every other packet.
        std::fill(packet, packet + size, 0);
        if (!refused) {
            // A four-byte length of 2, then the two bytes of an access unit delimiter (unit type
            // 9).
            const UInt8 delimiter[] = {0, 0, 0, 2, 0x09, 0xF0};
            std::memcpy(packet, delimiter, sizeof(delimiter));
            // The filler unit's length is what remains after the six bytes above and its own
            // four-byte length field: a packet of 100 bytes gets 90. The lengths have to add up to
            // the packet size, or the packet would be malformed instead of merely without a
            // picture.
            const UInt32 filler = UInt32(size - 6 - 4);
            // The length, most significant byte first, then unit type 12, filler data.
            const UInt8 head[] = {UInt8(filler >> 24), UInt8(filler >> 16), UInt8(filler >> 8), UInt8(filler), 0x0C};
            std::memcpy(packet + 6, head, sizeof(head));
            std::fill(packet + 11, packet + size - 1, 0xFF);
            // The stop bit that ends the filler unit, after its run of 0xFF bytes.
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
        // No longer needed, as Pull returned copies; disposed of here, the movie does not outlast
        // a fatal check below.
        DisposeMovie(movie);
        EXPECT_EQ(p.ended, eofErr);
        // Still 75, although only 74 pictures can be decoded: the lost frame keeps its place in
        // time.
        ASSERT_EQ(p.calls.size(), 75u);
        for (size_t k = 0; k < 75; ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            EXPECT_EQ(p.calls[k].actualTime, TimeValue(k) * perFrame);
            EXPECT_EQ(p.calls[k].durationPerSample, perFrame);
            // The cursor may repeat the picture before or show the one after. Both indexes exist
            // because the lost frame lies well inside the movie.
            if (k == lost)
                EXPECT_TRUE(p.data[k] == p.data[k - 1] || p.data[k] == p.data[k + 1]);
            else
                EXPECT_GE(PSNR(p.data[k].data(), frames.data() + (k < lost ? k : k - 1) * frameBytes, frameBytes),
                          45.0);
        }
    }
}

// ---- Tracks whose samples change description part way, as a recording does when the broadcast
// switches material: the samples of several ffmpeg movies one after another in one media, each movie
// with its own description and its own edit in turn.

struct SplicedPart {
    TimeValue64 shown = 0;    // media time its edit starts at, in the spliced media
    TimeValue64 length = 0;   // its edit's length, in media time
};

// The media's time scale is the first source's; the others' times must go into it exactly.
void Splice(const std::vector<std::string>& sources, OSType type, int width, int height, const std::string& data,
            Movie* out, std::vector<SplicedPart>* parts)
{
    // One sample of the joined media: its place in the new data file, its times in the joined
    // scale and the source it came from, which later selects its description.
    struct Sample {
        SInt64 at;
        UInt32 size;
        TimeValue64 duration, offset;
        MediaSampleFlags flags;
        size_t part;
    };
    // A sample must fit into the one megabyte of `buf`; reading a larger one would fail the check
    // on GetMediaSample2.
    Bytes file, buf(1 << 20);
    std::vector<Sample> samples;
    std::vector<Handle> descs;
    TimeScale scale = 0;
    TimeValue64 base = 0;
    for (size_t k = 0; k < sources.size(); ++k) {
        Movie m = OpenMovie(sources[k]);
        ASSERT_NE(m, nullptr);
        Track t = GetMovieIndTrackType(m, 1, type, movieTrackMediaType);
        ASSERT_NE(t, nullptr);
        Media md = GetTrackMedia(t);
        ASSERT_EQ(GetMediaSampleDescriptionCount(md), 1);
        const TimeScale own = GetMediaTimeScale(md);
        if (!scale)
            scale = own;
        bool exact = true;
        // Converts a time from the source's scale to the joined one and remembers whether any
        // remainder was lost. From 24000 to 48000, 1024 becomes 2048; from 48000 to 24000, 1025
        // would be 512.5 and clears `exact`. The flag is checked once per source, after all its
        // times are through.
        auto into = [&](TimeValue64 v) {
            exact = exact && v * scale % own == 0;
            return v * scale / own;
        };
        Handle d = NewHandle(0);
        // The call fills the handle and sizes it to the description; `descs` keeps it until the
        // table has taken it in.
        GetMediaSampleDescription(md, 1, reinterpret_cast<SampleDescriptionHandle>(d));
        descs.push_back(d);
        // The source's edit, which drops the encoder's delay or priming.
        const TimeValue64 length64 = TimeValue64(GetTrackDuration(t)) * scale;
        ASSERT_EQ(length64 % GetMovieTimeScale(m), 0);
        ASSERT_EQ(TimeValue64(GetTrackDuration(t)) * own % GetMovieTimeScale(m), 0);
        TimeValue64 at = 0;
        for (SInt32 i = 0; i < GetMediaSampleCount(md); ++i) {
            ByteCount size = 0;
            TimeValue64 time = 0, duration = 0, offset = 0;
            MediaSampleFlags flags = 0;
            // One sample per call, found by decode time. The samples therefore come in decode
            // order, and each keeps its display offset beside its duration.
            ASSERT_EQ(GetMediaSample2(md, buf.data(), buf.size(), &size, at, &time, &duration, &offset, nullptr,
                                      nullptr, 1, nullptr, &flags),
                      noErr);
            // Recorded before the bytes are appended, because the file's present size is the
            // offset at which this sample will start.
            samples.push_back({SInt64(file.size()), UInt32(size), into(duration), into(offset), flags, k});
            file.insert(file.end(), buf.begin(), buf.begin() + std::ptrdiff_t(size));
            // At least one unit forward, so that a sample without duration cannot make the loop
            // read it again.
            at = time + std::max<TimeValue64>(duration, 1);
        }
        // The edit starts where the source's own edit does, past its priming or display delay,
        // moved by the media already laid down. It is stored before `base` takes in this source.
        parts->push_back({base + into(TrackTimeToMediaTime(0, t)), length64 / GetMovieTimeScale(m)});
        // Moves on by the whole media and not just the shown part, since the samples outside the
        // edit are in the joined media as well.
        base += into(at);
        ASSERT_TRUE(exact) << sources[k];
        DisposeMovie(m);
    }
    WriteFile(data, file);
    Handle alias = AliasOf(data);
    Movie m = NewMovie(0);
    SetMovieTimeScale(m, scale);
    // Sound tracks get full volume, 0x100 in 8.8 fixed point, and video tracks none.
    Track t = NewMovieTrack(m, Fixed(width) << 16, Fixed(height) << 16, type == FourCC("soun") ? 0x100 : 0);
    Media md = NewTrackMedia(t, type, scale, alias, FourCC("alis"));
    DisposeHandle(alias);
    ASSERT_NE(md, nullptr);
    QTMutableSampleTableRef table = nullptr;
    ASSERT_EQ(QTSampleTableCreateMutable(nullptr, scale, nullptr, &table), noErr);
    std::vector<QTSampleDescriptionID> ids;
    // The table's IDs are collected in the order of the sources, so that a sample's `part` indexes
    // them directly. The table's own copy is what counts from here on, and the handles can go.
    for (Handle d : descs) {
        QTSampleDescriptionID id = 0;
        ASSERT_EQ(QTSampleTableAddSampleDescription(table, reinterpret_cast<SampleDescriptionHandle>(d), 0, &id), noErr);
        ids.push_back(id);
        DisposeHandle(d);
    }
    for (const Sample& s : samples) {
        SampleReference64Record r{};
        // The 64-bit file offset is split into the record's low and high halves.
        r.dataOffset.lo = UInt32(s.at);
        r.dataOffset.hi = SInt32(s.at >> 32);
        r.dataSize = s.size;
        r.durationPerSample = TimeValue(s.duration);
        r.numberOfSamples = 1;
        r.sampleFlags = SInt16(s.flags);
        SInt64 entry = 0;
        ASSERT_EQ(QTSampleTableAddEntriesFromSampleRefs(table, ids[s.part], 1, &r, &entry), noErr);
        // The reference record has no field for a display offset, so it is set on the entry just
        // added. Without it, B frames would be shown in decode order.
        const TimeValue offset = TimeValue(s.offset);
        ASSERT_EQ(QTSampleTableSetEntriesDisplayOffsets(table, entry, 1, &offset), noErr);
    }
    // Puts the samples into the media only; nothing is shown until the edits below refer to them.
    ASSERT_EQ(AddSampleTableToMedia(md, table, 1, SInt64(samples.size()), nullptr), noErr);
    QTSampleTableRelease(table);
    // One edit per source, appended in order, each showing just what the source's own edit showed.
    for (const SplicedPart& p : *parts)
        ASSERT_EQ(InsertMediaIntoTrack(t, -1, TimeValue(p.shown), TimeValue(p.length), 0x10000), noErr);
    ASSERT_EQ(GetMediaSampleDescriptionCount(md), SInt32(sources.size()));
    *out = m;
}

struct SplicedSource {
    const char* file;
    const char* args;
    int width, height;     // video
    size_t channels, rate;   // sound
};

// One H.264 track of 320x240 then 176x144 pictures (or the other way round), each half with B frames and
// a key frame every 12, pulled whole and over ranges starting in either half and crossing the change.
// The output has the track's size: the other half's pictures come out scaled to it, as ffmpeg's bicubic
// scaler makes them.
TEST_F(DecodedSourceOracleTest, VideoKeepsEveryFrameAcrossAChangeOfDescription)
{
    const SplicedSource big{"splice-h264-320x240.mov",
                            "-f lavfi -i testsrc2=size=320x240:rate=25 -t 1.2 -c:v libx264 -preset ultrafast -bf 2 "
                            "-g 12 -pix_fmt yuv420p",
                            320, 240, 0, 0};
    const SplicedSource small{"splice-h264-176x144.mov",
                              "-f lavfi -i testsrc=size=176x144:rate=25 -t 1.2 -c:v libx264 -preset ultrafast -bf 2 "
                              "-g 12 -pix_fmt yuv420p",
                              176, 144, 0, 0};
    // Frames 0 to 29 are the first half and 30 to 59 the second. The range at 29 has one frame
    // before the change, the one at 30 starts right on it, and those at 37 and 45 start between
    // key frames of the second half, so decoding has to begin ahead of the range.
    const struct {
        int startFrame, frames;
        OSType cType;
        SInt16 depth;
    } ranges[] = {
        {0, 60, FourCC("2vuy"), 24},  {0, 60, FourCC("raw "), 32}, {5, 10, FourCC("2vuy"), 24},
        {20, 20, FourCC("2vuy"), 24}, {29, 5, FourCC("2vuy"), 24}, {30, 10, FourCC("2vuy"), 24},
        {37, 15, FourCC("raw "), 32}, {45, 15, FourCC("2vuy"), 24},
    };
    for (const auto& order : {std::make_pair(big, small), std::make_pair(small, big)}) {
        const SplicedSource halves[] = {order.first, order.second};
        // The track takes the size of whichever half comes first, so one order scales the second
        // half down and the other scales it up.
        const int w = halves[0].width, h = halves[0].height;
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " first");
        std::vector<std::string> paths;
        for (const SplicedSource& s : halves) {
            paths.push_back(FixtureFolder() + "/" + s.file);
            ASSERT_TRUE(MakeFixture(paths.back(), s.args)) << s.file;
        }
        TempDir dir;
        Movie movie = nullptr;
        std::vector<SplicedPart> parts;
        ASSERT_NO_FATAL_FAILURE(Splice(paths, FourCC("vide"), w, h, dir.path + "/spliced.dat", &movie, &parts));
        const TimeScale scale = GetMovieTimeScale(movie);
        // Makes the duration of a frame a whole number; the ranges below are multiples of it.
        ASSERT_EQ(scale % 25, 0);
        const TimeValue perFrame = scale / 25;
        ASSERT_EQ(GetMovieDuration(movie), 60 * perFrame);
        // What ffmpeg shows of each half on its own, at the track's size.
        std::map<std::string, Bytes> reference;
        for (const auto& r : ranges) {
            const bool yuv = r.cType == FourCC("2vuy");
            const std::string format = yuv ? "uyvy422" : "argb";
            const size_t frameBytes = size_t(w * h * (yuv ? 2 : 4));
            for (const std::string& path : paths)
                if (!reference.count(path + format)) {
                    // Cached for this order of the halves only: the key does not hold the size,
                    // which changes when the halves swap places.
                    reference[path + format] =
                        FFmpegDecode(path, "-map 0:v:0 -vsync 0 -vf scale=" + std::to_string(w) + ":" +
                                               std::to_string(h) + ":flags=bicubic -f rawvideo -pix_fmt " + format);
                    // 1.2 s at 25 frames a second.
                    ASSERT_EQ(reference[path + format].size(), 30 * frameBytes) << path;
                }
            SCOPED_TRACE("frames " + std::to_string(r.startFrame) + " + " + std::to_string(r.frames) + " " + format);
            const Pulled p = Pull(movie, FourCC("vide"), r.startFrame * perFrame, r.frames * perFrame,
                                  FormatDescription(FourCC("vide"), r.cType, r.depth));
            ASSERT_EQ(p.opened, noErr);
            EXPECT_EQ(p.ended, eofErr);
            EXPECT_EQ(p.scale, scale);
            ASSERT_GE(p.description.size(), sizeof(ImageDescription));
            const auto* id = reinterpret_cast<const ImageDescription*>(p.description.data());
            EXPECT_EQ(id->cType, r.cType);
            // The description names the track's size throughout, also for ranges that lie wholly
            // in the half with the other size.
            EXPECT_EQ(id->width, w);
            EXPECT_EQ(id->height, h);
            ASSERT_EQ(p.calls.size(), size_t(r.frames));
            for (size_t k = 0; k < p.calls.size(); ++k) {
                const int frame = r.startFrame + int(k);
                SCOPED_TRACE("frame " + std::to_string(frame));
                EXPECT_EQ(p.calls[k].actualTime, TimeValue(k) * perFrame);
                EXPECT_EQ(p.calls[k].durationPerSample, perFrame);
                EXPECT_EQ(p.calls[k].actualSampleCount, 1);
                ASSERT_EQ(p.data[k].size(), frameBytes);
                // Frame 37 of the track is picture 7 of the second half, so both the file and the
                // index within it follow from the frame number.
                const Bytes& want = reference[paths[frame < 30 ? 0 : 1] + format];
                EXPECT_GE(PSNR(p.data[k].data(), want.data() + size_t(frame % 30) * frameBytes, frameBytes), 45.0);
            }
        }
        DisposeMovie(movie);
    }
}

// AAC tracks of two parts of 1.5 s each: stereo then 5.1 (or the other way round), both 48 kHz, and
// stereo at 48 kHz then at 24 kHz (or the other way round), as 16-bit PCM. The output has the channels
// and rate of the part the range starts in: 5.1 into stereo is libswresample's downmix, as ffmpeg's
// -ac 2 makes it; stereo into 5.1 is the front pair with the others silent, as ffmpeg's -ac 6 makes it;
// the other rate is libswresample's, as ffmpeg's -ar makes it. Every frame of both parts comes out once,
// in place: the first part's last packet, which the sample table cuts short, does not push the second
// late, nor does the resampler's delay.
TEST_F(DecodedSourceOracleTest, PCMKeepsEverySampleAcrossAChangeOfDescription)
{
    const SplicedSource stereo{"splice-aac-stereo.mov",
                               "-f lavfi -i 'aevalsrc=0.4*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):s=48000:d=1.5' "
                               "-c:a aac -aac_pns 0 -b:a 128k",
                               0, 0, 2, 48000};
    const SplicedSource slower{"splice-aac-stereo-24k.mov",
                               "-f lavfi -i 'aevalsrc=0.4*sin(2*PI*330*t)|0.4*sin(2*PI*770*t):s=24000:d=1.5' "
                               "-c:a aac -aac_pns 0 -b:a 96k",
                               0, 0, 2, 24000};
    const SplicedSource surround{"splice-aac-51.mov",
                                 "-f lavfi -i 'aevalsrc=0.2*sin(2*PI*300*t)|0.2*sin(2*PI*500*t)|0.2*sin(2*PI*700*t)|"
                                 "0.2*sin(2*PI*90*t)|0.2*sin(2*PI*900*t)|0.2*sin(2*PI*1100*t):s=48000:d=1.5:c=5.1' "
                                 "-c:a aac -aac_pns 0 -b:a 384k",
                                 0, 0, 6, 48000};
    // The rates are such that each part's priming is whole frames at the other's rate.
    const std::pair<SplicedSource, SplicedSource> tracks[] = {
        {stereo, surround}, {surround, stereo}, {stereo, slower}, {slower, stereo}};
    // Ours come in AAC order (C, L, R, Ls, Rs, LFE); ffmpeg's 5.1 is L, R, C, LFE, Ls, Rs.
    const size_t kFromAACOrder[] = {2, 0, 1, 4, 5, 3};
    // ffmpeg resamples a part from its first shown frame, out of silence; ours goes on from the priming
    // before it, so the two differ for the length of the filter there.
    const size_t kResamplerEdge = 32;
    // The parts meet at 1.5 s. The range at 1.49 crosses over after 10 ms, the one at 1.5 starts
    // right on the join, and the one at 2.013 lies inside the second part.
    const struct {
        double start, duration;   // seconds
    } ranges[] = {{0, 3}, {1.0, 1.2}, {1.49, 0.3}, {1.5, 0.6}, {2.013, 0.77}};
    for (const auto& track : tracks) {
        const SplicedSource parts[] = {track.first, track.second};
        SCOPED_TRACE(std::string(parts[0].file) + " then " + parts[1].file);
        std::vector<std::string> paths;
        for (const SplicedSource& s : parts) {
            paths.push_back(FixtureFolder() + "/" + s.file);
            ASSERT_TRUE(MakeFixture(paths.back(), s.args)) << s.file;
        }
        TempDir dir;
        Movie movie = nullptr;
        std::vector<SplicedPart> edits;
        ASSERT_NO_FATAL_FAILURE(Splice(paths, FourCC("soun"), 0, 0, dir.path + "/spliced.dat", &movie, &edits));
        const TimeScale scale = GetMovieTimeScale(movie);
        // Splice takes the first source's rate as the scale, so the movie's units are frames of
        // the first part, whichever part a range starts in.
        ASSERT_EQ(scale, TimeScale(parts[0].rate));
        for (const SplicedPart& e : edits)
            ASSERT_EQ(e.length, TimeValue64(scale * 3 / 2));
        ASSERT_EQ(GetMovieDuration(movie), TimeValue(scale * 3));
        std::map<std::string, Bytes> reference;   // each part's decode, at a channel count and rate
        for (const auto& r : ranges) {
            SCOPED_TRACE("from " + std::to_string(r.start) + " s for " + std::to_string(r.duration) + " s");
            const TimeValue start = TimeValue(std::lround(r.start * scale));
            const TimeValue duration = TimeValue(std::lround(r.duration * scale));
            // Where the range starts decides the output form for all of it: from 1.49 s it has the
            // first part's channels and rate, although most of its sound comes from the second.
            const SplicedSource& opening = parts[start < scale * 3 / 2 ? 0 : 1];
            const size_t channels = opening.channels, rate = opening.rate;
            // Counted at the output rate, unlike `start`, which is in the movie's scale. In the
            // track that goes from 48 to 24 kHz, a start of 2.013 s is 96624 in the movie and
            // frame 48312 of the output.
            const size_t first = size_t(std::lround(r.start * double(rate)));
            const size_t frames = size_t(std::lround(r.duration * double(rate)));
            const size_t partFrames = rate * 3 / 2;
            // Each file is decoded once per output form, with ffmpeg doing the same change of
            // channels and rate that the cursor has to do.
            const std::string form = std::to_string(channels) + "/" + std::to_string(rate);
            for (const std::string& path : paths)
                if (!reference.count(path + form)) {
                    reference[path + form] = FFmpegDecode(path, "-map 0:a -ac " + std::to_string(channels) +
                                                                    " -ar " + std::to_string(rate) + " -f s16le");
                    // At least the shown length; anything ffmpeg gives beyond it is not looked at.
                    ASSERT_GE(reference[path + form].size(), partFrames * channels * 2) << path << " " << form;
                }
            const Pulled p = Pull(movie, FourCC("soun"), start, duration,
                                  FormatDescription(FourCC("soun"), FourCC("sowt"), 16));
            ASSERT_EQ(p.opened, noErr);
            EXPECT_EQ(p.ended, eofErr);
            EXPECT_EQ(p.scale, TimeScale(rate));
            ASSERT_GE(p.description.size(), sizeof(SoundDescription));
            const auto* sd = reinterpret_cast<const SoundDescription*>(p.description.data());
            EXPECT_EQ(sd->numChannels, SInt16(channels));
            EXPECT_EQ(sd->sampleRate, UnsignedFixed(rate << 16));
            TimeValue at = 0;
            for (const MovieExportGetDataParams& call : p.calls) {
                EXPECT_EQ(call.actualTime, at);
                EXPECT_EQ(size_t(call.dataSize), size_t(call.actualSampleCount) * channels * 2);
                at += call.actualSampleCount;
            }
            // An exact count: a frame lost or added by the change of rate or at the join fails
            // here.
            EXPECT_EQ(size_t(at), frames);
            ASSERT_EQ(p.all.size(), frames * channels * 2);
            auto value = [](const Bytes& b, size_t i) { return SInt32(SInt16(UInt16(b[i * 2] | b[i * 2 + 1] << 8))); };
            SInt32 worst = 0, worstAtEdge = 0;
            size_t firstBad = frames;
            for (size_t i = 0; i < frames; ++i) {
                // Finds the part a frame belongs to and its place there. With a start of 1.49 s at
                // 48 kHz, `first` is 71520, so i = 480 gives t = 72000: part 1, frame 0.
                const size_t t = first + i, part = t < partFrames ? 0 : 1, into = t - part * partFrames;
                const Bytes& want = reference[paths[part] + form];
                // Only a part whose rate differs from the output goes through the resampler, so
                // only its first frames get the wider limit.
                const bool edge = parts[part].rate != rate && into < kResamplerEdge;
                for (size_t c = 0; c < channels; ++c) {
                    // The order of channels differs only for 5.1; stereo is left and right on both
                    // sides.
                    const size_t from = channels == 6 ? kFromAACOrder[c] : c;
                    const SInt32 d = std::abs(value(p.all, i * channels + c) - value(want, into * channels + from));
                    (edge ? worstAtEdge : worst) = std::max(edge ? worstAtEdge : worst, d);
                    if (d > 1 && !edge && firstBad == frames)
                        firstBad = i;
                }
            }
            EXPECT_LE(worst, 1) << "first beyond one 16-bit step at frame " << firstBad << " of the range";
            EXPECT_LE(worstAtEdge, 328);   // 1% of full scale
        }
        DisposeMovie(movie);
    }
}


// ---- Uncompressed sound asked for in another layout: every PCM kind ffmpeg writes, mono and stereo, and
// kinds it does not write (8-bit 'twos', 32-bit big-endian 'lpcm'), made here with the movie-building
// calls; each into 16-bit big- and little-endian, 24-bit and float. ffmpeg reads the values out of its
// file at full precision (doubles) and the test converts them: integers round to nearest (ties to even)
// and clamp to full scale, floats round to the nearest float. ffmpeg's own conversion into the same layout
// is within one step of that (it drops the low bits when narrowing integers).

// A sound-only movie over `data`, one chunk of whole frames per half second, under description `desc`.
Movie StoredPCMMovie(const std::string& path, const Bytes& desc, const Bytes& data, size_t frameBytes, TimeScale rate)
{
    WriteFile(path, data);
    Handle alias = AliasOf(path);
    Movie m = NewMovie(0);
    Track t = NewMovieTrack(m, 0, 0, 0x100);
    Media md = NewTrackMedia(t, FourCC("soun"), rate, alias, FourCC("alis"));
    DisposeHandle(alias);
    Handle d = nullptr;
    EXPECT_EQ(PtrToHand(desc.data(), &d, Size(desc.size())), noErr);
    const size_t frames = data.size() / frameBytes, chunk = size_t(rate / 2);
    // Half a second of frames for each reference: 4800 frames at 8000 Hz make a chunk of 4000 and
    // one of 800. Reading a range across the border between them is part of what the tests check.
    for (size_t at = 0; at < frames; at += chunk) {
        const size_t n = std::min(chunk, frames - at);
        // The size is that of the whole chunk, while the duration of 1 is per sample and each
        // frame counts as one sample.
        EXPECT_EQ(AddMediaSampleReference(md, SInt32(at * frameBytes), UInt32(n * frameBytes), 1,
                                          reinterpret_cast<SampleDescriptionHandle>(d), SInt32(n), 0, nullptr),
                  noErr);
    }
    DisposeHandle(d);
    // The references only fill the media; this edit makes all of it show in the track from time 0.
    EXPECT_EQ(InsertMediaIntoTrack(t, 0, 0, GetMediaDuration(md), 0x10000), noErr);
    return m;
}

// A version 0 sound description. The fields not set stay zero, the version among them. The rate is
// 16.16 fixed point, so it must be below 65536.
Bytes V0Sound(OSType format, SInt16 channels, SInt16 bits, UInt32 rate)
{
    Bytes d(sizeof(SoundDescription), 0);
    auto* sd = reinterpret_cast<SoundDescription*>(d.data());
    sd->descSize = sizeof(SoundDescription);
    sd->dataFormat = format;
    sd->dataRefIndex = 1;
    sd->numChannels = channels;
    sd->sampleSize = bits;
    sd->sampleRate = rate << 16;
    return d;
}

// A version 2 description, which holds the rate as a double and the layout as flags, and so can
// tell what version 0 cannot, such as 96 kHz or separate channels.
Bytes V2LPCM(UInt32 channels, UInt32 bits, UInt32 flags, double rate)
{
    Bytes d(sizeof(SoundDescriptionV2), 0);
    auto* v = reinterpret_cast<SoundDescriptionV2*>(d.data());
    v->descSize = sizeof(SoundDescriptionV2);
    v->dataFormat = FourCC("lpcm");
    v->dataRefIndex = 1;
    v->version = 2;
    // Fixed values that version 2 keeps in the fields of the older layout; the real ones follow
    // further down.
    v->always3 = 3, v->always16 = 16, v->alwaysMinus2 = -2, v->always65536 = 65536;
    v->sizeOfStructOnly = sizeof(SoundDescriptionV2);
    v->audioSampleRate = rate;
    v->numAudioChannels = channels;
    v->always7F000000 = 0x7F000000;
    v->constBitsPerChannel = bits;
    v->formatSpecificFlags = flags;
    // One frame in bytes, as a packet is a single frame: two channels of 16 bits give 4.
    v->constBytesPerAudioPacket = channels * bits / 8;
    v->constLPCMFramesPerAudioPacket = 1;
    return d;
}

// Test signals: a sine on the first channel and a mix with a high partial (low bits all over) on the
// second; the float kinds go beyond full scale, to be clamped on the way to integers.
std::string PCMArgs(size_t channels, size_t rate, const std::string& codec, double gain = 0.97)
{
    const std::string g = std::to_string(gain);
    std::string e = g + "*sin(2*PI*441*t)";
    // The weights add up to 1, so this channel stays within the gain just as the first one does.
    if (channels == 2)
        e += "|" + g + "*(0.55*sin(2*PI*1234*t)+0.45*sin(2*PI*97*t))";
    return "-f lavfi -i 'aevalsrc=" + e + ":s=" + std::to_string(rate) + ":d=0.6' -c:a " + codec;
}

// `stored` and `version` are checked against the movie's own description, so a case that does not
// hold the kind it names fails.
struct PCMSource {
    const char* name;
    std::string file, args;   // made by ffmpeg; empty file: built here
    OSType stored;
    SInt16 version;
    size_t channels, rate;
};

// The layout to ask for, with the facts needed to read it back: its byte order, integer or float,
// and ffmpeg's name for the same layout.
struct PCMLayoutCase {
    OSType format;
    SInt16 bits;
    bool little, isFloat;
    const char* ffmpegFormat;
};

// Gathers the bytes from the most significant down, then moves the value to the top of 64 bits and
// back to spread its sign: FF FF FE as three big-endian bytes gives -2.
SInt64 IntegerAt(const UInt8* p, int bytes, bool little)
{
    UInt64 v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | p[little ? bytes - 1 - i : i];
    return SInt64(v << (64 - 8 * bytes)) >> (64 - 8 * bytes);
}

TEST_F(DecodedSourceOracleTest, UncompressedSoundComesInTheAskedLayout)
{
    const PCMSource sources[] = {
        {"twos 16-bit stereo", "pcm-s16be-2.mov", PCMArgs(2, 8000, "pcm_s16be"), FourCC("twos"), 0, 2, 8000},
        {"sowt 16-bit mono", "pcm-s16le-1.mov", PCMArgs(1, 8000, "pcm_s16le"), FourCC("sowt"), 0, 1, 8000},
        {"sowt 8-bit stereo", "pcm-s8-2.mov", PCMArgs(2, 8000, "pcm_s8"), FourCC("sowt"), 0, 2, 8000},
        {"raw 8-bit unsigned stereo", "pcm-u8-2.mov", PCMArgs(2, 11025, "pcm_u8"), FourCC("raw "), 0, 2, 11025},
        {"in24 stereo", "pcm-s24be-2.mov", PCMArgs(2, 8000, "pcm_s24be"), FourCC("in24"), 1, 2, 8000},
        {"in24 mono", "pcm-s24be-1.mov", PCMArgs(1, 8000, "pcm_s24be"), FourCC("in24"), 1, 1, 8000},
        {"in24 little-endian stereo", "pcm-s24le-2.mov", PCMArgs(2, 8000, "pcm_s24le"), FourCC("in24"), 1, 2, 8000},
        {"in32 stereo", "pcm-s32be-2.mov", PCMArgs(2, 8000, "pcm_s32be"), FourCC("in32"), 1, 2, 8000},
        {"fl32 stereo past full scale", "pcm-f32be-2.mov", PCMArgs(2, 8000, "pcm_f32be", 1.3), FourCC("fl32"), 1, 2,
         8000},
        {"fl32 little-endian mono", "pcm-f32le-1.mov", PCMArgs(1, 8000, "pcm_f32le"), FourCC("fl32"), 1, 1, 8000},
        {"fl64 mono past full scale", "pcm-f64be-1.mov", PCMArgs(1, 8000, "pcm_f64be", 1.3), FourCC("fl64"), 1, 1,
         8000},
        {"lpcm 24-bit little-endian stereo", "pcm-s24le-2-96k.mov", PCMArgs(2, 96000, "pcm_s24le"), FourCC("lpcm"), 2,
         2, 96000},
        {"lpcm 16-bit mono", "pcm-s16le-1-96k.mov", PCMArgs(1, 96000, "pcm_s16le"), FourCC("lpcm"), 2, 1, 96000},
        {"twos 8-bit stereo, built", "", "", FourCC("twos"), 0, 2, 8000},
        {"NONE 16-bit stereo, built", "", "", FourCC("NONE"), 0, 2, 8000},
        {"lpcm 32-bit big-endian mono, built", "", "", FourCC("lpcm"), 2, 1, 32000},
    };
    const PCMLayoutCase layouts[] = {
        {FourCC("twos"), 16, false, false, "s16be"},
        {FourCC("sowt"), 16, true, false, "s16le"},
        {FourCC("in24"), 24, false, false, "s24be"},
        {FourCC("fl32"), 32, false, true, "f32be"},
    };
    TempDir dir;
    for (const PCMSource& s : sources) {
        SCOPED_TRACE(s.name);
        std::string path;
        Movie movie = nullptr;
        std::vector<double> values;   // the source's, interleaved
        if (!s.file.empty()) {
            path = FixtureFolder() + "/" + s.file;
            ASSERT_TRUE(MakeFixture(path, s.args));
            movie = OpenMovie(path);
            // Doubles hold each of the fixtures' sample kinds exactly, integers up to 32 bits and
            // both float sizes, so nothing is rounded before the test's own conversion.
            const Bytes f64 = FFmpegDecode(path, "-map 0:a -f f64le");
            values.resize(f64.size() / 8);
            std::memcpy(values.data(), f64.data(), values.size() * 8);
        } else {
            // Every value of the kind at least once, then a ramp.
            Bytes data, desc;
            const bool eight = s.stored == FourCC("twos");
            const bool sixteen = s.stored == FourCC("NONE");   // big-endian signed, as 'twos'
            const size_t bytes = eight ? 1 : sixteen ? 2 : 4;
            // 0.6 s of sound, the same length as the fixtures ffmpeg makes: 9600 values for stereo
            // at 8000 Hz.
            const size_t n = s.rate * 3 / 5 * s.channels;
            for (size_t i = 0; i < n; ++i) {
                if (eight) {
                    // 37 is odd, so 256 steps in a row go through all 256 byte values. Adding i /
                    // 256 shifts the next run, so it does not repeat the one before.
                    const SInt8 v = SInt8(UInt8(i * 37 + i / 256));
                    data.push_back(UInt8(v));
                    // Full scale is 1.0, as in ffmpeg's doubles: -128 becomes -1.0 and 127 just
                    // under 1.
                    values.push_back(v / 128.0);
                } else if (sixteen) {
                    const SInt16 v = SInt16(UInt16(i * 40503u + i / 65536));
                    data.push_back(UInt8(UInt16(v) >> 8));
                    data.push_back(UInt8(v));
                    values.push_back(v / 32768.0);
                } else {
                    const SInt32 v = SInt32(UInt32(i * 2654435761u));
                    for (int b = 3; b >= 0; --b)
                        data.push_back(UInt8(UInt32(v) >> (8 * b)));
                    values.push_back(v / 2147483648.0);
                }
            }
            desc = eight     ? V0Sound(FourCC("twos"), SInt16(s.channels), 8, UInt32(s.rate))
                   : sixteen ? V0Sound(FourCC("NONE"), SInt16(s.channels), 16, UInt32(s.rate))
                             : V2LPCM(UInt32(s.channels), 32,
                                  kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian |
                                      kAudioFormatFlagIsPacked,
                                  double(s.rate));
            // The entry's index in the table keeps the file names of the built sources apart
            // within the one folder.
            movie = StoredPCMMovie(dir.path + "/built-" + std::to_string(&s - sources) + ".dat", desc, data,
                                   s.channels * bytes, TimeScale(s.rate));
        }
        ASSERT_NE(movie, nullptr);
        ASSERT_EQ(values.size() % s.channels, 0u);
        const size_t frames = values.size() / s.channels;
        // Makes sure that there is more to read than one small piece of sound.
        ASSERT_GE(frames, s.rate / 2);
        Track track = GetMovieIndTrackType(movie, 1, FourCC("soun"), movieTrackMediaType);
        ASSERT_NE(track, nullptr);
        {
            // The fixture is the kind the case names.
            Handle h = NewHandle(0);
            GetMediaSampleDescription(GetTrackMedia(track), 1, reinterpret_cast<SampleDescriptionHandle>(h));
            ASSERT_GE(size_t(GetHandleSize(h)), sizeof(SoundDescription));
            const auto* stored = reinterpret_cast<const SoundDescription*>(*h);
            EXPECT_EQ(stored->dataFormat, s.stored);
            EXPECT_EQ(stored->version, s.version);
            DisposeHandle(h);
        }
        // Each layout on its own, so that one failing does not hide the others.
        auto check = [&](const PCMLayoutCase& l) {
            SCOPED_TRACE(l.ffmpegFormat);
            const size_t bytes = size_t(l.bits / 8);
            const Pulled p = Pull(movie, FourCC("soun"), 0, GetMovieDuration(movie),
                                  FormatDescription(FourCC("soun"), l.format, l.bits));
            ASSERT_EQ(p.opened, noErr);
            EXPECT_EQ(p.ended, eofErr);
            EXPECT_EQ(p.scale, TimeScale(s.rate));
            ASSERT_FALSE(p.calls.empty());
            ASSERT_GE(p.description.size(), sizeof(SoundDescription));
            const auto* sd = reinterpret_cast<const SoundDescription*>(p.description.data());
            EXPECT_EQ(sd->dataFormat, l.format);
            EXPECT_EQ(sd->sampleSize, l.bits);
            EXPECT_EQ(sd->numChannels, SInt16(s.channels));
            EXPECT_EQ(sd->version, 0);
            if (s.rate < 65536) {   // a higher rate has no 16.16 form: 'isbd' below carries it
                EXPECT_EQ(sd->sampleRate, UnsignedFixed(s.rate << 16));
            }
            TimeValue at = 0;
            for (const MovieExportGetDataParams& call : p.calls) {
                EXPECT_EQ(call.actualTime, at);
                EXPECT_EQ(call.durationPerSample, 1);
                EXPECT_EQ(call.descType, l.format);
                EXPECT_EQ(size_t(call.dataSize), size_t(call.actualSampleCount) * s.channels * bytes);
                at += call.actualSampleCount;
            }
            EXPECT_EQ(size_t(at), frames);
            ASSERT_EQ(p.all.size(), values.size() * bytes);
            double worst = 0;
            size_t firstBad = values.size();
            for (size_t i = 0; i < values.size(); ++i) {
                const UInt8* g = &p.all[i * bytes];
                bool same;
                if (l.isFloat) {
                    // No clamping for floats: a value of 1.3 has to come through as it is, rounded
                    // at most to the nearest float.
                    same = FloatAt(g, true) == float(values[i]);
                } else {
                    // For 16 bits the scale is 32768: 0.5 becomes 16384, while 1.3 is first held
                    // at 1.0, giving 32768, and then at the largest value, 32767. nearbyint rounds
                    // ties to even in the default rounding mode.
                    const double scale = double(1 << (l.bits - 1));
                    const double want = std::clamp(std::nearbyint(std::clamp(values[i], -1.0, 1.0) * scale), -scale,
                                                   scale - 1);
                    const double got = double(IntegerAt(g, int(bytes), l.little));
                    same = got == want;
                    worst = std::max(worst, std::fabs(got - want));
                }
                if (!same && firstBad == values.size())
                    firstBad = i;
            }
            // Passes only if no value was bad. For floats the message's "worst" stays at 0, as
            // steps are counted for integers alone.
            EXPECT_EQ(firstBad, values.size()) << "worst off by " << worst << " steps";
            if (!path.empty()) {
                const Bytes theirs = FFmpegDecode(path, std::string("-map 0:a -f ") + l.ffmpegFormat);
                ASSERT_EQ(theirs.size(), p.all.size());
                double apart = 0;
                for (size_t i = 0; i < values.size(); ++i) {
                    const UInt8 *g = &p.all[i * bytes], *w = &theirs[i * bytes];
                    // Floats have to be the same as ffmpeg's to the last bit. Integers may be one
                    // step apart, since ffmpeg cuts off low bits where the cursor rounds.
                    apart = std::max(apart, l.isFloat ? std::fabs(double(FloatAt(g, true)) - double(FloatAt(w, true)))
                                                      : double(std::abs(IntegerAt(g, int(bytes), l.little) -
                                                                        IntegerAt(w, int(bytes), l.little))));
                }
                EXPECT_LE(apart, l.isFloat ? 0.0 : 1.0);
            }
            // A range from inside a chunk across the next is the same bytes, cut out (0.28 s: whole frames
            // at every rate here).
            const TimeScale movieScale = GetMovieTimeScale(movie);
            ASSERT_EQ(movieScale % 25, 0);
            // From 0.28 s to 0.56 s, over the half-second mark at which the built movies start a
            // new chunk.
            const Pulled part = Pull(movie, FourCC("soun"), movieScale * 7 / 25, movieScale * 7 / 25,
                                     FormatDescription(FourCC("soun"), l.format, l.bits));
            EXPECT_EQ(part.ended, eofErr);
            ASSERT_EQ(s.rate * 7 % 25, 0u);
            // Start and length are equal because the range begins at 0.28 s and lasts as long. At
            // 11025 Hz that is 3087 frames.
            const size_t from = s.rate * 7 / 25 * s.channels * bytes, length = from;
            ASSERT_EQ(part.all.size(), length);
            EXPECT_TRUE(std::equal(part.all.begin(), part.all.end(), p.all.begin() + std::ptrdiff_t(from)));
            // The properties say what the bytes are.
            ComponentInstance e = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
            ASSERT_NE(e, nullptr);
            // A new instance and cursor, used only for its properties: they must be right before
            // any sample has been pulled.
            SetCursorFormat(e, FourCC("soun"), l.format, l.bits);
            MovieExportGetPropertyProcPtr gp = nullptr;
            MovieExportGetDataProcPtr gd = nullptr;
            SRefCon refcon = nullptr;
            TimeScale scale = 0;
            ASSERT_EQ(MovieExportNewGetDataAndPropertiesProcs(e, FourCC("soun"), &scale, movie, nullptr, 0,
                                                              GetMovieDuration(movie), &gp, &gd, &refcon),
                      noErr);
            OSType format = 0;
            SInt16 size = 0, channels = 0;
            UnsignedFixed rate = 0;
            EXPECT_EQ(gp(refcon, 1, FourCC("ssct"), &format), noErr);
            EXPECT_EQ(gp(refcon, 1, FourCC("ssss"), &size), noErr);
            EXPECT_EQ(gp(refcon, 1, FourCC("sscc"), &channels), noErr);
            EXPECT_EQ(gp(refcon, 1, FourCC("ssrt"), &rate), noErr);
            EXPECT_EQ(format, l.format);
            EXPECT_EQ(size, l.bits);
            EXPECT_EQ(channels, SInt16(s.channels));
            if (s.rate < 65536) {
                EXPECT_EQ(rate, UnsignedFixed(s.rate << 16));
            }
            UInt8 asbd[40] = {};
            ASSERT_EQ(gp(refcon, 1, FourCC("isbd"), asbd), noErr);
            AudioStreamBasicDescription a;
            std::memcpy(&a, asbd, sizeof(a));
            EXPECT_EQ(a.mSampleRate, double(s.rate));
            EXPECT_EQ(a.mFormatID, kAudioFormatLinearPCM);
            // A little-endian layout is told by leaving out the big-endian flag, and integers must
            // be marked as signed.
            EXPECT_EQ(a.mFormatFlags, (l.isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                                          (l.little ? 0u : UInt32(kAudioFormatFlagIsBigEndian)) |
                                          kAudioFormatFlagIsPacked);
            EXPECT_EQ(a.mBitsPerChannel, UInt32(l.bits));
            EXPECT_EQ(a.mChannelsPerFrame, UInt32(s.channels));
            EXPECT_EQ(a.mBytesPerFrame, UInt32(s.channels * bytes));
            EXPECT_EQ(MovieExportDisposeGetDataAndPropertiesProcs(e, gp, gd, refcon), noErr);
            CloseComponent(e);
        };
        for (const PCMLayoutCase& l : layouts)
            check(l);
        DisposeMovie(movie);
    }
}


// Uncompressed sound whose layout cannot be read: asked for as PCM, get-data refuses it (nothing comes in
// a layout other than the one asked for); as stored, the samples still come.
TEST_F(DecodedSourceOracleTest, UncompressedSoundThatCannotBeConvertedIsRefused)
{
    Bytes v1(sizeof(SoundDescriptionV1), 0);
    // Takes the common head from a version 0 description; its size and version are then set again
    // below, as the copied ones describe the shorter form.
    std::memcpy(v1.data(), V0Sound(FourCC("in24"), 2, 16, 8000).data(), sizeof(SoundDescription));
    auto* v = reinterpret_cast<SoundDescriptionV1*>(v1.data());
    v->desc.descSize = sizeof(SoundDescriptionV1);
    v->desc.version = 1;
    // The fields disagree: at three bytes for one channel's packet, a stereo frame would take six
    // bytes, but bytesPerFrame says 4. No single reading fits them both.
    v->samplesPerPacket = 1, v->bytesPerPacket = 3, v->bytesPerFrame = 4, v->bytesPerSample = 2;
    const struct {
        const char* name;
        Bytes desc;
        size_t frameBytes;
    } cases[] = {
        {"12-bit twos", V0Sound(FourCC("twos"), 1, 12, 8000), 2},
        {"24-bit twos", V0Sound(FourCC("twos"), 1, 24, 8000), 3},
        {"non-interleaved lpcm",
         V2LPCM(2, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved,
                8000),
         4},
        {"unsigned 16-bit lpcm", V2LPCM(1, 16, kAudioFormatFlagIsPacked, 8000), 2},
        {"in24 whose frame size says 32 bits", v1, 6},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 6000 frames are 0.75 s at 8000 Hz, so the data spans two chunks.
        Bytes data(c.frameBytes * 6000);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = UInt8(i * 31);
        Movie movie = StoredPCMMovie(dir.path + "/" + std::to_string(&c - cases) + ".dat", c.desc, data, c.frameBytes,
                                     8000);
        ASSERT_NE(movie, nullptr);
        const Pulled p = Pull(movie, FourCC("soun"), 0, GetMovieDuration(movie),
                              FormatDescription(FourCC("soun"), FourCC("sowt"), 16));
        // Opening succeeds. The refusal comes from the first call for data, before anything is
        // delivered, as the empty `calls` shows.
        EXPECT_EQ(p.opened, noErr);
        EXPECT_TRUE(p.calls.empty());
        EXPECT_EQ(p.ended, badFormat);
        const Pulled stored = Pull(movie, FourCC("soun"), 0, GetMovieDuration(movie), {});
        EXPECT_EQ(stored.ended, eofErr);
        // Without a format, the bytes pass through untouched, so a layout that cannot be read is
        // no obstacle to copying it.
        EXPECT_TRUE(stored.all == data);
        DisposeMovie(movie);
    }
}

}   // namespace
