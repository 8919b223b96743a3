#include "rpc/kinoport/CSubprocessRunLoop.h"

#include "foundation/LException.h"

#include <CoreFoundation/CFRunLoop.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(CSubprocessAnyThreadRunLoopTest, WakeBeforeRunIsRemembered)
{
    CSubprocessAnyThreadRunLoop loop;
    loop.WakeRunLoop();
    auto done = std::async(std::launch::async, [&] { loop.RunLoop(); });
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(CSubprocessAnyThreadRunLoopTest, WakeFromAnotherThreadEndsTheWait)
{
    CSubprocessAnyThreadRunLoop loop;
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        loop.RunLoop();
        returned = true;
    });
    std::this_thread::sleep_for(50ms);   // give the waiter a chance to block first
    EXPECT_FALSE(returned);
    loop.WakeRunLoop();
    waiter.join();
    EXPECT_TRUE(returned);
}

TEST(CSubprocessCFRunLoopTest, RepeatingYieldTimerOnTheCurrentLoop)
{
    TCFType<CFRunLoopTimerRef> timer;
    {
        CSubprocessCFRunLoop loop;
        EXPECT_EQ(loop.GetRunLoop(), CFRunLoopGetCurrent());
        timer.Assign(loop.GetTimer());
        ASSERT_TRUE(timer);
        EXPECT_TRUE(CFRunLoopTimerDoesRepeat(timer));
        EXPECT_DOUBLE_EQ(CFRunLoopTimerGetInterval(timer), 0.1);
        EXPECT_TRUE(CFRunLoopContainsTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes));
        EXPECT_TRUE(CFRunLoopTimerIsValid(timer));
    }
    // Destroying the run-loop object takes its timer off the loop.
    EXPECT_FALSE(CFRunLoopTimerIsValid(timer));
    EXPECT_FALSE(CFRunLoopContainsTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopCommonModes));
}

TEST(CSubprocessCFRunLoopTest, RunOnAnotherThreadThrowsBadParameter)
{
    CSubprocessCFRunLoop loop;   // serves this thread's loop
    int code = 0;
    std::thread other([&] {
        try {
            loop.RunLoop();
        } catch (const LException& e) {
            code = e.GetCode();
        }
    });
    other.join();
    EXPECT_EQ(code, -50);
}

// The main thread sits in its CoreFoundation loop; a wake from another thread reaches it only through the
// yield timer, which is where queued main-thread work runs.
TEST(CSubprocessCFRunLoopTest, WakeFromAnotherThreadStopsTheMainLoop)
{
    CSubprocessCFRunLoop loop;
    std::atomic<bool> woke{false};
    std::thread waker([&] {
        std::this_thread::sleep_for(100ms);
        loop.WakeRunLoop();   // returns once the main thread has stopped its loop
        woke = true;
    });
    const auto start = std::chrono::steady_clock::now();
    // A guard: should the wake never arrive, a one-shot timer ends the loop after 10 s.
    CFRunLoopTimerContext context = {0, nullptr, nullptr, nullptr, nullptr};
    TCFType<CFRunLoopTimerRef> guard(CFRunLoopTimerCreate(
        kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + 10, 0, 0, 0,
        [](CFRunLoopTimerRef, void*) { CFRunLoopStop(CFRunLoopGetCurrent()); }, &context));
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), guard, kCFRunLoopCommonModes);
    loop.RunLoop();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    CFRunLoopTimerInvalidate(guard);
    waker.join();
    EXPECT_TRUE(woke);
    EXPECT_LT(elapsed, 5s);
}

}   // namespace
