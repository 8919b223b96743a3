// The serial join, the dumper and the re-randomizers.

#include "datasockets/CSerialJoinDataPullSocket.h"

#include "DataTestSupport.h"
#include "datasockets/CDataDumperSocket.h"
#include "datasockets/CDataReRandomizerPullSocket.h"
#include "datasockets/CDataReRandomizerPushSocket.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace {

// A part whose bytes are its own tag plus the frame index, so that joined reads show which part they hit.
class TaggedPart : public CDataPullSocket {
public:
    // With the default every of 0 the part delivers no sideband entries at all.
    TaggedPart(int64_t length, uint8_t tag, int64_t every = 0)
        : CDataPullSocket(1), mLength(length), mTag(tag), mEvery(every)
    {
    }
    int64_t ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband) override
    {
        // Logged before clamping, so even a request for zero frames leaves a record.
        mReads.push_back({frames, position});
        // The outer max turns a position beyond the end into 0 frames instead of a negative count.
        const int64_t n = std::max<int64_t>(0, std::min(frames, mLength - position));
        for (int64_t i = 0; i < n; ++i)
            static_cast<uint8_t*>(buffer)[i] = uint8_t(mTag + position + i);
        // The start is rounded up to the next multiple of mEvery: from 90 with 95, (90 + 94) / 95
        // * 95 gives 95. Positions are the part's own, not the joined ones.
        if (mEvery > 0)
            for (int64_t p = (position + mEvery - 1) / mEvery * mEvery; p < position + n; p += mEvery)
                sideband.Insert({nullptr, p, mTag});
        return n;
    }
    int64_t GetLength() override { return mLength; }
    std::vector<ReadCall> mReads;
    int64_t mLength;
    uint8_t mTag;
    int64_t mEvery;
};

}   // namespace

TEST(CSerialJoinDataPullSocketTest, ReadsAcrossPartsIncludingEmptyOnes)
{
    TaggedPart a(100, 0, 95), b(0, 100), c(50, 200, 5);
    // Declared after the parts, so it is destroyed before the parts it refers to.
    CSerialJoinDataPullSocket join(1);
    EXPECT_EQ(join.InsertPart(a, -1), 100);
    EXPECT_EQ(join.InsertPart(b, -1), 100);
    EXPECT_EQ(join.InsertPart(c, -1), 150);
    EXPECT_EQ(join.GetLength(), 150);
    EXPECT_EQ(join.GetPartStart(0), 0);
    EXPECT_EQ(join.GetPartStart(1), 100);
    EXPECT_EQ(join.GetPartStart(2), 100);
    std::vector<uint8_t> out(20);
    CSidebandList list;
    // The range 90 to 110 takes the last 10 frames of a, nothing from b, and the first 10 of c.
    // The empty part is still called, with zero frames, as its log shows.
    EXPECT_EQ(join.ReadWithSideband(out.data(), 20, 90, list), 20);
    EXPECT_EQ(a.mReads, (std::vector<ReadCall>{{10, 90}}));
    EXPECT_EQ(b.mReads, (std::vector<ReadCall>{{0, 0}}));
    EXPECT_EQ(c.mReads, (std::vector<ReadCall>{{10, 0}}));
    EXPECT_EQ(out[0], 90);
    EXPECT_EQ(out[10], 200);
    // The entry at 95 comes from a unchanged; those at 0 and 5 in c are shifted by its start, 100.
    EXPECT_EQ(Positions(list), (std::vector<int64_t>{95, 100, 105}));   // joined positions
    EXPECT_EQ(join.GetCurrentPosition(), 110);
    // Goes on at 110, which is frame 10 of c: 200 + 10.
    EXPECT_EQ(join.Read(out.data(), 5, kPositionCurrent), 5);
    EXPECT_EQ(out[0], 210);
    // 150 is one past the last frame. The -1 below counts as a position before the start, not as
    // kPositionCurrent, or it would deliver frames.
    EXPECT_EQ(join.Read(out.data(), 5, 150), 0);
    EXPECT_EQ(join.Read(out.data(), 5, -1), 0);
    EXPECT_EQ(join.GetCurrentPosition(), 115);   // a read outside the stream changes nothing
}

TEST(CSerialJoinDataPullSocketTest, InsertRemoveAndGrowth)
{
    TaggedPart a(10, 0), b(20, 100), c(5, 200);
    CSerialJoinDataPullSocket join(1);
    (void)join.InsertPart(a, 0);
    (void)join.InsertPart(b, 0);
    // Both earlier inserts went to index 0, so the order is b, a, c with starts 0, 20 and 30.
    EXPECT_EQ(join.InsertPart(c, 5), 35);   // out of range: appended at index 2
    EXPECT_EQ(join.GetPartStart(2), 30);
    join.RemovePart(0);
    EXPECT_EQ(join.GetPartCount(), 2);
    EXPECT_EQ(join.GetLength(), 15);
    // An index past the end is ignored.
    join.RemovePart(7);
    EXPECT_EQ(join.GetPartCount(), 2);

    CSerialJoinDataPullSocket many(1);
    for (int i = 0; i < 32; ++i)
        (void)many.InsertPart(a, -1);
    EXPECT_EQ(many.GetPartCapacity(), 32);
    // The 33rd entry finds the array full and doubles it. The same part may be inserted
    // repeatedly; each entry adds its 10 frames.
    EXPECT_EQ(many.InsertPart(a, -1), 330);
    EXPECT_EQ(many.GetPartCapacity(), 64);
}

TEST(CSerialJoinDataPullSocketTest, RefusalsKeepWhatTheyMust)
{
    // Two bytes per frame against the join's one: this part is refused before it is stored.
    PatternSource wide(2, 10);
    PatternSource unknown(1, 10, false);
    TaggedPart a(10, 0), b(10, 50);
    CSerialJoinDataPullSocket join(1);
    (void)join.InsertPart(a, -1);
    EXPECT_EQ(DataStatusOf([&] { (void)join.InsertPart(wide, -1); }), -50);
    EXPECT_EQ(join.GetPartCount(), 1);
    // A part without a length stays in the array; a read never goes past it with a bad count.
    EXPECT_EQ(DataStatusOf([&] { (void)join.InsertPart(unknown, 0); }), -50);
    // Unlike the frame size mismatch, this failure comes after the part was stored, so a caller
    // that catches it still has to remove the part.
    EXPECT_EQ(join.GetPartCount(), 2);
    (void)DataStatusOf([&] { (void)join.InsertPart(b, -1); });
    std::vector<uint8_t> out(30);
    // The part of unknown length sits at index 0, so no later start can be computed and the read
    // ends before reaching any of them.
    EXPECT_EQ(join.Read(out.data(), 30, 0), 0);
    EXPECT_TRUE(unknown.mReads.empty());
    EXPECT_TRUE(b.mReads.empty());
    join.RemovePart(0);   // the part without a length goes: the rest recomputes
    // Part b was stored too while the length was unknown: 10 frames of a and 10 of b.
    EXPECT_EQ(join.GetLength(), 20);
    EXPECT_EQ(join.Read(out.data(), 30, 0), 20);
}

// Random parts (empty ones included) against their concatenation.
TEST(CSerialJoinDataPullSocketTest, RandomReadsMatchTheConcatenation)
{
    // The fixed seed repeats the same sequence on each run, so a failing op can be reproduced.
    std::mt19937 rng(31337);
    std::vector<CCountedPtr<TaggedPart>> parts;   // counted: the join holds them too
    CSerialJoinDataPullSocket join(1);
    std::vector<uint8_t> model;
    for (int i = 0; i < 40; ++i) {
        // About a quarter of the parts are forced empty, so empty ones also occur at the ends and
        // next to each other.
        const int64_t length = rng() % 4 == 0 ? 0 : rng() % 300;
        // Tags wrap modulo 256, as the model's bytes do: part 20 gets 340 - 256 = 84.
        parts.push_back(new TaggedPart(length, uint8_t(i * 17)));
        (void)join.InsertPart(*parts.back(), -1);
        for (int64_t f = 0; f < length; ++f)
            model.push_back(uint8_t(i * 17 + f));
    }
    ASSERT_EQ(join.GetLength(), int64_t(model.size()));
    int64_t current = 0;
    std::vector<uint8_t> out(2000);
    for (int op = 0; op < 5000; ++op) {
        SCOPED_TRACE(op);
        const int64_t frames = rng() % 1500;
        const bool atCurrent = rng() % 3 == 0;
        // The remainder is cast to signed before 20 is subtracted, so positions run from -20 to 79
        // past the end and hit both outside cases.
        const int64_t position = atCurrent ? kPositionCurrent : int64_t(rng() % (model.size() + 100)) - 20;
        const int64_t start = atCurrent ? current : position;
        const int64_t got = join.Read(out.data(), frames, position);
        const bool inside = start >= 0 && start < int64_t(model.size());
        // A start outside the stream or a request for zero frames must deliver nothing.
        const int64_t expected = inside && frames > 0 ? std::min<int64_t>(frames, int64_t(model.size()) - start) : 0;
        ASSERT_EQ(got, expected);
        if (got > 0) {
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + got, model.begin() + start));
            // Moved only by reads that delivered something. If the join moved its position on an
            // empty or outside read, a later kPositionCurrent read would differ from the model.
            current = start + got;
        }
    }
}

TEST(CDataDumperSocketTest, DumpsExactlyWhatWasRead)
{
    PatternSource inner(1, 17, true, 5);
    RecordingPushSocket dump(1);
    CDataDumperSocket dumper(inner, dump);
    std::vector<uint8_t> out(10);
    // Only frames 10 to 16 exist, so 7 of the 10 arrive, with entries at the multiples of 5 among
    // them.
    EXPECT_EQ(dumper.Read(out.data(), 10, 10), 7);
    ASSERT_EQ(dump.mWrites.size(), 1u);
    // The dump gets the delivered count, not the requested 10; otherwise it would hold stale
    // buffer bytes.
    EXPECT_EQ(dump.mWrites[0].frames, 7);
    EXPECT_EQ(dump.mWrites[0].position, 10);
    EXPECT_EQ(dump.mWrites[0].bytes, std::vector<uint8_t>(out.begin(), out.begin() + 7));
    EXPECT_EQ(dump.mWrites[0].sideband, (std::vector<int64_t>{10, 15}));
    // Reads that deliver nothing must not produce an empty write, hence the unchanged count below.
    EXPECT_EQ(dumper.Read(out.data(), 10, 20), 0);
    EXPECT_EQ(dumper.Read(out.data(), 3, kPositionCurrent), 0);
    EXPECT_EQ(dump.mWrites.size(), 1u);
    EXPECT_EQ(dumper.GetLength(), 17);
}

TEST(CDataReRandomizerTest, InnerSocketsSeeExplicitPositions)
{
    PatternSource inner(1, 5000);
    CDataReRandomizerPullSocket pull(inner);
    std::vector<uint8_t> out(10);
    EXPECT_EQ(pull.Read(out.data(), 10, 1000), 10);
    EXPECT_EQ(pull.Read(out.data(), 10, kPositionCurrent), 10);
    EXPECT_EQ(pull.Read(out.data(), 10, kPositionCurrent), 10);
    // The wrapper replaces kPositionCurrent with its own tracked position, so the inner socket
    // never has to remember one.
    EXPECT_EQ(inner.mReads, (std::vector<ReadCall>{{10, 1000}, {10, 1010}, {10, 1020}}));
    EXPECT_TRUE(MatchesPattern(out.data(), 1020, 10, 1));
    EXPECT_EQ(pull.Read(out.data(), 10, 4995), 5);
    // Tracking advances by the 5 frames delivered, not the 10 requested.
    EXPECT_EQ(pull.GetTrackedPosition(), 5000);
    EXPECT_EQ(pull.GetLength(), 5000);

    RecordingPushSocket sink(1);
    CDataReRandomizerPushSocket push(sink);
    // Tracking starts at 0. The explicit 50 then replaces the 4 reached here, and its 3 frames
    // lead to 53.
    push.Write(out.data(), 4, kPositionCurrent);
    push.Write(out.data(), 3, 50);
    push.Write(out.data(), 2, kPositionCurrent);
    ASSERT_EQ(sink.mWrites.size(), 3u);
    EXPECT_EQ(sink.mWrites[0].position, 0);
    EXPECT_EQ(sink.mWrites[1].position, 50);
    EXPECT_EQ(sink.mWrites[2].position, 53);
    push.Flush(true);
    EXPECT_EQ(sink.mFlushes, std::vector<bool>{true});
}
