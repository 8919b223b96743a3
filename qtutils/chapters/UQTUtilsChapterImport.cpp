/*
 * Turns the text samples of a movie's chapter track into markers with a title, a start and a
 * duration in 90 kHz ticks. One route parses the movie atom's bytes and reads samples straight
 * from the file; the other asks QuickTime about an open Movie. Both pick a chapter track, work out
 * how its edits shift media time, append a marker for each sample that decodes, and fill in
 * durations last because these depend on the next start. The byte parsers work downwards: an
 * atom's size is checked against its parent before its contents are read. They share one
 * process-wide state, the limit on samples per table.
 */
#include "qtutils/chapters/UQTUtilsChapterImport.h"

#include "qtutils/chapters/ChapterBytes.h"
#include "qtutils/chapters/UQTUtilsChapterTracks.h"

#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/UQTUtilsMovieFile.h"

#include "foundation/CAutoHandle.h"
#include "foundation/CBigFile.h"
#include "foundation/TCFString.h"

#include <CarbonCore/Files.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFString.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

namespace UQTUtils {

using namespace chapter_bytes;

namespace {

// Sizes the stack buffers of both importers; the file route skips any sample that is larger.
constexpr SInt64 kMaxSampleBytes = 4096;
// The most samples one table may claim, 4194304 by default. ReadSampleTable compares the count
// with it before allocating, so a wild count field costs no memory.
std::atomic<SInt64> sBudget{SInt64(1) << 22};

// A child run of an atom of known size: [atom + first, atom + size).
const UInt8* Child(const UInt8* atom, SInt64 first, OSType type)
{
    // Trusts the atom's own size field, so the atom must already be known to lie inside its
    // parent, as FindAtom's results do.
    const SInt64 size = LoadBE32(atom);
    if (size < first)
        return nullptr;
    return FindAtom(atom + first, size - first, type);
}

// The entries of a full atom {size, type, version and flags, count, entries}: null when its count is not
// positive or more than the atom holds.
const UInt8* Entries(const UInt8* atom, SInt64 entrySize, UInt32* count)
{
    *count = 0;
    // Null is accepted so that the result of a failed lookup, such as an absent 'ctts', can be
    // passed straight in.
    if (atom == nullptr)
        return nullptr;
    const SInt64 size = LoadBE32(atom);
    if (size < 16)
        return nullptr;
    // A count of 0 passes and gives a non-null pointer with no entries, so callers that need one
    // must test the count too. With 8-byte entries, an atom of 32 bytes holds 16 / 8 = 2; a count
    // of 3 is refused.
    const UInt32 n = LoadBE32(atom + 12);
    if (n > 0x7FFFFFFF || SInt64(n) * entrySize > size - 16)
        return nullptr;
    *count = n;
    return atom + 16;
}

// The track offset in ticks: an empty edit in front delays the media, a media start skips into it.
SInt64 TrackOffsetTicks(const UInt8* trak, TimeScale movieScale, TimeScale mediaScale)
{
    const UInt8* edts = Child(trak, 8, FourCC("edts"));
    // The edit list is accepted only as the first child of 'edts'; otherwise the track counts as
    // unshifted.
    if (edts == nullptr || LoadBE32(edts) < 16 || LoadBE32(edts + 12) != FourCC("elst"))
        return 0;
    const UInt8* elst = edts + 8;
    if (LoadBE32(elst) > LoadBE32(edts) - 8 || LoadBE32(elst) < 16)
        return 0;
    // Version 1 entries have 64-bit duration and media time, 20 bytes with the rate; version 0
    // entries take 12.
    const bool wide = elst[8] == 1;
    UInt32 count = 0;
    const UInt8* entry = Entries(elst, wide ? 20 : 12, &count);
    SInt64 offset = 0;
    for (UInt32 i = 0; i < count; ++i, entry += wide ? 20 : 12) {
        const SInt64 duration = wide ? SInt64(LoadBE64(entry)) : SInt64(LoadBE32(entry));
        // The 32-bit media time is sign-extended so that the -1 of an empty edit stays negative.
        const SInt64 mediaTime = wide ? SInt64(LoadBE64(entry + 8)) : SInt64(SInt32(LoadBE32(entry + 4)));
        // The first edit with media settles the offset and later edits are ignored. With both
        // scales 600, an empty edit of 1200 gives 180000 ticks and a media start of 300 takes off
        // 45000, leaving 135000.
        if (mediaTime >= 0)
            return AddTime(offset, -Ticks(mediaTime, mediaScale));
        offset = AddTime(offset, Ticks(duration, movieScale));
    }
    return offset;
}

// The movie time scale of a 'moov' in memory, 600 when its first child is no 'mvhd' that holds one.
bool MovieTimeScale(const UInt8* moov, TimeScale* scale)
{
    *scale = 600;
    const SInt64 size = LoadBE32(moov);
    if (size < 16 || LoadBE32(moov + 12) != FourCC("mvhd"))
        return false;
    const UInt8* mvhd = moov + 8;
    const SInt64 mvhdSize = LoadBE32(mvhd);
    // Version 1 stores creation and modification times in 8 bytes each instead of 4, which moves
    // the time scale from offset 20 to 28.
    const SInt64 at = mvhd[8] == 1 ? 28 : 20;
    if (mvhdSize > size - 8 || mvhdSize < at + 4)
        return false;
    *scale = TimeScale(LoadBE32(mvhd + at));
    return true;
}

// start = the next start minus its own; the last runs to the end of the chapter track.
void SetDurations(std::vector<ChapterMarkersSample>& markers, SInt64 endTicks)
{
    // Needs the complete list in start order; a start behind its successor would get a negative
    // duration. Starts 0, 90000 and 270000 with an end of 450000 give 90000, 180000 and 180000.
    for (size_t i = 0; i < markers.size(); ++i) {
        const SInt64 end = i + 1 < markers.size() ? markers[i + 1].start : endTicks;
        markers[i].duration = AddTime(end, -markers[i].start);
    }
}

// A sample without a usable title adds nothing and returns false. Both importers ignore that, so
// the chapter before it simply lasts until the next titled one.
bool Append(std::vector<ChapterMarkersSample>& markers, SInt64 start, const UInt8* sample, SInt64 size)
{
    CFStringRef title = DecodeTextSample(sample, size);
    if (title == nullptr)
        return false;
    ChapterMarkersSample marker;
    marker.start = start;
    marker.title.Adopt(title);
    markers.push_back(std::move(marker));
    return true;
}

}   // namespace

SInt64 GetSampleTableBudget() { return sBudget.load(); }
// Applies to tables read afterwards. Zero or less refuses every table, since a table needs at
// least one sample.
void SetSampleTableBudget(SInt64 samples) { sBudget.store(samples); }

// Searches siblings only, without descending, and returns the first match. A result lies wholly
// inside the run, which is what lets Child rely on its size field.
const UInt8* FindAtom(const UInt8* run, SInt64 length, OSType type)
{
    if (run == nullptr)
        return nullptr;
    SInt64 at = 0;
    while (length - at >= 8) {
        const SInt64 size = LoadBE32(run + at);
        // A size of 0 would keep the walk in place for ever. The special sizes 0 (to the end) and
        // 1 (64-bit) are therefore not followed; they end the search.
        if (size < 8 || size > length - at)
            return nullptr;
        if (LoadBE32(run + at + 4) == type)
            return run + at;
        at += size;
    }
    return nullptr;
}

bool HasByteOrderMark(const UInt8* text, SInt64 length)
{
    return text != nullptr && length >= 2 &&
           ((text[0] == 0xFE && text[1] == 0xFF) || (text[0] == 0xFF && text[1] == 0xFE));
}

// A sample is a 16-bit length, that many bytes of text, then optional atoms. The caller owns the
// returned string; null means no text, a cut-off sample or bytes that do not convert.
CFStringRef DecodeTextSample(const UInt8* sample, SInt64 size)
{
    if (sample == nullptr || size < 2)
        return nullptr;
    const SInt64 length = LoadBE16(sample);
    if (length == 0 || size < length + 2)
        return nullptr;
    const UInt8* text = sample + 2;
    CFStringEncoding encoding = CFStringGetSystemEncoding();
    // The encoding atom is recognised only directly behind the text. For 5 bytes of text the
    // sample must have at least 2 + 5 + 12 = 19 bytes; without the atom the system encoding
    // applies.
    if (size >= length + 14 && LoadBE32(text + length) == 12 && LoadBE32(text + length + 4) == FourCC("encd")) {
        encoding = LoadBE32(text + length + 8);
        // Unicode without a mark is how UTF-8 titles are labelled.
        if (encoding == kCFStringEncodingUnicode && !HasByteOrderMark(text, length))
            encoding = kCFStringEncodingUTF8;
    }
    TCFType<CFDataRef> data(CFDataCreate(nullptr, text, CFIndex(length)));
    if (!data.Get())
        return nullptr;
    CFStringRef title = CFStringCreateFromExternalRepresentation(nullptr, data.Get(), encoding);
    // A conversion can succeed and still yield no characters; that counts as untitled, and the
    // string must be released here.
    if (title != nullptr && CFStringGetLength(title) == 0) {
        CFRelease(title);
        return nullptr;
    }
    return title;
}

// Joins the sample size, chunk and time tables into one record per sample. Everything is built in
// a local table and appended at the very end, so a refused table leaves the caller's list
// untouched.
void ReadSampleTable(const UInt8* stbl, OSType /*handlerType*/, TimeScale timeScale,
                     std::vector<TrackSampleRecord>& samples)
{
    if (stbl == nullptr)
        return;
    const UInt8* stsz = Child(stbl, 8, FourCC("stsz"));
    const UInt8* stsc = Child(stbl, 8, FourCC("stsc"));
    const UInt8* stco = Child(stbl, 8, FourCC("stco"));
    const bool wideOffsets = stco == nullptr;
    if (wideOffsets)
        stco = Child(stbl, 8, FourCC("co64"));
    const UInt8* stts = Child(stbl, 8, FourCC("stts"));
    const UInt8* ctts = Child(stbl, 8, FourCC("ctts"));
    if (stsz == nullptr || stsc == nullptr || stco == nullptr || stts == nullptr || LoadBE32(stsz) < 20)
        return;
    const UInt32 constantSize = LoadBE32(stsz + 12);
    const UInt32 count = LoadBE32(stsz + 16);
    if (count == 0 || SInt64(count) > sBudget.load())
        return;
    // Without a constant size, each sample needs a 4-byte entry behind the 20-byte header: 100
    // samples need an atom of at least 420 bytes.
    if (constantSize == 0 && SInt64(count) * 4 > SInt64(LoadBE32(stsz)) - 20)
        return;
    UInt32 runs = 0, chunks = 0, times = 0, offsets = 0;
    const UInt8* run = Entries(stsc, 12, &runs);
    const UInt8* chunk = Entries(stco, wideOffsets ? 8 : 4, &chunks);
    const UInt8* time = Entries(stts, 8, &times);
    const UInt8* shift = Entries(ctts, 8, &offsets);
    // The first run must start at chunk 1, or the chunks before it would have no sample count.
    if (run == nullptr || runs == 0 || LoadBE32(run) != 1 || chunk == nullptr || time == nullptr)
        return;
    if (ctts != nullptr && shift == nullptr && LoadBE32(ctts) >= 16 && LoadBE32(ctts + 12) != 0)
        return;   // a composition table its atom cannot hold
    const UInt8* stsd = Child(stbl, 8, FourCC("stsd"));
    // Every sample gets the format of the first description, whichever one its chunk run names; 0
    // when 'stsd' is too short to hold an entry.
    const OSType format = stsd != nullptr && LoadBE32(stsd) > 31 ? LoadBE32(stsd + 20) : 0;

    std::vector<TrackSampleRecord> table(count);
    UInt32 assigned = 0;
    UInt32 current = 0;
    for (UInt32 c = 0; c < chunks; ++c) {
        // A run lasts until the chunk at which the next one starts; chunk numbers count from 1.
        // Runs {1, 3 samples} and {3, 2 samples} over four chunks give 3 + 3 + 2 + 2 = 10 samples.
        while (current + 1 < runs && LoadBE32(run + 12 * size_t(current + 1)) == c + 1)
            ++current;
        const UInt32 perChunk = LoadBE32(run + 12 * size_t(current) + 4);
        if (perChunk > count - assigned)
            break;
        SInt64 offset = wideOffsets ? SInt64(LoadBE64(chunk + 8 * size_t(c))) : SInt64(LoadBE32(chunk + 4 * size_t(c)));
        for (UInt32 s = 0; s < perChunk; ++s, ++assigned) {
            TrackSampleRecord& r = table[assigned];
            r.size = constantSize != 0 ? constantSize : LoadBE32(stsz + 20 + 4 * size_t(assigned));
            r.offset = offset;
            r.format = format;
            // Samples lie back to back within a chunk, so only the first takes its offset from the
            // chunk table.
            offset = AddTime(offset, r.size);
        }
    }
    // Chunks that do not account for exactly the declared count make the whole table unusable,
    // because some records would stay unfilled.
    if (assigned != count)
        return;

    SInt64 t = 0;
    UInt32 covered = 0;
    for (UInt32 e = 0; e < times; ++e) {
        const UInt32 n = LoadBE32(time + 8 * size_t(e));
        const SInt64 delta = LoadBE32(time + 8 * size_t(e) + 4);
        if (n > count - covered)
            break;
        for (UInt32 s = 0; s < n; ++s, ++covered) {
            // The running time stays in media units and is converted afresh for each sample, so
            // truncation does not add up. At scale 44100 with steps of 1024, the third sample
            // starts at 4179 ticks, not at 2 × 2089 = 4178.
            table[covered].decodeTime = table[covered].displayTime = Ticks(t, timeScale);
            t = AddTime(t, delta);
        }
    }
    if (covered != count)
        return;

    // Composition offsets are signed and move only the display time. Unlike the time table, this
    // one may cover fewer samples than there are; the rest keep their decode time.
    UInt32 moved = 0;
    for (UInt32 e = 0; e < offsets; ++e) {
        const UInt32 n = LoadBE32(shift + 8 * size_t(e));
        const SInt64 delta = Ticks(SInt32(LoadBE32(shift + 8 * size_t(e) + 4)), timeScale);
        if (n > count - moved)
            break;
        for (UInt32 s = 0; s < n; ++s, ++moved)
            table[moved].displayTime = AddTime(table[moved].displayTime, delta);
    }
    samples.insert(samples.end(), table.begin(), table.end());
}

// Returns the track's first sample description, a pointer into the caller's movie bytes. Non-null
// does not promise samples: a refused sample table still gives the description and adds nothing.
const UInt8* ReadTrackSamples(const UInt8* trak, OSType handlerType, std::vector<TrackSampleRecord>& samples)
{
    if (trak == nullptr || LoadBE32(trak) < 8 || LoadBE32(trak + 4) != FourCC("trak"))
        return nullptr;
    const UInt8* mdia = Child(trak, 8, FourCC("mdia"));
    // 'mdhd' must come first in 'mdia' and be exactly 32 bytes, the version 0 layout, which fixes
    // the time scale at offset 28 of 'mdia'.
    if (mdia == nullptr || LoadBE32(mdia) < 40 || LoadBE32(mdia + 8) != 32 || LoadBE32(mdia + 12) != FourCC("mdhd"))
        return nullptr;
    const TimeScale scale = TimeScale(LoadBE32(mdia + 28));
    const UInt8* hdlr = Child(mdia, 8, FourCC("hdlr"));
    if (hdlr == nullptr || LoadBE32(hdlr) < 20 || LoadBE32(hdlr + 16) != handlerType)
        return nullptr;
    const UInt8* minf = Child(mdia, 8, FourCC("minf"));
    const UInt8* stbl = minf == nullptr ? nullptr : Child(minf, 8, FourCC("stbl"));
    const UInt8* stsd = stbl == nullptr ? nullptr : Child(stbl, 8, FourCC("stsd"));
    if (stsd == nullptr || LoadBE32(stsd) <= 31)
        return nullptr;
    ReadSampleTable(stbl, handlerType, scale, samples);
    return stsd + 16;
}

const UInt8* ReadMovieTrackSamples(const UInt8* moov, OSType handlerType, std::vector<TrackSampleRecord>& samples,
                                   SInt32& count)
{
    count = 0;
    if (moov == nullptr || LoadBE32(moov) <= 16 || LoadBE32(moov + 4) != FourCC("moov"))
        return nullptr;
    TimeScale movieScale = 600;
    // The result is ignored on purpose of the fallback: without a usable 'mvhd' the scale stays
    // 600.
    MovieTimeScale(moov, &movieScale);
    const SInt64 size = LoadBE32(moov);
    for (SInt64 at = 8; size - at >= 8;) {
        const UInt8* child = moov + at;
        const SInt64 childSize = LoadBE32(child);
        if (childSize < 8 || childSize > size - at)
            break;
        at += childSize;
        if (LoadBE32(child + 4) != FourCC("trak"))
            continue;
        // Read into a list of its own so that the edit offset is added to this track's records and
        // not to those the caller already had.
        std::vector<TrackSampleRecord> read;
        const UInt8* entry = ReadTrackSamples(child, handlerType, read);
        if (entry == nullptr)
            continue;
        const UInt8* mdia = Child(child, 8, FourCC("mdia"));
        const SInt64 offset = TrackOffsetTicks(child, movieScale, TimeScale(LoadBE32(mdia + 28)));
        for (TrackSampleRecord& r : read) {
            r.decodeTime = AddTime(r.decodeTime, offset);
            r.displayTime = AddTime(r.displayTime, offset);
        }
        samples.insert(samples.end(), read.begin(), read.end());
        // Counts the whole list, including records that were in it before the call.
        count = SInt32(std::min<size_t>(samples.size(), 0x7FFFFFFF));
        return entry;
    }
    return nullptr;
}

// Collects the track IDs that any track names in a 'chap' reference. The set drops duplicates, and
// an ID of 0 is passed over as an empty slot.
int FindChapterTrackIDs(const CMovieAtomBuffer& moov, std::set<int>& trackIDs)
{
    trackIDs.clear();
    const SInt32 tracks = moov.CountTracks();
    for (SInt32 i = 0; i < tracks; ++i) {
        const SInt32 tref = moov.FindChild(moov.GetTrack(i), FourCC("tref"), 0);
        if (tref < 0)
            continue;
        const SInt64 end = SInt64(tref) + moov.Read32(tref);
        for (SInt64 at = tref + 8; end - at >= 8;) {
            const SInt64 size = moov.Read32(SInt32(at));
            if (size < 8 || size > end - at)
                break;
            if (moov.Read32(SInt32(at + 4)) == FourCC("chap"))
                for (SInt64 e = at + 8; e + 4 <= at + size; e += 4)
                    if (const UInt32 id = moov.Read32(SInt32(e)); id != 0)
                        trackIDs.insert(int(id));
            at += size;
        }
    }
    return int(trackIDs.size());
}

// Returns -43 when the spec leads to no file and -208 when no movie atom can be read. A movie
// without chapters is no error: 0 with an empty list.
OSStatus ImportChapterMarkers(const TFSSpec& spec, std::vector<ChapterMarkersSample>& markers)
{
    markers.clear();
    FSRef ref;
    if (!spec.IsValid() || !spec.GetFSRef(&ref))
        return -43;
    SInt32 length = 0;
    std::unique_ptr<UInt8, decltype(&std::free)> block(ReadMovieAtom(spec, length), &std::free);
    if (!block)
        return -208;
    // The editor takes the block only when it accepts it; its refusal is thrown with the block freed here.
    CMovieAtomBuffer moov(block.get(), length, length);
    block.release();
    CBigFile file(spec, true);
    file.Open(fsRdPerm);
    const SInt64 fileLength = file.GetSize();

    std::set<int> ids;
    FindChapterTrackIDs(moov, ids);
    TimeScale movieScale = 600;
    if (!MovieTimeScale(moov.GetBlock(), &movieScale)) {
        file.Close();
        return 0;
    }
    const SInt32 children = moov.CountChildren(0);
    UInt8 sample[kMaxSampleBytes];
    // Child 0 is the 'mvhd' that MovieTimeScale has just accepted, so the search starts at 1. It
    // ends with the first chapter track that yields a marker.
    for (SInt32 i = 1; i < children && markers.empty(); ++i) {
        OSType type = 0;
        const SInt32 trak = moov.GetChild(0, i, &type);
        if (type != FourCC("trak") || moov.GetTrackHandlerType(trak) != FourCC("text"))
            continue;
        const SInt32 mdia = moov.FindChild(trak, FourCC("mdia"), 0);
        const SInt32 entry = moov.GetSampleDescription(trak, 0);
        OSType first = 0;
        const SInt32 tkhd = moov.GetChild(trak, 0, &first);
        if (mdia < 0 || entry < 0 || first != FourCC("tkhd") || moov.Read32(tkhd) < 24)
            continue;
        // The track ID sits at offset 20 of 'tkhd', or at 28 in version 1 with its 8-byte dates.
        // Text tracks that no 'chap' reference names are passed over.
        if (!ids.count(int(moov.Read32(tkhd + (moov.Read32(tkhd + 8) >> 24 == 1 ? 28 : 20)))))
            continue;
        if (moov.Read32(mdia) < 36)
            continue;   // no media time scale and duration
        const TimeScale mediaScale = TimeScale(moov.Read32(mdia + 28));
        const SInt64 durationTicks = Ticks(moov.Read32(mdia + 32), mediaScale);
        const UInt8* trakBytes = moov.GetBlock() + trak;
        const SInt64 offset = TrackOffsetTicks(trakBytes, movieScale, mediaScale);
        const OSType format = moov.Read32(entry + 4);
        if (format != FourCC("text") && format != FourCC("tx3g"))
            continue;
        std::vector<TrackSampleRecord> records;
        ReadTrackSamples(trakBytes, FourCC("text"), records);
        for (const TrackSampleRecord& r : records) {
            // Subtracting the offset from the file length, rather than adding it to the size,
            // keeps a huge offset from overflowing the test.
            if (r.offset < 0 || r.size <= 0 || r.size > kMaxSampleBytes || r.size > fileLength - r.offset)
                continue;
            file.ReadAt(sample, SInt32(r.size), r.offset);
            Append(markers, AddTime(offset, r.displayTime), sample, r.size);
        }
        // The media's end gets the same offset as the starts, so the last duration is measured on
        // one time line.
        if (!markers.empty())
            SetDurations(markers, AddTime(durationTicks, offset));
    }
    file.Close();
    return 0;
}

OSStatus ImportChapterMarkersFromMovie(Movie movie, std::vector<ChapterMarkersSample>& markers)
{
    markers.clear();
    if (movie == nullptr)
        return -43;
    std::set<Track> tracks;
    GetChapterTracks(movie, tracks);
    const TimeScale movieScale = GetMovieTimeScale(movie);
    Track chapters = nullptr;
    // The set is ordered by track handle, not by track ID; the first text track with a known
    // format wins.
    for (Track track : tracks) {
        Media media = GetTrackMedia(track);
        OSType mediaType = 0;
        GetMediaHandlerDescription(media, &mediaType, nullptr, nullptr);
        if (mediaType != FourCC("text"))
            continue;
        CAutoHandle description(NewHandleClear(60));
        if (description.Get() == nullptr)
            continue;
        GetMediaSampleDescription(media, 1, description);
        OSType format = 0;
        // In memory the description has its fixed fields in host order, so the format is copied as
        // it is instead of being read as big-endian.
        if (GetHandleSize(description) >= 8)
            std::memcpy(&format, *description.Get() + 4, 4);
        if (format == FourCC("text") || format == FourCC("tx3g")) {
            chapters = track;
            break;
        }
    }
    if (chapters == nullptr)
        return 0;
    Media media = GetTrackMedia(chapters);
    const TimeScale mediaScale = GetMediaTimeScale(media);
    const SInt64 durationTicks = Ticks(GetMediaDuration(media), mediaScale);

    SInt64 offset = 0;
    const TimeValue m0 = TrackTimeToMediaTime(0, chapters);
    // Finds the same shift as TrackOffsetTicks, here in media units. Media at track time 0 means
    // the track skips m0 units, hence the minus.
    if (m0 >= 0) {
        offset = -SInt64(m0);
    } else {
        // An empty edit comes first, so the first sample in track time is looked up. With movie
        // scale 600, media scale 1000, t = 1200 and m = 500, the offset is 2000 - 500 = 1500, or
        // 135000 ticks.
        TimeValue t = -1;
        GetTrackNextInterestingTime(chapters, nextTimeMediaSample | nextTimeEdgeOK, 0, 0x10000, &t, nullptr);
        if (t >= 0) {
            const TimeValue m = TrackTimeToMediaTime(t, chapters);
            if (m >= 0)
                offset = ScaleTime(t, mediaScale, movieScale) - m;
        }
    }
    const SInt64 offsetTicks = Ticks(offset, mediaScale);

    UInt8 buffer[kMaxSampleBytes];
    for (TimeValue64 decodeTime = 0;;) {
        ByteCount size = 0;
        TimeValue64 sampleTime = 0, duration = 0;
        ItemCount returned = 0;
        // Asks for one sample at a time; an error, which is also how the end of the media shows,
        // or an empty sample ends the loop.
        if (GetMediaSample2(media, buffer, sizeof buffer, &size, decodeTime, &sampleTime, &duration, nullptr, nullptr,
                            nullptr, 1, &returned, nullptr) != noErr ||
            size == 0)
            break;
        Append(markers, AddTime(offsetTicks, Ticks(sampleTime, mediaScale)), buffer, SInt64(size));
        // Steps past what was returned, counting at least one sample and one time unit, so a zero
        // duration still moves on.
        const SInt64 step = SInt64(std::max<ItemCount>(returned, 1)) * (duration > 0 ? duration : 1);
        // Always forward, whatever the sample says of its own time.
        decodeTime = std::max(AddTime(sampleTime, step), decodeTime + 1);
    }
    if (!markers.empty())
        SetDurations(markers, AddTime(durationTicks, offsetTicks));
    return 0;
}

}   // namespace UQTUtils
