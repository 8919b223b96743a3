/*
 * Exercises the blocking primitives of the LX library (semaphores, recursive timed lock, lock
 * condition, guarded pointer and shared queues) from the main thread, LX worker threads and plain
 * POSIX threads. Bodies hand results back through atomics or locals captured by reference, so a
 * test waits on a semaphore or joins the thread before it reads them. Deadlines are absolute
 * times: a timed wait is checked for never ending early and, loosely, for not ignoring its
 * deadline. The last tests stop threads inside a blocked wait and use the low-level queue without
 * any LX thread.
 */
#include "LXTestSupport.h"

#include "foundation/LXSharedQueue.h"
#include "foundation/LXTimedLock.h"

#include <MacErrors.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <vector>

namespace {

// Queue element with a visible number. Queues hand back LXLink pointers, and the downcasts to Item
// hold because these tests push nothing else into them.
struct Item : LXLink {
    explicit Item(int v) : value(v) {}
    int value;
};

// Runs a body on a plain POSIX thread (outside the LX system) and joins it.
void OnPlainThread(const std::function<void()>& body)
{
    pthread_t t;
    // The start routine takes a single void pointer, so the body travels as a heap copy that the
    // new thread deletes after running it.
    auto* copy = new std::function<void()>(body);
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void* f) -> void* {
                      auto* fn = static_cast<std::function<void()>*>(f);
                      (*fn)();
                      delete fn;
                      return nullptr;
                  },
                  copy),
              0);
    // Joining before returning lets callers capture their locals by reference and read the results
    // straight afterwards.
    pthread_join(t, nullptr);
}

// Runs the body on an LX thread and blocks until the runner signals its semaphore, for at most 20
// seconds. False means that signal did not come in time, so callers wrap the call in ASSERT_TRUE
// before reading results.
bool OnLXThread(const std::function<void()>& body)
{
    LXSemaphore deleted(0);
    (new TestRunner(body, &deleted))->Start();
    return deleted.Wait(InMs(20000)) == 0;
}

}   // namespace

TEST(LXWaitTest, SemaphoreCountsDown)
{
    LXSemaphore s(2);
    EXPECT_EQ(s.Wait(kLXDeadlineImmediate), 0);
    EXPECT_EQ(s.Wait(kLXDeadlineImmediate), 0);
    // The initial count of 2 was used up by the two waits above, so this one finds zero and
    // reports 28021 instead of 0.
    EXPECT_EQ(s.Wait(kLXDeadlineImmediate), 28021);
    s.Signal();
    // The signal raised the count to 1 beforehand, so even an unlimited wait returns at once.
    EXPECT_EQ(s.Wait(kLXDeadlineForever), 0);
    LXAutoSemaphore a;
    EXPECT_FALSE(a.TryWait());
    a.Signal();
    EXPECT_TRUE(a.TryWait());
}

TEST(LXWaitTest, SemaphoreTimesOutAtTheDeadline)
{
    // On the main thread, on a worker and on a thread outside the LX system.
    auto check = [](const char* where) {
        SCOPED_TRACE(where);
        LXSemaphore s(0);
        const LXTime deadline = InMs(100);
        const int result = s.Wait(deadline);
        // Subtracting the deadline from the current time works because InMs gives a point in time,
        // not a duration. A negative result would mean the wait returned early.
        const int64_t late = LXCurrentTime() - deadline;
        EXPECT_EQ(result, 28021);
        EXPECT_GE(late, 0);   // never early
        // Lateness is the scheduler's on a loaded machine; the bound only catches a wait that ignores
        // its deadline (forever, or the milliseconds taken for seconds).
        EXPECT_LT(late, kLooseLateBound);
    };
    check("main");
    ASSERT_TRUE(OnLXThread([&] { check("worker"); }));
    OnPlainThread([&] { check("plain"); });
}

TEST(LXWaitTest, SemaphoreWakesAWaiterOnAnotherThread)
{
    LXSemaphore s(0), started(0);
    std::atomic<int> result{-1};
    LXSemaphore deleted(0);
    (new TestRunner(
         [&] {
             started.Signal();
             result = s.Wait(InMs(10000));
         },
         &deleted))
        ->Start();
    // Shows only that the worker is about to wait, not that it is blocked already. The test passes
    // either way, because a signal that comes first stays counted in the semaphore.
    ASSERT_EQ(started.Wait(InMs(5000)), 0);
    s.Signal();
    ASSERT_EQ(deleted.Wait(InMs(5000)), 0);
    EXPECT_EQ(result.load(), 0);
}

TEST(LXWaitTest, TimedLockIsRecursiveAndOwned)
{
    LXTimedLock lock;
    ASSERT_TRUE(lock.Lock(kLXDeadlineForever));
    // The owner gets the lock again without waiting. It is now held twice and needs two unlocks.
    ASSERT_TRUE(lock.Lock(kLXDeadlineImmediate));
    // Lock results are stored as 0 or 1, so a remaining -1 would show that the body never ran.
    std::atomic<int> immediate{-1}, timed{-1}, afterOneUnlock{-1};
    std::atomic<int64_t> waited{0};
    ASSERT_TRUE(OnLXThread([&] {
        lock.Unlock();   // not the owner: nothing changes
        // Taken before the deadline is computed, so the measured span covers at least the full 100
        // ms, which is 100000000 in LXTime units.
        const LXTime before = LXCurrentTime();
        immediate = lock.Lock(kLXDeadlineImmediate);
        const LXTime deadline = InMs(100);
        timed = lock.Lock(deadline);
        waited = LXCurrentTime() - before;
    }));
    EXPECT_EQ(immediate.load(), 0);
    EXPECT_EQ(timed.load(), 0);
    EXPECT_GE(waited.load(), 100000000);   // never early
    // Only catches a wait that ignores its deadline; lateness itself is the scheduler's.
    EXPECT_LT(waited.load(), 100000000 + kLooseLateBound);
    lock.Unlock();
    OnPlainThread([&] { afterOneUnlock = lock.Lock(kLXDeadlineImmediate); });
    EXPECT_EQ(afterOneUnlock.load(), 0);   // still held once
    lock.Unlock();
    std::atomic<int> free{-1};
    OnPlainThread([&] {
        free = lock.Lock(kLXDeadlineImmediate);
        // The thread that took the lock must release it, since an unlock from another thread has
        // no effect.
        lock.Unlock();
    });
    EXPECT_EQ(free.load(), 1);
}

TEST(LXWaitTest, LockConditionSignalsAWaiter)
{
    LXTimedLock lock;
    LXLockCondition condition;
    std::atomic<bool> flag{false}, sawFlag{false}, heldAfter{false};
    LXSemaphore deleted(0);
    (new TestRunner(
         [&] {
             lock.Lock(kLXDeadlineForever);
             // The flag is tested under the lock, so if the main thread sets it first the loop is
             // skipped and the earlier signal is not missed. The loop also covers a wait that
             // returns while the flag is still false.
             while (!flag.load())
                 condition.Wait(lock, InMs(5000));
             sawFlag = flag.load();
             heldAfter = lock.IsOwner();
             lock.Unlock();
         },
         &deleted))
        ->Start();
    // Gives the worker time to reach the wait, so that the signal path is normally the one
    // exercised. The outcome does not depend on it.
    LXSleepMilliseconds(20);
    lock.Lock(kLXDeadlineForever);
    flag = true;
    condition.Signal();
    lock.Unlock();
    ASSERT_EQ(deleted.Wait(InMs(5000)), 0);
    EXPECT_TRUE(sawFlag.load());
    EXPECT_TRUE(heldAfter.load());

    // A wait with a deadline and no signal returns holding the lock.
    lock.Lock(kLXDeadlineForever);
    const LXTime before = LXCurrentTime();
    // The result is true although nobody signalled, so callers must test their own condition
    // rather than rely on the return value.
    EXPECT_TRUE(condition.Wait(lock, InMs(50)));
    EXPECT_GE(LXCurrentTime() - before, 50000000);
    EXPECT_TRUE(lock.IsOwner());
    lock.Unlock();
}

TEST(LXWaitTest, GuardedPointerExchange)
{
    LXGuardedPointer holder;
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(LXGuardedPointerExchange(&holder, &a, nullptr), &a);   // empty slot takes it
    EXPECT_EQ(LXGuardedPointerExchange(&holder, &b, &c), &a);        // not the expected one
    // The call returns what the slot holds afterwards. Here the expected value &a matches, so &b
    // replaces it; with &c expected above, &a stayed.
    EXPECT_EQ(LXGuardedPointerExchange(&holder, &b, &a), &b);
}

TEST(LXWaitTest, SharedQueueOrder)
{
    LXSharedQueue q(true);
    EXPECT_EQ(q.Pop(kLXDeadlineImmediate), nullptr);
    q.PushBack(new Item(1));
    q.PushBack(new Item(2));
    q.PushFront(new Item(0));
    auto* three = new Item(3);
    q.PushBack(three);
    EXPECT_EQ(q.GetCount(), 4);
    EXPECT_TRUE(q.Remove(three));
    // A second removal finds nothing and returns false. Once removed, the item belongs to the
    // caller, hence the delete below.
    EXPECT_FALSE(q.Remove(three));
    delete three;
    std::vector<int> seen;
    q.ForEach([](LXLink* l, void* c) { static_cast<std::vector<int>*>(c)->push_back(static_cast<Item*>(l)->value); },
              &seen);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    for (int expected = 0; expected < 3; ++expected) {
        // Pop passes ownership to the caller, so the smart pointer frees each item.
        std::unique_ptr<LXLink> l(q.Pop(kLXDeadlineImmediate));
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(static_cast<Item*>(l.get())->value, expected);
    }
    EXPECT_TRUE(q.IsEmpty());
    q.PushBack(new Item(9));   // owned: deleted with the queue
}

TEST(LXWaitTest, SharedQueuePopTimesOut)
{
    LXSharedQueue q(true);
    const LXTime deadline = InMs(100);
    EXPECT_EQ(q.Pop(deadline), nullptr);
    const int64_t late = LXCurrentTime() - deadline;
    EXPECT_GE(late, 0);   // never early
    // Only catches a wait that ignores its deadline; lateness itself is the scheduler's.
    EXPECT_LT(late, kLooseLateBound);
}

TEST(LXWaitTest, TypedQueue)
{
    // The constructor argument is what Pop returns when nothing arrives by the deadline, so it
    // should be a value that is never queued.
    TXSharedQueue<int> q(-7);
    EXPECT_EQ(q.Pop(kLXDeadlineImmediate), -7);
    q.PushBack(1);
    q.PushBack(2);
    q.PushFront(0);
    int sum = 0;
    q.ForEach([](int v, void* c) { *static_cast<int*>(c) += v; }, &sum);
    EXPECT_EQ(sum, 3);
    EXPECT_EQ(q.Pop(kLXDeadlineImmediate), 0);
    EXPECT_EQ(q.Pop(kLXDeadlineImmediate), 1);
    // Through the base class, the calls that deal in LXLink pointers throw an int, because this
    // queue stores plain values. Counting still works and shows that the failed calls left the one
    // remaining value, 2, in place.
    LXSharedQueue& untyped = q;
    Item stray(5);
    EXPECT_THROW(untyped.Pop(kLXDeadlineImmediate), int);
    EXPECT_THROW(untyped.PushBack(&stray), int);
    EXPECT_THROW(untyped.Remove(&stray), int);
    EXPECT_THROW(untyped.ForEach([](LXLink*, void*) {}, nullptr), int);
    EXPECT_EQ(untyped.GetCount(), 1);
    EXPECT_EQ(q.Pop(InMs(10)), 2);
}

TEST(LXWaitTest, ProducersAndConsumersLoseNothing)
{
    TXSharedQueue<int> q(-1);
    constexpr int kProducers = 4, kItems = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> received{0};
    LXSemaphore deleted(0);
    for (int p = 0; p < kProducers; ++p)
        (new TestRunner(
             [&q, p] {
                 for (int i = 1; i <= kItems; ++i)
                     q.PushBack(p * kItems + i);
             },
             &deleted))
            ->Start();
    for (int c = 0; c < 2; ++c)
        (new TestRunner(
             [&] {
                 while (received.load() < kProducers * kItems) {
                     // The short deadline matters at the end: a consumer waiting while the other
                     // takes the last value must wake up and check the total again.
                     const int v = q.Pop(InMs(50));
                     if (v > 0) {
                         sum += v;
                         ++received;
                     }
                 }
             },
             &deleted))
            ->Start();
    // One wait for each of the six runners, which all use locals of this test by reference.
    for (int i = 0; i < kProducers + 2; ++i)
        ASSERT_EQ(deleted.Wait(InMs(20000)), 0);
    const long n = kProducers * kItems;
    EXPECT_EQ(received.load(), n);
    // With n = 8000 the sum of 1 to n is 32004000. A lost value lowers the received count, and a
    // mixed-up one shows in the sum.
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

TEST(LXWaitTest, StopEndsBlockedWaits)
{
    struct Case {
        const char* name;
        std::function<void()> wait;
    };
    LXSemaphore semaphore(0);
    LXSharedQueue queue(true);
    LXTimedLock lock;
    LXLockCondition condition;
    ASSERT_TRUE(lock.Lock(kLXDeadlineForever));   // held by the main thread throughout
    const Case cases[] = {
        {"semaphore", [&] { (void)semaphore.Wait(kLXDeadlineForever); }},
        {"queue", [&] { delete queue.Pop(kLXDeadlineForever); }},
        {"timed lock", [&] { (void)lock.Lock(kLXDeadlineForever); }},
        {"sleep", [] { LXSleepMilliseconds(3600 * 1000); }},
        {"suspend", [] { LXSuspendCurrentThread(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LXSemaphore deleted(0);
        std::atomic<int> endCode{-1000};
        std::atomic<bool> entered{false};
        auto* runner = new TestRunner(
            [&] {
                entered = true;
                c.wait();
            },
            &deleted, &endCode);
        // Fetched before Start, because the runner may finish and be gone at any time after it.
        LXThread* thread = runner->GetThread();
        runner->Start();
        ASSERT_TRUE(WaitFor([&] {
            // The thread state counts only once the body has begun, so a wait during thread
            // start-up is not taken for the one under test.
            if (!entered.load())
                return false;
            const int s = thread->GetState();
            return s == kLXThreadPrimWait || s == kLXThreadSleeping || s == kLXThreadStopped;
        }));
        EXPECT_EQ(thread->Stop(12, true), 0);
        EXPECT_EQ(deleted.Wait(InMs(5000)), 0);
        // The code given to Stop comes out as the thread's end code, replacing the initial -1000.
        EXPECT_EQ(endCode.load(), 12);
    }
    // The next runner has to acquire this lock before it can wait on the condition.
    lock.Unlock();
    // A condition wait that is stopped keeps the condition's bookkeeping right.
    LXSemaphore deleted(0);
    std::atomic<int> endCode{-1000};
    auto* runner = new TestRunner(
        [&] {
            lock.Lock(kLXDeadlineForever);
            condition.WaitForever(lock);
        },
        &deleted, &endCode);
    LXThread* thread = runner->GetThread();
    runner->Start();
    ASSERT_TRUE(WaitFor([&] { return thread->GetState() == kLXThreadPrimWait; }));
    EXPECT_EQ(thread->Stop(4, true), 0);
    EXPECT_EQ(deleted.Wait(InMs(5000)), 0);
    EXPECT_EQ(endCode.load(), 4);
}

TEST(LXWaitTest, LowSharedQueueOutsideTheSystem)
{
    for (bool fair : {false, true}) {
        SCOPED_TRACE(fair ? "fair" : "plain");
        LXLowSharedQueue q(fair);
        EXPECT_EQ(q.Pop(kLXDeadlineImmediate), nullptr);
        const LXTime deadline = InMs(60);
        EXPECT_EQ(q.Pop(deadline), nullptr);
        EXPECT_GE(LXCurrentTime(), deadline);
        std::atomic<int> got{0};
        pthread_t consumer;
        // A lambda that captures nothing is needed as a POSIX start routine, so the queue and the
        // total are passed through this struct. It stays valid because the thread is joined within
        // the same pass.
        struct Ctx {
            LXLowSharedQueue* q;
            std::atomic<int>* got;
        } ctx{&q, &got};
        pthread_create(
            &consumer, nullptr,
            [](void* p) -> void* {
                auto* c = static_cast<Ctx*>(p);
                for (int i = 0; i < 3; ++i) {
                    // Each pop waits up to five seconds, so a lost item ends in a wrong total
                    // rather than a hang.
                    std::unique_ptr<LXLink> l(c->q->Pop(LXCurrentTime() + 5000000000LL));
                    if (l)
                        *c->got += static_cast<Item*>(l.get())->value;
                }
                return nullptr;
            },
            &ctx);
        q.PushBack(new Item(1));
        q.PushBack(new Item(2));
        auto* four = new Item(4);
        q.PushBack(four);
        pthread_join(consumer, nullptr);
        // 1 + 2 + 4 = 7, and leaving out any of the three gives a smaller total.
        EXPECT_EQ(got.load(), 7);
        EXPECT_TRUE(q.IsEmpty());
        q.PushBack(new Item(8));
        EXPECT_EQ(q.GetCount(), 1);
    }
}
