// Accuracy against liba52 on streams that ffmpeg encodes at run time.
#include "components/ac3/AC3DecoderState.h"
#include "components/ac3/AC3FrameInfo.h"
#include "components/ac3/tests/AC3TestStreams.h"

#include <gtest/gtest.h>

extern "C" {
#include <a52dec/a52.h>
}

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

namespace {

using ac3test::HaveFfmpeg;
using ac3test::MakeStream;
using ac3test::SplitFrames;

// Decodes frames with liba52 into interleaved doubles in our channel order (L C R Ls Rs LFE as present).
std::vector<double> DecodeA52(const std::vector<std::vector<uint8_t>>& frames, int flags, int channels) {
    // One state decodes the whole stream because each block's transform overlaps into the next,
    // across frame borders as well. Frames must therefore go in stream order.
    a52_state_t* st = a52_init(0);
    std::vector<double> out;
    for (const auto& f : frames) {
        int fl = 0, rate = 0, bitRate = 0;
        // A frame whose header length differs from the vector's size becomes 1536 zero samples per
        // channel. That keeps later frames at the same sample index as in our own output, so one
        // bad frame does not shift the comparison.
        if (a52_syncinfo(const_cast<uint8_t*>(f.data()), &fl, &rate, &bitRate) != int(f.size())) {
            out.insert(out.end(), size_t(1536 * channels), 0.0);
            continue;
        }
        int want = flags;
        // Level 1 and bias 0 put full scale at 1.0, so the samples can be subtracted from our
        // floats without rescaling.
        sample_t level = 1, bias = 0;
        // want goes in as the requested layout and comes back as the layout liba52 really
        // produces. It is reset from flags for each frame, and the LFE test below reads the
        // returned value.
        if (a52_frame(st, const_cast<uint8_t*>(f.data()), &want, &level, bias) != 0) {
            out.insert(out.end(), size_t(1536 * channels), 0.0);
            continue;
        }
        for (int blk = 0; blk < 6; ++blk) {
            a52_block(st);
            const sample_t* s = a52_samples(st);
            // liba52 writes planes of 256 samples, the LFE plane first when present.
            const bool lfe = (want & A52_LFE) != 0;
            // full counts the planes other than LFE. With six channels and LFE it is 5: sample 10
            // of the first channel is s[266] from plane 1, and the LFE value s[10] from plane 0 is
            // appended last.
            const int full = channels - (lfe ? 1 : 0);
            for (int i = 0; i < 256; ++i) {
                for (int c = 0; c < full; ++c) out.push_back(s[(c + (lfe ? 1 : 0)) * 256 + i]);
                if (lfe) out.push_back(s[i]);
            }
        }
    }
    a52_free(st);
    return out;
}

// Runs all frames through one decoder state, so overlap history carries over as it does in
// DecodeA52. The checks here are non-fatal because the function returns a value; callers compare
// the total size before they trust an SNR.
std::vector<double> DecodeOurs(const std::vector<std::vector<uint8_t>>& frames, int mode, bool lfe, int channels) {
    auto state = std::make_unique<AC3DecoderState>();
    EXPECT_EQ(CreateAC3Decoder(state.get()), 0);
    SetAC3OutputConfig(state.get(), mode, lfe, 1.0, 1.0, 1.0);
    EXPECT_EQ(GetAC3OutputChannels(state.get()), channels);
    std::vector<double> out;
    // Room for one frame: six blocks of 256 samples for each output channel.
    std::vector<float> buffer(size_t(1536 * channels));
    for (const auto& f : frames) {
        // The result is a byte count, hence the division by 4 for floats. A full stereo frame is
        // 1536 * 2 * 4 = 12288 bytes and adds 3072 values.
        const int32_t n = DecodeAC3Frame(state.get(), f.data(), f.size(), true, buffer.data());
        EXPECT_GT(n, 0);
        out.insert(out.end(), buffer.begin(), buffer.begin() + n / 4);
    }
    DestroyAC3Decoder(state.get());
    return out;
}

// Treats ref as the signal and the difference from it as noise, for one channel of interleaved
// data. An error of one thousandth of the signal's amplitude gives 60 dB. The walk stops at the
// shorter input, so a missing tail is not counted.
double SnrDb(const std::vector<double>& ref, const std::vector<double>& got, int channels, int channel) {
    double signal = 0, noise = 0;
    for (size_t i = size_t(channel); i < ref.size() && i < got.size(); i += size_t(channels)) {
        signal += ref[i] * ref[i];
        noise += (ref[i] - got[i]) * (ref[i] - got[i]);
    }
    // Identical data would divide by zero; 200 stands for a perfect match and passes every bar
    // used here. Inputs with nothing to compare end up here too.
    if (noise == 0) return 200;
    return 10 * std::log10(signal / noise);
}

// One row of the parameterised test. The name is used for the printed results and, with
// punctuation replaced, for the test's own name.
struct Case {
    const char* name;
    const char* layout;
    int rate, kbps;
    // Asks for the block-switch flags of block 0 to be rewritten in every frame before decoding,
    // which exercises the short transforms whatever the encoder chose.
    bool switched;
    // Low bit rates leave many zero-bit bins, where the reference decoders' dither generators differ
    // from ours and from each other: there the bar is libavcodec's own distance from liba52.
    bool dithered = false;
};

// Names must stay distinct once everything but letters and digits has become an underscore,
// because GoogleTest refuses duplicate test names.
const Case kCases[] = {
    {"stereo 192k 48 kHz", "stereo", 48000, 192, false},
    {"stereo 192k 44.1 kHz", "stereo", 44100, 192, false},
    {"stereo 192k 32 kHz", "stereo", 32000, 192, false},
    {"stereo 96k 48 kHz (coupling)", "stereo", 48000, 96, false, true},
    {"5.1 448k 48 kHz", "5.1", 48000, 448, false},
    {"5.1 448k 44.1 kHz", "5.1", 44100, 448, false},
    {"5.1 448k 32 kHz", "5.1", 32000, 448, false},
    {"5.1 256k 48 kHz (coupling)", "5.1", 48000, 256, false, true},
    {"stereo 192k block switching", "stereo", 48000, 192, true},
    {"5.1 448k block switching", "5.1", 48000, 448, true},
};

class AC3OracleTest : public ::testing::TestWithParam<Case> {};

TEST_P(AC3OracleTest, MatchesLiba52) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const Case& c = GetParam();
    const auto stream = MakeStream(c.layout, c.rate, c.kbps, 2.0);
    auto frames = SplitFrames(stream);
    // Two seconds hold about 62 frames at 48 kHz and 41 at 32 kHz. The check stops a failed or
    // badly split encode from passing by comparing next to nothing.
    ASSERT_GT(frames.size(), 20u);
    const bool six = std::string(c.layout) == "5.1";
    if (c.switched) {
        // Decoded before the rewrite, so the comparison below proves that the changed flags reach
        // our decoder. Otherwise a rewrite of the wrong bits could still agree with liba52.
        const auto plain = DecodeOurs(frames, 2, false, 2);
        for (auto& f : frames) ac3test::SwitchBlockZero(f);
        EXPECT_NE(plain, DecodeOurs(frames, 2, false, 2)) << "the rewritten block-switch flags changed nothing";
    }
    // The bar per channel: 60 dB, or for dithered streams libavcodec's distance from liba52 less 1 dB.
    auto bar = [&](const std::vector<double>& ref, int channels, int ch) {
        // The dithered branch decodes the untouched stream and not the frames, so it suits only
        // cases that leave the frames as encoded. No row sets both switched and dithered.
        if (!c.dithered) return 60.0;
        const auto other = ac3test::DecodeWithFfmpeg(stream, channels);
        EXPECT_FALSE(other.empty());
        // If libavcodec is 43 dB from liba52, the bar is 42 dB; if it is 75 dB away, the bar stays
        // at 60.
        return std::min(60.0, SnrDb(ref, other, channels, ch) - 1.0);
    };
    // A dithered 5.1 case has no stereo bar: DecodeWithFfmpeg returns all six channels without a
    // downmix, so there is nothing to measure a two-channel result against.
    if (!six || !c.dithered) {
        SCOPED_TRACE("default stereo downmix against Dolby-surround-compatible mode");
        const auto ref = DecodeA52(frames, A52_DOLBY, 2);
        const auto ours = DecodeOurs(frames, 2, false, 2);
        // Sizes must match first, since SnrDb would silently ignore the longer part.
        ASSERT_EQ(ref.size(), ours.size());
        for (int ch = 0; ch < 2; ++ch) {
            const double snr = SnrDb(ref, ours, 2, ch);
            EXPECT_GE(snr, bar(ref, 2, ch)) << "channel " << ch;
            std::printf("%s stereo ch%d: %.1f dB\n", c.name, ch, snr);
        }
    }
    if (six) {
        SCOPED_TRACE("six channels against 3/2+LFE");
        const auto ref = DecodeA52(frames, A52_3F2R | A52_LFE, 6);
        const auto ours = DecodeOurs(frames, 7, true, 6);
        ASSERT_EQ(ref.size(), ours.size());
        for (int ch = 0; ch < 6; ++ch) {
            const double snr = SnrDb(ref, ours, 6, ch);
            EXPECT_GE(snr, bar(ref, 6, ch)) << "channel " << ch;
            std::printf("%s six ch%d: %.1f dB\n", c.name, ch, snr);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, AC3OracleTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names: "5.1 448k 48 kHz" becomes "5_1_448k_48_kHz".
                             std::string n;
                             for (const char* p = info.param.name; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// Splits with our own header parser, because FrameBytes derives lengths from the AC-3 rate code,
// which E-AC-3 headers do not have.
std::vector<std::vector<uint8_t>> SplitEac3(const std::vector<uint8_t>& stream) {
    std::vector<std::vector<uint8_t>> frames;
    // Stops at the first position that is not a complete E-AC-3 frame and returns what was found
    // up to there. A cut-off last frame is dropped.
    for (size_t at = 0; at + 8 <= stream.size();) {
        AC3FrameInfo info;
        if (ParseAC3FrameHeader(&stream[at], stream.size() - at, &info) != 0 || info.format != kAC3FormatEAC3 ||
            size_t(info.frameBytes) > stream.size() - at)
            break;
        frames.emplace_back(stream.begin() + long(at), stream.begin() + long(at) + info.frameBytes);
        at += size_t(info.frameBytes);
    }
    return frames;
}

// E-AC-3 goes through the kit and the same downmix: the two codecs' decodes of one signal must agree in
// channel count and level, and closely in waveform.
TEST(AC3OracleEac3Test, AgreesWithAc3InLayoutAndLevel) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto ac3 = SplitFrames(MakeStream("5.1", 48000, 448, 2.0));
    const auto eac3 = SplitEac3(MakeStream("5.1", 48000, 448, 2.0, "eac3"));
    ASSERT_GT(eac3.size(), 20u);
    // Checks the stereo downmix first, then the full six-channel output.
    for (const auto& [mode, lfe, channels] : {std::tuple{2, false, 2}, std::tuple{7, true, 6}}) {
        SCOPED_TRACE(channels);
        const auto a = DecodeOurs(ac3, mode, lfe, channels);
        const auto e = DecodeOurs(eac3, mode, lfe, channels);
        // The two encoders may produce different numbers of frames, so just the common length is
        // compared.
        const size_t n = std::min(a.size(), e.size());
        // Demands more than one second of the two that were encoded.
        ASSERT_GT(n, size_t(48000 * channels));
        for (int ch = 0; ch < channels; ++ch) {
            double pa = 0, pe = 0;
            // The level measurement leaves out the first 4096 samples of each channel, where the
            // encoders start up. For channel 3 of 6 it begins at index 3 + 24576 = 24579.
            for (size_t i = size_t(ch) + size_t(4096 * channels); i < n; i += size_t(channels)) {
                pa += a[i] * a[i];
                pe += e[i] * e[i];
            }
            ASSERT_GT(pa, 0.0);
            // Half a decibel allows a power ratio between about 0.89 and 1.12, enough to expose a
            // wrong downmix gain or a missing level adjustment.
            EXPECT_NEAR(10 * std::log10(pe / pa), 0.0, 0.5) << "channel " << ch;
            const std::vector<double> ra(a.begin(), a.begin() + long(n)), re(e.begin(), e.begin() + long(n));
            // 20 dB means an error of a tenth of the amplitude. The bar is this low because the
            // two codecs quantise the signal differently, yet a swapped channel or a time shift
            // would miss it.
            EXPECT_GE(SnrDb(ra, re, channels, ch), 20.0) << "channel " << ch;
        }
    }
}

// E-AC-3 to AC-3: every independent 1536-sample frame gives one AC-3 frame with the filler frame's rate,
// bit rate and layout and valid CRCs, which our own decoder decodes to the E-AC-3 decode (the encoder's
// one-block delay aside).
TEST(AC3OracleEac3Test, ConvertsToAc3ThatDecodesLikeTheSource) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    // Steady tones survive the re-encoding at 60 dB or better; 50 leaves room for encoder changes.
    constexpr double kMinSnr = 50;
    struct Conversion {
        const char* layout;
        int rate, kbps, mode;  // the output mode our decoder compares in
        bool lfe;
        int channels;
    };
    for (const Conversion& c : {Conversion{"5.1", 48000, 384, 7, true, 6}, Conversion{"stereo", 44100, 192, 2, false, 2},
                                Conversion{"5.1", 32000, 256, 2, false, 2}}) {
        SCOPED_TRACE(std::string(c.layout) + " " + std::to_string(c.rate));
        const auto eac3 = SplitEac3(MakeStream(c.layout, c.rate, c.kbps, 2.0, "eac3"));
        ASSERT_GT(eac3.size(), 20u);
        AC3FrameInfo source;
        ASSERT_EQ(ParseAC3FrameHeader(eac3[0].data(), eac3[0].size(), &source), 0);
        // Conversion is one frame in, one frame out, which needs source frames of six blocks;
        // shorter E-AC-3 frames would break the count.
        ASSERT_EQ(source.samplesPerFrame, 1536);
        // The filler frame for the stream's nominal rate gives the expected header fields.
        AC3FrameInfo nominal = source;
        // An E-AC-3 header gives a frame size and no bit-rate code, so the rate asked of the
        // encoder is put in before the filler is built.
        nominal.bitRate = c.kbps * 1000;
        // The largest AC-3 frame, 640 kbit/s at 32 kHz, is 1920 words or 3840 bytes, so 4096
        // suffices here and for the converted frames.
        std::vector<uint8_t> filler(4096);
        BuildSilentAC3Frame(nominal, filler.data());

        // One state converts every frame in order, since the re-encoding overlaps from frame to
        // frame.
        auto state = std::make_unique<AC3DecoderState>();
        ASSERT_EQ(CreateAC3Decoder(state.get()), 0);
        std::vector<std::vector<uint8_t>> converted;
        std::vector<uint8_t> out(4096);
        for (const auto& f : eac3) {
            const int32_t n = ConvertEAC3FrameToAC3(state.get(), f.data(), f.size(), out.data());
            ASSERT_GT(n, 0);
            converted.emplace_back(out.begin(), out.begin() + n);
        }
        DestroyAC3Decoder(state.get());
        for (const auto& f : converted) {
            AC3FrameInfo info;
            ASSERT_EQ(ParseAC3FrameHeader(f.data(), f.size(), &info), 0);
            ASSERT_EQ(info.format, kAC3FormatAC3);
            ASSERT_EQ(size_t(info.frameBytes), f.size());
            ASSERT_EQ(info.sampleRate, c.rate);
            ASSERT_EQ(info.bitRate, c.kbps * 1000);
            ASSERT_EQ(info.channelLayout, source.channelLayout);
            // Sync word, fscod and bit-rate code as in the filler frame (the low frmsizecod bit marks the
            // padded 44.1 kHz frames).
            ASSERT_EQ(f[0], 0x0B);
            ASSERT_EQ(f[1], 0x77);
            // For 192 kbit/s at 44.1 kHz the byte is 0x54, or 0x55 in a padded frame; the mask
            // brings both to 0x54.
            ASSERT_EQ(f[4] & 0xFE, filler[4]);
            // crc1 covers the first five eighths of the frame, counted in words. At 384 kbit/s and
            // 48 kHz, 768 words give 384 + 96 = 480, so the check runs over 958 bytes after the
            // sync word.
            const size_t words = f.size() / 2, fiveEighths = (words >> 1) + (words >> 3);
            ASSERT_EQ(ac3test::Crc16(&f[2], fiveEighths * 2 - 2), 0) << "crc1";
            // Running the CRC through the stored check word leaves zero when the word is right.
            ASSERT_EQ(ac3test::Crc16(&f[2], f.size() - 2), 0) << "crc2";
        }
        const auto e = DecodeOurs(eac3, c.mode, c.lfe, c.channels);
        const auto a = DecodeOurs(converted, c.mode, c.lfe, c.channels);
        ASSERT_EQ(a.size(), e.size());
        // The delay is one block of 256 samples, times the channel count because the data is
        // interleaved: 1536 values for six channels.
        const size_t delay = size_t(256 * c.channels);
        for (int ch = 0; ch < c.channels; ++ch) {
            double signal = 0, noise = 0;
            // Starting two frames in skips the encoder's start-up and also keeps i - delay from
            // going below zero.
            for (size_t i = size_t(ch) + size_t(3072 * c.channels); i < a.size(); i += size_t(c.channels)) {
                signal += e[i - delay] * e[i - delay];
                noise += (a[i] - e[i - delay]) * (a[i] - e[i - delay]);
            }
            ASSERT_GT(signal, 0.0);
            const double snr = noise == 0 ? 200 : 10 * std::log10(signal / noise);
            std::printf("%s %d converted ch%d: %.1f dB\n", c.layout, c.rate, ch, snr);
            EXPECT_GE(snr, kMinSnr) << "channel " << ch;
        }
    }
}

}  // namespace
