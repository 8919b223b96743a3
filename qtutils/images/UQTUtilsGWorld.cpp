/*
 * Creates and inspects QuickDraw worlds, saves and restores the current port, and recognises
 * audio, MPEG and image files by the ending of their names. Worlds made here come back with their
 * pixels locked, so callers can use the base address directly. Code that draws first makes the
 * target world current and relies on a CGWorldSaver to bring back the previous port.
 */
#include "UQTUtilsGWorld.h"

#include "foundation/CFStringUtils.h"
#include "foundation/LException.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace UQTUtils {
namespace {

constexpr const char* kAudioExtensions[] = {".aif", ".aiff", ".sd2",  ".sd2f", ".wav", ".ac3",  ".ec3",
                                            ".aac", ".m4a",  ".cdda", ".dts",  ".cpt", ".dtshd"};
constexpr const char* kMPEGExtensions[] = {".mpg", ".mpg1", ".mpg2", ".mpeg", ".mpeg1", ".mpeg2", ".m1s", ".m1v",
                                           ".m1a", ".m2s",  ".m2v",  ".m2a",  ".vob",   ".evo",   ".dat", ".mmv",
                                           ".mp1", ".mp2",  ".mp3",  ".mpv",  ".mpa",   ".mov"};
constexpr const char* kImageExtensions[] = {".jpg", ".jpe",  ".jpeg", ".png", ".gif",  ".tiff", ".tif",
                                            ".bmp", ".pdf",  ".icns", ".ps",  ".eps",  ".psd",  ".pict",
                                            ".pct", ".qtif", ".tga",  ".sgi", ".pntg", ".fpx",  ".jp2"};
// Ties the lists to their counts: adding or removing an extension fails to compile until the
// number here is changed too.
static_assert(std::size(kAudioExtensions) == 13 && std::size(kMPEGExtensions) == 22 &&
              std::size(kImageExtensions) == 21);

// Throws instead of returning null, which is what lets the static in GetScratchGWorld stay unset
// after a failure.
GWorldPtr MakeScratchWorld()
{
    const Rect bounds{0, 0, 96, 128};
    GWorldPtr world = nullptr;
    const QDErr err = NewGWorld(&world, 32, &bounds, nullptr, nullptr, 0);
    if (err != noErr || !world)
        ThrowLException(err != noErr ? err : -108);
    LockPixels(GetGWorldPixMap(world));
    return world;
}

}   // namespace

void SaveGWorld(SavedGWorld& saved) { GetGWorld(&saved.port, &saved.device); }

void RestoreGWorld(SavedGWorld& saved) { SetGWorld(saved.port, saved.device); }

// Callers share one world, 128 pixels wide and 96 high, so its contents last only until the next
// user draws. It must not be disposed of.
GWorldPtr GetScratchGWorld()
{
    // A throwing initialiser leaves the static unset, so the next call tries again.
    static GWorldPtr const world = MakeScratchWorld();
    return world;
}

// Returns a cleared world, or null when none can be made. The caller owns it.
GWorldPtr CreateGWorld(const Rect& bounds, int depth)
{
    CGWorldSaver saver;
    // Depths 33 to 40 are QuickDraw's grey ones: 40 makes an 8-bit world, while GetCTable still
    // gets 40 and so returns the grey table.
    const int pixelDepth = depth <= 32 ? depth : depth % 32;
    CTabHandle table = nullptr;
    if (pixelDepth > 0 && pixelDepth <= 8)
        table = GetCTable(SInt16(depth));
    GWorldPtr world = nullptr;
    const QDErr err = NewGWorld(&world, SInt16(pixelDepth), &bounds, table, nullptr, 0);
    // Needed only for the call above, so the table is disposed of on success and failure alike.
    if (table)
        DisposeCTable(table);
    if (err != noErr || !world)
        return nullptr;
    PixMapHandle pm = GetGWorldPixMap(world);
    LockPixels(pm);
    SetGWorld(world, nullptr);
    // Zeroing the bytes also clears alpha, so the world starts out transparent. It goes row by row
    // because a row may be longer than width * 4 bytes.
    if (depth == 32) {
        UInt8* base = reinterpret_cast<UInt8*>(GetPixBaseAddr(pm));
        const size_t rowBytes = size_t(GetPixRowBytes(pm));
        const size_t width = size_t(bounds.right - bounds.left), height = size_t(bounds.bottom - bounds.top);
        for (size_t y = 0; y < height; ++y)
            std::memset(base + y * rowBytes, 0, width * 4);
    } else {
        // Erasing paints the background colour in the current port, which is why SetGWorld comes
        // first.
        EraseRect(&bounds);
    }
    return world;
}

Rect GetGWorldBounds(GWorldPtr world)
{
    Rect bounds{0, 0, 0, 0};
    GetPixBounds(GetGWorldPixMap(world), &bounds);
    return bounds;
}

int GetGWorldWidth(GWorldPtr world)
{
    const Rect b = GetGWorldBounds(world);
    return std::abs(b.right - b.left);
}

int GetGWorldHeight(GWorldPtr world)
{
    const Rect b = GetGWorldBounds(world);
    return std::abs(b.bottom - b.top);
}

// InvertRect works on the current port, so the world is made current for the call. A world without
// a pixel map is left alone.
void InvertGWorld(GWorldPtr world)
{
    PixMapHandle pm = GetGWorldPixMap(world);
    if (!pm)
        return;
    CGWorldSaver saver;
    SetGWorld(world, nullptr);
    const Rect bounds = GetGWorldBounds(world);
    InvertRect(&bounds);
}

bool HasExtensionNoCase(CFStringRef name, const char* const* extensions, size_t count)
{
    if (!name)
        return false;
    // Takes a reference of its own, so the release by text does not use up the caller's.
    const TCFString text(name, kTCFRetain);
    for (size_t i = 0; i < count; ++i) {
        const TCFString suffix(extensions[i]);
        // Only the ending counts, dot included: "a.b.BMP" matches ".bmp" and "abmp" does not.
        if (CFStringEndsWithNoCase(text, suffix))
            return true;
    }
    return false;
}

// Like the two tests below, this looks at the name alone; the file need not exist or hold what its
// name says.
bool IsAudioFileName(const TFSSpec& file)
{
    return HasExtensionNoCase(file.GetName(), kAudioExtensions, std::size(kAudioExtensions));
}

bool IsMPEGFileName(const TFSSpec& file)
{
    return HasExtensionNoCase(file.GetName(), kMPEGExtensions, std::size(kMPEGExtensions));
}

bool IsImageFileName(const TFSSpec& file)
{
    return HasExtensionNoCase(file.GetName(), kImageExtensions, std::size(kImageExtensions));
}

}   // namespace UQTUtils
