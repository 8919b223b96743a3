/*
 * Exercises the thread, atomic, scheduling and clock layer with real threads. Where a test wakes a
 * waiter, the waiter first counts itself in queued under the mutex, and the test polls that count
 * through AllQueued before it signals, so the wake cannot come too early. The other tests compare
 * what the layer reports about stacks, ports, processor times and scheduling classes with what the
 * thread can observe itself, and check clock differences against a known sleep.
 */
#include <DarwinPthread.h>
#include <DriverServices.h>
#include <libkern/OSAtomic.h>
#include <mach/thread_info.h>
#include <mach/thread_policy.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <sched.h>
#include <thread>
#include <ctime>
#include <vector>

namespace {

// State a test shares with its waiters. The mutex guards queued; woke is atomic because the tests
// read it without the mutex.
struct Shared {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    int queued = 0;
    std::atomic<bool> woke[3] = {false, false, false};
};

// A thread start takes a single pointer, so the shared state and the waiter's slot in woke travel
// together.
struct WaiterArgs {
    Shared* shared;
    int index;
};

// Counts itself and enters the wait under one hold of the mutex. Whoever then sees the new count
// with the mutex held knows the wait has begun, since the wait is what released the mutex.
void* WaitOnce(void* p)
{
    auto* args = static_cast<WaiterArgs*>(p);
    pthread_mutex_lock(&args->shared->mutex);
    args->shared->queued++;
    // There is no loop around the wait, so a return for whatever reason sets woke; this is how a
    // misdirected wake becomes visible.
    DarwinCondWait(&args->shared->cond, &args->shared->mutex);
    args->shared->woke[args->index] = true;
    pthread_mutex_unlock(&args->shared->mutex);
    return nullptr;
}

// Waits (with a deadline) until n waiters have queued themselves under the mutex.
bool AllQueued(Shared& s, int n)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pthread_mutex_lock(&s.mutex);
        // queued counts arrivals and is not lowered on a wake, so a test that adds waiters in
        // stages asks for the running total: 1, then 2.
        bool done = s.queued == n;
        pthread_mutex_unlock(&s.mutex);
        if (done)
            return true;
        sched_yield();
    }
    return false;
}

// Turns a delay into the absolute time that DarwinCondTimedWait takes. The carry matters because
// tv_nsec must stay below one second: 950 ms past the second plus 100 ms gives 1,050,000,000 ns,
// that is one more second and 50,000,000 ns.
timespec WallClockIn(std::chrono::milliseconds delay)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    long long ns = ts.tv_nsec + delay.count() * 1000000ll;
    ts.tv_sec += ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    return ts;
}

}   // namespace

TEST(DarwinPthreadTest, TargetedWakeWakesOnlyTheNamedWaiter)
{
    Shared shared;
    pthread_t threads[3];
    WaiterArgs args[3] = {{&shared, 0}, {&shared, 1}, {&shared, 2}};
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(pthread_create(&threads[i], nullptr, WaitOnce, &args[i]), 0);
    ASSERT_TRUE(AllQueued(shared, 3));

    EXPECT_EQ(pthread_cond_signal_thread_np(&shared.cond, threads[1]), 0);
    // Joining first ensures the waiter has stored its flag; the signal may return before the woken
    // thread runs.
    pthread_join(threads[1], nullptr);
    EXPECT_TRUE(shared.woke[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // give a wrong wake time to show
    EXPECT_FALSE(shared.woke[0]);
    EXPECT_FALSE(shared.woke[2]);
    // The woken thread is no longer queued.
    EXPECT_EQ(pthread_cond_signal_thread_np(&shared.cond, threads[1]), ESRCH);

    EXPECT_EQ(DarwinCondBroadcast(&shared.cond), 0);
    pthread_join(threads[0], nullptr);
    pthread_join(threads[2], nullptr);
    EXPECT_TRUE(shared.woke[0] && shared.woke[2]);
}

TEST(DarwinPthreadTest, SignalWakesOldestWaiterFirst)
{
    Shared shared;
    pthread_t threads[2];
    WaiterArgs args[2] = {{&shared, 0}, {&shared, 1}};
    // The waiters start one at a time, each confirmed as queued, so thread 0 is known to be the
    // oldest.
    ASSERT_EQ(pthread_create(&threads[0], nullptr, WaitOnce, &args[0]), 0);
    ASSERT_TRUE(AllQueued(shared, 1));
    ASSERT_EQ(pthread_create(&threads[1], nullptr, WaitOnce, &args[1]), 0);
    ASSERT_TRUE(AllQueued(shared, 2));
    DarwinCondSignal(&shared.cond);
    // Had the signal gone to thread 1, this join would hang rather than fail.
    pthread_join(threads[0], nullptr);
    EXPECT_FALSE(shared.woke[1]);
    DarwinCondSignal(&shared.cond);
    pthread_join(threads[1], nullptr);
    EXPECT_TRUE(shared.woke[1]);
    EXPECT_EQ(DarwinCondSignal(&shared.cond), 0);   // nobody waits: harmless
}

TEST(DarwinPthreadTest, TimedWaitTimesOutAtTheDeadline)
{
    Shared shared;
    pthread_mutex_lock(&shared.mutex);
    const auto start = std::chrono::steady_clock::now();
    timespec deadline = WallClockIn(std::chrono::milliseconds(100));
    EXPECT_EQ(DarwinCondTimedWait(&shared.cond, &shared.mutex, &deadline), ETIMEDOUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    pthread_mutex_unlock(&shared.mutex);
    // The deadline is on the wall clock but the wait is measured on the steady one; the bound
    // leaves 5 ms for them to disagree.
    EXPECT_GE(waited, std::chrono::milliseconds(95));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    // A timed-out waiter leaves the queue.
    EXPECT_EQ(pthread_cond_signal_thread_np(&shared.cond, pthread_self()), ESRCH);
}

TEST(DarwinPthreadTest, TimedWaitReturnsWhenSignalled)
{
    Shared shared;
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        pthread_mutex_lock(&shared.mutex);
        shared.queued++;
        // Longer than the 5 seconds AllQueued may poll, so a timeout is not mistaken for a missed
        // signal.
        timespec deadline = WallClockIn(std::chrono::seconds(10));
        result = DarwinCondTimedWait(&shared.cond, &shared.mutex, &deadline);
        pthread_mutex_unlock(&shared.mutex);
    });
    ASSERT_TRUE(AllQueued(shared, 1));
    pthread_mutex_lock(&shared.mutex);
    DarwinCondSignal(&shared.cond);
    pthread_mutex_unlock(&shared.mutex);
    waiter.join();
    EXPECT_EQ(result, 0);
}

TEST(DarwinPthreadTest, StackBoundsContainALocal)
{
    // An ASSERT here leaves only the lambda, which must therefore return void. It runs on the
    // initial thread and on a created one, whose stacks are set up differently.
    auto check = [] {
        int local = 0;
        char* top = static_cast<char*>(pthread_get_stackaddr_np(pthread_self()));
        size_t size = pthread_get_stacksize_np(pthread_self());
        ASSERT_NE(top, nullptr);
        ASSERT_GT(size, 0u);
        char* here = reinterpret_cast<char*>(&local);
        EXPECT_LT(here, top);
        EXPECT_GE(here, top - size);
    };
    check();
    std::thread(check).join();
}

TEST(DarwinPthreadTest, MainThreadAndThreadPorts)
{
    EXPECT_EQ(pthread_main_np(), 1);   // gtest runs tests on the initial thread
    const mach_port_t mainPort = mach_thread_self();
    EXPECT_NE(mainPort, MACH_PORT_NULL);
    EXPECT_EQ(pthread_mach_thread_np(pthread_self()), mainPort);

    std::atomic<mach_port_t> workerPort{MACH_PORT_NULL};
    std::atomic<bool> release{false};
    std::atomic<bool> ready{false};
    pthread_t worker{};
    std::thread t([&] {
        EXPECT_EQ(pthread_main_np(), 0);
        // worker is not atomic: it is written before ready is set and read only after ready is
        // seen, which orders the two accesses.
        worker = pthread_self();
        DarwinRegisterCurrentThread();
        workerPort = mach_thread_self();
        ready = true;
        // Keeps the thread alive while the main thread looks up its port.
        while (!release)
            sched_yield();
    });
    while (!ready)
        sched_yield();
    EXPECT_EQ(pthread_mach_thread_np(worker), workerPort.load());
    EXPECT_NE(workerPort.load(), mainPort);
    release = true;
    t.join();
}

TEST(OSAtomicTest, AddAndCompareAndSwap)
{
    volatile int32_t word = 7;
    // The result is the new value, 8, not the previous 7.
    EXPECT_EQ(OSAtomicAdd32Barrier(1, &word), 8);
    // The word holds 8, so expecting 7 must fail and leave it unchanged.
    EXPECT_FALSE(OSAtomicCompareAndSwap32Barrier(7, 9, &word));
    EXPECT_EQ(word, 8);
    EXPECT_TRUE(OSAtomicCompareAndSwap32Barrier(8, 9, &word));
    EXPECT_EQ(word, 9);
    int a = 0, b = 0;
    void* volatile ptr = &a;
    EXPECT_TRUE(OSAtomicCompareAndSwapPtrBarrier(&a, &b, &ptr));
    EXPECT_EQ(ptr, &b);
    EXPECT_FALSE(OSAtomicCompareAndSwapPtrBarrier(&a, nullptr, &ptr));

    volatile int32_t counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&] {
            for (int j = 0; j < 10000; j++)
                OSAtomicAdd32Barrier(1, &counter);
        });
    for (auto& t : threads)
        t.join();
    // Four threads adding 10000 each; a lost update would leave the sum short.
    EXPECT_EQ(counter, 40000);
}

// Measures the calling thread alone, so call it on the thread under test. Partial microseconds are
// dropped: 2 s and 500,999 ns give 2,000,500.
static int64_t ThreadCPUMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

TEST(ThreadInfoTest, ReportsProcessorTimesOfSelfAndOthers)
{
    // Burn processor time, measured by the thread's own clock so that a loaded machine that
    // gives us little of the wall time still gets there.
    volatile uint64_t sink = 0;
    // Bounds the loop in wall time, so a starved run fails the assertion below instead of spinning
    // on.
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ThreadCPUMicros() < 30000 && std::chrono::steady_clock::now() < cap)
        sink = sink + 1;
    ASSERT_GE(ThreadCPUMicros(), 30000);
    thread_basic_info info{};
    mach_msg_type_number_t count = THREAD_BASIC_INFO_COUNT;
    ASSERT_EQ(thread_info(mach_thread_self(), THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&info), &count),
              KERN_SUCCESS);
    const int64_t micros = (int64_t(info.user_time.seconds) + info.system_time.seconds) * 1000000 +
                           info.user_time.microseconds + info.system_time.microseconds;
    EXPECT_GT(micros, 10000);   // the system reports whole clock ticks
    // The thread's own clock is read after the report, so it has moved on already; the extra
    // 10,000 allows for tick rounding.
    EXPECT_LE(micros, ThreadCPUMicros() + 10000);
    EXPECT_LT(info.user_time.microseconds, 1000000);

    // One word short of the full record, which must be refused. The count is passed by pointer, so
    // it is set afresh before each later call.
    count = THREAD_BASIC_INFO_COUNT - 1;
    EXPECT_EQ(thread_info(mach_thread_self(), THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&info), &count),
              KERN_INVALID_ARGUMENT);
    count = THREAD_BASIC_INFO_COUNT;
    EXPECT_EQ(thread_info(MACH_PORT_NULL, THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&info), &count),
              KERN_INVALID_ARGUMENT);

    std::atomic<mach_port_t> port{MACH_PORT_NULL};
    std::atomic<bool> release{false};
    std::thread t([&] {
        port = mach_thread_self();
        while (!release)
            sched_yield();
    });
    while (port == MACH_PORT_NULL)
        sched_yield();
    count = THREAD_BASIC_INFO_COUNT;
    EXPECT_EQ(thread_info(port, THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&info), &count), KERN_SUCCESS);
    release = true;
    t.join();
}

TEST(ThreadPolicyTest, RealTimeClassWhereAllowed)
{
    // A thread of its own, so the scheduling changes end with it and do not reach other tests.
    std::thread t([] {
        thread_time_constraint_policy policy{1000000, 100000, 200000, 1};
        kern_return_t kr = thread_policy_set(mach_thread_self(), THREAD_TIME_CONSTRAINT_POLICY,
                                             reinterpret_cast<thread_policy_t>(&policy),
                                             THREAD_TIME_CONSTRAINT_POLICY_COUNT);
        if (kr == KERN_SUCCESS)
            EXPECT_EQ(sched_getscheduler(0), SCHED_RR);
        else
            EXPECT_EQ(kr, KERN_FAILURE);   // not permitted here: reported, nothing changed
        // Timeshare on returns the thread to the normal class, which must work whether or not the
        // real-time request was granted.
        thread_extended_policy normal{1};
        EXPECT_EQ(thread_policy_set(mach_thread_self(), THREAD_EXTENDED_POLICY,
                                    reinterpret_cast<thread_policy_t>(&normal), THREAD_EXTENDED_POLICY_COUNT),
                  KERN_SUCCESS);
        EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
        // Must be reported as a bad argument even where real-time scheduling is not permitted, not
        // as KERN_FAILURE.
        thread_time_constraint_policy bad{1000, 5000, 2000, 1};   // computation above constraint
        EXPECT_EQ(thread_policy_set(mach_thread_self(), THREAD_TIME_CONSTRAINT_POLICY,
                                    reinterpret_cast<thread_policy_t>(&bad), THREAD_TIME_CONSTRAINT_POLICY_COUNT),
                  KERN_INVALID_ARGUMENT);
    });
    t.join();
}

TEST(ToolboxClockTest, ClocksAdvanceTogether)
{
    UnsignedWide m0{}, m1{};
    // Each clock is read before and after the sleep, so its difference spans at least the full 100
    // ms.
    Microseconds(&m0);
    const UInt64 u0 = UnsignedWideToUInt64(UpTime());
    const UInt32 t0 = TickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Microseconds(&m1);
    const UInt64 u1 = UnsignedWideToUInt64(UpTime());
    const UInt32 t1 = TickCount();
    const UInt64 micros = UnsignedWideToUInt64(m1) - UnsignedWideToUInt64(m0);
    EXPECT_GE(micros, 100000u);
    EXPECT_LT(micros, 1000000u);
    EXPECT_GE(u1 - u0, 100000000u);
    EXPECT_GE(t1 - t0, 5u);   // 6 ticks in 100 ms, less rounding
    // 60 ticks make one second, the same ceiling as the 1,000,000 microseconds above.
    EXPECT_LT(t1 - t0, 60u);
}
