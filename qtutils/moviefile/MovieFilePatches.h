#pragma once
// In-place corrections of how a movie file describes its video: displayed width, H.264 profile and level,
// the pixel aspect inside the sequence parameter set, and the clean aperture.

#include "foundation/TFSSpec.h"

#include <MacTypes.h>

namespace UQTUtils {

/// Sets the width of every track with a picture size to its height times ratio (even, rounded). The atom's
/// own size says how long it is. 0 (nothing changed for a ratio that is not a finite positive number or
/// that gives a width the 16.16 field cannot hold) or -43 for a block that is no usable movie atom.
OSStatus ApplyQTDisplayAspectRatioToMovieAtom(UInt8* movieAtom, double ratio);
/// The same on the first movie atom of a file, written back where it lies. 0 or -43.
OSStatus ApplyQTDisplayAspectRatio(const TFSSpec& file, double ratio);
/// The first H.264 track marked Baseline (constrained) level 1.3 in 'avcC' and its first SPS. 0 or -43.
OSStatus PatchAVCProfile(const TFSSpec& file);
/// The sample aspect ratio written into the VUI of the first H.264 track's SPS; pixelAspect is vertical
/// over horizontal spacing. 0, -43 (no file), -50 (aspect), -208 (nothing to patch).
OSStatus ApplyAVCPixelAspectRatio(const TFSSpec& file, double pixelAspect);
/// 'clap' in the first fitting video description and 'tapt' in its track. 0, -43, -50 or -208.
OSStatus ApplyCleanAperture(const TFSSpec& file, int cleanWidth, int cleanHeight);

namespace detail {
/// The display-ratio walk over a block of length bytes; the public form passes the atom's own size.
OSStatus ApplyDisplayRatio(UInt8* movieAtom, SInt64 length, double ratio);
}   // namespace detail

}   // namespace UQTUtils
