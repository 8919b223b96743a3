#pragma once
// Adapters of the movie-file rewriting methods of the utility interface: display and H.264 patches,
// the clean aperture, metadata put into and carried between files, and the M4A conversion.

#include "sharedpool/CRawPointerArg.h"

#include "foundation/TFSSpec.h"

#include <cstdint>

namespace UQTUtils64 {

/// The movie atom is patched where it lies in shared memory; no pointer gives -50.
int32_t ApplyQTDisplayAspectRatioToMovieAtom(CRawPointerArg movieAtom, double ratio);
int32_t ApplyQTDisplayAspectRatio(const TFSSpec& file, double ratio);
int32_t PatchAVCProfile(const TFSSpec& file);
int32_t ApplyAVCPixelAspectRatio(const TFSSpec& file, double pixelAspect);
int32_t ApplyCleanAperture(const TFSSpec& file, int cleanWidth, int cleanHeight);
/// The 'meta' atom in shared memory; no pointer gives -43.
int32_t AddMetaData(const TFSSpec& file, CRawPointerArg meta);
/// 0 without touching the destination when the source has no metadata, else the put's status in 16 bits.
int32_t GetAndAddMetaDataIfAny(const TFSSpec& source, const TFSSpec& destination);
int32_t ConvertFileToM4A(const TFSSpec& file);

}   // namespace UQTUtils64
