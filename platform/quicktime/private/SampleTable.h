#pragma once
// A media's samples kept as the stored tables keep them: runs of equal decode duration with their start
// times, runs of equal display offset, one size while all sizes agree, and sync as "all" or a sorted list.
// A long track of equal samples then costs a few runs at any length.

#include <MacTypes.h>
#include <QuickTime/Movies.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// Samples alike, as appended.
struct SampleRun {
    SInt64 count;
    UInt32 size;
    TimeValue duration;
    SInt32 displayOffset;
    bool sync;
    bool SameAs(const SampleRun& o) const
    {
        return size == o.size && duration == o.duration && displayOffset == o.displayOffset && sync == o.sync;
    }
};

// Adds a run to a list, extending the last one when they are alike.
inline void AddSampleRun(std::vector<SampleRun>& runs, const SampleRun& r)
{
    if (!runs.empty() && runs.back().SameAs(r))
        runs.back().count += r.count;
    else if (r.count > 0)
        runs.push_back(r);
}

class SampleTable {
public:
    struct DurationRun {
        SInt64 first;        // 0-based sample
        TimeValue64 start;   // its decode time
        TimeValue duration;
    };
    struct OffsetRun {
        SInt64 first;
        SInt32 offset;
    };

    SInt64 Count() const { return mCount; }
    bool Empty() const { return mCount == 0; }

    UInt32 Size(SInt64 s) const { return mSizes.empty() ? mConstantSize : mSizes[size_t(s)]; }
    // True while every sample has the same size (or there are none).
    bool ConstantSize() const { return mSizes.empty(); }
    // Bytes of samples [first, first + count).
    UInt64 Bytes(SInt64 first, SInt64 count) const;

    TimeValue Duration(SInt64 s) const { return mDurations[RunOf(s)].duration; }
    TimeValue64 DecodeTime(SInt64 s) const
    {
        const DurationRun& r = mDurations[RunOf(s)];
        return r.start + (s - r.first) * TimeValue64(r.duration);
    }
    TimeValue64 DecodeEnd() const { return mEnd; }
    // The end (exclusive) of the run of equal durations holding s.
    SInt64 DurationRunEnd(SInt64 s) const
    {
        const size_t r = RunOf(s);
        return r + 1 < mDurations.size() ? mDurations[r + 1].first : mCount;
    }
    // The sample whose decode interval holds t (the first of samples sharing its time), or -1.
    SInt64 AtDecodeTime(TimeValue64 t) const;
    // The last sample whose decode time is at or before t, or -1.
    SInt64 LastStartingAtOrBefore(TimeValue64 t) const;
    // The first sample whose decode time is at or after t (Count() when none).
    SInt64 FirstStartingAtOrAfter(TimeValue64 t) const;

    SInt32 DisplayOffset(SInt64 s) const;
    // True when some sample has a non-zero display offset.
    bool HasDisplayOffsets() const { return !mOffsets.empty(); }
    TimeValue64 DisplayTime(SInt64 s) const { return DecodeTime(s) + DisplayOffset(s); }

    // The earliest display time and the latest display end of the samples (0, 0 when none).
    void DisplaySpan(TimeValue64* start, TimeValue64* end) const;

    bool IsSync(SInt64 s) const;
    bool AllSync() const { return mAllSync || SInt64(mSync.size()) == mCount; }
    // The sync samples, sorted; meaningful when !AllSync().
    const std::vector<SInt64>& SyncSamples() const { return mSync; }
    // The last sync sample at or before s, or -1.
    SInt64 SyncAtOrBefore(SInt64 s) const;

    // Adds samples [first, first + count) to a list of runs, as few as they make.
    void RunsOf(SInt64 first, SInt64 count, std::vector<SampleRun>& runs) const;
    // Appends count samples alike.
    void Append(SInt64 count, UInt32 size, TimeValue duration, SInt32 displayOffset, bool sync);
    void Clear() { *this = SampleTable(); }
    void Reserve(SInt64 sizes);

    // Calls f(first, count, decodeTime, duration, displayOffset) for each stretch of samples in [from, to)
    // whose duration and display offset stay the same, in order.
    template <class F> void ForEachSpan(SInt64 from, SInt64 to, F&& f) const;

    const std::vector<DurationRun>& DurationRuns() const { return mDurations; }
    const std::vector<OffsetRun>& OffsetRuns() const { return mOffsets; }
    // Bytes the table holds, for memory budgets.
    size_t BytesKept() const;
    // What a table of so many differing sizes, runs and listed sync samples keeps: what a reader budgets.
    static UInt64 BytesFor(UInt64 sizes, UInt64 durationRuns, UInt64 offsetRuns, UInt64 syncs)
    {
        return sizes * sizeof(UInt32) + durationRuns * sizeof(DurationRun) + offsetRuns * sizeof(OffsetRun) +
               syncs * sizeof(SInt64);
    }
    UInt64 BudgetBytes() const
    {
        return BytesFor(mSizes.size(), mDurations.size(), mOffsets.size(), mAllSync ? 0 : mSync.size());
    }

private:
    size_t RunOf(SInt64 s) const;

    SInt64 mCount = 0;
    TimeValue64 mEnd = 0;
    UInt32 mConstantSize = 0;
    std::vector<UInt32> mSizes;   // empty while all sizes are mConstantSize
    std::vector<DurationRun> mDurations;
    std::vector<OffsetRun> mOffsets;   // empty while all offsets are 0
    bool mAllSync = true;
    std::vector<SInt64> mSync;   // when !mAllSync
};

template <class F> void SampleTable::ForEachSpan(SInt64 from, SInt64 to, F&& f) const
{
    from = std::max<SInt64>(from, 0);
    to = std::min(to, mCount);
    if (from >= to)
        return;
    size_t d = RunOf(from), o = 0;
    if (!mOffsets.empty())
        o = size_t(std::upper_bound(mOffsets.begin(), mOffsets.end(), from,
                                    [](SInt64 v, const OffsetRun& r) { return v < r.first; }) -
                   mOffsets.begin()) -
            1;
    for (SInt64 s = from; s < to;) {
        SInt64 end = d + 1 < mDurations.size() ? mDurations[d + 1].first : mCount;
        if (o + 1 < mOffsets.size())
            end = std::min(end, mOffsets[o + 1].first);
        end = std::min(end, to);
        const DurationRun& r = mDurations[d];
        f(s, end - s, r.start + (s - r.first) * TimeValue64(r.duration), r.duration,
          mOffsets.empty() ? 0 : mOffsets[o].offset);
        s = end;
        if (d + 1 < mDurations.size() && s >= mDurations[d + 1].first)
            ++d;
        if (o + 1 < mOffsets.size() && s >= mOffsets[o + 1].first)
            ++o;
    }
}

// A media's chunks: an offset each, and the sample count and description as runs of chunks alike.
class ChunkTable {
public:
    struct Run {
        SInt64 firstChunk;
        SInt64 firstSample;
        SInt64 samplesPerChunk;
        SInt32 description;
    };

    size_t Count() const { return mOffsets.size(); }
    bool Empty() const { return mOffsets.empty(); }
    SInt64 Samples() const { return mSamples; }
    SInt64 Offset(size_t k) const { return mOffsets[k]; }
    const Run& RunOfChunk(size_t k) const { return mRuns[RunIndex(SInt64(k))]; }
    SInt64 FirstSample(size_t k) const
    {
        const Run& r = RunOfChunk(k);
        return r.firstSample + (SInt64(k) - r.firstChunk) * r.samplesPerChunk;
    }
    // The chunk holding sample s; s must be below Samples().
    size_t OfSample(SInt64 s) const;
    // Chunks stay as appended: none merge.
    void Append(SInt32 description, SInt64 offset, SInt64 count);
    void Reserve(size_t chunks) { mOffsets.reserve(chunks); }
    const std::vector<Run>& Runs() const { return mRuns; }
    const std::vector<SInt64>& Offsets() const { return mOffsets; }
    size_t BytesKept() const { return sizeof(*this) + mOffsets.capacity() * 8 + mRuns.capacity() * sizeof(Run); }
    static UInt64 BytesFor(UInt64 chunks, UInt64 runs) { return chunks * sizeof(SInt64) + runs * sizeof(Run); }
    UInt64 BudgetBytes() const { return BytesFor(mOffsets.size(), mRuns.size()); }

private:
    size_t RunIndex(SInt64 chunk) const;

    std::vector<SInt64> mOffsets;
    std::vector<Run> mRuns;
    SInt64 mSamples = 0;
};

// An ascending list of sample numbers kept as ranges of consecutive ones.
class SampleList {
public:
    struct Range {
        SInt64 first, count;
        size_t at;   // its position in the list
    };
    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    SInt64 front() const { return mRanges.front().first; }
    SInt64 back() const { return mRanges.back().first + mRanges.back().count - 1; }
    SInt64 operator[](size_t i) const
    {
        const auto it =
            std::upper_bound(mRanges.begin(), mRanges.end(), i, [](size_t v, const Range& r) { return v < r.at; });
        return (it - 1)->first + SInt64(i - (it - 1)->at);
    }
    // Adds samples [first, first + count), all past the last.
    void Add(SInt64 first, SInt64 count)
    {
        if (count <= 0)
            return;
        if (!mRanges.empty() && mRanges.back().first + mRanges.back().count == first)
            mRanges.back().count += count;
        else
            mRanges.push_back({first, count, mSize});
        mSize += size_t(count);
    }
    void push_back(SInt64 s) { Add(s, 1); }
    void clear() { *this = SampleList(); }
    // The position of the first listed sample at or after s (size() when none).
    size_t PositionOf(SInt64 s) const
    {
        const auto it = std::upper_bound(mRanges.begin(), mRanges.end(), s,
                                         [](SInt64 v, const Range& r) { return v < r.first + r.count; });
        if (it == mRanges.end())
            return mSize;
        return it->at + size_t(std::max<SInt64>(s - it->first, 0));
    }
    // How many listed samples follow position i consecutively (i's own included).
    SInt64 RunFrom(size_t i) const
    {
        const auto it =
            std::upper_bound(mRanges.begin(), mRanges.end(), i, [](size_t v, const Range& r) { return v < r.at; });
        return (it - 1)->count - SInt64(i - (it - 1)->at);
    }
    const std::vector<Range>& Ranges() const { return mRanges; }
    bool operator==(const SampleList& o) const
    {
        if (mSize != o.mSize || mRanges.size() != o.mRanges.size())
            return false;
        for (size_t k = 0; k < mRanges.size(); ++k)
            if (mRanges[k].first != o.mRanges[k].first || mRanges[k].count != o.mRanges[k].count)
                return false;
        return true;
    }

private:
    std::vector<Range> mRanges;
    size_t mSize = 0;
};
