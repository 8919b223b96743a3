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

namespace UQTUtils {

/// The movie atom put in front of the media: into reserved free space, else by moving the media back by
/// its size (plus extraFreeSpace when it was the file's last atom). 0, -43, -50 for a negative or 1-to-7
/// byte extra space, or the failure of the chunk-offset shift.
OSStatus EnforceMovieAtomInFront(const TFSSpec& file, bool writeFileType, SInt32 extraFreeSpace);

/// The movie atom moved into a leading reserved 'free' atom; media never moves. 0 or -43.
OSStatus PlaceMovieAtomInFront(const TFSSpec& file, bool writeFileType);

/// Every movie atom after the first turned into 'free'; the file cut when only free space follows. 0 or -43.
OSStatus RemoveDuplicateMovieAtom(const TFSSpec& file);

/// An 'mdat' whose 32-bit size wrapped past 4 GB given its true 64-bit size. 0 or -43.
OSStatus FixupMediaDataAtom(const TFSSpec& file);

}   // namespace UQTUtils
