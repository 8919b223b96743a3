/*
 * Passes movie-file calls straight to the library functions of the same names and returns their
 * results unchanged; files are named by their specs, so there is no reference to unwrap and
 * nothing is kept between calls.
 */
#include "qtutils64/UQTUtils64MovieFiles.h"

#include "qtutils/moviefile/UQTUtilsMovieFile.h"

namespace UQTUtils64 {

int32_t EnforceMovieAtomInFront(const TFSSpec& file, bool writeFileType, int extraFreeSpace)
{
    return UQTUtils::EnforceMovieAtomInFront(file, writeFileType, extraFreeSpace);
}

int32_t PlaceMovieAtomInFront(const TFSSpec& file, bool writeFileType)
{
    return UQTUtils::PlaceMovieAtomInFront(file, writeFileType);
}

int32_t RemoveDuplicateMovieAtom(const TFSSpec& file) { return UQTUtils::RemoveDuplicateMovieAtom(file); }

int32_t FixupMediaDataAtom(const TFSSpec& file) { return UQTUtils::FixupMediaDataAtom(file); }

int64_t GetMovieFileDuration(const TFSSpec& file) { return UQTUtils::GetMovieFileDuration(file); }

}   // namespace UQTUtils64
