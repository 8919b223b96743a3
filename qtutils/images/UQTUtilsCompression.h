#pragma once
// Compressing what a graphics world holds: a compressor's data rate measured on a blank picture, and a
// blank picture compressed.

#include <QuickTime/ImageCompression.h>

namespace UQTUtils {

/// Bits per second of codec at that size, depth (8 to 32, else 32), quality and frame rate, measured on
/// one blank picture; 'raw ' takes the maximum compression size without compressing. 0 for a size or
/// frame rate that is not above 0 (NaN included), a size no rectangle holds, or no world; the size counts
/// 0 when the maximum size cannot be had. Saturates to the int range.
int GetVideoCompressorDataRate(CodecType codec, int width, int height, int depth, CodecQ quality, double frameRate);

/// A white 32-bit picture of width x height compressed at normal quality; description receives its image
/// description. The buffer is the caller's (free()); null on any failure.
void* CompressBlankImage(int width, int height, CodecType codec, ImageDescriptionHandle description);

}   // namespace UQTUtils
