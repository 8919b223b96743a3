#include "qtutils/movies/UQTUtilsMovieFileGeometry.h"

#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/UQTUtilsMovieFile.h"
#include "qtutils/video/UQTUtilsImageDescription.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace UQTUtils {

OSStatus GetMovieFileVideoGeometry(const TFSSpec& file, int& width, int& height, double& pixelAspect)
{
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
    for (SInt32 i = 0; i < atom.CountTracks(); ++i) {
        const SInt32 track = atom.GetTrack(i);
        if (track < 0)
            break;
        if (atom.GetTrackHandlerType(track) != FourCC("vide"))
            continue;
        const SInt32 entry = atom.GetSampleDescription(track, 0);
        if (entry < 0)
            continue;
        // The 16-bit fields lie inside the entry's head; an entry too short to hold them is not a picture.
        const SInt32 size = SInt32(atom.Read32(entry));
        if (size < 86 || entry + size > atom.GetLength())
            continue;
        const UInt8* bytes = atom.GetBlock() + entry;
        width = bytes[32] << 8 | bytes[33];
        height = bytes[34] << 8 | bytes[35];
        // An entry may lie at any byte offset; the reader wants the description's own alignment.
        std::vector<uint64_t> aligned((size_t(size) + 7) / 8);
        memcpy(aligned.data(), bytes, size_t(size));
        const double p =
            GetPixelAspectRatioFromImageDescriptionExtension(reinterpret_cast<const ImageDescription*>(aligned.data()));
        pixelAspect = p > 0 ? p : 1.0;
        return noErr;
    }
    return -208;
}

}   // namespace UQTUtils
