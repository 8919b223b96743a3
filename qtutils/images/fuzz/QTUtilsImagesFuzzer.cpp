// The image operations over outside bytes. The first byte picks the reader: an '.itc' file (its header
// and then the importer of its image), a BMP file, a picture handle, or PNG or JPEG data; the rest is the
// input.

#include "qtutils/images/UQTUtilsArtwork.h"
#include "qtutils/images/UQTUtilsBMP.h"
#include "qtutils/images/UQTUtilsCGImage.h"
#include "qtutils/images/UQTUtilsGWorld.h"
#include "qtutils/images/UQTUtilsImageWorlds.h"

#include "foundation/LException.h"

#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const std::string& Folder()
{
    // The static makes one folder per process, shared by all inputs. The name pattern is an array
    // because mkdtemp writes the final name into it; if that fails, the files go straight into
    // /tmp.
    static const std::string folder = [] {
        char pattern[] = "/tmp/qtutils_images_fuzz_XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return folder;
}

// Each input overwrites the file of the same name from the one before. An empty input still makes
// an empty file, and the path is returned even when the file could not be opened.
std::string WriteInput(const char* name, const uint8_t* data, size_t size)
{
    const std::string path = Folder() + "/" + name;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size)
            std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return path;
}

void Artwork(const uint8_t* data, size_t size)
{
    const std::string path = WriteInput("input.itc", data, size);
    const TFSSpec spec(path.c_str());
    uint32_t offset = 0, length = 0;
    OSType type = 0;
    // Input whose header is rejected ends here, so the importer and the movie code below see only
    // files that passed it.
    if (UQTUtils::GetArtworkCacheImageInfo(spec, offset, length, type) != noErr)
        return;
    GraphicsImportComponent gi = nullptr;
    if (UQTUtils::OpenGraphicsImporter(spec, gi) == noErr && gi) {
        if (GWorldPtr w = UQTUtils::CreateGWorldFromGraphicsImporter(gi))
            DisposeGWorld(w);
        CloseComponent(gi);
    }
    // Tried whether or not an importer opened, since it takes the file itself and not the
    // importer.
    if (Movie m = UQTUtils::NewMovieFromGraphicsFile(spec, 6000))
        DisposeMovie(m);
}

void Bitmap(const uint8_t* data, size_t size)
{
    const std::string path = WriteInput("input.bmp", data, size);
    GWorldPtr w = UQTUtils::ReadBMPFile(TFSSpec(path.c_str()));
    if (!w)
        return;
    // The exception is caught here so that the world is disposed of in either case.
    try {
        const AspectImage image = UQTUtils::CreateCGImageFromGWorld(w, true);
        (void)image;
    } catch (const LException&) {
    }
    DisposeGWorld(w);
}

void DrawnPicture(const uint8_t* data, size_t size)
{
    Handle h = nullptr;
    // The handle is a copy, so the picture code never works on the const input itself.
    if (PtrToHand(data, &h, Size(size)) != noErr || !h)
        return;
    PicHandle pic = reinterpret_cast<PicHandle>(h);
    Rect frame{};
    QDGetPictureBounds(pic, &frame);
    // Frames too large to draw quickly are not what this target looks for.
    if (int64_t(frame.right - frame.left) * (frame.bottom - frame.top) <= 512 * 512) {
        // The three depths take different ways through CreateGWorld: direct colour, an 8-bit
        // indexed table and, by 40 modulo 32, an 8-bit grey table.
        for (int depth : {32, 8, 40}) {
            if (GWorldPtr w = UQTUtils::CreateGWorldFromPicture(pic, depth, nullptr))
                DisposeGWorld(w);
        }
        try {
            const AspectImage image = UQTUtils::CreateCGImageFromPicture(pic, true);
            (void)image;
        } catch (const LException&) {
        }
    }
    // The picture is only this handle seen as another type, so disposing of the handle frees both.
    DisposeHandle(h);
}

void Encoded(const uint8_t* data, size_t size, bool png)
{
    const AspectImage image =
        png ? UQTUtils::CreateCGImageFromPNGData(data, size) : UQTUtils::CreateCGImageFromJPEGData(data, size);
    // The limit keeps a small input that declares a huge image from costing a large world and a
    // slow draw.
    if (image.IsEmpty() || image.GetSquarePixelWidth() > 1024 || image.GetHeight() > 1024)
        return;
    try {
        if (GWorldPtr w = UQTUtils::CreateGWorldFromCGImage(image, nullptr))
            DisposeGWorld(w);
    } catch (const LException&) {
    }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // QuickTime is entered once, on the first input; if that fails, every input is passed over.
    static const bool entered = EnterMovies() == noErr;
    if (!entered || size < 1)
        return 0;
    // The remainder spreads all byte values over the five readers: a first byte of 7 gives 2, a
    // picture. The reader gets the bytes after it, possibly none.
    switch (data[0] % 5) {
    case 0: Artwork(data + 1, size - 1); break;
    case 1: Bitmap(data + 1, size - 1); break;
    case 2: DrawnPicture(data + 1, size - 1); break;
    case 3: Encoded(data + 1, size - 1, true); break;
    default: Encoded(data + 1, size - 1, false); break;
    }
    return 0;
}
