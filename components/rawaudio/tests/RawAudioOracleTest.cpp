// For real: recordings that ffmpeg writes at run time read through the virtual files and compared with
// liba52, libdca and libavcodec; opened as movies through the data handlers, played, and exported by the
// QuickTime movie exporter and the MPEG-4 exporter, whose files ffprobe and ffmpeg read back.

#include "components/rawaudio/AudioStreamDataHandler.h"
#include "components/rawaudio/CQTAC3File.h"
#include "components/rawaudio/CQTDTSFile.h"

#include "AC3TestStreams.h"
#include "DTSTestFrames.h"
#include "RawAudioTestSupport.h"

#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>

#include <gtest/gtest.h>

extern "C" {
#include <a52dec/a52.h>
#include <dca.h>
}

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

namespace {

using rawtest::Bytes;
using rawtest::Floats;
using rawtest::MinimalAlias;

// The signal-to-noise ratio in decibels of one channel of two interleaved ones. It stops at the
// shorter input, so callers compare the sizes first. An error of a thousandth of the signal's
// amplitude gives 60.
double SnrDb(const std::vector<double>& ref, const std::vector<float>& got, int channel)
{
    double signal = 0, noise = 0;
    for (size_t i = size_t(channel); i < ref.size() && i < got.size(); i += 2) {
        signal += ref[i] * ref[i];
        noise += (ref[i] - got[i]) * (ref[i] - got[i]);
    }
    // Equal samples would mean dividing by 0; 200 stands for a perfect match and passes the tests'
    // limits.
    return noise == 0 ? 200 : 10 * std::log10(signal / noise);
}

// The level of a tone in one channel of interleaved samples (Goertzel over the whole signal).
double ToneLevel(const std::vector<double>& x, int channels, int channel, double rate, double freq)
{
    const double w = 2 * M_PI * freq / rate, k = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    size_t n = 0;
    for (size_t i = size_t(channel); i < x.size(); i += size_t(channels), ++n) {
        const double s = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    // Rounding can push the power slightly below 0, which the square root must not see. Dividing
    // by the count makes the level independent of length: a sine of amplitude A comes out near A /
    // 2. A channel without samples gives 0.
    return n ? std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / double(n) : 0;
}

// The stereo reference: liba52 mixes whatever the stream holds down to two channels in its
// Dolby-compatible way, and the result is interleaved left, right. a52_dynrng is not called, so
// the library applies the stream's dynamic range gains, as it does by default.
std::vector<double> DecodeA52Stereo(const std::vector<Bytes>& frames)
{
    a52_state_t* st = a52_init(0);
    std::vector<double> out;
    for (const Bytes& f : frames) {
        int flags = 0, rate = 0, bitRate = 0;
        // a52_frame writes the actual output format and level back through these two, so they are
        // set afresh for each frame.
        int want = A52_DOLBY;
        sample_t level = 1;
        if (a52_syncinfo(const_cast<UInt8*>(f.data()), &flags, &rate, &bitRate) != int(f.size()) ||
            a52_frame(st, const_cast<UInt8*>(f.data()), &want, &level, 0) != 0) {
            // A frame that cannot be decoded becomes silence of the same length, 1536 samples in
            // two channels, so that the frames after it stay aligned with the samples under test.
            out.insert(out.end(), 3072, 0.0);
            continue;
        }
        for (int blk = 0; blk < 6; ++blk) {
            a52_block(st);
            const sample_t* s = a52_samples(st);
            // The block's output is planar: 256 left samples, then 256 right ones.
            for (int i = 0; i < 256; ++i) {
                out.push_back(s[i]);
                out.push_back(s[256 + i]);
            }
        }
    }
    a52_free(st);
    return out;
}

// liba52's decode of all six channels, interleaved L C R Ls Rs LFE.
std::vector<double> DecodeA52Six(const std::vector<Bytes>& frames)
{
    a52_state_t* st = a52_init(0);
    std::vector<double> out;
    for (const Bytes& f : frames) {
        int flags = 0, rate = 0, bitRate = 0;
        // Asks for three front channels, two surround channels and the LFE, so a 5.1 stream is not
        // mixed at all. The interleaving below relies on those six planes, so the stream must be
        // 5.1.
        int want = A52_3F2R | A52_LFE;
        sample_t level = 1;
        if (a52_syncinfo(const_cast<UInt8*>(f.data()), &flags, &rate, &bitRate) != int(f.size()) ||
            a52_frame(st, const_cast<UInt8*>(f.data()), &want, &level, 0) != 0) {
            // Silence for the lost frame in all six channels, which keeps this output in step with
            // the stereo decode that FitDownmix pairs it with.
            out.insert(out.end(), 1536 * 6, 0.0);
            continue;
        }
        for (int blk = 0; blk < 6; ++blk) {
            a52_block(st);
            const sample_t* x = a52_samples(st);   // planes: LFE, then L C R Ls Rs
            for (int i = 0; i < 256; ++i) {
                // Plane 0 is the LFE, so planes 1 to 5 go out first and plane 0 last.
                for (int c = 1; c <= 5; ++c)
                    out.push_back(x[c * 256 + i]);
                out.push_back(x[i]);
            }
        }
    }
    a52_free(st);
    return out;
}

// The 2 x 6 matrix that best maps six interleaved channels to two (least squares, per output channel).
std::vector<std::vector<double>> FitDownmix(const std::vector<double>& six, const std::vector<double>& two)
{
    std::vector<std::vector<double>> m(2, std::vector<double>(6));
    const size_t n = std::min(six.size() / 6, two.size() / 2);
    for (int out = 0; out < 2; ++out) {
        // The normal equations, with one row for each input channel. Columns 0 to 5 sum the
        // products of two input channels, column 6 the products of an input channel with the
        // output being fitted.
        double a[6][7] = {};
        for (size_t i = 0; i < n; ++i)
            for (int r = 0; r < 6; ++r) {
                for (int c = 0; c < 6; ++c)
                    a[r][c] += six[i * 6 + size_t(r)] * six[i * 6 + size_t(c)];
                a[r][6] += six[i * 6 + size_t(r)] * two[i * 2 + size_t(out)];
            }
        for (int p = 0; p < 6; ++p) {   // Gauss-Jordan; the tones keep the system well conditioned
            for (int r = 0; r < 6; ++r) {
                // A pivot of 0 belongs to a silent channel, whose row and column are all zeros. It
                // is left alone, and its coefficient becomes 0 below.
                if (r == p || a[p][p] == 0)
                    continue;
                const double f = a[r][p] / a[p][p];
                for (int c = 0; c < 7; ++c)
                    a[r][c] -= f * a[p][c];
            }
        }
        // The elimination has cleared everything off the diagonal, so each coefficient is one
        // division.
        for (int c = 0; c < 6; ++c)
            m[size_t(out)][size_t(c)] = a[c][c] ? a[c][6] / a[c][c] : 0;
    }
    return m;
}

// libdca's decode of each frame, level 1 and no dynamic range, as planes: [channel][sample].
std::vector<std::vector<double>> DecodeDca(const std::vector<Bytes>& frames, int want, int channels)
{
    dca_state_t* st = dca_init(0);
    std::vector<std::vector<double>> planes(static_cast<size_t>(channels));
    for (const Bytes& f : frames) {
        Bytes copy = f;
        // The zeros give the library's bit reader room beyond the frame's last byte. The copy is
        // also needed because libdca takes a pointer to bytes that are not const.
        copy.resize(f.size() + 64, 0);
        int flags = 0, rate = 0, bitRate = 0, length = 0;
        // A frame that fails is left out, not replaced by silence. The planes then come out short,
        // which the caller's size check reports.
        if (dca_syncinfo(st, copy.data(), &flags, &rate, &bitRate, &length) == 0)
            continue;
        // dca_frame changes the wanted format and the level, so both start anew for each frame.
        int wanted = want;
        sample_t level = 1;
        if (dca_frame(st, copy.data(), &wanted, &level, 0) != 0)
            continue;
        // A null callback turns dynamic range compression off. It has to follow dca_frame, which
        // sets this up for each frame.
        dca_dynrng(st, nullptr, nullptr);
        // The number of blocks depends on the frame: one of 512 samples has two blocks of 256.
        for (int b = 0; b < dca_blocks_num(st); ++b) {
            dca_block(st);
            const sample_t* s = dca_samples(st);
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < 256; ++i)
                    planes[size_t(c)].push_back(s[c * 256 + i]);
        }
    }
    dca_free(st);
    return planes;
}

// Decodes a raw stream with libavcodec to interleaved floats, in ffmpeg's channel order and
// without mixing. format is both the demuxer's name and the input's extension. A failed run gives
// an empty vector, which the callers' size checks catch.
std::vector<double> FFmpegDecode(const Bytes& stream, const std::string& format)
{
    const std::string in = rawtest::WriteFile("decode-in." + format, stream);
    const std::string out = rawtest::TempPath("decode-out.f32");
    std::vector<double> v;
    if (std::system(
            ("ffmpeg -hide_banner -loglevel error -y -f " + format + " -i " + in + " -f f32le -c:a pcm_f32le " + out)
                .c_str()) == 0)
        for (float f : Floats(rawtest::ReadFile(out)))
            v.push_back(f);
    return v;
}

class RawAudioOracle : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test's body from running, so the tests can take both
        // programs for granted.
        if (!rawtest::HaveFfmpeg() || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe make and read the files";
        // Set before EnterMovies, so that the choice is in place when the library starts.
        setenv("QT_PLAYBACK_CLOCK", "instant", 1);
        ASSERT_EQ(EnterMovies(), noErr);
    }
};

TEST_F(RawAudioOracle, AC3AndEAC3SamplesAgreeWithTheReferenceDecoders)
{
    // The 5.1 row has a two-channel result like the others, because the virtual file mixes down;
    // it is compared with the mix that liba52 makes.
    const struct {
        const char* name;
        const char* layout;
        int rate, kbps;
        const char* codec;
    } cases[] = {
        {"AC-3 stereo 48 kHz", "stereo", 48000, 192, "ac3"},
        {"AC-3 stereo 44.1 kHz", "stereo", 44100, 192, "ac3"},
        {"AC-3 5.1 48 kHz, Dolby-compatible downmix", "5.1", 48000, 448, "ac3"},
        {"E-AC-3 stereo 48 kHz", "stereo", 48000, 192, "eac3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = ac3test::MakeStream(c.layout, c.rate, c.kbps, 3, c.codec);
        ASSERT_FALSE(stream.empty());
        const std::string path =
            rawtest::WriteFile(std::string("oracle.") + (c.codec[0] == 'e' ? "ec3" : "ac3"), stream);
        CQTAC3File file;
        ASSERT_EQ(rawtest::OpenOn(file, path), 0);
        const std::vector<float> ours = Floats(rawtest::ReadAllSamples(file));
        // liba52 decodes AC-3 only, so E-AC-3 is measured against libavcodec.
        const std::vector<double> ref =
            c.codec[0] == 'e' ? FFmpegDecode(stream, "eac3") : DecodeA52Stereo(rawtest::SplitAC3Frames(stream));
        // SnrDb ignores what one side has beyond the other, so a missing or extra frame has to be
        // caught here.
        ASSERT_EQ(ref.size(), ours.size());
        for (int ch = 0; ch < 2; ++ch) {
            const double snr = SnrDb(ref, ours, ch);
            EXPECT_GE(snr, 60) << "channel " << ch;
            std::printf("%s channel %d: %.1f dB\n", c.name, ch, snr);
        }
    }
}

TEST_F(RawAudioOracle, EAC3FiveOneIsMixedAsAC3FiveOneIs)
{
    // The Dolby-compatible downmix, measured on liba52 over an AC-3 stream of the same signal, applied to
    // libavcodec's six channels of the E-AC-3 stream.
    const Bytes ac3 = ac3test::MakeStream("5.1", 48000, 448, 3, "ac3");
    // The same layout, rate, bit rate and length as the AC-3 stream. The matrix is measured on one
    // and used on the other, so both must carry the same signal.
    const Bytes eac3 = ac3test::MakeStream("5.1", 48000, 448, 3, "eac3");
    ASSERT_FALSE(ac3.empty());
    ASSERT_FALSE(eac3.empty());
    const std::vector<Bytes> frames = rawtest::SplitAC3Frames(ac3);
    // Both decodes come from the same frames and fill in lost ones with silence, so sample i of
    // one belongs to sample i of the other, as the fit needs.
    const auto matrix = FitDownmix(DecodeA52Six(frames), DecodeA52Stereo(frames));
    const std::vector<double> lavc = FFmpegDecode(eac3, "eac3");   // FL FR FC LFE BL BR
    // Entry c is the place in ffmpeg's order of the matrix's channel c: the centre, c = 1, is read
    // from index 2, and the LFE, c = 5, from index 3.
    static const int kFrom[6] = {0, 2, 1, 4, 5, 3};                // to L C R Ls Rs LFE
    std::vector<double> ref;
    for (size_t i = 0; i + 6 <= lavc.size(); i += 6)
        for (int out = 0; out < 2; ++out) {
            double v = 0;
            for (int c = 0; c < 6; ++c)
                v += matrix[size_t(out)][size_t(c)] * lavc[i + size_t(kFrom[c])];
            ref.push_back(v);
        }
    const std::string path = rawtest::WriteFile("six.ec3", eac3);
    CQTAC3File file;
    ASSERT_EQ(rawtest::OpenOn(file, path), 0);
    const std::vector<float> ours = Floats(rawtest::ReadAllSamples(file));
    ASSERT_EQ(ref.size(), ours.size());
    for (int ch = 0; ch < 2; ++ch) {
        const double snr = SnrDb(ref, ours, ch);
        EXPECT_GE(snr, 60) << "channel " << ch;
        std::printf("E-AC-3 5.1 channel %d: %.1f dB (matrix %.3f %.3f %.3f %.3f %.3f %.3f)\n", ch, snr,
                    matrix[size_t(ch)][0], matrix[size_t(ch)][1], matrix[size_t(ch)][2], matrix[size_t(ch)][3],
                    matrix[size_t(ch)][4], matrix[size_t(ch)][5]);
    }
}

TEST_F(RawAudioOracle, DTSSamplesAgreeWithLibdca)
{
    const struct {
        const char* name;
        const char* layout;
        int want, channels;
    } cases[] = {{"stereo", "stereo", DCA_STEREO, 2}, {"5.1", "5.1", DCA_3F2R | DCA_LFE, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes& stream = rawtest::FFmpegStream(c.layout, 48000, 3, "-c:a dca -strict -2 -f dts");
        ASSERT_FALSE(stream.empty());
        const std::string path = rawtest::WriteFile("oracle.dts", stream);
        CQTDTSFile file;
        // Pins which component decodes, so that the comparison measures that one and not another
        // that happens to be registered.
        ASSERT_EQ(file.Decoder().subtype, FourCC("dts ")) << "the installed decoder";
        ASSERT_EQ(rawtest::OpenOn(file, path), 0);
        const std::vector<float> ours = Floats(rawtest::ReadAllSamples(file));
        const auto planes = DecodeDca(rawtest::SplitDTSFrames(stream), c.want, c.channels);
        // A plane holds one channel, while the virtual file's samples hold two interleaved ones.
        ASSERT_EQ(planes[0].size() * 2, ours.size());
        // Which plane holds which input channel, by its tone.
        std::vector<int> planeOf(size_t(c.channels), -1);
        // The order of the planes is not taken for granted. Each input channel carries its own
        // tone, and the plane where that tone is strongest is taken as that channel's.
        for (int in = 0; in < c.channels; ++in) {
            double best = 0;
            for (int p = 0; p < c.channels; ++p) {
                const double level = ToneLevel(planes[size_t(p)], 1, 0, 48000, rawtest::ToneOf(c.layout, in));
                if (level > best) {
                    best = level;
                    planeOf[size_t(in)] = p;
                }
            }
            // Still -1 when no plane holds any of the tone, which must not be used as an index
            // below.
            ASSERT_GE(planeOf[size_t(in)], 0);
        }
        std::vector<double> ref;
        for (size_t i = 0; i < planes[0].size(); ++i) {
            // One sample of an input channel, numbered as ffmpeg lays them out.
            auto x = [&](int in) { return planes[size_t(planeOf[size_t(in)])][i]; };
            if (c.channels == 2) {
                ref.push_back(x(0));
                ref.push_back(x(1));
            } else {
                // Row 9 with LFE: FL FR FC LFE BL BR as ffmpeg lays them out.
                ref.push_back(std::clamp(0.875 * x(2) + x(0) + 0.625 * x(4) + 0.25 * x(3), -1.0, 1.0));
                // Centre and LFE go to both sides; the front and back channels stay on their own.
                // The weights add up to 0.875 + 1 + 0.625 + 0.25 = 2.75, so the sum can pass full
                // scale and is clamped.
                ref.push_back(std::clamp(0.875 * x(2) + x(1) + 0.625 * x(5) + 0.25 * x(3), -1.0, 1.0));
            }
        }
        for (int ch = 0; ch < 2; ++ch) {
            const double snr = SnrDb(ref, ours, ch);
            // 50 dB means that the error has a hundred-thousandth of the signal's power.
            EXPECT_GE(snr, 50) << "channel " << ch;
            std::printf("DTS %s channel %d: %.1f dB\n", c.name, ch, snr);
        }
    }
}

// Exports the whole movie to out with the default exporter for subtype. The result is the
// exporter's error, or -1 when there is no such exporter; alias and component are released either
// way.
OSErr Export(OSType subtype, Movie m, const std::string& out)
{
    ComponentInstance e = OpenDefaultComponent(MovieExportType, subtype);
    if (!e)
        return -1;
    // Creates the file, or empties one left from before, so that the alias made next refers to an
    // existing file.
    if (FILE* f = std::fopen(out.c_str(), "wb"))
        std::fclose(f);
    Handle alias = MinimalAlias(out);
    const OSErr err = OSErr(MovieExportToDataRef(e, alias, FourCC("alis"), m, nullptr, 0, GetMovieDuration(m)));
    DisposeHandle(alias);
    CloseComponent(e);
    return err;
}

TEST_F(RawAudioOracle, RecordingsOpenPlayAndExportAsMovies)
{
    const Bytes dts = rawtest::FFmpegStream("stereo", 48000, 2, "-c:a dca -strict -2 -f dts");
    const struct {
        const char* name;
        const char* file;
        Bytes bytes;
        OSType subtype;
        Component (*registerHandler)();
    } cases[] = {
        {"raw AC-3", "movie.ac3", ac3test::MakeStream("stereo", 48000, 192, 2), FourCC("AC-3"),
         &AC3DataHandler::Register},
        {"raw E-AC-3", "movie.ec3", ac3test::MakeStream("stereo", 48000, 192, 2, "eac3"), FourCC("AC-3"),
         &AC3DataHandler::Register},
        {"raw DTS", "movie.dts", dts, FourCC("DTS "), &DTSDataHandler::Register},
        {"DTS-HD container", "movie.dtshd", dtstest::DTSHDContainer(dts), FourCC("DTS "), &DTSDataHandler::Register},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        // The handler must be registered before the movie is opened, because NewMovieFromDataRef
        // below is given the handler's subtype as the data reference type.
        ASSERT_NE(c.registerHandler(), nullptr);
        const std::string path = rawtest::WriteFile(c.file, c.bytes);
        // The same recording opened without the movie toolbox. Its samples, count and rate are
        // what the movie and its exports are held to.
        std::unique_ptr<CQTDecodedAudioFile> direct;
        if (c.subtype == FourCC("AC-3"))
            direct = std::make_unique<CQTAC3File>();
        else
            direct = std::make_unique<CQTDTSFile>();
        ASSERT_EQ(rawtest::OpenOn(*direct, path), 0);
        const Bytes samples = rawtest::ReadAllSamples(*direct);
        // One sample frame is two channels of four-byte floats, 8 bytes.
        const SInt64 frames = SInt64(samples.size() / 8);
        const SInt32 rate = direct->SampleRate();

        Handle alias = MinimalAlias(path);
        Movie m = nullptr;
        ASSERT_EQ(NewMovieFromDataRef(&m, 0, nullptr, alias, c.subtype), noErr);
        DisposeHandle(alias);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(GetMovieTrackCount(m), 1);
        Track t = GetMovieIndTrack(m, 1);
        Media media = GetTrackMedia(t);
        OSType mediaType = 0;
        GetMediaHandlerDescription(media, &mediaType, nullptr, nullptr);
        EXPECT_EQ(mediaType, FourCC("soun"));
        // With the time scale equal to the sample rate, the media's duration is a count of sample
        // frames and can be compared exactly.
        EXPECT_EQ(GetMediaTimeScale(media), rate);
        EXPECT_EQ(SInt64(GetMediaDuration(media)), frames);
        SoundDescriptionHandle sd = SoundDescriptionHandle(NewHandle(0));
        GetMediaSampleDescription(media, 1, SampleDescriptionHandle(sd));
        EXPECT_EQ((**sd).dataFormat, FourCC("fl32"));
        EXPECT_EQ((**sd).numChannels, 2);
        DisposeHandle(Handle(sd));

        StartMovie(m);
        // The limit on the number of calls ends the loop when playback stalls; the check after it
        // then fails and the test does not hang.
        for (int i = 0; i < 1000 && !IsMovieDone(m); ++i)
            MoviesTask(m, 0);
        EXPECT_TRUE(IsMovieDone(m));

        const std::string mov = rawtest::TempPath("recording.mov");
        ASSERT_EQ(Export(FourCC("MooV"), m, mov), noErr);
        TJsonValue probe;
        ASSERT_TRUE(FFprobe(mov, {}, &probe));
        ASSERT_EQ(probe["streams"].items.size(), 1u);
        const TJsonValue& s = probe["streams"].items[0];
        EXPECT_EQ(s["codec_name"].text, "pcm_f32le");
        EXPECT_EQ(s["channels"].Int(), 2);
        EXPECT_EQ(s["sample_rate"].Int(), rate);
        EXPECT_EQ(s["duration_ts"].Int(), frames);
        int status = -1;
        // Copying the codec takes the PCM out without conversion, so the bytes can be compared
        // with the virtual file's.
        const std::string pcm = RunCapture("ffmpeg -v error -i " + ShellQuote(mov) + " -f f32le -c:a copy -", &status);
        EXPECT_EQ(status, 0);
        // Equal sizes are also what keeps the index into samples in range in the loop below.
        ASSERT_EQ(pcm.size(), samples.size());
        size_t firstDifference = 0;
        // The captured text is made of char, which may be signed, so bytes from 0x80 up would not
        // match without the cast. The loop finds the first difference, and a failure then prints
        // its offset instead of the whole data.
        while (firstDifference < pcm.size() && UInt8(pcm[firstDifference]) == samples[firstDifference])
            ++firstDifference;
        EXPECT_EQ(firstDifference, samples.size()) << "the exported samples are the virtual file's";

        const std::string m4a = rawtest::TempPath("recording.m4a");
        ASSERT_EQ(Export(FourCC("mpg4"), m, m4a), noErr);
        TJsonValue aac;
        ASSERT_TRUE(FFprobe(m4a, {}, &aac));
        ASSERT_EQ(aac["streams"].items.size(), 1u);
        EXPECT_EQ(aac["streams"].items[0]["codec_name"].text, "aac");
        EXPECT_EQ(aac["streams"].items[0]["channels"].Int(), 2);
        // AAC is coded in frames of 1024 samples, so the length need not match to the sample. At
        // 48 kHz the 0.05 s allowed is a little over two frames.
        EXPECT_NEAR(std::atof(aac["format"]["duration"].text.c_str()), double(frames) / rate, 0.05);
        // The decoder writes its complaints to standard error, which is joined to the captured
        // output so that an empty text means there were none.
        const std::string errors = RunCapture("ffmpeg -v error -i " + ShellQuote(m4a) + " -f null - 2>&1", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(errors, "") << "decodes silently";
        DisposeMovie(m);
    }
}

TEST_F(RawAudioOracle, OneHourRecordingOpensAndItsLastSecondDecodes)
{
    const Bytes ten = ac3test::MakeStream("stereo", 48000, 192, 10);
    // At 192 kbit/s a frame of 1536 samples, 32 ms, takes 768 bytes. The stream is repeated below,
    // so it must end on a frame boundary or each joint would break the sync.
    ASSERT_EQ(ten.size() % 768, 0u) << "whole 768-byte frames";
    const std::string path = rawtest::TempPath("hour.ac3");
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Writing the same ten seconds 360 times avoids encoding an hour and keeps only one copy
        // in memory, which matters for the peak measured at the end.
        for (int i = 0; i < 360; ++i)
            ASSERT_EQ(std::fwrite(ten.data(), 1, ten.size(), f), ten.size());
        std::fclose(f);
    }
    ASSERT_NE(AC3DataHandler::Register(), nullptr);
    Handle alias = MinimalAlias(path);
    Movie m = nullptr;
    ASSERT_EQ(NewMovieFromDataRef(&m, 0, nullptr, alias, FourCC("AC-3")), noErr);
    DisposeHandle(alias);
    ASSERT_NE(m, nullptr);
    const TimeScale scale = GetMovieTimeScale(m);
    // ffmpeg pads each ten seconds to whole frames: 313 frames, 10.016 s.
    const double seconds = 360.0 * double(ten.size() / 768) * 1536 / 48000;
    EXPECT_GE(seconds, 3600.0);
    EXPECT_LT(seconds, 3610.0);
    // One unit of the movie's time scale is allowed for rounding; the media's own duration is
    // checked exactly below.
    EXPECT_NEAR(double(GetMovieDuration(m)) / scale, seconds, 1.0 / scale);
    Media media = GetTrackMedia(GetMovieIndTrack(m, 1));
    const TimeValue duration = GetMediaDuration(media);
    // With 313 frames in each ten seconds this is 360 * 313 * 1536 = 173,076,480 sample frames,
    // which fits a 32-bit TimeValue.
    EXPECT_EQ(duration, TimeValue(360 * (ten.size() / 768) * 1536));
    // The last second, through the movie's own read path (a call returns at most one chunk).
    Bytes last;
    for (TimeValue at = duration - 48000; at < duration;) {
        Handle h = NewHandle(0);
        TimeValue sampleTime = 0, sampleDuration = 0;
        SInt32 count = 0;
        // The buffer limit is one second of stereo floats, 384,000 bytes, and the sample count
        // asked for shrinks as the position nears the end.
        ASSERT_EQ(GetMediaSample(media, h, 48000 * 8, nullptr, at, &sampleTime, &sampleDuration, nullptr, nullptr,
                                 duration - at, &count, nullptr),
                  noErr);
        // A call that gave nothing would leave the position where it is and the loop would never
        // end.
        ASSERT_GT(count, 0);
        // Each piece must start exactly where the last one ended, so the joined bytes have no gap
        // or overlap.
        ASSERT_EQ(sampleTime, at);
        ASSERT_EQ(GetHandleSize(h), count * 8);
        last.insert(last.end(), reinterpret_cast<UInt8*>(*h), reinterpret_cast<UInt8*>(*h) + GetHandleSize(h));
        DisposeHandle(h);
        at += count;
    }
    ASSERT_EQ(last.size(), 48000u * 8);
    const std::vector<float> f = Floats(last);
    EXPECT_GT(*std::max_element(f.begin(), f.end()), 0.1f) << "the last second is sound, not silence";
    DisposeMovie(m);
    std::remove(path.c_str());
    rusage usage{};
    // The peak covers the whole process, so tests that ran before this one in the same program
    // count towards it too. Linux gives it in KiB.
    getrusage(RUSAGE_SELF, &usage);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' shadow memory and freed-block quarantine add their own share of the peak.
    constexpr long kPeakRssKiB = 256 * 1024;
#else
    constexpr long kPeakRssKiB = 100 * 1024;
#endif
    // The hour decoded to stereo floats would be 173,076,480 * 8 bytes, about 1.3 GiB, so keeping
    // it all in memory would break either limit.
    EXPECT_LT(usage.ru_maxrss, kPeakRssKiB) << "peak RSS in KiB";
    std::printf("one-hour recording: peak RSS %ld KiB\n", usage.ru_maxrss);
}

}   // namespace
