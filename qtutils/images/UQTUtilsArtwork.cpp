/*
 * Opens QuickTime importers for picture files and builds one-sample movies from them. For an
 * ".itc" file the header is parsed first, to find the embedded picture and confine the importer to
 * its bytes; other files go through QuickTime's own lookup. The movie builder asks that importer
 * where the image data lies, closes it, and adds a sample that refers to the file instead of
 * copying it, so the movie depends on the file staying in place.
 */
#include "UQTUtilsArtwork.h"

#include "UQTUtilsGWorld.h"

#include "foundation/CBigFile.h"
#include "foundation/LException.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>

#include <array>

namespace UQTUtils {
namespace {

constexpr int64_t kHeaderBytes = 4096;
constexpr int64_t kLargestFile = int64_t(16) << 20;
constexpr const char* kArtworkExtension[] = {".itc"};

// The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow a
// signed int. The 64-bit result lets callers add header values without wrapping.
int64_t BE32At(const std::array<UInt8, kHeaderBytes>& b, int64_t at)
{
    return int64_t(uint32_t(b[size_t(at)]) << 24 | uint32_t(b[size_t(at + 1)]) << 16 |
                   uint32_t(b[size_t(at + 2)]) << 8 | b[size_t(at + 3)]);
}

bool TypeAt(const std::array<UInt8, kHeaderBytes>& b, int64_t at, const char (&type)[5])
{
    return BE32At(b, at) == int64_t(FourCC(type));
}

bool IsArtworkName(const TFSSpec& file) { return HasExtensionNoCase(file.GetName(), kArtworkExtension, 1); }

// Disposes of a handle on every path out.
struct OwnedHandle {
    explicit OwnedHandle(Handle handle = nullptr) : h(handle) {}
    ~OwnedHandle()
    {
        if (h)
            DisposeHandle(h);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    Handle h;
};

// The first atom's size h leads to the item, whose size s and data offset d lead to the picture.
// With h = 284, d = 208 and s = 10208 the picture starts at 492 and has 10000 bytes. The outputs
// are set only on success.
OSErr ReadArtworkHeader(const TFSSpec& file, uint32_t& offset, uint32_t& size, OSType& imageType)
{
    CBigFile in(file);
    in.Open(1);
    const int64_t fileSize = in.GetSize();
    // The lower limit exists because a full 4096 bytes are read next, so a smaller file is refused
    // even if well formed.
    if (fileSize < kHeaderBytes || fileSize > kLargestFile)
        return -208;
    std::array<UInt8, kHeaderBytes> b{};
    in.ReadAt(b.data(), SInt32(kHeaderBytes), 0);
    in.Close();
    const int64_t h = BE32At(b, 0);
    if (!(283 < h && h + 208 <= kHeaderBytes) || !TypeAt(b, 4, "itch") || !TypeAt(b, 24, "artw"))
        return -208;
    // From here on every read lies below H + 208 or H + D + 100, both inside the bytes read.
    const int64_t s = BE32At(b, h);
    if (!TypeAt(b, h + 4, "item"))
        return -208;
    const int64_t d = BE32At(b, h + 8);
    // The data must start within the bytes read, with 100 to spare for the signature test, and the
    // whole item must lie inside the file.
    if (!(d > 207 && h + d + 100 <= kHeaderBytes) || !(s >= d + 100 && h + s <= fileSize))
        return -208;
    const UInt8* data = &b[size_t(h + d)];
    if (data[1] == 'P' && data[2] == 'N' && data[3] == 'G')
        imageType = FourCC("PNGf");
    else if (data[0] == 0xFF && data[1] == 0xD8)
        imageType = FourCC("JPEG");
    else if (data[0] == 'B' && data[1] == 'M')
        imageType = FourCC("BMPf");
    else
        return -208;
    // Both values fit in 32 bits, as the item ends within a file of at most 16 MiB.
    offset = uint32_t(h + d);
    size = uint32_t(s - d);
    return noErr;
}

}   // namespace

OSErr GetArtworkCacheImageInfo(const TFSSpec& file, uint32_t& offset, uint32_t& size, OSType& imageType)
{
    offset = 0;
    size = 0;
    imageType = 0;
    if (!file.Exists())
        return -43;
    if (!IsArtworkName(file))
        return -208;
    // The header is read into locals, so the caller's values remain 0 on any failure. A file error
    // thrown as LException becomes the returned code.
    uint32_t o = 0, n = 0;
    OSType t = 0;
    OSErr err = -208;
    try {
        err = ReadArtworkHeader(file, o, n, t);
    } catch (const LException& e) {
        err = OSErr(e.GetCode());
    }
    if (err == noErr) {
        offset = o;
        size = n;
        imageType = t;
    }
    return err;
}

OSErr OpenGraphicsImporter(const TFSSpec& file, GraphicsImportComponent& importer)
{
    importer = nullptr;
    FSRef ref;
    if (!file.GetFSRef(&ref))
        return -43;
    AliasHandle alias = nullptr;
    if (const OSErr err = FSNewAliasMinimal(&ref, &alias))
        return err;
    OwnedHandle aliasHolder(reinterpret_cast<Handle>(alias));
    uint32_t offset = 0, size = 0;
    OSType imageType = 0;
    OSErr err = noErr;
    ComponentInstance gi = nullptr;
    // An ".itc" file whose header is refused is not an error here; it falls back to the general
    // lookup.
    if (IsArtworkName(file) && GetArtworkCacheImageInfo(file, offset, size, imageType) == noErr) {
        err = OpenADefaultComponent(GraphicsImporterComponentType, imageType, &gi);
        if (err == noErr)
            err = OSErr(GraphicsImportSetDataReference(gi, aliasHolder.h, FourCC("alis")));
        if (err == noErr)
            err = OSErr(GraphicsImportSetDataReferenceOffsetAndLimit(gi, offset, offset + size));
    } else {
        err = GetGraphicsImporterForDataRef(aliasHolder.h, FourCC("alis"), &gi);
    }
    if (err != noErr) {
        if (gi)
            (void)CloseComponent(gi);   // the first error is the answer
        return err;
    }
    // A lookup that reports success without an importer still counts as a failure, so noErr always
    // comes with a usable one.
    if (!gi)
        return -208;
    importer = gi;
    return noErr;
}

// Returns null on any failure; otherwise the caller owns the movie.
Movie NewMovieFromGraphicsFile(const TFSSpec& file, int64_t duration90k)
{
    FSRef ref;
    if (!file.GetFSRef(&ref))
        return nullptr;
    AliasHandle alias = nullptr;
    if (FSNewAliasMinimal(&ref, &alias) != noErr)
        return nullptr;
    OwnedHandle aliasHolder(reinterpret_cast<Handle>(alias));
    GraphicsImportComponent importer = nullptr;
    if (OpenGraphicsImporter(file, importer) != noErr)
        return nullptr;
    UInt32 dataOffset = 0, dataSize = 0;
    ImageDescriptionHandle desc = nullptr;
    OSErr err = OSErr(GraphicsImportGetDataOffsetAndSize(importer, &dataOffset, &dataSize));
    if (err == noErr)
        err = OSErr(GraphicsImportGetImageDescription(importer, &desc));
    (void)CloseComponent(importer);   // what it says is taken
    OwnedHandle descHolder(reinterpret_cast<Handle>(desc));
    // The offset is passed on as a signed 32-bit value, so anything above 0x7FFFFFFF is refused.
    if (err != noErr || !desc || dataSize == 0 || dataOffset > 0x7FFFFFFFu)
        return nullptr;
    Movie movie = NewMovie(0);
    if (!movie)
        return nullptr;
    const TimeScale ts = GetMovieTimeScale(movie);
    Track track = NewMovieTrack(movie, Fixed((**desc).width) << 16, Fixed((**desc).height) << 16, 0);
    Media media = track ? NewTrackMedia(track, FourCC("vide"), ts, nullptr, 0) : nullptr;
    SInt16 index = 0;
    err = media ? AddMediaDataRef(media, &index, aliasHolder.h, FourCC("alis")) : OSErr(-208);
    // At a time scale of 600, a duration of 450000 (5 s) gives 3000. One that rounds down to 0,
    // such as 100, becomes a third of a second, 200.
    TimeValue sampleDuration = TimeValue(duration90k * int64_t(ts) / 90000);
    if (sampleDuration == 0)
        sampleDuration = ts / 3;
    // The description must carry the index of the file's data reference before the sample is
    // added, as that is how the sample finds its bytes.
    if (err == noErr) {
        (**desc).dataRefIndex = index;
        err = AddMediaSampleReference(media, SInt32(dataOffset), dataSize, sampleDuration,
                                      reinterpret_cast<SampleDescriptionHandle>(desc), 1, 1, nullptr);
    }
    if (err == noErr)
        err = InsertMediaIntoTrack(track, 0, 0, sampleDuration, Fixed(0x00010000));
    if (err == noErr) {
        if (MediaHandler mh = GetMediaHandler(media))
            (void)MediaSetGraphicsMode(mh, 259, nullptr);   // composition; a handler without modes draws as it is
    }
    if (err != noErr) {
        DisposeMovie(movie);
        return nullptr;
    }
    return movie;
}

}   // namespace UQTUtils
