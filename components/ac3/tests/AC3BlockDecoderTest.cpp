/*
 * Tests the AC-3 block decoder through its coded call interface and through a few of its
 * internals. A Context owns a decoder, the frame as 16-bit words and six output slots; Load stores
 * a synthetic frame, and Decode runs one block and unpacks the status. Blocks go in order from 0,
 * because overlap history, dither state and the repeat count carry over between calls.
 * MatrixContext bypasses that path and sets decoder fields directly for the downmix setup. The
 * remaining tests compare the limiter, the window and the lookup tables with reference values.
 */
#include "components/ac3/AC3BlockDecoder.h"
#include "components/ac3/AC3DecoderState.h"
#include "components/ac3/AC3Tables.h"
#include "components/ac3/tests/AC3TestStreams.h"
#include "components/datahandlers/SampleSwapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using ac3test::MakeSynthFrame;
using ac3test::SynthOptions;

// Function 0 sets up the zeroed decoder and has to run before the first block. The slots are
// planar with stride 1 and point into this object's own out array, so a moved Context would still
// write to the old one.
struct Context {
    std::unique_ptr<AC3BlockDecoder> d = std::make_unique<AC3BlockDecoder>();
    std::vector<uint16_t> words = std::vector<uint16_t>(2048);
    double out[6][256] = {};
    double* slots[6] = {out[0], out[1], out[2], out[3], out[4], out[5]};
    int16_t strides[6] = {1, 1, 1, 1, 1, 1};
    Context() {
        std::memset(static_cast<void*>(d.get()), 0, sizeof *d);
        ac3_call(d.get(), 0, nullptr);
    }
    // Clears the whole buffer first, so that words left from a longer frame cannot be read as part
    // of this one. The frame must fit in the 2048 words, that is 4096 bytes.
    void Load(const std::vector<uint8_t>& frame) {
        std::fill(words.begin(), words.end(), 0);
        SwapInt16SamplesCopy(frame.data(), words.data(), int32_t(frame.size()));
    }
    // The result points into this Context and is valid while the Context lives. The low bits of
    // mode give the output mode, 2 for 2/0 and 7 for 3/2. wordCount stays 0 here; the CRC tests
    // set it themselves.
    AC3DecodeParams Params(int block, uint16_t mode = 2 | 0x2000, int16_t repeatLimit = 0) {
        AC3DecodeParams p{};
        p.tag = 16;
        p.words = words.data();
        p.spare = -1;
        p.wordSizeCode = 0x4000;
        p.slots = slots;
        p.strides = strides;
        p.modeWord = mode;
        p.block = int16_t(block);
        p.cutScale = p.boostScale = p.pcmScale = 1.0;
        p.repeatLimit = repeatLimit;
        return p;
    }
    // The code carries the request in its upper 16 bits and function 3, decode a block, in the
    // lower ones. A result of exactly 1 is a fatal error and becomes -1; otherwise the status sits
    // above the constant 0x0701, so 0x00030701 gives 3.
    int Decode(int block, int16_t request = 0, uint16_t mode = 2 | 0x2000, int16_t repeatLimit = 0) {
        const AC3DecodeParams p = Params(block, mode, repeatLimit);
        const uint32_t code = uint32_t(uint16_t(request)) << 16 | 3;
        const AC3CallResult r = CallAC3Decoder(d.get(), code, &p);
        EXPECT_TRUE(r.word == 1 || (r.word & 0xFFFF) == 0x0701) << std::hex << r.word;
        return r.word == 1 ? -1 : int(int32_t(r.word) >> 16);
    }
};

// The dither generator s = s * 47989 mod 65536 (signed) from 1, two steps per value.
struct DitherGenerator {
    int16_t s = 1;
    // From s = 1 the first step gives 47989, stored as -17547, and the second 9081, so the first
    // value is (-17547 + 9081) / 65536, about -0.129. The products fit in int32: the largest
    // magnitude is 32768 x 47989, about 1.57e9.
    double operator()() {
        const int16_t s1 = int16_t(uint16_t(int32_t(s) * 47989));
        const int16_t s2 = int16_t(uint16_t(int32_t(s1) * 47989));
        s = s2;
        return (s1 + s2) / 65536.0;
    }
};

// Sum of squares. Compared with exactly 0.0 it serves as the silence check, which a NaN sample
// fails too.
double Energy(const double* x, int n) {
    double e = 0;
    for (int i = 0; i < n; ++i) e += x[i] * x[i];
    return e;
}

TEST(AC3BlockDecoderTest, UnknownFunction) {
    Context c;
    const AC3DecodeParams p = c.Params(0);
    const AC3CallResult r = ac3_call(c.d.get(), 9, &p);
    EXPECT_EQ(r.word, 0xFFFFFFFFu);
    EXPECT_EQ(r.info, nullptr);
}

// The upper half of the code seeds the CRC and the upper half of the result returns it, so with no
// words to process 0x1234 comes straight back.
TEST(AC3BlockDecoderTest, CrcOverZeroWordsReturnsItsInitialValue) {
    Context c;
    AC3DecodeParams p = c.Params(0);
    p.wordCount = 0;
    const AC3CallResult r = ac3_call(c.d.get(), 0x1234u << 16 | 2, &p);
    EXPECT_EQ(r.word, 0x12340701u);
}

// The CRC runs from the word after the sync word, hence 256 - 1 = 255 words. The check word inside
// the frame brings the remainder to 0, and one flipped bit must leave something else in the upper
// half.
TEST(AC3BlockDecoderTest, CrcOfAnIntactFrameIsZero) {
    Context c;
    const auto frame = MakeSynthFrame({});
    c.Load(frame);
    AC3DecodeParams p = c.Params(0);
    p.words = c.words.data() + 1;
    p.wordCount = 255;
    EXPECT_EQ(ac3_call(c.d.get(), 2, &p).word, 0x0701u);
    c.words[100] ^= 0x0040;
    EXPECT_NE(ac3_call(c.d.get(), 2, &p).word, 0x0701u);
}

TEST(AC3BlockDecoderTest, StreamInfoOfAValidFrame) {
    Context c;
    c.Load(MakeSynthFrame({}));
    AC3DecodeParams p = c.Params(0);
    const AC3CallResult r = ac3_call(c.d.get(), 1, &p);
    ASSERT_EQ(r.word, 0x0701u);
    ASSERT_NE(r.info, nullptr);
    EXPECT_EQ(r.info[0], 10);
    // The size code 16 means 128 kbit/s, and at 48 kHz a frame is then 128000 x 1536 / 48000 / 16
    // = 256 words, the value expected in the next entry.
    EXPECT_EQ(r.info[1], 0 << 14 | 16 << 8 | 0 << 4 | 0 << 3 | 2);
    EXPECT_EQ(r.info[2], 256);
    // 32 + 128 - 1 = 159 words: five eighths of the frame, the part that crc1 covers in AC-3, less
    // the sync word.
    EXPECT_EQ(r.info[3], (256 >> 3) + (256 >> 1) - 1);
    EXPECT_EQ(r.info[4], 8 << 11);
    EXPECT_EQ(r.info[5], 31);
}

// A wrong sync word only raises the status to 1; the info block is still filled from the rest of
// the header, so callers have to look at the status and not just at the pointer.
TEST(AC3BlockDecoderTest, StreamInfoWithoutSyncStillFillsTheBlock) {
    Context c;
    auto frame = MakeSynthFrame({});
    frame[1] = 0x78;
    c.Load(frame);
    AC3DecodeParams p = c.Params(0);
    const AC3CallResult r = ac3_call(c.d.get(), 1, &p);
    EXPECT_EQ(r.word, 0x00010701u);
    ASSERT_NE(r.info, nullptr);
    EXPECT_EQ(r.info[2], 256);
    EXPECT_EQ(r.info[4] >> 11, 8);
}

// The request at block 2 starts repeating, and block 3 repeats as well although it asks for
// nothing. That uses up the limit of 2, so blocks 4 and 5 report 2, muted. Block 0 of the next
// pass clears the condition.
TEST(AC3BlockDecoderTest, RepeatLimitTurnsRepeatsIntoMuting) {
    Context c;
    c.Load(MakeSynthFrame({}));
    const int16_t requests[6] = {0, 0, 1, 0, -0, 0};
    const int expected[6] = {0, 0, 1, 1, 2, 2};
    for (int b = 0; b < 6; ++b) EXPECT_EQ(c.Decode(b, requests[b], 2 | 0x2000, 2), expected[b]) << b;
    EXPECT_EQ(c.Decode(0, 0, 2 | 0x2000, 2), 0);
}

// The block decoder answers bsid 11 with status 3 and mutes. The first muted block still plays out
// the overlap half saved by the last good block; after that the history is empty and L and R,
// slots 0 and 2, are exactly zero.
TEST(AC3BlockDecoderTest, MutedBlocksGiveTheOverlapTailThenSilence) {
    Context c;
    c.Load(MakeSynthFrame({}));
    for (int b = 0; b < 6; ++b) ASSERT_EQ(c.Decode(b), 0);
    c.Load(MakeSynthFrame({.bsid = 11}));
    EXPECT_EQ(c.Decode(0), 3);
    EXPECT_GT(Energy(c.out[0], 256), 0.0);  // the previous block's tail
    for (int b = 1; b < 6; ++b) {
        EXPECT_EQ(c.Decode(b), 3);
        EXPECT_EQ(Energy(c.out[0], 256) + Energy(c.out[2], 256), 0.0) << b;
    }
}

// Blocks ahead of the damaged one decode normally, then block 3 ends in the fatal result. The same
// decoder must take a good frame afterwards without function 0 being called again.
TEST(AC3BlockDecoderTest, FatalErrorsAreCaughtAndTheContextRecovers) {
    Context c;
    c.Load(MakeSynthFrame({.badBlock = 3}));
    for (int b = 0; b < 3; ++b) EXPECT_EQ(c.Decode(b), 0);
    EXPECT_EQ(c.Decode(3), -1);
    c.Load(MakeSynthFrame({}));
    for (int b = 0; b < 6; ++b) EXPECT_EQ(c.Decode(b), 0);
}

TEST(AC3BlockDecoderTest, DitherFollowsTheGeneratorFromItsSeed) {
    Context c;
    c.Load(MakeSynthFrame({.absExp = 4}));
    ASSERT_EQ(c.Decode(0), 0);
    // Generator s = s * 47989 mod 65536 (signed), two steps per value, from 1; dither scale for
    // bins up to 28 at full rate is 0.707106781; exponent 4.
    DitherGenerator next;
    // Coefficients are float.
    for (int bin = 0; bin < 3; ++bin) EXPECT_FLOAT_EQ(c.d->coef[0][bin], float(next() * 0.707106781 / 16)) << bin;
    // The second channel continues the same generator after the first channel's 73 bins.
    for (int bin = 3; bin < 73; ++bin) next();
    EXPECT_FLOAT_EQ(c.d->coef[1][0], float(next() * 0.707106781 / 16));
    // The channel ends after 73 bins (0 to 72), so the bin behind them has to be cleared and must
    // not draw from the generator.
    EXPECT_EQ(c.d->coef[0][73], 0.0);
}

TEST(AC3BlockDecoderTest, DitherStaysOnTheGeneratorOverManyFrames) {
    // 146 dithered bins per block: twelve frames run the generator through more than its cycle from 1.
    Context c;
    // The multiplier is 5 modulo 8, so an odd state returns after 16384 steps, or 8192 values.
    // Twelve frames draw 12 x 6 x 146 = 10512 values, which takes the decoder past the point where
    // the sequence starts over.
    c.Load(MakeSynthFrame({.absExp = 4}));
    DitherGenerator next;
    for (int frame = 0; frame < 12; ++frame)
        for (int b = 0; b < 6; ++b) {
            ASSERT_EQ(c.Decode(b), 0);
            for (int i = 0; i < 146; ++i) next();
        }
    // Block 0 of a new frame continues the dither sequence; a reseed at frame start would break
    // the comparison below.
    ASSERT_EQ(c.Decode(0), 0);
    for (int bin = 0; bin < 73; ++bin) EXPECT_FLOAT_EQ(c.d->coef[0][bin], float(next() * 0.707106781 / 16)) << bin;
    // The stored state is the generator's after both channels.
    for (int bin = 0; bin < 73; ++bin) next();
    EXPECT_EQ(c.d->dither, next.s);
}

// The synthetic frame gives its mantissas no bits, so with dither off the coefficients are exact
// zeros. The sound that other tests get from such frames is therefore dither.
TEST(AC3BlockDecoderTest, WithoutDitherAllSnrZeroGivesSilence) {
    Context c;
    c.Load(MakeSynthFrame({.dither = false}));
    for (int b = 0; b < 6; ++b) {
        ASSERT_EQ(c.Decode(b), 0);
        EXPECT_EQ(Energy(c.out[0], 256) + Energy(c.out[2], 256), 0.0);
    }
}

TEST(AC3BlockDecoderTest, OutputModeChangeClearsTheOverlap) {
    // a switches to 3/2 at block 2; e stays in 2/0 but has its history wiped by hand before block 2.
    // A 2/0 stream puts L and R into the same slots at 1.0 in both modes, so the two must agree.
    Context a, e;
    const auto frame = MakeSynthFrame({});
    a.Load(frame);
    e.Load(frame);
    for (int blk = 0; blk < 2; ++blk) {
        ASSERT_EQ(a.Decode(blk, 0, 2 | 0x2000), 0);
        ASSERT_EQ(e.Decode(blk, 0, 2 | 0x2000), 0);
    }
    // Both decoders have read the same blocks from the same seed, so their dither matches and the
    // history is the one thing that could differ. Wiping it here imitates what the mode change
    // must do in a.
    std::memset(e.d->history, 0, sizeof e.d->history);
    ASSERT_EQ(a.Decode(2, 0, 7 | 0x2000), 0);
    ASSERT_EQ(e.Decode(2, 0, 2 | 0x2000), 0);
    // Guards the comparison below, which two silent blocks would also pass.
    ASSERT_GT(Energy(a.out[0], 256), 0.0);
    for (int n = 0; n < 256; ++n) ASSERT_EQ(a.out[0][n], e.out[0][n]) << n;
}

// The upper limit stays just under 1.0 while -1.0 itself is allowed, and a NaN passes through
// unchanged. The 16-bit sum clamps instead of wrapping: 30000 + 10000 gives 32767.
TEST(AC3BlockDecoderTest, LimiterAndSaturation) {
    Context c;
    EXPECT_EQ(DSPlimit(c.d.get(), 1.0), 0.999999999);
    EXPECT_EQ(DSPlimit(c.d.get(), 1.5), 0.999999999);
    EXPECT_EQ(DSPlimit(c.d.get(), -1.0), -1.0);
    EXPECT_EQ(DSPlimit(c.d.get(), -1.5), -1.0);
    EXPECT_EQ(DSPlimit(c.d.get(), 0.25), 0.25);
    EXPECT_TRUE(std::isnan(DSPlimit(c.d.get(), NAN)));
    EXPECT_EQ(ac3_addsat(30000, 10000), 32767);
    EXPECT_EQ(ac3_addsat(-30000, -10000), -32768);
    EXPECT_EQ(ac3_addsat(-5, 3), -2);
}

// Fills in just the fields that ac3_downmix_setup needs on a zeroed decoder, without function 0
// and without a frame. Mix level code 4 stands for 0.707, the factor seen in the expected matrix
// below.
struct MatrixContext {
    std::unique_ptr<AC3BlockDecoder> d = std::make_unique<AC3BlockDecoder>();
    MatrixContext(int acmod, int effectiveMode, int outputMode, int compMode) {
        std::memset(static_cast<void*>(d.get()), 0, sizeof *d);
        d->acmod = int16_t(acmod);
        d->effectiveMode = int16_t(effectiveMode);
        d->outputMode = int16_t(outputMode);
        d->compMode = int16_t(compMode);
        d->cutScale = d->boostScale = 1.0;
        d->ltrtcmixlev = d->ltrtsurmixlev = d->lorocmixlev = d->lorosurmixlev = 4;
    }
};

// Columns run L, C, R, Ls, Rs, LFE, and output rows 0 and 2 are left and right. The surrounds
// enter left negated and right as they are, which is the Lt/Rt matrix encoding. The right row adds
// up to 1 + 3 x 0.707 = 3.12, above 1, hence the overload.
TEST(AC3BlockDecoderTest, LtRtDownmixOfThreeTwoOverloads) {
    MatrixContext m(7, 0, 2, 0);
    ac3_downmix_setup(m.d.get());
    const double r = 0.707106781;
    const double expectedL[6] = {1, r, 0, -r, -r, 0};
    const double expectedR[6] = {0, r, 1, r, r, 0};
    for (int col = 0; col < 6; ++col) {
        EXPECT_DOUBLE_EQ(m.d->mixMatrix[0][col], expectedL[col]) << col;
        EXPECT_DOUBLE_EQ(m.d->mixMatrix[2][col], expectedR[col]) << col;
    }
    EXPECT_EQ(m.d->overload, 1);
    // Custom mode lowers the gain by 11 dB when overloaded.
    EXPECT_DOUBLE_EQ(m.d->logGain1, -0.229156494140625);
}

// A row sum of exactly 1.0 does not count as overload. Negative dynrng is scaled by cutScale and
// positive by boostScale: 4096 / 32768 = 0.125, times 0.5 gives 0.0625, although cutScale is still
// 0.
TEST(AC3BlockDecoderTest, StereoToStereoIsTheIdentity) {
    MatrixContext m(2, 0, 2, 2);
    m.d->dynrng = -4096;  // a cut
    m.d->cutScale = 0;
    ac3_downmix_setup(m.d.get());
    for (int row = 0; row < 6; ++row)
        for (int col = 0; col < 6; ++col)
            EXPECT_EQ(m.d->mixMatrix[row][col], (row == col && (row == 0 || row == 2)) ? 1.0 : 0.0);
    EXPECT_EQ(m.d->overload, 0);
    EXPECT_EQ(m.d->logGain1, 0.0);  // line mode, cut scale 0, no overload: the cut has no effect
    m.d->dynrng = 4096;
    m.d->boostScale = 0.5;
    ac3_downmix_setup(m.d.get());
    EXPECT_DOUBLE_EQ(m.d->logGain1, 0.125 * 0.5);
}

TEST(AC3BlockDecoderTest, CallerMatrixWithALoudRowOverloads) {
    MatrixContext m(2, 0, 2, 2);
    double matrix[6][6] = {};
    matrix[0][0] = 0.8;
    matrix[0][2] = 0.3;
    m.d->matrix = matrix;
    ac3_downmix_setup(m.d.get());
    EXPECT_EQ(m.d->mixMatrix[0][2], 0.3);
    EXPECT_EQ(m.d->overload, 1);
}

TEST(AC3BlockDecoderTest, WindowMatchesTheStandardsTable) {
    const int kWindow[256] = {
        4, 7, 12, 16, 21, 28, 34, 42, 51, 61, 72, 84, 97, 111, 127, 145,
        164, 184, 207, 231, 257, 285, 315, 347, 382, 419, 458, 500, 544, 591, 641, 694,
        750, 810, 872, 937, 1007, 1079, 1155, 1235, 1318, 1406, 1497, 1593, 1692, 1796, 1903, 2016,
        2132, 2253, 2379, 2509, 2644, 2783, 2927, 3076, 3230, 3389, 3552, 3721, 3894, 4072, 4255, 4444,
        4637, 4835, 5038, 5246, 5459, 5677, 5899, 6127, 6359, 6596, 6837, 7083, 7334, 7589, 7848, 8112,
        8380, 8652, 8927, 9207, 9491, 9778, 10069, 10363, 10660, 10960, 11264, 11570, 11879, 12190, 12504, 12820,
        13138, 13458, 13780, 14103, 14427, 14753, 15079, 15407, 15735, 16063, 16392, 16720, 17049, 17377, 17705, 18032,
        18358, 18683, 19007, 19330, 19651, 19970, 20287, 20602, 20914, 21225, 21532, 21837, 22139, 22438, 22733, 23025,
        23314, 23599, 23880, 24157, 24430, 24699, 24964, 25225, 25481, 25732, 25979, 26221, 26459, 26691, 26919, 27142,
        27359, 27572, 27780, 27983, 28180, 28373, 28560, 28742, 28919, 29091, 29258, 29420, 29577, 29729, 29876, 30018,
        30155, 30288, 30415, 30538, 30657, 30771, 30880, 30985, 31086, 31182, 31274, 31363, 31447, 31528, 31605, 31678,
        31747, 31814, 31877, 31936, 31993, 32046, 32097, 32145, 32190, 32232, 32272, 32310, 32345, 32378, 32409, 32438,
        32465, 32490, 32513, 32535, 32556, 32574, 32592, 32608, 32623, 32636, 32649, 32661, 32671, 32681, 32690, 32698,
        32705, 32712, 32718, 32724, 32729, 32733, 32737, 32741, 32744, 32747, 32750, 32752, 32754, 32756, 32757, 32759,
        32760, 32761, 32762, 32763, 32764, 32764, 32765, 32765, 32766, 32766, 32766, 32766, 32767, 32767, 32767, 32767,
        32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767,
    };
    // An entry of 4 accepts values from 4/32768 up to, but not including, 5/32768. The closing run
    // of 32767 also requires the window to stay below 1.0.
    const double* w = ac3tables::Transform().window;
    // The reference list holds the window x 32768 truncated toward zero.
    for (int n = 0; n < 256; ++n) EXPECT_EQ(int(w[n] * 32768), kWindow[n]) << n;
}

TEST(AC3BlockDecoderTest, DerivedTablesMatchTheirDefinitions) {
    // masktab: band of each bin.
    EXPECT_EQ(ac3tables::kMaskTab[0], 0);
    EXPECT_EQ(ac3tables::kMaskTab[27], 27);
    // Bins 0 to 27 have a band each; from there bands are wider, so band 28 holds bins 28 to 30
    // and band 29 begins at 31.
    EXPECT_EQ(ac3tables::kMaskTab[28], 28);
    EXPECT_EQ(ac3tables::kMaskTab[30], 28);
    EXPECT_EQ(ac3tables::kMaskTab[31], 29);
    EXPECT_EQ(ac3tables::kMaskTab[252], 49);
    for (int b = 0; b < 50; ++b)
        for (int k = ac3tables::kBandStart[b]; k < ac3tables::kBandStart[b] + ac3tables::kBandSize[b]; ++k)
            ASSERT_EQ(ac3tables::kMaskTab[k], b) << k;
    // Grouped codes.
    EXPECT_EQ(ac3tables::kGroup3[26][0], 2);
    // A grouped code holds its mantissas as digits: 26 = 2 x 9 + 2 x 3 + 2, 124 = 4 x 25 + 4 x 5 +
    // 4 and 120 = 10 x 11 + 10, the largest valid code of each group.
    EXPECT_EQ(ac3tables::kGroup3[26][2], 2);
    EXPECT_EQ(ac3tables::kGroup5[124][1], 4);
    EXPECT_EQ(ac3tables::kGroup11[120][0], 10);
    EXPECT_EQ(ac3tables::kGroup11[120][1], 10);
    EXPECT_EQ(ac3tables::kLevels3[ac3tables::kGroup3[31][0]], 0.0);  // invalid code reads as 0
    EXPECT_DOUBLE_EQ(ac3tables::kLevels15[0], -14.0 / 15);
    // Seven levels use indices 0 to 6; the spare 3-bit code 7 has to read as 0.
    EXPECT_EQ(ac3tables::kLevels7[7], 0.0);
}

}  // namespace
