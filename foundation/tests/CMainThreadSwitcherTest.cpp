/*
 * Checks that a CMainThreadSwitcher does its work on the main thread, whether Run is called there,
 * called synchronously from a worker or posted with a delay. Probe records where and when Perform
 * ran and counts its own destruction. In the worker and delayed cases the test has to pump the
 * main run loop through RunMainLoopUntil, because that is where the work is delivered.
 */
#include "LXTestSupport.h"

#include "foundation/CMainThreadSwitcher.h"

#include <DarwinPthread.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdexcept>

namespace {

class Probe : public CMainThreadSwitcher {
public:
    Probe(std::atomic<int>* deleted = nullptr, bool fail = false) : mDeleted(deleted), mFail(fail) {}
    ~Probe() override
    {
        if (mDeleted)
            ++*mDeleted;
    }
    int Perform() override
    {
        onMain = pthread_main_np() == 1;
        performedAt = LXCurrentTime();
        if (mFail)
            throw std::runtime_error("no");
        return 42;
    }
    std::atomic<bool> onMain{false};
    std::atomic<int64_t> performedAt{0};

private:
    std::atomic<int>* mDeleted;
    bool mFail;
};

// Runs the main run loop until the predicate holds or the milliseconds pass.
template <class P> bool RunMainLoopUntil(P done, int64_t ms = 5000)
{
    const LXTime deadline = InMs(ms);
    while (!done()) {
        if (LXCurrentTime() > deadline)
            return false;
        // Runs in 10 ms slices, so the predicate and the deadline are looked at again even when
        // nothing arrives.
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false);
    }
    return true;
}

struct Call {
    CMainThreadSwitcher* switcher;
    // Neither 42 nor -1, so a result that was never stored cannot pass for either outcome.
    std::atomic<int> result{-1000};
    std::atomic<bool> finished{false};
};

void* CallSynchronously(void* p)
{
    auto* call = static_cast<Call*>(p);
    call->result = call->switcher->Run(false, 0.0);
    call->finished = true;
    return nullptr;
}

}   // namespace

TEST(CMainThreadSwitcherTest, SynchronousOnTheMainThreadRunsAtOnce)
{
    Probe probe;
    EXPECT_EQ(probe.Run(false, 0.0), 42);
    EXPECT_TRUE(probe.onMain.load());
}

TEST(CMainThreadSwitcherTest, SynchronousFromAWorkerRunsOnTheMainRunLoop)
{
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "throws" : "returns");
        Probe probe(nullptr, fail);
        Call call{&probe};
        pthread_t worker;
        ASSERT_EQ(pthread_create(&worker, nullptr, CallSynchronously, &call), 0);
        // Pump before joining: a join here would block the very loop the worker's Run is waiting
        // for.
        EXPECT_TRUE(RunMainLoopUntil([&] { return call.finished.load(); }));
        pthread_join(worker, nullptr);
        EXPECT_EQ(call.result.load(), fail ? -1 : 42);
        EXPECT_TRUE(probe.onMain.load());
    }
}

TEST(CMainThreadSwitcherTest, AsynchronousDeletesItselfAfterTheDelay)
{
    // Long enough that a post which waits out the delay is told apart from scheduling noise.
    constexpr int64_t kDelay = 1000000000;
    std::atomic<int> deleted{0};
    // Not deleted here, since the asynchronous run destroys it; the pointer is stale once the loop
    // has run.
    auto* probe = new Probe(&deleted);
    const LXTime posted = LXCurrentTime();
    EXPECT_EQ(probe->Run(true, kDelay / 1e9), 0);
    EXPECT_LT(LXCurrentTime() - posted, kDelay);   // posting does not wait for the delay
    EXPECT_EQ(deleted.load(), 0);
    ASSERT_TRUE(RunMainLoopUntil([&] { return deleted.load() == 1; }, (kDelay + kLooseLateBound) / 1000000));
    const int64_t waited = LXCurrentTime() - posted;
    // A timer may fire up to 50 ms early, so 950 ms still passes.
    EXPECT_GE(waited, kDelay - 50000000);
    EXPECT_LT(waited, kDelay + kLooseLateBound);
}
