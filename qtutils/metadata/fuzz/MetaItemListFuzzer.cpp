// Arbitrary bytes as a 'meta' atom: every reader over the borrowed and the copied list, a few setters on
// the copy, which must stay a valid list.

#include "qtutils/metadata/CMetaItemList.h"

#include "foundation/LException.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Aborts the process so that the fuzzer records a crash; unlike assert, it still works in builds
// with NDEBUG defined.
void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// Holds the Copy calls to their promise of never returning null, and drops the reference so that
// repeated runs do not pile up strings.
void Release(CFStringRef s)
{
    Check(s != nullptr);
    CFRelease(s);
}

void ReadAll(const CMetaItemList& list)
{
    long size = 0;
    list.GetMetaAtom(&size);
    Release(list.CopyTitle());
    Release(list.CopyArtist());
    Release(list.CopyWriter());
    Release(list.CopyGenre());
    Release(list.CopyTVShow());
    Release(list.CopyNormalization());
    Release(list.CopyExtendedRating());
    list.GetYear();
    list.GetReleaseDate();
    list.GetTVSeason();
    list.GetTVEpisode();
    list.IsCompilation();
    list.GetTempo();
    list.GetMediaKind();
    int n, c;
    list.GetDiskNumber(&n, &c);
    list.GetTrackNumber(&n, &c);
    long length = 0;
    OSType kind;
    list.GetCoverArt(&length, &kind);
    list.GetMovieInfoXML(&length);
    // Both strings are set even when the call returns false, so they are released whatever the
    // result.
    CFStringRef a, b;
    list.GetCDDBIDs(&n, &a, &b);
    Release(a);
    Release(b);
    UInt32 type;
    // A payload found must lie wholly inside the list's buffer, whatever sizes the input claims.
    if (const UInt8* p = list.FindItem(FourCC("covr"), &type, &length))
        Check(p >= list.GetBuffer() && p + length <= list.GetBuffer() + list.GetCapacity());
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CMetaItemList borrowed(data, long(size), false);
    // Holds for arbitrary input because an unusable atom is replaced by a new empty list.
    Check(borrowed.IsValid());
    ReadAll(borrowed);
    CMetaItemList copy(data, long(size), true);
    Check(copy.IsValid() && copy.IsOwned());
    ReadAll(copy);
    try {
        copy.SetTitle(CFSTR("Title"));
        copy.SetTVSeason(size);
        copy.SetNormalization(CFSTR(" 00000001"));
        // The other 16 bytes are zero; at 20 bytes the picture passes the 16-byte limit below
        // which covers are ignored.
        const UInt8 png[20] = {0x89, 'P', 'N', 'G'};
        copy.SetCoverArt(png, sizeof png);
        Check(copy.IsValid());
        ReadAll(copy);
    } catch (const LException& e) {
        // Only a list without room for its items may refuse.
        Check(e.GetCode() == -50 || e.GetCode() == 0x6E696C50);
    }
    return 0;
}
