// Both AAC decoders on streams ffmpeg makes at run time, against ffmpeg's own decode of the same
// streams: CAACDecoder through the 'adec' codec (float output exact), CAACDecoderMC through the
// multichannel framework in <build>/Frameworks (16-bit output exact), stereo, mono and 5.1 mixed to
// stereo with the channel-count rows, and 2x upsampling of low rates.
#include "parsers/aac/AACDecoder.h"

#include "MediaFixtures.h"

#include <QuickTime/Movies.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// An offset and a size into the stream, not a pointer, covering a whole frame with its header,
// since Decode reads the header itself.
struct Span {
    size_t offset, size;
};

// The access units of an ADTS or LOAS stream.
std::vector<Span> Units(const Bytes& stream, uint32_t format)
{
    std::vector<Span> units;
    // One state serves every frame of the stream, because a LOAS frame may leave out its
    // configuration and rely on the one sent before it. A new state for each frame would lose
    // that.
    auto state = std::make_unique<LATMState>();
    for (size_t at = 0; at < stream.size();) {
        AACFrameInfo info{};
        const int32_t left = int32_t(stream.size() - at);
        const int32_t r = format == kAACFrameFormatADTS ? GetADTSFrameInfo(stream.data() + at, left, &info)
                                                        : GetLOASFrameInfo(stream.data() + at, left, &info, state.get());
        // The walk ends quietly at the first frame that can't be read or runs past the end, so a
        // broken stream gives a short list instead of an error. Callers therefore check the number
        // of units. Refusing a frameBytes of 0 also keeps the loop moving.
        if (r != 0 || info.frameBytes <= 0 || info.frameBytes > left)
            break;
        units.push_back({at, size_t(info.frameBytes)});
        at += size_t(info.frameBytes);
    }
    return units;
}

// Copies instead of casting the pointer, which keeps alignment and aliasing rules. Bytes left over
// after the last whole T are dropped. The bytes are taken in host order, so the f32le and s16le
// files need a little-endian machine.
template <typename T> std::vector<T> Samples(const Bytes& bytes)
{
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

// ffmpeg's 5.1 order (FL FR FC LFE SL/BL SR/BR) to AAC's (C L R Ls Rs LFE).
template <typename T> std::vector<T> ToAACOrder(const std::vector<T>& in)
{
    // Indexed by the output place, giving the input place: out[0], the centre, comes from in[2],
    // and out[5], the LFE, from in[3].
    static const int kFrom[6] = {2, 0, 1, 4, 5, 3};
    std::vector<T> out(in.size());
    for (size_t f = 0; f + 6 <= in.size(); f += 6)
        for (int c = 0; c < 6; c++)
            out[f + size_t(c)] = in[f + size_t(kFrom[c])];
    return out;
}

// Root mean square of one side of interleaved stereo, with channel 0 for left and 1 for right. The
// sum is kept in double so that long runs don't lose small squares. frames must be above 0, or the
// result is not a number.
double Rms(const float* samples, size_t frames, int channel)
{
    double sum = 0;
    for (size_t i = 0; i < frames; i++)
        sum += double(samples[2 * i + size_t(channel)]) * samples[2 * i + size_t(channel)];
    return std::sqrt(sum / double(frames));
}

// The name given to Make ties the steps of a test together: Make writes name.aac, and Decoded
// later reads that same file, so Make has to run first with the same name. googletest builds a new
// fixture object for each test, and with it a new folder.
class AACDecoderOracle : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
    void SetUp() override
    {
        // A skip raised in SetUp also keeps the test body from running, so a machine without
        // ffmpeg reports skips, not failures.
        if (!mediatest::HaveTool("ffmpeg"))
            GTEST_SKIP() << "ffmpeg missing";
    }
    // An AAC stream from a lavfi source, as ADTS ("x.aac") and remuxed as LOAS ("x.latm").
    Bytes Make(const std::string& name, const std::string& source, bool loas = false)
    {
        // The ADTS file is written even when LOAS is wanted: the remux below reads it, and so does
        // Decoded. With "-c copy" the AAC data isn't encoded again, so both containers carry the
        // same audio and one reference decode fits both.
        const Bytes adts = folder.Make(name + ".aac", "-f lavfi -i " + source + " -c:a aac -b:a 192k -f adts");
        if (!loas)
            return adts;
        return folder.Make(name + ".latm", "-i '" + folder.Path(name + ".aac") + "' -c copy -f latm");
    }
    // format is used twice, as the file extension and as ffmpeg's output format. "f32le" and
    // "s16le" give bare interleaved samples with no header, which Samples can take as they are.
    Bytes Decoded(const std::string& name, const char* format)
    {
        return folder.Make(name + "." + format, "-i '" + folder.Path(name + ".aac") + "' -f " + format);
    }
    mediatest::FixtureFolder folder;
};

TEST_F(AACDecoderOracle, CodecStereoAndMonoEqualFFmpeg)
{
    struct Case {
        const char* name;
        const char* source;
        bool loas;
    } cases[] = {
        {"stereo48", "sine=frequency=440:sample_rate=48000:duration=1.2,aformat=channel_layouts=stereo", false},
        {"stereo44", "sine=frequency=1000:sample_rate=44100:duration=1.2,aformat=channel_layouts=stereo", true},
        {"mono48", "sine=frequency=440:sample_rate=48000:duration=1.2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = Make(c.name, c.source, c.loas);
        const uint32_t format = c.loas ? kAACFrameFormatLOAS : kAACFrameFormatADTS;
        const std::vector<Span> units = Units(stream, format);
        // 1.2 seconds at 44100 Hz is 52920 samples, or about 52 units of 1024, so 40 leaves room
        // while still catching a walk that stopped early. Without this check an empty list would
        // pass the loop below.
        ASSERT_GT(units.size(), 40u);
        const std::vector<float> expected = Samples<float>(Decoded(c.name, "f32le"));
        const bool mono = std::string(c.name).rfind("mono", 0) == 0;
        const size_t channels = mono ? 1 : 2;
        // One unit must match exactly 1024 reference frames, because the loop finds its reference
        // by u * 1024 * channels. An extra or dropped frame on either side would shift every later
        // comparison.
        ASSERT_EQ(expected.size(), units.size() * 1024 * channels);
        // Two decoders, one for each output form. AAC overlaps each frame with the one before, so
        // each decoder has to see all units once and in order; feeding one decoder every unit
        // twice would spoil that history.
        CAACDecoder floats, shorts;
        std::vector<float> out(2048);
        std::vector<int16_t> out16(2048), expected16(2048);
        for (size_t u = 0; u < units.size(); u++) {
            SCOPED_TRACE(u);
            const uint8_t* unit = stream.data() + units[u].offset;
            // 8192 bytes are 1024 frames of two 4-byte floats. Mono input gives the same size,
            // since the output is stereo in all cases.
            ASSERT_EQ(floats.Decode(unit, int32_t(units[u].size), true, out.data(), format), 8192);
            const float* want = expected.data() + u * 1024 * channels;
            for (size_t i = 0; i < 1024; i++) {
                ASSERT_EQ(out[2 * i], want[i * channels]) << "frame " << i;
                // The right side is compared with the last source channel. For stereo that is
                // want[2 * i + 1]; for mono it is want[i], the same sample the left side was
                // compared with.
                ASSERT_EQ(out[2 * i + 1], want[i * channels + channels - 1]) << "frame " << i;
            }
            ASSERT_EQ(shorts.Decode(unit, int32_t(units[u].size), false, out16.data(), format), 4096);
            // The expected shorts are ffmpeg's floats put through the project's own mixer with the
            // row for one or two channels, so the comparison can be exact.
            UQTUtils::MixFloatsToStereoShorts(want, expected16.data(), 1024, int(channels), &GetAACStereoMixMatrix(int32_t(channels)));
            ASSERT_EQ(out16, expected16);
        }
    }
}

TEST_F(AACDecoderOracle, CodecMixesSurroundWithItsRow)
{
    // Each channel has its own frequency, so a swapped or missing channel changes the mix instead
    // of hiding behind an equal signal.
    const Bytes stream =
        Make("tones", "aevalsrc='0.3*sin(2*PI*300*t)|0.3*sin(2*PI*500*t)|0.3*sin(2*PI*700*t)|0.3*sin(2*PI*60*t)|"
                      "0.3*sin(2*PI*1100*t)|0.3*sin(2*PI*1300*t)':channel_layout=5.1:sample_rate=48000:duration=1.2");
    const std::vector<Span> units = Units(stream, kAACFrameFormatADTS);
    ASSERT_GT(units.size(), 40u);
    // The matrix rows start with the centre channel, so ffmpeg's samples must be reordered before
    // they are mixed; otherwise the centre's weight would fall on front left.
    const std::vector<float> reference = ToAACOrder(Samples<float>(Decoded("tones", "f32le")));
    ASSERT_EQ(reference.size(), units.size() * 1024 * 6);
    CAACDecoder decoder;
    std::vector<float> out(2048), expected(2048);
    for (size_t u = 0; u < units.size(); u++) {
        ASSERT_EQ(decoder.Decode(stream.data() + units[u].offset, int32_t(units[u].size), true, out.data(),
                                 kAACFrameFormatADTS), 8192);
        UQTUtils::MixFloatsToStereoFloats(reference.data() + u * 6144, expected.data(), 1024, 6, &GetAACStereoMixMatrix(6));
        // A small tolerance, not equality: each side is a sum of several float products, and the
        // last bits depend on how the additions are ordered and rounded.
        for (size_t i = 0; i < 2048; i++)
            ASSERT_NEAR(out[i], expected[i], 1e-6) << "unit " << u << ", sample " << i;
    }
}

// One tone in one channel: where it lands and how loud, against the tone's own level in ffmpeg's decode.
TEST_F(AACDecoderOracle, SingleChannelTonesLandOnTheirSides)
{
    struct Case {
        const char* name;
        const char* channels;   // aevalsrc expressions for FL|FR|FC|LFE|BL|BR
        int source;             // that channel in ffmpeg's order
        double left, right;     // expected gain per side
    } cases[] = {
        {"centre", "0|0|0.5*sin(2*PI*440*t)|0|0|0", 2, 224.0 / 256, 224.0 / 256},
        {"leftsurround", "0|0|0|0|0.5*sin(2*PI*440*t)|0", 4, 160.0 / 256, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream =
            Make(c.name, std::string("aevalsrc='") + c.channels + "':channel_layout=5.1:sample_rate=48000:duration=1");
        const std::vector<Span> units = Units(stream, kAACFrameFormatADTS);
        const std::vector<float> reference = Samples<float>(Decoded(c.name, "f32le"));
        ASSERT_EQ(reference.size(), units.size() * 6144);
        CAACDecoder decoder;
        std::vector<float> all;
        std::vector<float> out(2048);
        for (const Span& s : units) {
            ASSERT_EQ(decoder.Decode(stream.data() + s.offset, int32_t(s.size), true, out.data(), kAACFrameFormatADTS), 8192);
            all.insert(all.end(), out.begin(), out.end());
        }
        double sourceSum = 0;
        // The reference stays in ffmpeg's order here, so c.source counts in that order, and a step
        // of 6 stays on one channel.
        for (size_t i = size_t(c.source); i < reference.size(); i += 6)
            sourceSum += double(reference[i]) * reference[i];
        const double sourceRms = std::sqrt(sourceSum / double(reference.size() / 6));
        // The gains below are divided by this level, so a silent or nearly silent reference must
        // stop the test first. A sine of amplitude 0.5 has an RMS of about 0.35.
        ASSERT_GT(sourceRms, 0.2);
        // Both levels come from decoded audio, so what the encoder did to the tone cancels out.
        // The centre should give 224 / 256 = 0.875 on both sides, the left surround 160 / 256 =
        // 0.625 on the left and nothing on the right.
        EXPECT_NEAR(Rms(all.data(), all.size() / 2, 0) / sourceRms, c.left, 0.02);
        EXPECT_NEAR(Rms(all.data(), all.size() / 2, 1) / sourceRms, c.right, 0.02);
    }
}

TEST_F(AACDecoderOracle, LowRatesUpsampleTheirPlainOutput)
{
    const Bytes stream = Make("low", "sine=frequency=440:sample_rate=22050:duration=1,aformat=channel_layouts=stereo");
    const std::vector<Span> units = Units(stream, kAACFrameFormatADTS);
    ASSERT_GT(units.size(), 10u);
    // reference decodes nothing. It is there for its Upsample2x, which carries a frame from call
    // to call and so needs an object that no decode has touched.
    CAACDecoder plain, doubled, reference;
    doubled.SetUpsample2x(true);
    std::vector<float> once(2048), twice(4096), expected(4096);
    for (const Span& s : units) {
        const uint8_t* unit = stream.data() + s.offset;
        ASSERT_EQ(plain.Decode(unit, int32_t(s.size), true, once.data(), kAACFrameFormatADTS), 8192);
        ASSERT_EQ(doubled.Decode(unit, int32_t(s.size), true, twice.data(), kAACFrameFormatADTS), 16384);
        // Has to run for each unit in order, as the first output frame of a call comes from the
        // end of the previous one.
        reference.Upsample2x(once.data(), expected.data(), 1024, true);
        ASSERT_EQ(twice, expected);
    }
    EXPECT_EQ(doubled.GetOutputSampleRate(), 44100);
    EXPECT_EQ(plain.GetOutputSampleRate(), 22050);
}

TEST_F(AACDecoderOracle, FrameworkIsFoundInTheBuildTree)
{
    EXPECT_TRUE(IsMCAACDecoderAvailable());
    char path[1024];
    ASSERT_EQ(GetMCAACDecoderFrameworkPath(path), noErr);
    EXPECT_EQ(std::string(path), std::string(KINOPORT_BINARY_DIR) + "/Frameworks/mc_dec_aac.framework");
}

TEST_F(AACDecoderOracle, FrameworkGivesFFmpegsShortSamples)
{
    struct Case {
        const char* name;
        const char* source;
        int channels;
        bool loas;
    } cases[] = {
        {"mcstereo", "sine=frequency=440:sample_rate=48000:duration=1.2,aformat=channel_layouts=stereo", 2, true},
        {"mcsurround",
         "aevalsrc='0.3*sin(2*PI*300*t)|0.3*sin(2*PI*500*t)|0.3*sin(2*PI*700*t)|0.3*sin(2*PI*60*t)|"
         "0.3*sin(2*PI*1100*t)|0.3*sin(2*PI*1300*t)':channel_layout=5.1:sample_rate=44100:duration=1.2",
         6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = Make(c.name, c.source, c.loas);
        const uint32_t format = c.loas ? kAACFrameFormatLOAS : kAACFrameFormatADTS;
        const std::vector<Span> units = Units(stream, format);
        ASSERT_GT(units.size(), 40u);
        // The framework is compared with ffmpeg's 16-bit decode, not its float one, and the float
        // output is checked against those same 16-bit samples below.
        std::vector<int16_t> reference = Samples<int16_t>(Decoded(c.name, "s16le"));
        if (c.channels == 6)
            reference = ToAACOrder(reference);
        ASSERT_EQ(reference.size(), units.size() * 1024 * size_t(c.channels));
        CAACDecoderMC shorts, floats;
        std::vector<int16_t> out(2048), expected(2048);
        std::vector<float> outF(2048), expectedF(2048);
        for (size_t u = 0; u < units.size(); u++) {
            SCOPED_TRACE(u);
            const uint8_t* unit = stream.data() + units[u].offset;
            const int16_t* want = reference.data() + u * 1024 * size_t(c.channels);
            ASSERT_EQ(shorts.Decode(unit, int32_t(units[u].size), false, out.data(), format), 4096);
            ASSERT_EQ(floats.Decode(unit, int32_t(units[u].size), true, outF.data(), format), 8192);
            if (c.channels == 2) {
                ASSERT_EQ(out, std::vector<int16_t>(want, want + 2048));
                // Float output is expected to be the 16-bit samples converted, so it holds no more
                // precision than they do.
                UQTUtils::ConvertShortSamplesToFloats(want, expectedF.data(), 2048);
            } else {
                UQTUtils::MixShortsToStereoShorts(want, expected.data(), 1024, 6, &GetAACStereoMixMatrix(6));
                ASSERT_EQ(out, expected);
                // Mixed from the six source channels, not from the stereo shorts above, so the
                // rounding of the 16-bit mix doesn't enter the float result.
                UQTUtils::MixShortsToStereoFloats(want, expectedF.data(), 1024, 6, &GetAACStereoMixMatrix(6));
            }
            ASSERT_EQ(outF, expectedF);
        }
    }
}

TEST_F(AACDecoderOracle, FrameworkUpsamplesLowRates)
{
    const Bytes stream = Make("mclow", "sine=frequency=440:sample_rate=22050:duration=1,aformat=channel_layouts=stereo");
    const std::vector<Span> units = Units(stream, kAACFrameFormatADTS);
    ASSERT_GT(units.size(), 10u);
    CAACDecoderMC decoder;
    decoder.SetUpsample2x(true);
    std::vector<float> out(4096), all;
    for (const Span& s : units) {
        ASSERT_EQ(decoder.Decode(stream.data() + s.offset, int32_t(s.size), true, out.data(), kAACFrameFormatADTS), 16384);
        all.insert(all.end(), out.begin(), out.end());
    }
    EXPECT_EQ(decoder.GetOutputSampleRate(), 44100);
    // The tone's level and sign changes a second, against ffmpeg's decode at the stream's own rate.
    const std::vector<float> reference = Samples<float>(Decoded("mclow", "f32le"));
    // Measures the left channel only. Each run skips a tenth of a second at its own rate, 4410
    // frames at 44100 Hz and 2205 at 22050 Hz, so both cover the same stretch of sound.
    auto measure = [](const float* interleaved, size_t frames, double rate, double* rms, double* crossingsPerSecond) {
        const size_t skip = size_t(rate / 10);   // past the encoder's priming
        double sum = 0;
        int crossings = 0;
        for (size_t i = skip; i < frames; i++) {
            sum += double(interleaved[2 * i]) * interleaved[2 * i];
            // The first measured frame has no predecessor inside the range, hence i > skip. A 440
            // Hz tone changes sign about 880 times a second.
            crossings += i > skip && (interleaved[2 * (i - 1)] < 0) != (interleaved[2 * i] < 0);
        }
        *rms = std::sqrt(sum / double(frames - skip));
        *crossingsPerSecond = crossings * rate / double(frames - skip);
    };
    double rms, rate, referenceRms, referenceRate;
    measure(all.data(), all.size() / 2, 44100, &rms, &rate);
    measure(reference.data(), reference.size() / 2, 22050, &referenceRms, &referenceRate);
    ASSERT_GT(referenceRms, 0.05);
    EXPECT_NEAR(rms / referenceRms, 1.0, 0.03);
    // Crossings are counted per second, so the ratio is 1 only if the samples and the claimed rate
    // were doubled together. Doubling just one of them would move it to about 2 or 0.5.
    EXPECT_NEAR(rate / referenceRate, 1.0, 0.02);
}

}   // namespace
