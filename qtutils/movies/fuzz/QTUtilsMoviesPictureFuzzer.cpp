// Arbitrary bytes as a picture: image data of each kind for the silent-movie builder and the audio-and-
// picture builder, the whole input as a picture handle, and as a picture file read in place; each movie
// made is drawn once. A null movie is an answer; only a crash or a sanitizer report is a finding.

#include "qtutils/movies/QTUtilsComponentHooks.h"
#include "qtutils/movies/UQTUtilsPictureMovies.h"

#include "foundation/LException.h"
#include "foundation/TFSSpec.h"

#include <CarbonCore/MacMemory.h>
#include <QuickTime/GraphicsImport.h>
#include <QuickTime/Movies.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

const OSType kKinds[] = {FourCC("BMP\0"), FourCC("GIF\0"), FourCC("JPG\0"), FourCC("PNG\0"),
                         FourCC("TIF\0"), FourCC("PIC\0"), FourCC("XYZ\0")};
const OSType kCodecs[] = {FourCC("WRLE"), FourCC("gif "), FourCC("jpeg"), FourCC("png "),
                          FourCC("tiff"), FourCC("qdrw"), FourCC("raw ")};

std::string Folder()
{
    static const std::string folder = [] {
        char pattern[] = "/tmp/movies-picture-fuzz-XXXXXX";
        return std::string(mkdtemp(pattern) ? pattern : "/tmp");
    }();
    return folder;
}

void Draw(Movie m)
{
    if (!m)
        return;
    if (PicHandle p = GetMoviePict(m, 0))
        KillPicture(p);
    DisposeMovie(m);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Movie audio = [] {
        if (EnterMovies() != noErr)
            return Movie(nullptr);
        (void)QTUtilsComponents::RegisterPatternDataHandler();
        return UQTUtils::MakeSilentMovieWithImageData(nullptr, 0, nullptr, 0, 0, 0, 0.5, 8000, 1, 600, false, false);
    }();
    if (size > (1 << 20))
        return 0;
    try {
        for (size_t k = 0; k < sizeof kKinds / sizeof kKinds[0]; ++k) {
            if (audio)
                Draw(UQTUtils::BuildMovieFromAudioMovieAndImageData(audio, data, int(size), kKinds[k]));
            Handle desc = NewHandleClear(sizeof(ImageDescription));
            auto* d = reinterpret_cast<ImageDescription*>(*desc);
            d->idSize = sizeof(ImageDescription);
            d->cType = kCodecs[k];
            d->dataRefIndex = 1;
            d->width = 16;
            d->height = 12;
            d->dataSize = SInt32(size);
            d->depth = 24;
            d->clutID = -1;
            Draw(UQTUtils::MakeSilentMovieWithImageData(data, int(size), reinterpret_cast<ImageDescriptionHandle>(desc),
                                                        16, 12, 2, 1, 0, 0, 600, false, false));
            DisposeHandle(desc);
        }
        Handle pic = NewHandle(0);
        if (PtrAndHand(data, pic, Size(size)) == noErr)
            Draw(UQTUtils::MakeSilentMovieWithPicHandle(reinterpret_cast<PicHandle>(pic), 16, 12, 2, 1, 0, 0, 600,
                                                        false, false));
        DisposeHandle(pic);
        const std::string path = Folder() + "/picture";
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(data, 1, size, f);
            std::fclose(f);
            if (audio)
                Draw(UQTUtils::BuildMovieFromAudioMovieAndGraphicsFile(audio, TFSSpec(path.c_str())));
        }
    } catch (const LException&) {
        // a toolbox failure thrown is an answer
    }
    return 0;
}
