/*
 * Opens a movie from a file by choosing a route from its name, file type and content: artwork
 * image, component import, one of two built-in parsers, or QuickTime itself. NewMovieExtended
 * tries these in a fixed order, and the first match decides. The QuickTime route has two special
 * cases: some suffixes are opened through a main-thread job, and an .mp4 that fails with one
 * particular status is retried from a repaired copy of its movie atom. All routes meet in one
 * cleanup, which releases the alias and hands out a movie only on success.
 */
#include "qtutils/movies/UQTUtilsOpenMovie.h"

#include "qtutils/movies/MovieAtomVideoEntries.h"

#include "qtutils/images/UQTUtilsArtwork.h"
#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/UQTUtilsMovieFile.h"
#include "qtutils/video/UQTUtilsCodecSettings.h"
#include "qtutils/video/UQTUtilsVideoCodecConfig.h"

#include "parsers/flv/FLVImporter.h"
#include "parsers/matroska/MatroskaReader.h"

#include "foundation/CMainThreadSwitcher.h"
#include "foundation/LException.h"

#include <QuickTime/Components.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/Aliases.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace UQTUtils {

namespace {

constexpr OSType kAliasType = FourCC("alis");

bool HasSuffix(CFStringRef name, const char* suffix)
{
    if (!name)
        return false;
    const CFIndex length = CFStringGetLength(name);
    const TCFString tail(suffix);
    const CFIndex n = CFStringGetLength(tail.Get());
    // Keeps the start of the compared range from going negative. For "clip.WMV" and ".wmv" the
    // range starts at 8 - 4 = 4 and matches without regard to case.
    if (length < n)
        return false;
    return CFStringCompareWithOptions(name, tail.Get(), CFRangeMake(length - n, n), kCFCompareCaseInsensitive) ==
           kCFCompareEqualTo;
}

bool IsMainThreadFormat(CFStringRef name)
{
    static const char* const kSuffixes[] = {".wmv", ".asf", ".avi", ".divx", ".mxf", ".dv"};
    for (const char* suffix : kSuffixes) {
        if (HasSuffix(name, suffix))
            return true;
    }
    return false;
}

// The Windows Media importer reads its behaviour from the environment; it must import silently and whole.
class nm : public CMainThreadSwitcher {
public:
    // Stores the pointers and the alias handle without copying, so the caller's variables must
    // stay alive until the job has run.
    nm(Movie* movie, short flags, short* resourceID, Handle alias, OSType dataRefType)
        : CMainThreadSwitcher(0.0),
          mMovie(movie),
          mFlags(flags),
          mResourceID(resourceID),
          mAlias(alias),
          mDataRefType(dataRefType)
    {
    }

    int Perform() override
    {
        // The variables must be set before the open call below, during which the importer may read
        // them. They replace existing values and stay set for the whole process.
        setenv("Flip4Mac_WMV_ShowProgress", "0", 1);
        setenv("Flip4Mac_WMV_ShowErrors", "0", 1);
        setenv("Flip4Mac_WMV_Synchronous", "1", 1);
        setenv("Flip4Mac_WMV_FullImport", "1", 1);
        return NewMovieFromDataRef(mMovie, mFlags, mResourceID, mAlias, mDataRefType);
    }

private:
    Movie* mMovie;
    short mFlags;
    short* mResourceID;
    Handle mAlias;
    OSType mDataRefType;
};

// MPEG-2 Visual profiles and MPEG-1 Visual, which QuickTime's MPEG-4 reader refuses under 'mp4v'.
bool IsMPEG12ObjectType(int objectType) { return (objectType >= 0x60 && objectType <= 0x65) || objectType == 0x6A; }

// The movie atom of the file with every such video entry renamed to the preferred MPEG-2 codec, opened from
// memory with the file as its default data reference.
OSErr OpenRepairedMovieAtom(const TFSSpec& file, short flags, Handle alias, Movie* movie, OSErr status)
{
    SInt32 length = 0;
    UInt8* block = ReadMovieAtom(file, length);
    // Without a readable atom no repair is possible, so the caller's original error is passed back
    // unchanged.
    if (!block)
        return status;
    if (length <= 0) {
        free(block);
        return status;
    }
    CMovieAtomBuffer atom(block, length, length);
    // Entries of 16 bytes are enough here because the format code lies in the common head. The
    // walk continues after a match, so further video entries are renamed too.
    ForEachFirstVideoEntry(atom, 16, [&](SInt32 entry, const ImageDescription* description, SInt32) {
        if (atom.Read32(entry + 4) == FourCC("mp4v") && IsMPEG12ObjectType(GetMPEG4VideoObjectType(description)))
            atom.Write32(entry + 4, GetPreferredMPEG2CodecType());
        return true;
    });
    Handle copy = NewHandle(atom.GetLength());
    if (!copy) {
        const OSErr err = MemError();
        // MemError can be 0 even though no handle came back; -108 then keeps the exception from
        // carrying a success code.
        throw LException(err ? err : -108, "no memory for the repaired movie atom");
    }
    memcpy(*copy, atom.GetBlock(), size_t(atom.GetLength()));
    Boolean changed = false;
    // The atom in memory has no file of its own, so the alias is what leads its references back to
    // the media.
    const OSErr err = NewMovieForDataRefFromHandle(movie, copy, flags, &changed, alias, kAliasType);
    DisposeHandle(copy);
    return err;
}

void SilenceFlashMovie(Movie movie)
{
    if (!movie || GetMovieTrackCount(movie) < 1)
        return;
    // Only the first track decides; a Flash track further on leaves the volume alone.
    Track first = GetMovieIndTrack(movie, 1);
    Media media = first ? GetTrackMedia(first) : nullptr;
    if (!media)
        return;
    OSType subtype = 0;
    GetMediaHandlerDescription(media, &subtype, nullptr, nullptr);
    if (subtype == FourCC("flsh"))
        SetMovieVolume(movie, 0);
}

std::string PosixPath(const TFSSpec& file)
{
    const TCFString path = file.CopyPath();
    char buffer[1024] = {};
    // A path that does not fit is left empty rather than cut into another file's name.
    if (!path.Get() || !CFStringGetCString(path.Get(), buffer, sizeof buffer, kCFStringEncodingUTF8))
        return {};
    return buffer;
}

template <class Importer> OSErr OpenWithImporter(const std::string& path, Movie* movie)
{
    Importer importer;
    OSErr err = importer.Open(path.c_str(), -1);
    // BuildMovie runs only after a successful open, and the first error is the one returned.
    if (err == noErr)
        err = importer.BuildMovie(movie);
    return err;
}

}   // namespace

OSErr NewMovieExtended(const TFSSpec& file, short flags, Movie* result)
{
    *result = nullptr;
    OSErr status = -43;
    // Bit 0x800 brings bit 4 with it: 0x801 becomes 0x805. This happens before any route uses the
    // flags.
    if (flags & 0x800)
        flags = short(flags | 4);
    FSRef ref;
    if (!file.GetFSRef(&ref))
        return -43;
    AliasHandle aliasRecord = nullptr;
    status = FSNewAliasMinimal(&ref, &aliasRecord);
    Handle alias = reinterpret_cast<Handle>(aliasRecord);
    const TCFString name = file.GetName();
    const OSType fileType = file.GetFileType();
    const std::string path = PosixPath(file);

    Movie movie = nullptr;
    try {
        uint32_t offset = 0, size = 0;
        OSType imageType = 0;
        // The suffix is tested first, so the file is parsed as artwork only when its name fits. If
        // that parse fails, the remaining routes still get their turn.
        if (HasSuffix(name.Get(), ".itc") && GetArtworkCacheImageInfo(file, offset, size, imageType) == noErr) {
            movie = NewMovieFromGraphicsFile(file, 6000);
            status = movie ? OSErr(noErr) : OSErr(-208);
        } else if (fileType == FourCC("sfil")) {
            ComponentInstance importer = OpenDefaultComponent(MovieImportType, FourCC("sfil"));
            if (importer) {
                // The importer adds to an existing movie, so an empty one is made and given the
                // file as its default data reference before the import. Without an importer
                // component, movie stays null and the end of the function reports an error.
                movie = NewMovie(flags);
                status = movie ? SetMovieDefaultDataRef(movie, alias, kAliasType) : GetMoviesError();
                if (movie && status == noErr) {
                    const FSSpec spec = file.GetFSSpec();
                    Track used = nullptr;
                    TimeValue added = 0;
                    SInt32 outFlags = 0;
                    status = OSErr(MovieImportFile(importer, &spec, movie, nullptr, &used, 0, &added, 0, &outFlags));
                }
                CloseComponent(importer);
            }
        } else if (!path.empty() && FLVImporter::IsFLVFile(path.c_str())) {
            // An empty path skips both parsers, so a file whose path could not be converted is
            // left to QuickTime.
            status = OpenWithImporter<FLVImporter>(path, &movie);
        } else if (!path.empty() && MatroskaReader::IsMatroskaFile(path.c_str())) {
            status = OpenWithImporter<MatroskaReader>(path, &movie);
        } else {
            if (IsMainThreadFormat(name.Get())) {
                short resourceID = 0;
                nm* job = new nm(&movie, flags, &resourceID, alias, kAliasType);
                status = OSErr(job->Run(false, 0.0));
                delete job;
            } else {
                short resourceID = 0;
                status = NewMovieFromDataRef(&movie, flags, &resourceID, alias, kAliasType);
                // The repair is tried for this one status and suffix; other failures go back
                // unchanged. Any movie left by the first attempt is disposed of before the second
                // overwrites the pointer.
                if (status == -2010 && HasSuffix(name.Get(), ".mp4")) {
                    if (movie) {
                        DisposeMovie(movie);
                        movie = nullptr;
                    }
                    status = OpenRepairedMovieAtom(file, flags, alias, &movie, status);
                }
            }
            if (status == noErr)
                SilenceFlashMovie(movie);
        }
    } catch (...) {
        // The repair can throw, so the movie and the alias are released here before the exception
        // goes on.
        if (movie)
            DisposeMovie(movie);
        if (alias)
            DisposeHandle(alias);
        throw;
    }

    if (alias)
        DisposeHandle(alias);
    if (status != noErr) {
        // A route can fail after it has created a movie, as when an import breaks off; that movie
        // is not passed on.
        if (movie)
            DisposeMovie(movie);
        return status;
    }
    // Success without a movie is turned into an error, so a zero status guarantees the caller a
    // non-null result.
    if (!movie)
        return -208;
    *result = movie;
    return noErr;
}

}   // namespace UQTUtils
