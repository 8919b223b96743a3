// Audio block side information, exponents, bit allocation and mantissas.
#include "AC3BlockDecoder.h"

#include "AC3Tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

using namespace ac3tables;

namespace {

inline int Fscod(const AC3BlockDecoder* d) { return d->fscod < 3 ? d->fscod : 2; }

inline double Pow2(int e) {
    static const auto kTable = [] {
        std::array<double, 128> t{};
        for (int i = 0; i < 128; ++i) t[i] = std::ldexp(1.0, i - 64);
        return t;
    }();
    return (e >= -64 && e < 64) ? kTable[e + 64] : std::ldexp(1.0, e);
}

// Local reader for the mantissa loop: a 64-bit cache of the bits ahead; reads beyond the frame give
// zero bits.
struct BitCursor {
    // Addresses as integers: past the end of the frame the reader reads zero words, and its place there
    // must not be formed as a pointer.
    const uint16_t* words;
    uintptr_t next;  // address of the next word to load
    uintptr_t end;
    uint64_t cache;  // left-aligned
    int count;       // valid bits in the cache
    BitCursor(const uint16_t* w, uint32_t lim, uint32_t pos)
        : words(w), next(reinterpret_cast<uintptr_t>(w) + (pos >> 4) * 2), end(reinterpret_cast<uintptr_t>(w) + lim * 2),
          cache(0), count(0) {
        Refill();
        const int skip = int(pos & 15);
        cache <<= skip;
        count -= skip;
    }
    // Called with fewer than 16 bits left: three words fit below them.
    inline void Refill() {
        uint64_t chunk;
        if (next + 6 <= end) [[likely]] {
            const uint16_t* at = reinterpret_cast<const uint16_t*>(next);
            chunk = uint64_t(at[0]) << 32 | uint64_t(at[1]) << 16 | at[2];
        } else {
            chunk = 0;
            for (uintptr_t i = 0; i < 6; i += 2)
                chunk = chunk << 16 | (next + i < end ? *reinterpret_cast<const uint16_t*>(next + i) : 0u);
        }
        cache |= chunk << (16 - count);
        next += 6;
        count += 48;
    }
    inline uint32_t Get(int n) {
        if (count < n) Refill();
        const uint32_t v = uint32_t(cache >> (64 - n));
        cache <<= n;
        count -= n;
        return v;
    }
    uint32_t Position() const {
        return uint32_t((next - reinterpret_cast<uintptr_t>(words)) / 2) * 16 - uint32_t(count);
    }
};

void ReadDelta(AC3BlockDecoder* d, AC3DeltaSegments& seg) {
    seg.count = int16_t(bitunp_rj(d, 3) + 1);
    for (int i = 0; i < seg.count; ++i) {
        seg.offset[i] = uint8_t(bitunp_rj(d, 5));
        seg.length[i] = uint8_t(bitunp_rj(d, 4));
        seg.value[i] = uint8_t(bitunp_rj(d, 3));
    }
}

// Decodes grouped exponents from a record: absExp, then each 7-bit group gives three differentials.
// first: where the first decoded exponent goes (the absolute exponent itself is exps[first - 1] for a
// full channel).
void DecodeExponents(AC3BlockDecoder* d, const AC3ExponentRecord& rec, int16_t* exps, int first) {
    const uint32_t saved = d->position;
    d->position = rec.position;
    int value = rec.absExp;
    int16_t* at = exps + first;
    BitCursor r(d->frame, d->limitWords, d->position);
    // One loop per group size, so that the repeats are fixed-length stores.
    auto expand = [&](auto size) {
        for (int g = 0; g < rec.groupCount; ++g) {
            const auto& digits = kExpGroup[r.Get(7)];
            for (int i = 0; i < 3; ++i) {
                value += int(digits[i]) - 2;
                for (int k = 0; k < size(); ++k) *at++ = int16_t(value);
            }
        }
    };
    switch (rec.groupSize) {
    case 1: expand(std::integral_constant<int, 1>()); break;
    case 2: expand(std::integral_constant<int, 2>()); break;
    case 4: expand(std::integral_constant<int, 4>()); break;
    default:
        for (int g = 0; g < rec.groupCount; ++g) {
            const auto& digits = kExpGroup[r.Get(7)];
            for (int i = 0; i < 3; ++i) {
                value += int(digits[i]) - 2;
                for (int k = 0; k < rec.groupSize; ++k) *at++ = int16_t(value);
            }
        }
        break;
    }
    d->position = saved;
}

// The log-addition table by difference a - b from -512 to 511 (index difference + 512); differences
// outside that range take the entry of -512, the table's last. One lookup in place of the absolute value,
// halving and bound: each band's sum waits on the one before.
constexpr auto kLogAddByDifference = [] {
    std::array<uint8_t, 1024> t{};
    for (int c = -512; c < 512; ++c) t[size_t(c + 512)] = kLogAddTable[std::min((c < 0 ? -c : c) >> 1, 255)];
    return t;
}();

inline int LogAdd(int a, int b) {
    const unsigned at = unsigned(a - b + 512);
    return std::max(a, b) + kLogAddByDifference[at < 1024 ? at : 0];
}
static_assert([] {
    for (int c = -2000; c <= 2000; ++c) {
        const unsigned at = unsigned(c + 512);
        if (kLogAddByDifference[at < 1024 ? at : 0] != kLogAddTable[std::min((c < 0 ? -c : c) >> 1, 255)]) return false;
    }
    return true;
}(), "the lookup by difference gives the table's entry for every difference");

inline int LowComp(int a, int b0, int b1, int bin) {
    // The compensation holds while the spectrum stays level or rises, and decays where it falls.
    if (bin < 7) {
        if (b0 + 256 == b1) a = 384;
        else if (b0 > b1) a = a > 64 ? a - 64 : 0;
    } else if (bin < 20) {
        if (b0 + 256 == b1) a = 320;
        else if (b0 > b1) a = a > 64 ? a - 64 : 0;
    } else {
        a = a > 128 ? a - 128 : 0;
    }
    return a;
}

constexpr int kSingleBinBands = 28;

// The hearing threshold by halfrate and fscod, one run of 50 bands each (halfrate h reads band b >> h).
const auto kHearingThresholdRun = [] {
    std::array<std::array<std::array<int16_t, 50>, 3>, 3> t{};
    for (int h = 0; h < 3; ++h)
        for (int fs = 0; fs < 3; ++fs)
            for (int b = 0; b < 50; ++b) t[h][fs][b] = int16_t(kHearingThreshold[b >> h][fs]);
    return t;
}();

struct AllocParams {
    int start, end, fgain, snroffset, fastleak, slowleak;
    bool leaks;
};

void BitAllocate(AC3BlockDecoder* d, const AllocParams& p, const int16_t* exps, const int16_t deltas[50],
                 uint8_t* bap) {
    if (p.end <= p.start) return;
    if (d->allSnrZero) {
        std::memset(bap + p.start, 0, size_t(p.end - p.start));
        return;
    }
    int psd[256];
    int bndpsd[50], excite[50], mask[50];
    for (int bin = p.start; bin < p.end; ++bin) psd[bin] = 3072 - (int(exps[bin]) << 7);
    // The bands below bin 28 hold one bin each (band = bin): those bins need no band bookkeeping.
    const int single = std::min(p.end, kSingleBinBands);
    for (int bin = p.start; bin < single; ++bin) bndpsd[bin] = psd[bin];
    int j = std::max(p.start, single), k = kMaskTab[j < 256 ? j : 255], lastbin;
    if (j < p.end) {
        do {
            lastbin = std::min(int(kBandStart[k]) + kBandSize[k], p.end);
            bndpsd[k] = psd[j++];
            for (; j < lastbin; ++j) bndpsd[k] = LogAdd(bndpsd[k], psd[j]);
            ++k;
        } while (p.end > lastbin && k < 50);
    }
    const int bndstrt = kMaskTab[p.start], bndend = kMaskTab[p.end - 1] + 1;
    const int fgain = p.fgain, sgain = d->sgain, fdecay = d->fdecay, sdecay = d->sdecay;
    int fastleak = 0, slowleak = 0, lowcomp = 0, begin;
    if (bndstrt == 0) {
        lowcomp = LowComp(0, bndpsd[0], bndpsd[1], 0);
        excite[0] = bndpsd[0] - fgain - lowcomp;
        lowcomp = LowComp(lowcomp, bndpsd[1], bndpsd[2], 1);
        excite[1] = bndpsd[1] - fgain - lowcomp;
        begin = 7;
        for (int bin = 2; bin < 7; ++bin) {
            if (bndend != 7 || bin != 6) lowcomp = LowComp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
            fastleak = bndpsd[bin] - fgain;
            slowleak = bndpsd[bin] - sgain;
            excite[bin] = fastleak - lowcomp;
            if (bndend != 7 || bin != 6) {
                if (bndpsd[bin] <= bndpsd[bin + 1]) {
                    begin = bin + 1;
                    break;
                }
            }
        }
        const int stop = std::min(bndend, 22);
        for (int bin = begin; bin < stop; ++bin) {
            if (bndend != 7 || bin != 6) lowcomp = LowComp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
            fastleak -= fdecay;
            fastleak = std::max(fastleak, bndpsd[bin] - fgain);
            slowleak -= sdecay;
            slowleak = std::max(slowleak, bndpsd[bin] - sgain);
            excite[bin] = std::max(fastleak - lowcomp, slowleak);
        }
        begin = 22;
    } else {
        begin = bndstrt;
        fastleak = p.fastleak;
        slowleak = p.slowleak;
    }
    for (int bin = begin; bin < bndend; ++bin) {
        fastleak -= fdecay;
        fastleak = std::max(fastleak, bndpsd[bin] - fgain);
        slowleak -= sdecay;
        slowleak = std::max(slowleak, bndpsd[bin] - sgain);
        excite[bin] = std::max(fastleak, slowleak);
    }
    const int16_t* hth = kHearingThresholdRun[d->halfrate < 3 ? d->halfrate : 2][Fscod(d)].data();
    const int dbknee = d->dbknee;
    for (int bin = bndstrt; bin < bndend; ++bin) {
        int e = excite[bin];
        if (bndpsd[bin] < dbknee) e += (dbknee - bndpsd[bin]) >> 2;
        mask[bin] = std::max(e, int(hth[bin])) + deltas[bin];
    }
    const int snroffset = p.snroffset, floor = d->floorValue;
    for (int bin = p.start; bin < single; ++bin) {
        int m = mask[bin] - snroffset - floor;
        if (m < 0) m = 0;
        m = (m & 0x1fe0) + floor;
        int address = (psd[bin] - m) >> 5;
        address = address < 0 ? 0 : address > 63 ? 63 : address;
        bap[bin] = kBapTable[address];
    }
    j = std::max(p.start, single);
    k = kMaskTab[j < 256 ? j : 255];
    if (j < p.end) do {
        lastbin = std::min(int(kBandStart[k]) + kBandSize[k], p.end);
        int m = mask[k] - snroffset - floor;
        if (m < 0) m = 0;
        m = (m & 0x1fe0) + floor;
        for (; j < lastbin; ++j) {
            int address = (psd[j] - m) >> 5;
            address = address < 0 ? 0 : address > 63 ? 63 : address;
            bap[j] = kBapTable[address];
        }
        ++k;
    } while (p.end > lastbin && k < 50);
}

// 2^-(n - 1): the weight of an n-bit signed fraction's integer value.
const auto kFraction = [] {
    std::array<double, 17> t{};
    for (int n = 1; n <= 16; ++n) t[n] = std::ldexp(1.0, 1 - n);
    return t;
}();

// Dither scale per bin by halfrate, from the class of the bin's band start, over 2^16 (the generator's
// full scale; exact).
const auto kDitherScaleByBin = [] {
    std::array<std::array<float, 256>, 3> t{};
    for (int h = 0; h < 3; ++h)
        for (int bin = 0; bin < 256; ++bin) {
            const int first = kBandStart[kMaskTab[bin]];
            t[h][bin] = float(kDitherScale[h][first <= 28 ? 0 : first <= 36 ? 1 : 2] * (1.0 / 65536.0));
        }
    return t;
}();

// The mantissa loop computes in float, the precision of the coefficients: the quantiser levels (a
// group code's levels in stream order; invalid codes give level 0), exponent scales and fractions.
// A group's row holds its levels and then an end mark (no level reaches it), so that one pointer per
// group kind carries the whole group state through the loop.
constexpr float kGroupEnd = 2.0f;
template <size_t Codes, size_t Digits, size_t Levels>
constexpr auto GroupLevels(const std::array<std::array<uint8_t, Digits>, Codes>& groups,
                           const std::array<double, Levels>& levels) {
    std::array<std::array<float, 4>, Codes> t{};
    for (size_t code = 0; code < Codes; ++code) {
        for (size_t i = 0; i < Digits; ++i) t[code][i] = float(levels[groups[code][i]]);
        for (size_t i = Digits; i < 4; ++i) t[code][i] = kGroupEnd;
    }
    return t;
}
constexpr auto kGroupLevels3 = GroupLevels(kGroup3, kLevels3);
constexpr auto kGroupLevels5 = GroupLevels(kGroup5, kLevels5);
constexpr auto kGroupLevels11 = GroupLevels(kGroup11, kLevels11);
template <size_t Levels>
constexpr auto FloatLevels(const std::array<double, Levels>& levels) {
    std::array<float, Levels> t{};
    for (size_t i = 0; i < Levels; ++i) t[i] = float(levels[i]);
    return t;
}
constexpr auto kFloatLevels7 = FloatLevels(kLevels7);
constexpr auto kFloatLevels15 = FloatLevels(kLevels15);

// 2^-e for the exponents 0 to 24 that valid streams carry.
constexpr int kScaled = 25;
const auto kPow2Neg = [] {
    std::array<float, kScaled> t{};
    for (int e = 0; e < kScaled; ++e) t[e] = std::ldexp(1.0f, -e);
    return t;
}();

// Signed fractions of baps 6 to 15: bits, the shift that sign-extends them and their weight.
struct Fraction {
    int bits, shift;
    float weight;
};
const auto kFractions = [] {
    std::array<Fraction, 16> t{};
    for (int b = 6; b < 16; ++b) {
        const int n = kMantissaBits[b];
        t[b] = {n, 32 - n, float(kFraction[n])};
    }
    return t;
}();

// The dither generator (two steps of s = s x 47989 mod 2^16 per value, the second step straight from
// the seed: 47989^2 mod 2^16 = 9081) runs through a cycle of 8192 states from 1, so the cycle's values
// are tabled: each value is a step along it.
constexpr int kDitherCycle = 8192;
// Runs of zero-bit bins go eight at a time; the value rows run on past the cycle's end by one run, so that
// a run read from any step stays contiguous.
constexpr int kZeroRun = 8;
struct DitherCycle {
    int16_t seed[kDitherCycle];  // the state before step k
    float sum[kDitherCycle + kZeroRun];       // s1 + s2 of step k
    float fullRate[kDitherCycle + kZeroRun];  // the value at full rate, where every band has the same scale
};
static_assert(kDitherScale[0][0] == kDitherScale[0][1] && kDitherScale[0][0] == kDitherScale[0][2]);
// In static storage, so that the loop addresses it without a register.
DitherCycle sDitherCycle;
const DitherCycle* const kDitherTable = [] {
    int16_t seed = 1;
    for (int k = 0; k < kDitherCycle; ++k) {
        sDitherCycle.seed[k] = seed;
        const int16_t s1 = int16_t(uint16_t(int32_t(seed) * 47989));
        const int16_t s2 = int16_t(uint16_t(int32_t(seed) * 9081));
        sDitherCycle.sum[k] = float(int32_t(s1) + int32_t(s2));
        sDitherCycle.fullRate[k] = float(double(int32_t(s1) + int32_t(s2)) * (kDitherScale[0][0] / 65536.0));
        seed = s2;
    }
    for (int k = 0; k < kZeroRun; ++k) {
        sDitherCycle.sum[kDitherCycle + k] = sDitherCycle.sum[k];
        sDitherCycle.fullRate[kDitherCycle + k] = sDitherCycle.fullRate[k];
    }
    return &sDitherCycle;
}();
static_assert([] {
    uint32_t s = 1;
    for (int k = 0; k < kDitherCycle; ++k) s = s * 9081 % 65536;
    return s == 1;
}(), "the generator's cycle from 1 has 8192 states");

// The place of a state in the cycle; states off the cycle (never reached from 1) restart it.
int DitherIndexOf(const AC3BlockDecoder* d) {
    const int hint = d->ditherIndex & (kDitherCycle - 1);
    if (kDitherTable->seed[hint] == d->dither) return hint;
    for (int k = 0; k < kDitherCycle; ++k)
        if (kDitherTable->seed[k] == d->dither) return k;
    return 0;
}

// Fills the exponent scales of bins [from, to) and notes whether they are all in range.
void ComputeExpScale(const int16_t* exps, int from, int to, AC3ExpScale& es) {
    int lo = 0, hi = 0;
    for (int bin = from; bin < to; ++bin) {
        const int e = exps[bin];
        lo = std::min(lo, e);
        hi = std::max(hi, e);
        // 2^-e from its exponent field; meaningful only for the exponents in range.
        const uint32_t bits = uint32_t(127 - e) << 23;
        std::memcpy(&es.scale[bin], &bits, sizeof bits);
    }
    es.from = int16_t(from);
    es.to = int16_t(to);
    es.ok = int16_t(lo >= 0 && hi < kScaled);
}

// Unpacks the mantissas of bins [start, end) in stream order and scales them by the channel gain
// (mantissa gm, exponent ge) and each bin's exponent. The group and dither state live in locals for
// the loop and go back to the context at the end.
// kScale: the exponents' scales are all in range (AC3ExpScale) and the gain exponent is high enough
// that none reaches 32 above it.
// kDither: 0 none, 1 full rate (one dither scale), 2 reduced rates (a scale per band class).
template <int kDither, bool kScale>
[[gnu::noinline]] void UnpackMantissasT(AC3BlockDecoder* d, const uint8_t* bap, const int16_t* exps, const float* expScale, int start,
                      int end, double gm, int ge, float* out) {
    // The next level of each group kind: remaining r of a group of n is position n - r of its row.
    const AC3GroupState& g = d->groups;
    const float* next1 = &kGroupLevels3[g.code[0] & 31][3 - std::clamp<int>(g.remaining[0], 0, 3)];
    const float* next2 = &kGroupLevels5[g.code[1] & 127][3 - std::clamp<int>(g.remaining[1], 0, 3)];
    const float* next4 = &kGroupLevels11[g.code[2] & 127][2 - std::clamp<int>(g.remaining[2], 0, 2)];
    int ditherAt = kDither ? DitherIndexOf(d) : 0;
    const float* ditherScale = kDitherScaleByBin[d->halfrate < 3 ? d->halfrate : 2].data();
    BitCursor r(d->frame, d->limitWords, d->position);
    const float gain = float(gm * Pow2(ge));
    // Exponents below this one take the table; the rest (outside 0 to 24, or 32 or more above the gain
    // exponent, which gives 0) the general form.
    const int fastLimit = std::clamp(ge + 32, 0, kScaled);
    for (int bin = start; bin < end; ++bin) {
        float v;
        const int b = bap[bin];
        // Zero-bit bins come in runs: a branch of their own predicts better than the table jump.
        if (b == 0) {
            if (kScale && bin + kZeroRun <= end) {
                uint64_t run;
                std::memcpy(&run, bap + bin, sizeof run);
                if (run == 0) {
                    // The same products as one bin at a time, in the same order: the output is unchanged.
#ifdef __SSE2__
                    const __m128 g4 = _mm_set1_ps(gain);
                    for (int i = 0; i < kZeroRun; i += 4) {
                        __m128 z;
                        if (kDither == 1) z = _mm_loadu_ps(sDitherCycle.fullRate + ditherAt + i);
                        else if (kDither == 2)
                            z = _mm_mul_ps(_mm_loadu_ps(sDitherCycle.sum + ditherAt + i),
                                           _mm_loadu_ps(ditherScale + bin + i));
                        else z = _mm_setzero_ps();
                        _mm_storeu_ps(out + bin + i, _mm_mul_ps(_mm_mul_ps(z, g4), _mm_loadu_ps(expScale + bin + i)));
                    }
#else
                    for (int i = 0; i < kZeroRun; ++i) {
                        float z;
                        if (kDither == 1) z = sDitherCycle.fullRate[ditherAt + i];
                        else if (kDither == 2) z = sDitherCycle.sum[ditherAt + i] * ditherScale[bin + i];
                        else z = 0.0f;
                        out[bin + i] = z * gain * expScale[bin + i];
                    }
#endif
                    if (kDither) ditherAt = (ditherAt + kZeroRun) & (kDitherCycle - 1);
                    bin += kZeroRun - 1;
                    continue;
                }
            }
            if (kDither == 1) {
                v = sDitherCycle.fullRate[ditherAt];
                ditherAt = (ditherAt + 1) & (kDitherCycle - 1);
            } else if (kDither == 2) {
                // Two steps of the generator; their sum times the bin's scale.
                v = sDitherCycle.sum[ditherAt] * ditherScale[bin];
                ditherAt = (ditherAt + 1) & (kDitherCycle - 1);
            } else {
                v = 0.0f;
            }
        } else switch (b) {
        case 1:
            v = *next1++;
            if (v == kGroupEnd) {
                next1 = kGroupLevels3[r.Get(5)].data();
                v = *next1++;
            }
            break;
        case 2:
            v = *next2++;
            if (v == kGroupEnd) {
                next2 = kGroupLevels5[r.Get(7)].data();
                v = *next2++;
            }
            break;
        case 3: v = kFloatLevels7[r.Get(3)]; break;
        case 4:
            v = *next4++;
            if (v == kGroupEnd) {
                next4 = kGroupLevels11[r.Get(7)].data();
                v = *next4++;
            }
            break;
        case 5: v = kFloatLevels15[r.Get(4)]; break;
        default: {
            const Fraction& f = kFractions[b & 15];
            v = float(int32_t(r.Get(f.bits) << f.shift) >> f.shift) * f.weight;
            break;
        }
        }
        if (kScale) {
            out[bin] = v * gain * expScale[bin];
            continue;
        }
        const int e = exps[bin];
        if (unsigned(e) < unsigned(fastLimit)) [[likely]] {
            out[bin] = v * gain * kPow2Neg[e];
        } else {
            const int shift = e - ge;
            // Exponents outside 0 to 24 come only from damaged streams; their coefficients are held to
            // 2^32, so that no sum in the float transform overflows (and no NaN reaches the output).
            constexpr double kLargest = 4294967296.0;
            out[bin] = shift >= 32 ? 0.0f : float(std::clamp(v * gm * Pow2(-shift), -kLargest, kLargest));
        }
    }
    d->position = r.Position();
    auto save = [](const float* next, const float* rows, int digits, int16_t& code, int16_t& remaining) {
        const auto at = next - rows;
        code = int16_t(at / 4);
        remaining = int16_t(std::max<int>(0, digits - int(at % 4)));
    };
    AC3GroupState& state = d->groups;
    save(next1, kGroupLevels3[0].data(), 3, state.code[0], state.remaining[0]);
    save(next2, kGroupLevels5[0].data(), 3, state.code[1], state.remaining[1]);
    save(next4, kGroupLevels11[0].data(), 2, state.code[2], state.remaining[2]);
    if (kDither) {
        d->dither = kDitherTable->seed[ditherAt];
        d->ditherIndex = int16_t(ditherAt);
    }
}

void UnpackMantissas(AC3BlockDecoder* d, const uint8_t* bap, const int16_t* exps, const AC3ExpScale& es, int start,
                     int end, bool dither, double gm, int ge, float* out) {
    const bool scaled = es.ok && es.from <= start && end <= es.to && ge + 32 >= kScaled;
    const float* scale = es.scale;
    const int mode = !dither ? 0 : d->halfrate == 0 ? 1 : 2;
    static constexpr decltype(&UnpackMantissasT<0, true>) kVariants[2][3] = {
        {UnpackMantissasT<0, false>, UnpackMantissasT<1, false>, UnpackMantissasT<2, false>},
        {UnpackMantissasT<0, true>, UnpackMantissasT<1, true>, UnpackMantissasT<2, true>}};
    kVariants[scaled ? 1 : 0][mode](d, bap, exps, scale, start, end, gm, ge, out);
}

// Channel gain from the block's log gain (log2(gain) / 8), dialnorm and the PCM scale.
void SetUpGain(AC3BlockDecoder* d, int ch, double logGain, int dialnorm, int gainrng) {
    const int32_t a = int32_t(logGain * 8388608.0);
    int exponent = (a >> 20) + 1;
    double mantissa = double((uint32_t(a) << 2 & 0x3FFFFF) | 0x400000) * (1.0 / 8388608.0);
    if (d->compMode != 0) {
        const int q = (dialnorm == 0 ? 31 : dialnorm) - 31;
        exponent += q / 6;
        static const auto kSixths = [] {  // 2^(r / 6) for the remainders r from -5 to 5
            std::array<double, 11> t{};
            for (int r = -5; r <= 5; ++r) t[size_t(r + 5)] = std::exp2(r / 6.0);
            return t;
        }();
        mantissa *= kSixths[size_t(q % 6 + 5)];
    }
    mantissa *= d->pcmScale;
    for (int steps = 0; steps < 32 && mantissa < 0.5; ++steps) {
        mantissa *= 2;
        --exponent;
    }
    int adjusted = gainrng - exponent + (mantissa == 0.5 ? 1 : 0);
    adjusted = adjusted < 0 ? 0 : adjusted > 3 ? 3 : adjusted;
    d->adjGainRange[ch] = int16_t(adjusted);
    d->gainExp[ch] = int16_t(exponent + adjusted);
    d->gainMant[ch] = mantissa;
}

// Phase correction of a coupling coordinate (value, exponent).
void PhaseCorrect(AC3BlockDecoder* d, int ch, int sb, double& value, int& exponent) {
    const int v = d->phaseValue[sb];
    if (v == 0) return;
    const int a = d->acmod;
    if (a < 2) return;
    const int bit = 1 << (4 - ch);
    auto weight = [&](int mode) {
        if (mode >= 7) return 0.0;
        if (!(kPhaseMask[a][mode] & bit)) return 0.0;
        if (a >= 4 && d->surmixlev == 2) return kPhaseWeightSurround2[a][mode];
        return kPhaseWeight[a][mode];
    };
    const double B = weight(d->effectiveMode), C = weight(d->phaseRefMode);
    const int e = int(B * v + 0.5) + 15 - int(C * v + 0.5);
    if (e < 0 || e > 30) ac3_error(d, "PHSCOR table index out of range", 1);
    value *= std::exp2(-(e + 9) / 12.0);
    exponent -= 2;
    if (value == 0) return;
    while (std::fabs(value) < 0.5 && exponent > -64) {
        value *= 2;
        --exponent;
    }
    while (std::fabs(value) >= 1.0) {
        value /= 2;
        ++exponent;
    }
    if (exponent < 0) {
        value = value > 0 ? 0.999999999 : -1.0;
        exponent = 0;
    }
}

void DecodeCoupling(AC3BlockDecoder* d, int ch) {
    const int start = d->cplstrtmant, end = d->cplendmant;
    if (end <= start) return;
    float* coef = d->coef[ch];
    if (ch == d->firstCoupled) {
        d->cplMantissaPosition = d->position;
        d->cplMantissaGroups = d->groups;
        UnpackMantissas(d, d->cplBap, d->cplExps, d->cplExpScale, start, end, d->dithflag[ch], d->gainMant[ch], d->gainExp[ch] + 3,
                        coef);
    } else {
        const uint32_t savedPosition = d->position;
        const AC3GroupState savedGroups = d->groups;
        d->position = d->cplMantissaPosition;
        d->groups = d->cplMantissaGroups;
        UnpackMantissas(d, d->cplBap, d->cplExps, d->cplExpScale, start, end, d->dithflag[ch], d->gainMant[ch], d->gainExp[ch] + 3,
                        coef);
        d->position = savedPosition;
        d->groups = savedGroups;
    }
    for (int sb = 0; sb < d->ncplsubnd; ++sb) {
        double value = d->cplcoValue[ch][sb];
        int exponent = d->cplcoExp[ch][sb];
        if (d->phaseInfo) PhaseCorrect(d, ch, sb, value, exponent);
        const float factor = float(value * Pow2(-exponent));
        const int first = start + 12 * sb, stop = std::min(first + 12, end);
        for (int bin = first; bin < stop; ++bin) coef[bin] *= factor;
    }
}

}  // namespace

void expand_delta(AC3BlockDecoder* d, const AC3DeltaSegments& seg, int startBand, int16_t deltas[50]) {
    std::memset(deltas, 0, 50 * sizeof(int16_t));
    int band = startBand;
    for (int i = 0; i < seg.count; ++i) {
        band += seg.offset[i];
        for (int n = 0; n < seg.length[i]; ++n) {
            if (band >= 50) ac3_error(d, "expand_delta: delta bit alloc past end of array", 1);
            deltas[band++] = kDeltaStep[seg.value[i]];
        }
    }
}

void xdcall(AC3BlockDecoder* d) {
    const int nf = d->nfchans, block0 = d->blockNumber == 0;
    std::memset(&d->groups, 0, sizeof d->groups);
    for (int ch = 0; ch < nf; ++ch) d->blksw[ch] = int16_t(bitunp_rj(d, 1));
    for (int ch = 0; ch < nf; ++ch) d->dithflag[ch] = int16_t(bitunp_rj(d, 1));
    if (bitunp_rj(d, 1)) d->dynrng = int16_t(bitunp_lj(d, 8) >> 1);
    if (d->acmod == 0 && bitunp_rj(d, 1)) d->dynrng2 = int16_t(bitunp_lj(d, 8) >> 1);

    // Coupling strategy.
    if (bitunp_rj(d, 1)) {
        d->cplinu = int16_t(bitunp_rj(d, 1));
        if (d->cplinu) {
            if (d->acmod == 0) ac3_error(d, "xdcall: can't couple in 1+1 dual mono mode", 1);
            d->firstCoupled = -1;
            for (int ch = 0; ch < nf; ++ch) {
                d->chincpl[ch] = int16_t(bitunp_rj(d, 1));
                if (d->chincpl[ch] && d->firstCoupled < 0) d->firstCoupled = int16_t(ch);
            }
            d->phsflginu = d->acmod == 2 ? int16_t(bitunp_rj(d, 1)) : int16_t(0);
            d->cplbegf = int16_t(bitunp_rj(d, 4));
            d->cplendf = int16_t(bitunp_rj(d, 4) + 3);
            d->ncplsubnd = int16_t(d->cplendf - d->cplbegf);
            if (d->ncplsubnd <= 0) ac3_error(d, "xdcall: coupling ends before it begins", 1);
            d->cplstrtmant = int16_t(d->cplbegf * 12 + 37);
            d->cplendmant = int16_t(d->cplendf * 12 + 37);
            d->cplbndstrc[0] = 0;
            for (int sb = 1; sb < d->ncplsubnd; ++sb) d->cplbndstrc[sb] = int16_t(bitunp_rj(d, 1));
            if (d->firstCoupled < 0) d->firstCoupled = 0;
        } else {
            for (int ch = 0; ch < nf; ++ch) d->chincpl[ch] = 0;
            d->phsflginu = 0;
        }
    } else if (block0) {
        ac3_error(d, "xdcall: trying to reuse coupling strategy in block 0", 1);
    }

    // Coupling coordinates and phase flags.
    if (d->cplinu) {
        bool anyNew = false;
        for (int ch = 0; ch < nf; ++ch) {
            if (!d->chincpl[ch]) continue;
            if (!bitunp_rj(d, 1)) continue;
            anyNew = true;
            const int master = bitunp_rj(d, 2);
            for (int sb = 0; sb < d->ncplsubnd; ++sb) {
                if (sb > 0 && d->cplbndstrc[sb]) {
                    d->cplcoExp[ch][sb] = d->cplcoExp[ch][sb - 1];
                    d->cplcoValue[ch][sb] = d->cplcoValue[ch][sb - 1];
                    continue;
                }
                const int e = bitunp_rj(d, 4), m = bitunp_rj(d, 4);
                d->cplcoExp[ch][sb] = int16_t(e + 3 * master);
                d->cplcoValue[ch][sb] = e == 15 ? m / 16.0 : (m + 16) / 32.0;
            }
        }
        if (d->acmod == 2 && d->phsflginu && anyNew) {
            int flag = 0;
            for (int sb = 0; sb < d->ncplsubnd; ++sb) {
                if (sb == 0 || !d->cplbndstrc[sb]) flag = bitunp_rj(d, 1);
                const double mag = std::fabs(d->cplcoValue[1][sb]);
                d->cplcoValue[1][sb] = flag ? -mag : mag;
            }
        }
    }

    // Rematrixing.
    if (d->acmod == 2) {
        if (bitunp_rj(d, 1)) {
            int n = 4;
            if (d->cplinu) n = d->cplbegf == 0 ? 2 : d->cplbegf <= 2 ? 3 : 4;
            d->nrematbd = int16_t(n);
            d->rematAny = 0;
            for (int i = 0; i < n; ++i) {
                d->rematflg[i] = int16_t(bitunp_rj(d, 1));
                d->rematAny |= d->rematflg[i];
            }
        } else if (block0) {
            ac3_error(d, "xdcall: trying to reuse rematrix flags in block 0", 1);
        }
    }

    // Exponent strategies.
    if (d->cplinu) {
        d->cplexpstr = int16_t(bitunp_rj(d, 2));
        if (d->cplexpstr == 0 && block0) ac3_error(d, "xdcall: trying to reuse CPL exp strategy in block 0", 1);
    } else {
        d->cplexpstr = 0;
    }
    for (int ch = 0; ch < nf; ++ch) {
        d->chexpstr[ch] = int16_t(bitunp_rj(d, 2));
        if (d->chexpstr[ch] == 0 && block0) ac3_error(d, "xdcall: trying to reuse exponent strategy in block 0", 1);
    }
    if (d->lfeon) {
        d->lfeexpstr = int16_t(bitunp_rj(d, 1));
        if (d->lfeexpstr == 0 && block0) ac3_error(d, "xdcall: trying to reuse LFE exp strategy in block 0", 1);
    }
    for (int ch = 0; ch < nf; ++ch) {
        if (d->chexpstr[ch] == 0) continue;
        if (d->chincpl[ch] && d->cplinu) {
            d->endmant[ch] = d->cplstrtmant;
        } else {
            d->chbwcod[ch] = int16_t(bitunp_rj(d, 6));
            if (d->chbwcod[ch] > 60) ac3_error(d, "xdcall: chbwcod too high", 1);
            d->endmant[ch] = int16_t(d->chbwcod[ch] * 3 + 73);
        }
    }

    // Exponent records; the grouped data is skipped here and decoded per channel.
    if (d->cplinu && d->cplexpstr) {
        AC3ExponentRecord& r = d->cplExpRecord;
        r.groupSize = int16_t(1 << (d->cplexpstr - 1));
        r.absExp = int16_t(bitunp_rj(d, 4) << 1);
        r.groupCount = int16_t((d->cplendmant - d->cplstrtmant) / (3 * r.groupSize));
        r.position = d->position;
        bitskip(d, r.groupCount * 7);
    }
    for (int ch = 0; ch < nf; ++ch) {
        if (d->chexpstr[ch] == 0) continue;
        AC3ExponentRecord& r = d->expRecord[ch];
        r.groupSize = int16_t(1 << (d->chexpstr[ch] - 1));
        r.absExp = int16_t(bitunp_rj(d, 4));
        const int per = 3 * r.groupSize;
        r.groupCount = int16_t((d->endmant[ch] - 1 + per - 1) / per);
        r.position = d->position;
        bitskip(d, r.groupCount * 7);
        d->gainrng[ch] = int16_t(bitunp_rj(d, 2));
    }
    if (d->lfeon && d->lfeexpstr) {
        AC3ExponentRecord& r = d->lfeExpRecord;
        r.groupSize = 1;
        r.absExp = int16_t(bitunp_rj(d, 4));
        r.groupCount = 2;
        r.position = d->position;
        bitskip(d, 14);
    }

    // Bit-allocation parameters.
    d->baie = int16_t(bitunp_rj(d, 1));
    if (d->baie) {
        d->sdcycod = int16_t(bitunp_rj(d, 2));
        d->fdcycod = int16_t(bitunp_rj(d, 2));
        d->sgaincod = int16_t(bitunp_rj(d, 2));
        d->dbpbcod = int16_t(bitunp_rj(d, 2));
        d->floorcod = int16_t(bitunp_rj(d, 3));
        d->sdecay = int16_t(kSlowDecay[d->sdcycod] >> d->halfrate);
        d->fdecay = int16_t(kFastDecay[d->fdcycod] >> d->halfrate);
        d->sgain = kSlowGain[d->sgaincod];
        d->dbknee = kDbPerBit[d->dbpbcod];
        d->floorValue = kFloor[d->floorcod];
    } else if (block0) {
        ac3_error(d, "xdcall: trying to reuse bit allocation info in block 0", 1);
    }
    d->snroffste = int16_t(bitunp_rj(d, 1));
    if (d->snroffste) {
        d->csnroffst = int16_t(bitunp_rj(d, 6));
        bool zero = d->csnroffst == 0;
        if (d->cplinu) {
            d->cplfsnroffst = int16_t(bitunp_rj(d, 4));
            d->cplfgaincod = int16_t(bitunp_rj(d, 3));
            zero = zero && d->cplfsnroffst == 0;
        }
        for (int ch = 0; ch < nf; ++ch) {
            d->fsnroffst[ch] = int16_t(bitunp_rj(d, 4));
            d->fgaincod[ch] = int16_t(bitunp_rj(d, 3));
            zero = zero && d->fsnroffst[ch] == 0;
        }
        if (d->lfeon) {
            d->lfefsnroffst = int16_t(bitunp_rj(d, 4));
            d->lfefgaincod = int16_t(bitunp_rj(d, 3));
            zero = zero && d->lfefsnroffst == 0;
        }
        d->allSnrZero = int16_t(zero);
    } else if (block0) {
        ac3_error(d, "xdcall: trying to reuse SNR offsets in block 0", 1);
    }
    d->cplNewAlloc = 0;
    if (d->cplinu) {
        if (bitunp_rj(d, 1)) {
            d->cplfleak = int16_t(bitunp_rj(d, 3) * 256 + 768);
            d->cplsleak = int16_t(bitunp_rj(d, 3) * 256 + 768);
            d->cplNewAlloc = 1;
        } else if (block0) {
            ac3_error(d, "xdcall: trying to reuse cpl leak terms in block 0", 1);
        }
    }

    // Delta bit allocation.
    d->deltbaie = int16_t(bitunp_rj(d, 1));
    if (d->deltbaie) {
        d->cpldeltbae = d->cplinu ? int16_t(bitunp_rj(d, 2)) : int16_t(0);
        for (int ch = 0; ch < nf; ++ch) d->deltbae[ch] = int16_t(bitunp_rj(d, 2));
        if (d->cplinu) {
            if (d->cpldeltbae == 1) ReadDelta(d, d->cplDelta);
            else if (d->cpldeltbae >= 2) d->cplDelta.count = 0;
        }
        for (int ch = 0; ch < nf; ++ch) {
            if (d->deltbae[ch] == 1) ReadDelta(d, d->delta[ch]);
            else if (d->deltbae[ch] >= 2) d->delta[ch].count = 0;
        }
    } else {
        d->cpldeltbae = 0;
        for (int ch = 0; ch < nf; ++ch) d->deltbae[ch] = 0;
    }

    // Skip data, which may carry phase-correction values.
    if (bitunp_rj(d, 1)) {
        const int bits = bitunp_rj(d, 9) * 8;
        const uint32_t end = d->position + uint32_t(bits);
        if (d->cplinu && bits > 0) {
            d->phaseInfo = int16_t(bitunp_rj(d, 1));
            if (d->phaseInfo) {
                d->phaseRefMode = int16_t(bitunp_rj(d, 3));
                d->phaseBandFlag = int16_t(bitunp_rj(d, 1));
                if (d->phaseBandFlag) {
                    for (int sb = 0; sb < d->ncplsubnd; ++sb)
                        d->phaseValue[sb] = (sb > 0 && d->cplbndstrc[sb]) ? d->phaseValue[sb - 1]
                                                                           : int16_t(bitunp_rj(d, 4));
                } else {
                    const int16_t v = int16_t(bitunp_rj(d, 4));
                    for (int sb = 0; sb < 18; ++sb) d->phaseValue[sb] = v;
                }
            }
        }
        if (d->position > end) ac3_error(d, "xdcall: skip data shorter than its contents", 1);
        bitskip(d, int(end - d->position));
    }
}

// Decodes full channel ch (exponents, allocation, mantissas, coupling) into d->coef[ch].
void DecodeFullChannel(AC3BlockDecoder* d, int ch) {
    int gainrng = d->gainrng[ch];
    if (d->acmod == 2 && d->rematAny) gainrng = std::min(d->gainrng[0], d->gainrng[1]);
    const bool second = d->acmod == 0 && ch == 1;
    SetUpGain(d, ch, second ? d->logGain2 : d->logGain1, second ? d->dialnorm2 : d->dialnorm, gainrng);
    const int end = d->endmant[ch];
    if (d->chexpstr[ch]) {
        d->exps[ch][0] = d->expRecord[ch].absExp;
        DecodeExponents(d, d->expRecord[ch], d->exps[ch], 1);
        ComputeExpScale(d->exps[ch], 0, end, d->expScale[ch]);
    }
    if (d->chexpstr[ch] || d->baie || d->snroffste || (d->deltbaie && d->deltbae[ch] != 0)) {
        int16_t deltas[50];
        expand_delta(d, d->delta[ch], 0, deltas);
        const AllocParams p{0, end, kFastGain[d->fgaincod[ch]],
                            (d->csnroffst - 15) * 64 + d->fsnroffst[ch] * 4, 0, 0, false};
        BitAllocate(d, p, d->exps[ch], deltas, d->bap[ch]);
    }
    float* coef = d->coef[ch];
    UnpackMantissas(d, d->bap[ch], d->exps[ch], d->expScale[ch], 0, end, d->dithflag[ch], d->gainMant[ch], d->gainExp[ch], coef);
    int last = end;
    if (d->cplinu && d->chincpl[ch]) {
        if (ch == d->firstCoupled) {
            if (d->cplexpstr) {
                DecodeExponents(d, d->cplExpRecord, d->cplExps, d->cplstrtmant);
                ComputeExpScale(d->cplExps, d->cplstrtmant, d->cplendmant, d->cplExpScale);
            }
            if (d->cplexpstr || d->baie || d->snroffste || d->cplNewAlloc || (d->deltbaie && d->cpldeltbae != 0)) {
                int16_t deltas[50];
                const int startBand = kMaskTab[d->cplstrtmant];
                expand_delta(d, d->cplDelta, startBand, deltas);
                const AllocParams p{d->cplstrtmant, d->cplendmant, kFastGain[d->cplfgaincod],
                                    (d->csnroffst - 15) * 64 + d->cplfsnroffst * 4, d->cplfleak, d->cplsleak,
                                    true};
                BitAllocate(d, p, d->cplExps, deltas, d->cplBap);
            }
        }
        DecodeCoupling(d, ch);
        last = std::max<int>(end, d->cplendmant);
    }
    for (int bin = last; bin < 256; ++bin) coef[bin] = 0;
    d->lastBin[ch] = int16_t(last);
}

void DecodeLfe(AC3BlockDecoder* d) {
    SetUpGain(d, 5, d->logGain1, d->dialnorm, 0);
    if (d->lfeexpstr) {
        d->lfeExps[0] = d->lfeExpRecord.absExp;
        DecodeExponents(d, d->lfeExpRecord, d->lfeExps, 1);
        ComputeExpScale(d->lfeExps, 0, 7, d->lfeExpScale);
    }
    if (d->lfeexpstr || d->baie || d->snroffste) {
        const int16_t deltas[50] = {};
        const AllocParams p{0, 7, kFastGain[d->lfefgaincod], (d->csnroffst - 15) * 64 + d->lfefsnroffst * 4, 0, 0,
                            false};
        BitAllocate(d, p, d->lfeExps, deltas, d->lfeBap);
    }
    float* coef = d->coef[5];
    UnpackMantissas(d, d->lfeBap, d->lfeExps, d->lfeExpScale, 0, 7, false, d->gainMant[5], d->gainExp[5], coef);
    for (int bin = 7; bin < 256; ++bin) coef[bin] = 0;
    d->lastBin[5] = 7;
}
