/*
 * Adds captions or chapter markers to an existing movie file as a new track. A list is first
 * turned into one block of sample bytes and a list of references holding absolute file offsets; a
 * scratch Movie Toolbox movie turns the references into a 'trak', which is then inserted into the
 * movie atom held in memory. PlanNewTrack has to run before that, because its plan supplies the
 * time scales, the track ID and the insertion place. The stand-alone adders do all of this in
 * memory and change the file only as their last stage.
 */
#include "qtutils/chapters/UQTUtilsChapterTracks.h"

#include "qtutils/chapters/ChapterBytes.h"

#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/MovieFileWalk.h"

#include "foundation/CAutoHandle.h"
#include "foundation/CBigFile.h"

#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CFString.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace UQTUtils {

using namespace chapter_bytes;

namespace {

// Sample blocks are limited so that their length plus an 8-byte atom header still fits a signed
// 32-bit value.
constexpr SInt64 kMaxAtomLength = 0x7FFFFFFF;

// Runs the timing rule over the items that have samples; false when an end or a duration leaves 32 bits.
template <class Item, class Start, class Size, class Fill>
bool BuildSamples(const std::vector<Item>& items, SInt64 base, TimeScale scale, Start start, Size size, Fill fill,
                  std::vector<SampleReference>& refs, SInt64* length)
{
    // Each sample runs from the end of the previous one to the next item's start, and the first
    // begins at media time 0 whatever its item says. Starts of 0, 90000 and 270000 with a last
    // duration of 90000 give, at scale 600, ends of 600, 1800 and 2400 and so durations of 600,
    // 1200 and 600.
    SInt64 previous = 0;
    SInt64 at = 0;
    for (size_t k = 0; k < items.size(); ++k) {
        const SInt64 bytes = size(k);
        // A skipped item does not advance the previous end, so its time goes to the next item that
        // has bytes; at the end of the list it is simply lost.
        if (bytes == 0)
            continue;
        const SInt64 rawEnd = k + 1 < items.size() ? start(items[k + 1]) : AddTime(start(items[k]), items[k].duration);
        SInt64 end = ScaleTime(rawEnd, scale, 90000);
        // Equal or backward starts still give a duration of one tick, which keeps the ends rising.
        // Starts of 0, 0 and 90000 at scale 600 make the first two samples 1 and 599 ticks long.
        if (end <= previous)
            end = previous + 1;
        // The Movie Toolbox keeps media times in 32 bits.
        if (end > 0x7FFFFFFF)
            return false;
        SampleReference r{};
        // The reference holds the position in the file, not in the block, split into two halves:
        // 0x100000010 becomes hi 1 and lo 0x10.
        const SInt64 offset = base + at;
        r.dataOffset.hi = SInt32(offset >> 32);
        r.dataOffset.lo = UInt32(offset);
        r.dataSize = UInt32(bytes);
        r.durationPerSample = TimeValue(end - previous);
        r.numberOfSamples = 1;
        r.sampleFlags = 0;
        refs.push_back(r);
        // The bytes are written at the same block offset that the reference was just built from,
        // so this has to come before the offset moves on.
        fill(k, at);
        at += bytes;
        previous = end;
    }
    *length = at;
    return true;
}

// UTF-16 code units of a title, cut so that its text length stays a 16-bit value (never inside a pair).
std::vector<UniChar> TitleUnits(CFStringRef title)
{
    CFIndex n = CFStringGetLength(title);
    std::vector<UniChar> units(size_t(std::max<CFIndex>(n, 0)));
    if (n > 0)
        CFStringGetCharacters(title, CFRange{0, n}, units.data());
    // The stored text length also counts a 2-byte byte order mark, which leaves room for 32766
    // units: 2 * 32766 + 2 = 65534.
    constexpr size_t kMaxUnits = (0xFFFF - 2) / 2;
    if (units.size() > kMaxUnits) {
        size_t keep = kMaxUnits;
        // A high surrogate as the last kept unit would lose its other half, so it is dropped too
        // and 32765 units remain.
        if (units[keep - 1] >= 0xD800 && units[keep - 1] <= 0xDBFF)
            --keep;
        units.resize(keep);
    }
    return units;
}

// The 4096 spare bytes are zero and not part of the atom's length; the block is released with
// std::free.
UInt8* SpareBlock(SInt64 length) { return static_cast<UInt8*>(std::calloc(1, size_t(length) + 4096)); }

// Disposes the movie on every return path of MakeTrackAtom, and with it the track and media made
// inside it.
struct ScratchMovie {
    Movie movie = nullptr;
    ~ScratchMovie()
    {
        if (movie)
            DisposeMovie(movie);
    }
};

// The captions' 16-byte description, in memory order.
Handle CaptionDescription()
{
    Handle h = NewHandleClear(16);
    if (h == nullptr)
        return nullptr;
    PutHost32(*h, 16);
    PutHost32(*h + 4, FourCC("c608"));
    PutHost16(*h + 14, 1);
    return h;
}

// Lets the Movie Toolbox build a movie with a single track, serialises it to a handle and cuts the
// 'trak' out. Only that copy leaves the function; atomLength stays 0 on each failure.
UInt8* MakeTrackAtom(OSType mediaType, const std::vector<SampleReference>& sampleRefs, int width, int height,
                     TimeScale movieTimeScale, TimeScale mediaTimeScale, SInt32 trackID, SInt32& atomLength)
{
    atomLength = 0;
    if (sampleRefs.empty() || movieTimeScale <= 0 || mediaTimeScale <= 0)
        return nullptr;
    CAutoHandle dataRef(NewHandle(0));
    if (dataRef.Get() == nullptr)
        return nullptr;
    ScratchMovie scratch;
    scratch.movie = NewMovie(0);
    if (scratch.movie == nullptr)
        return nullptr;
    Movie movie = scratch.movie;
    SetMovieTimeScale(movie, movieTimeScale);
    // An empty 'url ' reference names the file that holds the movie.
    if (SetMovieDefaultDataRef(movie, dataRef, FourCC("url ")) != noErr)
        return nullptr;
    Track track = NewMovieTrack(movie, Fixed(UInt32(width) << 16), Fixed(UInt32(height) << 16), 0);
    if (track == nullptr)
        return nullptr;
    Media media = NewTrackMedia(track, mediaType, mediaTimeScale, dataRef, FourCC("url "));
    // Reference 1 is marked self-contained, so the sample offsets are taken as positions in the
    // file that holds the movie.
    if (media == nullptr || SetMediaDataRefAttributes(media, 1, dataRefSelfContained) != noErr)
        return nullptr;
    CAutoHandle description(mediaType == FourCC("clcp") ? CaptionDescription()
                                                        : CreateTextSampleDescription(FourCC("text"), width, height));
    if (description.Get() == nullptr)
        return nullptr;
    // The call gets a copy of its own, so the caller's list stays as it is.
    std::vector<SampleReference> refs = sampleRefs;
    if (AddMediaSampleReferences64(media, description, SInt32(refs.size()), refs.data(), nullptr) != noErr)
        return nullptr;
    // The samples must already be in the media here, since its duration sets the length of the
    // edit. The whole media is placed at track time 0 at rate 1.0.
    if (InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x10000) != noErr)
        return nullptr;
    // A chapter track is found through a 'chap' reference and is not meant to be drawn over the
    // picture, so it is disabled.
    if (mediaType == FourCC("text"))
        SetTrackEnabled(track, false);
    CAutoHandle serialised(NewHandle(0));
    if (serialised.Get() == nullptr ||
        PutMovieForDataRefIntoHandle(movie, dataRef, FourCC("url "), serialised) != noErr)
        return nullptr;

    const Size size = GetHandleSize(serialised);
    // Anything shorter than an atom header or larger than the atom buffer takes is refused before
    // the copy.
    if (size < 8 || size > CMovieAtomBuffer::kMaxCapacity)
        return nullptr;
    UInt8* copy = SpareBlock(size);
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, *serialised.Get(), size_t(size));
    CMovieAtomBuffer moov(copy, SInt32(size), SInt32(size));
    const SInt32 trak = moov.GetTrack(0);
    const SInt32 tkhd = trak < 0 ? -1 : moov.FindChild(trak, FourCC("tkhd"), 0);
    if (tkhd < 0 || moov.Read32(tkhd) < 24)
        return nullptr;
    // The scratch movie numbered its track by itself; the planned ID replaces that number at byte
    // 20, its place in a version 0 header.
    moov.Write32(tkhd + 20, UInt32(trackID));
    const SInt32 length = SInt32(moov.Read32(trak));
    UInt8* out = SpareBlock(length);
    if (out == nullptr)
        return nullptr;
    std::memcpy(out, moov.GetBlock() + trak, size_t(length));
    atomLength = length;
    return out;
}

// The version-dependent place of a field of a full atom: v0 when the version byte is 0, else v1.
SInt32 FieldAt(const CMovieAtomBuffer& moov, SInt32 atom, SInt32 v0, SInt32 v1)
{
    // The version is the top byte of the word behind the size and type. Version 1 stores its times
    // in 64 bits, which moves later fields: the time scale of 'mdhd' goes from 20 to 28.
    return (moov.Read32(atom + 8) >> 24) == 0 ? v0 : v1;
}

// True when [offset, offset + length) lies inside the atom at `atom`.
bool Inside(const CMovieAtomBuffer& moov, SInt32 atom, SInt32 offset, SInt32 length)
{
    // Both the atom's own size and the loaded length must cover the range, so a size field that
    // claims too much does not lead outside the buffer. The sums are made in 64 bits to keep them
    // from wrapping, and a negative atom, the result of a failed search, gives false.
    return atom >= 0 && offset >= atom && SInt64(offset) + length <= SInt64(atom) + moov.Read32(atom) &&
           SInt64(offset) + length <= moov.GetLength();
}

}   // namespace

// Sets the identity matrix in file byte order: 1.0 is 0x00010000 in the 16.16 cells and 0x40000000
// in the last, which is 2.30. A plan keeps these values when the movie has no video track.
VideoReferenceValues::VideoReferenceValues()
{
    StoreBE32(matrix, 0x00010000);
    StoreBE32(matrix + 16, 0x00010000);
    StoreBE32(matrix + 32, 0x40000000);
}

// Overwrites only what the track supplies within its bounds; other values stay as they were,
// except 'tapt', which is cleared first. PlanNewTrack calls this for each video track in turn, so
// the last one wins, with gaps filled from earlier ones.
void ReadVideoReferenceValues(const CMovieAtomBuffer& moov, SInt32 trak, VideoReferenceValues* values)
{
    const SInt32 mdia = moov.FindChild(trak, FourCC("mdia"), 0);
    OSType type = 0;
    // The media header counts only as the first child of 'mdia'; without an 'mdia' the type stays
    // 0 and the scale is left alone.
    const SInt32 mdhd = mdia < 0 ? -1 : moov.GetChild(mdia, 0, &type);
    if (type == FourCC("mdhd")) {
        const SInt32 at = mdhd + FieldAt(moov, mdhd, 20, 28);
        // A media that counts no time cannot time captions.
        if (Inside(moov, mdhd, at, 4) && moov.Read32(at) != 0 && moov.Read32(at) <= 0x7FFFFFFF)
            values->mediaTimeScale = TimeScale(moov.Read32(at));
    }
    const SInt32 entry = moov.GetSampleDescription(trak, 0);
    if (Inside(moov, entry, entry + 32, 4)) {
        // Width and height share one big-endian word: 0x028001E0 gives 640 and 480.
        values->descriptionWidth = moov.Read32(entry + 32) >> 16;
        values->descriptionHeight = moov.Read32(entry + 32) & 0xFFFF;
    }
    const SInt32 tkhd = moov.GetChild(trak, 0, &type);
    if (type == FourCC("tkhd")) {
        const SInt32 matrix = tkhd + FieldAt(moov, tkhd, 48, 60);
        // The 44 bytes are the 36-byte matrix and two 16.16 dimensions, whose fractions are
        // dropped below.
        if (Inside(moov, tkhd, matrix, 44)) {
            // The matrix stays in file byte order, because ShapeCaptionTrack copies it back
            // unchanged.
            std::memcpy(values->matrix, moov.GetBlock() + matrix, 36);
            values->trackWidth = int(moov.Read32(matrix + 36) >> 16);
            values->trackHeight = int(moov.Read32(matrix + 40) >> 16);
        }
    }
    values->tapt.clear();
    const SInt32 tapt = moov.FindChild(trak, FourCC("tapt"), 0);
    // An atom with no content or above 256 bytes is passed over, and the caption track then gets
    // none.
    if (tapt >= 0 && moov.Read32(tapt) >= 9 && moov.Read32(tapt) <= 256)
        values->tapt.assign(moov.GetBlock() + tapt, moov.GetBlock() + tapt + moov.Read32(tapt));
}

// Collects what a new track needs from the movie atom without changing it. The plan is reset
// first, so nothing carries over from earlier use, and it is complete only when 0 is returned.
OSStatus PlanNewTrack(const CMovieAtomBuffer& moov, MovieTrackPlan* plan)
{
    *plan = MovieTrackPlan{};
    OSType type = 0;
    // 'mvhd' must be child 0; the track loop below relies on that by starting at 1.
    const SInt32 mvhd = moov.GetChild(0, 0, &type);
    if (type != FourCC("mvhd"))
        return -208;
    const SInt32 scaleAt = mvhd + FieldAt(moov, mvhd, 20, 28);
    const SInt32 nextAt = mvhd + FieldAt(moov, mvhd, 104, 116);
    // A scale of 0 would give no time at all, and one above 0x7FFFFFFF would turn negative as a
    // TimeScale.
    if (!Inside(moov, mvhd, scaleAt, 4) || moov.Read32(scaleAt) == 0 || moov.Read32(scaleAt) > 0x7FFFFFFF)
        return -208;
    plan->movieTimeScale = TimeScale(moov.Read32(scaleAt));
    UInt32 highestID = 0;
    const SInt32 children = moov.CountChildren(0);
    for (SInt32 i = 1; i < children; ++i) {
        const SInt32 child = moov.GetChild(0, i, &type);
        if (type != FourCC("trak"))
            continue;
        // This is an index among all children of the movie atom, not a track number, which is the
        // form InsertChild takes.
        plan->lastTrackIndex = i;
        if (moov.GetTrackHandlerType(child) == FourCC("vide"))
            ReadVideoReferenceValues(moov, child, &plan->video);
        const SInt32 tkhd = moov.FindChild(child, FourCC("tkhd"), 0);
        const SInt32 idAt = tkhd < 0 ? -1 : tkhd + FieldAt(moov, tkhd, 20, 28);
        if (Inside(moov, tkhd, idAt, 4))
            highestID = std::max(highestID, moov.Read32(idAt));
    }
    // A stored next ID that an existing track already has would make two tracks one.
    UInt32 next = Inside(moov, mvhd, nextAt, 4) ? moov.Read32(nextAt) : 0;
    // A stored 3 with a highest ID of 5 gives 6. An unreadable field counts as 0 and so also gives
    // the highest ID plus one.
    if (next <= highestID)
        next = highestID + 1;
    // A highest ID of 0xFFFFFFFF wraps to 0 and is refused here. The upper limit keeps the ID, and
    // the following one that StoreNextTrackID writes, within a signed 32-bit value.
    if (next == 0 || next >= 0x7FFFFFFF)
        return -208;
    plan->newTrackID = SInt32(next);
    return 0;
}

namespace {

// Records the ID behind the one just used: after adding track 6 the header says 7.
void StoreNextTrackID(CMovieAtomBuffer& moov, const MovieTrackPlan& plan)
{
    const SInt32 mvhd = moov.FindChild(0, FourCC("mvhd"), 0);
    const SInt32 nextAt = mvhd + FieldAt(moov, mvhd, 104, 116);
    if (mvhd >= 0 && Inside(moov, mvhd, nextAt, 4))
        moov.Write32(nextAt, UInt32(plan.newTrackID) + 1);
}

// The index is right only while the children are still those PlanNewTrack counted. A second track
// needs a fresh plan, both for its place and for its ID.
OSStatus InsertNewTrack(CMovieAtomBuffer& moov, const MovieTrackPlan& plan, const UInt8* trak, SInt32* offset)
{
    // With no track, behind 'mvhd', which stays the first child.
    const SInt32 index = plan.lastTrackIndex >= 0 ? plan.lastTrackIndex + 1 : 1;
    return moov.InsertChild(0, index, trak, offset);
}

// Gives the caption track the matrix, size and apertures of the video track, so that captions lie
// on the same area as the picture.
OSStatus ShapeCaptionTrack(CMovieAtomBuffer& moov, SInt32 trak, const VideoReferenceValues& video)
{
    const SInt32 tkhd = moov.FindChild(trak, FourCC("tkhd"), 0);
    // 92 bytes is a whole version 0 header: 48 up to the matrix, 36 for it and 8 for the
    // dimensions.
    if (tkhd < 0 || moov.Read32(tkhd) < 92)
        return -208;
    std::memcpy(moov.GetBlock() + tkhd + 48, video.matrix, 36);
    moov.Write32(tkhd + 84, UInt32(video.trackWidth) << 16);
    moov.Write32(tkhd + 88, UInt32(video.trackHeight) << 16);
    if (video.tapt.empty())
        return 0;
    // Child index 1 is right behind the first child.
    return moov.InsertChild(trak, 1, video.tapt.data(), nullptr);
}

// Only the first video or sound track in movie order gets the reference. A movie with neither is
// left without one and still counts as success.
OSStatus AddChapterReference(CMovieAtomBuffer& moov, SInt32 trackID)
{
    const SInt32 tracks = moov.CountTracks();
    for (SInt32 i = 0; i < tracks; ++i) {
        const SInt32 trak = moov.GetTrack(i);
        const OSType handler = moov.GetTrackHandlerType(trak);
        if (handler != FourCC("vide") && handler != FourCC("soun"))
            continue;
        // One reference atom is an 8-byte header and a single track ID.
        UInt8 chap[12];
        StoreBE32(chap, 12);
        StoreBE32(chap + 4, FourCC("chap"));
        StoreBE32(chap + 8, UInt32(trackID));
        const SInt32 tref = moov.FindChild(trak, FourCC("tref"), 0);
        // An existing 'tref' is extended at its front, so the new reference precedes the ones
        // already there.
        if (tref >= 0)
            return moov.InsertChild(tref, 0, chap, nullptr);
        UInt8 atom[20];
        StoreBE32(atom, 20);
        StoreBE32(atom + 4, FourCC("tref"));
        std::memcpy(atom + 8, chap, 12);
        // A new 'tref' goes right before 'mdia' when that is found from child 2 on, otherwise
        // behind the last child. Children tkhd, edts, mdia give index 2, and so do tkhd, mdia,
        // where it lands at the end.
        SInt32 index = moov.CountChildren(trak);
        for (SInt32 c = 2; c < index; ++c) {
            OSType type = 0;
            moov.GetChild(trak, c, &type);
            if (type == FourCC("mdia")) {
                index = c;
                break;
            }
        }
        return moov.InsertChild(trak, index, atom, nullptr);
    }
    return 0;
}

}   // namespace

// Changes the buffer step by step, so after an error it may hold half of the work and should be
// dropped. The offset of the new track stays valid across StoreNextTrackID, which overwrites a
// field in place and moves nothing.
OSStatus InsertCaptionTrack(CMovieAtomBuffer& moov, const MovieTrackPlan& plan, const UInt8* trak)
{
    SInt32 at = -1;
    if (const OSStatus status = InsertNewTrack(moov, plan, trak, &at); status != 0)
        return status;
    StoreNextTrackID(moov, plan);
    return ShapeCaptionTrack(moov, at, plan.video);
}

OSStatus InsertChapterTrack(CMovieAtomBuffer& moov, const MovieTrackPlan& plan, const UInt8* trak)
{
    if (const OSStatus status = InsertNewTrack(moov, plan, trak, nullptr); status != 0)
        return status;
    StoreNextTrackID(moov, plan);
    // The reference can come last because the new text track is not itself a candidate for
    // carrying it.
    return AddChapterReference(moov, plan.newTrackID);
}

// The base is the file position where the data block will be written. The data is made first,
// since the track is built from the references that step fills in. Using the video's media time
// scale keeps captions on the same ticks as the picture.
bool MakeCaptionTrack(const std::vector<ClosedCaptionSample>& captions, const MovieTrackPlan& plan, SInt64 base,
                      NewTrackAtoms* atoms)
{
    std::vector<SampleReference> refs;
    atoms->data.reset(MakeCaptionSampleData(captions, base, plan.video.mediaTimeScale, refs, atoms->dataLength));
    SInt32 length = 0;
    if (atoms->data)
        atoms->trak.reset(MakeCaptionTrackAtom(refs, plan.video.descriptionWidth, plan.video.descriptionHeight,
                                               plan.movieTimeScale, plan.video.mediaTimeScale, plan.newTrackID,
                                               length));
    return atoms->data && atoms->trak;
}

// Works as MakeCaptionTrack does, but with a size of 0 by 0.
bool MakeChapterTrack(const std::vector<ChapterMarkersSample>& markers, const MovieTrackPlan& plan, SInt64 base,
                      NewTrackAtoms* atoms)
{
    std::vector<SampleReference> refs;
    atoms->data.reset(MakeChapterSampleData(markers, base, plan.video.mediaTimeScale, refs, atoms->dataLength));
    SInt32 length = 0;
    if (atoms->data)
        atoms->trak.reset(
            MakeChapterTrackAtom(refs, 0, 0, plan.movieTimeScale, plan.video.mediaTimeScale, plan.newTrackID, length));
    return atoms->data && atoms->trak;
}

// Wraps each caption in a 'cdat' atom and lays the atoms end to end. The caller frees the block.
UInt8* MakeCaptionSampleData(const std::vector<ClosedCaptionSample>& captions, SInt64 basePosition,
                             TimeScale mediaTimeScale, std::vector<SampleReference>& sampleRefs, SInt32& blockLength)
{
    sampleRefs.clear();
    blockLength = 0;
    if (captions.empty())
        return nullptr;
    SInt64 total = 0;
    for (const ClosedCaptionSample& c : captions)
        total += SInt64(c.bytes.size()) + 8;
    if (total + 8 > kMaxAtomLength)
        return nullptr;
    UInt8* block = static_cast<UInt8*>(std::calloc(1, size_t(total)));
    if (block == nullptr)
        return nullptr;
    const auto start = [](const ClosedCaptionSample& c) { return c.time; };
    // A size of 0 makes BuildSamples pass over an empty caption, so no bare 'cdat' header is
    // written for it.
    const auto size = [&](size_t k) { return captions[k].bytes.empty() ? 0 : SInt64(captions[k].bytes.size()) + 8; };
    const auto fill = [&](size_t k, SInt64 at) {
        const ClosedCaptionSample& c = captions[k];
        // The size includes the header: a caption of 2 bytes is stored as an atom of 10.
        StoreBE32(block + at, UInt32(c.bytes.size() + 8));
        StoreBE32(block + at + 4, FourCC("cdat"));
        std::memcpy(block + at + 8, c.bytes.data(), c.bytes.size());
    };
    SInt64 used = 0;
    // When all captions are empty this succeeds with no references, and MakeTrackAtom then refuses
    // the empty list.
    if (!BuildSamples(captions, basePosition, mediaTimeScale, start, size, fill, sampleRefs, &used)) {
        // The references are cleared along with the block, so no partial list points at data that
        // is gone.
        std::free(block);
        sampleRefs.clear();
        return nullptr;
    }
    blockLength = SInt32(total);
    return block;
}

// Stores each title as a text sample: a 16-bit length, a byte order mark, big-endian UTF-16 units
// and an 'encd' atom. The caller frees the block.
UInt8* MakeChapterSampleData(const std::vector<ChapterMarkersSample>& markers, SInt64 basePosition,
                             TimeScale mediaTimeScale, std::vector<SampleReference>& sampleRefs, SInt32& blockLength)
{
    sampleRefs.clear();
    blockLength = 0;
    if (markers.empty())
        return nullptr;
    // Titles are converted once and kept, as both the size and the fill step need the same,
    // possibly shortened, units.
    std::vector<std::vector<UniChar>> titles;
    titles.reserve(markers.size());
    SInt64 total = 0;
    for (const ChapterMarkersSample& m : markers) {
        titles.push_back(TitleUnits(m.title));
        // The 16 bytes are 2 for the length, 2 for the byte order mark and 12 for 'encd'; a title
        // of 5 units takes 26.
        total += 2 * SInt64(titles.back().size()) + 16;
    }
    if (total + 8 > kMaxAtomLength)
        return nullptr;
    UInt8* block = SpareBlock(total);
    if (block == nullptr)
        return nullptr;
    const auto start = [](const ChapterMarkersSample& m) { return m.start; };
    // This is at least 16, so a marker with an empty title still becomes a sample and keeps its
    // place in time.
    const auto size = [&](size_t k) { return 2 * SInt64(titles[k].size()) + 16; };
    const auto fill = [&](size_t k, SInt64 at) {
        const std::vector<UniChar>& units = titles[k];
        UInt8* p = block + at;
        // The length covers the mark and the text but not the 'encd' atom behind them: 5 units
        // give 12.
        StoreBE16(p, UInt16(2 * units.size() + 2));
        p[2] = 0xFE;
        p[3] = 0xFF;
        for (size_t i = 0; i < units.size(); ++i)
            StoreBE16(p + 4 + 2 * i, units[i]);
        UInt8* encd = p + 4 + 2 * units.size();
        StoreBE32(encd, 12);
        StoreBE32(encd + 4, FourCC("encd"));
        StoreBE32(encd + 8, 0x00000100);
    };
    SInt64 used = 0;
    if (!BuildSamples(markers, basePosition, mediaTimeScale, start, size, fill, sampleRefs, &used)) {
        std::free(block);
        sampleRefs.clear();
        return nullptr;
    }
    blockLength = SInt32(total);
    return block;
}

UInt8* MakeCaptionTrackAtom(const std::vector<SampleReference>& sampleRefs, int width, int height,
                            TimeScale movieTimeScale, TimeScale mediaTimeScale, SInt32 trackID, SInt32& atomLength)
{
    return MakeTrackAtom(FourCC("clcp"), sampleRefs, width, height, movieTimeScale, mediaTimeScale, trackID,
                         atomLength);
}

UInt8* MakeChapterTrackAtom(const std::vector<SampleReference>& sampleRefs, int width, int height,
                            TimeScale movieTimeScale, TimeScale mediaTimeScale, SInt32 trackID, SInt32& atomLength)
{
    return MakeTrackAtom(FourCC("text"), sampleRefs, width, height, movieTimeScale, mediaTimeScale, trackID,
                         atomLength);
}

// Makes a 'tx3g' description when asked for that format and a 'text' one otherwise. The caller
// owns the handle.
SampleDescriptionHandle CreateTextSampleDescription(OSType format, int width, int height)
{
    const bool timed = format == FourCC("tx3g");
    // Both layouts have 59 bytes up to the font name, with its length in byte 58: 59 + 13 = 72 and
    // 59 + 6 = 65.
    const Size size = timed ? 72 : 65;
    Handle h = NewHandleClear(size);
    if (h == nullptr)
        return nullptr;
    UInt8* d = reinterpret_cast<UInt8*>(*h);
    PutHost32(d, UInt32(size));
    PutHost32(d + 4, timed ? FourCC("tx3g") : FourCC("text"));
    PutHost16(d + 14, 1);
    if (timed) {
        d[25] = 255;   // background alpha
        // The top and left of the text box stay zero, so height and width serve as its bottom and
        // right edges.
        PutHost16(d + 30, UInt16(height));
        PutHost16(d + 32, UInt16(width));
        PutHost16(d + 36, 25);   // last character of the default style
        PutHost16(d + 38, 1);    // font ID
        d[41] = 13;
        std::memset(d + 42, 255, 4);
        // The font table fills bytes 46 to 71: 8 for the header, 2 for the count, 2 for the font
        // ID, 1 for the name length and 13 for the name. Its single entry has ID 1, the one the
        // default style above refers to. Being an atom, it is big-endian, unlike the host-order
        // fields before it.
        StoreBE32(d + 46, 26);
        StoreBE32(d + 50, FourCC("ftab"));
        StoreBE16(d + 54, 1);
        StoreBE16(d + 56, 1);
        d[58] = 13;
        std::memcpy(d + 59, "Lucida Grande", 13);
    } else {
        PutHost16(d + 34, UInt16(height));
        PutHost16(d + 36, UInt16(width));
        PutHost16(d + 42, 11);   // line height
        PutHost16(d + 44, 9);    // ascent
        PutHost16(d + 46, 4);    // font number
        PutHost16(d + 50, 9);    // font size
        PutHost16(d + 52, 0xFFFF);
        PutHost16(d + 54, 0xFFFF);
        PutHost16(d + 56, 0xFFFF);
        d[58] = 6;
        std::memcpy(d + 59, "Monaco", 6);
    }
    return h;
}

// Movie Toolbox track and reference indexes start at 1. The set folds together chapter tracks that
// several tracks name, and references that resolve to no track are left out.
int GetChapterTracks(Movie movie, std::set<Track>& tracks)
{
    tracks.clear();
    const SInt32 count = GetMovieTrackCount(movie);
    for (SInt32 i = 1; i <= count; ++i) {
        Track track = GetMovieIndTrack(movie, i);
        const SInt32 references = GetTrackReferenceCount(track, FourCC("chap"));
        for (SInt32 r = 1; r <= references; ++r)
            if (Track chapter = GetTrackReference(track, FourCC("chap"), r))
                tracks.insert(chapter);
    }
    return int(tracks.size());
}

namespace {

using Block = std::unique_ptr<UInt8, decltype(&std::free)>;

// What the stand-alone adders learn from the top-level walk.
struct AddLayout {
    SInt64 fileLength = 0;
    SInt64 moovOffset = -1, moovSize = 0;   // the movie atom loaded: the last one met
    // Start and length of the region the movie atom may be rewritten in, including free atoms
    // joined to it.
    SInt64 writeAt = -1, room = 0;          // W and R
    SInt64 mdatOffset = -1, mdatSize = 0;
    bool mdatWide = false;    // a 16-byte header
    SInt64 wideBefore = -1;   // offset of an 8-byte 'wide' right before it
    // Tells the writing stage whether the movie atom ends the file and can therefore change length
    // freely.
    OSType lastType = 0;
};

bool IsFree(OSType type) { return type == FourCC("free") || type == FourCC("skip"); }

// Only reads. It accepts a file whose atoms fill it exactly and whose media data is followed by
// nothing or by the movie region alone.
OSStatus WalkForAdd(CBigFile& file, AddLayout* layout)
{
    layout->fileLength = file.GetSize();
    UInt8 header[8];
    file.ReadAt(header, 8, 0);
    if (!IsMovieFileType(LoadBE32(header + 4)))
        return -208;
    bool failed = false;
    TopLevelAtom previous{0, 0, -1, 0, 0};
    const SInt64 end = WalkTopLevelAtoms(file, 0, layout->fileLength, [&](const TopLevelAtom& atom) {
        if (atom.type == FourCC("moov")) {
            // The lower limit also rejects the size fields 0 and 1, which mean "to the end of the
            // file" and "64-bit size"; the loading code relies on a plain 32-bit size.
            if (atom.sizeField < 256 || atom.sizeField > 0x10000000) {
                failed = true;
                return false;
            }
            // The first movie atom sets the region to its own bytes. A later one moves the region
            // only when a free atom stands right before it, and then covers both. The atom loaded
            // is still the last one met, so it can lie outside the region.
            if (layout->writeAt < 0) {
                layout->writeAt = atom.offset;
                layout->room = atom.size;
            } else if (IsFree(previous.type) && previous.size + atom.size < 0x7FFFFFFF) {
                layout->writeAt = previous.offset;
                layout->room = previous.size + atom.size;
            }
            layout->moovOffset = atom.offset;
            layout->moovSize = atom.size;
        } else if (IsFree(atom.type)) {
            // A free atom directly behind the region adds to its room: 4000 bytes of movie and
            // 1000 free give 5000.
            if (previous.type == FourCC("moov") && layout->writeAt + layout->room == atom.offset &&
                layout->room + atom.size < 0x7FFFFFFF)
                layout->room += atom.size;
        } else if (atom.type == FourCC("mdat")) {
            layout->mdatOffset = atom.offset;
            layout->mdatSize = atom.size;
            layout->mdatWide = atom.headerLength == 16;
            // Those 8 bytes can later be taken over to lengthen the 'mdat' header to 16 without
            // moving any media data.
            layout->wideBefore =
                previous.type == FourCC("wide") && previous.sizeField == 8 ? previous.offset : SInt64(-1);
        }
        layout->lastType = atom.type;
        previous = atom;
        return true;
    });
    // An end short of the file length means the atoms did not account for all bytes, so appending
    // would not be reliable.
    if (failed || end != layout->fileLength || layout->moovOffset < 0 || layout->mdatOffset < 0)
        return -208;
    const SInt64 mediaEnd = layout->mdatOffset + layout->mdatSize;
    // The block goes at the end of the media data: behind it only the movie atom's own region may follow.
    if (mediaEnd != layout->fileLength &&
        (layout->writeAt != mediaEnd || layout->writeAt + layout->room != layout->fileLength))
        return -208;
    return 0;
}

// The size-and-type header of an atom: 8 bytes, or 16 with a 64-bit size.
void WriteAtomHeader(CBigFile& file, SInt64 at, OSType type, SInt64 size, bool wide)
{
    UInt8 header[16];
    if (wide) {
        // A size field of 1 says that the real size follows the type as a 64-bit value. In both
        // forms the size counts the header too.
        StoreBE32(header, 1);
        StoreBE32(header + 4, type);
        StoreBE32(header + 8, UInt32(UInt64(size) >> 32));
        StoreBE32(header + 12, UInt32(size));
    } else {
        StoreBE32(header, UInt32(size));
        StoreBE32(header + 4, type);
    }
    file.WriteAt(header, wide ? 16 : 8, at);
}

// Fills the range with one 'free' atom, writing at most 1 MiB at a time. The size must be at least
// 8, since the header is built inside the first piece.
void WriteZeroFree(CBigFile& file, SInt64 at, SInt64 size)
{
    std::vector<UInt8> zeros(size_t(std::min<SInt64>(size, 1 << 20)), 0);
    StoreBE32(zeros.data(), UInt32(size));
    StoreBE32(zeros.data() + 4, FourCC("free"));
    for (SInt64 done = 0; done < size;) {
        const SInt32 n = SInt32(std::min<SInt64>(size - done, SInt64(zeros.size())));
        file.WriteAt(zeros.data(), n, at + done);
        // The header belongs to the first piece only; it is wiped so that the following pieces are
        // all zero.
        if (done == 0)
            std::memset(zeros.data(), 0, 8);
        done += n;
    }
}

// Runs the whole addition: walk the file, load the movie atom, plan, build the new atoms, insert
// them, then write. The early returns all come before the first write, so a refused request leaves
// the file as it was. The maker and the inserter must be for the same kind of track.
template <class List, class Make, class Insert>
OSStatus AddTrackInPlace(const TFSSpec& spec, const List& list, Make make, Insert insert)
{
    FSRef ref;
    if (!spec.IsValid() || !spec.GetFSRef(&ref))
        return -43;
    if (list.empty())
        return -50;
    CBigFile file(spec, true);
    file.Open(fsRdWrPerm);
    if (file.GetSize() < 256)
        return -208;
    AddLayout layout;
    if (const OSStatus status = WalkForAdd(file, &layout); status != 0)
        return status;

    Block block(static_cast<UInt8*>(std::calloc(1, size_t(layout.moovSize) + 4096)), &std::free);
    if (!block)
        return -208;
    file.ReadAt(block.get(), SInt32(layout.moovSize), layout.moovOffset);
    // The size in the loaded bytes must match the walk, as the buffer is set up with that length.
    if (LoadBE32(block.get()) != UInt32(layout.moovSize))
        return -208;
    // release hands the block over, so the local pointer no longer frees it.
    CMovieAtomBuffer moov(block.release(), SInt32(layout.moovSize), SInt32(layout.moovSize));
    if (moov.CountChildren(0) == 0)
        return -208;
    MovieTrackPlan plan;
    if (const OSStatus status = PlanNewTrack(moov, &plan); status != 0)
        return status;

    // New samples go to the old end of the media data, so their offsets are known before anything
    // is written. Old samples do not move, and the offsets of existing tracks stay right.
    const SInt64 mediaEnd = layout.mdatOffset + layout.mdatSize;
    NewTrackAtoms atoms;
    if (!make(list, plan, mediaEnd, &atoms))
        return -208;
    if (const OSStatus status = insert(moov, plan, atoms.trak.get()); status != 0)
        return status;
    const SInt32 dataLength = atoms.dataLength;

    const SInt64 grown = layout.mdatSize + dataLength;
    // The larger size can be recorded in the 32-bit field while it stays small enough, in a 64-bit
    // field that is already there, or by turning a preceding 'wide' into part of a longer header.
    const bool fitsSmall = grown + 8 <= 0x7FFFFFFF;
    if (!fitsSmall && !layout.mdatWide && layout.wideBefore < 0)
        return -208;   // the block would lie outside every atom
    const SInt32 length = moov.GetLength();

    // Everything is known: now the file changes.
    const SInt64 writeAt = layout.writeAt >= mediaEnd ? layout.writeAt + dataLength : layout.writeAt;
    // In the 'wide' case the atom begins 8 bytes earlier, hence the additional 8 in its size.
    if (fitsSmall || layout.mdatWide)
        WriteAtomHeader(file, layout.mdatOffset, FourCC("mdat"), grown, layout.mdatWide);
    else
        WriteAtomHeader(file, layout.wideBefore, FourCC("mdat"), grown + 8, true);
    // This may overwrite the start of a movie region that followed the media data, which is why
    // writeAt was moved on. With media ending at 10000 and 300 new bytes, a movie at 10000 is
    // rewritten at 10300.
    file.WriteAt(atoms.data.get(), dataLength, mediaEnd);
    const SInt64 room = layout.room;
    bool regionFreed = false;
    // With the movie atom last, WalkForAdd has established that the region reaches the end of the
    // file, so the atom may outgrow its room and the file is cut or extended to fit.
    if (layout.lastType == FourCC("moov")) {
        file.WriteAt(moov.GetBlock(), length, writeAt);
        file.SetSize(writeAt + length);
    } else if (room == length || room >= SInt64(length) + 8) {
        file.WriteAt(moov.GetBlock(), length, writeAt);
        if (room >= SInt64(length) + 8)
            WriteZeroFree(file, writeAt + length, room - length);
    } else {
        // Appended before the old place is freed, so that a failed append leaves the old movie readable.
        file.WriteAt(moov.GetBlock(), length, layout.fileLength + dataLength);
        WriteZeroFree(file, writeAt, room);
        regionFreed = true;
    }
    // A movie atom loaded from outside the region would otherwise be read in place of the edit.
    if (!regionFreed && (layout.moovOffset < layout.writeAt || layout.moovOffset >= layout.writeAt + room)) {
        // Only the type is overwritten; the size stays, so readers step over the atom and
        // everything behind it keeps its place.
        UInt8 type[4];
        StoreBE32(type, FourCC("free"));
        file.WriteAt(type, 4, layout.moovOffset + 4);
    }
    file.Close();
    return 0;
}

}   // namespace

// The maker and the inserter are passed as a pair, so all file handling stays in AddTrackInPlace
// and is shared with the chapter version.
OSStatus AddClosedCaptionTrack(const TFSSpec& spec, const std::vector<ClosedCaptionSample>& captions)
{
    return AddTrackInPlace(spec, captions, &MakeCaptionTrack, &InsertCaptionTrack);
}

OSStatus AddChapterTrack(const TFSSpec& spec, const std::vector<ChapterMarkersSample>& markers)
{
    return AddTrackInPlace(spec, markers, &MakeChapterTrack, &InsertChapterTrack);
}

}   // namespace UQTUtils
