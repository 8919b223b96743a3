#pragma once
// Movie atoms loaded from movie files, the movie duration from the file's header, and the MPEG file types.

#include "foundation/TFSSpec.h"

#include <MacTypes.h>

namespace UQTUtils {

/// A calloc'ed block, 4096 bytes longer than the atom, holding the file's movie atom (inflated when it is
/// compressed and its codec is present); null when there is none. The caller frees it.
UInt8* ReadMovieAtom(const TFSSpec& file, SInt32& length);

/// The movie's duration in 90 kHz ticks from its 'mvhd'; 0 when it cannot be read.
SInt64 GetMovieFileDuration(const TFSSpec& file);

bool IsMPEGFileType(const TFSSpec& file);

}   // namespace UQTUtils
