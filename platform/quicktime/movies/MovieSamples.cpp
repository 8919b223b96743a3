// Sample references, mutable sample tables and edits.

#include "private/MovieModel.h"
#include "private/MovieTesting.h"
#include "private/MoviesErrors.h"

#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// The failure switch of the test support: the next call of a kind answers a chosen status.
std::mutex sFailLock;
// Holds one slot per failure kind, guarded by sFailLock. A slot at noErr means that nothing is
// pending for that kind.
OSErr sFailNext[kQTMovieFailKindCount] = {};

// Reads and clears the slot under a single hold of the lock, so a status set once is handed to
// exactly one caller even when several threads ask at the same time.
OSErr TakeFailure(QTMovieFailKind kind)
{
    std::lock_guard<std::mutex> hold(sFailLock);
    const OSErr err = sFailNext[kind];
    sFailNext[kind] = noErr;
    return err;
}

// Copies the handle's bytes and settles the 16-bit data reference index at byte 14, so that a
// description naming no reference compares equal to one naming reference 1. Anything shorter than
// 16 bytes comes back unchanged, and both callers reject it by its size.
std::vector<UInt8> DescriptionBytes(SampleDescriptionHandle h)
{
    const Size n = GetHandleSize(h);
    const UInt8* p = reinterpret_cast<const UInt8*>(*h);
    std::vector<UInt8> bytes(p, p + n);
    if (bytes.size() >= 16) {
        SInt16 index;
        // The field is moved with memcpy because it sits inside a byte buffer, which is not to be
        // read through an SInt16 pointer.
        std::memcpy(&index, &bytes[14], 2);
        if (index == 0) {   // data ref 1 when none is named
            index = 1;
            std::memcpy(&bytes[14], &index, 2);
        }
    }
    return bytes;
}

// The media's index for a description (appended unless byte-equal to the last); 0 with err set.
SInt32 DescriptionIndex(MediaRecord& md, SampleDescriptionHandle h, OSErr* err)
{
    *err = noErr;
    // A null handle means the description added last, so it works only once the media has at least
    // one.
    if (!h) {
        if (md.descriptions.empty()) {
            *err = paramErr;
            return 0;
        }
        return SInt32(md.descriptions.size());
    }
    if (!IsHandleValid(h)) {
        *err = nilHandleErr;
        return 0;
    }
    std::vector<UInt8> bytes = DescriptionBytes(h);
    if (bytes.size() < 16) {
        *err = paramErr;
        return 0;
    }
    SInt16 ref;
    std::memcpy(&ref, &bytes[14], 2);
    // The upper bound is checked only when the media has data references. With two of them, index
    // 3 fails with badDataRefIndex, while with none on record any index from 1 up is accepted.
    if (ref < 1 || (!md.dataRefs.empty() && size_t(ref) > md.dataRefs.size())) {
        *err = badDataRefIndex;
        return 0;
    }
    // Only the last description is compared, so adding A, B and then A again gives the indices 1,
    // 2 and 3. Adding A twice in a row gives 1 both times.
    if (!md.descriptions.empty() && md.descriptions.back() == bytes)
        return SInt32(md.descriptions.size());
    md.descriptions.push_back(std::move(bytes));
    // The size after the push is the 1-based index of the new description, which leaves 0 free to
    // mean failure.
    return SInt32(md.descriptions.size());
}

// The common form into which the 32-bit and 64-bit entry points bring their references. Here size
// covers all count samples together, not one of them.
struct Ref {
    SInt64 offset;
    UInt32 size;
    TimeValue duration;
    SInt64 count;
    SInt16 flags;
};

// Shared body of the calls that add sample references. The media is looked up before the failure
// switch is consulted, so a call on an unknown media leaves a pending failure in place.
OSErr AddReferences(Media theMedia, SampleDescriptionHandle desc, const std::vector<Ref>& refs, TimeValue* sampleTime,
                    QTMovieFailKind kind)
{
    MediaRecord* md = LookUpMedia(theMedia);
    if (!md)
        return invalidMedia;
    if (const OSErr injected = TakeFailure(kind))
        return QTReportMoviesError(injected);
    // Every reference is checked before anything is appended, so a rejected list leaves the media
    // without a new description or chunk. The count check also protects the division further down
    // from a zero divisor.
    for (const Ref& r : refs)
        if (r.count <= 0 || r.duration < 0 || r.offset < 0)
            return QTReportMoviesError(paramErr);
    if (refs.empty())
        return QTReportMoviesError(paramErr);
    OSErr err;
    const SInt32 index = DescriptionIndex(*md, desc, &err);
    if (!index)
        return QTReportMoviesError(err);
    // This must be read before the loop appends, since it is the decode time at which the first
    // new sample will start.
    const TimeValue64 start = md->DecodeEnd();
    for (const Ref& r : refs) {
        // The total is shared out evenly: 4000 bytes over 4 samples gives 1000 bytes for each.
        const UInt32 each = UInt32(r.size / UInt64(r.count));
        // Each reference is appended as a chunk of its own with a display offset of 0. The flag is
        // inverted on the way, because the flags mark samples that are not sync while the run
        // stores whether they are.
        md->AppendChunk(index, r.offset, SampleRun{r.count, each, r.duration, 0, !(r.flags & mediaSampleNotSync)});
    }
    if (sampleTime)
        *sampleTime = TimeValue(start);
    return QTReportMoviesError(noErr);
}

}   // namespace

// Sets the status that TakeFailure hands out next for this kind. A second call before that
// replaces the first, and passing noErr cancels a pending failure.
void QTMovieFailNext(QTMovieFailKind kind, OSErr err)
{
    std::lock_guard<std::mutex> hold(sFailLock);
    sFailNext[kind] = err;
}

OSErr AddMediaSampleReference(Media theMedia, SInt32 dataOffset, UInt32 size, TimeValue durationPerSample,
                              SampleDescriptionHandle sampleDescriptionH, SInt32 numberOfSamples, SInt16 sampleFlags,
                              TimeValue* sampleTime)
{
    // A single reference goes through the same path as a list, as a list of one, so both obey the
    // same checks and the same failure kind.
    return AddReferences(theMedia, sampleDescriptionH,
                         {{dataOffset, size, durationPerSample, numberOfSamples, sampleFlags}}, sampleTime,
                         kQTMovieFailSampleReferences);
}

OSErr AddMediaSampleReferences(Media theMedia, SampleDescriptionHandle sampleDescriptionH, SInt32 numberOfSamples,
                               SampleReferencePtr sampleRefs, TimeValue* sampleTime)
{
    // An unknown media takes precedence over the missing array, which matches the order of checks
    // in AddReferences. A count of zero or less passes here, builds an empty list and is then
    // refused there with paramErr.
    if (numberOfSamples > 0 && !sampleRefs)
        return LookUpMedia(theMedia) ? QTReportMoviesError(paramErr) : OSErr(invalidMedia);
    std::vector<Ref> refs;
    for (SInt32 i = 0; i < numberOfSamples; ++i) {
        const SampleReferenceRecord& r = sampleRefs[i];
        refs.push_back({r.dataOffset, UInt32(r.dataSize), r.durationPerSample, r.numberOfSamples, r.sampleFlags});
    }
    return AddReferences(theMedia, sampleDescriptionH, refs, sampleTime, kQTMovieFailSampleReferences);
}

OSErr AddMediaSampleReferences64(Media theMedia, SampleDescriptionHandle sampleDescriptionH, SInt32 numberOfSamples,
                                 SampleReference64Ptr sampleRefs, TimeValue* sampleTime)
{
    if (numberOfSamples > 0 && !sampleRefs)
        return LookUpMedia(theMedia) ? QTReportMoviesError(paramErr) : OSErr(invalidMedia);
    std::vector<Ref> refs;
    for (SInt32 i = 0; i < numberOfSamples; ++i) {
        const SampleReference64Record& r = sampleRefs[i];
        // Joins the two halves into one signed offset: hi 1 and lo 0x10 give 0x100000010. A
        // negative hi makes the offset negative, which AddReferences rejects.
        const SInt64 offset = (SInt64(r.dataOffset.hi) << 32) | r.dataOffset.lo;
        refs.push_back({offset, r.dataSize, r.durationPerSample, r.numberOfSamples, r.sampleFlags});
    }
    return AddReferences(theMedia, sampleDescriptionH, refs, sampleTime, kQTMovieFailSampleReferences);
}

// ---- Mutable sample tables

struct QTSampleTableRecord {
    // The constructor and destructor keep the registry in step with the object's life, and
    // LookUpTable relies on that to tell live tables from other values.
    QTSampleTableRecord() { TLiveObjectRegistry<QTSampleTableRecord>::Add(this); }
    ~QTSampleTableRecord() { TLiveObjectRegistry<QTSampleTableRecord>::Remove(this); }
    // Starts at 1, the reference that belongs to whoever created the table.
    std::atomic<int> retainCount{1};
    TimeScale timeScale = 0;
    std::vector<std::vector<UInt8>> descriptions;   // ID = index + 1
    // Entries alike and back to back, as a run: entry k of it lies at offset + k * size.
    struct Entry {
        SInt64 offset;
        UInt32 size;
        TimeValue duration;
        SInt32 displayOffset;
        SInt16 flags;
        QTSampleDescriptionID description;
        // Runs are kept in order and without gaps: each begins at the previous run's first plus
        // count. RunOf's binary search depends on this.
        SInt64 first;   // 0-based entry
        SInt64 count;
    };
    std::vector<Entry> entries;
    // The sum of all run counts, and so also the 0-based index that the next added entry will get.
    SInt64 total = 0;

    // Sets first itself, whatever the caller put there, and lengthens the last run when the new
    // entries continue it. Ten entries of 100 bytes at offset 0 followed by ten alike at offset
    // 1000 become one run of 20, since 0 + 10 * 100 = 1000.
    void Add(Entry e)
    {
        e.first = total;
        total += e.count;
        if (!entries.empty() && Follows(entries.back(), e))
            entries.back().count += e.count;
        else
            entries.push_back(e);
    }
    // True when b has the same properties as a and its bytes begin exactly where a's end. Entry
    // numbers are not compared: in Add they adjoin by construction, and SetDisplayOffsets tests
    // them separately.
    static bool Follows(const Entry& a, const Entry& b)
    {
        return a.size == b.size && a.duration == b.duration && a.displayOffset == b.displayOffset &&
               a.flags == b.flags && a.description == b.description && a.offset + a.count * SInt64(a.size) == b.offset;
    }
    // Needs a table with entries and an entry number from 0 to total - 1; callers check the range
    // first.
    size_t RunOf(SInt64 entry) const
    {
        // Finds the first run that starts after the entry; the run before it holds the entry. With
        // runs starting at 0, 10 and 25, entry 12 finds the run at 25 and the answer is 1.
        const auto it = std::upper_bound(entries.begin(), entries.end(), entry,
                                         [](SInt64 v, const Entry& e) { return v < e.first; });
        return size_t(it - entries.begin()) - 1;
    }
    // Sets the display offsets of entries [from, from + n), splitting the runs they fall in.
    void SetDisplayOffsets(SInt64 from, SInt64 n, const TimeValue* offsets)
    {
        // With nothing to set, from + n - 1 would name the entry before the range, and for from 0
        // that is -1, which RunOf cannot place.
        if (n <= 0)
            return;
        const size_t a = RunOf(from), b = RunOf(from + n - 1);
        // The list is rebuilt beside the old one, because splitting and joining change the number
        // of runs while the old ones are still being read. Runs before the first affected one are
        // carried over as they are.
        std::vector<Entry> out(entries.begin(), entries.begin() + SInt64(a));
        // Appends a piece to the new list, joining it to the last run when it continues it. Empty
        // pieces are dropped, so a range that starts or ends on a run boundary leaves no
        // zero-length run behind.
        const auto put = [&](Entry e) {
            if (e.count <= 0)
                return;
            if (!out.empty() && Follows(out.back(), e) && out.back().first + out.back().count == e.first)
                out.back().count += e.count;
            else
                out.push_back(e);
        };
        // Cuts entries [from, to) out of a run and moves the byte offset along by whole entries.
        // For a run at offset 1000 with 100-byte entries and first 10, a piece from entry 12
        // starts at 1200.
        const auto piece = [](const Entry& r, SInt64 from, SInt64 to) {
            Entry e = r;
            e.offset = r.offset + (from - r.first) * SInt64(r.size);
            e.first = from;
            e.count = to - from;
            return e;
        };
        put(piece(entries[a], entries[a].first, from));
        // Goes entry by entry, since each has its own new offset, and lets put join equal
        // neighbours again. Ten entries at display offset 0, with entries 3 and 4 set to 20, end
        // as three runs: [0, 3), [3, 5) and [5, 10).
        for (size_t r = a; r <= b; ++r)
            for (SInt64 i = std::max(from, entries[r].first);
                 i < std::min(from + n, entries[r].first + entries[r].count); ++i) {
                Entry e = piece(entries[r], i, i + 1);
                e.displayOffset = offsets[i - from];
                put(e);
            }
        put(piece(entries[b], from + n, entries[b].first + entries[b].count));
        // Later runs keep their first values, because the number of entries before them has not
        // changed. For the same reason total stays as it is.
        out.insert(out.end(), entries.begin() + SInt64(b) + 1, entries.end());
        entries.swap(out);
    }
};

namespace {

QTSampleTableRecord* LookUpTable(QTSampleTableRef t)
{
    return TLiveObjectRegistry<QTSampleTableRecord>::Find(uintptr_t(t));
}

}   // namespace

OSStatus QTSampleTableCreateMutable(CFAllocatorRef allocator, TimeScale timescale, void* hints,
                                    QTMutableSampleTableRef* newSampleTable)
{
    (void)allocator;
    (void)hints;
    // Argument checks come before TakeFailure, so a call that is refused for its arguments does
    // not use up a pending failure.
    if (!newSampleTable || timescale <= 0)
        return QTReportMoviesError(paramErr);
    if (const OSErr injected = TakeFailure(kQTMovieFailSampleTable))
        return QTReportMoviesError(injected);
    // The table is handed over with a retain count of 1, which the caller gives back through
    // QTSampleTableRelease.
    QTSampleTableRecord* t = new QTSampleTableRecord;
    t->timeScale = timescale;
    *newSampleTable = t;
    return QTReportMoviesError(noErr);
}

QTSampleTableRef QTSampleTableRetain(QTSampleTableRef sampleTable)
{
    // An unknown or null reference is not counted, but it is still returned as it came.
    if (QTSampleTableRecord* t = LookUpTable(sampleTable))
        ++t->retainCount;
    return sampleTable;
}

void QTSampleTableRelease(QTSampleTableRef sampleTable)
{
    QTSampleTableRecord* t = LookUpTable(sampleTable);
    // The decrement and the test are one atomic step, so only the release that brings the count to
    // 0 deletes the table. Deleting it also takes it out of the registry.
    if (t && --t->retainCount == 0)
        delete t;
}

OSStatus QTSampleTableAddSampleDescription(QTMutableSampleTableRef sampleTable, SampleDescriptionHandle descH,
                                           SInt32 mediaSampleDescriptionIndex,
                                           QTSampleDescriptionID* sampleDescriptionIDOut)
{
    (void)mediaSampleDescriptionIndex;
    QTSampleTableRecord* t = LookUpTable(sampleTable);
    if (!t || !sampleDescriptionIDOut)
        return QTReportMoviesError(paramErr);
    if (!descH || !IsHandleValid(descH))
        return QTReportMoviesError(nilHandleErr);
    if (const OSErr injected = TakeFailure(kQTMovieFailSampleTable))
        return QTReportMoviesError(injected);
    std::vector<UInt8> bytes = DescriptionBytes(descH);
    if (bytes.size() < 16)
        return QTReportMoviesError(paramErr);
    // Unlike DescriptionIndex, this does not look for an equal description: adding the same one
    // twice gives two IDs. AddSampleTableToMedia compares the bytes when the table goes into a
    // media.
    t->descriptions.push_back(std::move(bytes));
    *sampleDescriptionIDOut = QTSampleDescriptionID(t->descriptions.size());
    return QTReportMoviesError(noErr);
}

OSStatus QTSampleTableAddEntriesFromSampleRefs(QTMutableSampleTableRef sampleTable,
                                               QTSampleDescriptionID sampleDescriptionID, SInt64 numberOfRefs,
                                               const SampleReference64Record* sampleRefs, SInt64* firstEntryOut)
{
    QTSampleTableRecord* t = LookUpTable(sampleTable);
    if (!t || numberOfRefs < 0 || (numberOfRefs > 0 && !sampleRefs))
        return QTReportMoviesError(paramErr);
    if (sampleDescriptionID < 1 || size_t(sampleDescriptionID) > t->descriptions.size())
        return QTReportMoviesError(paramErr);
    if (const OSErr injected = TakeFailure(kQTMovieFailSampleTable))
        return QTReportMoviesError(injected);
    // All references are checked before the first is added, so the table gets all of them or none.
    // A sample count of 0 would also divide by zero below.
    for (SInt64 i = 0; i < numberOfRefs; ++i)
        if (sampleRefs[i].numberOfSamples == 0 || sampleRefs[i].durationPerSample < 0)
            return QTReportMoviesError(paramErr);
    // Entry numbers are 1-based for callers. With no references to add, this is the number the
    // next entry would get.
    const SInt64 first = t->total + 1;
    for (SInt64 i = 0; i < numberOfRefs; ++i) {
        const SampleReference64Record& r = sampleRefs[i];
        const SInt64 offset = (SInt64(r.dataOffset.hi) << 32) | r.dataOffset.lo;
        const UInt32 each = r.dataSize / r.numberOfSamples;
        // The 0 before the sample count is a placeholder for first, which Add fills in. The other
        // 0 is the display offset, which stays until QTSampleTableSetEntriesDisplayOffsets changes
        // it.
        t->Add(
            {offset, each, r.durationPerSample, 0, r.sampleFlags, sampleDescriptionID, 0, SInt64(r.numberOfSamples)});
    }
    if (firstEntryOut)
        *firstEntryOut = first;
    return QTReportMoviesError(noErr);
}

OSStatus QTSampleTableSetEntriesDisplayOffsets(QTMutableSampleTableRef sampleTable, SInt64 firstEntry, SInt64 count,
                                               const TimeValue* displayOffsets)
{
    QTSampleTableRecord* t = LookUpTable(sampleTable);
    // In a table of 10 entries, firstEntry 8 with count 3 just fits, as 7 + 3 = 10, and count 4 is
    // refused. A count of 0 is accepted and changes nothing.
    if (!t || count < 0 || (count > 0 && !displayOffsets) || firstEntry < 1 || firstEntry - 1 + count > t->total)
        return QTReportMoviesError(paramErr);
    if (const OSErr injected = TakeFailure(kQTMovieFailSampleTable))
        return QTReportMoviesError(injected);
    t->SetDisplayOffsets(firstEntry - 1, count, displayOffsets);
    return QTReportMoviesError(noErr);
}

SInt64 QTSampleTableGetNumberOfSamples(QTSampleTableRef sampleTable)
{
    QTSampleTableRecord* t = LookUpTable(sampleTable);
    return t ? t->total : 0;
}

OSErr AddSampleTableToMedia(Media theMedia, QTSampleTableRef sampleTable, SInt64 startSampleNum, SInt64 numberOfSamples,
                            TimeValue64* sampleDecodeTimeOut)
{
    MediaRecord* md = LookUpMedia(theMedia);
    if (!md)
        return invalidMedia;
    QTSampleTableRecord* t = LookUpTable(sampleTable);
    // At least one sample is required and the range must lie inside the table. This makes sure
    // that RunOf has a run to find and that the final flush has something to append.
    if (!t || startSampleNum < 1 || numberOfSamples < 1 || startSampleNum - 1 + numberOfSamples > t->total)
        return QTReportMoviesError(paramErr);
    if (const OSErr injected = TakeFailure(kQTMovieFailSampleTable))
        return QTReportMoviesError(injected);
    // Media description index of each table description used, added on first use.
    std::vector<SInt32> mediaIndex(t->descriptions.size(), 0);
    const TimeValue64 start = md->DecodeEnd();
    std::vector<SampleRun> runs;
    SInt32 chunkDesc = 0;
    SInt64 chunkOffset = 0, nextOffset = 0;
    // Hands the open chunk to the media and empties runs. An empty runs therefore means that no
    // chunk is open, and the loop below tests for just that.
    auto flush = [&] {
        md->AppendChunk(chunkDesc, chunkOffset, runs);
        runs.clear();
    };
    const SInt64 from = startSampleNum - 1, to = from + numberOfSamples;
    // Entries 5 to 14 of a table with run A (10 entries of 100 bytes at offset 0) and run B (5 of
    // 50 bytes at 1000) take A from offset 400 and B from 1000. A's part ends at 1000, so both go
    // into one chunk at 400.
    for (size_t r = t->RunOf(from); r < t->entries.size() && t->entries[r].first < to; ++r) {
        const QTSampleTableRecord::Entry& run = t->entries[r];
        // The part of the run in range: its entries lie back to back, so they join one chunk.
        const SInt64 a = std::max(from, run.first), b = std::min(to, run.first + run.count);
        const SInt64 offset = run.offset + (a - run.first) * SInt64(run.size);
        // A reference into the cache, so the index found below is kept for later runs with the
        // same description. Table IDs are 1-based, hence the - 1.
        SInt32& index = mediaIndex[size_t(run.description) - 1];
        if (!index) {
            const std::vector<UInt8>& bytes = t->descriptions[size_t(run.description) - 1];
            // As in DescriptionIndex, only the media's last description is considered for reuse.
            if (md->descriptions.empty() || md->descriptions.back() != bytes)
                md->descriptions.push_back(bytes);
            index = SInt32(md->descriptions.size());
        }
        // A chunk has one description and unbroken bytes, so a change of description or a jump in
        // offset closes it. A change of size, duration, display offset or sync flag does not.
        if (!runs.empty() && (index != chunkDesc || offset != nextOffset))
            flush();
        if (runs.empty()) {
            chunkDesc = index;
            chunkOffset = offset;
        }
        AddSampleRun(runs, {b - a, run.size, run.duration, run.displayOffset, !(run.flags & mediaSampleNotSync)});
        nextOffset = offset + (b - a) * SInt64(run.size);
    }
    // The loop closes a chunk only when the next one begins, so the last chunk is still open here.
    flush();
    if (sampleDecodeTimeOut)
        *sampleDecodeTimeOut = start;
    return QTReportMoviesError(noErr);
}

// ---- Edits

namespace {

// Splits the edit list at track time t (movie scale); the index of the first edit at or after t.
size_t SplitAt(TrackRecord& track, TimeValue64 t)
{
    const TimeScale movieScale = track.movie->timeScale;
    // Without a media there is no media scale to convert to, and the movie scale stands in for it.
    const TimeScale mediaScale = track.media ? track.media->timeScale : movieScale;
    TimeValue64 at = 0;
    for (size_t i = 0; i < track.edits.size(); ++i) {
        EditRecord& e = track.edits[i];
        // A time on an edit boundary needs no split. The first edit that starts there is returned,
        // so an insertion at this index goes ahead of it.
        if (t == at)
            return i;
        if (t < at + e.trackDuration) {
            const TimeValue64 head = t - at;
            EditRecord tail = e;
            tail.trackDuration = e.trackDuration - head;
            // An empty edit keeps its -1 in both halves. For one with media, cutting 150 units
            // into it at movie scale 600, media scale 30000 and rate 2.0 moves the tail's media
            // time on by 7500 * 2 = 15000.
            if (e.mediaTime >= 0)   // movie time back to media time, at the edit's rate
                tail.mediaTime =
                    e.mediaTime + MediaToMovieTime(head, movieScale, mediaScale, 0x10000) * e.mediaRate / 0x10000;
            // The head is shortened through e before the insertion, because inserting into the
            // vector can invalidate that reference.
            e.trackDuration = head;
            track.edits.insert(track.edits.begin() + ptrdiff_t(i) + 1, tail);
            return i + 1;
        }
        at += e.trackDuration;
    }
    return track.edits.size();
}

OSErr InsertEdit(TrackRecord& track, TimeValue trackStart, EditRecord edit)
{
    // A start of -1 asks for the end of the track; anything below that is invalid.
    if (trackStart < -1)
        return invalidTime;
    const TimeValue64 end = track.Duration();
    const TimeValue64 at = trackStart == -1 ? end : trackStart;
    // With the track ending at 600 and a start of 900, an empty edit of 300 is added first, so the
    // new edit lands at 900.
    if (at > end)   // a gap before the new edit is an empty one
        track.edits.push_back({at - end, -1, 0x10000});
    const size_t i = SplitAt(track, at);
    // Edits from this index on move later; none is overwritten. An edit without duration is not
    // stored.
    if (edit.trackDuration > 0)
        track.edits.insert(track.edits.begin() + ptrdiff_t(i), edit);
    return noErr;
}

}   // namespace

OSErr InsertMediaIntoTrack(Track theTrack, TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration,
                           Fixed mediaRate)
{
    TrackRecord* t = LookUpTrack(theTrack);
    if (!t)
        return invalidTrack;
    if (!t->media)
        return QTReportMoviesError(invalidMedia);
    // A negative media time marks an empty edit in the list, so it must not come in from a caller.
    if (mediaTime < 0 || mediaDuration < 0)
        return QTReportMoviesError(invalidTime);
    // The rate must be above zero because TrackEvents later divides by the rate of the stored
    // edit.
    if (mediaRate <= 0)
        return QTReportMoviesError(paramErr);
    if (const OSErr injected = TakeFailure(kQTMovieFailEdits))
        return QTReportMoviesError(injected);
    const TimeValue64 trackDuration =
        MediaToMovieTime(mediaDuration, t->media->timeScale, t->movie->timeScale, mediaRate);
    return QTReportMoviesError(InsertEdit(*t, trackStart, {trackDuration, mediaTime, mediaRate}));
}

OSErr InsertEmptyTrackSegment(Track dstTrack, TimeValue dstIn, TimeValue dstDuration)
{
    TrackRecord* t = LookUpTrack(dstTrack);
    if (!t)
        return invalidTrack;
    if (dstDuration < 0)
        return QTReportMoviesError(invalidDuration);
    if (const OSErr injected = TakeFailure(kQTMovieFailEdits))
        return QTReportMoviesError(injected);
    // A media time of -1 marks the edit as empty, and 0x10000 is a rate of 1.0 in 16.16 fixed
    // point.
    return QTReportMoviesError(InsertEdit(*t, dstIn, {dstDuration, -1, 0x10000}));
}

TimeValue TrackTimeToMediaTime(TimeValue value, Track theTrack)
{
    TrackRecord* t = LookUpTrack(theTrack);
    if (!t)
        return -1;
    // Reported before the search, so the -1 returned for a gap or for a time past the last edit is
    // an answer and not an error.
    QTReportMoviesError(noErr);
    if (value < 0 || !t->media)
        return -1;
    TimeValue64 at = 0;
    for (const EditRecord& e : t->edits) {
        if (value < at + e.trackDuration) {
            if (e.mediaTime < 0)
                return -1;
            // With an edit starting at 600, media time 3000, rate 1.0, movie scale 600 and media
            // scale 1200, time 900 lies 300 movie units or 600 media units into it, and the answer
            // is 3600.
            const TimeValue64 into =
                MediaToMovieTime(value - at, t->movie->timeScale, t->media->timeScale, 0x10000) * e.mediaRate / 0x10000;
            return TimeValue(e.mediaTime + into);
        }
        at += e.trackDuration;
    }
    return -1;
}

std::vector<EditRecord> QTTrackEdits(Track theTrack)
{
    TrackRecord* t = LookUpTrack(theTrack);
    // The list is returned by value, so later edits to the track do not show in what the caller
    // holds.
    return t ? t->edits : std::vector<EditRecord>{};
}

std::vector<ChunkRecord> QTMediaChunks(Media theMedia)
{
    MediaRecord* md = LookUpMedia(theMedia);
    std::vector<ChunkRecord> chunks;
    if (md)
        for (size_t k = 0; k < md->chunks.Count(); ++k)
            chunks.push_back(md->Chunk(k));
    return chunks;
}

UInt64 QTMediaTableBytes(Media theMedia)
{
    MediaRecord* md = LookUpMedia(theMedia);
    return md ? md->samples.BudgetBytes() + md->chunks.BudgetBytes() : 0;
}

std::vector<SInt32> QTMediaDisplayOffsets(Media theMedia)
{
    MediaRecord* md = LookUpMedia(theMedia);
    std::vector<SInt32> offsets;
    if (md)
        for (SInt64 s = 0; s < md->samples.Count(); ++s)
            offsets.push_back(md->samples.DisplayOffset(s));
    return offsets;
}
