/*
 * Converts 8-bit pictures between "2vuy" rows, 4:2:0 planes and A R G B pixels, and blends,
 * copies, blacks out or rebuilds lines in place. No state is kept between calls: each public
 * function walks the picture by line or line pair and hands the rows to the helpers in the unnamed
 * namespace. The "2vuy" and 4:2:0 conversions and the blends test alignment once per picture, then
 * use SSE2 for whole groups and byte loops for the rest. The A R G B paths need no alignment and
 * give the same result from either loop. The interlaced variants take chroma from the same field
 * as the line it belongs to.
 */
#include "parsers/video/PixelConversion.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// The mask test works only when multiple is a power of two.
bool Aligned(const void* p, uintptr_t multiple) { return (reinterpret_cast<uintptr_t>(p) & (multiple - 1)) == 0; }
bool Aligned(int32_t stride, int32_t multiple) { return (stride & (multiple - 1)) == 0; }

int32_t Clamp255(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// BT.601 studio range, 16.16 fixed point; the shifts floor.
void YUVToRGB(int32_t Y, int32_t Cb, int32_t Cr, uint8_t* out)
{
    // Chroma is centred on 128 and luma starts at 16, so Y = 235 with neutral chroma gives 219 *
    // 76309 + 32768 = 16744439, which shifts down to 255, and Y = 16 gives 0. The 32768 is half of
    // the 65536 scale and turns the flooring shift into rounding.
    const int32_t y = (Y - 16) * 76309, u = Cb - 128, v = Cr - 128;
    // The first byte of the pixel is written as 0, not 255, and StoreRGB8 does the same.
    out[0] = 0;
    out[1] = uint8_t(Clamp255((y + 104597 * v + 32768) >> 16));
    out[2] = uint8_t(Clamp255((y - 25675 * u - 53279 * v + 32768) >> 16));
    out[3] = uint8_t(Clamp255((y + 132201 * u + 32768) >> 16));
}

// Eight pixels of YUV to A R G B with the same integer results as YUVToRGB: each coefficient is split into
// a multiple of 65536 (shifts) and a 16-bit part (multiply-adds), so every sum is exact before the flooring
// shift and the clamping packs. Lanes are 16-bit, luma less 16 and chroma (one per pixel) less 128; the
// chroma terms are kept apart so that two lines of 4:2:0 can share them.
struct ChromaTerms {
    // Still scaled by 65536 and without the rounding half, which StoreRGB8 adds once together with
    // the luma.
    __m128i r[2], g[2], b[2];   // 32-bit, pixels 0-3 and 4-7
};

ChromaTerms MakeChromaTerms(__m128i u, __m128i v)
{
    const __m128i zero = _mm_setzero_si128();
    // 104597 = 65536 + 32768 + 6293: the first two parts come from v16 and v16 shifted right by
    // one, and only 6293 has to fit the signed 16-bit multiplier.
    const __m128i kR = _mm_set_epi16(0, 6293, 0, 6293, 0, 6293, 0, 6293);
    // -53279 = 12257 - 65536, so the v product uses 12257 and v16 is subtracted afterwards. The
    // coefficients alternate in the order that unpack(u, v) puts the lanes, u in the even ones and
    // v in the odd ones.
    const __m128i kG = _mm_set_epi16(12257, -25675, 12257, -25675, 12257, -25675, 12257, -25675);
    // 132201 = 2 * 65536 + 1129, the doubling being the left shift of u16 by one.
    const __m128i kB = _mm_set_epi16(0, 1129, 0, 1129, 0, 1129, 0, 1129);
    ChromaTerms t;
    for (int half = 0; half < 2; ++half) {
        auto unpack = [half](__m128i a, __m128i c) { return half ? _mm_unpackhi_epi16(a, c) : _mm_unpacklo_epi16(a, c); };
        // Putting zero in the low half and the sample in the high half of a 32-bit lane multiplies
        // it by 65536 and keeps its sign, with no separate widening step.
        const __m128i u16 = unpack(zero, u), v16 = unpack(zero, v);   // x 65536
        // 104597 v, -25675 u - 53279 v, 132201 u
        t.r[half] = _mm_add_epi32(_mm_add_epi32(v16, _mm_srai_epi32(v16, 1)), _mm_madd_epi16(unpack(v, zero), kR));
        t.g[half] = _mm_sub_epi32(_mm_madd_epi16(unpack(u, v), kG), v16);
        t.b[half] = _mm_add_epi32(_mm_slli_epi32(u16, 1), _mm_madd_epi16(unpack(u, zero), kB));
    }
    return t;
}

// Writes 32 bytes for eight pixels, at an address that need not be aligned. The luma lanes must
// already have 16 subtracted and may be negative.
void StoreRGB8(__m128i y, const ChromaTerms& c, uint8_t* out)
{
    const __m128i zero = _mm_setzero_si128();
    // 76309 = 65536 + 10773, split in the same way as the chroma coefficients.
    const __m128i kY = _mm_set_epi16(0, 10773, 0, 10773, 0, 10773, 0, 10773);
    const __m128i round = _mm_set1_epi32(32768);
    __m128i r[2], g[2], b[2];
    for (int half = 0; half < 2; ++half) {
        auto unpack = [half](__m128i a, __m128i d) { return half ? _mm_unpackhi_epi16(a, d) : _mm_unpacklo_epi16(a, d); };
        // 76309 y + 32768
        const __m128i luma = _mm_add_epi32(_mm_add_epi32(unpack(zero, y), _mm_madd_epi16(unpack(y, zero), kY)), round);
        r[half] = _mm_srai_epi32(_mm_add_epi32(luma, c.r[half]), 16);
        g[half] = _mm_srai_epi32(_mm_add_epi32(luma, c.g[half]), 16);
        b[half] = _mm_srai_epi32(_mm_add_epi32(luma, c.b[half]), 16);
    }
    // The two packs together do the work of Clamp255: the signed one keeps the small sums intact,
    // and the unsigned one turns negative values into 0 and values above 255 into 255.
    const __m128i r8 = _mm_packus_epi16(_mm_packs_epi32(r[0], r[1]), zero);
    const __m128i g8 = _mm_packus_epi16(_mm_packs_epi32(g[0], g[1]), zero);
    const __m128i b8 = _mm_packus_epi16(_mm_packs_epi32(b[0], b[1]), zero);
    // Interleaving bytes gives 0 R pairs and G B pairs; interleaving those as 16-bit units then
    // gives 0 R G B for each pixel.
    const __m128i ar = _mm_unpacklo_epi8(zero, r8), gb = _mm_unpacklo_epi8(g8, b8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(ar, gb));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpackhi_epi16(ar, gb));
}

// White gives 56284 * 255 + 32768 = 14385188, which shifts to 219 and ends as 235; black gives 16.
// The result therefore stays within 16 to 235 and needs no clamp.
int32_t LumaOf(const uint8_t* argb) { return ((16829 * argb[1] + 33039 * argb[2] + 6416 * argb[3] + 32768) >> 16) + 16; }
// The result is signed, from -112 to 112, without the offset of 128. Callers add several samples
// first and apply the offset in the same step as the division. The coefficients sum to zero, so
// greys give exactly 0.
int32_t CbOf(const uint8_t* argb) { return (28784 * argb[3] - 9729 * argb[1] - 19055 * argb[2] + 32768) >> 16; }
int32_t CrOf(const uint8_t* argb) { return (28784 * argb[1] - 24121 * argb[2] - 4663 * argb[3] + 32768) >> 16; }

// Bytes of one blended line: 2 x (width rounded up to 8), no more than the stride (kept even).
int32_t BlendBytes(int32_t width16, int32_t stride)
{
    // width16 counts 2-byte units, so the rounding makes the length a multiple of 16 bytes and
    // lets the blend run into the row's padding. A width16 of 45 gives 96 bytes, but with a stride
    // of 90 it is held to 90, so that a row never reaches into the next one.
    const int32_t bytes = 2 * ((width16 + 7) & ~7);
    return bytes > stride ? stride / 2 * 2 : bytes;
}

// One "2vuy" row from a luma row and a chroma row pair; `vector` handles whole groups of 16 pixels.
void Interleave2vuyRow(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out, int32_t pairs,
                       bool vector)
{
    // The byte loop continues from where the vector loop stopped. With 20 pairs, 16 go through the
    // vector loop and the last 4 through the byte loop.
    int32_t j = 0;
    if (vector) {
        for (; j + 8 <= pairs; j += 8) {
            // The aligned loads and stores fault on an address that is not a multiple of 16, so
            // vector may be true only when YUV420VectorPath has accepted the addresses and
            // strides.
            const __m128i luma = _mm_load_si128(reinterpret_cast<const __m128i*>(y + 2 * j));
            const __m128i u = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + j));
            const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + j));
            const __m128i uv = _mm_unpacklo_epi8(u, v);
            _mm_store_si128(reinterpret_cast<__m128i*>(out + 4 * j), _mm_unpacklo_epi8(uv, luma));
            _mm_store_si128(reinterpret_cast<__m128i*>(out + 4 * j + 16), _mm_unpackhi_epi8(uv, luma));
        }
    }
    for (; j < pairs; ++j) {
        out[4 * j] = cb[j];
        out[4 * j + 1] = y[2 * j];
        out[4 * j + 2] = cr[j];
        out[4 * j + 3] = y[2 * j + 1];
    }
}

// The luma of one "2vuy" row.
void ExtractLumaRow(const uint8_t* in, uint8_t* y, int32_t pairs, bool vector)
{
    int32_t j = 0;
    if (vector) {
        for (; j + 8 <= pairs; j += 8) {
            const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(in + 4 * j));
            const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(in + 4 * j + 16));
            // In "2vuy" luma is the odd byte, the high half of each little-endian 16-bit lane, so
            // shifting by 8 isolates it and the pack joins 16 samples.
            _mm_store_si128(reinterpret_cast<__m128i*>(y + 2 * j),
                            _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
        }
    }
    for (; j < pairs; ++j) {
        y[2 * j] = in[4 * j + 1];
        y[2 * j + 1] = in[4 * j + 3];
    }
}

// The chroma of a "2vuy" row, or the average of two rows' chroma (b not null): rounding up on the vector
// path, truncating on the byte path.
void ExtractChromaRow(const uint8_t* a, const uint8_t* b, uint8_t* cb, uint8_t* cr, int32_t pairs, bool vector)
{
    int32_t j = 0;
    if (vector) {
        const __m128i low = _mm_set1_epi16(0x00FF);
        for (; j + 8 <= pairs; j += 8) {
            // Masking keeps the even bytes, and the pack leaves eight Cb Cr pairs in c, from 32
            // bytes of input.
            __m128i c = _mm_packus_epi16(_mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(a + 4 * j)), low),
                                         _mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(a + 4 * j + 16)), low));
            if (b) {
                const __m128i d =
                    _mm_packus_epi16(_mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(b + 4 * j)), low),
                                     _mm_and_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(b + 4 * j + 16)), low));
                // Averaging 100 and 101 gives 101 here but 100 in the byte loop. When pairs is not
                // a multiple of 8, both roundings occur within one row.
                c = _mm_avg_epu8(c, d);
            }
            // c holds Cb Cr pairs: split them into their planes.
            const __m128i zero = _mm_setzero_si128();
            _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + j), _mm_packus_epi16(_mm_and_si128(c, low), zero));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + j), _mm_packus_epi16(_mm_srli_epi16(c, 8), zero));
        }
    }
    for (; j < pairs; ++j) {
        if (b) {
            cb[j] = uint8_t((a[4 * j] + b[4 * j]) >> 1);
            cr[j] = uint8_t((a[4 * j + 2] + b[4 * j + 2]) >> 1);
        } else {
            cb[j] = a[4 * j];
            cr[j] = a[4 * j + 2];
        }
    }
}

// Changes line in place and only reads above. The caller must go through the lines in an order
// that leaves above unblended until it has been read.
void BlendRow(uint8_t* line, const uint8_t* above, int32_t bytes, bool vector)
{
    int32_t i = 0;
    if (vector) {
        for (; i + 16 <= bytes; i += 16) {
            const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(line + i));
            const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(above + i));
            _mm_store_si128(reinterpret_cast<__m128i*>(line + i), _mm_avg_epu8(a, b));
        }
    }
    for (; i < bytes; ++i)
        line[i] = uint8_t((line[i] + above[i]) >> 1);
}

// One answer serves the whole picture: when the first address and the stride are both multiples,
// so is the start of each row.
bool YUV420VectorPath(const uint8_t* packed, int32_t packedStride, const uint8_t* y, int32_t yStride,
                      const uint8_t* cb, int32_t cbStride, const uint8_t* cr, int32_t crStride)
{
    return Aligned(packed, 16) && Aligned(packedStride, 16) && Aligned(y, 16) && Aligned(yStride, 16) &&
           Aligned(cb, 8) && Aligned(cbStride, 8) && Aligned(cr, 8) && Aligned(crStride, 8);
}

void From2vuy(const uint8_t* in, uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t width, int32_t height,
              int32_t inStride, int32_t yStride, int32_t cbStride, int32_t crStride, bool interlaced)
{
    if (width <= 0 || height <= 0)
        return;
    // A stride of 0 or below means rows without padding. The defaults must be set before the
    // alignment test, which looks at the strides: a luma stride defaulting to 360 is not a
    // multiple of 16 and selects the byte loops.
    if (inStride <= 0)
        inStride = 2 * width;
    if (yStride <= 0)
        yStride = width;
    if (cbStride <= 0)
        cbStride = width / 2;
    if (crStride <= 0)
        crStride = width / 2;
    const bool vector = YUV420VectorPath(in, inStride, y, yStride, cb, cbStride, cr, crStride);
    // An odd width drops its last column, since only whole pixel pairs are handled.
    const int32_t pairs = width / 2;
    for (int32_t line = 0; line < height; line += 2) {
        const int32_t k = line / 2;
        const uint8_t* a = in + ptrdiff_t(line) * inStride;
        // Null on the last line of an odd height, where chroma then comes from a alone.
        const uint8_t* b = line + 1 < height ? a + inStride : nullptr;
        ExtractLumaRow(a, y + ptrdiff_t(line) * yStride, pairs, vector);
        if (b)
            ExtractLumaRow(b, y + ptrdiff_t(line + 1) * yStride, pairs, vector);
        uint8_t* cbRow = cb + ptrdiff_t(k) * cbStride;
        uint8_t* crRow = cr + ptrdiff_t(k) * crStride;
        if (!interlaced) {
            ExtractChromaRow(a, b, cbRow, crRow, pairs, vector);
        } else {
            // Odd chroma rows belong to the bottom field: without line 2k + 1, take that field's line 2k - 1.
            const uint8_t* from = (k & 1) == 0 ? a : b ? b : a - inStride;
            ExtractChromaRow(from, nullptr, cbRow, crRow, pairs, vector);
        }
    }
}

}  // namespace

void BlendLinesWithPrevious(uint8_t* base, int32_t width16, int32_t height, int32_t stride)
{
    if (width16 <= 0 || height <= 1)
        return;
    if (stride <= 0)
        stride = 2 * width16;
    const int32_t bytes = BlendBytes(width16, stride);
    const bool vector = Aligned(base, 16) && Aligned(stride, 16);
    for (int32_t line = height - 1; line >= 1; --line) {
        uint8_t* p = base + ptrdiff_t(line) * stride;
        BlendRow(p, p - stride, bytes, vector);
    }
}

// Luma is averaged with the line directly above, chroma with the line two above, which belongs to
// the same field. The first two lines have no such chroma neighbour and stay unchanged, so a
// height of 2 or less does nothing.
void Blend2vuyLinesInterlaced(uint8_t* base, int32_t width16, int32_t height, int32_t stride)
{
    if (width16 <= 0 || height <= 2)
        return;
    if (stride <= 0)
        stride = 2 * width16;
    const int32_t bytes = BlendBytes(width16, stride);
    const bool vector = Aligned(base, 16) && Aligned(stride, 16);
    const __m128i lumaMask = _mm_set1_epi16(int16_t(0xFF00));
    // From the bottom up, because both lines above must still hold their original values when they
    // are read.
    for (int32_t line = height - 1; line >= 2; --line) {
        uint8_t* p = base + ptrdiff_t(line) * stride;
        const uint8_t* above = p - stride;
        const uint8_t* twoAbove = above - stride;
        int32_t i = 0;
        if (vector) {
            for (; i + 16 <= bytes; i += 16) {
                const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(p + i));
                const __m128i luma = _mm_avg_epu8(c, _mm_load_si128(reinterpret_cast<const __m128i*>(above + i)));
                const __m128i chroma = _mm_avg_epu8(c, _mm_load_si128(reinterpret_cast<const __m128i*>(twoAbove + i)));
                // Takes the odd bytes from the luma average and the even bytes from the chroma
                // average, the same choice that the byte loop makes with i & 1.
                _mm_store_si128(reinterpret_cast<__m128i*>(p + i),
                                _mm_or_si128(_mm_and_si128(luma, lumaMask), _mm_andnot_si128(lumaMask, chroma)));
            }
        }
        for (; i < bytes; ++i)
            p[i] = uint8_t((p[i] + ((i & 1) ? above[i] : twoAbove[i])) >> 1);
    }
}

void BlendYUV420Lines(uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t width, int32_t height, int32_t yStride,
                      int32_t cbStride, int32_t crStride)
{
    // BlendLinesWithPrevious counts in 2-byte units while these planes have one byte per sample,
    // hence the halved luma width and the quartered chroma width. For a width of 720 that is 360
    // units, or 720 bytes, of luma and 180 units, or 360 bytes, of each chroma plane before
    // rounding up.
    BlendLinesWithPrevious(y, width / 2, height, yStride);
    BlendLinesWithPrevious(cb, width / 4, height / 2, cbStride);
    BlendLinesWithPrevious(cr, width / 4, height / 2, crStride);
}

void ConvertYUV420To2vuy(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out, int32_t width,
                         int32_t height, int32_t yStride, int32_t cbStride, int32_t crStride, int32_t outStride)
{
    if (width <= 0 || height <= 0)
        return;
    if (yStride <= 0)
        yStride = width;
    if (cbStride <= 0)
        cbStride = width / 2;
    if (crStride <= 0)
        crStride = width / 2;
    if (outStride <= 0)
        outStride = 2 * width;
    const bool vector = YUV420VectorPath(out, outStride, y, yStride, cb, cbStride, cr, crStride);
    for (int32_t line = 0; line < height; ++line) {
        // Two successive lines repeat the same chroma row; nothing is interpolated between rows.
        const int32_t k = line / 2;
        Interleave2vuyRow(y + ptrdiff_t(line) * yStride, cb + ptrdiff_t(k) * cbStride, cr + ptrdiff_t(k) * crStride,
                          out + ptrdiff_t(line) * outStride, width / 2, vector);
    }
}

void ConvertYUV420To2vuyInterlaced(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out,
                                   int32_t width, int32_t height, int32_t yStride, int32_t cbStride,
                                   int32_t crStride, int32_t outStride)
{
    if (width <= 0 || height <= 0)
        return;
    // Strides are used as passed, with no default for 0, so the caller must give the real distance
    // between rows.
    const bool vector = YUV420VectorPath(out, outStride, y, yStride, cb, cbStride, cr, crStride);
    for (int32_t line = 0; line < height; ++line) {
        const int32_t k = line / 2;
        int32_t row;
        if ((k & 1) == 0)
            row = (line & 1) == 0 ? k : (line + 1 < height ? k + 1 : k);
        else
            row = (line & 1) == 0 ? k - 1 : k;
        Interleave2vuyRow(y + ptrdiff_t(line) * yStride, cb + ptrdiff_t(row) * cbStride,
                          cr + ptrdiff_t(row) * crStride, out + ptrdiff_t(line) * outStride, width / 2, vector);
    }
}

void Convert2vuyToYUV420(const uint8_t* in, uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t width, int32_t height,
                         int32_t inStride, int32_t yStride, int32_t cbStride, int32_t crStride)
{
    From2vuy(in, y, cb, cr, width, height, inStride, yStride, cbStride, crStride, false);
}

void Convert2vuyToYUV420Interlaced(const uint8_t* in, uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t width,
                                   int32_t height, int32_t inStride, int32_t yStride, int32_t cbStride,
                                   int32_t crStride)
{
    From2vuy(in, y, cb, cr, width, height, inStride, yStride, cbStride, crStride, true);
}

void Convert2vuyToARGB(const uint8_t* in, uint8_t* out, int32_t width, int32_t height, int32_t inStride,
                       int32_t outStride)
{
    for (int32_t line = 0; line < height; ++line) {
        const uint8_t* s = in + ptrdiff_t(line) * inStride;
        uint8_t* d = out + ptrdiff_t(line) * outStride;
        int32_t x = 0;
        const __m128i lowBytes = _mm_set1_epi16(0x00FF);
        // Eight pixels take 16 bytes in and 32 bytes out, through unaligned loads and stores.
        for (; x + 8 <= width; x += 8, s += 16, d += 32) {
            const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            const __m128i chroma = _mm_and_si128(packed, lowBytes);   // Cb Cr Cb Cr ... as 16-bit lanes
            // Repeats lanes 0, 2, 4 and 6 so that both pixels of a pair get the same Cb; the next
            // statement does this with the odd lanes for Cr.
            const __m128i u = _mm_shufflehi_epi16(_mm_shufflelo_epi16(chroma, _MM_SHUFFLE(2, 2, 0, 0)), _MM_SHUFFLE(2, 2, 0, 0));
            const __m128i v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(chroma, _MM_SHUFFLE(3, 3, 1, 1)), _MM_SHUFFLE(3, 3, 1, 1));
            StoreRGB8(_mm_sub_epi16(_mm_srli_epi16(packed, 8), _mm_set1_epi16(16)),
                      MakeChromaTerms(_mm_sub_epi16(u, _mm_set1_epi16(128)), _mm_sub_epi16(v, _mm_set1_epi16(128))), d);
        }
        // An odd width still reads Cr from the third byte of its last group, so the input row must
        // hold that byte even though the second pixel is not written.
        for (; x < width; x += 2, s += 4, d += 8) {
            YUVToRGB(s[1], s[0], s[2], d);
            if (x + 1 < width)
                YUVToRGB(s[3], s[0], s[2], d + 4);
        }
    }
}

void ConvertYUV420ToARGB(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out, int32_t width,
                         int32_t height, int32_t yStride, int32_t cbStride, int32_t crStride, int32_t outStride)
{
    const __m128i zero = _mm_setzero_si128();
    for (int32_t line = 0; line < height; line += 2) {
        const uint8_t* u = cb + ptrdiff_t(line / 2) * cbStride;
        const uint8_t* v = cr + ptrdiff_t(line / 2) * crStride;
        // The last line of an odd height has no partner, and a second pass would go past the end
        // of the luma plane and the output.
        const int32_t lines = line + 1 < height ? 2 : 1;
        int32_t x = 0;
        // Both lines of a pair share the chroma terms of each group of 8 pixels.
        for (; x + 8 <= width; x += 8) {
            int32_t cb4, cr4;
            // Reads exactly the four chroma samples that eight pixels need, at an address of
            // arbitrary alignment.
            std::memcpy(&cb4, u + x / 2, 4);
            std::memcpy(&cr4, v + x / 2, 4);
            const __m128i u8 = _mm_unpacklo_epi8(_mm_cvtsi32_si128(cb4), zero);
            const __m128i v8 = _mm_unpacklo_epi8(_mm_cvtsi32_si128(cr4), zero);
            const ChromaTerms terms = MakeChromaTerms(_mm_sub_epi16(_mm_unpacklo_epi16(u8, u8), _mm_set1_epi16(128)),
                                                      _mm_sub_epi16(_mm_unpacklo_epi16(v8, v8), _mm_set1_epi16(128)));
            for (int32_t pass = 0; pass < lines; ++pass) {
                const uint8_t* l = y + ptrdiff_t(line + pass) * yStride + x;
                const __m128i luma = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(l)), zero);
                StoreRGB8(_mm_sub_epi16(luma, _mm_set1_epi16(16)), terms,
                          out + ptrdiff_t(line + pass) * outStride + 4 * ptrdiff_t(x));
            }
        }
        // Finishes the pixels after the last group of eight. For a width of 11, x is 8, and pixels
        // 8, 9 and 10 use chroma samples 4, 4 and 5, so an odd width needs its chroma count
        // rounded up.
        for (int32_t pass = 0; pass < lines; ++pass) {
            const uint8_t* l = y + ptrdiff_t(line + pass) * yStride;
            uint8_t* d = out + ptrdiff_t(line + pass) * outStride;
            for (int32_t i = x; i < width; ++i)
                YUVToRGB(l[i], u[i / 2], v[i / 2], d + 4 * i);
        }
    }
}

void ConvertARGBTo2vuy(const uint8_t* in, uint8_t* out, int32_t width, int32_t height, int32_t inStride,
                       int32_t outStride)
{
    for (int32_t line = 0; line < height; ++line) {
        const uint8_t* s = in + ptrdiff_t(line) * inStride;
        uint8_t* d = out + ptrdiff_t(line) * outStride;
        for (int32_t x = 0; x < width; x += 2, s += 8, d += 4) {
            // At an odd width the last pixel stands in for its missing partner. The output still
            // gets a full 4-byte group, so a width of 5 writes 12 bytes per row.
            const uint8_t* second = x + 1 < width ? s + 4 : s;
            // 256 is twice the chroma offset of 128, added before halving so that the sum is not
            // negative: two samples of -112 give 16, and two of 112 give 240.
            d[0] = uint8_t((CbOf(s) + CbOf(second) + 256) >> 1);
            d[1] = uint8_t(LumaOf(s));
            d[2] = uint8_t((CrOf(s) + CrOf(second) + 256) >> 1);
            d[3] = uint8_t(LumaOf(second));
        }
    }
}

void ConvertARGBToYUV420(const uint8_t* in, uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t width, int32_t height,
                         int32_t inStride, int32_t yStride, int32_t cbStride, int32_t crStride)
{
    for (int32_t line = 0; line < height; line += 2) {
        const uint8_t* top = in + ptrdiff_t(line) * inStride;
        const uint8_t* bottom = line + 1 < height ? top + inStride : top;
        uint8_t* yTop = y + ptrdiff_t(line) * yStride;
        uint8_t* u = cb + ptrdiff_t(line / 2) * cbStride;
        uint8_t* v = cr + ptrdiff_t(line / 2) * crStride;
        for (int32_t x = 0; x < width; x += 2) {
            // The last column or line is used twice where its neighbour does not exist, so the
            // chroma average always has four samples. Luma, in contrast, is written only for
            // pixels that exist. The chroma planes need both dimensions halved and rounded up.
            const int32_t x1 = x + 1 < width ? x + 1 : x;
            const uint8_t* p[4] = {top + 4 * x, top + 4 * x1, bottom + 4 * x, bottom + 4 * x1};
            yTop[x] = uint8_t(LumaOf(p[0]));
            if (x + 1 < width)
                yTop[x + 1] = uint8_t(LumaOf(p[1]));
            if (line + 1 < height) {
                uint8_t* yBottom = yTop + yStride;
                yBottom[x] = uint8_t(LumaOf(p[2]));
                if (x + 1 < width)
                    yBottom[x + 1] = uint8_t(LumaOf(p[3]));
            }
            // 512 is four times the offset of 128: four samples of 112 give (448 + 512) >> 2 =
            // 240.
            u[x / 2] = uint8_t((CbOf(p[0]) + CbOf(p[1]) + CbOf(p[2]) + CbOf(p[3]) + 512) >> 2);
            v[x / 2] = uint8_t((CrOf(p[0]) + CrOf(p[1]) + CrOf(p[2]) + CrOf(p[3]) + 512) >> 2);
        }
    }
}

void CopyPlaneRows(const uint8_t* source, uint8_t* destination, int32_t width, int32_t rows, int32_t sourceStride,
                   int32_t destinationStride)
{
    (void)width;
    if (rows <= 0)
        return;
    // With equal strides the rows form one block, so padding is copied too, including that of the
    // last row. Both buffers must hold rows times the stride.
    if (sourceStride == destinationStride && sourceStride > 0) {
        std::memcpy(destination, source, size_t(rows) * size_t(sourceStride));
        return;
    }
    // A stride of 0 or below leaves nothing to copy per row.
    const int32_t count = std::min(sourceStride, destinationStride);
    if (count <= 0)
        return;
    // Copies as much of each row as the smaller stride allows: from 736 to 720 that is 720 bytes
    // per row. The width does not limit it.
    for (int32_t row = 0; row < rows; ++row)
        std::memcpy(destination + ptrdiff_t(row) * destinationStride, source + ptrdiff_t(row) * sourceStride,
                    size_t(count));
}

void CopyYUV420Planes(const uint8_t* ySource, const uint8_t* cbSource, const uint8_t* crSource, uint8_t* yDest,
                      uint8_t* cbDest, uint8_t* crDest, int32_t width, int32_t rows, int32_t ySourceStride,
                      int32_t cbSourceStride, int32_t crSourceStride, int32_t yDestStride, int32_t cbDestStride,
                      int32_t crDestStride)
{
    (void)width;
    if (rows <= 0)
        return;
    // One differing stride sends the three planes through the row loop, even those whose strides
    // match.
    if (ySourceStride == yDestStride && cbSourceStride == cbDestStride && crSourceStride == crDestStride &&
        ySourceStride > 0 && cbSourceStride > 0 && crSourceStride > 0) {
        std::memcpy(yDest, ySource, size_t(rows) * size_t(ySourceStride));
        std::memcpy(cbDest, cbSource, size_t(rows) * size_t(cbSourceStride) / 2);
        std::memcpy(crDest, crSource, size_t(rows) * size_t(crSourceStride) / 2);
        return;
    }
    const int32_t yCount = std::min(ySourceStride, yDestStride);
    const int32_t cbCount = std::min(cbSourceStride, cbDestStride);
    const int32_t crCount = std::min(crSourceStride, crDestStride);
    for (int32_t line = 0; line < rows; line += 2) {
        const int32_t k = line / 2;
        // The count is checked before the copy because a negative one would become a huge size_t.
        // A plane without a usable stride is skipped while the others are still copied.
        for (int32_t pass = 0; pass < 2 && line + pass < rows && yCount > 0; ++pass)
            std::memcpy(yDest + ptrdiff_t(line + pass) * yDestStride, ySource + ptrdiff_t(line + pass) * ySourceStride,
                        size_t(yCount));
        if (cbCount > 0)
            std::memcpy(cbDest + ptrdiff_t(k) * cbDestStride, cbSource + ptrdiff_t(k) * cbSourceStride, size_t(cbCount));
        if (crCount > 0)
            std::memcpy(crDest + ptrdiff_t(k) * crDestStride, crSource + ptrdiff_t(k) * crSourceStride, size_t(crCount));
    }
}

void FillBlack(uint8_t* buffer, int32_t byteCount, OSType pixelFormat)
{
    if (!buffer || byteCount <= 0)
        return;
    if (pixelFormat == FourCC("2vuy") || pixelFormat == FourCC("yuvs")) {
        const bool chromaFirst = pixelFormat == FourCC("2vuy");
        // Writes luma 16 and chroma 128 in the byte order of the format. The last byte of an odd
        // count is left untouched.
        for (int32_t i = 0; i + 1 < byteCount; i += 2) {
            buffer[i] = chromaFirst ? 0x80 : 0x10;
            buffer[i + 1] = chromaFirst ? 0x10 : 0x80;
        }
    } else if (pixelFormat == FourCC("y420")) {
        // Assumes planes without gaps, luma taking two thirds: 460800 bytes split into 307200 of
        // luma and 153600 of chroma. The 64-bit product prevents overflow when byteCount is above
        // 1073741823.
        const int32_t luma = int32_t(int64_t(byteCount) * 2 / 3);
        std::memset(buffer, 16, size_t(luma));
        std::memset(buffer + luma, 128, size_t(byteCount / 3));
    } else {
        std::memset(buffer, 0, size_t(byteCount));
    }
}

void DuplicateEvenLines(uint8_t* base, int32_t width, int32_t height, int32_t stride)
{
    if (width <= 0)
        return;
    // Width counts 2-byte pixels. The last line of an odd height has no line after it and is not
    // copied.
    for (int32_t line = 0; line + 1 < height; line += 2)
        std::memmove(base + ptrdiff_t(line + 1) * stride, base + ptrdiff_t(line) * stride, size_t(2) * size_t(width));
}

void KeepTopField2vuy(uint8_t* base, int32_t width, int32_t height, int32_t stride)
{
    if (width <= 0 || height <= 0)
        return;
    const size_t bytes = size_t(2) * size_t(width);
    auto line = [&](int32_t n) { return base + ptrdiff_t(n) * stride; };
    int32_t first = 0;
    for (; first + 4 <= height; first += 4) {
        const uint8_t* top = line(first);
        // The next group's first line is still original, as groups are handled in ascending order
        // and their first lines are never written. Without a next group, top is averaged with
        // itself, which gives its own chroma back.
        const uint8_t* next = first + 4 < height ? line(first + 4) : top;
        std::memmove(line(first + 1), top, bytes);
        uint8_t* third = line(first + 2);
        for (size_t i = 0; i < bytes; i += 2)
            third[i] = uint8_t((top[i] + next[i]) >> 1);
        std::memmove(line(first + 3), third, bytes);
    }
    // Up to three lines remain. A single one stays as it is, a second becomes a copy of the first,
    // and a third keeps its luma and takes the chroma of the first, having no later line to
    // average with.
    const int32_t left = height - first;
    if (left >= 2)
        std::memmove(line(first + 1), line(first), bytes);
    if (left == 3) {
        uint8_t* third = line(first + 2);
        const uint8_t* top = line(first);
        for (size_t i = 0; i < bytes; i += 2)
            third[i] = top[i];
    }
}
