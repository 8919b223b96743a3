// WMA sound through the whole path: ffmpeg-made WMV/ASF files opened by the generic importer, their sound
// decoded by our WMA decoders and exported, by the MPEG-4 exporter as AAC and by the movie exporter as
// 16-bit PCM. ffmpeg decodes each export; the result is compared with ffmpeg's own decode of the source.

#include <ByteOrder.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include "platform/coreaudio/AudioCookies.h"
#include "platform/quicktime/export/tests/ExportTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using exporttest::AliasOf;

bool HaveTools() { return HaveProgram("ffmpeg") && HaveProgram("ffprobe"); }

// What a sound dialog leaves in 'cdec' for AAC at a bit rate: 'frma', 'mp4a', 'esds', terminator.
std::vector<UInt8> AACCodecSettings(UInt32 bitRate, UInt16 channels)
{
    std::vector<UInt8> v;
    auto be32 = [&](UInt32 x) { AppendBE32(v, x); };
    be32(12), be32(FourCC("frma")), be32(FourCC("mp4a"));
    be32(12), be32(FourCC("mp4a")), be32(0);
    const std::vector<UInt8> es =
        coreaudio::BuildAACCookie({0x12, UInt8(channels << 3)}, bitRate, bitRate);   // AAC LC, 44100 Hz
    be32(UInt32(12 + es.size())), be32(FourCC("esds")), be32(0);
    v.insert(v.end(), es.begin(), es.end());
    be32(8), be32(0);
    return v;
}

// Sound settings for the exporters: a format, a rate (0 keeps the source's), a channel count, 16 bits and
// the codec's own settings.
QTAtomContainer SoundSettings(OSType format, UInt32 rate, UInt16 channels, const std::vector<UInt8>& cdec = {})
{
    QTAtomContainer c = nullptr;
    if (QTNewAtomContainer(&c) != noErr)
        return nullptr;
    const UInt8 type[4] = {UInt8(format >> 24), UInt8(format >> 16), UInt8(format >> 8), UInt8(format)};
    const UInt8 fixedRate[4] = {UInt8(rate >> 8), UInt8(rate), 0, 0},
                count[2] = {UInt8(channels >> 8), UInt8(channels)}, size[2] = {0, 16};
    QTAtom soun = 0;
    QTInsertChild(c, kParentAtomIsContainer, FourCC("soun"), 1, 0, 0, nullptr, &soun);
    QTInsertChild(c, soun, scSoundCompressionType, 1, 0, 4, type, nullptr);
    QTInsertChild(c, soun, scSoundSampleRateType, 1, 0, 4, fixedRate, nullptr);
    QTInsertChild(c, soun, scSoundChannelCountType, 1, 0, 2, count, nullptr);
    QTInsertChild(c, soun, scSoundSampleSizeType, 1, 0, 2, size, nullptr);
    if (!cdec.empty())
        QTInsertChild(c, soun, scCodecSettingsType, 1, 0, SInt32(cdec.size()), cdec.data(), nullptr);
    return c;
}

// ffmpeg's decode of a file's first sound stream, interleaved floats; its messages in `errors`.
std::vector<float> Decode(const std::string& path, std::string* errors = nullptr)
{
    int status = -1;
    const std::string raw =
        RunCapture("ffmpeg -nostdin -v error -i " + ShellQuote(path) + " -map 0:a:0 -f f32le - 2>/dev/null", &status);
    EXPECT_EQ(status, 0) << path;
    if (errors)
        *errors = RunCapture("ffmpeg -nostdin -v error -i " + ShellQuote(path) + " -map 0:a:0 -f null - 2>&1");
    std::vector<float> v(raw.size() / sizeof(float));
    std::memcpy(v.data(), raw.data(), v.size() * sizeof(float));
    return v;
}

// The lag (in frames) at which `got` best matches `want`, by normalised cross-correlation of every
// channel over the middle of the sound.
int BestLag(const std::vector<float>& want, const std::vector<float>& got, size_t channels, int range)
{
    const size_t n = std::min(want.size(), got.size()) / channels;
    int best = 0;
    double bestScore = -1e300;
    for (int lag = -range; lag <= range; ++lag) {
        double score = 0;
        for (size_t f = size_t(range) + 2048; f + size_t(range) + 2048 < n; ++f)
            for (size_t c = 0; c < channels; ++c)
                score += double(want[f * channels + c]) * got[size_t(SInt64(f) + lag) * channels + c];
        if (score > bestScore)
            bestScore = score, best = lag;
    }
    return best;
}

// Signal-to-noise ratio in dB of `got` against `want` at lag 0, past the first and before the last
// `margin` frames, worst of the channels.
double SNR(const std::vector<float>& want, const std::vector<float>& got, size_t channels, size_t margin)
{
    const size_t n = std::min(want.size(), got.size()) / channels;
    double worst = 1e300;
    for (size_t c = 0; c < channels; ++c) {
        double signal = 0, noise = 0;
        for (size_t f = margin; f + margin < n; ++f) {
            const double w = want[f * channels + c], d = got[f * channels + c] - w;
            signal += w * w;
            noise += d * d;
        }
        worst = std::min(worst, noise > 0 ? 10 * std::log10(signal / noise) : 1e300);
    }
    return worst;
}

struct Case {
    const char* file;
    const char* codecs;
    size_t channels;
    UInt32 aacBitRate;
};
// A rising sweep on the left (or only) channel and a falling one on the right: neither repeats, so the
// correlation has one peak, and swapped channels would show.
const Case kCases[] = {
    {"wmadec-wmv2-wma2-mono.wmv", "-c:v wmv2 -c:a wmav2 -ac 1", 1, 128000},
    {"wmadec-wmv1-wma1-stereo.asf", "-c:v wmv1 -c:a wmav1 -ac 2", 2, 192000},
};
std::string FixtureArgs(const Case& c)
{
    return std::string("-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                       "\"aevalsrc=0.4*sin(2*PI*(200+300*t)*t)|0.4*sin(2*PI*(1800-300*t)*t):s=44100:d=2\" "
                       "-t 2 -b:a 128k ") +
           c.codecs;
}

// A fixture's sound opened through the generic importer and exported from `from` for `seconds` (0: to the
// end) with these settings, which are disposed of.
OSErr ExportSound(const Case& c, OSType subType, QTAtomContainer settings, const std::string& out, double from = 0,
                  double seconds = 0)
{
    const std::string source = FixtureFolder() + "/" + c.file;
    EXPECT_TRUE(MakeFixture(source, FixtureArgs(c)));
    Movie m = exporttest::OpenMovie(source);
    Track sound = m ? GetMovieIndTrackType(m, 1, FourCC("soun"), movieTrackMediaType) : nullptr;
    ComponentInstance e = OpenDefaultComponent(MovieExportType, subType);
    OSErr err = paramErr;
    if (sound && e && settings) {
        MovieExportSetSettingsFromAtomContainer(e, settings);
        Handle alias = AliasOf(out);
        const TimeScale scale = GetMovieTimeScale(m);
        const TimeValue start = TimeValue(from * scale);
        err = OSErr(MovieExportToDataRef(e, alias, FourCC("alis"), m, sound, start,
                                         seconds ? TimeValue(seconds * scale) : GetMovieDuration(m) - start));
        DisposeHandle(alias);
    }
    if (e)
        CloseComponent(e);
    if (settings)
        QTDisposeAtomContainer(settings);
    if (m)
        DisposeMovie(m);
    return err;
}

class WMAExportOracleTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
    void SetUp() override
    {
        if (!HaveTools())
            GTEST_SKIP() << "needs ffmpeg and ffprobe";
        ASSERT_FALSE(dir.path.empty());
    }
    exporttest::TempDir dir;
};

TEST_F(WMAExportOracleTest, ImportedWMABecomesAACInAnMPEG4Export)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        const std::string source = FixtureFolder() + "/" + c.file, out = dir.path + "/" + c.file + ".m4a";
        ASSERT_EQ(ExportSound(c, FourCC("mpg4"),
                              SoundSettings(FourCC("mp4a"), 44100, UInt16(c.channels),
                                            AACCodecSettings(c.aacBitRate, UInt16(c.channels))),
                              out),
                  noErr);

        TJsonValue probe;
        ASSERT_TRUE(FFprobe(out, {}, &probe));
        ASSERT_EQ(probe["streams"].items.size(), 1u);
        const TJsonValue& s = probe["streams"].items[0];
        EXPECT_EQ(s["codec_name"].text, "aac");
        EXPECT_EQ(s["sample_rate"].Int(), 44100);
        EXPECT_EQ(size_t(s["channels"].Int()), c.channels);
        EXPECT_NEAR(double(s["bit_rate"].Int()), c.aacBitRate, 0.1 * c.aacBitRate);

        std::string errors;
        const std::vector<float> want = Decode(source), got = Decode(out, &errors);
        EXPECT_EQ(errors, "");
        ASSERT_GT(want.size(), 44100 * c.channels);
        const long long wantFrames = (long long)(want.size() / c.channels),
                        gotFrames = (long long)(got.size() / c.channels);
        EXPECT_LE(std::llabs(gotFrames - wantFrames), 1024) << "source " << wantFrames << ", export " << gotFrames;
        EXPECT_EQ(BestLag(want, got, c.channels, 1200), 0);
        const double snr = SNR(want, got, c.channels, 2048);
        EXPECT_GE(snr, 30.0);
        std::printf("[ measured ] %s: AAC export %lld frames, source %lld, SNR %.1f dB\n", c.file, gotFrames,
                    wantFrames, snr);
    }
}

TEST_F(WMAExportOracleTest, ImportedWMABecomesThePCMFFmpegDecodes)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        const std::string source = FixtureFolder() + "/" + c.file, out = dir.path + "/" + c.file + ".mov";
        ASSERT_EQ(ExportSound(c, FourCC("MooV"), SoundSettings(FourCC("sowt"), 0, UInt16(c.channels)), out), noErr);

        TJsonValue probe;
        ASSERT_TRUE(FFprobe(out, {}, &probe));
        ASSERT_EQ(probe["streams"].items.size(), 1u);
        const TJsonValue& s = probe["streams"].items[0];
        EXPECT_EQ(s["codec_name"].text, "pcm_s16le");
        EXPECT_EQ(size_t(s["channels"].Int()), c.channels);

        std::string errors;
        const std::vector<float> want = Decode(source), got = Decode(out, &errors);
        EXPECT_EQ(errors, "");
        ASSERT_GT(want.size(), 44100 * c.channels);
        EXPECT_EQ(got.size(), want.size())
            << "frames: source " << want.size() / c.channels << ", export " << got.size() / c.channels;
        EXPECT_EQ(BestLag(want, got, c.channels, 1200), 0);
        // Sample for sample: ffmpeg's float decode and ours stored in 16 bits differ by the rounding.
        double worst = 0;
        for (size_t i = 0; i < std::min(want.size(), got.size()); ++i)
            worst = std::max(worst, double(std::fabs(got[i] - want[i])));
        EXPECT_LE(worst, 1.0 / 32768) << "largest difference " << worst * 32768 << " steps";
    }
}

TEST_F(WMAExportOracleTest, ARangeFromTheMiddleStartsWithinAMillisecond)
{
    // The cursor seeks: the decoder starts again a packet ahead of the range (libavcodec drops the first
    // two frames again) and its output is placed by the packet's time. The imported ASF times are in
    // milliseconds, so the range may start up to one millisecond off; the samples are ffmpeg's.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        const std::string source = FixtureFolder() + "/" + c.file, out = dir.path + "/range-" + c.file + ".mov";
        ASSERT_EQ(ExportSound(c, FourCC("MooV"), SoundSettings(FourCC("sowt"), 0, UInt16(c.channels)), out, 1.0, 0.5),
                  noErr);

        // From one second on, half a second; with room around it for the lag.
        const std::vector<float> all = Decode(source), got = Decode(out);
        const size_t ch = c.channels, margin = 2048;
        ASSERT_GT(all.size(), (66150 + margin) * ch);
        EXPECT_EQ(got.size(), 22050 * ch);
        const std::vector<float> around(all.begin() + std::ptrdiff_t((44100 - margin) * ch),
                                        all.begin() + std::ptrdiff_t((66150 + margin) * ch));
        std::vector<float> padded(margin * ch, 0.0f);
        padded.insert(padded.end(), got.begin(), got.end());
        padded.resize(around.size(), 0.0f);
        const int lag = BestLag(around, padded, ch, 200);
        EXPECT_LE(std::abs(lag), 44) << "lag " << lag << " frames";
        double worst = 0;
        for (size_t f = 0; f < got.size() / ch; ++f)
            for (size_t i = 0; i < ch; ++i) {
                const SInt64 at = SInt64(margin + f) - lag;
                if (at >= 0 && size_t(at) < around.size() / ch)
                    worst = std::max(worst, double(std::fabs(got[f * ch + i] - around[size_t(at) * ch + i])));
            }
        EXPECT_LE(worst, 1.0 / 32768) << "largest difference " << worst * 32768 << " steps at lag " << lag;
        std::printf("[ measured ] %s: range from 1 s placed %d frames off\n", c.file, lag);
    }
}

}   // namespace
