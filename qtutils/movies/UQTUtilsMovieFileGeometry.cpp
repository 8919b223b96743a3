/*
 * Reads a movie file's atom into memory and takes the picture size and pixel shape from a video
 * sample description found there.
 */
#include "qtutils/movies/UQTUtilsMovieFileGeometry.h"

#include "qtutils/movies/MovieAtomVideoEntries.h"

#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/UQTUtilsMovieFile.h"
#include "qtutils/video/UQTUtilsImageDescription.h"

#include <cstdlib>

namespace UQTUtils {

OSStatus GetMovieFileVideoGeometry(const TFSSpec& file, int& width, int& height, double& pixelAspect)
{
    // Set before the first return, so a caller that ignores the status still sees defined values.
    width = 0;
    height = 0;
    pixelAspect = 1.0;
    SInt32 length = 0;
    UInt8* block = ReadMovieAtom(file, length);
    if (!block)
        return -208;
    if (length <= 0) {
        free(block);
        return -208;
    }
    CMovieAtomBuffer atom(block, length, length);
    // The 16-bit fields lie inside the entry's head; an entry too short to hold them is not a picture.
    bool found = false;
    ForEachFirstVideoEntry(atom, 86, [&](SInt32 entry, const ImageDescription* description, SInt32) {
        const UInt8* bytes = atom.GetBlock() + entry;
        // The fields are big-endian and are joined byte by byte, independent of the host's order:
        // 0x07 and 0x80 give 1920.
        width = bytes[32] << 8 | bytes[33];
        height = bytes[34] << 8 | bytes[35];
        const double p = GetPixelAspectRatioFromImageDescriptionExtension(description);
        // A ratio that is zero or negative falls back to square pixels.
        pixelAspect = p > 0 ? p : 1.0;
        found = true;
        return false;
    });
    if (found)
        return noErr;
    return -208;
}

}   // namespace UQTUtils
