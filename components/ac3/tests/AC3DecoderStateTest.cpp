/*
 * Tests whole-frame decoding on top of the block decoder: settings, return values, output formats,
 * conversion to AC-3 and the switch that routes AC-3 through the kit. Each test makes its own
 * Decoder, since dither and overlap carry over between frames and would make results depend on
 * earlier calls. Output buffers are often prefilled with 0xEE, which tells bytes written as
 * silence from bytes never touched. The return value is the byte count of a full frame, or 0 when
 * nothing is written.
 */
#include "components/ac3/AC3DecoderState.h"
#include "components/ac3/AC3FrameInfo.h"
#include "components/ac3/tests/AC3TestStreams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using ac3test::MakeSynthFrame;

// Creates the state on construction and releases it on destruction. The destructor body runs
// before the unique_ptr frees the struct, so DestroyAC3Decoder still sees a live state.
struct Decoder {
    std::unique_ptr<AC3DecoderState> s = std::make_unique<AC3DecoderState>();
    Decoder() { EXPECT_EQ(CreateAC3Decoder(s.get()), 0); }
    ~Decoder() { DestroyAC3Decoder(s.get()); }
};

bool AllZero(const std::vector<uint8_t>& b, size_t n) {
    return std::all_of(b.begin(), b.begin() + long(n), [](uint8_t v) { return v == 0; });
}

TEST(AC3DecoderStateTest, CreationSettings) {
    Decoder d;
    EXPECT_EQ(d.s->outputMode, 2);
    EXPECT_FALSE(d.s->outputLfe);
    EXPECT_EQ(GetAC3OutputChannels(d.s.get()), 2);
    EXPECT_TRUE(IsEAC3DecoderAvailable());
    EXPECT_FALSE(UseEAC3DecoderForAll());
}

TEST(AC3DecoderStateTest, AValidFrameFillsTheWholeFrame) {
    Decoder d;
    const auto frame = MakeSynthFrame({});
    std::vector<uint8_t> out(1536 * 6 * 4 + 16, 0xEE);
    // 1536 samples x 2 channels x 4 bytes = 12288. The buffer is larger, and the byte right behind
    // the frame has to keep its fill value.
    EXPECT_EQ(DecodeAC3Frame(d.s.get(), frame.data(), frame.size(), true, out.data()), 12288);
    EXPECT_FALSE(AllZero(out, 12288));
    EXPECT_EQ(out[12288], 0xEE);
}

// A frame whose header parses but whose body cannot be decoded still returns its full length,
// filled with zeros, which keeps the output timing. An error in block 3 silences the whole frame,
// including the three blocks that decoded before it.
TEST(AC3DecoderStateTest, FailuresGiveAFrameOfSilence) {
    struct Case { const char* name; std::vector<uint8_t> frame; size_t length; };
    auto badCrc = MakeSynthFrame({});
    badCrc[300] ^= 0x10;
    const auto good = MakeSynthFrame({});
    const Case kCases[] = {
        {"one byte missing", good, good.size() - 1},
        {"CRC mismatch", badCrc, badCrc.size()},
        {"error in block 3", MakeSynthFrame({.badBlock = 3}), 512},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Decoder d;
        std::vector<uint8_t> out(12288, 0xEE);
        EXPECT_EQ(DecodeAC3Frame(d.s.get(), c.frame.data(), c.length, true, out.data()), 12288);
        EXPECT_TRUE(AllZero(out, out.size()));
    }
}

TEST(AC3DecoderStateTest, UnparsableHeadersWriteNothing) {
    Decoder d;
    std::vector<uint8_t> out(16, 0xEE);
    const uint8_t noSync[8] = {0x0B, 0x78, 0, 0, 0x10, 0x40, 0x40, 0};
    EXPECT_EQ(DecodeAC3Frame(d.s.get(), noSync, 8, true, out.data()), 0);
    EXPECT_EQ(DecodeAC3Frame(d.s.get(), noSync, 4, true, out.data()), 0);
    // An E-AC-3 dependent substream is skipped.
    const uint8_t dependent[8] = {0x0B, 0x77, 0x40 | 0x00, 0xBF, 0x3C, 0x80, 0, 0};
    AC3FrameInfo info;
    // Shows that the header itself parses, so the 0 returned below comes from skipping stream type
    // 1 and not from a parse error.
    ASSERT_EQ(ParseAC3FrameHeader(dependent, 8, &info), 0);
    ASSERT_EQ(info.streamType, 1);
    EXPECT_EQ(DecodeAC3Frame(d.s.get(), dependent, 8, true, out.data()), 0);
    const auto bsid11 = MakeSynthFrame({.bsid = 11});
    EXPECT_EQ(DecodeAC3Frame(d.s.get(), bsid11.data(), bsid11.size(), true, out.data()), 0);
    EXPECT_EQ(out[0], 0xEE);
}

TEST(AC3DecoderStateTest, SixteenBitOutputTruncatesTheLimitedSamples) {
    // Exponent 0 with dither everywhere drives the output past full scale.
    Decoder d;
    const auto frame = MakeSynthFrame({.absExp = 0});
    std::vector<float> f(1536 * 2);
    std::vector<int16_t> s(1536 * 2);
    // A second decoder starts from the same dither seed; decoding the frame twice with one decoder
    // would give different noise.
    Decoder d2;
    ASSERT_EQ(DecodeAC3Frame(d.s.get(), frame.data(), frame.size(), true, f.data()), 12288);
    ASSERT_EQ(DecodeAC3Frame(d2.s.get(), frame.data(), frame.size(), false, s.data()), 6144);
    const float top = *std::max_element(f.begin(), f.end());
    EXPECT_FLOAT_EQ(top, 0.999999999f);
    // 0.999999999 x 32767 = 32766.99997, which truncates to 32766; -1.0 gives -32767, so -32768
    // does not occur.
    EXPECT_EQ(*std::max_element(s.begin(), s.end()), 32766);
    EXPECT_EQ(*std::min_element(s.begin(), s.end()), -32767);
    for (size_t i = 0; i < s.size(); ++i) {
        // Samples near full scale are left out because float rounds 0.999999999 to 1.0, which
        // would predict 32767 where the decoder, working in double, gives 32766.
        if (std::fabs(f[i]) < 0.5f) {
            ASSERT_EQ(s[i], int16_t(double(f[i]) * 32767.0)) << i;
        }
    }
}

TEST(AC3DecoderStateTest, SixteenBitConversionTruncatesAndZeroesNaN) {
    // The limiter lets a NaN through; 16-bit output has no NaN, so it becomes 0.
    const double pcm[6] = {std::nan(""), 0.5, -1.0, 0.999999999, -0.00004, 0.25};
    int16_t flat[6], strided[3];
    // Three samples, two apart, with two channels taken from each. Truncation goes toward zero:
    // 0.5 x 32767 = 16383.5 gives 16383, and -0.00004 x 32767 = -1.31 gives -1.
    ConvertAC3Pcm(pcm, 3, 2, 2, false, flat);
    const int16_t expected[6] = {0, 16383, -32767, 32766, -1, 8191};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(flat[i], expected[i]) << i;
    ConvertAC3Pcm(pcm, 3, 2, 1, false, strided);  // channel 0 of three two-channel samples
    EXPECT_EQ(strided[0], 0);
    EXPECT_EQ(strided[1], -32767);
    EXPECT_EQ(strided[2], -1);
}

TEST(AC3DecoderStateTest, OutputConfigurationIsClamped) {
    Decoder d;
    // Mode 9 falls back to 2. A scale outside the range becomes 1.0 even when it is negative, so
    // -1.0 does not turn into 0; the 0.5 is kept.
    SetAC3OutputConfig(d.s.get(), 9, true, 2.0, -1.0, 0.5);
    EXPECT_EQ(d.s->outputMode, 2);
    EXPECT_TRUE(d.s->outputLfe);
    EXPECT_EQ(d.s->cutScale, 1.0);
    EXPECT_EQ(d.s->boostScale, 1.0);
    EXPECT_EQ(d.s->pcmScale, 0.5);
    EXPECT_EQ(GetAC3OutputChannels(d.s.get()), 3);
    SetAC3OutputConfig(d.s.get(), 7, true, 1, 1, 1);
    EXPECT_EQ(GetAC3OutputChannels(d.s.get()), 6);
    const auto frame = MakeSynthFrame({});
    std::vector<float> out(1536 * 6);
    EXPECT_EQ(DecodeAC3Frame(d.s.get(), frame.data(), frame.size(), true, out.data()), 1536 * 6 * 4);
    // 2/0 into 3/2: C, Ls, Rs and the LFE stay silent.
    for (int i = 0; i < 1536; ++i)
        for (int c : {1, 3, 4, 5}) ASSERT_EQ(out[size_t(i * 6 + c)], 0.0f);
}

TEST(AC3DecoderStateTest, DestroyIsSafeTwice) {
    AC3DecoderState s{};
    ASSERT_EQ(CreateAC3Decoder(&s), 0);
    DestroyAC3Decoder(&s);
    DestroyAC3Decoder(&s);
    EXPECT_EQ(s.pcm, nullptr);
    EXPECT_EQ(s.eac3, nullptr);
}

// An AC-3 frame is copied unchanged. With a length of 100, less than the frame's 512 bytes, just
// those 100 bytes are copied and counted.
TEST(AC3DecoderStateTest, ConversionCopiesAc3FramesAndCountsEac3Samples) {
    Decoder d;
    const auto frame = MakeSynthFrame({});
    std::vector<uint8_t> out(4096);
    EXPECT_EQ(ConvertEAC3FrameToAC3(d.s.get(), frame.data(), frame.size(), out.data()), 512);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out.begin()));
    EXPECT_EQ(ConvertEAC3FrameToAC3(d.s.get(), frame.data(), 100, out.data()), 100);
}

}  // namespace

namespace {

TEST(AC3DecoderStateTest, SwitchSendsAc3FramesThroughTheKit) {
    // A dithered frame: our decoder and the kit both decode it to noise, from different generators.
    Decoder d, kit;
    const auto frame = MakeSynthFrame({});
    std::vector<uint8_t> ours(12288), viaKit(12288, 0xEE);
    ASSERT_EQ(DecodeAC3Frame(d.s.get(), frame.data(), frame.size(), true, ours.data()), 12288);
    SetUseEAC3DecoderForAll(true);
    const int32_t n = DecodeAC3Frame(kit.s.get(), frame.data(), frame.size(), true, viaKit.data());
    // The switch is global, not part of a decoder, so it is reset before the checks; left on, it
    // would affect later tests.
    SetUseEAC3DecoderForAll(false);
    EXPECT_EQ(n, 12288);
    EXPECT_FALSE(AllZero(viaKit, viaKit.size()));
    EXPECT_NE(ours, viaKit);
}

}  // namespace
