#pragma once
// The top-level atom walk of movie files, shared by every in-place file operation, and the movie-atom
// region with its write-back rule.

#include "foundation/CBigFile.h"

#include <MacTypes.h>

#include <functional>
#include <vector>

namespace UQTUtils {

struct TopLevelAtom {
    OSType type;
    UInt32 sizeField;   // as stored: 1 for a 64-bit size, 0 for "to the end"
    SInt64 offset;
    SInt64 size;
    SInt32 headerLength;   // 8 or 16
};

/// The types a movie file may begin with.
bool IsMovieFileType(OSType type);

/// Walks the atoms from start to end, calling the visitor until it answers false. Returns the position
/// after the last atom walked (end exactly when the range tiles), or the position of a malformed atom.
SInt64 WalkTopLevelAtoms(CBigFile& file, SInt64 start, SInt64 end,
                         const std::function<bool(const TopLevelAtom&)>& visit);

/// The position of the first atom of that type in [start, start + length), left in start; -1 for none.
SInt64 FindTopLevelAtom(CBigFile& file, SInt64& start, SInt64 length, OSType type);

/// The chosen movie atom and the space an edited one may be written back into.
struct MovieAtomRegion {
    SInt64 moovOffset = -1;
    SInt64 moovSize = 0;
    bool moovIsLast = false;
    SInt64 regionOffset = -1;
    SInt64 regionSize = 0;
    std::vector<SInt64> moovOffsets;   // every movie atom walked, the chosen one among them
    SInt64 openEndOffset = -1;         // a last atom whose size field is 0 ("to the end of the file")
};

/// False when the file holds no acceptable movie atom or does not tile exactly.
bool FindMovieAtomRegion(CBigFile& file, MovieAtomRegion* region);

/// Writes an edited movie atom of length bytes back by the region's rule; file-layer errors are thrown.
/// Once the edit is written, every other movie atom of the file is turned into 'free', so that readers
/// taking the first and readers taking the last both find the edit; a failed append cuts the file back to
/// its old length with the old atoms still in place. An append behind an atom that runs to the end gives
/// that atom its size first; -43, with nothing written, when the size does not fit in its 32-bit field.
OSStatus WriteBackMovieAtom(CBigFile& file, const MovieAtomRegion& region, const UInt8* atom, SInt32 length);

}   // namespace UQTUtils
