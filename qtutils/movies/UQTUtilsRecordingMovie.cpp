/*
 * Opens a file as a movie that can be shown while recording, giving sound-only files a picture.
 * Special stream formats are probed first and opened through their own data handlers; other files
 * go through the general opener. A movie with a visible width is returned after a possible display
 * correction for DV. Otherwise a new movie is built from the sound and the first picture that
 * works: embedded artwork, a resource, then the desktop picture. The original movie is disposed of
 * once that attempt is over.
 */
#include "qtutils/movies/UQTUtilsRecordingMovie.h"

#include "qtutils/movies/QTUtilsComponentHooks.h"
#include "qtutils/movies/UQTUtilsOpenMovie.h"
#include "qtutils/movies/UQTUtilsPictureMovies.h"

#include "parsers/dv/DVFrameInfo.h"

#include "foundation/LException.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace UQTUtils {

namespace {

constexpr OSType kAliasType = FourCC("alis");
constexpr short kRecordingFlags = 0x0804;   // no questions about references, no interaction
constexpr ResID kPictureResource = 1304;
constexpr size_t kPictureFileHeader = 512;
constexpr char kDefaultDesktopPicture[] = "/Library/Desktop Pictures/Classic Aqua Blue.jpg";

struct Handler {
    OSType type;
    bool (*probe)(const TFSSpec&);
    Component (*registration)();
};

// First match wins; a probe whose handler does not register passes on to the next.
OSType ChooseHandler(const TFSSpec& file)
{
    static constexpr Handler kHandlers[] = {
        {FourCC("AC-3"), &QTUtilsComponents::IsAC3File, &QTUtilsComponents::RegisterAC3DataHandler},
        {FourCC("DTS "), &QTUtilsComponents::IsDTSFile, &QTUtilsComponents::RegisterDTSDataHandler},
        {FourCC("MPTS"), &QTUtilsComponents::IsTSFile, &QTUtilsComponents::RegisterTSDataHandler},
    };
    for (const Handler& h : kHandlers) {
        // Registration is tried only after the probe has accepted the file. A result of 0 sends
        // the caller to the general opener.
        if (h.probe(file) && h.registration())
            return h.type;
    }
    return 0;
}

Rect NaturalBounds(Movie movie)
{
    Rect r{};
    GetMovieNaturalBoundsRect(movie, &r);
    return r;
}

void CorrectDVBox(Movie movie, const Rect& r)
{
    const int width = r.right - r.left, height = r.bottom - r.top;
    if (width != 720 || (height != 480 && height != 576) || !MovieHasDVVideo(movie))
        return;
    DVFrameInfo info{};
    bool interlaced = false, field1First = false, wide = false;
    if (!GetMovieDVFrameInfo(movie, &info, &interlaced, &field1First, &wide))
        return;
    // DV frames are 720 pixels wide whatever their display shape, so the width is derived from the
    // height: 480 lines give 640 or, when wide, 853, and 576 lines give 768 or 1024. Multiplying
    // before dividing keeps the integer result exact up to the final truncation.
    const int w = wide ? height * 16 / 9 : height * 4 / 3;
    const Rect box{r.top, r.left, SInt16(r.top + height), SInt16(r.left + w)};
    SetMovieBox(movie, &box);
}

Movie WithEmbeddedPicture(Movie sound, const TFSSpec& file)
{
    UInt32 size = 0;
    OSType type = 0;
    void* bytes = QTUtilsComponents::ReadEmbeddedPicture(file, &size, &type);
    if (!bytes)
        return nullptr;
    Movie movie =
        size <= UInt32(INT32_MAX) ? BuildMovieFromAudioMovieAndImageData(sound, bytes, int(size), type) : nullptr;
    // The buffer from ReadEmbeddedPicture is this function's to free, whether or not a movie was
    // built or the size was accepted.
    std::free(bytes);
    return movie;
}

Movie WithPictureResource(Movie sound)
{
    Handle resource = GetResource(FourCC("PICT"), kPictureResource);
    if (!resource)
        return nullptr;
    // Keeps the resource from being purged while it is measured and copied. The handle belongs to
    // the Resource Manager and is not disposed of here.
    HNoPurge(resource);
    const Size size = GetHandleSize(resource);
    if (size <= 0 || size > Size(INT32_MAX - kPictureFileHeader))
        return nullptr;
    // A picture file is the picture behind a header of 512 zero bytes.
    std::vector<UInt8> file(kPictureFileHeader + size_t(size), 0);
    std::memcpy(file.data() + kPictureFileHeader, *resource, size_t(size));
    return BuildMovieFromAudioMovieAndImageData(sound, file.data(), int(file.size()), FourCC("PIC\0"));
}

Movie WithPicture(Movie sound, const TFSSpec& file, OSType kind)
{
    // Embedded artwork is looked for in DTS files and generally opened ones, but not in these two
    // stream kinds.
    if (kind != FourCC("AC-3") && kind != FourCC("MPTS")) {
        if (Movie m = WithEmbeddedPicture(sound, file))
            return m;
    }
    if (Movie m = WithPictureResource(sound))
        return m;
    try {
        return BuildMovieFromAudioMovieAndGraphicsFile(sound, GetDesktopPictureFile());
    } catch (const LException&) {
        return nullptr;   // the picture's folder does not exist
    }
}

// The type checks guard against preferences of an unexpected shape. The result is borrowed from
// the outer dictionary and must not be used after that is released.
CFDictionaryRef DictionaryEntry(CFTypeRef dictionary, CFStringRef key)
{
    if (!dictionary || CFGetTypeID(dictionary) != CFDictionaryGetTypeID())
        return nullptr;
    CFTypeRef value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(dictionary), key);
    return value && CFGetTypeID(value) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(value) : nullptr;
}

}   // namespace

Movie NewMovieForRecording(const TFSSpec& file)
{
    FSRef ref;
    if (!file.GetFSRef(&ref))
        return nullptr;
    AliasHandle alias = nullptr;
    if (FSNewAliasMinimal(&ref, &alias) != noErr || !alias)
        return nullptr;

    Movie movie = nullptr;
    OSErr status = noErr;
    OSType kind = ChooseHandler(file);
    if (kind) {
        SInt16 id = 0;
        // The file's alias is passed under the handler's type instead of 'alis', which makes
        // QuickTime read the file through that handler.
        status = NewMovieFromDataRef(&movie, kRecordingFlags, &id, reinterpret_cast<Handle>(alias), kind);
    } else {
        kind = kAliasType;
        status = NewMovieExtended(file, kRecordingFlags, &movie);
    }
    DisposeHandle(reinterpret_cast<Handle>(alias));
    if (status != noErr || !movie) {
        if (movie)
            DisposeMovie(movie);
        return nullptr;
    }

    const Rect r = NaturalBounds(movie);
    if (r.right - r.left > 0) {
        CorrectDVBox(movie, r);
        return movie;
    }

    // The pictured movie is a separate one, so the sound movie is disposed of in either case.
    // Without any usable picture the whole call returns null.
    Movie pictured = WithPicture(movie, file, kind);
    DisposeMovie(movie);
    if (!pictured)
        return nullptr;
    const Rect b = NaturalBounds(pictured);
    int width = b.right - b.left, height = b.bottom - b.top;
    // Both sides are halved together to keep the proportions, apart from rounding: 1000 by 750
    // becomes 500 by 375, then 250 by 187.
    while (width > 300) {
        width >>= 1;
        height /= 2;
    }
    const Rect box{b.top, b.left, SInt16(b.top + height), SInt16(b.left + width)};
    SetMovieBox(pictured, &box);
    return pictured;
}

TFSSpec GetDesktopPictureFile()
{
    const CFStringRef app = CFSTR("com.apple.desktop");
    (void)CFPreferencesAppSynchronize(app);   // a file that cannot be written still reads
    char path[1024];
    bool found = false;
    if (CFPropertyListRef background = CFPreferencesCopyAppValue(CFSTR("Background"), app)) {
        if (CFDictionaryRef entry = DictionaryEntry(background, CFSTR("default"))) {
            CFTypeRef value = CFDictionaryGetValue(entry, CFSTR("ImageFilePath"));
            // A path that is missing, not a string or too long for the buffer leaves this false,
            // and the default picture is used.
            found = value && CFGetTypeID(value) == CFStringGetTypeID() &&
                    CFStringGetCString(static_cast<CFStringRef>(value), path, sizeof path, kCFStringEncodingUTF8);
        }
        // Released only after the path has been copied out, since the entry and its value are
        // borrowed from it.
        CFRelease(background);
    }
    return TFSSpec(found ? path : kDefaultDesktopPicture);
}

}   // namespace UQTUtils
