#include "LXTestSupport.h"

#include "foundation/LXAtomic.h"
#include "foundation/LXMutex.h"

#include <MacErrors.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <poll.h>
#include <thread>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Starts n runners with the same body and waits until all have been deleted.
bool RunAll(int n, const std::function<void(int)>& body, int64_t ms = 20000)
{
    LXSemaphore deleted(0);
    for (int i = 0; i < n; ++i)
        (new TestRunner([&body, i] { body(i); }, &deleted))->Start();
    for (int i = 0; i < n; ++i)
        if (deleted.Wait(InMs(ms)) != 0)
            return false;
    return true;
}

}   // namespace

TEST(LXThreadTest, RunsABodyAndDeletesItsRunner)
{
    LXSemaphore deleted(0);
    std::atomic<int> ran{0};
    auto* runner = new TestRunner([&] { ran = LXGetCurrentThreadID(); }, &deleted);
    const int id = runner->GetThread()->GetID();
    EXPECT_GE(id, 10);
    EXPECT_EQ(LXFindThread(id), runner->GetThread());
    EXPECT_EQ(runner->Start(), 0);
    ASSERT_TRUE(WaitForSignal(deleted));
    EXPECT_EQ(ran.load(), id);
    EXPECT_TRUE(WaitFor([&] { return LXFindThread(id) == nullptr; }));
}

TEST(LXThreadTest, MainThreadIsAdopted)
{
    EXPECT_TRUE(LXIsMainThread());
    EXPECT_EQ(LXGetCurrentThreadID(), 1);
    EXPECT_EQ(LXGetMainThread(), LXGetCurrentThread());
    EXPECT_EQ(LXGetMainThread()->GetGroup(), 2);
    EXPECT_EQ(LXInitialize(), 0);   // a second call changes nothing
    EXPECT_EQ(LXGetCurrentThreadID(), 1);
    int local = 0;
    EXPECT_EQ(LXIsOnCurrentStack(&local), 1);
    static int global = 0;
    EXPECT_EQ(LXIsOnCurrentStack(&global), 0);
}

TEST(LXThreadTest, FirstThreadsOfAProcessGetIds10And11)
{
    // A fresh process: no thread was created there before.
    EXPECT_EXIT(
        {
            auto* a = new TestRunner([] {});
            auto* b = new TestRunner([] {});
            const bool ok = a->GetThread()->GetID() == 10 && b->GetThread()->GetID() == 11;
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Run in a fresh process whose main thread never passes the scheduler (it only spins, never LX waits):
// 0 when finished threads were joined all the same, else the step that found one left over.
static int JoinsWithoutTheMainThreadsPasses()
{
    // Starts a thread that does nothing and waits until it is gone from the table and, as a kernel
    // task, has exited.
    auto runAndEnd = [] {
        std::atomic<pid_t> tid{0};
        auto* r = new TestRunner([&] { tid = pid_t(syscall(SYS_gettid)); });
        const int id = r->GetThread()->GetID();
        r->Start();
        const LXTime deadline = InMs(5000);
        for (;;) {
            const std::string task = "/proc/self/task/" + std::to_string(tid.load());
            if (tid.load() != 0 && LXFindThread(id) == nullptr && access(task.c_str(), F_OK) != 0)
                return true;
            if (LXCurrentTime() > deadline)
                return false;
        }
    };
    if (!runAndEnd() || LXThreadsAwaitingJoin() != 1)
        return 1;
    // A thread's end joins the exited one before it and leaves itself to be joined. The kernel may take
    // a task out of /proc a moment before the thread counts as joinable, so a few more rounds are
    // allowed; without the join at the end the count would only grow.
    bool endJoined = false;
    for (int tries = 0; tries < 50 && !endJoined; ++tries) {
        if (!runAndEnd())
            return 2;
        endJoined = LXThreadsAwaitingJoin() == 1;
        if (!endJoined)
            (void)LXLowSleepUntil(LXCurrentTime() + 10000000);
    }
    if (!endJoined)
        return 2;
    // Creating a thread joins the exited one (with the same allowance).
    for (int tries = 0; tries < 50; ++tries) {
        new TestRunner([] {});
        if (LXThreadsAwaitingJoin() == 0)
            return 0;
        (void)LXLowSleepUntil(LXCurrentTime() + 10000000);
    }
    return 3;
}

TEST(LXThreadTest, FinishedThreadsAreJoinedWithoutTheMainThreadsPasses)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "thread sanitizer builds join finished threads only in the main thread's passes";
#endif
    EXPECT_EXIT(std::_Exit(JoinsWithoutTheMainThreadsPasses()), testing::ExitedWithCode(0), "");
}

TEST(LXThreadTest, Group2AdmitsOneThreadAtATime)
{
    std::atomic<int> inside{0}, most{0};
    std::atomic<int> pushFailures{0};
    ASSERT_TRUE(RunAll(8, [&](int) {
        if (LXPushExclusiveGroup() != 0)
            ++pushFailures;
        for (int i = 0; i < 1000; ++i) {
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            --inside;
            LXYield();
        }
        LXPopGroup();
    }));
    EXPECT_EQ(pushFailures.load(), 0);
    EXPECT_EQ(most.load(), 1);
}

TEST(LXThreadTest, Group1ThreadsRunInParallel)
{
    std::atomic<int> arrived{0};
    std::atomic<int> metPartner{0};
    ASSERT_TRUE(RunAll(2, [&](int) {
        ++arrived;
        // Spin without passing the scheduler: only a thread running at the same time can arrive.
        const LXTime deadline = InMs(5000);
        while (arrived.load() < 2 && LXCurrentTime() < deadline) {
        }
        if (arrived.load() == 2)
            ++metPartner;
    }));
    EXPECT_EQ(metPartner.load(), 2);
}

TEST(LXThreadTest, Group2WaitsWhileTheMainThreadRuns)
{
    std::atomic<int> state{0};
    LXSemaphore done(0), deleted(0);
    auto* runner = new TestRunner(
        [&] {
            state = 1;
            LXPushExclusiveGroup();
            state = 2;
            LXPopGroup();
            done.Signal();
        },
        &deleted);
    LXThread* thread = runner->GetThread();
    runner->Start();
    // The main thread holds group 2 while it does not pass through the scheduler: spin, never waiting.
    const LXTime deadline = InMs(5000);
    while (thread->GetState() != kLXThreadBlocked && LXCurrentTime() < deadline) {
    }
    const LXTime until = InMs(50);
    while (LXCurrentTime() < until) {
    }
    EXPECT_EQ(state.load(), 1);
    EXPECT_EQ(thread->GetState(), kLXThreadBlocked);
    EXPECT_TRUE(WaitForSignal(done));   // the main thread's wait lets it in
    EXPECT_EQ(state.load(), 2);
    // Deleted means finishing: the exit's join then waits for the thread instead of leaving it unjoined.
    EXPECT_TRUE(WaitForSignal(deleted));
}

TEST(LXThreadTest, AYieldOfGroup2HandsItToTheWaiter)
{
    // Every round a worker queues for group 2 behind the main thread; one yield must let it through
    // before the main thread gets the group back.
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> entered{false};
        LXSemaphore deleted(0);
        auto* runner = new TestRunner(
            [&] {
                LXPushExclusiveGroup();
                entered = true;
                LXPopGroup();
            },
            &deleted);
        LXThread* thread = runner->GetThread();
        runner->Start();
        const LXTime deadline = InMs(5000);
        while (thread->GetState() != kLXThreadBlocked && LXCurrentTime() < deadline) {
        }
        ASSERT_EQ(thread->GetState(), kLXThreadBlocked) << "round " << round;
        EXPECT_EQ(LXYield(), 0);
        ASSERT_TRUE(entered.load()) << "round " << round;
        ASSERT_TRUE(WaitForSignal(deleted)) << "round " << round;
    }
}

TEST(LXThreadTest, Group2GoesToTheHandOffThreadElseToTheOldestWaiter)
{
    struct Case {
        int handOff;   // index of the waiter yielded to, -1 for none
        std::vector<int> order;
    };
    const Case cases[] = {{-1, {0, 1, 2}}, {2, {2, 0, 1}}, {1, {1, 0, 2}}};
    for (const Case& c : cases) {
        std::mutex orderLock;
        std::vector<int> order;
        LXSemaphore deleted(0);
        std::vector<LXThread*> threads;
        for (int i = 0; i < 3; ++i) {
            auto* runner = new TestRunner(
                [&, i] {
                    LXPushExclusiveGroup();
                    {
                        std::lock_guard<std::mutex> guard(orderLock);
                        order.push_back(i);
                    }
                    LXPopGroup();
                },
                &deleted);
            threads.push_back(runner->GetThread());
            runner->Start();
            // Queued one after the other, so that their waiting ages differ.
            const LXTime deadline = InMs(5000);
            while (threads.back()->GetState() != kLXThreadBlocked && LXCurrentTime() < deadline) {
            }
            ASSERT_EQ(threads.back()->GetState(), kLXThreadBlocked);
        }
        EXPECT_EQ(LXYieldTo(c.handOff < 0 ? nullptr : threads[size_t(c.handOff)]), 0);
        // The main thread queued behind all three, so all have run by the time it is back.
        {
            std::lock_guard<std::mutex> guard(orderLock);
            EXPECT_EQ(order, c.order) << "hand-off " << c.handOff;
        }
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(WaitForSignal(deleted));
    }
}

TEST(LXThreadTest, MisusesAreRefused)
{
    std::atomic<int> startSelf{0}, request3{0}, stateAfter{0}, push65{0}, pushes{0}, pops{0}, pop{0};
    ASSERT_TRUE(RunAll(1, [&](int) {
        LXThread* me = LXGetCurrentThread();
        startSelf = me->Start();
        LXLockGlobal();
        request3 = LXSchedule(me, kLXThreadBlocked, nullptr, 0, kLXDeadlineForever, nullptr, false);
        LXUnlockGlobal();
        stateAfter = me->GetState();
        for (int i = 0; i < 64; ++i)
            pushes += me->PushGroup(1) == 0;
        push65 = me->PushGroup(1);
        for (int i = 0; i < 64; ++i)
            pops += me->PopGroup() == 0;
        pop = me->PopGroup();
    }));
    EXPECT_EQ(startSelf.load(), -619);
    EXPECT_EQ(request3.load(), -619);
    EXPECT_EQ(stateAfter.load(), kLXThreadRunning);
    EXPECT_EQ(pushes.load(), 64);
    EXPECT_EQ(push65.load(), -619);
    EXPECT_EQ(pops.load(), 64);
    EXPECT_EQ(pop.load(), -619);
    EXPECT_EQ(LXGetMainThread()->PushGroup(1), -619);
    EXPECT_EQ(LXGetMainThread()->PushGroup(3), -619);
}

TEST(LXThreadTest, StopWithWaitEndsAnHourLongSleep)
{
    LXSemaphore deleted(0);
    std::atomic<int> endCode{-1000};
    auto* runner = new TestRunner([] { LXSleepMilliseconds(3600 * 1000); }, &deleted, &endCode);
    LXThread* thread = runner->GetThread();
    const int id = thread->GetID();
    runner->Start();
    ASSERT_TRUE(WaitFor([&] { return thread->GetState() == kLXThreadSleeping; }));
    const LXTime before = LXCurrentTime();
    EXPECT_EQ(thread->Stop(5, true), 0);
    EXPECT_LT(LXCurrentTime() - before, 2000000000);
    EXPECT_EQ(LXFindThread(id), nullptr);   // Done before Stop returned
    EXPECT_EQ(endCode.load(), 5);
    EXPECT_EQ(deleted.Wait(InMs(1000)), 0);
}

TEST(LXThreadTest, StopWithoutWaitEndsTheThreadWithCode1)
{
    LXSemaphore deleted(0), never(0);
    std::atomic<int> endCode{-1000};
    auto* runner = new TestRunner([&] { (void)never.Wait(kLXDeadlineForever); }, &deleted, &endCode);
    LXThread* thread = runner->GetThread();
    runner->Start();
    ASSERT_TRUE(WaitFor([&] { return thread->GetState() == kLXThreadPrimWait; }));
    EXPECT_EQ(thread->Stop(0, false), 0);
    ASSERT_TRUE(WaitForSignal(deleted));
    EXPECT_EQ(endCode.load(), 1);
}

TEST(LXThreadTest, StoppedBeforeStartNeverRuns)
{
    LXSemaphore deleted(0);
    std::atomic<bool> ran{false};
    auto* runner = new TestRunner([&] { ran = true; }, &deleted);
    const int id = runner->GetThread()->GetID();
    EXPECT_EQ(runner->GetThread()->Stop(3, true), 0);
    EXPECT_TRUE(WaitForSignal(deleted));
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(LXFindThread(id), nullptr);
}

TEST(LXThreadTest, BlockingCallIsInterruptedEvery50msAndASecondStopperIsRefused)
{
    LXSemaphore deleted(0), stopperDone(0);
    std::atomic<int> interrupts{0}, endCode{-1000}, stopResult{-1000};
    std::atomic<bool> release{false}, inCall{false};
    auto* target = new TestRunner(
        [&] {
            LXBeginBlockingCall();
            inCall = true;
            const LXTime deadline = InMs(10000);
            while (!release.load() && LXCurrentTime() < deadline) {
            }
            LXEndBlockingCall();   // a stop point: the stop arrives here
        },
        &deleted, &endCode);
    target->mOnInterrupt = [&] {
        if (++interrupts >= 4)
            release = true;
    };
    LXThread* thread = target->GetThread();
    target->Start();
    ASSERT_TRUE(WaitFor([&] { return inCall.load(); }));
    auto* stopper = new TestRunner([&] { stopResult = thread->Stop(9, true); }, &stopperDone);
    const LXTime before = LXCurrentTime();
    stopper->Start();
    ASSERT_TRUE(WaitFor([&] { return interrupts.load() >= 1; }));
    EXPECT_EQ(thread->Stop(2, true), -619);   // someone is stopping it already
    ASSERT_EQ(stopperDone.Wait(InMs(10000)), 0);
    const int64_t elapsed = LXCurrentTime() - before;
    EXPECT_EQ(stopResult.load(), 0);
    // The target leaves its loop after the fourth interrupt; on a loaded machine it may see the
    // release only after one more has come.
    const int seen = interrupts.load();
    EXPECT_GE(seen, 4);
    EXPECT_LE(seen, 6);
    EXPECT_GE(elapsed, (seen - 1) * 45000000LL);   // 50 ms pauses between interrupts
    EXPECT_EQ(endCode.load(), 9);
    EXPECT_EQ(deleted.Wait(InMs(1000)), 0);
}

TEST(LXThreadTest, PriorityUsesAVirtualRange)
{
    std::atomic<int> maximum{0}, percent{0}, setResult{-1}, highResult{-1}, highAfter{-1}, mainResult{0};
    std::atomic<int> niceBefore{-100}, niceAfter{-100};
    ASSERT_TRUE(RunAll(1, [&](int) {
        LXThread* me = LXGetCurrentThread();
        niceBefore = getpriority(PRIO_PROCESS, id_t(gettid()));
        const LXThreadPriority start = me->GetPriority();
        maximum = start.percent;
        setResult = me->SetPriority({false, 50});
        percent = me->GetPriority().percent;
        niceAfter = getpriority(PRIO_PROCESS, id_t(gettid()));
        highResult = me->SetHighPriority(true);   // the real-time class may not be allowed here
        highAfter = me->GetPriority().high;
    }));
    EXPECT_EQ(maximum.load(), 100);   // a new thread runs at the top of its range, whatever its nice value
    EXPECT_EQ(setResult.load(), 0);
    // The range runs from the nice value the thread started with (its top, 31 at nice 0) down to nice 19
    // (priority 1); half of it is rounded up to a whole step, so the percent is 50 or up to one step more.
    const int start = niceBefore.load() < 0 ? 0 : niceBefore.load();
    const int top = 31 - (start * 30 + 9) / 19;
    EXPECT_GE(percent.load(), 50);
    EXPECT_LE(percent.load(), 50 + (100 + top - 1) / top);
    if (start == 0) {
        EXPECT_EQ(percent.load(), 52);   // priority 16 of 31
    }
    EXPECT_GE(niceAfter.load(), start);   // never above where it started
    EXPECT_LE(niceAfter.load(), 19);
    if (highResult.load() == 0)
        EXPECT_EQ(highAfter.load(), 1);
    else
        EXPECT_EQ(highAfter.load(), 0);
    mainResult = LXGetMainThread()->SetHighPriority(true);
    EXPECT_EQ(mainResult.load(), -619);
}

TEST(LXThreadTest, SuspendAndStartFromAnotherThread)
{
    std::atomic<int> phase{0};
    LXSemaphore deleted(0);
    auto* runner = new TestRunner(
        [&] {
            phase = 1;
            LXSuspendCurrentThread();
            phase = 2;
        },
        &deleted);
    LXThread* thread = runner->GetThread();
    runner->Start();
    ASSERT_TRUE(WaitFor([&] { return thread->GetState() == kLXThreadStopped && phase.load() == 1; }));
    EXPECT_EQ(thread->Start(), 0);
    EXPECT_TRUE(WaitForSignal(deleted));
    EXPECT_EQ(phase.load(), 2);
}

// The main thread waiting outside the scheduler must leave group 2 to a worker that raises an LException
// meanwhile. Each wait lasts up to 2 s and ends early only when the worker, having raised and caught its
// exception, wakes it: a wait that runs to its limit means the worker was held up in the raise.
namespace {

// What ends a wait early; the wait installs it and takes it away again before its state goes.
class Waker {
public:
    void Set(std::function<void()> f)
    {
        std::lock_guard<std::mutex> hold(mMutex);
        mWake = std::move(f);
    }
    void Wake()
    {
        std::lock_guard<std::mutex> hold(mMutex);
        if (mWake)
            mWake();
    }

private:
    std::mutex mMutex;
    std::function<void()> mWake;
};

struct MainWaitCase {
    const char* name;
    // Waits on the main thread, woken early through the waker; true when woken rather than timed out.
    std::function<bool(std::atomic<bool>& waiting, Waker& waker)> wait;
};

// A lock held by a plain thread until it is woken or 2 s have passed.
template <class Lock> bool WaitForHeldLock(std::atomic<bool>& waiting, Waker& waker)
{
    Lock lock;
    std::mutex m;
    std::condition_variable cv;
    bool woken = false, released = false, held = false;
    waker.Set([&] {
        std::lock_guard<std::mutex> g(m);
        woken = true;
        cv.notify_all();
    });
    std::thread holder([&] {
        lock.Lock();
        std::unique_lock<std::mutex> g(m);
        held = true;
        cv.notify_all();
        released = cv.wait_for(g, std::chrono::seconds(2), [&] { return woken; });
        g.unlock();
        lock.Unlock();
    });
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return held; });
    }
    waiting = true;
    lock.Lock();
    lock.Unlock();
    holder.join();
    waker.Set(nullptr);
    return released;
}

}   // namespace

TEST(LXThreadTest, AWorkerRaisesWhileTheMainThreadWaitsOutsideTheScheduler)
{
    const MainWaitCase cases[] = {
        {"blocking call",
         [](std::atomic<bool>& waiting, Waker& waker) {
             int fds[2];
             if (pipe(fds) != 0)
                 return false;
             waker.Set([&] { (void)!write(fds[1], "x", 1); });
             // Nested brackets: only the outer one gives the group back.
             LXBeginBlockingCall();
             LXBeginBlockingCall();
             LXEndBlockingCall();
             waiting = true;
             pollfd p{fds[0], POLLIN, 0};
             const int ready = poll(&p, 1, 2000);
             LXEndBlockingCall();
             waker.Set(nullptr);
             close(fds[0]);
             close(fds[1]);
             return ready == 1;
         }},
        {"contended LXMutex", WaitForHeldLock<LXMutex>},
        {"contended LXRecursiveMutex", WaitForHeldLock<LXRecursiveMutex>},
    };
    for (const MainWaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A group pushed before the wait is still there after it.
        ASSERT_EQ(LXPushExclusiveGroup(), 0);
        std::atomic<bool> waiting{false}, caught{false};
        Waker waker;
        LXSemaphore deleted(0);
        (new TestRunner(
             [&] {
                 if (!WaitFor([&] { return waiting.load(); }))
                     return;
                 try {
                     ThrowLException(-43);
                 } catch (const LException& e) {
                     caught = e.GetCode() == -43;
                 }
                 waker.Wake();
             },
             &deleted))
            ->Start();
        EXPECT_TRUE(c.wait(waiting, waker));
        EXPECT_TRUE(WaitForSignal(deleted));
        EXPECT_TRUE(caught.load());
        EXPECT_EQ(LXGetMainThread()->GetGroup(), 2);
        EXPECT_EQ(LXPopGroup(), 0);
        EXPECT_EQ(LXPopGroup(), -619);
    }
}

// The worker raises while it holds the lock that the main thread waits for: without the loan of group 2
// neither would ever go on. Runs in a child process that an alarm ends should it hang.
static int RaiseWhileHoldingTheMainThreadsLock()
{
    alarm(10);
    LXRecursiveMutex lock;
    std::atomic<bool> held{false}, caught{false}, lent{false};
    LXSemaphore deleted(0);
    (new TestRunner(
         [&] {
             lock.Lock();
             held = true;
             lent = WaitFor([] { return LXGetMainThread()->GetGroup() == 1; }, 2000);
             try {
                 ThrowLException(-43);
             } catch (const LException& e) {
                 caught = e.GetCode() == -43;
             }
             lock.Unlock();
         },
         &deleted))
        ->Start();
    while (!held.load()) {
    }
    lock.Lock();
    lock.Unlock();
    if (deleted.Wait(InMs(5000)) != 0)
        return 2;
    return lent.load() && caught.load() && LXGetMainThread()->GetGroup() == 2 ? 0 : 3;
}

TEST(LXThreadTest, AWorkerRaisingWhileHoldingALockTheMainThreadWaitsForLetsBothGoOn)
{
    EXPECT_EXIT(std::_Exit(RaiseWhileHoldingTheMainThreadsLock()), testing::ExitedWithCode(0), "");
}

TEST(LXThreadTest, TerminateFreesTheRuntime)
{
    EXPECT_EXIT(
        {
            const bool before = LXGetMainThread() != nullptr && LXYield() == 0;
            LXTerminate();
            const bool after = LXGetMainThread() == nullptr && LXGetCurrentThread() == nullptr && LXIsMainThread() &&
                               LXYield() == -2 && LXGetCurrentThreadID() == 0 && LXTerminate() == 0;
            std::_Exit(before && after ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
