#include "rpc/kinoport/CSubprocessRunLoop.h"

#include "rpc/link/CSmartTransport.h"
#include "rpc/link/tests/LinkTestProcess.h"

#include "rpc/MxMethod.h"

#include "foundation/LException.h"
#include "foundation/LXMainThreadSwitcher.h"
#include "foundation/LXThread.h"
#include "foundation/LXThreadRunner.h"

#include <CoreFoundation/CFRunLoop.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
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

/// A one-shot timer that stops the current loop after the given time, should the test's own stop never come.
class LoopGuard {
public:
    explicit LoopGuard(CFTimeInterval seconds)
    {
        CFRunLoopTimerContext context = {0, nullptr, nullptr, nullptr, nullptr};
        mTimer.Adopt(CFRunLoopTimerCreate(
            kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + seconds, 0, 0, 0,
            [](CFRunLoopTimerRef, void*) { CFRunLoopStop(CFRunLoopGetCurrent()); }, &context));
        CFRunLoopAddTimer(CFRunLoopGetCurrent(), mTimer, kCFRunLoopCommonModes);
    }
    ~LoopGuard() { CFRunLoopTimerInvalidate(mTimer); }

private:
    TCFType<CFRunLoopTimerRef> mTimer;
};

int64_t Median(std::vector<int64_t> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Work posted for the main thread while it waits in its CoreFoundation loop runs at once, not at the
// next 0.1 s yield: the posting wakes the loop.
TEST(CSubprocessCFRunLoopTest, PostedWorkWakesTheMainLoopAtOnce)
{
    CSubprocessCFRunLoop loop;
    ASSERT_TRUE(loop.GetWakeSource());
    struct Item : LXMainThreadSwitcher {
        int Perform() override { return LXIsMainThread() ? 1 : 0; }
    };
    struct Stop : LXMainThreadSwitcher {
        int Perform() override
        {
            CFRunLoopStop(CFRunLoopGetCurrent());
            return 0;
        }
    };
    struct Poster : LXThreadRunner {
        std::vector<int64_t>* times;
        std::atomic<int>* onMain;
        void Run() override
        {
            for (int i = 0; i < 12; ++i) {
                LXSleepMilliseconds(uint32_t(3 + 7 * i % 23));   // posts land at varied points of the timer
                const auto start = std::chrono::steady_clock::now();
                Item item;
                *onMain += item.Run(false);
                times->push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start).count());
            }
            Stop stop;
            (void)stop.Run(false);
        }
    };
    std::vector<int64_t> times;
    std::atomic<int> onMain{0};
    auto* poster = new Poster;
    poster->times = &times;
    poster->onMain = &onMain;
    LoopGuard guard(20);
    const int posterID = poster->GetThread()->GetID();
    poster->Start();
    loop.RunLoop();
    // The poster may still be ending when the loop stops; it is gone and joined before the test ends.
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (LXFindThread(posterID) && std::chrono::steady_clock::now() < gone)
        LXSleepMilliseconds(2);
    EXPECT_EQ(LXFindThread(posterID), nullptr);
    LXJoinFinishedThreads();
    ASSERT_EQ(times.size(), 12u);
    EXPECT_EQ(onMain.load(), 12);
    // Waiting for the timer would make them 50 ms on average and up to 100 ms.
    EXPECT_LT(Median(times), 15);
    EXPECT_LT(*std::max_element(times.begin(), times.end()), 60);
}

// A call that the peer asked to be served on this process's main thread (serving mode 1) is answered at
// once while the main thread waits in its CoreFoundation loop.
std::atomic<int> sPeerFailures{-1};
bool LinkPeerServedOnMain() { return LXIsMainThread(); }
void LinkPeerFinish(int failures)
{
    sPeerFailures = failures;
    CFRunLoopStop(CFRunLoopGetCurrent());   // served on the main thread: ends the test's loop
}
const MxMethodRow kLinkPeerRows[] = {
    MxServe<&LinkPeerServedOnMain>(kMxStatic, "LinkPeer::ServedOnMain", {"bool"}),
    MxServe<&LinkPeerFinish>(kMxStatic, "LinkPeer::Finish", {"void", "int"}),
};
const bool kLinkPeerRegistered = MxRegisterMethods(kLinkPeerRows);

TEST(CSubprocessCFRunLoopTest, MainThreadServedCallsAnswerWhileTheLoopWaits)
{
    ASSERT_TRUE(kLinkPeerRegistered);
    const std::string name = "com.kinoport.runlooptest." + std::to_string(getpid());
    CSubprocessCFRunLoop loop;
    sPeerFailures = -1;
    auto transport = std::make_unique<CSmartTransport>(
        true, CNetworkAddress(("$Mach:[" + name + "]").c_str()), false, MxListLocalModules(), 50000000,
        45000000000LL);
    LinkTestProcess client({"client", name, "1", "timedcalls"});
    {
        LoopGuard guard(30);
        loop.RunLoop();   // until the client's Finish, served here, stops it
    }
    ASSERT_TRUE(client.WaitForLine("exiting 0", 20000)) << client.Output();
    EXPECT_EQ(sPeerFailures.load(), 0);
    int64_t median = -1, slowest = -1;
    for (const std::string& line : client.Lines())
        (void)std::sscanf(line.c_str(), "median %" SCNd64 " slowest %" SCNd64, &median, &slowest);
    ASSERT_GE(median, 0) << client.Output();
    EXPECT_LT(median, 15) << client.Output();
    EXPECT_LT(slowest, 60) << client.Output();
    EXPECT_EQ(client.Wait(20000), 0) << client.Output();
    transport.reset();
}

}   // namespace
