#pragma once
// BMP files read without QuickTime into 32-bit worlds.

#include "foundation/TFSSpec.h"

#include <QuickTime/QuickDraw.h>

#include <cstdint>

namespace UQTUtils {

/// A new 32-bit world (alpha, red, green, blue) of an uncompressed or bit-field BMP file of 1, 4, 8, 16, 24
/// or 32 bits a pixel whose name ends in ".bmp"; null for a missing, malformed or truncated file, or one
/// wider or taller than 32767 pixels. Every size is computed in 64 bits.
GWorldPtr ReadBMPFile(const TFSSpec& file);

/// How the fourth byte of 32-bit BMP pixels is meant: 0 when every pixel has the same one (not alpha), -1
/// when it reads as inverted alpha (the colours of the 255 group spread less than those of the 0 group),
/// else 1 (alpha).
int ClassifyBMPAlpha(const uint8_t* pixels, int width, int height, int stride);

}   // namespace UQTUtils
