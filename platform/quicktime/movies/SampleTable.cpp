/*
 * Answers time, size, display-offset and sync questions about a media's samples from run-length
 * tables, and maps samples to chunks. A run stores where it begins and lasts until the next one
 * begins, or until mCount for the last, so lookups search for the first run past the key and step
 * back one. That relies on the runs staying sorted, which the Append methods keep by adding at the
 * end only. Sample and chunk numbers are 0-based.
 */
#include "private/SampleTable.h"

#include <algorithm>
#include <numeric>

// Needs a non-empty table and s not below the first run, or the subtraction wraps. With runs
// starting at samples 0 and 10, sample 9 gives run 0 and sample 10 gives run 1.
size_t SampleTable::RunOf(SInt64 s) const
{
    const auto it = std::upper_bound(mDurations.begin(), mDurations.end(), s,
                                     [](SInt64 v, const DurationRun& r) { return v < r.first; });
    return size_t(it - mDurations.begin()) - 1;
}

UInt64 SampleTable::Bytes(SInt64 first, SInt64 count) const
{
    if (count <= 0)
        return 0;
    // No per-sample list means that all samples share one size. Neither path checks the range
    // against mCount.
    if (mSizes.empty())
        return UInt64(count) * mConstantSize;
    UInt64 sum = 0;
    for (SInt64 s = first; s < first + count; ++s)
        sum += mSizes[size_t(s)];
    return sum;
}

SInt64 SampleTable::AtDecodeTime(TimeValue64 t) const
{
    if (mCount == 0 || t < 0 || t >= mEnd)
        return -1;
    auto it = std::upper_bound(mDurations.begin(), mDurations.end(), t,
                               [](TimeValue64 v, const DurationRun& r) { return v < r.start; });
    if (it == mDurations.begin())
        return -1;
    size_t r = size_t(it - mDurations.begin()) - 1;
    const DurationRun& run = mDurations[r];
    if (run.duration > 0) {
        const SInt64 end = r + 1 < mDurations.size() ? mDurations[r + 1].first : mCount;
        const SInt64 k = std::min<SInt64>((t - run.start) / run.duration, end - run.first - 1);
        // When k is 0, t may also be the start of zero-duration runs before this one, so that case
        // falls through to the walk back. With samples 5 and 6 of duration 0 and sample 7 all at
        // time 500, the search lands on 7 and the walk returns 5.
        if (k > 0)
            return run.first + k;
    }
    // Zero-duration samples share a time: the first of them is the one at t.
    while (r > 0 && mDurations[r - 1].start == mDurations[r].start)
        --r;
    return mDurations[r].first;
}

// Unlike AtDecodeTime, a time past the end gives the last sample, and among samples sharing a time
// the last one wins.
SInt64 SampleTable::LastStartingAtOrBefore(TimeValue64 t) const
{
    auto it = std::upper_bound(mDurations.begin(), mDurations.end(), t,
                               [](TimeValue64 v, const DurationRun& r) { return v < r.start; });
    if (it == mDurations.begin())
        return -1;
    const size_t r = size_t(it - mDurations.begin()) - 1;
    const DurationRun& run = mDurations[r];
    const SInt64 end = r + 1 < mDurations.size() ? mDurations[r + 1].first : mCount;
    if (run.duration <= 0)
        return end - 1;
    return run.first + std::min<SInt64>((t - run.start) / run.duration, end - run.first - 1);
}

// Gives mCount when no sample starts that late.
SInt64 SampleTable::FirstStartingAtOrAfter(TimeValue64 t) const
{
    auto it = std::lower_bound(mDurations.begin(), mDurations.end(), t,
                               [](const DurationRun& r, TimeValue64 v) { return r.start < v; });
    const size_t r = size_t(it - mDurations.begin());
    const SInt64 next = r < mDurations.size() ? mDurations[r].first : mCount;
    if (r == 0)
        return next;
    const DurationRun& run = mDurations[r - 1];
    if (run.duration <= 0)
        return next;
    // Rounds up to the next sample start: in a run from time 0 with duration 100, t = 250 gives
    // (250 + 99) / 100 = 3, the sample at 300. Past the run's last sample, the answer is the next
    // run's first.
    const SInt64 k = (t - run.start + run.duration - 1) / run.duration;
    return std::min(run.first + k, next);
}

SInt32 SampleTable::DisplayOffset(SInt64 s) const
{
    if (mOffsets.empty())
        return 0;
    const auto it =
        std::upper_bound(mOffsets.begin(), mOffsets.end(), s, [](SInt64 v, const OffsetRun& r) { return v < r.first; });
    // A non-empty list begins with a run at sample 0, which Append ensures, so there is a run to
    // step back to.
    return (it - 1)->offset;
}

bool SampleTable::IsSync(SInt64 s) const { return mAllSync || std::binary_search(mSync.begin(), mSync.end(), s); }

SInt64 SampleTable::SyncAtOrBefore(SInt64 s) const
{
    if (mAllSync)
        return s;
    const auto it = std::upper_bound(mSync.begin(), mSync.end(), s);
    return it == mSync.begin() ? -1 : *(it - 1);
}

void SampleTable::Append(SInt64 count, UInt32 size, TimeValue duration, SInt32 displayOffset, bool sync)
{
    if (count <= 0)
        return;
    // Sizes stay one constant until a different one arrives; then the earlier samples are written
    // out first. Three samples of 8 bytes followed by two of 12 become 8, 8, 8, 12, 12.
    if (mSizes.empty()) {
        if (mCount == 0)
            mConstantSize = size;
        else if (size != mConstantSize)
            mSizes.assign(size_t(mCount), mConstantSize);
    }
    if (!mSizes.empty())
        mSizes.insert(mSizes.end(), size_t(count), size);
    if (mDurations.empty() || mDurations.back().duration != duration)
        mDurations.push_back({mCount, mEnd, duration});
    mEnd += count * TimeValue64(duration);
    if (mOffsets.empty() && displayOffset != 0) {
        // Earlier samples had no offset, so a zero run must cover them.
        if (mCount > 0)
            mOffsets.push_back({0, 0});
        mOffsets.push_back({mCount, displayOffset});
    } else if (!mOffsets.empty() && mOffsets.back().offset != displayOffset)
        mOffsets.push_back({mCount, displayOffset});
    if (!sync && mAllSync) {
        mAllSync = false;
        // Until now every sample was sync, so the list starts with all earlier numbers; the new
        // samples stay out of it.
        mSync.resize(size_t(mCount));
        std::iota(mSync.begin(), mSync.end(), SInt64(0));
    } else if (sync && !mAllSync)
        for (SInt64 s = mCount; s < mCount + count; ++s)
            mSync.push_back(s);
    // Advanced last, because the steps above use the old count as the first new sample's number.
    mCount += count;
}

void SampleTable::Reserve(SInt64 sizes)
{
    if (!mSizes.empty())
        mSizes.reserve(size_t(sizes));
}

size_t SampleTable::BytesKept() const
{
    // Counts capacity rather than size, so reserved but unused room is included.
    return sizeof(*this) + mSizes.capacity() * sizeof(UInt32) + mDurations.capacity() * sizeof(DurationRun) +
           mOffsets.capacity() * sizeof(OffsetRun) + mSync.capacity() * sizeof(SInt64);
}

void SampleTable::DisplaySpan(TimeValue64* start, TimeValue64* end) const
{
    *start = 0;
    *end = 0;
    // Within a span times step by one duration: its first and last samples bound it.
    ForEachSpan(0, mCount, [&](SInt64 first, SInt64 n, TimeValue64 t, TimeValue d, SInt32 o) {
        // Distance from the span's first sample to its last: t = 100, n = 3, d = 10, o = 5 gives
        // step 20 and a span from 105 to 135.
        const TimeValue64 step = (n - 1) * TimeValue64(d);
        const TimeValue64 s = t + o + std::min<TimeValue64>(0, step);
        const TimeValue64 e = t + o + std::max<TimeValue64>(0, step) + d;
        // The first span sets both bounds, so the initial zeros don't pull them in.
        if (first == 0 || s < *start)
            *start = s;
        if (first == 0 || e > *end)
            *end = e;
    });
}

size_t ChunkTable::RunIndex(SInt64 chunk) const
{
    const auto it =
        std::upper_bound(mRuns.begin(), mRuns.end(), chunk, [](SInt64 v, const Run& r) { return v < r.firstChunk; });
    return size_t(it - mRuns.begin()) - 1;
}

size_t ChunkTable::OfSample(SInt64 s) const
{
    const auto it =
        std::upper_bound(mRuns.begin(), mRuns.end(), s, [](SInt64 v, const Run& r) { return v < r.firstSample; });
    const Run& r = *(it - 1);
    // Chunks of a run hold equally many samples: with firstChunk 4, firstSample 20 and 5 per
    // chunk, sample 32 is in chunk 4 + 12 / 5 = 6. Append refuses empty chunks, so the divisor is
    // never 0.
    return size_t(r.firstChunk + (s - r.firstSample) / r.samplesPerChunk);
}

void ChunkTable::Append(SInt32 description, SInt64 offset, SInt64 count)
{
    if (count <= 0)
        return;
    if (mRuns.empty() || mRuns.back().samplesPerChunk != count || mRuns.back().description != description)
        mRuns.push_back({SInt64(mOffsets.size()), mSamples, count, description});
    mOffsets.push_back(offset);
    mSamples += count;
}

void SampleTable::RunsOf(SInt64 first, SInt64 count, std::vector<SampleRun>& runs) const
{
    ForEachSpan(first, first + count, [&](SInt64 b, SInt64 n, TimeValue64, TimeValue d, SInt32 o) {
        // With one size and all samples sync, the whole span is uniform and goes in as one run;
        // otherwise size or sync may change at any sample, so they are added singly.
        if (mSizes.empty() && mAllSync) {
            AddSampleRun(runs, {n, mConstantSize, d, o, true});
            return;
        }
        for (SInt64 s = b; s < b + n; ++s)
            AddSampleRun(runs, {1, Size(s), d, o, IsSync(s)});
    });
}
