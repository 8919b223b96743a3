#pragma once
// Compression settings adjusted before an export or a conversion: the output size atoms of a video
// settings container, the intermediate-codec preset, the MPEG-2 decoder to use, an MPEG-4 video bit rate
// estimate, the lossless audio cookie, and sample rate, channels and bit depth patched into 'alac' or
// 'mp4a' codec settings. Stateless; any thread, one container or handle per thread at a time.

#include <QuickTime/QTAtomContainers.h>

#include <cstdint>

/// The magic cookie of a lossless ('alac') audio track: a 'frma' atom naming 'alac', the 'alac' atom with
/// its ALACSpecificConfig and a terminator atom, all big-endian.
struct QT64LosslessCookie {
    uint8_t formatAtom[12];   // {12, 'frma', 'alac'}
    uint8_t alacHeader[12];   // {36, 'alac', version and flags 0}
    uint8_t config[24];       // frame length, versions, depth, rice values, channels, run, sizes, rate
    uint8_t terminator[8];    // {8, 0}
};
static_assert(sizeof(QT64LosslessCookie) == 56);

namespace UQTUtils {

/// Size mask bits of GetVideoSizeAtomInfo.
enum : int { kVideoSizeHasWidth = 1, kVideoSizeHasHeight = 2, kVideoSizeHasScaling = 4 };

/// The output size under 'isiz': each value whose atom holds exactly 4 bytes, with its mask bit; the
/// others 0.
void GetVideoSizeAtomInfo(QTAtomContainer settings, int& width, int& height, OSType& scalingMode, int& mask);
/// Writes width, height and scaling mode under 'isiz' (made when missing); the first failure, else 0.
[[nodiscard]] OSStatus SetVideoSizeAtomData(QTAtomContainer settings, int width, int height, OSType scalingMode);
/// The preset of intermediate-codec settings ('icod' spatial settings and 'cdec' data), or 0.
OSType GetIntermediatePreset(QTAtomContainer settings);
/// 'xdhd' or 'm2v1' when an image decompressor of that subtype is installed, else 'mp2v'.
OSType GetPreferredMPEG2CodecType();
/// Bits per second for MPEG-4 video of that frame size, by its count of 16 x 16 macroblocks.
int GetM4VBitrateForDimensions(OSType codecType, int width, int height);
/// Fills the whole cookie for the depth, channel count and sample rate.
void GetLosslessCookie(QT64LosslessCookie& cookie, short bitDepth, short channels, int sampleRate);
/// Patches 'alac' or 'mp4a' codec settings in place; -50, with nothing changed, for a handle of any other
/// layout or an atom that does not lie within it.
[[nodiscard]] OSStatus AdjustCodecSettings(Handle settings, int sampleRate, int channels, int bitDepth);

}   // namespace UQTUtils
