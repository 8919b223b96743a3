/*
 * Assembles a movie atom tree in memory and flattens it into one handle. Tracks are added to the
 * movie and given a media; inserting a media range then turns it into an edit and raises the
 * durations of track and movie. The final step measures the tree, allocates once and lets each
 * atom write itself in order, so GetSize must match Write exactly. Edit lists, track references
 * and user data take no bytes when empty. Edits and references are kept in file byte order, so
 * writing them is a plain copy.
 */
#include "CMovieAtom.h"

#include <CarbonCore/MacMemory.h>

#include <cmath>
#include <cstdlib>
#include <memory>

using namespace qtatoms;

// ---- 'elst'

UInt32 CEditListAtom::GetSize() { return count > 0 ? UInt32(16 + 12 * count) : 0; }

void CEditListAtom::Write(TQTAtomCursor* c)
{
    position = c->position;
    // Matches GetSize, which is 0 for an empty list, so not even a header may go out.
    if (count <= 0)
        return;
    EmitHeader(c, GetSize(), FourCC("elst"));
    Emit32(c, versionFlags);
    Emit32(c, UInt32(count));
    Emit(c, table.data, 12 * size_t(count));
}

// Adds up the first big-endian word of each 12-byte entry. The sum is unsigned and is
// reinterpreted as signed on return.
long CEditListAtom::GetTotalDuration()
{
    UInt32 total = 0;
    for (SInt32 i = 0; i < count; ++i)
        total += LoadBE32(table.data + 12 * i);
    return SInt32(total);
}

// Places an edit at track time t, where the entries lie end to end from 0. A negative t or one
// equal to the total appends, a later one adds a gap first, and one inside the list inserts before
// an entry or splits it.
OSStatus CEditListAtom::InsertEdit(const EditEntry* edit, TimeValue t)
{
    if (!edit)
        return kParamErr;
    // No path adds more than two entries, so room for two is enough. It is reserved before
    // anything is changed, so a failure leaves the list intact, and before any pointer into the
    // table is taken.
    if (OSStatus status = table.Reserve(12 * (int64_t(count) + 2)))
        return status;
    auto put = [this](SInt32 i, const EditEntry& e) {
        StoreBE32(table.data + 12 * i, UInt32(e.trackDuration));
        StoreBE32(table.data + 12 * i + 4, UInt32(e.mediaTime));
        StoreBE32(table.data + 12 * i + 8, UInt32(e.mediaRate));
    };
    auto get = [this](SInt32 i) {
        return EditEntry{SInt32(LoadBE32(table.data + 12 * i)), SInt32(LoadBE32(table.data + 12 * i + 4)),
                         Fixed(LoadBE32(table.data + 12 * i + 8))};
    };
    if (t < 0) {
        put(count++, *edit);
        return noErr;
    }
    const int64_t total = GetTotalDuration();
    if (t == total) {
        put(count++, *edit);
        return noErr;
    }
    if (t > total) {
        // With a total of 100 and t 150, an entry of 50 fills the gap. Media time -1 marks an
        // empty edit, and 0x00010000 is rate 1.0 in fixed point.
        put(count++, EditEntry{SInt32(t - total), -1, 0x00010000});
        put(count++, *edit);
        return noErr;
    }
    int64_t start = 0;
    for (SInt32 i = 0; i < count; ++i) {
        const EditEntry entry = get(i);
        // Skips entries that end at or before t; start is then the track time where entry i
        // begins.
        if (t >= start + entry.trackDuration) {
            start += entry.trackDuration;
            continue;
        }
        UInt8* at = table.data + 12 * i;
        if (t == start) {
            // On a boundary, entry i and those after it move up one slot of 12 bytes. The ranges
            // overlap, so memmove is required.
            std::memmove(at + 12, at, 12 * size_t(count - i));
            put(i, *edit);
            ++count;
            return noErr;
        }
        // A split needs three slots where there was one, so the tail moves up two. The old entry
        // was decoded into a local copy, so its slot can be overwritten.
        std::memmove(at + 24, at, 12 * size_t(count - i));
        const SInt32 head = SInt32(t - start);
        put(i, EditEntry{head, entry.mediaTime, entry.mediaRate});
        put(i + 1, *edit);
        put(i + 2, EditEntry{entry.trackDuration - head, entry.mediaTime, entry.mediaRate});
        count += 2;
        return noErr;
    }
    // Entries of negative duration can leave t in no span: the edit goes at the end.
    put(count++, *edit);
    return noErr;
}

// ---- 'edts'

CEditsAtom::CEditsAtom(CQTAtom* parent) : CQTAtom(parent), editList(new CEditListAtom(this)) {}

CEditsAtom::~CEditsAtom() { delete editList; }

// An empty edit list adds nothing, which leaves a bare 8-byte header.
UInt32 CEditsAtom::GetSize() { return 8 + editList->GetSize(); }

void CEditsAtom::Write(TQTAtomCursor* c)
{
    position = c->position;
    EmitHeader(c, GetSize(), FourCC("edts"));
    editList->Write(c);
}

// ---- 'tref'

CTrackRefAtom::~CTrackRefAtom()
{
    for (UInt8* e : entries)
        std::free(e);
}

UInt32 CTrackRefAtom::GetSize()
{
    // Without references the atom is left out altogether; Write tests for this same 0.
    if (entries.empty())
        return 0;
    UInt32 size = 8;
    for (const UInt8* e : entries)
        size += LoadBE32(e);
    return size;
}

void CTrackRefAtom::Write(TQTAtomCursor* c)
{
    position = c->position;
    const UInt32 size = GetSize();
    if (!size)
        return;
    EmitHeader(c, size, FourCC("tref"));
    for (const UInt8* e : entries)
        Emit(c, e, LoadBE32(e));
}

// Stores one reference type with its track IDs as a single block: 2 IDs give 8 + 2 * 4 = 16 bytes.
// The limit of 0x10000 IDs keeps a block at 262152 bytes or less.
OSStatus CTrackRefAtom::AddReference(OSType referenceType, long count, const long* trackIDs)
{
    if (count <= 0 || !trackIDs || count > 0x10000)
        return kParamErr;
    const size_t size = 8 + 4 * size_t(count);
    auto* entry = static_cast<UInt8*>(std::malloc(size));
    if (!entry)
        return kMemFullErr;
    StoreBE32(entry, UInt32(size));
    StoreBE32(entry + 4, referenceType);
    for (long i = 0; i < count; ++i)
        StoreBE32(entry + 8 + 4 * i, UInt32(trackIDs[i]));
    // Until the list holds the block, nothing else would free it if the vector throws.
    try {
        entries.push_back(entry);
    } catch (...) {
        std::free(entry);
        return kMemFullErr;
    }
    return noErr;
}

// ---- 'udta'

CUserDataAtom::~CUserDataAtom() { std::free(block); }

// The block starts with its own total length in big-endian order, and Write copies exactly that
// many bytes.
UInt32 CUserDataAtom::GetSize() { return block ? LoadBE32(block) : 0; }

void CUserDataAtom::Write(TQTAtomCursor* c)
{
    position = c->position;
    if (block)
        Emit(c, block, LoadBE32(block));
}

// ---- 'trak'

CTrackAtom::CTrackAtom(CQTAtom* parent, long trackID, Fixed width, Fixed height, short volume)
    : CQTAtom(parent),
      creationTime(LocalTime1904()),
      modificationTime(creationTime),
      trackID(SInt32(trackID)),
      volume(volume),
      width(width),
      height(height)
{
    // Held in unique_ptrs so that a later allocation that throws does not leak the earlier ones.
    // The media is not made here and stays absent until NewMedia.
    auto edts = std::make_unique<CEditsAtom>(this);
    auto tref = std::make_unique<CTrackRefAtom>(this);
    auto udta = std::make_unique<CUserDataAtom>(this);
    edits = edts.release();
    references = tref.release();
    userData = udta.release();
}

CTrackAtom::~CTrackAtom()
{
    delete edits;
    delete references;
    delete media;
    delete userData;
}

// The 92 bytes are the track header: 8 for its own header, eight 32-bit fields, four 16-bit ones,
// the 36-byte matrix and two 32-bit dimensions. A track without media is valid and just leaves
// that part out.
UInt32 CTrackAtom::GetSize()
{
    return 8 + 92 + edits->GetSize() + references->GetSize() + (media ? media->GetSize() : 0) + userData->GetSize();
}

void CTrackAtom::Write(TQTAtomCursor* c)
{
    position = c->position;
    EmitHeader(c, GetSize(), FourCC("trak"));
    EmitHeader(c, 92, FourCC("tkhd"));
    Emit32(c, versionFlags);
    Emit32(c, creationTime);
    Emit32(c, modificationTime);
    Emit32(c, UInt32(trackID));
    Emit32(c, 0);
    Emit32(c, duration);
    Emit32(c, 0);
    Emit32(c, 0);
    Emit16(c, UInt16(layer));
    Emit16(c, UInt16(alternateGroup));
    Emit16(c, UInt16(volume));
    Emit16(c, 0);
    EmitIdentityMatrix(c);
    Emit32(c, UInt32(width));
    Emit32(c, UInt32(height));
    edits->Write(c);
    references->Write(c);
    if (media)
        media->Write(c);
    userData->Write(c);
}

// Replaces the current media, so pointers from an earlier call become invalid. The track keeps
// ownership of the one returned.
CMediaAtom* CTrackAtom::NewMedia(OSType mediaType, TimeScale timeScale, Handle dataRef, OSType dataRefType)
{
    delete media;
    // Cleared before the allocation: if that throws, the destructor would otherwise delete the old
    // media twice.
    media = nullptr;
    media = new CMediaAtom(this, mediaType, timeScale, dataRef, dataRefType);
    return media;
}

long CTrackAtom::GetDuration() { return SInt32(duration); }

void CTrackAtom::GetDimensions(Fixed* outWidth, Fixed* outHeight)
{
    if (outWidth)
        *outWidth = width;
    if (outHeight)
        *outHeight = height;
}

// Converts the media range to movie time and hands it to the edit list. The parent must be a
// movie, as it supplies the time scale and its duration is updated too.
OSStatus CTrackAtom::InsertMedia(TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration, Fixed mediaRate)
{
    auto* movie = dynamic_cast<CMovieAtom*>(parent);
    if (mediaRate <= 0 || !movie)
        return kParamErr;
    // The edit is in the media's time scale: without a positive one there is nothing to divide by.
    const long mediaScale = media ? media->GetTimeScale() : 0;
    if (mediaScale <= 0)
        return kParamErr;
    // At movie scale 600, 88200 units of a 44100 media last 2 seconds, or 1200 units; at rate 2.0
    // (0x00020000) they take 600.
    const double editDuration =
        double(movie->GetTimeScale()) * (double(mediaDuration) / double(mediaScale) * 65536.0 / double(mediaRate));
    // Checked while still a double, because converting an out-of-range value to an integer is
    // undefined. The cast below drops any fraction.
    if (!(editDuration >= INT32_MIN && editDuration <= INT32_MAX))
        return kParamErr;
    const EditEntry edit{SInt32(editDuration), mediaTime, mediaRate};
    const OSStatus status = edits->editList->InsertEdit(&edit, trackStart);
    // Taken from the whole list rather than added to, since a gap may have gone in with the edit.
    // The movie's duration only grows here, towards that of its longest track.
    duration = UInt32(edits->editList->GetTotalDuration());
    if (movie->duration < duration)
        movie->duration = duration;
    return status;
}

// ---- 'moov'

CMovieAtom::CMovieAtom(CQTAtom* parent)
    : CQTAtom(parent), creationTime(LocalTime1904()), modificationTime(creationTime), userData(new CUserDataAtom(this))
{
}

CMovieAtom::~CMovieAtom()
{
    for (CTrackAtom* track : tracks)
        delete track;
    delete userData;
}

UInt32 CMovieAtom::GetSize()
{
    // The movie header's 108 bytes are 8 for its own header, 24 for six fields, 2 for the volume,
    // 10 single bytes, the 36-byte matrix, 24 for six words and 4 for the next track ID.
    UInt32 size = 8 + 108;
    for (CTrackAtom* track : tracks)
        size += track->GetSize();
    return size + userData->GetSize();
}

void CMovieAtom::Write(TQTAtomCursor* c)
{
    position = c->position;
    EmitHeader(c, GetSize(), FourCC("moov"));
    EmitHeader(c, 108, FourCC("mvhd"));
    Emit32(c, versionFlags);
    Emit32(c, creationTime);
    Emit32(c, modificationTime);
    Emit32(c, UInt32(timeScale));
    Emit32(c, duration);
    Emit32(c, UInt32(preferredRate));
    Emit16(c, UInt16(preferredVolume));
    for (int i = 0; i < 10; ++i)
        Emit(c, "", 1);
    EmitIdentityMatrix(c);
    for (int i = 0; i < 6; ++i)
        Emit32(c, 0);
    Emit32(c, UInt32(nextTrackID));
    for (CTrackAtom* track : tracks)
        track->Write(c);
    userData->Write(c);
}

// The movie owns the track; the caller gets a plain pointer. The unique_ptr covers a push_back
// that throws, and the ID counter moves on only after the track is in the list, so a failed call
// uses up no ID.
CTrackAtom* CMovieAtom::AddTrack(Fixed width, Fixed height, short volume)
{
    auto track = std::make_unique<CTrackAtom>(this, nextTrackID, width, height, volume);
    tracks.push_back(track.get());
    ++nextTrackID;
    return track.release();
}

long CMovieAtom::GetTimeScale() { return timeScale; }

long CMovieAtom::GetDuration() { return SInt32(duration); }

// Returns a new handle holding the whole tree, or null when it is too large or memory runs out. No
// reference to it is kept here, so it belongs to the caller.
Handle CMovieAtom::CreateMovieHandle()
{
    const UInt32 size = GetSize();
    // Leaves room for the 100 extra bytes below, so the sum still fits a signed 32-bit size.
    if (size > 0x7FFFFFFF - 100)
        return nullptr;
    Handle h = NewHandleClear(Size(size + 100));
    if (!h)
        return nullptr;
    // The cursor keeps a raw pointer into the block, which would dangle if the memory manager
    // moved it during the write.
    HLock(h);
    TQTAtomCursor cursor{reinterpret_cast<UInt8*>(*h), SInt32(size), 0};
    Write(&cursor);
    HUnlock(h);
    // Cuts off the 100 spare bytes, so the handle's size equals the length in the outermost
    // header.
    SetHandleSize(h, Size(size));
    return h;
}
