/*
 * Computes the decoder's window, twiddle and bit-reversal tables at run time. Transform() runs
 * Build() on its first call and returns the same read-only object from then on; C++ makes the
 * initialisation of a function-local static thread-safe, so callers need no lock for it.
 */
#include "AC3Tables.h"

namespace ac3tables {
namespace {

double BesselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 100; ++k) {
        // Term k is ((x/2)^k / k!)^2, obtained from the term before it; the loop stops once a term
        // is too small to change the sum.
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

TransformTables Build() {
    TransformTables t{};
    const double pi = 3.14159265358979323846;
    double kernel[257], total = 0;
    for (int n = 0; n <= 256; ++n) {
        const double r = (n - 128) / 128.0;
        kernel[n] = BesselI0(pi * 5.0 * std::sqrt(std::max(0.0, 1 - r * r)));
        total += kernel[n];
    }
    double running = 0;
    for (int n = 0; n < 256; ++n) {
        running += kernel[n];
        // The kernel is symmetric over its 257 points, so window[n]^2 + window[255 - n]^2 = 1,
        // which overlap-add needs to rebuild the signal.
        t.window[n] = std::sqrt(running / total);
    }
    for (int n = 0; n < 64; ++n) {
        t.windowE[n] = t.window[2 * n];
        t.windowF[n] = t.window[255 - 2 * n];
        t.windowG[n] = t.window[127 - 2 * n];
        t.windowH[n] = t.window[128 + 2 * n];
    }
    for (int k = 0; k < 128; ++k) {
        t.preCos512[k] = -std::cos(2 * pi * (8 * k + 1) / (8.0 * 512));
        t.preSin512[k] = -std::sin(2 * pi * (8 * k + 1) / (8.0 * 512));
    }
    for (int k = 0; k < 64; ++k) {
        t.preCos256[k] = -std::cos(2 * pi * (8 * k + 1) / (4.0 * 512));
        t.preSin256[k] = -std::sin(2 * pi * (8 * k + 1) / (4.0 * 512));
        t.fftCos128[k] = std::cos(2 * pi * k / 128);
        t.fftSin128[k] = std::sin(2 * pi * k / 128);
    }
    for (int stage = 0; stage < 5; ++stage) {
        const int size = 8 << stage;
        // Stages below size 128 fill only part of the 64 entries; the rest stay zero.
        for (int k = 0; k < size / 2; ++k) {
            t.stageTwiddle[stage][0][k] = std::cos(2 * pi * k / size);
            t.stageTwiddle[stage][1][k] = std::sin(2 * pi * k / size);
        }
    }
    for (int i = 0; i < 128; ++i) {
        int r = 0;
        // Reverses seven bits: index 1 maps to 64 and 3 to 96.
        for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
        t.bitReverse128[i] = static_cast<uint8_t>(r);
    }
    for (int i = 0; i < 64; ++i) {
        int r = 0;
        for (int b = 0; b < 6; ++b) r |= ((i >> b) & 1) << (5 - b);
        t.bitReverse64[i] = static_cast<uint8_t>(r);
    }
    return t;
}

}  // namespace

const TransformTables& Transform() {
    static const TransformTables sTables = Build();
    return sTables;
}

}  // namespace ac3tables
