// The compact sample table against a plain per-sample model: the same appends, range copies and
// lookups must give the same answers.
#include "../private/MovieModel.h"

#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

namespace {

// One sample spelled out in full. Decode time and data offset are absolute values worked out once
// at append, so lookups and checks read them without summing runs.
struct PlainSample {
    UInt32 size;
    TimeValue duration;
    TimeValue64 decodeTime;
    SInt32 offset;
    bool sync;
    SInt32 description;
    SInt64 dataOffset;
};

// One entry per sample, as the media kept them before.
struct PlainModel {
    std::vector<PlainSample> samples;
    // Index of the first sample of each chunk. A chunk ends where the next one begins, and the
    // last ends at the end of samples.
    std::vector<SInt64> chunkFirst;

    TimeValue64 End() const { return samples.empty() ? 0 : samples.back().decodeTime + samples.back().duration; }
    // Spreads the runs into single samples laid back to back in time and in data. On an empty
    // model, offset 1000 with a run of three samples of size 4 and duration 2 gives data offsets
    // 1000, 1004, 1008, decode times 0, 2, 4 and End() 6.
    void AppendChunk(SInt32 desc, SInt64 offset, const std::vector<SampleRun>& runs)
    {
        TimeValue64 t = End();
        bool any = false;
        for (const SampleRun& r : runs)
            for (SInt64 k = 0; k < r.count; ++k) {
                // The chunk is recorded along with its first sample, so runs that hold no samples
                // leave no chunk behind. ExpectSame relies on this when it reads the sample at
                // each chunk's start.
                if (!any)
                    chunkFirst.push_back(SInt64(samples.size()));
                any = true;
                samples.push_back({r.size, r.duration, t, r.displayOffset, r.sync, desc, offset});
                offset += r.size;
                t += r.duration;
            }
    }
    // Gives -1 outside [0, End()). Samples of zero duration share their decode time with the next
    // one, and the first of such a group is the answer. With durations 2, 0, 3 the times are 0, 2,
    // 2: for t = 2 the search lands on sample 2 and the loop steps back to 1.
    SInt64 AtDecodeTime(TimeValue64 t) const
    {
        if (samples.empty() || t < 0 || t >= End())
            return -1;
        SInt64 i = LastAtOrBefore(t);
        while (i > 0 && samples[size_t(i - 1)].decodeTime == samples[size_t(i)].decodeTime)
            --i;
        return i;
    }
    // Gives -1 for a time before the first sample and the last sample for any time past the end.
    // Among samples with equal decode times it picks the last. The binary search needs decode
    // times that never go down, which holds while durations are not negative.
    SInt64 LastAtOrBefore(TimeValue64 t) const
    {
        const auto it = std::upper_bound(samples.begin(), samples.end(), t,
                                         [](TimeValue64 v, const PlainSample& s) { return v < s.decodeTime; });
        return SInt64(it - samples.begin()) - 1;
    }
    // Picks the first of samples with equal decode times, and gives the sample count, not -1, when
    // none starts at or after t.
    SInt64 FirstAtOrAfter(TimeValue64 t) const
    {
        const auto it = std::lower_bound(samples.begin(), samples.end(), t,
                                         [](const PlainSample& s, TimeValue64 v) { return s.decodeTime < v; });
        return SInt64(it - samples.begin());
    }
};

// The test passes this same rng on to ExpectSame, so one seed fixes the whole case. An extra draw
// anywhere shifts every later choice for that seed.
struct Generator {
    std::mt19937 rng;
    // Gives 0 to n - 1; n must be above zero.
    int Pick(int n) { return int(rng() % unsigned(n)); }

    // A chunk's runs: mostly alike samples (sound), sometimes differing ones (video).
    std::vector<SampleRun> Chunk(bool varied)
    {
        std::vector<SampleRun> runs;
        const int n = 1 + Pick(4);
        for (int i = 0; i < n; ++i) {
            // In the alike case about one run in four may reach 2000 samples and the others stay
            // at 1 to 6, so long runs and frequent run edges both occur.
            const SInt64 count = varied ? 1 : 1 + Pick(Pick(4) == 0 ? 2000 : 6);
            // Zero-sized samples make neighbours share a data offset, while their times still move
            // on.
            const UInt32 size = varied ? UInt32(1 + Pick(5000)) : UInt32(Pick(3) == 0 ? 0 : 4);
            // About one run in eight has zero duration, which yields the shared decode times that
            // the time lookups must settle. Otherwise it is 1, 2 or 3 for alike samples and 1, 501
            // or 1001 for varied ones.
            const TimeValue duration = Pick(8) == 0 ? 0 : TimeValue(1 + Pick(3) * (varied ? 500 : 1));
            // Offsets run from -300 to 300 in steps of 100, so a sample may be shown before its
            // decode time or out of decode order.
            const SInt32 offset = Pick(3) == 0 ? SInt32(Pick(7) - 3) * 100 : 0;
            const bool sync = varied ? Pick(4) == 0 : Pick(20) != 0;
            runs.push_back({count, size, duration, offset, sync});
        }
        return runs;
    }
};

// Works out each expected answer from the single samples and asks the record for the same. Checks
// that later steps depend on, such as the counts, are ASSERTs, which leave this function before
// anything is indexed by a wrong count.
void ExpectSame(const PlainModel& plain, const MediaRecord& md, std::mt19937& rng)
{
    const SampleTable& st = md.samples;
    ASSERT_EQ(st.Count(), SInt64(plain.samples.size()));
    ASSERT_EQ(st.DecodeEnd(), plain.End());
    ASSERT_EQ(md.chunks.Count(), plain.chunkFirst.size());
    for (size_t k = 0; k < plain.chunkFirst.size(); ++k) {
        const SInt64 first = plain.chunkFirst[k];
        const SInt64 end = k + 1 < plain.chunkFirst.size() ? plain.chunkFirst[k + 1] : SInt64(plain.samples.size());
        // A chunk reports its samples' common size, or 0 once any sample differs from the first.
        // Sizes 4, 4, 4 give 4; sizes 4, 0, 4 give 0, since a mismatch can only set the value to 0
        // again.
        UInt32 size = plain.samples[size_t(first)].size;
        for (SInt64 s = first; s < end; ++s)
            if (plain.samples[size_t(s)].size != size)
                size = 0;
        const ChunkRecord c = md.Chunk(k);
        EXPECT_EQ(c.firstSample, first) << k;
        EXPECT_EQ(c.sampleCount, end - first) << k;
        EXPECT_EQ(c.sampleSize, size) << k;
        EXPECT_EQ(c.dataOffset, plain.samples[size_t(first)].dataOffset) << k;
        EXPECT_EQ(c.descriptionIndex, plain.samples[size_t(first)].description) << k;
    }
    bool allSync = true, offsets = false, constant = true;
    TimeValue64 shownFrom = 0, shownTo = 0;
    for (size_t i = 0; i < plain.samples.size(); ++i) {
        const PlainSample& p = plain.samples[i];
        const SInt64 s = SInt64(i);
        ASSERT_EQ(st.Size(s), p.size) << i;
        ASSERT_EQ(st.Duration(s), p.duration) << i;
        ASSERT_EQ(st.DecodeTime(s), p.decodeTime) << i;
        ASSERT_EQ(st.DisplayOffset(s), p.offset) << i;
        ASSERT_EQ(st.IsSync(s), p.sync) << i;
        allSync = allSync && p.sync;
        offsets = offsets || p.offset != 0;
        constant = constant && p.size == plain.samples[0].size;
        // Walks back to the nearest sync sample, the sample itself included, and ends at -1 when
        // there is none.
        SInt64 lastSync = s;
        while (lastSync >= 0 && !plain.samples[size_t(lastSync)].sync)
            --lastSync;
        ASSERT_EQ(st.SyncAtOrBefore(s), lastSync) << i;
        // Starts at -1 so that a lookup which leaves the offset unwritten cannot match the
        // expected one.
        SInt64 at = -1;
        const std::optional<ChunkRecord> c = md.ChunkOfSample(s, &at);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->descriptionIndex, p.description) << i;
        EXPECT_EQ(at, p.dataOffset) << i;
        const TimeValue64 shown = p.decodeTime + p.offset;
        // The first sample seeds both ends of the span. Without that the initial 0 would win
        // whenever every sample is shown later than 0.
        if (i == 0 || shown < shownFrom)
            shownFrom = shown;
        // The span's end is a maximum over all samples, as the last one decoded need not be the
        // last shown. A sample at time 10 with offset 300 and duration 1 ends at 311, while one at
        // 11 with no offset ends at 12.
        if (i == 0 || shown + p.duration > shownTo)
            shownTo = shown + p.duration;
    }
    EXPECT_EQ(st.AllSync(), allSync);
    EXPECT_EQ(st.HasDisplayOffsets(), offsets);
    EXPECT_EQ(st.ConstantSize(), constant);
    TimeValue64 from = -1, to = -1;
    st.DisplaySpan(&from, &to);
    EXPECT_EQ(from, shownFrom);
    EXPECT_EQ(to, shownTo);
    // Lookups by time, at run edges and at random.
    std::vector<TimeValue64> times = {-1, 0, 1, plain.End() - 1, plain.End(), plain.End() + 1};
    // An off-by-one in the search over runs would show right at a run's start or one unit to
    // either side of it.
    for (const SampleTable::DurationRun& r : st.DurationRuns())
        times.insert(times.end(), {r.start - 1, r.start, r.start + 1});
    // Draws from -1 to End() inclusive: with an end of 10, the remainder by 12 is 0 to 11, less
    // one. Adding 2 also keeps the divisor above zero for an end of 0.
    for (int k = 0; k < 200; ++k)
        times.push_back(TimeValue64(rng() % UInt64(plain.End() + 2)) - 1);
    for (TimeValue64 t : times) {
        EXPECT_EQ(st.AtDecodeTime(t), plain.AtDecodeTime(t)) << t;
        EXPECT_EQ(md.SampleAtDecodeTime(t), plain.AtDecodeTime(t)) << t;
        EXPECT_EQ(st.LastStartingAtOrBefore(t), plain.LastAtOrBefore(t)) << t;
        EXPECT_EQ(st.FirstStartingAtOrAfter(t), plain.FirstAtOrAfter(t)) << t;
    }
    // Byte counts of ranges.
    for (int k = 0; k < 50 && !plain.samples.empty(); ++k) {
        const SInt64 a = SInt64(rng() % plain.samples.size());
        // The length runs from 0 up to all that is left, so empty ranges and ranges that touch the
        // end both occur. With 10 samples and a = 7 it is 0 to 3.
        const SInt64 n = SInt64(rng() % (plain.samples.size() - size_t(a) + 1));
        UInt64 sum = 0;
        for (SInt64 s = a; s < a + n; ++s)
            sum += plain.samples[size_t(s)].size;
        EXPECT_EQ(st.Bytes(a, n), sum);
    }
}

class SampleTableModelTest : public ::testing::TestWithParam<int> {};

// Feeds the same chunks to the record and the plain model and compares them, then does so again
// for a copied range and for an assigned whole.
TEST_P(SampleTableModelTest, AppendsCopiesAndLookupsAgreeWithThePlainModel)
{
    Generator g{std::mt19937(unsigned(GetParam()))};
    const bool varied = GetParam() % 3 == 0;
    MediaRecord* md = new MediaRecord;
    PlainModel plain;
    SInt64 dataOffset = 1000;
    const int chunks = 20 + g.Pick(40);
    for (int c = 0; c < chunks; ++c) {
        // Seeds that are not varied still get a varied chunk about one time in five, so alike and
        // differing samples meet in one table.
        const std::vector<SampleRun> runs = g.Chunk(varied || g.Pick(5) == 0);
        const SInt32 desc = 1 + g.Pick(2);
        md->AppendChunk(desc, dataOffset, runs);
        plain.AppendChunk(desc, dataOffset, runs);
        // The step is larger than any chunk: four runs of 2000 samples of 4 bytes make 32000
        // bytes, and four varied samples at most 20000. The data of two chunks therefore never
        // touches.
        dataOffset += 100000 + g.Pick(1000);
    }
    ExpectSame(plain, *md, g.rng);

    // A range copy as a clip makes it: back-to-back samples of one source chunk become one chunk.
    const SInt64 n = md->samples.Count();
    const SInt64 a = n ? SInt64(g.rng() % UInt64(n)) : 0;
    // The range includes b, which is at most n - 1. It may begin and end in the middle of a chunk.
    const SInt64 b = a + (n ? SInt64(g.rng() % UInt64(n - a)) : 0);
    MediaRecord* copy = new MediaRecord;
    PlainModel copied;
    // There is no step here, because the inner loop moves s forward one piece at a time, each
    // piece within one source chunk.
    for (SInt64 s = a; s <= b && s < n;) {
        SInt64 offset = 0;
        const std::optional<ChunkRecord> c = md->ChunkOfSample(s, &offset);
        ASSERT_TRUE(c.has_value());
        // The copy takes the table's own runs; the plain model takes the samples one by one.
        const SInt64 n = std::min(b + 1, c->firstSample + c->sampleCount) - s;
        std::vector<SampleRun> runs, single;
        md->samples.RunsOf(s, n, runs);
        // The runs had to be fetched before this loop, which uses up s. The offset also belongs to
        // the piece's first sample, which for the first piece may lie inside its chunk.
        for (SInt64 e = s + n; s < e; ++s)
            single.push_back(
                {1, md->samples.Size(s), md->samples.Duration(s), md->samples.DisplayOffset(s), md->samples.IsSync(s)});
        copy->AppendChunk(c->descriptionIndex, offset, runs);
        copied.AppendChunk(c->descriptionIndex, offset, single);
    }
    ExpectSame(copied, *copy, g.rng);
    // A whole copy answers as the source does.
    MediaRecord* whole = new MediaRecord;
    // Assignment must carry over all that the lookups use, so the copy goes through the full
    // comparison with the plain model.
    whole->chunks = md->chunks;
    whole->samples = md->samples;
    ExpectSame(plain, *whole, g.rng);
    delete whole;
    delete copy;
    delete md;
}

// The range leaves out 31, so there are thirty seeds, and the ten that are multiples of three use
// varied chunks throughout.
INSTANTIATE_TEST_SUITE_P(Seeds, SampleTableModelTest, ::testing::Range(1, 31));

// Mutable sample tables keep runs of entries too: their entries, offsets set on parts of them and the
// samples a media takes from them agree with one entry a sample.
TEST(SampleTableTest, MutableTablesAgreeWithOneEntryASample)
{
    ASSERT_EQ(EnterMovies(), noErr);
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        QTMutableSampleTableRef table = nullptr;
        ASSERT_EQ(QTSampleTableCreateMutable(nullptr, 600, nullptr, &table), noErr);
        Handle desc = NewHandleClear(sizeof(SoundDescription));
        reinterpret_cast<SoundDescription*>(*desc)->descSize = sizeof(SoundDescription);
        QTSampleDescriptionID id = 0;
        ASSERT_EQ(QTSampleTableAddSampleDescription(table, desc, 0, &id), noErr);
        struct Plain {
            SInt64 offset;
            UInt32 size;
            TimeValue duration;
            SInt32 displayOffset;
            bool sync;
        };
        std::vector<Plain> plain;
        SInt64 at = 0;
        for (int i = 0; i < 40; ++i) {
            SampleReference64Record r{};
            r.numberOfSamples = 1 + rng() % 6;
            // A multiple of the sample count, so the division below is exact: 3 samples in 12
            // bytes are 4 bytes each.
            r.dataSize = r.numberOfSamples * (2 + rng() % 3);
            r.durationPerSample = TimeValue(1 + rng() % 2);
            r.sampleFlags = rng() % 4 ? 0 : mediaSampleNotSync;
            if (rng() % 3 == 0)
                at += 10;   // a gap: a new chunk
            // The low half is enough: forty entries of at most 24 bytes plus a gap of 10 stay
            // within 1360, and the high half is zero from the initializer.
            r.dataOffset.lo = UInt32(at);
            ASSERT_EQ(QTSampleTableAddEntriesFromSampleRefs(table, id, 1, &r, nullptr), noErr);
            const UInt32 each = r.dataSize / r.numberOfSamples;
            for (UInt32 k = 0; k < r.numberOfSamples; ++k)
                plain.push_back({at + SInt64(k * each), each, r.durationPerSample, 0, r.sampleFlags == 0});
            at += r.dataSize;
        }
        ASSERT_EQ(QTSampleTableGetNumberOfSamples(table), SInt64(plain.size()));
        for (int k = 0; k < 6; ++k) {
            const SInt64 from = SInt64(rng() % plain.size());
            // Between 1 and 9 samples and never past the end: with two samples left it is 1 or 2.
            const SInt64 n = SInt64(rng() % std::min<size_t>(plain.size() - size_t(from), 9) + 1);
            std::vector<TimeValue> offsets;
            for (SInt64 i = 0; i < n; ++i)
                offsets.push_back(TimeValue(rng() % 3) * 50);
            // Sample numbers in this call start at 1, while plain counts from 0. The six ranges
            // may overlap, and the latest offsets then win on both sides.
            ASSERT_EQ(QTSampleTableSetEntriesDisplayOffsets(table, from + 1, n, offsets.data()), noErr);
            for (SInt64 i = 0; i < n; ++i)
                plain[size_t(from + i)].displayOffset = offsets[size_t(i)];
        }
        const SInt64 first = SInt64(rng() % plain.size());
        const SInt64 count = SInt64(rng() % (plain.size() - size_t(first))) + 1;
        Movie m = NewMovie(0);
        Track t = NewMovieTrack(m, 0, 0, 0x100);
        Media media = NewTrackMedia(t, FourCC("soun"), 600, nullptr, 0);
        // Takes a part of the table, again numbered from 1. It can start inside an entry, so the
        // media must cut runs correctly.
        ASSERT_EQ(AddSampleTableToMedia(media, table, first + 1, count, nullptr), noErr);
        const MediaRecord* md = LookUpMedia(media);
        ASSERT_NE(md, nullptr);
        ASSERT_EQ(md->samples.Count(), count);
        // Decode times in the media start again at 0 with the first sample taken, whatever came
        // before it in the table.
        TimeValue64 time = 0;
        size_t chunks = 0;
        for (SInt64 i = 0; i < count; ++i) {
            const Plain& p = plain[size_t(first + i)];
            EXPECT_EQ(md->samples.Size(i), p.size) << i;
            EXPECT_EQ(md->samples.Duration(i), p.duration) << i;
            EXPECT_EQ(md->samples.DecodeTime(i), time) << i;
            EXPECT_EQ(md->samples.DisplayOffset(i), p.displayOffset) << i;
            EXPECT_EQ(md->samples.IsSync(i), p.sync) << i;
            SInt64 offset = -1;
            const std::optional<ChunkRecord> c = md->ChunkOfSample(i, &offset);
            ASSERT_TRUE(c.has_value());
            EXPECT_EQ(offset, p.offset) << i;
            // A chunk starts wherever the entries stop lying back to back.
            const bool starts =
                i == 0 || plain[size_t(first + i - 1)].offset + plain[size_t(first + i - 1)].size != p.offset;
            // Only the data offsets decide this, not a change of size, duration or sync. After
            // three 4-byte samples at 0, an entry at 12 stays in the chunk and one at 22 starts a
            // new one. The first sample taken starts a chunk even if its table neighbour lies
            // right before it.
            EXPECT_EQ(c->firstSample == i, starts) << i;
            chunks += starts;
            time += p.duration;
        }
        EXPECT_EQ(md->chunks.Count(), chunks);
        DisposeMovie(m);
        DisposeHandle(desc);
        QTSampleTableRelease(table);
    }
}

TEST(SampleTableTest, AlikeSamplesCostTheSameAtAnyLength)
{
    SampleTable small, large;
    small.Append(1000, 4, 1, 0, true);
    for (int i = 0; i < 100000; ++i)
        large.Append(1000, 4, 1, 0, true);   // each extends the one run
    EXPECT_EQ(large.Count(), 100000000);
    EXPECT_EQ(large.DecodeEnd(), 100000000);
    EXPECT_EQ(large.DurationRuns().size(), 1u);
    // A thousand samples and a hundred million keep the same number of bytes, as appending alike
    // samples only lengthens the run.
    EXPECT_EQ(large.BytesKept(), small.BytesKept());
    // Each sample lasts one unit, so time and index are equal; this is the last sample.
    EXPECT_EQ(large.AtDecodeTime(99999999), 99999999);
    EXPECT_EQ(large.Bytes(5, 100), 400u);
}

TEST(SampleTableTest, ChunksOfOneRecordEachCostAnOffsetApiece)
{
    MediaRecord* md = new MediaRecord;
    // Each chunk holds 1500 samples of 4 bytes, 6000 in all, so the data lies back to back.
    // Separate appends must still stay separate chunks.
    for (SInt64 k = 0; k < 10000; ++k)
        md->AppendChunk(1, 1000 + k * 6000, SampleRun{1500, 4, 1, 0, true});
    EXPECT_EQ(md->chunks.Count(), 10000u);
    EXPECT_EQ(md->chunks.Runs().size(), 1u);
    EXPECT_LT(md->chunks.BytesKept(), 10000u * 2 * sizeof(SInt64) + 256);   // room for the vector's growth
    SInt64 at = 0;
    // Sample 10503 is the fourth of chunk 7, which starts at sample 10500. Its data is at 1000 +
    // 42000 + 3 * 4 = 43012.
    const std::optional<ChunkRecord> c = md->ChunkOfSample(1500 * 7 + 3, &at);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->firstSample, 1500 * 7);
    EXPECT_EQ(c->sampleSize, 4u);
    EXPECT_EQ(at, 1000 + 7 * 6000 + 12);
    // This index is one past the last sample.
    EXPECT_FALSE(md->ChunkOfSample(1500 * 10000, &at).has_value());
    delete md;
}

TEST(SampleTableTest, SampleListsAnswerAsTheirSamplesInOrder)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        SampleList list;
        std::vector<SInt64> plain;
        SInt64 s = SInt64(rng() % 5);
        for (int k = 0; k < 30; ++k) {
            const SInt64 n = SInt64(rng() % 4);
            list.Add(s, n);
            for (SInt64 i = 0; i < n; ++i)
                plain.push_back(s + i);
            // Runs are added in ascending order, with a gap of 0 to 2 between them. A gap of 0
            // makes two added runs one unbroken stretch: after Add(0, 2) and Add(2, 3), RunFrom(0)
            // must give 5.
            s += n + SInt64(rng() % 3);
        }
        ASSERT_EQ(list.size(), plain.size());
        for (size_t i = 0; i < plain.size(); ++i) {
            ASSERT_EQ(list[i], plain[i]) << i;
            SInt64 run = 1;
            while (i + size_t(run) < plain.size() && plain[i + size_t(run)] == plain[i] + run)
                ++run;
            ASSERT_EQ(list.RunFrom(i), run) << i;
        }
        // A value that is not in the list gives the position of the next greater one, or the size
        // past the end. In 3, 4, 8 the value 5 is at position 2 and 9 at 3.
        for (SInt64 v = -1; v <= s + 1; ++v)
            ASSERT_EQ(list.PositionOf(v), size_t(std::lower_bound(plain.begin(), plain.end(), v) - plain.begin())) << v;
        if (!plain.empty()) {
            EXPECT_EQ(list.front(), plain.front());
            EXPECT_EQ(list.back(), plain.back());
        }
    }
}

TEST(SampleTableTest, DifferingSizesAndSyncKeepOnlyWhatDiffers)
{
    SampleTable t;
    t.Append(3, 10, 2, 0, true);
    t.Append(1, 11, 2, 0, false);
    t.Append(2, 11, 2, 0, true);
    EXPECT_FALSE(t.ConstantSize());
    EXPECT_EQ(t.Size(2), 10u);
    EXPECT_EQ(t.Size(3), 11u);
    EXPECT_FALSE(t.AllSync());
    // Sample 3 is the only one that is not sync, so it is missing here, and the search back from
    // it ends at 2.
    EXPECT_EQ(t.SyncSamples(), (std::vector<SInt64>{0, 1, 2, 4, 5}));
    EXPECT_EQ(t.SyncAtOrBefore(3), 2);
    // All six samples last 2 units, and a change of size or sync does not split the duration run.
    EXPECT_EQ(t.DurationRuns().size(), 1u);
    EXPECT_FALSE(t.HasDisplayOffsets());
    t.Append(1, 11, 2, -4, true);
    // The first six samples share offset 0 in one run; the new sample, index 6, opens the second.
    ASSERT_EQ(t.OffsetRuns().size(), 2u);
    EXPECT_EQ(t.OffsetRuns()[1].first, 6);
    EXPECT_EQ(t.DisplayOffset(5), 0);
    EXPECT_EQ(t.DisplayOffset(6), -4);
}

}   // namespace
