#pragma once
// Numeric tables of the AC-3 decoder, in one place. Values are those of ATSC A/52; tables the standard
// defines by formula (masktab, the CRC table, the window, transform twiddles) are derived here.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace ac3tables {

// Frame size in 16-bit words by frmsizecod (0-37) and fscod (48, 44.1, 32 kHz).
inline constexpr uint16_t kFrameSizeWords[38][3] = {
    {64, 69, 96},
    {64, 70, 96},
    {80, 87, 120},
    {80, 88, 120},
    {96, 104, 144},
    {96, 105, 144},
    {112, 121, 168},
    {112, 122, 168},
    {128, 139, 192},
    {128, 140, 192},
    {160, 174, 240},
    {160, 175, 240},
    {192, 208, 288},
    {192, 209, 288},
    {224, 243, 336},
    {224, 244, 336},
    {256, 278, 384},
    {256, 279, 384},
    {320, 348, 480},
    {320, 349, 480},
    {384, 417, 576},
    {384, 418, 576},
    {448, 487, 672},
    {448, 488, 672},
    {512, 557, 768},
    {512, 558, 768},
    {640, 696, 960},
    {640, 697, 960},
    {768, 835, 1152},
    {768, 836, 1152},
    {896, 975, 1344},
    {896, 976, 1344},
    {1024, 1114, 1536},
    {1024, 1115, 1536},
    {1152, 1253, 1728},
    {1152, 1254, 1728},
    {1280, 1393, 1920},
    {1280, 1394, 1920},
};

inline constexpr uint8_t kBandSize[50] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 6, 6, 6, 6, 6, 6, 12, 12, 12, 12, 24, 24, 24, 24, 24,
};

inline constexpr uint8_t kBandStart[50] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
    25, 26, 27, 28, 31, 34, 37, 40, 43, 46, 49, 55, 61, 67, 73, 79, 85, 97, 109, 121, 133, 157, 181, 205, 229,
};

inline constexpr uint8_t kLogAddTable[260] = {
    0x40, 0x3f, 0x3e, 0x3d, 0x3c, 0x3b, 0x3a, 0x39, 0x38, 0x37, 0x36, 0x35, 0x34, 0x34, 0x33, 0x32,
    0x31, 0x30, 0x2f, 0x2f, 0x2e, 0x2d, 0x2c, 0x2c, 0x2b, 0x2a, 0x29, 0x29, 0x28, 0x27, 0x26, 0x26,
    0x25, 0x24, 0x24, 0x23, 0x23, 0x22, 0x21, 0x21, 0x20, 0x20, 0x1f, 0x1e, 0x1e, 0x1d, 0x1d, 0x1c,
    0x1c, 0x1b, 0x1b, 0x1a, 0x1a, 0x19, 0x19, 0x18, 0x18, 0x17, 0x17, 0x16, 0x16, 0x15, 0x15, 0x15,
    0x14, 0x14, 0x13, 0x13, 0x13, 0x12, 0x12, 0x12, 0x11, 0x11, 0x11, 0x10, 0x10, 0x10, 0xf, 0xf,
    0xf, 0xe, 0xe, 0xe, 0xd, 0xd, 0xd, 0xd, 0xc, 0xc, 0xc, 0xc, 0xb, 0xb, 0xb, 0xb,
    0xa, 0xa, 0xa, 0xa, 0xa, 0x9, 0x9, 0x9, 0x9, 0x9, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8,
    0x7, 0x7, 0x7, 0x7, 0x7, 0x7, 0x6, 0x6, 0x6, 0x6, 0x6, 0x6, 0x6, 0x6, 0x5, 0x5,
    0x5, 0x5, 0x5, 0x5, 0x5, 0x5, 0x4, 0x4, 0x4, 0x4, 0x4, 0x4, 0x4, 0x4, 0x4, 0x4,
    0x4, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x2,
    0x2, 0x2, 0x2, 0x2, 0x2, 0x2, 0x2, 0x2, 0x2, 0x2, 0x2, 0x2, 0x2, 0x2, 0x2, 0x2,
    0x2, 0x2, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1,
    0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1, 0x1,
    0x1, 0x1, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0,
    0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0,
    0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0,
    0x0, 0x0, 0x0, 0x0,
};

inline constexpr uint16_t kHearingThreshold[50][3] = {
    {0x4d0, 0x4f0, 0x580},
    {0x4d0, 0x4f0, 0x580},
    {0x440, 0x460, 0x4b0},
    {0x400, 0x410, 0x450},
    {0x3e0, 0x3e0, 0x420},
    {0x3c0, 0x3d0, 0x3f0},
    {0x3b0, 0x3c0, 0x3e0},
    {0x3b0, 0x3b0, 0x3d0},
    {0x3a0, 0x3b0, 0x3c0},
    {0x3a0, 0x3a0, 0x3b0},
    {0x3a0, 0x3a0, 0x3b0},
    {0x3a0, 0x3a0, 0x3b0},
    {0x3a0, 0x3a0, 0x3a0},
    {0x390, 0x3a0, 0x3a0},
    {0x390, 0x390, 0x3a0},
    {0x390, 0x390, 0x3a0},
    {0x380, 0x390, 0x3a0},
    {0x380, 0x380, 0x3a0},
    {0x370, 0x380, 0x3a0},
    {0x370, 0x380, 0x3a0},
    {0x360, 0x370, 0x390},
    {0x360, 0x370, 0x390},
    {0x350, 0x360, 0x390},
    {0x350, 0x360, 0x390},
    {0x340, 0x350, 0x380},
    {0x340, 0x350, 0x380},
    {0x330, 0x340, 0x380},
    {0x320, 0x340, 0x370},
    {0x310, 0x320, 0x360},
    {0x300, 0x310, 0x350},
    {0x2f0, 0x300, 0x340},
    {0x2f0, 0x2f0, 0x330},
    {0x2f0, 0x2f0, 0x320},
    {0x2f0, 0x2f0, 0x310},
    {0x300, 0x2f0, 0x300},
    {0x310, 0x300, 0x2f0},
    {0x340, 0x320, 0x2f0},
    {0x390, 0x350, 0x2f0},
    {0x3e0, 0x390, 0x300},
    {0x420, 0x3e0, 0x310},
    {0x460, 0x420, 0x330},
    {0x490, 0x450, 0x350},
    {0x4a0, 0x4a0, 0x3c0},
    {0x460, 0x490, 0x410},
    {0x440, 0x460, 0x470},
    {0x440, 0x440, 0x4a0},
    {0x520, 0x480, 0x460},
    {0x800, 0x630, 0x440},
    {0x840, 0x840, 0x450},
    {0x840, 0x840, 0x4e0},
};

inline constexpr uint8_t kBapTable[64] = {
    0, 1, 1, 1, 1, 1, 2, 2, 3, 3, 3, 4, 4, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8, 8, 9, 9, 9, 9, 10,
    10, 10, 10, 11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 14, 14, 14, 14, 15, 15, 15, 15, 15, 15, 15, 15, 15,
};


// Nominal bit rate in kbit/s by frmsizecod >> 1.
inline constexpr uint16_t kBitRateKbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                              192, 224, 256, 320, 384, 448, 512, 576, 640};
inline constexpr int32_t kSampleRate[3] = {48000, 44100, 32000};
inline constexpr uint8_t kBlocksPerFrame[4] = {1, 2, 3, 6};

// Per coding mode (acmod 0-7).
inline constexpr uint8_t kChannelsOfMode[8] = {2, 1, 2, 3, 3, 4, 4, 5};
inline constexpr uint32_t kLayoutOfMode[8] = {0x01010000, 0x01000000, 0x02000000, 0x03000000,
                                              0x02010000, 0x03010000, 0x02020000, 0x03020000};
inline constexpr uint8_t kOptionalBsiBits[8] = {0, 0, 2, 2, 2, 4, 2, 4};
inline constexpr uint8_t kFrontOfMode[8] = {2, 1, 2, 3, 2, 3, 2, 3};
inline constexpr uint8_t kRearOfMode[8] = {0, 0, 0, 0, 1, 1, 2, 2};
// Channel slots (0 L, 1 C, 2 R, 3 Ls/S, 4 Rs) of the channels of each mode, in stream order.
inline constexpr int8_t kSlotsOfMode[8][5] = {{0, 2, -1, -1, -1}, {1, -1, -1, -1, -1}, {0, 2, -1, -1, -1},
                                              {0, 1, 2, -1, -1},  {0, 2, 3, -1, -1},   {0, 1, 2, 3, -1},
                                              {0, 2, 3, 4, -1},   {0, 1, 2, 3, 4}};

// Bit-allocation parameters.
inline constexpr int16_t kSlowDecay[4] = {0x0f, 0x11, 0x13, 0x15};
inline constexpr int16_t kFastDecay[4] = {0x3f, 0x53, 0x67, 0x7b};
inline constexpr int16_t kSlowGain[4] = {0x540, 0x4d8, 0x478, 0x410};
inline constexpr int16_t kDbPerBit[4] = {0x000, 0x700, 0x900, 0xb00};
inline constexpr int16_t kFloor[8] = {0x2f0, 0x2b0, 0x270, 0x230, 0x1f0, 0x170, 0x0f0, -2048};
inline constexpr int16_t kFastGain[8] = {0x080, 0x100, 0x180, 0x200, 0x280, 0x300, 0x380, 0x400};
// Delta bit-allocation step by code.
inline constexpr int16_t kDeltaStep[8] = {-512, -384, -256, -128, 128, 256, 384, 512};

// Mantissa bits per bap (0 for the grouped and zero classes, whose groups are read separately).
inline constexpr uint8_t kMantissaBits[16] = {0, 5, 7, 3, 7, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};

// Mix levels: cmixlev and surmixlev codes, the extended levels by 3-bit code, and the scale of the
// extended three-front downmix.
inline constexpr double kCenterMixLevel[4] = {0.707106781, 0.594604, 0.5, 0.594604};
inline constexpr double kSurroundMixLevel[4] = {0.707106781, 0.5, 0, 0.5};
inline constexpr double kExtendedMixLevel[8] = {1.41421, 1.18921, 1, 0.840896, 0.707107, 0.594604, 0.5, 0};
inline constexpr double kExtendedFrontScale[8] = {0.5, 0.594604, 0.707107, 0.840896, 1, 1, 1, 1};

// Dither scale by halfrate and by the band's first bin (up to 28, 29 to 36, above 36).
inline constexpr double kDitherScale[3][3] = {
    {0.707106781, 0.707106781, 0.707106781}, {0.707106781, 0.707106781, 0.35}, {0.5, 0.35, 0.1}};

// Phase-correction channel masks and weights by acmod (rows 2-7) and mode (0-6).
inline constexpr uint8_t kPhaseMask[8][7] = {{0}, {0}, {0, 24, 0, 0, 0, 0, 0},
                                             {28, 28, 28, 0, 28, 0, 28}, {28, 28, 28, 28, 0, 0, 0},
                                             {30, 30, 30, 22, 28, 0, 28}, {30, 30, 30, 30, 6, 6, 0},
                                             {31, 31, 31, 23, 31, 3, 28}};
inline constexpr double kPhaseWeight[8][7] = {
    {0}, {0}, {0, 1, 0, 0, 0, 0, 0}, {0.611282, 1, 0.577852, 0, 0.577852, 0, 0.577852},
    {0.633795, 1, 0.511944, 0.511944, 0, 0, 0}, {0.805288, 1, 0.731344, 0.404238, 0.472722, 0, 0.472722},
    {0.811531, 1, 0.474093, 0.474093, 0.525907, 0.525907, 0},
    {0.889881, 1, 0.670906, 0.408953, 0.432121, 0.453469, 0.410774}};
inline constexpr double kPhaseWeightSurround2[8][7] = {
    {0}, {0}, {0}, {0}, {0.958144, 1, 0, 0, 0, 0, 0}, {0.98448, 1, 0.577852, 0, 0.577852, 0, 0.577852},
    {1, 1, 0, 0, 1, 1, 0}, {1, 1, 0.577852, 0, 0.607919, 0.637986, 0.577852}};

// masktab: the band of each bin (bins 253-255 are unused and map to the last band).
inline constexpr std::array<uint8_t, 256> kMaskTab = [] {
    std::array<uint8_t, 256> t{};
    int band = 0;
    for (int k = 0; k < 256; ++k) {
        while (band < 49 && k >= kBandStart[band] + kBandSize[band]) ++band;
        t[k] = static_cast<uint8_t>(band);
    }
    return t;
}();

// CRC-16 table of the generator x^16 + x^15 + x^2 + 1, MSB first.
inline constexpr std::array<uint16_t, 256> kCrcTable = [] {
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
        t[i] = c;
    }
    return t;
}();


// Grouped codes unpacked into their digits. Codes past the valid range give the extra digit, whose level
// is 0, so corrupt data stays inside the tables.
template <int Levels, int Digits, int Codes>
constexpr std::array<std::array<uint8_t, Digits>, Codes> UnpackGroups() {
    std::array<std::array<uint8_t, Digits>, Codes> t{};
    int full = 1;
    for (int i = 0; i < Digits; ++i) full *= Levels;
    for (int code = 0; code < Codes; ++code) {
        int rest = code, scale = full / Levels;
        for (int i = 0; i < Digits; ++i) {
            const int digit = rest / scale;
            t[code][i] = static_cast<uint8_t>(code < full ? digit : Levels);
            rest %= scale;
            scale /= Levels;
        }
    }
    return t;
}
inline constexpr auto kGroup3 = UnpackGroups<3, 3, 32>();    // bap 1: 5-bit code, three 3-level digits
inline constexpr auto kGroup5 = UnpackGroups<5, 3, 128>();   // bap 2: 7-bit code, three 5-level digits
inline constexpr auto kGroup11 = UnpackGroups<11, 2, 128>(); // bap 4: 7-bit code, two 11-level digits
inline constexpr auto kExpGroup = UnpackGroups<5, 3, 128>(); // exponent groups: three differentials + 2

// Symmetric quantiser levels: (2k - (L - 1)) / L, with one extra level 0 for invalid codes.
template <int Levels>
constexpr std::array<double, Levels + 1> SymmetricLevels() {
    std::array<double, Levels + 1> t{};
    for (int k = 0; k < Levels; ++k) t[k] = double(2 * k - (Levels - 1)) / Levels;
    t[Levels] = 0;
    return t;
}
inline constexpr auto kLevels3 = SymmetricLevels<3>();
inline constexpr auto kLevels5 = SymmetricLevels<5>();
inline constexpr auto kLevels7 = SymmetricLevels<7>();
inline constexpr auto kLevels11 = SymmetricLevels<11>();
inline constexpr auto kLevels15 = SymmetricLevels<15>();

// Transform tables, computed once in double precision.
struct TransformTables {
    double window[256];               // Kaiser-Bessel-derived window, alpha 5
    double preCos512[128], preSin512[128];  // xcos1, xsin1
    double preCos256[64], preSin256[64];    // xcos2, xsin2
    double fftCos128[64], fftSin128[64];    // e^{+j 2 pi k / 128}
    // Per-stage twiddles for stage sizes 8, 16, 32, 64, 128, laid out contiguously: cos then sin of
    // 2 pi k / size for k < size / 2.
    double stageTwiddle[5][2][64];
    // The window rearranged for the overlap-add loops: w[2n], w[255 - 2n], w[127 - 2n], w[128 + 2n].
    double windowE[64], windowF[64], windowG[64], windowH[64];
    uint8_t bitReverse128[128];
    uint8_t bitReverse64[64];
};
const TransformTables& Transform();

}  // namespace ac3tables
