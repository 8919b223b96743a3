/*
 * Drives a buffering pull socket over a pattern source and checks the window it keeps: how much it
 * fetches, where the buffered frames lie in its storage, and what seeking, skipping, cutting and
 * shrinking leave in it. Fill brings frames in, Skip and Seek move the stream position that Tell
 * reports, and PeekAt counts from that position. The source logs its reads in mReads as a frame
 * count and a position, so a test can tell a refetch from a move inside the window. The last test
 * runs random operations against a model that holds nothing but the stream position.
 */
#include "datasockets/CDataBufferSocket.h"

#include "DataTestSupport.h"

#include <gtest/gtest.h>

#include <random>

TEST(CDataBufferSocketTest, FillRoundsToTheAlignmentAndReadsAheadIntoTheFreeSpace)
{
    PatternSource source(1, 10000);
    // A window of 100 frames, fetches in units of 16, a minimum of 4 units and no guard frames
    // behind the window.
    CDataBufferSocket buffer(source, 100, 16, 4, 0);
    EXPECT_EQ(buffer.Fill(10, false, false), 10);
    // Ten frames round up to one unit, fewer than the minimum of 4, so the fetch takes every whole
    // unit that fits the free space: 100 / 16 gives 6 units, 96 frames.
    EXPECT_EQ(source.mReads, (std::vector<ReadCall>{{96, 0}}));
    EXPECT_EQ(buffer.GetAvailable(), 96);

    PatternSource exact(1, 10000);
    CDataBufferSocket exactBuffer(exact, 100, 16, 4, 0);
    EXPECT_EQ(exactBuffer.Fill(10, false, true), 10);
    // The third argument asks for an exact fetch, which turns off both the rounding and the
    // reading ahead.
    EXPECT_EQ(exact.mReads, (std::vector<ReadCall>{{10, 0}}));

    // A request of at least the minimum units is only aligned.
    PatternSource big(1, 10000);
    CDataBufferSocket bigBuffer(big, 100, 16, 2, 0);
    EXPECT_EQ(bigBuffer.Fill(20, false, false), 20);
    // Twenty frames round up to 2 units, which meets the minimum of 2 here, so 32 frames are
    // fetched and not 96.
    EXPECT_EQ(big.mReads, (std::vector<ReadCall>{{32, 0}}));
}

TEST(CDataBufferSocketTest, FillGrowsTheWindowByDoublingAndKeepsTheBufferedFramesInFront)
{
    PatternSource source(2, 10000);
    CDataBufferSocket buffer(source, 100, 1, 0, 4);
    EXPECT_EQ(buffer.Fill(70, false, true), 70);
    EXPECT_EQ(buffer.Skip(10), 10);   // buffered frames [10, 70)
    EXPECT_EQ(buffer.Fill(300, true, true), 300);
    // 300 frames do not fit 100, and doubling passes 200 before it reaches 400.
    EXPECT_EQ(buffer.GetCapacity(), 400);
    EXPECT_EQ(buffer.GetAvailable(), 300);
    EXPECT_EQ(buffer.PeekAt(0), buffer.GetStorage());   // the 60 frames moved to the front
    EXPECT_TRUE(MatchesPattern(buffer.PeekAt(0), 10, 300, 2));
    // The guard behind the grown window is still zeroed.
    const uint8_t* guard = buffer.GetStorage() + 400 * 2;
    // Four guard frames of 2 bytes make the 8 bytes checked here. They must follow the end of the
    // window when it grows.
    EXPECT_EQ(std::vector<uint8_t>(guard, guard + 8), std::vector<uint8_t>(8, 0));

    // Without growth the request is cut to the window.
    PatternSource other(1, 10000);
    CDataBufferSocket fixed(other, 50, 1, 0, 0);
    EXPECT_EQ(fixed.Fill(80, false, true), 50);
    EXPECT_EQ(fixed.GetAvailable(), 50);
}

TEST(CDataBufferSocketTest, FillCompactsOnlyWhenThatFreesEnough)
{
    PatternSource source(1, 10000);
    CDataBufferSocket buffer(source, 100, 1, 0, 0);
    (void)buffer.Fill(100, false, true);
    (void)buffer.Skip(75);   // 25 % consumed... of 100, 25 buffered: compaction applies
    (void)buffer.Fill(30, false, true);
    // The 25 frames left sit at the very end of the window, so the 5 missing ones have room only
    // after a move to the front.
    EXPECT_EQ(buffer.PeekAt(0), buffer.GetStorage());
    EXPECT_TRUE(MatchesPattern(buffer.PeekAt(0), 75, 30, 1));

    PatternSource other(1, 10000);
    CDataBufferSocket keeps(other, 100, 1, 0, 0);
    (void)keeps.Fill(50, false, true);
    (void)keeps.Skip(10);   // 10 % consumed: the buffered frames stay where they are
    (void)keeps.Fill(45, false, true);
    // Frames 10 to 49 are buffered and 5 more are needed. They fit behind offset 50, so nothing is
    // moved and the first frame stays at offset 10.
    EXPECT_EQ(keeps.PeekAt(0), keeps.GetStorage() + 10);
}

TEST(CDataBufferSocketTest, SeekSkipAndSidebandKeepTheBufferedEntries)
{
    // The last argument spaces the sideband entries: they lie at multiples of 10, as the positions
    // below show.
    PatternSource source(1, 1000, true, 10);
    CDataBufferSocket buffer(source, 100, 1, 0, 0);
    (void)buffer.Fill(50, false, true);
    EXPECT_EQ(buffer.Seek(30), 30);
    EXPECT_EQ(buffer.GetAvailable(), 20);   // inside: start moved only
    EXPECT_EQ(source.mReads.size(), 1u);
    // The lookup gives the last entry at or before the position asked for, so 35 finds 30.
    EXPECT_EQ(buffer.SidebandAt(35).mPosition, 30);
    CSidebandList out;
    // The range covers 20 to 44. Frame 20 is already behind the stream position of 30, yet its
    // entry is still listed.
    EXPECT_EQ(buffer.ReadSideband(out, 25, 20), 25);
    EXPECT_EQ(Positions(out), (std::vector<int64_t>{20, 30, 40}));

    EXPECT_EQ(buffer.Seek(5), 5);   // before Tell: emptied, no entry below the new fetch position
    EXPECT_EQ(buffer.GetAvailable(), 0);
    EXPECT_EQ(buffer.Tell(), 5);
    EXPECT_EQ(buffer.SidebandAt(100).mPosition, kPositionCurrent);
    (void)buffer.Fill(10, false, true);
    EXPECT_EQ(source.mReads.back(), (ReadCall{10, 5}));

    // A negative target is cut to 0, the counterpart of the cut at the total below.
    EXPECT_EQ(buffer.Seek(-4), 0);
    EXPECT_EQ(buffer.Seek(5000), 1000);   // cut to the total
    EXPECT_EQ(buffer.GetRemaining(), 0);

    EXPECT_EQ(buffer.Seek(0), 0);
    (void)buffer.Fill(20, false, true);
    EXPECT_EQ(buffer.Skip(5), 5);
    // Only 15 frames are still buffered, so the skip of 100 counts on from position 5 and leaves
    // the window empty.
    EXPECT_EQ(buffer.Skip(100), 105);   // past the buffered frames: a seek
    EXPECT_EQ(buffer.GetAvailable(), 0);
    // A negative skip moves nothing and just returns the current position.
    EXPECT_EQ(buffer.Skip(-3), 105);
}

TEST(CDataBufferSocketTest, CutEndAndShrinkDropFramesThatAreReadAgain)
{
    PatternSource source(1, 1000, true, 10);
    CDataBufferSocket buffer(source, 100, 1, 0, 2);
    (void)buffer.Fill(100, false, true);
    (void)buffer.Skip(40);
    buffer.CutEnd(950);   // the total becomes 50: buffered frames behind it go
    EXPECT_EQ(buffer.GetTotalLength(), 50);
    // The position is 40 and the new total 50, so of the 60 unread frames only 40 to 49 survive.
    EXPECT_EQ(buffer.GetAvailable(), 10);
    EXPECT_EQ(buffer.GetRemaining(), 10);
    // Entries from position 50 on went with their frames, which makes 40 the last one even for a
    // lookup far behind it.
    EXPECT_EQ(buffer.SidebandAt(1000).mPosition, 40);
    buffer.CutEnd(5000);
    EXPECT_EQ(buffer.GetTotalLength(), 0);
    EXPECT_EQ(buffer.GetAvailable(), 0);

    PatternSource again(1, 1000);
    CDataBufferSocket shrinking(again, 100, 1, 0, 3);
    (void)shrinking.Fill(80, false, true);
    EXPECT_EQ(shrinking.Shrink(100), 100);   // not smaller: nothing happens
    // A size of 0 is ignored like one that is too large; the return value is the capacity in
    // force.
    EXPECT_EQ(shrinking.Shrink(0), 100);
    EXPECT_EQ(shrinking.Shrink(30), 30);
    EXPECT_EQ(shrinking.GetAvailable(), 30);
    EXPECT_EQ(shrinking.Tell(), 0);
    EXPECT_TRUE(MatchesPattern(shrinking.PeekAt(0), 0, 30, 1));
    // The guard now starts where frame 30 was stored, so shrinking has to clear bytes that held
    // frame data.
    const uint8_t* guard = shrinking.GetStorage() + 30;
    EXPECT_EQ(std::vector<uint8_t>(guard, guard + 3), std::vector<uint8_t>(3, 0));
    (void)shrinking.Skip(30);
    (void)shrinking.Fill(10, false, true);
    EXPECT_EQ(again.mReads.back(), (ReadCall{10, 30}));   // the dropped frames come again
    EXPECT_TRUE(MatchesPattern(shrinking.PeekAt(0), 30, 10, 1));
}

TEST(CDataBufferSocketTest, RefusalsAndSourcesWithoutALength)
{
    PatternSource unknown(1, 100, false);
    CDataBufferSocket buffer(unknown, 10, 1, 0, 0);
    // With no length to subtract from, the remaining count is reported as the largest 32-bit
    // signed value.
    EXPECT_EQ(buffer.GetRemaining(), 2147483647);
    // Cutting the end needs a known total, so it is refused for this source.
    EXPECT_EQ(DataStatusOf([&] { buffer.CutEnd(1); }), -39);
    EXPECT_EQ(DataStatusOf([&] { CDataBufferSocket b(unknown, 10, 0, 0, 0); }), -50);
    EXPECT_EQ(DataStatusOf([&] { CDataBufferSocket b(unknown, -1, 1, 0, 0); }), -50);
    EXPECT_EQ(DataStatusOf([&] { CDataBufferSocket b(unknown, 10, 1, 0, -1); }), -50);
    PatternSource failing(1, 100);
    // Reads are counted from 0, so the very first one fails and its error comes out of Fill
    // unchanged.
    failing.mFailAt = 0;
    CDataBufferSocket f(failing, 10, 1, 0, 0);
    EXPECT_EQ(DataStatusOf([&] { (void)f.Fill(5, false, false); }), -36);
}

// Random operations against a plain model of the stream position, over a pattern source whose length is
// known or not: PeekAt(i) is pattern[Tell + i], GetAvailable and GetRemaining agree, the guard stays zero.
TEST(CDataBufferSocketTest, RandomOperationsMatchAPlainModel)
{
    for (const bool known : {true, false}) {
        // Fixed seeds make a failing operation number repeatable.
        std::mt19937 rng(known ? 12345 : 54321);
        const int64_t length = 5000;
        const int32_t fs = 3;
        const int64_t guardFrames = 4;
        PatternSource source(fs, length, known);
        CDataBufferSocket buffer(source, 64, 8, 3, guardFrames);
        int64_t tell = 0;
        for (int op = 0; op < 6000; ++op) {
            SCOPED_TRACE(op);
            const int kind = int(rng() % 6);
            if (kind <= 1) {
                const int64_t n = rng() % 200;
                const bool growth = rng() % 2, exact = rng() % 2;
                // Both values are taken before the call because Fill can change them, and the
                // expected result depends on the old ones.
                const int64_t capacityBefore = buffer.GetCapacity();
                const int64_t availableBefore = buffer.GetAvailable();
                const int64_t result = buffer.Fill(n, growth, exact);
                // The model: n, cut to what the source holds (when it says) and, without growth, to the window.
                int64_t expected = n;
                // A request that the buffered frames already cover returns n, without any cut.
                if (availableBefore < n) {
                    if (known)
                        expected = std::min(expected, length - tell);
                    if (!growth && expected > capacityBefore)
                        expected = capacityBefore;
                }
                EXPECT_EQ(result, expected);
                // Without a known length Fill returns the full count even past the end of the
                // data, so what really arrived is bounded separately. The bound is negative once
                // the position has passed the end, and then holds trivially.
                EXPECT_GE(buffer.GetAvailable(), std::min(expected, length - tell));
            } else if (kind == 2) {
                const int64_t n = int64_t(rng() % 100) - 10;
                const int64_t r = buffer.Skip(n);
                if (n > 0)
                    tell = known ? std::min(tell + n, length) : tell + n;
                EXPECT_EQ(r, tell);
            } else if (kind == 3) {
                // Targets run from -100 to 5299, so both ends of the stream are overshot.
                const int64_t p = int64_t(rng() % (length + 400)) - 100;
                tell = std::max<int64_t>(p, 0);
                if (known)
                    tell = std::min(tell, length);
                EXPECT_EQ(buffer.Seek(p), tell);
            } else if (kind == 4 && rng() % 8 == 0) {
                const int64_t n = 1 + rng() % 100;
                const int64_t before = buffer.GetCapacity();
                EXPECT_EQ(buffer.Shrink(n), n < before ? n : before);
            } else {
                const int64_t avail = buffer.GetAvailable();
                // An empty window would make the remainder a division by zero.
                const int64_t i = avail > 0 ? int64_t(rng() % avail) : 0;
                if (avail > 0) {
                    ASSERT_NE(buffer.PeekAt(i), nullptr);
                    EXPECT_TRUE(MatchesPattern(buffer.PeekAt(i), tell + i, 1, fs));
                }
                EXPECT_EQ(buffer.PeekAt(avail), nullptr);
            }
            ASSERT_EQ(buffer.Tell(), tell);
            if (known)
                ASSERT_EQ(buffer.GetRemaining(), length - tell);
            else
                ASSERT_EQ(buffer.GetRemaining(), 2147483647);
            ASSERT_LE(buffer.GetAvailable(), buffer.GetCapacity());
            ASSERT_LE(buffer.GetAvailable(), std::max<int64_t>(0, length - tell));
            if (buffer.GetAvailable() > 0) {
                ASSERT_TRUE(MatchesPattern(buffer.PeekAt(0), tell, buffer.GetAvailable(), fs));
            }
            // Fill may grow the window and Shrink may reduce it, so the guard is located afresh
            // after every operation.
            const uint8_t* guard = buffer.GetStorage() + buffer.GetCapacity() * fs;
            for (int64_t b = 0; b < guardFrames * fs; ++b)
                ASSERT_EQ(guard[b], 0);
        }
    }
}
