/*
 * Checks which windows of a source CLowLatencyWindowedCache wants, loads and keeps. The
 * RecordingSource logs the reads that reach it, so a cache hit shows as a read that is missing
 * from the log. Most of the tests switch the feed thread off, which makes the order of loads
 * exact; the last one leaves it on and has to poll, since windows then arrive from a second
 * thread.
 */
#include "datasockets/CLowLatencyWindowedCache.h"

#include "DataTestSupport.h"
#include "SocketTestSupport.h"

#include "foundation/LXThreadSet.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

// A pattern source of a given length that records its reads from any thread. It may deliver less than it
// says it holds.
class RecordingSource : public CDataPullSocket {
public:
    // A negative holds means that the source really has as much as its length says.
    RecordingSource(int64_t length, bool lengthKnown = true, int64_t holds = -1)
        : CDataPullSocket(2), mLength(length), mKnown(lengthKnown), mHolds(holds < 0 ? length : holds)
    {
    }
    int64_t Read(void* buffer, int64_t frames, int64_t position) override
    {
        {
            // The feed thread and the test's thread can both be reading, so the log is locked, but
            // just for the push; the bytes are produced outside the lock.
            std::lock_guard<std::mutex> hold(mMutex);
            mReads.push_back({frames, position});
        }
        // Clips against what the source holds, not against the length it reports, which is how a
        // source that falls short is played.
        const int64_t n = std::max<int64_t>(0, std::min(frames, mHolds - position));
        auto* out = static_cast<uint8_t*>(buffer);
        for (int64_t i = 0; i < n; ++i)
            for (int b = 0; b < 2; ++b)
                out[i * 2 + b] = PatternByte(position + i, b);
        return n;
    }
    int64_t GetLength() override { return mKnown ? mLength : kPositionCurrent; }
    std::vector<ReadCall> Reads()
    {
        // Returns a copy made under the lock, so a test can walk through it while the feed thread
        // goes on reading.
        std::lock_guard<std::mutex> hold(mMutex);
        return mReads;
    }

private:
    std::mutex mMutex;
    std::vector<ReadCall> mReads;
    int64_t mLength;
    bool mKnown;
    int64_t mHolds;
};

// Polls every 2 ms until the condition holds or the time is up. The condition is tried before the
// clock is looked at, so it runs at least once.
template <class F> bool Within(int64_t ms, F&& condition)
{
    const LXTime deadline = InMs(ms);
    while (!condition()) {
        if (LXTime::Now() > deadline)
            return false;
        LXSleepMilliseconds(2);
    }
    return true;
}

}   // namespace

TEST(CLowLatencyWindowedCacheTest, WantedRangesFollowThePosition)
{
    CCountedPtr<RecordingSource> source(new RecordingSource(8000));
    CLowLatencyWindowedCache cache(*source, false, true, 8, 4, 1000);
    CLowLatencyWindowedCache centered(*source, true, true, 8, 4, 1000);
    std::vector<uint8_t> out(20);
    EXPECT_EQ(cache.Read(out.data(), 1, 2500), 1);
    EXPECT_EQ(centered.Read(out.data(), 1, 2500), 1);
    int32_t lo = -1, hi = -1;
    // After the read the position is 2501, in window 2. With a span of 4 the plain cache wants
    // windows 2 to 5, as hi is one past the last; the centered one starts two windows earlier and
    // wants 0 to 3.
    cache.GetWantedRangeNow(lo, hi);
    EXPECT_EQ(lo, 2);
    EXPECT_EQ(hi, 6);
    centered.GetWantedRangeNow(lo, hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 4);
    EXPECT_EQ(cache.GetPosition(), 2501);
}

TEST(CLowLatencyWindowedCacheTest, ReadsLoadTheirWindowsWithoutPrefetch)
{
    CCountedPtr<RecordingSource> source(new RecordingSource(6500));
    CLowLatencyWindowedCache cache(*source, false, true, 8, 4, 1000);
    std::vector<uint8_t> out(2 * 3000);
    // Frames 500 to 3499 touch windows 0 to 3. Whole windows are loaded from their starts, so 3000
    // frames cost four reads of 1000.
    EXPECT_EQ(cache.Read(out.data(), 3000, 500), 3000);
    EXPECT_TRUE(MatchesPattern(out.data(), 500, 3000, 2));
    EXPECT_EQ(source->Reads(), (std::vector<ReadCall>{{1000, 0}, {1000, 1000}, {1000, 2000}, {1000, 3000}}));
    // Goes on at 3500 and ends at 4499. Window 3 is still held, so window 4 accounts for the one
    // extra read.
    EXPECT_EQ(cache.Read(out.data(), 1000, kPositionCurrent), 1000);   // windows 3 and 4
    EXPECT_EQ(source->Reads().size(), 5u);
    EXPECT_EQ(cache.Read(out.data(), 1000, 6200), 300);   // the last window holds only 500 frames
    EXPECT_EQ(source->Reads().back(), (ReadCall{500, 6000}));
    EXPECT_TRUE(MatchesPattern(out.data(), 6200, 300, 2));
    EXPECT_EQ(cache.Read(out.data(), 10, 6500), 0);

    // A source that holds less than it says: the rest of its window reads as zeros.
    CCountedPtr<RecordingSource> shortSource(new RecordingSource(2000, true, 1500));
    CLowLatencyWindowedCache shortCache(*shortSource, false, true, 4, 2, 1000);
    // Window 1 gets 500 of its 1000 frames. The read still reports 200 frames: 1400 to 1499 carry
    // the pattern, and the 100 after them, bytes 200 to 399 of the buffer, are zeros.
    EXPECT_EQ(shortCache.Read(out.data(), 200, 1400), 200);
    EXPECT_TRUE(MatchesPattern(out.data(), 1400, 100, 2));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 200, out.begin() + 400), std::vector<uint8_t>(200, 0));
}

TEST(CLowLatencyWindowedCacheTest, RefusalsAndSourcesWithoutALength)
{
    CCountedPtr<RecordingSource> unknown(new RecordingSource(5000, false));
    CLowLatencyWindowedCache cache(*unknown, false, true, 8, 4, 1000);
    std::vector<uint8_t> out(100);
    // Without a length the cache delivers nothing and does not ask the source. A negative position
    // is still an error and not an empty read.
    EXPECT_EQ(cache.Read(out.data(), 10, 0), 0);
    EXPECT_TRUE(unknown->Reads().empty());
    EXPECT_EQ(DataStatusOf([&] { (void)cache.Read(out.data(), 10, -1); }), -50);
    struct Case {
        const char* name;
        int32_t windows, span;
        int64_t frames;
    };
    // Each row breaks one rule and keeps the others: 2000 windows leave room for a span of 1025,
    // so the limit on the span itself is what refuses it.
    const Case cases[] = {
        {"span above 1024", 2000, 1025, 10}, {"span equal to the window count", 8, 8, 10},
        {"negative span", 8, -1, 10},        {"window frames 0", 8, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DataStatusOf([&] { CLowLatencyWindowedCache bad(*unknown, false, false, c.windows, c.span, c.frames); }),
                  -50);
    }
    // Every slot holds a wanted window or was just used: nothing can be given up.
    CCountedPtr<RecordingSource> source(new RecordingSource(10000));
    CLowLatencyWindowedCache tight(*source, false, true, 2, 1, 1000);
    EXPECT_EQ(tight.Read(out.data(), 1, 0), 1);
    EXPECT_EQ(tight.Read(out.data(), 1, 1000), 1);
    // Windows 0 and 1 fill both slots, so window 5 can be served only if one of them is given up.
    EXPECT_EQ(tight.Read(out.data(), 1, 5000), 1);   // the oldest slot outside the range goes
}

TEST(CLowLatencyWindowedCacheTest, TheFeedThreadLoadsTheWantedWindowsAhead)
{
    const int before = LXGetAllThreads()->GetCount();
    {
        // The inner scope ends the cache before the thread count is checked again. The cache is
        // declared after the source and so is destroyed first.
        CCountedPtr<RecordingSource> source(new RecordingSource(6000));
        CLowLatencyWindowedCache cache(*source, false, false, 8, 4, 1000);
        std::vector<uint8_t> out(2 * 1000);
        EXPECT_EQ(cache.Read(out.data(), 10, 2500), 10);
        // Windows 2 to 5 arrive: 2 from the read, the rest from the feed thread.
        EXPECT_TRUE(Within(10000, [&] {
            std::vector<int64_t> windows;
            for (const ReadCall& r : source->Reads())
                windows.push_back(r.position / 1000);
            // Two threads load windows, so the order is open and the list is sorted. Comparing the
            // full list also shows that no window was loaded twice.
            std::sort(windows.begin(), windows.end());
            return windows == std::vector<int64_t>{2, 3, 4, 5};
        }));
        const size_t reads = source->Reads().size();
        // These reads stay inside windows 2 to 5, and 2999 crosses from window 2 into 3. Moving
        // the position asks for nothing new, because window 5 is the last of the 6000 frames.
        for (const int64_t at : {2000, 2999, 3500, 5990, 4000})
            EXPECT_EQ(cache.Read(out.data(), 10, at), 10);
        EXPECT_TRUE(MatchesPattern(out.data(), 4000, 10, 2));
        EXPECT_EQ(source->Reads().size(), reads);
        EXPECT_GT(LXGetAllThreads()->GetCount(), before);
    }
    // The destructor stopped its thread.
    EXPECT_TRUE(Within(10000, [&] { return LXGetAllThreads()->GetCount() <= before; }));
}
