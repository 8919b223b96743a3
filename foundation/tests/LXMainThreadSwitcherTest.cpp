#include "LXTestSupport.h"

#include "foundation/LXMainThreadSwitcher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <pthread.h>
#include <vector>

namespace {

// Records the order in which items run and whether they ran on the main thread.
struct Log {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::pair<int64_t, int64_t>> times;   // start and end of each item, in running order
    bool allOnMain = true;
    void Note(int id, LXTime start = 0)
    {
        std::lock_guard<std::mutex> g(mutex);
        order.push_back(id);
        times.emplace_back(int64_t(start), int64_t(LXCurrentTime()));
        allOnMain = allOnMain && LXIsMainThread();
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> g(mutex);
        return order.size();
    }
};

class Noting : public LXMainThreadSwitcher {
public:
    Noting(Log& log, int id, int64_t busyNs = 0) : mLog(log), mID(id), mBusy(busyNs) {}
    int Perform() override
    {
        const LXTime start = LXCurrentTime();
        const LXTime until = start + mBusy;
        while (LXCurrentTime() < until) {
        }
        mLog.Note(mID, start);
        return mID * 10;
    }

private:
    Log& mLog;
    int mID;
    int64_t mBusy;
};

}   // namespace

TEST(LXMainThreadSwitcherTest, SynchronousOnTheMainThreadRunsAtOnce)
{
    Log log;
    Noting item(log, 4);
    EXPECT_EQ(item.Run(false), 40);
    EXPECT_EQ(log.order, std::vector<int>{4});
}

TEST(LXMainThreadSwitcherTest, AsynchronousItemsRunMostRecentFirst)
{
    Log log;
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ((new Noting(log, i))->Run(true), 0);
    EXPECT_EQ(log.Size(), 0u);   // nothing runs until the main thread passes its scheduler
    LXYield();
    EXPECT_EQ(log.order, (std::vector<int>{3, 2, 1}));
}

TEST(LXMainThreadSwitcherTest, ItemsPostedByWorkersRunMostRecentFirst)
{
    Log log;
    LXSemaphore posted(0);
    std::vector<int> ids = {1, 2, 3};
    for (int id : ids) {
        LXSemaphore deleted(0);
        (new TestRunner([&log, &posted, id] {
            (new Noting(log, id))->Run(true);
            posted.Signal();
        }, &deleted))->Start();
        // Wait without draining: the block keeps the main thread's passes from running the items.
        LXMainThreadDrainBlock block(true);
        ASSERT_EQ(posted.Wait(InMs(5000)), 0);
        ASSERT_TRUE(WaitForSignal(deleted));
    }
    EXPECT_EQ(log.Size(), 0u);
    LXYield();
    EXPECT_EQ(log.order, (std::vector<int>{3, 2, 1}));
    EXPECT_TRUE(log.allOnMain);
}

TEST(LXMainThreadSwitcherTest, ADrainRunsAbout50msOfWork)
{
    Log log;
    for (int i = 0; i < 30; ++i)
        (new Noting(log, i, 5000000))->Run(true);
    const LXTime before = LXCurrentTime();
    LXYield();
    const int64_t took = LXCurrentTime() - before;
    const size_t first = log.Size();
    // The drain stops at the first item that ends 50 ms or more after it began: about 10 items of 5 ms
    // (fewer when this thread is preempted meanwhile, as on a loaded machine), never the whole queue.
    ASSERT_GE(first, 1u);
    EXPECT_LE(first, 11u);
    EXPECT_GE(took, 50000000);
    {
        std::lock_guard<std::mutex> g(log.mutex);
        const int64_t firstStart = log.times[0].first;
        EXPECT_GE(log.times[first - 1].second - int64_t(before), 50000000);   // the last one crossed 50 ms
        if (first >= 2) {
            EXPECT_LT(log.times[first - 2].second - firstStart, 50000000);    // the one before had not
        }
    }
    EXPECT_TRUE(WaitFor([&] { return log.Size() == 30; }));
    // The rest ran over later passes, still most recent first.
    ASSERT_EQ(log.order.size(), 30u);
    EXPECT_EQ(log.order.front(), 29);
    EXPECT_EQ(log.order.back(), 0);
}

TEST(LXMainThreadSwitcherTest, ADrainRunsAtLeastOneItem)
{
    Log log;
    for (int i = 0; i < 3; ++i)
        (new Noting(log, i, 60000000))->Run(true);
    LXYield();
    EXPECT_EQ(log.Size(), 1u);   // one item already exceeds the budget
    EXPECT_TRUE(WaitFor([&] { return log.Size() == 3; }));
}

TEST(LXMainThreadSwitcherTest, SynchronousFromAWorkerRunsOnTheMainThread)
{
    Log log;
    std::atomic<int> result{0};
    LXSemaphore deleted(0);
    (new TestRunner(
         [&] {
             Noting item(log, 7);
             result = item.Run(false);
         },
         &deleted))
        ->Start();
    // The main thread waits through the scheduler; the posting wakes it to drain.
    ASSERT_TRUE(WaitForSignal(deleted));
    EXPECT_EQ(result.load(), 70);
    EXPECT_EQ(log.order, std::vector<int>{7});
    EXPECT_TRUE(log.allOnMain);
}

TEST(LXMainThreadSwitcherTest, SynchronousFromAThreadOutsideTheSystem)
{
    Log log;
    struct Ctx {
        Log* log;
        int result;
    } ctx{&log, 0};
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void* p) -> void* {
            auto* c = static_cast<Ctx*>(p);
            Noting item(*c->log, 8);
            c->result = item.Run(false);
            return nullptr;
        },
        &ctx);
    ASSERT_TRUE(WaitFor([&] { return log.Size() == 1; }));
    pthread_join(t, nullptr);
    EXPECT_EQ(ctx.result, 80);
    EXPECT_TRUE(log.allOnMain);
}

TEST(LXMainThreadSwitcherTest, StoppedSynchronousPosterLeavesWithTheStop)
{
    Log log;
    LXSemaphore deleted(0);
    std::atomic<int> endCode{-1000};
    std::atomic<bool> entered{false};
    auto* runner = new TestRunner(
        [&] {
            entered = true;
            Noting item(log, 5);
            (void)item.Run(false);
        },
        &deleted, &endCode);
    LXThread* thread = runner->GetThread();
    {
        LXMainThreadDrainBlock block(true);   // the item stays queued
        runner->Start();
        ASSERT_TRUE(WaitFor([&] { return entered.load() && thread->GetState() == kLXThreadStopped; }));
        EXPECT_EQ(thread->Stop(6, true), 0);
    }
    EXPECT_TRUE(WaitForSignal(deleted));
    EXPECT_EQ(endCode.load(), 6);
    LXYield();
    EXPECT_EQ(log.Size(), 0u);   // its item left the queue with it
}

// Back-to-back synchronous items, each on the heap and deleted as soon as its Run returns, so that a
// main thread touching an item after its poster saw it done shows up (under the address sanitizer, or as
// a wrong result). Items shorter than a poster's wake-up and items much longer, from an LX thread, from
// an LX thread holding the exclusive group (which the main thread needs to run at all) and from a thread
// outside the system.
TEST(LXMainThreadSwitcherTest, RepeatedSynchronousItemsFromEachKindOfPoster)
{
    enum Poster { kLX, kLXExclusive, kOutside };
    struct Case {
        Poster poster;
        int64_t busyNs;
        int rounds;
    };
    const Case cases[] = {
        {kLX, 0, 300},       {kLX, 3000000, 4},       {kLXExclusive, 0, 100},
        {kLXExclusive, 3000000, 3}, {kOutside, 0, 300}, {kOutside, 3000000, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "poster " << int(c.poster) << ", busy " << c.busyNs);
        Log log;
        std::atomic<int> wrong{0};
        std::atomic<bool> finished{false};
        auto body = [&] {
            if (c.poster == kLXExclusive)
                (void)LXPushExclusiveGroup();
            for (int i = 0; i < c.rounds; ++i) {
                auto* item = new Noting(log, i + 1, c.busyNs);
                if (item->Run(false) != (i + 1) * 10)
                    ++wrong;
                delete item;
            }
            if (c.poster == kLXExclusive)
                (void)LXPopGroup();
            finished = true;
        };
        LXSemaphore deleted(0);
        pthread_t outside{};
        if (c.poster == kOutside) {
            pthread_create(
                &outside, nullptr,
                [](void* p) -> void* {
                    (*static_cast<decltype(body)*>(p))();
                    return nullptr;
                },
                &body);
        } else {
            (new TestRunner(body, &deleted))->Start();
        }
        ASSERT_TRUE(WaitFor([&] { return finished.load(); }, 20000));
        if (c.poster == kOutside)
            pthread_join(outside, nullptr);
        else
            ASSERT_TRUE(WaitForSignal(deleted));
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(log.Size(), size_t(c.rounds));
        EXPECT_TRUE(log.allOnMain);
    }
}

// Many synchronous hand-overs from LX threads while the main thread waits on a semaphore in slices of
// ten seconds. A wake-up posted after the main thread last looked at its queue but before it began to
// wait leaves it waiting with the item queued, and the poster with it, until the slice ends (a lone
// poster has nobody to wake the main thread again): a stall is a hand-over of eight seconds or more.
TEST(LXMainThreadSwitcherTest, ManyHandOversNeverStall)
{
    struct Counting : LXMainThreadSwitcher {
        Counting(std::atomic<int>& ran, std::atomic<int>& offMain) : mRan(ran), mOffMain(offMain) {}
        int Perform() override
        {
            if (!LXIsMainThread())
                ++mOffMain;
            return ++mRan;
        }
        std::atomic<int>& mRan;
        std::atomic<int>& mOffMain;
    };
    struct Case {
        int threads, each;
    };
    for (const Case& c : {Case{8, 12500}, Case{1, 20000}}) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads");
        std::atomic<int> ran{0}, offMain{0}, wrong{0}, stalls{0};
        LXSemaphore finished(0);
        for (int t = 0; t < c.threads; ++t)
            (new TestRunner(
                 [&] {
                     for (int i = 0; i < c.each; ++i) {
                         Counting item(ran, offMain);
                         const LXTime start = LXCurrentTime();
                         if (item.Run(false) <= 0)
                             ++wrong;
                         if (LXCurrentTime() - start >= 8000000000LL)
                             ++stalls;
                     }
                 },
                 &finished))
                ->Start();
        for (int ended = 0; ended < c.threads;)
            ended += finished.Wait(InMs(10000)) == 0;
        EXPECT_EQ(stalls.load(), 0);
        EXPECT_EQ(ran.load(), c.threads * c.each);
        EXPECT_EQ(offMain.load(), 0);
        EXPECT_EQ(wrong.load(), 0);
    }
}
