/*
 * Drives run loops with timers and sources and checks when each run returns and with which result.
 * Several tests add work or stop the main loop from a second thread, while others change a timer
 * from inside its own callback. Callbacks report through pointers to local variables, so a timer
 * or source must be finished or invalidated before those variables go out of scope. Runs meant to
 * end early get limits of several seconds, so a lost wake-up shows up as a timeout result instead
 * of a hang. An empty mode ends a run at once, so leftovers from one test could change the next.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Keeps a mode from being empty, so a run waits instead of finishing at once.
struct KeepAlive {
    CFRunLoopSourceRef source;
    CFRunLoopRef loop;
    explicit KeepAlive(CFRunLoopRef rl) : loop(rl)
    {
        // The zeroed context has no perform callback; the source does no work and only occupies
        // the mode.
        CFRunLoopSourceContext context{};
        source = CFRunLoopSourceCreate(nullptr, 0, &context);
        CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
    }
    ~KeepAlive()
    {
        // Invalidating takes the source out of the loop, and the release then drops the creation
        // reference. Without the first step the mode would stay occupied, and later runs that
        // expect to finish would time out.
        CFRunLoopSourceInvalidate(source);
        CFRelease(source);
    }
};

// Shared between a timer callback and the test body. The time point is not atomic, so it is read
// only after the run has returned.
struct Firing {
    std::atomic<int> count{0};
    std::atomic<bool> onMainThread{true};
    Clock::time_point at{};
    int stopAfter = 1;
};

void CountAndStop(CFRunLoopTimerRef, void* info)
{
    Firing* f = static_cast<Firing*>(info);
    f->at = Clock::now();
    if (CFRunLoopGetCurrent() != CFRunLoopGetMain())
        f->onMainThread = false;
    // Stopping from inside the callback makes the surrounding run return with the stopped result.
    // With the default limit of 1, the first firing does so.
    if (++f->count >= f->stopAfter)
        CFRunLoopStop(CFRunLoopGetCurrent());
}

TEST(CFRunLoopTest, OneShotTimerAddedFromAnotherThreadFiresPromptly)
{
    // The loop may start before the other thread has added its timer; without this source it would
    // find the mode empty and finish.
    KeepAlive keep(CFRunLoopGetMain());
    Firing firing;
    Clock::time_point added{};
    std::thread adder([&] {
        CFRunLoopTimerContext context{0, &firing, nullptr, nullptr, nullptr};
        CFRunLoopTimerRef t = CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() + 0.02, 0, 0, 0, CountAndStop,
                                                   &context);
        added = Clock::now();
        CFRunLoopAddTimer(CFRunLoopGetMain(), t, kCFRunLoopDefaultMode);
        // The loop may already be waiting, so it is told to look at its timers again.
        CFRunLoopWakeUp(CFRunLoopGetMain());
        CFRelease(t);   // the loop owns it now
    });
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5.0, false), kCFRunLoopRunStopped);
    // Joining first makes the other thread's write to the start time visible here.
    adder.join();
    EXPECT_EQ(firing.count, 1);
    EXPECT_TRUE(firing.onMainThread);
    EXPECT_LT(firing.at - added, std::chrono::milliseconds(500));
    // The timer is due 20 ms after its creation, but the start time is taken slightly later and
    // from another clock, so 15 ms is accepted.
    EXPECT_GE(firing.at - added, std::chrono::milliseconds(15));
    // A one-shot timer leaves the loop after firing: the mode is empty again but for the keep-alive.
    EXPECT_EQ(CFRunLoopGetNextTimerFireDate(CFRunLoopGetMain(), kCFRunLoopDefaultMode), 0);
}

TEST(CFRunLoopTest, RepeatingTimerFiresTenTimesASecond)
{
    Firing firing;
    // Out of reach within the run, so the callback does not stop the loop and the time limit ends
    // it.
    firing.stopAfter = 1000;
    CFRunLoopTimerContext context{0, &firing, nullptr, nullptr, nullptr};
    CFRunLoopTimerRef t = CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() + 0.1, 0.1, 0, 0, CountAndStop,
                                               &context);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), t, kCFRunLoopCommonModes);
    EXPECT_TRUE(CFRunLoopTimerDoesRepeat(t));
    // Firings are due at 0.1, 0.2 and so on up to 1.0 s, which makes ten, and the limit lies half
    // an interval after the last. The bounds of 8 and 11 leave room for scheduling delays.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.05, false), kCFRunLoopRunTimedOut);
    EXPECT_GE(firing.count, 8);
    EXPECT_LE(firing.count, 11);
    CFRunLoopTimerInvalidate(t);
    EXPECT_FALSE(CFRunLoopTimerIsValid(t));
    EXPECT_EQ(CFGetRetainCount(t), 1);   // the loop let go
    CFRelease(t);
    // With the timer gone nothing is left in the mode, so the run returns without using its
    // second.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, false), kCFRunLoopRunFinished);
}

TEST(CFRunLoopTest, StopAndWakeUpFromAnotherThread)
{
    KeepAlive keep(CFRunLoopGetMain());
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));   // let the loop start waiting
        CFRunLoopStop(CFRunLoopGetMain());
    });
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10.0, false), kCFRunLoopRunStopped);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    stopper.join();

    // A source signalled and woken from another thread is performed on the loop's thread.
    struct Perform {
        std::atomic<int> count{0};
        std::thread::id thread;
    } performed;
    CFRunLoopSourceContext context{};
    context.info = &performed;
    context.perform = [](void* info) {
        auto* p = static_cast<Perform*>(info);
        p->thread = std::this_thread::get_id();
        ++p->count;
    };
    CFRunLoopSourceRef source = CFRunLoopSourceCreate(nullptr, 0, &context);
    CFRunLoopAddSource(CFRunLoopGetMain(), source, kCFRunLoopDefaultMode);
    std::thread signaller([source] {
        CFRunLoopSourceSignal(source);
        CFRunLoopWakeUp(CFRunLoopGetMain());
    });
    // The last argument makes the run return after one source has been handled. A signal sent
    // before the run starts stays pending, so the order of the two threads does not matter.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10.0, true), kCFRunLoopRunHandledSource);
    signaller.join();
    EXPECT_EQ(performed.count, 1);
    EXPECT_EQ(performed.thread, std::this_thread::get_id());
    // The context points at a local variable, so the source leaves the loop before that variable
    // goes out of scope.
    CFRunLoopSourceInvalidate(source);
    EXPECT_FALSE(CFRunLoopContainsSource(CFRunLoopGetMain(), source, kCFRunLoopDefaultMode));
    CFRelease(source);
}

TEST(CFRunLoopTest, StopBeforeRunAndEmptyMode)
{
    KeepAlive keep(CFRunLoopGetCurrent());
    // A stop requested while nothing runs is kept for the next run, which returns at once. It is
    // used up by that run, so the second one lasts its full 0.05 s.
    CFRunLoopStop(CFRunLoopGetCurrent());
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10.0, false), kCFRunLoopRunStopped);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false), kCFRunLoopRunTimedOut);
    // The keep-alive source is in the default mode only, so this mode is empty.
    CFStringRef other = CFSTR("OtherMode");
    EXPECT_EQ(CFRunLoopRunInMode(other, 10.0, false), kCFRunLoopRunFinished);
}

TEST(CFRunLoopTest, WorkerThreadLoopRunsUntilStopped)
{
    std::atomic<CFRunLoopRef> loop{nullptr};
    std::atomic<int> fired{0};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        CFRunLoopRef rl = CFRunLoopGetCurrent();
        EXPECT_NE(rl, CFRunLoopGetMain());
        CFRunLoopTimerContext context{0, &fired, nullptr, nullptr, nullptr};
        CFRunLoopTimerRef t = CFRunLoopTimerCreate(
            nullptr, CFAbsoluteTimeGetCurrent(), 0.01, 0, 0,
            [](CFRunLoopTimerRef, void* info) { ++*static_cast<std::atomic<int>*>(info); }, &context);
        CFRunLoopAddTimer(rl, t, kCFRunLoopDefaultMode);
        CFRelease(t);
        // Published after the timer is in place, so the main thread cannot stop the loop before it
        // has something to run.
        loop = rl;
        CFRunLoopRun();
        returned = true;
    });
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    // Three firings prove that the worker's loop is really running, so the stop below reaches an
    // active run. The deadline bounds the wait.
    while ((!loop || fired < 3) && Clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GE(fired, 3);
    CFRunLoopStop(loop);
    worker.join();
    EXPECT_TRUE(returned);
}

TEST(CFRunLoopTest, CallbackInvalidatesOrReschedulesItsTimer)
{
    struct State {
        int count = 0;
    } state;
    CFRunLoopTimerContext context{0, &state, nullptr, nullptr, nullptr};
    CFRunLoopTimerRef t = CFRunLoopTimerCreate(
        nullptr, CFAbsoluteTimeGetCurrent(), 0.005, 0, 0,
        [](CFRunLoopTimerRef timer, void* info) {
            // The third firing removes the only timer, which empties the mode and ends the run
            // long before its limit.
            if (++static_cast<State*>(info)->count == 3)
                CFRunLoopTimerInvalidate(timer);
        },
        &context);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), t, kCFRunLoopDefaultMode);
    CFRelease(t);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5.0, false), kCFRunLoopRunFinished);
    EXPECT_EQ(state.count, 3);

    // A one-shot timer given a new date by its own callout fires again.
    state.count = 0;
    CFRunLoopTimerRef again = CFRunLoopTimerCreate(
        nullptr, CFAbsoluteTimeGetCurrent(), 0, 0, 0,
        [](CFRunLoopTimerRef timer, void* info) {
            // The first callout raises the count to 1 and sets a date 10 ms ahead. The second
            // reaches 2 and sets none, so the timer expires and the run finishes.
            if (++static_cast<State*>(info)->count < 2)
                CFRunLoopTimerSetNextFireDate(timer, CFAbsoluteTimeGetCurrent() + 0.01);
        },
        &context);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), again, kCFRunLoopDefaultMode);
    CFRelease(again);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5.0, false), kCFRunLoopRunFinished);
    EXPECT_EQ(state.count, 2);
}

}   // namespace
