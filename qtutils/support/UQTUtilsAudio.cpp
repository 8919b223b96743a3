/*
 * Names PCM formats and channel layouts by their classic and MPEG-4 codes, converts samples
 * between 16-bit integers and floats, and mixes interleaved channels down to stereo. The two
 * converters try the widest vector loop the processor offers, pass what is left to narrower ones
 * and finish one sample at a time. The four mixers share one pattern: check the arguments, handle
 * mono and plain stereo directly, and send the rest to a step compiled for the channel count. Mix
 * weights are fixed point, with 256 standing for 1.0. Apart from two cached processor checks, no
 * state is kept.
 */
#include "UQTUtilsAudio.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Only says that the wide loops can be compiled. Whether they run is decided at run time by
// HasAVX2 and HasAVX512, so the rest of the program needs no AVX compiler flags.
#define KINOPORT_AVX2_CONVERSIONS 1
#endif

#include <cmath>
#include <cstring>
#include <utility>

namespace {

constexpr uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

// The byte-reversed form of a code, as the little-endian PCM formats are named.
constexpr OSType Reversed(OSType code) { return Swap32(code); }

int16_t ClampShort(int32_t v) { return int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }
// NaN passes through unchanged, because both comparisons are false for it.
float ClampUnit(float v) { return v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v; }

// Truncation toward zero that stays defined outside the target range: saturates, NaN gives 0.
int16_t SaturateShort(double v)
{
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined. NaN fails both range tests and is caught by v != v. Within the range the
    // fraction is dropped: 100.9 gives 100 and -100.9 gives -100.
    if (v >= 32767.0)
        return 32767;
    if (v <= -32768.0)
        return -32768;
    if (v != v)
        return 0;
    return int16_t(v);
}
int32_t SaturateInt32(double v)
{
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return -2147483647 - 1;
    // As in SaturateShort, NaN has to be caught before the cast.
    if (v != v)
        return 0;
    return int32_t(v);
}

// A missing matrix counts as the identity. The mixers rely on this for two channels: a null matrix
// takes the copying path and is never dereferenced.
bool IsIdentity(const StereoMixMatrix* m)
{
    return !m || (m->entry[0].l == 256 && m->entry[0].r == 0 && m->entry[1].l == 0 && m->entry[1].r == 256);
}

// Integer mix of one frame, both sides: 32-bit wrapping sums (the weights are expected to be small), then an
// arithmetic shift that rounds toward minus infinity. N is fixed per call site, so each count is one
// straight-line step.
template <int N> inline void IntegerMix(const int16_t* x, const StereoMixCoefficients* m, int32_t& left, int32_t& right)
{
    // The sums are unsigned because signed overflow would be undefined, while unsigned arithmetic
    // wraps. One channel with x = 1000 and weight 128 gives 128000, and 128000 >> 8 = 500; x = -1
    // with the same weight gives -128, which shifts to -1 and not to 0.
    uint32_t l = 0, r = 0;
    for (int k = 0; k < N; ++k) {
        l += uint32_t(int32_t(x[k])) * uint32_t(m[k].l);
        r += uint32_t(int32_t(x[k])) * uint32_t(m[k].r);
    }
    left = int32_t(l) >> 8;
    right = int32_t(r) >> 8;
}

// The sums still carry the factor 256 of the weights; the callers take it out, each in its own
// way.
template <int N> inline void FloatMix(const float* x, const StereoMixCoefficients* m, float& left, float& right)
{
    float l = 0.0f, r = 0.0f;
    for (int k = 0; k < N; ++k) {
        l += float(m[k].l) * x[k];
        r += float(m[k].r) * x[k];
    }
    left = l;
    right = r;
}

template <int N>
void ShortsToShorts(const int16_t* in, int16_t* out, int frames, int stride, const StereoMixCoefficients* m)
{
    // The input advances by the real channel count and the output by two, so N may be smaller than
    // stride. The matrix must have at least N entries. The three loops below work in the same way.
    for (int f = 0; f < frames; ++f, in += stride, out += 2) {
        int32_t l, r;
        IntegerMix<N>(in, m, l, r);
        out[0] = ClampShort(l);
        out[1] = ClampShort(r);
    }
}

template <int N>
void ShortsToFloats(const int16_t* in, float* out, int frames, int stride, const StereoMixCoefficients* m)
{
    for (int f = 0; f < frames; ++f, in += stride, out += 2) {
        int32_t l, r;
        IntegerMix<N>(in, m, l, r);
        // Dividing by 32767 makes the largest positive sample exactly 1.0. -32768 would give
        // slightly less than -1, which the clamp brings back to -1.
        out[0] = ClampUnit(float(l) / 32767.0f);
        out[1] = ClampUnit(float(r) / 32767.0f);
    }
}

template <int N>
void FloatsToFloats(const float* in, float* out, int frames, int stride, const StereoMixCoefficients* m)
{
    for (int f = 0; f < frames; ++f, in += stride, out += 2) {
        float l, r;
        FloatMix<N>(in, m, l, r);
        // Multiplying by 1/256 removes the scale of the weights; it is exact because 256 is a
        // power of two.
        out[0] = ClampUnit(l * (1.0f / 256.0f));
        out[1] = ClampUnit(r * (1.0f / 256.0f));
    }
}

template <int N>
void FloatsToShorts(const float* in, int16_t* out, int frames, int stride, const StereoMixCoefficients* m)
{
    for (int f = 0; f < frames; ++f, in += stride, out += 2) {
        float l, r;
        FloatMix<N>(in, m, l, r);
        // The scale of the weights is removed by the shift, as in the integer mix, so negative
        // results round downward. A sample of 1.0 at weight 256 gives 256 * 32767 = 8388352, and
        // >> 8 makes that 32767. The saturation keeps very loud sums and NaN from reaching an
        // undefined cast.
        out[0] = ClampShort(SaturateInt32(double(l) * 32767.0) >> 8);
        out[1] = ClampShort(SaturateInt32(double(r) * 32767.0) >> 8);
    }
}

// Picks the step for a channel count: 2 (with a non-identity matrix) to 8 each their own, nine and more
// the nine-channel step with the input advancing channelCount samples a frame.
template <template <int> class Step, class In, class Out>
void Dispatch(const In* in, Out* out, int frames, int channels, const StereoMixCoefficients* m)
{
    switch (channels) {
    case 2: Step<2>::Run(in, out, frames, channels, m); break;
    case 3: Step<3>::Run(in, out, frames, channels, m); break;
    case 4: Step<4>::Run(in, out, frames, channels, m); break;
    case 5: Step<5>::Run(in, out, frames, channels, m); break;
    case 6: Step<6>::Run(in, out, frames, channels, m); break;
    case 7: Step<7>::Run(in, out, frames, channels, m); break;
    case 8: Step<8>::Run(in, out, frames, channels, m); break;
    // With ten channels the first nine are mixed and the tenth is stepped over, since the stride
    // is still ten. Mono does not get here: the mixers handle it before they dispatch.
    default: Step<9>::Run(in, out, frames, channels, m); break;
    }
}

// A function template cannot be passed as a template template argument, so each mix loop is
// wrapped in a class template with a static Run. All four wrappers have the same parameters in the
// same order, which lets Dispatch use any of them.
template <int N> struct ShortsToShortsStep {
    static void Run(const int16_t* i, int16_t* o, int f, int s, const StereoMixCoefficients* m)
    {
        ShortsToShorts<N>(i, o, f, s, m);
    }
};
template <int N> struct ShortsToFloatsStep {
    static void Run(const int16_t* i, float* o, int f, int s, const StereoMixCoefficients* m)
    {
        ShortsToFloats<N>(i, o, f, s, m);
    }
};
template <int N> struct FloatsToFloatsStep {
    static void Run(const float* i, float* o, int f, int s, const StereoMixCoefficients* m)
    {
        FloatsToFloats<N>(i, o, f, s, m);
    }
};
template <int N> struct FloatsToShortsStep {
    static void Run(const float* i, int16_t* o, int f, int s, const StereoMixCoefficients* m)
    {
        FloatsToShorts<N>(i, o, f, s, m);
    }
};

// Frames, channels and matrix that the general mix can take: three or more channels need a matrix.
bool CanMix(int frames, int channels, const StereoMixMatrix* m)
{
    // One or two channels may come without a matrix, because mono ignores it and a null one means
    // plain stereo. Zero or negative counts make the mixers return without touching the output.
    return frames > 0 && channels > 0 && (channels < 3 || m);
}

struct BitmapRow {
    AudioChannelLayoutTag tag;
    unsigned bitmap;
};
// Each bitmap has one bit for each speaker position; MPEG_5_1_A, for example, has 0x3F, six bits
// for six channels. The order of the rows does not matter, as the search compares whole tags.
constexpr BitmapRow kBitmaps[] = {
    {kAudioChannelLayoutTag_Mono, 0x4},
    {kAudioChannelLayoutTag_Stereo, 0x3},
    {kAudioChannelLayoutTag_StereoHeadphones, 0x3},
    {kAudioChannelLayoutTag_MatrixStereo, 0x3},
    {kAudioChannelLayoutTag_MidSide, 0x3},
    {kAudioChannelLayoutTag_XY, 0x3},
    {kAudioChannelLayoutTag_Binaural, 0x3},
    {kAudioChannelLayoutTag_Ambisonic_B_Format, 0x33},
    {kAudioChannelLayoutTag_Quadraphonic, 0x33},
    {kAudioChannelLayoutTag_Cube, 0x2D033},
    {kAudioChannelLayoutTag_MPEG_3_0_A, 0x7},
    {kAudioChannelLayoutTag_MPEG_4_0_A, 0x107},
    {kAudioChannelLayoutTag_MPEG_5_0_A, 0x37},
    {kAudioChannelLayoutTag_MPEG_5_1_A, 0x3F},
    {kAudioChannelLayoutTag_MPEG_6_1_A, 0x13F},
    {kAudioChannelLayoutTag_MPEG_7_1_A, 0xFF},
    {kAudioChannelLayoutTag_MPEG_7_1_C, 0x63F},
    {kAudioChannelLayoutTag_SMPTE_DTV, 0x503F},
    {kAudioChannelLayoutTag_ITU_2_1, 0x103},
    {kAudioChannelLayoutTag_ITU_2_2, 0x33},
    {kAudioChannelLayoutTag_DVD_4, 0xB},
    {kAudioChannelLayoutTag_DVD_5, 0x10B},
    {kAudioChannelLayoutTag_DVD_6, 0x3B},
    {kAudioChannelLayoutTag_DVD_8, 0xF},
    {kAudioChannelLayoutTag_DVD_9, 0x10F},
};

// The position in the table is the MPEG-4 sampling frequency index, so the order must not change:
// 44100 is at index 4.
constexpr int kStandardRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
// The lowest rate that still counts as each of the first eleven standard rates. The bounds must
// fall from left to right, because the first one that is reached decides.
constexpr int kRateBounds[11] = {92017, 75132, 55426, 46009, 37566, 27713, 23004, 18783, 13856, 11502, 9391};

// Works on a table of 20 rows of n values, where row r has the reference level r / 20 of full
// scale. A first pass finds one common factor d from the values that exceed their row's reference;
// a second divides each row by r * d / 20, which brings those values down to the reference or
// below. The table must hold 20 * n values.
template <class T> void NormalizeRows(T* table, int rowLength, double fullScale, bool integer)
{
    // The row length is narrowed to 16 bits before use; a result of zero or less leaves the table
    // untouched.
    const int n = int16_t(rowLength);
    if (n <= 0)
        return;
    double d = 20.0;
    for (int r = 1; r < 20; ++r) {
        // The float reference is computed in single precision, like the table's values. A value of
        // exactly 1/20 then equals its reference, whereas the double 0.05 is a little smaller and
        // would make it count as too high.
        const double reference = integer ? r * fullScale / 20.0 : double(float(r) / 20.0f);
        for (int i = 0; i < n; ++i) {
            const double magnitude = std::fabs(double(table[r * n + i]));
            if (magnitude > reference) {
                // In a float table, a value of 0.1 in row 1 is twice its reference of 0.05, so the
                // ratio is 2 * 20 / 1 = 40 and d becomes 40. Row 1 is then divided by 1 * 40 / 20
                // = 2, which gives 0.05.
                const double ratio = magnitude / reference * 20.0 / r;
                if (ratio > d)
                    d = ratio;
            }
        }
    }
    // Row 0 has the reference level 0, so it is cleared instead of divided. This happens even when
    // the other rows are left alone.
    for (int i = 0; i < n; ++i)
        table[i] = T(0);
    // d keeps its starting value of 20 unless some ratio is larger, and rows 1 to 19 then stay as
    // they are.
    if (d <= 20.0)
        return;
    for (int r = 1; r < 20; ++r) {
        const double divisor = r * d / 20.0;
        // For a table of shorts the cast drops the fraction, so values move toward zero.
        for (int i = 0; i < n; ++i)
            table[r * n + i] = T(double(table[r * n + i]) / divisor);
    }
}

// x / 32767 without a division: 1/32767 = 2^-15 + 1/(32767 * 32768), and x * 2^-15 is exact, so
// x * 2^-15 + x * kLowScale rounds to the single-precision quotient for every 16-bit x (the tests check
// all of them on every path), with or without a fused multiply-add.
constexpr float kHighScale = 1.0f / 32768.0f;
constexpr float kLowScale = float(1.0 / (32767.0 * 32768.0));

#if defined(KINOPORT_AVX2_CONVERSIONS)
// The two sample conversions sixteen (AVX2) or thirty-two (AVX-512) at a time where the processor has them;
// each returns the samples it left. They follow the SSE2 loops below exactly: the same products, the same
// saturation.
__attribute__((target("avx2"))) int ShortsToFloatsAVX2(const int16_t* input, float* output, int count)
{
    const __m256 high = _mm256_set1_ps(kHighScale), low = _mm256_set1_ps(kLowScale);
    auto eight = [&](__m128i shorts) __attribute__((target("avx2")))
    {
        const __m256 x = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(shorts));
        return _mm256_add_ps(_mm256_mul_ps(x, high), _mm256_mul_ps(x, low));
    };
    // Works from the end because floats take twice the room of shorts. If both buffers start at
    // the same address, samples 16 to 31 are read from bytes 32 to 63 and written to bytes 64 to
    // 127, so the shorts still to be read at the front are not overwritten. The return value is
    // the number of samples left at the front.
    int i = count;
    for (; i >= 16; i -= 16) {
        const __m256i shorts = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + i - 16));
        const __m256 a = eight(_mm256_castsi256_si128(shorts));
        const __m256 b = eight(_mm256_extracti128_si256(shorts, 1));
        _mm256_storeu_ps(output + i - 8, b);
        _mm256_storeu_ps(output + i - 16, a);
    }
    return i;
}

__attribute__((target("avx2"))) int FloatsToShortsAVX2(const float* input, int16_t* output, int count)
{
    // NaN becomes 0 and the top is clamped; everything below -32768 truncates to at most that (or to the
    // conversion's own 0x80000000) and saturates in the pack.
    const __m256 scale = _mm256_set1_ps(32767.0f), top = _mm256_set1_ps(32767.0f);
    auto convert = [&](__m256 x) __attribute__((target("avx2")))
    {
        __m256 p = _mm256_mul_ps(x, scale);
        // NaN has to be cleared before the minimum, which returns its second operand when either
        // one is NaN and would turn it into 32767.
        p = _mm256_and_ps(p, _mm256_cmp_ps(p, p, _CMP_ORD_Q));
        // Without the upper clamp, a value too large for 32 bits would convert to 0x80000000, a
        // negative number, and the pack would make it -32768 instead of 32767.
        return _mm256_cvttps_epi32(_mm256_min_ps(p, top));
    };
    int i = 0;
    // Goes from front to back, the opposite of the widening loop: the output takes half the room
    // of the input, so in place the writes stay behind the reads. The return value is the number
    // of samples done.
    for (; i + 16 <= count; i += 16) {
        const __m256i a = convert(_mm256_loadu_ps(input + i));
        const __m256i b = convert(_mm256_loadu_ps(input + i + 8));
        // The pack works within each 128-bit lane; the permutation puts the lanes back in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + i), packed);
    }
    return i;
}

// GCC 12's AVX-512 intrinsics start from _mm512_undefined_*, which it then warns may be uninitialized.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) int ShortsToFloatsAVX512(const int16_t* input, float* output, int count)
{
    const __m512 high = _mm512_set1_ps(kHighScale), low = _mm512_set1_ps(kLowScale);
    auto sixteen = [&](__m256i shorts) __attribute__((target("avx512f")))
    {
        const __m512 x = _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(shorts));
        return _mm512_add_ps(_mm512_mul_ps(x, high), _mm512_mul_ps(x, low));
    };
    int i = count;
    // Both halves come from one load that is complete before either store, so a block may
    // overwrite its own input.
    for (; i >= 32; i -= 32) {
        const __m512i shorts = _mm512_loadu_si512(input + i - 32);
        const __m512 a = sixteen(_mm512_castsi512_si256(shorts));
        const __m512 b = sixteen(_mm512_extracti64x4_epi64(shorts, 1));
        _mm512_storeu_ps(output + i - 16, b);
        _mm512_storeu_ps(output + i - 32, a);
    }
    return i;
}

__attribute__((target("avx512f"))) int FloatsToShortsAVX512(const float* input, int16_t* output, int count)
{
    // As with AVX2; the narrowing saturates what lies below -32768.
    const __m512 scale = _mm512_set1_ps(32767.0f), top = _mm512_set1_ps(32767.0f);
    auto convert = [&](__m512 x) __attribute__((target("avx512f")))
    {
        const __m512 p = _mm512_mul_ps(x, scale);
        const __m512 ordered = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(p, p, _CMP_ORD_Q), p);
        // This narrowing saturates and keeps the elements in order across the whole register, so
        // no permutation is needed as in the AVX2 version.
        return _mm512_cvtsepi32_epi16(_mm512_cvttps_epi32(_mm512_min_ps(ordered, top)));
    };
    int i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i a = convert(_mm512_loadu_ps(input + i));
        const __m256i b = convert(_mm512_loadu_ps(input + i + 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + i), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + i + 16), b);
    }
    return i;
}
#pragma GCC diagnostic pop

bool HasAVX2()
{
    // The processor is asked once, on the first call; later calls only read the stored answer. The
    // language makes this initialisation safe when several threads arrive together.
    static const bool sHas = __builtin_cpu_supports("avx2");
    return sHas;
}

bool HasAVX512()
{
    static const bool sHas = __builtin_cpu_supports("avx512f");
    return sHas;
}
#endif

}   // namespace

namespace UQTUtils {

// Sizes without a classic code give 'lpcm', whatever the byte order. For the others the big-endian
// code is chosen first and reversed for little-endian data, so 'in24' becomes '42ni'.
OSType GetClassicPCMFormat(int bits, unsigned flags)
{
    const bool bigEndian = flags & kAudioFormatFlagIsBigEndian;
    OSType code;
    if (flags & kAudioFormatFlagIsFloat) {
        if (bits == 32)
            code = FourCC("fl32");
        else if (bits == 64)
            code = FourCC("fl64");
        else
            return FourCC("lpcm");
    } else {
        switch (bits) {
        // A single byte has no byte order, so this case returns before the endian flag is looked
        // at; here only the signedness tells the two codes apart.
        case 8: return (flags & kAudioFormatFlagIsSignedInteger) ? FourCC("NONE") : FourCC("raw ");
        case 16: code = FourCC("twos"); break;
        case 24: code = FourCC("in24"); break;
        case 32: code = FourCC("in32"); break;
        default: return FourCC("lpcm");
        }
    }
    if (bigEndian)
        return code;
    return code == FourCC("twos") ? FourCC("sowt") : Reversed(code);
}

OSType GetClassicAudioFormat(const AudioStreamBasicDescription& d)
{
    if (d.mFormatID != kAudioFormatLinearPCM)
        return d.mFormatID;
    // Size and flags describe the samples only for linear PCM; for other formats the ID is already
    // the code.
    return GetClassicPCMFormat(int(d.mBitsPerChannel), d.mFormatFlags);
}

unsigned GetAudioChannelBitmap(const AudioChannelLayout& layout)
{
    const AudioChannelLayoutTag tag = layout.mChannelLayoutTag;
    // The upper half of a tag tells how the layout is described: 1 means that the bitmap field
    // holds it, 0 that it is given by channel descriptions. The descriptions are not examined, so
    // such a layout gives 0, as does a tag that is not in the table.
    if ((tag >> 16) == 1)
        return layout.mChannelBitmap;
    if ((tag >> 16) == 0)
        return 0;
    for (const BitmapRow& row : kBitmaps)
        if (row.tag == tag)
            return row.bitmap;
    return 0;
}

AudioChannelLayoutTag GetDefaultAudioLayoutTag(int channels)
{
    switch (channels) {
    case 1: return kAudioChannelLayoutTag_Mono;
    case 2: return kAudioChannelLayoutTag_Stereo;
    case 3: return kAudioChannelLayoutTag_MPEG_3_0_B;
    case 4: return kAudioChannelLayoutTag_MPEG_4_0_B;
    case 5: return kAudioChannelLayoutTag_MPEG_5_0_D;
    case 6: return kAudioChannelLayoutTag_MPEG_5_1_D;
    case 7: return kAudioChannelLayoutTag_AAC_6_1;
    case 8: return kAudioChannelLayoutTag_MPEG_7_1_B;
    // The low 16 bits of a layout tag hold its channel count, so a ten-channel stream gets the
    // discrete tag with 10 in that half.
    default: return kAudioChannelLayoutTag_DiscreteInOrder | (uint32_t(channels) & 0xFFFF);
    }
}

// The first table holds the layouts that match an MPEG-4 channel configuration exactly, and strict
// accepts nothing else, returning 0. Otherwise near matches are tried and finally the channel
// count alone. The configuration is not always the count: the eight-channel MPEG_7_1_B is 7.
unsigned GetM4AChannelConfiguration(AudioChannelLayoutTag tag, bool strict)
{
    switch (tag) {
    case kAudioChannelLayoutTag_Mono: return 1;
    case kAudioChannelLayoutTag_Stereo: return 2;
    case kAudioChannelLayoutTag_MPEG_3_0_B: return 3;
    case kAudioChannelLayoutTag_MPEG_4_0_B: return 4;
    case kAudioChannelLayoutTag_MPEG_5_0_D: return 5;
    case kAudioChannelLayoutTag_MPEG_5_1_D: return 6;
    case kAudioChannelLayoutTag_MPEG_7_1_B: return 7;
    default: break;
    }
    if (strict)
        return 0;
    switch (tag) {
    case kAudioChannelLayoutTag_Quadraphonic: return 4;
    case kAudioChannelLayoutTag_AAC_6_0: return 6;
    case kAudioChannelLayoutTag_AAC_6_1:
    case kAudioChannelLayoutTag_AAC_7_0:
    case kAudioChannelLayoutTag_AAC_Octagonal: return 7;
    default: break;
    }
    // MPEG_3_0_A, for instance, is in neither table and gets 3 from its count. A count of 0
    // becomes 1 and anything above 7 becomes 7, so the lenient path does not return 0.
    const unsigned count = tag & 0xFFFF;
    return count == 0 ? 1 : count > 7 ? 7 : count;
}

// An exact standard rate gives its index in either mode. Any other rate gives 15 with escape, the
// index that announces a rate written out in full, and otherwise the index of the range it falls
// in.
unsigned GetM4ASampleRateIndex(int rate, bool escape)
{
    for (unsigned i = 0; i < 13; ++i)
        if (kStandardRates[i] == rate)
            return i;
    if (escape)
        return 15;
    // 50000, for example, is below 55426 but not below 46009, so it gets index 3, the one for
    // 48000. Rates under the last bound get 11, the index of 8000; 7350 is found only by the exact
    // match above.
    for (unsigned i = 0; i < 11; ++i)
        if (rate >= kRateBounds[i])
            return i;
    return 11;
}

void AudioChannelLayout_BN(const AudioChannelLayout* bigEndian, AudioChannelLayout* native, unsigned size)
{
    if (!bigEndian || !native || size <= 11)
        return;
    const auto* src = reinterpret_cast<const uint8_t*>(bigEndian);
    auto* dst = reinterpret_cast<uint8_t*>(native);
    // Each word is read completely before it is written to the same offset, so both pointers may
    // name the same layout. memcpy avoids any demand on alignment.
    auto word = [&](size_t offset) {
        uint32_t v;
        std::memcpy(&v, src + offset, 4);
        v = Swap32(v);
        std::memcpy(dst + offset, &v, 4);
    };
    word(0);
    word(4);
    word(8);
    uint32_t count;
    // Read from the output, where the count is already in native order.
    std::memcpy(&count, dst + 8, 4);
    // The header takes 12 bytes and each description 20. The number copied is limited by both the
    // declared count and the room in size, so a count that is too large cannot lead past the
    // buffer.
    const uint64_t fit = (size - 12) / 20;
    const uint64_t copied = count < fit ? count : fit;
    for (uint64_t d = 0; d < copied; ++d)
        for (size_t w = 0; w < 5; ++w)
            word(12 + size_t(d) * 20 + w * 4);
    // Computed in 64 bits because a large count times 20 would wrap in 32. With size 52 and count
    // 1, the data ends at 12 + 20 = 32, and the last 20 bytes are cleared.
    const uint64_t declaredEnd = 12 + uint64_t(count) * 20;
    if (declaredEnd < size)
        std::memset(dst + declaredEnd, 0, size - size_t(declaredEnd));
}

void ConvertShortSamplesToFloats(const int16_t* input, float* output, int count)
{
    // i is the number of samples still to convert, counted from the front. Each stage takes whole
    // blocks off the end and hands a smaller i to the next, so the order stays back to front
    // throughout.
    int i = count;
#if defined(KINOPORT_AVX2_CONVERSIONS)
    if (HasAVX512())
        i = ShortsToFloatsAVX512(input, output, i);
    if (HasAVX2())
        i = ShortsToFloatsAVX2(input, output, i);
#endif
#if defined(__SSE2__)
    // Blocks of eight from the end, each read before it is written, so that output may start where input does.
    const __m128 high = _mm_set1_ps(kHighScale), low = _mm_set1_ps(kLowScale);
    auto four = [&](__m128i ints) {
        const __m128 x = _mm_cvtepi32_ps(ints);
        return _mm_add_ps(_mm_mul_ps(x, high), _mm_mul_ps(x, low));
    };
    for (; i >= 8; i -= 8) {
        const __m128i shorts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + i - 8));
        // SSE2 has no widening load for shorts. Pairing each sample with itself puts it in the
        // upper half of a 32-bit lane, and the arithmetic shift brings it down with its sign.
        const __m128 a = four(_mm_srai_epi32(_mm_unpacklo_epi16(shorts, shorts), 16));
        const __m128 b = four(_mm_srai_epi32(_mm_unpackhi_epi16(shorts, shorts), 16));
        _mm_storeu_ps(output + i - 4, b);
        _mm_storeu_ps(output + i - 8, a);
    }
#endif
    // Also runs backward, to keep conversion in place possible. It does all the work when no
    // vector loop is compiled in.
    for (--i; i >= 0; --i)
        output[i] = float(input[i]) / 32767.0f;
}

void ConvertFloatSamplesToShorts(const float* input, int16_t* output, int count)
{
    int i = 0;
#if defined(KINOPORT_AVX2_CONVERSIONS)
    // Front to back, each block read before it is written: in place works.
    if (HasAVX512())
        i = FloatsToShortsAVX512(input, output, count);
    // The function counts from the addresses it is given, so its result is added to i and not
    // assigned.
    if (HasAVX2())
        i += FloatsToShortsAVX2(input + i, output + i, count - i);
#endif
#if defined(__SSE2__)
    // The same saturation as SaturateShort: NaN to 0, then clamped to the 16-bit range and truncated.
    const __m128 scale = _mm_set1_ps(32767.0f), top = _mm_set1_ps(32767.0f), bottom = _mm_set1_ps(-32768.0f);
    auto convert = [&](__m128 x) {
        __m128 p = _mm_mul_ps(x, scale);
        p = _mm_and_ps(p, _mm_cmpord_ps(p, p));
        // Both bounds are applied before the truncation, so the pack only narrows values that
        // already fit in 16 bits.
        p = _mm_min_ps(_mm_max_ps(p, bottom), top);
        return _mm_cvttps_epi32(p);
    };
    for (; i + 8 <= count; i += 8) {
        const __m128i a = convert(_mm_loadu_ps(input + i));
        const __m128i b = convert(_mm_loadu_ps(input + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output + i), _mm_packs_epi32(a, b));
    }
#endif
    // The product is formed in single precision, as in the vector loops, so a sample converts the
    // same way whether it falls in a block or in the tail.
    for (; i < count; ++i)
        output[i] = SaturateShort(double(input[i] * 32767.0f));
}

void MixShortsToStereoShorts(const int16_t* in, int16_t* out, int frames, int channels, const StereoMixMatrix* m)
{
    if (!CanMix(frames, channels, m))
        return;
    // Mono goes to both sides at full level, and a matrix is ignored even when one is given.
    if (channels == 1) {
        for (int f = 0; f < frames; ++f)
            out[2 * f] = out[2 * f + 1] = in[f];
    } else if (channels == 2 && IsIdentity(m)) {
        // memcpy requires that the two buffers do not overlap.
        std::memcpy(out, in, size_t(frames) * 2 * sizeof(int16_t));
    } else {
        // The matrix cannot be null here: CanMix demands one for three or more channels, and a
        // null one with two channels has already counted as the identity.
        Dispatch<ShortsToShortsStep>(in, out, frames, channels, m->entry);
    }
}

// The direct paths do not clamp, so a sample of -32768 comes out slightly below -1 there, while
// the matrix path limits it to -1.
void MixShortsToStereoFloats(const int16_t* in, float* out, int frames, int channels, const StereoMixMatrix* m)
{
    if (!CanMix(frames, channels, m))
        return;
    if (channels == 1) {
        for (int f = 0; f < frames; ++f)
            out[2 * f] = out[2 * f + 1] = float(in[f]) / 32767.0f;
    } else if (channels == 2 && IsIdentity(m)) {
        for (int i = 0; i < 2 * frames; ++i)
            out[i] = float(in[i]) / 32767.0f;
    } else {
        Dispatch<ShortsToFloatsStep>(in, out, frames, channels, m->entry);
    }
}

// Mono and plain stereo are copied as they are, so values beyond 1 survive; only the matrix path
// clamps them.
void MixFloatsToStereoFloats(const float* in, float* out, int frames, int channels, const StereoMixMatrix* m)
{
    if (!CanMix(frames, channels, m))
        return;
    if (channels == 1) {
        for (int f = 0; f < frames; ++f)
            out[2 * f] = out[2 * f + 1] = in[f];
    } else if (channels == 2 && IsIdentity(m)) {
        std::memcpy(out, in, size_t(frames) * 2 * sizeof(float));
    } else {
        Dispatch<FloatsToFloatsStep>(in, out, frames, channels, m->entry);
    }
}

void MixFloatsToStereoShorts(const float* in, int16_t* out, int frames, int channels, const StereoMixMatrix* m)
{
    if (!CanMix(frames, channels, m))
        return;
    if (channels == 1) {
        // The direct paths truncate toward zero, unlike the matrix path, whose shift rounds
        // negative results downward.
        for (int f = 0; f < frames; ++f)
            out[2 * f] = out[2 * f + 1] = SaturateShort(double(in[f]) * 32767.0);
    } else if (channels == 2 && IsIdentity(m)) {
        for (int i = 0; i < 2 * frames; ++i)
            out[i] = SaturateShort(double(in[i]) * 32767.0);
    } else {
        Dispatch<FloatsToShortsStep>(in, out, frames, channels, m->entry);
    }
}

// Full scale is 1.0 here and 32767 in the version for shorts; the flag selects how the reference
// levels are computed.
void NormalizeFloatLevelRows(float* table, int rowLength) { NormalizeRows(table, rowLength, 1.0, false); }

void NormalizeShortLevelRows(int16_t* table, int rowLength) { NormalizeRows(table, rowLength, 32767.0, true); }

}   // namespace UQTUtils
