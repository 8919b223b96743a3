/*
 * Checks the audio helpers of UQTUtils against written-out tables and against slow, plain
 * reference formulas. The early tests cover lookups: format codes, channel layouts, MPEG-4 channel
 * and sample-rate values, and the byte swap of a stored layout. The later ones run sample
 * conversion and stereo mixing over many lengths, channel counts and extreme values, and compare
 * each result exactly with a one-sample or one-frame rule kept in this namespace. Output buffers
 * are often pre-filled with a marker value, so that a missing write or a write past the end shows
 * up. The tests share no mutable state and can run in any order.
 */
#include "qtutils/support/UQTUtilsAudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

TEST(UQTUtilsAudioTest, ClassicPCMFormats)
{
    // flags holds the CoreAudio linear PCM bits: 1 is float, 2 is big-endian, 4 is signed integer.
    // So 6 means signed big-endian and 3 means big-endian float.
    struct Case {
        const char* name;
        int bits;
        unsigned flags;
        OSType expected;
    };
    // For 16, 24 and 32 bits the byte order picks the code, and the little-endian form of the
    // wider ones is the big-endian code with its four characters reversed. At 8 bits only the
    // signed flag matters. Widths without a classic code, such as 20-bit integer or 16-bit float,
    // fall back to 'lpcm'.
    const Case kCases[] = {
        {"16 signed little-endian", 16, 4, FourCC("sowt")},
        {"16 big-endian", 16, 6, FourCC("twos")},
        {"24 signed big-endian", 24, 6, FourCC("in24")},
        {"24 little-endian reversed", 24, 4, 0x34326E69},   // '42ni'
        {"32 little-endian reversed", 32, 4, 0x32336E69},   // '23ni'
        {"8 unsigned", 8, 0, FourCC("raw ")},
        {"8 signed", 8, 4, FourCC("NONE")},
        {"8 signed big-endian stays", 8, 6, FourCC("NONE")},
        {"20 bits", 20, 4, FourCC("lpcm")},
        {"float 32 big-endian", 32, 3, FourCC("fl32")},
        {"float 32 little-endian", 32, 1, 0x32336C66},   // '23lf'
        {"float 64 little-endian", 64, 1, 0x34366C66},   // '46lf'
        {"float 16", 16, 1, FourCC("lpcm")},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UQTUtils::GetClassicPCMFormat(c.bits, c.flags), c.expected);
    }
    // The description form looks at flags and bits only for linear PCM; another format ID comes
    // back unchanged, even though the PCM fields are still filled in here.
    AudioStreamBasicDescription d{};
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = 4;
    d.mBitsPerChannel = 16;
    EXPECT_EQ(UQTUtils::GetClassicAudioFormat(d), FourCC("sowt"));
    d.mFormatID = kAudioFormatMPEG4AAC;
    EXPECT_EQ(UQTUtils::GetClassicAudioFormat(d), kAudioFormatMPEG4AAC);
}

TEST(UQTUtilsAudioTest, LayoutTagsBitmapsAndMPEG4Values)
{
    AudioChannelLayout layout{};
    layout.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelBitmap;
    // This value stays in the field for the rest of the layout checks. The 0 for descriptions and
    // the table results below therefore show that the field is read only under the
    // UseChannelBitmap tag.
    layout.mChannelBitmap = 0x1234;
    EXPECT_EQ(UQTUtils::GetAudioChannelBitmap(layout), 0x1234u);
    layout.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
    EXPECT_EQ(UQTUtils::GetAudioChannelBitmap(layout), 0u);
    // A layout tag keeps its channel count in the low 16 bits, so Mono + 1 is a different tag with
    // two channels and must not match the Mono entry.
    const std::pair<AudioChannelLayoutTag, unsigned> kBitmaps[] = {
        {kAudioChannelLayoutTag_Mono, 0x4},         {kAudioChannelLayoutTag_Binaural, 0x3},
        {kAudioChannelLayoutTag_Cube, 0x2D033},     {kAudioChannelLayoutTag_MPEG_5_1_A, 0x3F},
        {kAudioChannelLayoutTag_SMPTE_DTV, 0x503F}, {kAudioChannelLayoutTag_DVD_9, 0x10F},
        {kAudioChannelLayoutTag_MPEG_5_1_D, 0},   // not in the table
        {kAudioChannelLayoutTag_Mono + 1, 0},     // the channel count is part of the tag
    };
    for (const auto& [tag, bitmap] : kBitmaps) {
        SCOPED_TRACE(tag);
        layout.mChannelLayoutTag = tag;
        EXPECT_EQ(UQTUtils::GetAudioChannelBitmap(layout), bitmap);
    }

    EXPECT_EQ(UQTUtils::GetDefaultAudioLayoutTag(1), kAudioChannelLayoutTag_Mono);
    EXPECT_EQ(UQTUtils::GetDefaultAudioLayoutTag(6), kAudioChannelLayoutTag_MPEG_5_1_D);
    EXPECT_EQ(UQTUtils::GetDefaultAudioLayoutTag(7), kAudioChannelLayoutTag_AAC_6_1);
    EXPECT_EQ(UQTUtils::GetDefaultAudioLayoutTag(8), kAudioChannelLayoutTag_MPEG_7_1_B);
    // Counts without a default layout give the discrete-in-order tag, 147 in the high half, with
    // the count in the low half. The count is cut to 16 bits, so -1 becomes 0xFFFF and cannot
    // spill into the layout number.
    EXPECT_EQ(UQTUtils::GetDefaultAudioLayoutTag(9), (147u << 16) | 9);
    EXPECT_EQ(UQTUtils::GetDefaultAudioLayoutTag(0), 147u << 16);
    EXPECT_EQ(UQTUtils::GetDefaultAudioLayoutTag(-1), (147u << 16) | 0xFFFF);

    struct Config {
        AudioChannelLayoutTag tag;
        unsigned loose, strict;
    };
    // The strict mode gives 0 unless the layout itself matches an MPEG-4 configuration. The loose
    // mode falls back to the channel count: 5 channels give 5, 8 give 7 because configuration 7
    // means eight channels, 12 are held at 7, and a count of 0 gives 1.
    const Config kConfigs[] = {
        {kAudioChannelLayoutTag_Mono, 1, 1},
        {kAudioChannelLayoutTag_MPEG_7_1_B, 7, 7},
        {kAudioChannelLayoutTag_DiscreteInOrder, 1, 0},
        {kAudioChannelLayoutTag_Quadraphonic, 4, 0},
        {kAudioChannelLayoutTag_AAC_6_0, 6, 0},
        {kAudioChannelLayoutTag_AAC_Octagonal, 7, 0},
        {kAudioChannelLayoutTag_DiscreteInOrder | 5, 5, 0},
        {kAudioChannelLayoutTag_DiscreteInOrder | 12, 7, 0},
    };
    for (const Config& c : kConfigs) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(UQTUtils::GetM4AChannelConfiguration(c.tag, false), c.loose);
        EXPECT_EQ(UQTUtils::GetM4AChannelConfiguration(c.tag, true), c.strict);
    }

    struct Rate {
        int rate;
        unsigned loose, escaped;
    };
    // With escaping, a rate that is not exactly in the MPEG-4 table gives 15, the index announcing
    // an explicit rate. Without it, fixed limits choose the entry rather than the smallest
    // distance: 46009 is nearer to 44100 but maps to index 3 (48000), and 9391 is nearer to 8000
    // but maps to index 10 (11025).
    const Rate kRates[] = {{44100, 4, 4},  {7350, 12, 12}, {96000, 0, 0},  {50000, 3, 15}, {100000, 0, 15},
                           {9000, 11, 15}, {9391, 10, 15}, {46009, 3, 15}, {46008, 4, 15}};
    for (const Rate& r : kRates) {
        SCOPED_TRACE(r.rate);
        EXPECT_EQ(UQTUtils::GetM4ASampleRateIndex(r.rate, false), r.loose);
        EXPECT_EQ(UQTUtils::GetM4ASampleRateIndex(r.rate, true), r.escaped);
    }
}

TEST(UQTUtilsAudioTest, LayoutFromBigEndian)
{
    // A stored layout declaring three descriptions, of which a 32-byte buffer holds one.
    const uint8_t stored[] = {
        0x00, 0x00, 0x00, 0x00,   // tag: use descriptions
        0x00, 0x00, 0x00, 0x07,   // bitmap
        0x00, 0x00, 0x00, 0x03,   // three descriptions
        0x00, 0x00, 0x00, 0x01,   // label Left
        0x00, 0x00, 0x00, 0x02,   // flags
        0x3F, 0x80, 0x00, 0x00,   // 1.0
        0x40, 0x00, 0x00, 0x00,   // 2.0
        0xC0, 0x40, 0x00, 0x00,   // -3.0
    };
    // The header takes 12 bytes and each description 20, so one description ends at byte 32 and
    // leaves 8 bytes to watch. The alignment is needed because the buffer is passed as an
    // AudioChannelLayout.
    alignas(4) uint8_t out[40];
    std::memset(out, 0xAB, sizeof out);
    UQTUtils::AudioChannelLayout_BN(reinterpret_cast<const AudioChannelLayout*>(stored),
                                    reinterpret_cast<AudioChannelLayout*>(out), 32);
    // The struct has room for exactly one description, 32 bytes, which is why only that much is
    // copied. The declared count is still 3 afterwards: the size limits what is converted, not
    // what the header says, so a reader must not trust the count beyond its buffer.
    AudioChannelLayout native;
    std::memcpy(&native, out, 32);
    EXPECT_EQ(native.mChannelBitmap, 7u);
    EXPECT_EQ(native.mNumberChannelDescriptions, 3u);
    EXPECT_EQ(native.mChannelDescriptions[0].mChannelLabel, kAudioChannelLabel_Left);
    EXPECT_EQ(native.mChannelDescriptions[0].mChannelFlags, 2u);
    EXPECT_EQ(native.mChannelDescriptions[0].mCoordinates[2], -3.0f);
    EXPECT_EQ(out[32], 0xAB);   // nothing past the given size

    // One declared description in a 40-byte buffer: the 8 bytes after it are cleared.
    uint8_t one[32];
    std::memcpy(one, stored, 32);
    // Byte 11 is the low byte of the big-endian description count at bytes 8 to 11, so this turns
    // 3 into 1.
    one[11] = 1;
    std::memset(out, 0xAB, sizeof out);
    UQTUtils::AudioChannelLayout_BN(reinterpret_cast<const AudioChannelLayout*>(one),
                                    reinterpret_cast<AudioChannelLayout*>(out), 40);
    for (int i = 32; i < 40; ++i)
        EXPECT_EQ(out[i], 0) << i;

    std::memset(out, 0xAB, sizeof out);
    // 11 bytes cannot hold the 12-byte header, so the call must leave the output alone instead of
    // converting part of it.
    UQTUtils::AudioChannelLayout_BN(reinterpret_cast<const AudioChannelLayout*>(stored),
                                    reinterpret_cast<AudioChannelLayout*>(out), 11);
    EXPECT_EQ(out[0], 0xAB);
}

TEST(UQTUtilsAudioTest, SampleConversionsWorkInPlaceAndSaturate)
{
    // Shorts to floats in one buffer: the floats overwrite the shorts from the end.
    float buffer[4];
    // The four shorts fill the first 8 bytes of the 16-byte buffer. Float 0 covers shorts 0 and 1,
    // so working from the front would destroy short 1 before it was read.
    const int16_t shorts[4] = {32767, -32767, 0, -32768};
    std::memcpy(buffer, shorts, sizeof shorts);
    UQTUtils::ConvertShortSamplesToFloats(reinterpret_cast<int16_t*>(buffer), buffer, 4);
    EXPECT_EQ(buffer[0], 1.0f);
    EXPECT_EQ(buffer[1], -1.0f);
    EXPECT_EQ(buffer[2], 0.0f);
    // The divisor is 32767 and nothing clamps here, so -32768 lands slightly below -1.0.
    EXPECT_EQ(buffer[3], -32768.0f / 32767.0f);

    const float floats[] = {0.5f, -0.5f, 1.0f, -1.0f, 1.5f, -1.5f, 1e30f, std::numeric_limits<float>::quiet_NaN()};
    // The product with 32767 is truncated toward zero: 0.5 gives 16383.5 and then 16383, and -0.5
    // gives -16383. -1.0 stops at -32767, and -32768 is reached only by values beyond full scale
    // such as -1.5. NaN becomes 0.
    const int16_t expected[] = {16383, -16383, 32767, -32767, 32767, -32768, 32767, 0};
    int16_t out[8];
    UQTUtils::ConvertFloatSamplesToShorts(floats, out, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(out[i], expected[i]) << i;
    // A count of zero must not write even the first element.
    out[0] = 99;
    UQTUtils::ConvertFloatSamplesToShorts(floats, out, 0);
    EXPECT_EQ(out[0], 99);
}

// Every 16-bit value, x / 32767 in single precision bit for bit: in one long buffer, and in calls of 1, 8,
// 16 and 32 samples, so that each width of the vector paths (and the per-sample rule) converts all of them.
TEST(UQTUtilsAudioTest, ShortsToFloatsOfEveryValue)
{
    std::vector<int16_t> shorts(65536);
    for (int x = -32768; x <= 32767; ++x)
        shorts[size_t(x + 32768)] = int16_t(x);
    // Each call size divides 65536, so the last call of every pass ends exactly at the end of both
    // vectors.
    for (int call : {65536, 32, 16, 8, 1}) {
        SCOPED_TRACE(call);
        // Results lie between about -1.00003 and 1.0, so a leftover -7 cannot pass for a converted
        // sample.
        std::vector<float> floats(shorts.size(), -7.0f);
        for (size_t at = 0; at < shorts.size(); at += size_t(call))
            UQTUtils::ConvertShortSamplesToFloats(shorts.data() + at, floats.data() + at, call);
        for (size_t i = 0; i < shorts.size(); ++i) {
            const float want = float(shorts[i]) / 32767.0f;
            // Comparing bytes is stricter than ==, which would accept -0.0 for 0.0.
            ASSERT_EQ(std::memcmp(&floats[i], &want, sizeof want), 0) << shorts[i] << ": " << floats[i];
        }
    }
}

// Long buffers go through in blocks: every length around a block boundary, in place and not, against the
// per-sample rules (x / 32767 in single precision; x * 32767 truncated, NaN 0, saturated).
TEST(UQTUtilsAudioTest, SampleConversionsOfEveryLengthMatchThePerSampleRules)
{
    // These sit at the edges of the rule. 1.00003 scales to about 32767.98 and saturates to 32767,
    // while -1.00003 scales to about -32767.98 and truncates to -32767, not -32768. The last two
    // scale to about 0.5 and -1.5, which rounding and truncation treat differently.
    const float specials[] = {0.0f,
                              -0.0f,
                              1.0f,
                              -1.0f,
                              1.00003f,
                              -1.00003f,
                              0.99999f,
                              1e-40f,
                              -1e-40f,
                              3e9f,
                              -3e9f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              0.5f / 32767.0f,
                              -1.5f / 32767.0f};
    for (int count : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100}) {
        SCOPED_TRACE(count);
        // The extra element is a guard behind the data, and it keeps the vectors non-empty when
        // count is 0.
        std::vector<int16_t> shorts(size_t(count) + 1);
        std::vector<float> floats(size_t(count) + 1);
        for (int i = 0; i < count; ++i) {
            // The step of 2731 sweeps the 16-bit range and then wraps: i = 24 gives 32776, which
            // is stored as -32760.
            shorts[size_t(i)] = int16_t(i * 2731 - 32768 + (i % 3));
            // Every fifth sample is a special value, so specials fall at varying positions within
            // a block. All sixteen are reached only from i = 79 on, which means only the run of
            // 100 samples covers the whole list.
            floats[size_t(i)] = i % 5 == 4 ? specials[size_t(i / 5) % std::size(specials)] : float(i - 50) * 0.0137f;
        }
        std::vector<float> f(size_t(count) + 1, -7.0f);
        UQTUtils::ConvertShortSamplesToFloats(shorts.data(), f.data(), count);
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(f[size_t(i)], float(shorts[size_t(i)]) / 32767.0f) << i;
        EXPECT_EQ(f[size_t(count)], -7.0f);

        // In place: the shorts at the start of the float buffer.
        std::vector<float> both(size_t(count) + 1, -7.0f);
        // The shorts take up half the bytes of the floats, so they are packed at the front and
        // expanded over themselves.
        std::memcpy(both.data(), shorts.data(), size_t(count) * 2);
        UQTUtils::ConvertShortSamplesToFloats(reinterpret_cast<int16_t*>(both.data()), both.data(), count);
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(both[size_t(i)], f[size_t(i)]) << i;

        std::vector<int16_t> s(size_t(count) + 1, 12345);
        UQTUtils::ConvertFloatSamplesToShorts(floats.data(), s.data(), count);
        for (int i = 0; i < count; ++i) {
            // The product is formed in single precision first, since its rounding is part of the
            // rule; widening to double afterwards only makes the comparisons exact.
            const double v = double(floats[size_t(i)] * 32767.0f);
            // NaN has to be tested first: it fails both range comparisons and would otherwise
            // reach the integer cast, which is undefined for it.
            const int16_t want = v != v ? 0 : v >= 32767.0 ? 32767 : v <= -32768.0 ? -32768 : int16_t(v);
            ASSERT_EQ(s[size_t(i)], want) << i << " " << floats[size_t(i)];
        }
        EXPECT_EQ(s[size_t(count)], 12345);

        // In this direction the output shrinks. Short i ends at byte 2i + 2, never beyond the end
        // of float i, so a front-to-back pass overwrites only floats already read.
        std::vector<float> inPlace = floats;
        auto* out = reinterpret_cast<int16_t*>(inPlace.data());
        UQTUtils::ConvertFloatSamplesToShorts(inPlace.data(), out, count);
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(out[i], s[size_t(i)]) << i;
    }
}

// The mixing rules written out plainly, one frame at a time.
StereoMixMatrix TestMatrix()
{
    StereoMixMatrix m{};
    // Weights are in 256ths, so 256 is unity and 224 is 0.875. The rows mix equal, one-sided,
    // uneven and negative weights, so swapped sides or a lost sign change the result.
    const StereoMixCoefficients w[9] = {{224, 224}, {256, 0}, {0, 256},  {160, 0},   {0, 160},
                                        {64, 64},   {90, 30}, {-40, 70}, {128, -128}};
    std::memcpy(m.entry, w, sizeof w);
    return m;
}

// Channels after the ninth have no weight and are ignored, but callers still step by the full
// channel count from frame to frame.
int Used(int channels) { return channels >= 9 ? 9 : channels; }
int16_t Clamp16(int64_t v) { return int16_t(std::min<int64_t>(32767, std::max<int64_t>(-32768, v))); }
float ClampF(float v) { return std::min(1.0f, std::max(-1.0f, v)); }
// Truncates toward zero inside the range. The limits are tested first because casting an
// out-of-range double to int16_t is undefined.
int16_t Sat16(double v) { return v >= 32767 ? 32767 : v <= -32768 ? -32768 : int16_t(v); }

// Reference for one frame: weight each channel in 256ths, sum, divide by 256 rounding down, then
// clamp. Mono goes to both sides without touching the matrix.
void PlainShortsToShorts(const int16_t* x, int c, const StereoMixMatrix& m, int16_t* out)
{
    if (c == 1) {
        out[0] = out[1] = x[0];
        return;
    }
    int64_t l = 0, r = 0;
    for (int k = 0; k < Used(c); ++k) {
        l += int64_t(x[k]) * m.entry[k].l;
        r += int64_t(x[k]) * m.entry[k].r;
    }
    // Floor, not truncation, matches an arithmetic shift right by 8: a sum of -384 is -1.5 and
    // must give -2, where integer division would give -1.
    out[0] = Clamp16(int64_t(std::floor(l / 256.0)));
    out[1] = Clamp16(int64_t(std::floor(r / 256.0)));
}

// The mix is first brought to a whole 16-bit step and only then scaled to float, so the fraction
// lost by the floor is lost here too. Mixed frames are clamped to -1.0, whereas the mono path lets
// -32768 come out slightly below it.
void PlainShortsToFloats(const int16_t* x, int c, const StereoMixMatrix& m, float* out)
{
    if (c == 1) {
        out[0] = out[1] = float(x[0]) / 32767.0f;
        return;
    }
    int64_t l = 0, r = 0;
    for (int k = 0; k < Used(c); ++k) {
        l += int64_t(x[k]) * m.entry[k].l;
        r += int64_t(x[k]) * m.entry[k].r;
    }
    out[0] = ClampF(float(std::floor(l / 256.0)) / 32767.0f);
    out[1] = ClampF(float(std::floor(r / 256.0)) / 32767.0f);
}

// The mixed result is divided by 256 and clamped to full scale, while mono samples pass through
// unchanged even beyond 1.0.
void PlainFloatsToFloats(const float* x, int c, const StereoMixMatrix& m, float* out)
{
    if (c == 1) {
        out[0] = out[1] = x[0];
        return;
    }
    // The sums stay in single precision and run in channel order. Float addition depends on order,
    // and the results are compared for exact equality, so regrouping these additions could break
    // the match.
    float l = 0, r = 0;
    for (int k = 0; k < Used(c); ++k) {
        l += float(m.entry[k].l) * x[k];
        r += float(m.entry[k].r) * x[k];
    }
    out[0] = ClampF(l / 256.0f);
    out[1] = ClampF(r / 256.0f);
}

// The weighted sum is scaled by 32767 before the division by 256, giving two rounding steps. Mono
// at -0.5 truncates to -16383, but a mixed sum of -128, also half scale, gives -4194176 / 256 =
// -16383.5 and floors to -16384.
void PlainFloatsToShorts(const float* x, int c, const StereoMixMatrix& m, int16_t* out)
{
    if (c == 1) {
        out[0] = out[1] = Sat16(double(x[0]) * 32767.0);
        return;
    }
    float l = 0, r = 0;
    for (int k = 0; k < Used(c); ++k) {
        l += float(m.entry[k].l) * x[k];
        r += float(m.entry[k].r) * x[k];
    }
    auto side = [](float s) {
        const double v = std::trunc(double(s) * 32767.0);
        // The limit to the 32-bit range keeps the cast defined for huge sums. It does not alter
        // the final sample, because both limits divided by 256 are still far outside 16 bits.
        const int64_t i = int64_t(std::max(-2147483648.0, std::min(2147483647.0, v)));
        return Clamp16(int64_t(std::floor(double(i) / 256.0)));
    };
    out[0] = side(l);
    out[1] = side(r);
}

// One to eleven channels takes in the mono copy, every count up to the nine weighted channels, and
// two counts with channels to skip.
TEST(UQTUtilsAudioTest, MixersFollowTheFormulasForOneToElevenChannels)
{
    const StereoMixMatrix matrix = TestMatrix();
    // A fixed seed gives the same sequence on every run, so a reported frame can be reproduced.
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> shortDist(-32768, 32767);
    std::uniform_real_distribution<float> floatDist(-1.6f, 1.6f);   // decoded audio can exceed full scale
    constexpr int kFrames = 64;
    for (int c = 1; c <= 11; ++c) {
        SCOPED_TRACE(testing::Message() << c << " channels");
        std::vector<int16_t> shorts(size_t(kFrames * c));
        std::vector<float> floats(size_t(kFrames * c));
        for (auto& s : shorts)
            s = int16_t(shortDist(random));
        for (auto& f : floats)
            f = floatDist(random);
        std::vector<int16_t> outS(2 * kFrames, 0x5555), outS2(2 * kFrames, 0x5555);
        std::vector<float> outF(2 * kFrames, 9.0f), outF2(2 * kFrames, 9.0f);

        UQTUtils::MixShortsToStereoShorts(shorts.data(), outS.data(), kFrames, c, &matrix);
        UQTUtils::MixShortsToStereoFloats(shorts.data(), outF.data(), kFrames, c, &matrix);
        for (int f = 0; f < kFrames; ++f) {
            int16_t s[2];
            float x[2];
            // Frames start c samples apart, also for 10 and 11 channels, where only the first nine
            // samples of a frame are read.
            PlainShortsToShorts(&shorts[size_t(f * c)], c, matrix, s);
            PlainShortsToFloats(&shorts[size_t(f * c)], c, matrix, x);
            ASSERT_EQ(outS[2 * f], s[0]) << "shorts->shorts frame " << f;
            ASSERT_EQ(outS[2 * f + 1], s[1]) << "shorts->shorts frame " << f;
            ASSERT_EQ(outF[2 * f], x[0]) << "shorts->floats frame " << f;
            ASSERT_EQ(outF[2 * f + 1], x[1]) << "shorts->floats frame " << f;
        }
        UQTUtils::MixFloatsToStereoFloats(floats.data(), outF2.data(), kFrames, c, &matrix);
        UQTUtils::MixFloatsToStereoShorts(floats.data(), outS2.data(), kFrames, c, &matrix);
        for (int f = 0; f < kFrames; ++f) {
            float x[2];
            int16_t s[2];
            PlainFloatsToFloats(&floats[size_t(f * c)], c, matrix, x);
            PlainFloatsToShorts(&floats[size_t(f * c)], c, matrix, s);
            ASSERT_EQ(outF2[2 * f], x[0]) << "floats->floats frame " << f;
            ASSERT_EQ(outF2[2 * f + 1], x[1]) << "floats->floats frame " << f;
            ASSERT_EQ(outS2[2 * f], s[0]) << "floats->shorts frame " << f;
            ASSERT_EQ(outS2[2 * f + 1], s[1]) << "floats->shorts frame " << f;
        }
    }
}

TEST(UQTUtilsAudioTest, MixerEdgeCases)
{
    // Stereo with the identity matrix or none: copied; with halves: floor of the mean.
    const int16_t stereo[] = {1, 2, -1, -2, 32767, -32768};
    int16_t out[6];
    // Two channels without a matrix are a plain copy, which the identity weights below must
    // reproduce exactly, including -32768.
    UQTUtils::MixShortsToStereoShorts(stereo, out, 3, 2, nullptr);
    EXPECT_EQ(0, std::memcmp(out, stereo, sizeof out));
    StereoMixMatrix identity{};
    identity.entry[0] = {256, 0};
    identity.entry[1] = {0, 256};
    identity.entry[2] = {999, 999};   // not read for two channels
    UQTUtils::MixShortsToStereoShorts(stereo, out, 3, 2, &identity);
    EXPECT_EQ(0, std::memcmp(out, stereo, sizeof out));
    StereoMixMatrix halves{};
    halves.entry[0] = halves.entry[1] = {128, 128};
    UQTUtils::MixShortsToStereoShorts(stereo, out, 3, 2, &halves);
    // The means are 1.5, -1.5 and -0.5; rounding down gives 1, -2 and -1.
    const int16_t mean[] = {1, 1, -2, -2, -1, -1};
    EXPECT_EQ(0, std::memcmp(out, mean, sizeof out));

    // Six full-scale channels: the sums pass 32767 and clamp.
    const StereoMixMatrix six = TestMatrix();
    // The first six weights add up to 704 on each side, a gain of 2.75, so the unclamped sum would
    // be about 90109.
    const int16_t full[6] = {32767, 32767, 32767, 32767, 32767, 32767};
    UQTUtils::MixShortsToStereoShorts(full, out, 1, 6, &six);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], 32767);
    float outF[2];
    const float fullF[6] = {1, 1, 1, 1, 1, 1};
    UQTUtils::MixFloatsToStereoFloats(fullF, outF, 1, 6, &six);
    EXPECT_EQ(outF[0], 1.0f);

    // Eleven channels: channels 9 and 10 of every frame are skipped.
    int16_t eleven[22], elevenQuiet[22];
    for (int i = 0; i < 22; ++i)
        eleven[i] = elevenQuiet[i] = int16_t(100 * (i + 1));
    // Indices 20 and 21 are channels 9 and 10 of the second frame, which starts at 11. The two
    // inputs differ only in these channels, so equal output shows that they are ignored and that
    // the frame step is still eleven.
    elevenQuiet[9] = elevenQuiet[10] = elevenQuiet[20] = elevenQuiet[21] = 0;
    eleven[9] = eleven[20] = 32767;
    int16_t a[4], b[4];
    UQTUtils::MixShortsToStereoShorts(eleven, a, 2, 11, &six);
    UQTUtils::MixShortsToStereoShorts(elevenQuiet, b, 2, 11, &six);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a));

    // Mono ignores the matrix; out-of-range floats saturate where nothing clamps.
    const float mono[] = {0.25f, 2.0f, -2.0f};
    int16_t monoOut[6];
    UQTUtils::MixFloatsToStereoShorts(mono, monoOut, 3, 1, &halves);
    // 0.25 scales to 8191.75 and truncates to 8191. Had the half weights been applied, the mono
    // values would have come out differently.
    const int16_t monoExpected[] = {8191, 8191, 32767, 32767, -32768, -32768};
    EXPECT_EQ(0, std::memcmp(monoOut, monoExpected, sizeof monoOut));
    const float loud[] = {3.0f, -3.0f};
    UQTUtils::MixFloatsToStereoShorts(loud, monoOut, 1, 2, nullptr);
    EXPECT_EQ(monoOut[0], 32767);
    EXPECT_EQ(monoOut[1], -32768);
    const float huge[3] = {1e30f, -1e30f, 0};
    // The sums lie far beyond 32 bits, so the sign must survive the conversion to integer for each
    // side to saturate in the right direction.
    UQTUtils::MixFloatsToStereoShorts(huge, monoOut, 1, 3, &six);   // left -32e30, right 224e30
    EXPECT_EQ(monoOut[0], -32768);
    EXPECT_EQ(monoOut[1], 32767);

    // Nothing is written for empty input, and none for three channels without a matrix.
    int16_t untouched[2] = {7, 7};
    UQTUtils::MixShortsToStereoShorts(full, untouched, 0, 6, &six);
    UQTUtils::MixShortsToStereoShorts(full, untouched, 1, 0, &six);
    UQTUtils::MixShortsToStereoShorts(full, untouched, 1, 3, nullptr);
    EXPECT_EQ(untouched[0], 7);
    EXPECT_EQ(untouched[1], 7);
}

TEST(UQTUtilsAudioTest, LevelRows)
{
    // Row 5 (reference 0.25) holds 0.5: d = 2 x 20 / 5 = 8, below 20, so nothing but row 0 changes.
    std::vector<float> table(20 * 2, 0.01f);
    table[5 * 2] = 0.5f;
    UQTUtils::NormalizeFloatLevelRows(table.data(), 2);
    // Row 0 is cleared even when no scaling takes place.
    EXPECT_EQ(table[0], 0.0f);
    EXPECT_EQ(table[5 * 2], 0.5f);
    // Row 1 (reference 0.05) holds 0.2: d = 4 x 20 / 1 = 80; row r is divided by r x 80 / 20 = 4r.
    std::vector<float> loud(20 * 2, 0.0f);
    loud[1 * 2] = 0.2f;
    // This value is below its own reference of 0.15, yet it is divided by 12, because the largest
    // excess, found in row 1, sets the divisor for the other rows too.
    loud[3 * 2 + 1] = 0.12f;
    UQTUtils::NormalizeFloatLevelRows(loud.data(), 2);
    EXPECT_FLOAT_EQ(loud[1 * 2], 0.05f);
    EXPECT_FLOAT_EQ(loud[3 * 2 + 1], 0.01f);

    std::vector<int16_t> shorts(20 * 1, 0);
    shorts[0] = 5;
    shorts[2] = 32767 / 2;   // reference 3276.7: ratio 5, d = 50; divided by 2 x 50 / 20 = 5
    shorts[4] = -1000;
    UQTUtils::NormalizeShortLevelRows(shorts.data(), 1);
    EXPECT_EQ(shorts[0], 0);
    // 16383 / 5 is 3276.6, and the fraction is dropped.
    EXPECT_EQ(shorts[2], 3276);
    EXPECT_EQ(shorts[4], -100);   // divided by 4 x 50 / 20 = 10
    // A row length that is 0 as a 16-bit value touches nothing.
    shorts[0] = 5;
    // The low 16 bits of 0x10000 are 0, so even the clearing of row 0 must not happen. Taken at
    // full width, the length would run far past this 20-element table.
    UQTUtils::NormalizeShortLevelRows(shorts.data(), 0x10000);
    EXPECT_EQ(shorts[0], 5);
}

}   // namespace
