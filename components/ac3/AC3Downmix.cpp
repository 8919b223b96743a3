// Downmix matrix, dynamic-range gains, rematrixing, inverse transform, mixing and output.
#include "AC3BlockDecoder.h"

#include "AC3Tables.h"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <immintrin.h>
#endif

using namespace ac3tables;

namespace {

constexpr double kR = 0.707106781;
constexpr double kElevenDb = 0.229156494140625;
enum { L = 0, C = 1, R = 2, LS = 3, RS = 4, LFE = 5 };

bool Has(int acmod, int slot) {
    for (int8_t s : kSlotsOfMode[acmod])
        if (s == slot) return true;
    return false;
}

// Lo/Ro (and its Annex D form) into L and R.
void LoRo(const AC3BlockDecoder* d, double m[6][6]) {
    const int a = d->acmod;
    const double clmix = kCenterMixLevel[d->cmixlev & 3], slmix = kSurroundMixLevel[d->surmixlev & 3];
    if (a == 1) {
        m[L][C] = m[R][C] = kR;
        return;
    }
    const bool three = kFrontOfMode[a] == 3;
    double g = 1, cl = clmix, s = slmix;
    if (d->xbsi1Read) {
        s = kExtendedMixLevel[d->lorosurmixlev & 7];
        if (three) {
            g = kExtendedFrontScale[d->lorocmixlev & 7];
            cl = kExtendedMixLevel[d->lorocmixlev & 7];
        }
    }
    m[L][L] = m[R][R] = g;
    if (three) m[L][C] = m[R][C] = g * cl;
    if (kRearOfMode[a] == 1) m[L][LS] = m[R][LS] = g * s * kR;
    if (kRearOfMode[a] == 2) {
        m[L][LS] = g * s;
        m[R][RS] = g * s;
    }
}

// Lt/Rt (and its Annex D form) into L and R.
void LtRt(const AC3BlockDecoder* d, double m[6][6]) {
    const int a = d->acmod;
    if (a == 1) {
        m[L][C] = m[R][C] = kR;
        return;
    }
    const bool three = kFrontOfMode[a] == 3;
    double g = 1, cl = kR, s = kR;
    if (d->xbsi1Read) {
        s = kExtendedMixLevel[d->ltrtsurmixlev & 7];
        if (three) {
            g = kExtendedFrontScale[d->ltrtcmixlev & 7];
            cl = kExtendedMixLevel[d->ltrtcmixlev & 7];
        }
    }
    m[L][L] = m[R][R] = g;
    if (three) m[L][C] = m[R][C] = g * cl;
    if (kRearOfMode[a] == 1) {
        m[L][LS] = -g * s;
        m[R][LS] = g * s;
    }
    if (kRearOfMode[a] == 2) {
        m[L][LS] = m[L][RS] = -g * s;
        m[R][LS] = m[R][RS] = g * s;
    }
}

void DualMono(const AC3BlockDecoder* d, int mode, double m[6][6]) {
    const int fronts = kFrontOfMode[mode], dual = d->dualMode;
    auto one = [&] {
        if (dual == 1) m[C][L] = 1;
        else if (dual == 2) m[C][R] = 1;
        else m[C][L] = m[C][R] = 0.5;
    };
    auto two = [&] {
        switch (dual) {
        case 0: m[L][L] = m[R][R] = 1; break;
        case 1: m[L][L] = m[R][L] = 0.5; break;
        case 2: m[L][R] = m[R][R] = 0.5; break;
        default: m[L][L] = m[L][R] = m[R][L] = m[R][R] = 0.5; break;
        }
    };
    if (fronts == 1) one();
    else if (fronts == 2) two();
    else if (dual == 0) two();
    else one();
}

void Normal(const AC3BlockDecoder* d, int mode, double m[6][6]) {
    const int a = d->acmod;
    const double clmix = kCenterMixLevel[d->cmixlev & 3], slmix = kSurroundMixLevel[d->surmixlev & 3];
    const int inFront = kFrontOfMode[a], inRear = kRearOfMode[a];
    switch (mode) {
    case 0: LtRt(d, m); return;
    case 2: LoRo(d, m); return;
    case 1:
        if (a == 1) m[C][C] = 1;
        if (inFront >= 2) m[C][L] = m[C][R] = 0.5;
        if (inFront == 3) m[C][C] = clmix * 0.5;
        if (inRear == 1) m[C][LS] = slmix * 0.5;
        if (inRear == 2) m[C][LS] = m[C][RS] = slmix * 0.5;
        return;
    default: break;
    }
    const int outFront = kFrontOfMode[mode], outRear = kRearOfMode[mode];
    if (outFront == 2) {
        if (a == 1) m[L][C] = m[R][C] = kR;
        if (inFront >= 2) m[L][L] = m[R][R] = 1;
        if (inFront == 3) m[L][C] = m[R][C] = clmix;
    } else {
        for (int slot : {L, C, R})
            if (Has(a, slot)) m[slot][slot] = 1;
    }
    if (outRear == 0) {
        if (inRear == 1) m[L][LS] = m[R][LS] = slmix * kR;
        if (inRear == 2) {
            m[L][LS] = slmix;
            m[R][RS] = slmix;
        }
    } else if (outRear == 1) {
        if (inRear == 1) m[LS][LS] = 1;
        if (inRear == 2) m[LS][LS] = m[LS][RS] = slmix;
    } else {
        if (inRear == 1) m[LS][LS] = m[RS][LS] = kR;
        if (inRear == 2) {
            m[LS][LS] = 1;
            m[RS][RS] = 1;
        }
    }
}

void Karaoke(const AC3BlockDecoder* d, int mode, double m[6][6]) {
    const int a = d->acmod;
    const double clmix = kCenterMixLevel[d->cmixlev & 3], slmix = kSurroundMixLevel[d->surmixlev & 3];
    const bool hasC = Has(a, C), hasS = kRearOfMode[a] == 1, hasLsRs = kRearOfMode[a] == 2;
    const int outFront = kFrontOfMode[mode];
    if (d->karaoke) {
        const double* k = d->karaoke;  // vocal 1 (slot 3), vocal 2 (slot 4), melody (slot 1): level, pan
        const int slots[3] = {LS, RS, C};
        const double pi = 3.14159265358;
        if (mode == 1) {
            m[C][L] = m[C][R] = kR;
            m[C][C] = k[4];
            m[C][LS] = k[0] * kR;
            m[C][RS] = k[2] * kR;
        } else if (outFront == 2) {
            m[L][L] = m[R][R] = 1;
            for (int i = 0; i < 3; ++i) {
                const double level = k[2 * i], pan = k[2 * i + 1];
                m[L][slots[i]] = level * std::cos((1 - pan) * pi / 4);
                m[R][slots[i]] = level * std::cos((1 + pan) * pi / 4);
            }
        } else {
            m[L][L] = m[R][R] = 1;
            for (int i = 0; i < 3; ++i) {
                const double level = k[2 * i], pan = k[2 * i + 1];
                if (pan < 0) {
                    m[C][slots[i]] = level * std::cos(pan * pi / 2);
                    m[R][slots[i]] = level * std::cos((pan + 1) * pi / 2);
                } else {
                    m[L][slots[i]] = level * std::cos((1 - pan) * pi / 2);
                    m[C][slots[i]] = level * std::cos(pan * pi / 2);
                }
            }
        }
        for (int col = 0; col < 6; ++col)
            if (!Has(a, col))
                for (int row = 0; row < 6; ++row) m[row][col] = 0;
        return;
    }
    if (mode == 1) {
        m[C][L] = m[C][R] = kR;
        if (hasC) m[C][C] = clmix * kR * 2;
        if (hasS) m[C][LS] = slmix * kR;
        if (hasLsRs) m[C][LS] = m[C][RS] = slmix * kR;
    } else if (mode == 0) {
        double g = 1, cl = clmix, s = slmix;
        if (d->xbsi1Read) {
            g = kExtendedFrontScale[d->ltrtcmixlev & 7];
            cl = kExtendedMixLevel[d->ltrtcmixlev & 7];
            s = kExtendedMixLevel[d->ltrtsurmixlev & 7];
        }
        m[L][L] = m[R][R] = g;
        if (hasC) m[L][C] = m[R][C] = g * cl;
        if (hasS) {
            m[L][LS] = -g * s * kR;
            m[R][LS] = g * s * kR;
        }
        if (hasLsRs) {
            m[L][LS] = -g * s;
            m[R][RS] = g * s;
        }
    } else if (mode == 2) {
        LoRo(d, m);
    } else if (outFront == 3) {
        m[L][L] = m[C][C] = m[R][R] = 1;
        if (!hasC) m[C][C] = 0;
        if (hasS) m[C][LS] = slmix;
        if (hasLsRs) {
            m[L][LS] = slmix;
            m[R][RS] = slmix;
        }
    }
}

double LogGain(const AC3BlockDecoder* d, int16_t dyn, int16_t cpre, int16_t cpr) {
    const double c = dyn / 32768.0;
    switch (d->compMode) {
    case 0:
    case 1: {
        double x = c <= 0 ? c * d->cutScale : c * d->boostScale;
        if (d->overload) x -= kElevenDb;
        return x;
    }
    case 2:
        if (c > 0) return c * d->boostScale;
        return d->overload ? c : c * d->cutScale;
    default:
        if (cpre) return (cpr != 0 ? cpr / 32768.0 : c) + kElevenDb;
        return d->overload ? c - kElevenDb : c;
    }
}

// 2^-n for the small non-negative n of the gain ranges.
inline double InversePow2(int n) { return 1.0 / double(1 << (n & 7)); }

// Single-precision copies of the transform's twiddles: the transform runs in float, whose rounding
// (about -130 dB) stays far below the decoded signal's own, and twice as many lanes fit a vector.
struct alignas(32) FloatTwiddles {
    float preCos512[128], preSin512[128];
    float preCos256[64], preSin256[64];
    float stage[5][2][64];
    float window2[4][64];  // the window's E, F, G, H runs, times the output's factor 2 (exact)
};

const FloatTwiddles& Twiddles() {
    static const FloatTwiddles sTwiddles = [] {
        const TransformTables& t = Transform();
        FloatTwiddles f{};
        for (int k = 0; k < 128; ++k) {
            f.preCos512[k] = float(t.preCos512[k]);
            f.preSin512[k] = float(t.preSin512[k]);
        }
        for (int k = 0; k < 64; ++k) {
            f.preCos256[k] = float(t.preCos256[k]);
            f.preSin256[k] = float(t.preSin256[k]);
        }
        for (int s = 0; s < 5; ++s)
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < 64; ++k) f.stage[s][c][k] = float(t.stageTwiddle[s][c][k]);
        for (int n = 0; n < 64; ++n) {
            f.window2[0][n] = float(2 * t.windowE[n]);
            f.window2[1][n] = float(2 * t.windowF[n]);
            f.window2[2][n] = float(2 * t.windowG[n]);
            f.window2[3][n] = float(2 * t.windowH[n]);
        }
        return f;
    }();
    return sTwiddles;
}

// The stages of sizes 8 to 2^bits of an in-place inverse complex FFT (e^{+j}).
void InverseFftStages(float* __restrict re, float* __restrict im, int bits, const FloatTwiddles& t);

// In-place inverse complex FFT (e^{+j}) of 2^bits points (bits 6 or 7), input in bit-reversed order.
void InverseFft(float* __restrict re, float* __restrict im, int bits, const FloatTwiddles& t) {
    const int n = 1 << bits;
    // Sizes 2 and 4 together: the twiddles are 1 and j.
    for (int i = 0; i < n; i += 4) {
        const float t0r = re[i] + re[i + 1], t0i = im[i] + im[i + 1];
        const float t1r = re[i] - re[i + 1], t1i = im[i] - im[i + 1];
        const float t2r = re[i + 2] + re[i + 3], t2i = im[i + 2] + im[i + 3];
        const float t3r = re[i + 2] - re[i + 3], t3i = im[i + 2] - im[i + 3];
        re[i] = t0r + t2r;
        im[i] = t0i + t2i;
        re[i + 2] = t0r - t2r;
        im[i + 2] = t0i - t2i;
        re[i + 1] = t1r - t3i;
        im[i + 1] = t1i + t3r;
        re[i + 3] = t1r + t3i;
        im[i + 3] = t1i - t3r;
    }
    InverseFftStages(re, im, bits, t);
}

#ifdef __SSE2__
// Four butterflies of a radix-2 stage; the operations of the scalar form, so its values.
inline void Butterflies4(float* ar, float* ai, float* br, float* bi, __m128 wc, __m128 ws) {
    const __m128 vbr = _mm_load_ps(br), vbi = _mm_load_ps(bi);
    const __m128 xr = _mm_sub_ps(_mm_mul_ps(vbr, wc), _mm_mul_ps(vbi, ws));
    const __m128 xi = _mm_add_ps(_mm_mul_ps(vbr, ws), _mm_mul_ps(vbi, wc));
    const __m128 var = _mm_load_ps(ar), vai = _mm_load_ps(ai);
    _mm_store_ps(br, _mm_sub_ps(var, xr));
    _mm_store_ps(bi, _mm_sub_ps(vai, xi));
    _mm_store_ps(ar, _mm_add_ps(var, xr));
    _mm_store_ps(ai, _mm_add_ps(vai, xi));
}

// Eight at a time where the processor has AVX. Without FMA, so that every product is rounded as in
// the four-lane form and the output does not depend on the processor.
[[gnu::target("avx")]] void InverseFftStagesAvx(float* re, float* im, int bits, const FloatTwiddles& t) {
    const int n = 1 << bits;
    {
        const __m128 wc = _mm_load_ps(t.stage[0][0]), ws = _mm_load_ps(t.stage[0][1]);
        for (int start = 0; start < n; start += 8) Butterflies4(re + start, im + start, re + start + 4, im + start + 4, wc, ws);
    }
    for (int stage = 1, size = 16; size <= n; ++stage, size <<= 1) {
        const int half = size >> 1;
        for (int start = 0; start < n; start += size) {
            float* ar = re + start;
            float* ai = im + start;
            float* br = ar + half;
            float* bi = ai + half;
            for (int k = 0; k < half; k += 8) {
                const __m256 wc = _mm256_load_ps(t.stage[stage][0] + k), ws = _mm256_load_ps(t.stage[stage][1] + k);
                const __m256 vbr = _mm256_load_ps(br + k), vbi = _mm256_load_ps(bi + k);
                const __m256 xr = _mm256_sub_ps(_mm256_mul_ps(vbr, wc), _mm256_mul_ps(vbi, ws));
                const __m256 xi = _mm256_add_ps(_mm256_mul_ps(vbr, ws), _mm256_mul_ps(vbi, wc));
                const __m256 var = _mm256_load_ps(ar + k), vai = _mm256_load_ps(ai + k);
                _mm256_store_ps(br + k, _mm256_sub_ps(var, xr));
                _mm256_store_ps(bi + k, _mm256_sub_ps(vai, xi));
                _mm256_store_ps(ar + k, _mm256_add_ps(var, xr));
                _mm256_store_ps(ai + k, _mm256_add_ps(vai, xi));
            }
        }
    }
}

void InverseFftStagesSse(float* re, float* im, int bits, const FloatTwiddles& t) {
    const int n = 1 << bits;
    {
        const __m128 wc = _mm_load_ps(t.stage[0][0]), ws = _mm_load_ps(t.stage[0][1]);
        for (int start = 0; start < n; start += 8) Butterflies4(re + start, im + start, re + start + 4, im + start + 4, wc, ws);
    }
    for (int stage = 1, size = 16; size <= n; ++stage, size <<= 1) {
        const int half = size >> 1;
        for (int start = 0; start < n; start += size)
            for (int k = 0; k < half; k += 4)
                Butterflies4(re + start + k, im + start + k, re + start + half + k, im + start + half + k,
                             _mm_load_ps(t.stage[stage][0] + k), _mm_load_ps(t.stage[stage][1] + k));
    }
}

const bool kHasAvx = [] {
    __builtin_cpu_init();  // this may run before the library's own constructors
    return __builtin_cpu_supports("avx") != 0;
}();
#endif

// The arrays are 32-byte aligned.
void InverseFftStages(float* __restrict re, float* __restrict im, int bits, const FloatTwiddles& t) {
#ifdef __SSE2__
    if (kHasAvx) InverseFftStagesAvx(re, im, bits, t);
    else InverseFftStagesSse(re, im, bits, t);
#else
    const int n = 1 << bits;
    for (int stage = 0, size = 8; size <= n; ++stage, size <<= 1) {
        const int half = size >> 1;
        const float* wc = t.stage[stage][0];
        const float* ws = t.stage[stage][1];
        for (int start = 0; start < n; start += size) {
            float* ar = re + start;
            float* ai = im + start;
            float* br = ar + half;
            float* bi = ai + half;
            for (int k = 0; k < half; ++k) {
                const float xr = br[k] * wc[k] - bi[k] * ws[k];
                const float xi = br[k] * ws[k] + bi[k] * wc[k];
                br[k] = ar[k] - xr;
                bi[k] = ai[k] - xi;
                ar[k] += xr;
                ai[k] += xi;
            }
        }
    }
#endif
}

// Transforms 256 coefficients into the canonical 256-value form: A1, A2 (first half of the windowed
// output), B1, B2 (second half).
void InverseTransform(const float* __restrict X, bool shortBlocks, float* __restrict out) {
    const TransformTables& tt = Transform();
    const FloatTwiddles& t = Twiddles();
    float* a1 = out;
    float* a2 = out + 64;
    float* b1 = out + 128;
    float* b2 = out + 192;
    if (!shortBlocks) {
        // The pre-twiddle in natural order, where it vectorises, then the bit-reversed placement.
        alignas(32) float zr[128], zi[128], pr[128], pi[128];
        int k0 = 0;
#ifdef __SSE2__
        // Four at a time: the even inputs ascending, the odd ones descending.
        for (; k0 < 128; k0 += 4) {
            const __m128 xi = _mm_shuffle_ps(_mm_loadu_ps(X + 2 * k0), _mm_loadu_ps(X + 2 * k0 + 4),
                                             _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 xr = _mm_shuffle_ps(_mm_loadu_ps(X + 252 - 2 * k0), _mm_loadu_ps(X + 248 - 2 * k0),
                                             _MM_SHUFFLE(1, 3, 1, 3));
            const __m128 c = _mm_loadu_ps(t.preCos512 + k0), s = _mm_loadu_ps(t.preSin512 + k0);
            _mm_store_ps(pr + k0, _mm_sub_ps(_mm_mul_ps(xr, c), _mm_mul_ps(xi, s)));
            _mm_store_ps(pi + k0, _mm_add_ps(_mm_mul_ps(xr, s), _mm_mul_ps(xi, c)));
        }
#endif
        for (int k = k0; k < 128; ++k) {
            const float xr = X[255 - 2 * k], xi = X[2 * k], c = t.preCos512[k], s = t.preSin512[k];
            pr[k] = xr * c - xi * s;
            pi[k] = xr * s + xi * c;
        }
#ifdef __SSE2__
        // The bit-reversed placement and the stages of sizes 2 and 4 together, four groups of four at a
        // time: group g takes inputs r, r + 64, r + 32 and r + 96 (r the reversal of g's five bits) and its
        // outputs go to 4g, the reversal of r. The same operations as the scalar stage, so the same values.
        for (int m = 0; m < 32; m += 4) {
            const __m128 x0r = _mm_load_ps(pr + m), x1r = _mm_load_ps(pr + m + 64);
            const __m128 x2r = _mm_load_ps(pr + m + 32), x3r = _mm_load_ps(pr + m + 96);
            const __m128 x0i = _mm_load_ps(pi + m), x1i = _mm_load_ps(pi + m + 64);
            const __m128 x2i = _mm_load_ps(pi + m + 32), x3i = _mm_load_ps(pi + m + 96);
            const __m128 t0r = _mm_add_ps(x0r, x1r), t0i = _mm_add_ps(x0i, x1i);
            const __m128 t1r = _mm_sub_ps(x0r, x1r), t1i = _mm_sub_ps(x0i, x1i);
            const __m128 t2r = _mm_add_ps(x2r, x3r), t2i = _mm_add_ps(x2i, x3i);
            const __m128 t3r = _mm_sub_ps(x2r, x3r), t3i = _mm_sub_ps(x2i, x3i);
            __m128 o0r = _mm_add_ps(t0r, t2r), o0i = _mm_add_ps(t0i, t2i);
            __m128 o2r = _mm_sub_ps(t0r, t2r), o2i = _mm_sub_ps(t0i, t2i);
            __m128 o1r = _mm_sub_ps(t1r, t3i), o1i = _mm_add_ps(t1i, t3r);
            __m128 o3r = _mm_add_ps(t1r, t3i), o3i = _mm_sub_ps(t1i, t3r);
            _MM_TRANSPOSE4_PS(o0r, o1r, o2r, o3r);
            _MM_TRANSPOSE4_PS(o0i, o1i, o2i, o3i);
            const uint8_t* to = tt.bitReverse128 + m;
            _mm_store_ps(zr + to[0], o0r);
            _mm_store_ps(zr + to[1], o1r);
            _mm_store_ps(zr + to[2], o2r);
            _mm_store_ps(zr + to[3], o3r);
            _mm_store_ps(zi + to[0], o0i);
            _mm_store_ps(zi + to[1], o1i);
            _mm_store_ps(zi + to[2], o2i);
            _mm_store_ps(zi + to[3], o3i);
        }
        InverseFftStages(zr, zi, 7, t);
#else
        for (int k = 0; k < 128; ++k) {
            const int j = tt.bitReverse128[k];
            zr[j] = pr[k];
            zi[j] = pi[k];
        }
        InverseFft(zr, zi, 7, t);
#endif
        for (int n = 0; n < 64; ++n) {
            const float c = t.preCos512[n], s = t.preSin512[n];
            a2[n] = zr[n] * c - zi[n] * s;
            b2[n] = zr[n] * s + zi[n] * c;
        }
        for (int n = 64; n < 128; ++n) {
            const float c = t.preCos512[n], s = t.preSin512[n];
            b1[n - 64] = zr[n] * c - zi[n] * s;
            a1[n - 64] = zr[n] * s + zi[n] * c;
        }
    } else {
        for (int half = 0; half < 2; ++half) {
            alignas(32) float zr[64], zi[64];
            for (int k = 0; k < 64; ++k) {
                const float xr = X[2 * (127 - 2 * k) + half], xi = X[2 * (2 * k) + half];
                const float c = t.preCos256[k], s = t.preSin256[k];
                const int j = tt.bitReverse64[k];
                zr[j] = xr * c - xi * s;
                zi[j] = xr * s + xi * c;
            }
            InverseFft(zr, zi, 6, t);
            float* re = half == 0 ? a2 : b1;
            float* im = half == 0 ? a1 : b2;
            for (int n = 0; n < 64; ++n) {
                const float c = t.preCos256[n], s = t.preSin256[n];
                re[n] = zr[n] * c - zi[n] * s;
                im[n] = zr[n] * s + zi[n] * c;
            }
        }
    }
}

// The accumulators and the channel coefficients are distinct arrays of the context.
#ifdef __SSE2__
// Eight lanes where the processor has AVX (no FMA: each product rounds as in the scalar form).
[[gnu::target("avx")]] void ScaleIntoAvx(float* __restrict acc, const float* __restrict coef, float scale, int count) {
    int n = 0;
    const __m256 s = _mm256_set1_ps(scale);
    for (; n + 8 <= count; n += 8) _mm256_storeu_ps(acc + n, _mm256_mul_ps(s, _mm256_loadu_ps(coef + n)));
    for (; n < count; ++n) acc[n] = scale * coef[n];
}
[[gnu::target("avx")]] void AddScaledAvx(float* __restrict acc, const float* __restrict coef, float scale, int count) {
    int n = 0;
    const __m256 s = _mm256_set1_ps(scale);
    for (; n + 8 <= count; n += 8)
        _mm256_storeu_ps(acc + n, _mm256_add_ps(_mm256_loadu_ps(acc + n), _mm256_mul_ps(s, _mm256_loadu_ps(coef + n))));
    for (; n < count; ++n) acc[n] += scale * coef[n];
}
#endif
void ScaleInto(float* __restrict acc, const float* __restrict coef, float scale, int count) {
#ifdef __SSE2__
    if (kHasAvx) return ScaleIntoAvx(acc, coef, scale, count);
#endif
    for (int n = 0; n < count; ++n) acc[n] = scale * coef[n];
}
void AddScaled(float* __restrict acc, const float* __restrict coef, float scale, int count) {
#ifdef __SSE2__
    if (kHasAvx) return AddScaledAvx(acc, coef, scale, count);
#endif
    for (int n = 0; n < count; ++n) acc[n] += scale * coef[n];
}

// Adds input channel inSlot's coefficients, scaled by its downmix coefficients, into the output slots'
// coefficient accumulators of its transform length.
void Mix(AC3BlockDecoder* d, int inSlot, int gainRange, bool shortBlocks, const float* coef, int last) {
    const int mode = d->outputMode;
    const int count = kChannelsOfMode[mode];
    const int len = shortBlocks ? 1 : 0;
    for (int i = 0; i <= count; ++i) {
        int outSlot;
        if (i < count) outSlot = kSlotsOfMode[mode][i];
        else if (d->outputLfe) outSlot = LFE;
        else break;
        const double k = d->mixMatrix[outSlot][inSlot];
        if (k == 0) continue;
        const float scale = float(k * InversePow2(gainRange));
        float* __restrict acc = d->mixCoef[outSlot][len];
        if (!d->mixUsed[outSlot][len]) {
            ScaleInto(acc, coef, scale, last);
            std::memset(acc + last, 0, size_t(256 - last) * sizeof(float));
            d->mixUsed[outSlot][len] = 1;
        } else {
            AddScaled(acc, coef, scale, last);
        }
    }
}

// Transforms each output slot's mixed coefficients into its accumulator.
void TransformOutputs(AC3BlockDecoder* d) {
    alignas(32) float transformed[256];
    for (int slot = 0; slot < 6; ++slot) {
        for (int len = 0; len < 2; ++len) {
            if (!d->mixUsed[slot][len]) continue;
            float* acc = d->accumulator[slot];
            if (!d->received[slot]) {
                InverseTransform(d->mixCoef[slot][len], len == 1, acc);
                d->received[slot] = 1;
            } else {
                InverseTransform(d->mixCoef[slot][len], len == 1, transformed);
                for (int n = 0; n < 256; ++n) acc[n] += transformed[n];
            }
        }
    }
}

void Rematrix(AC3BlockDecoder* d) {
    static constexpr int kBands[5] = {13, 25, 37, 61, 253};
    const int limit = std::min(d->endmant[0], d->endmant[1]);
    for (int b = 0; b < d->nrematbd && b < 4; ++b) {
        if (!d->rematflg[b]) continue;
        const int end = std::min(kBands[b + 1], limit);
        for (int bin = kBands[b]; bin < end; ++bin) {
            const float l = d->coef[0][bin], r = d->coef[1][bin];
            d->coef[0][bin] = l + r;
            d->coef[1][bin] = l - r;
        }
    }
}

}  // namespace

double DSPlimit(AC3BlockDecoder* d, double x) {
    if (x > 0.999999999) {
        if (x > 1) ac3_error(d, "DSPlimit: positive limiting occurred", 0);
        return 0.999999999;
    }
    if (x < -1) {
        ac3_error(d, "DSPlimit: negative limiting occurred", 0);
        return -1;
    }
    return x;
}

void ac3_downmix_setup(AC3BlockDecoder* d) {
    double (*m)[6] = d->mixMatrix;
    const int mode = d->effectiveMode;
    if (d->matrix) {
        std::memcpy(m, d->matrix, sizeof d->mixMatrix);
    } else {
        std::memset(m, 0, sizeof d->mixMatrix);
        if (d->acmod == 0) DualMono(d, mode, m);
        else if (d->karaokeFlag) Karaoke(d, mode, m);
        else Normal(d, mode, m);
        if (d->lfeon && d->outputLfe) m[LFE][LFE] = 1;
    }
    d->overload = int16_t(d->karaokeFlag && !d->matrix);
    for (int row = 0; row < 6; ++row) {
        double sum = 0;
        for (int col = 0; col < 6; ++col) sum += std::fabs(m[row][col]);
        if (sum > 1.0) d->overload = 1;
    }
    d->logGain1 = LogGain(d, d->dynrng, d->compre, d->compr);
    d->logGain2 = LogGain(d, d->dynrng2, d->compr2e, d->compr2);
}

void ac3_decode_channels(AC3BlockDecoder* d) {
    const int nf = d->nfchans;
    const int8_t* slots = kSlotsOfMode[d->acmod & 7];
    std::memset(d->mixUsed, 0, sizeof d->mixUsed);
    if (d->acmod == 2 && d->rematAny) {
        DecodeFullChannel(d, 0);
        DecodeFullChannel(d, 1);
        Rematrix(d);
        for (int ch = 0; ch < 2; ++ch)
            Mix(d, slots[ch], d->adjGainRange[ch], d->blksw[ch], d->coef[ch], d->lastBin[ch]);
    } else {
        for (int ch = 0; ch < nf; ++ch) {
            DecodeFullChannel(d, ch);
            Mix(d, slots[ch], d->adjGainRange[ch], d->blksw[ch], d->coef[ch], d->lastBin[ch]);
        }
    }
    if (d->lfeon) {
        DecodeLfe(d);
        Mix(d, LFE, d->adjGainRange[5], false, d->coef[5], 7);
    }
    TransformOutputs(d);
}

namespace {

// The limiter over a run, widened to double on the way.
void LimitToDouble(const float* __restrict in, double* __restrict out, int count) {
    int i = 0;
#ifdef __SSE2__
    // max(-1, x) and min(c, x) return x when it is a NaN, as the scalar form below does.
    const __m128d low = _mm_set1_pd(-1.0), high = _mm_set1_pd(0.999999999);
    for (; i + 4 <= count; i += 4) {
        const __m128 v = _mm_loadu_ps(in + i);
        const __m128d lo = _mm_cvtps_pd(v), hi = _mm_cvtps_pd(_mm_movehl_ps(v, v));
        _mm_storeu_pd(out + i, _mm_min_pd(high, _mm_max_pd(low, lo)));
        _mm_storeu_pd(out + i + 2, _mm_min_pd(high, _mm_max_pd(low, hi)));
    }
#endif
    for (; i < count; ++i) {
        double x = in[i];
        x = x < -1.0 ? -1.0 : x;
        out[i] = x > 0.999999999 ? 0.999999999 : x;
    }
}

#ifndef __SSE2__
// The limiter in float, in place: -1 to 1 (a NaN passes through). With SSE2 it runs inside the window.
void LimitFloat(float* v, int count) {
    for (int i = 0; i < count; ++i) {
        float x = v[i];
        x = x < -1.0f ? -1.0f : x;
        v[i] = x > 1.0f ? 1.0f : x;
    }
}
#endif

// The four windowed runs of this block's first half (A1, A2) overlapped with the previous block's second
// half (B1, B2).
void Window(const float* __restrict a1, const float* __restrict a2, const float* __restrict b1,
            const float* __restrict b2, const float (&w)[4][64], float (*__restrict yf)[64]) {
    for (int n = 0; n < 64; ++n) {
        yf[0][n] = -a1[n] * w[0][n] - b1[n] * w[1][n];
        yf[1][n] = a1[n] * w[1][n] - b1[n] * w[0][n];
        yf[2][n] = a2[n] * w[2][n] + b2[n] * w[3][n];
        yf[3][n] = -a2[n] * w[3][n] + b2[n] * w[2][n];
    }
}

#ifdef __SSE2__
// Window, then the float limiter -1 to 1, in one pass. max(-1, x) and min(1, x) return x when it is a NaN,
// as the scalar limiter does; the same operations in the same order as Window, so the same values.
void WindowLimitFloat(const float* __restrict a1, const float* __restrict a2, const float* __restrict b1,
                      const float* __restrict b2, const float (&w)[4][64], float (*__restrict yf)[64]) {
    const __m128 low = _mm_set1_ps(-1.0f), high = _mm_set1_ps(1.0f), sign = _mm_set1_ps(-0.0f);
    auto limit = [&](__m128 v) { return _mm_min_ps(high, _mm_max_ps(low, v)); };
    for (int n = 0; n < 64; n += 4) {
        const __m128 x1 = _mm_loadu_ps(a1 + n), x2 = _mm_loadu_ps(a2 + n);
        const __m128 y1 = _mm_loadu_ps(b1 + n), y2 = _mm_loadu_ps(b2 + n);
        const __m128 w0 = _mm_loadu_ps(w[0] + n), w1 = _mm_loadu_ps(w[1] + n);
        const __m128 w2 = _mm_loadu_ps(w[2] + n), w3 = _mm_loadu_ps(w[3] + n);
        _mm_store_ps(yf[0] + n, limit(_mm_sub_ps(_mm_mul_ps(_mm_xor_ps(x1, sign), w0), _mm_mul_ps(y1, w1))));
        _mm_store_ps(yf[1] + n, limit(_mm_sub_ps(_mm_mul_ps(x1, w1), _mm_mul_ps(y1, w0))));
        _mm_store_ps(yf[2] + n, limit(_mm_add_ps(_mm_mul_ps(x2, w2), _mm_mul_ps(y2, w3))));
        _mm_store_ps(yf[3] + n, limit(_mm_add_ps(_mm_mul_ps(_mm_xor_ps(x2, sign), w3), _mm_mul_ps(y2, w2))));
    }
}
#endif

// The second half of this block's transform becomes the next block's history. A plain vector loop: a
// string move costs more to start than these 512 bytes take.
void CopyHistory(float* __restrict hist, const float* __restrict from) {
#ifdef __SSE2__
    for (int n = 0; n < 128; n += 8) {
        const __m128 x = _mm_loadu_ps(from + n), y = _mm_loadu_ps(from + n + 4);
        _mm_storeu_ps(hist + n, x);
        _mm_storeu_ps(hist + n + 4, y);
    }
#else
    std::memcpy(hist, from, 128 * sizeof(float));
#endif
}

// The four runs into the output in sample order 2n, 255 - 2n, 127 - 2n, 128 + 2n.
template <class T> void StoreRuns(const T (*y)[64], T* out, ptrdiff_t stride) {
    T* even = out;                  // 2n
    T* odd = out + 255 * stride;    // 255 - 2n
    T* mid = out + 127 * stride;    // 127 - 2n
    T* upper = out + 128 * stride;  // 128 + 2n
    for (int n = 0; n < 64; ++n, even += 2 * stride, odd -= 2 * stride, mid -= 2 * stride, upper += 2 * stride) {
        *even = y[0][n];
        *odd = y[1][n];
        *mid = y[2][n];
        *upper = y[3][n];
    }
}

#ifdef __SSE2__
// The four runs into one block in sample order: sample 2n is run 0's n, 2n + 1 run 2's 63 - n, 128 + 2n
// run 3's n and 129 + 2n run 1's 63 - n.
void NaturalOrder(const float (*y)[64], float* out) {
    for (int n = 0; n < 64; n += 4) {
        const __m128 even = _mm_load_ps(y[0] + n), upper = _mm_load_ps(y[3] + n);
        const __m128 m = _mm_load_ps(y[2] + 60 - n), o = _mm_load_ps(y[1] + 60 - n);
        const __m128 mid = _mm_shuffle_ps(m, m, _MM_SHUFFLE(0, 1, 2, 3));
        const __m128 odd = _mm_shuffle_ps(o, o, _MM_SHUFFLE(0, 1, 2, 3));
        _mm_store_ps(out + 2 * n, _mm_unpacklo_ps(even, mid));
        _mm_store_ps(out + 2 * n + 4, _mm_unpackhi_ps(even, mid));
        _mm_store_ps(out + 128 + 2 * n, _mm_unpacklo_ps(upper, odd));
        _mm_store_ps(out + 128 + 2 * n + 4, _mm_unpackhi_ps(upper, odd));
    }
}

// Two or six blocks in sample order interleaved into out (the buffer of exactly that many channels).
void Interleave(const float (*blocks)[256], int count, float* out) {
    if (count == 2) {
        for (int n = 0; n < 256; n += 4) {
            const __m128 a = _mm_load_ps(blocks[0] + n), b = _mm_load_ps(blocks[1] + n);
            _mm_storeu_ps(out + 2 * n, _mm_unpacklo_ps(a, b));
            _mm_storeu_ps(out + 2 * n + 4, _mm_unpackhi_ps(a, b));
        }
        return;
    }
    // Six: four samples at a time, channels 0 to 3 transposed, 4 and 5 paired.
    for (int n = 0; n < 256; n += 4) {
        __m128 c0 = _mm_load_ps(blocks[0] + n), c1 = _mm_load_ps(blocks[1] + n);
        __m128 c2 = _mm_load_ps(blocks[2] + n), c3 = _mm_load_ps(blocks[3] + n);
        const __m128 c4 = _mm_load_ps(blocks[4] + n), c5 = _mm_load_ps(blocks[5] + n);
        _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
        const __m128 lo = _mm_unpacklo_ps(c4, c5), hi = _mm_unpackhi_ps(c4, c5);
        float* at = out + 6 * n;
        _mm_storeu_ps(at, c0);
        _mm_storel_pi(reinterpret_cast<__m64*>(at + 4), lo);
        _mm_storeu_ps(at + 6, c1);
        _mm_storeh_pi(reinterpret_cast<__m64*>(at + 10), lo);
        _mm_storeu_ps(at + 12, c2);
        _mm_storel_pi(reinterpret_cast<__m64*>(at + 16), hi);
        _mm_storeu_ps(at + 18, c3);
        _mm_storeh_pi(reinterpret_cast<__m64*>(at + 22), hi);
    }
}
#endif

}  // namespace

void ac3_output(AC3BlockDecoder* d) {
    const float(&w)[4][64] = Twiddles().window2;
    const int mode = d->outputMode;
    const int count = kChannelsOfMode[mode];
    // Float output of two or six channels that fill the caller's buffer in slot order is gathered and
    // interleaved at the end, a whole frame of samples in order.
    float* interleaved = nullptr;
#ifdef __SSE2__
    const int total = count + (d->outputLfe ? 1 : 0);
    alignas(32) float blocks[6][256];
    if (total == 2 || total == 6) {
        interleaved = d->floatSlots[kSlotsOfMode[mode][0]];
        for (int i = 0; i < total && interleaved; ++i) {
            const int slot = i < count ? kSlotsOfMode[mode][i] : int(LFE);
            if (d->floatSlots[slot] != interleaved + i || d->strides[slot] != total) interleaved = nullptr;
        }
    }
#endif
    for (int i = 0; i <= count; ++i) {
        int slot;
        if (i < count) slot = kSlotsOfMode[mode][i];
        else if (d->outputLfe) slot = LFE;
        else break;
        const float* __restrict acc = d->accumulator[slot];
        const float *a1 = acc, *a2 = acc + 64;
        float* __restrict hist = d->history[slot];
        const float *b1 = hist, *b2 = hist + 64;
        double* out = d->slots[slot];
        float* floatOut = d->floatSlots[slot];
        if (out || floatOut) {
            // Windowing and overlap-add of this block's first half (A1, A2) with the previous block's
            // second half (B1, B2): four runs in sample order 2n, 255 - 2n, 127 - 2n, 128 + 2n, computed
            // side by side, then limited as they are stored. The limiter's warnings have no effect, so it
            // runs inline here (a NaN passes through).
            alignas(32) float yf[4][64];
            const ptrdiff_t stride = d->strides[slot];
            if (floatOut) {
                // The double limit then the conversion to float give exactly the float limit -1 to 1 (the
                // upper bound rounds to 1), so this output equals the double one converted.
#ifdef __SSE2__
                WindowLimitFloat(a1, a2, b1, b2, w, yf);
                if (interleaved) NaturalOrder(yf, blocks[i]);
                else StoreRuns(yf, floatOut, stride);
#else
                Window(a1, a2, b1, b2, w, yf);
                LimitFloat(yf[0], 256);
                StoreRuns(yf, floatOut, stride);
#endif
                CopyHistory(hist, acc + 128);
                continue;
            }
            Window(a1, a2, b1, b2, w, yf);
            alignas(32) double y[4][64];
            LimitToDouble(yf[0], y[0], 256);
            StoreRuns(y, out, stride);
        }
        CopyHistory(hist, acc + 128);
    }
#ifdef __SSE2__
    if (interleaved) Interleave(blocks, total, interleaved);
#endif
}
