#pragma once
// Adapters of the movie-file methods of the utility interface: the movie atom put in front, duplicate
// movie atoms, the wrapped media-data size and the duration read from the file.

#include "foundation/TFSSpec.h"

#include <cstdint>

namespace UQTUtils64 {

int32_t EnforceMovieAtomInFront(const TFSSpec& file, bool writeFileType, int extraFreeSpace);
int32_t PlaceMovieAtomInFront(const TFSSpec& file, bool writeFileType);
int32_t RemoveDuplicateMovieAtom(const TFSSpec& file);
int32_t FixupMediaDataAtom(const TFSSpec& file);
/// 90 kHz ticks; 0 when the file cannot be read.
int64_t GetMovieFileDuration(const TFSSpec& file);

}   // namespace UQTUtils64
