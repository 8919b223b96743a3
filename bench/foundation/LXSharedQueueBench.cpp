// LX waits and queues beside a std::mutex + std::condition_variable baseline in the same run: producer to
// consumer throughput of a shared queue, and ping-pong latency of two semaphores between two threads.
// Prints the median ratio ours/baseline for each pair.

#include "foundation/LXSemaphore.h"
#include "foundation/LXSharedQueue.h"
#include "foundation/LXThread.h"
#include "foundation/LXThreadRunner.h"

#include "bench/BenchRatioReporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Compares the LX queue and semaphore with small equivalents built on a mutex and a condition
// variable. Both sides of a pair do the same work between the calling thread and one partner, and
// create everything anew per iteration, so thread start and end count on both. The closures refer
// to the caller's locals, so the caller waits for the done semaphore, or joins the plain thread,
// before those go out of scope. A last table repeats the queue run with several producers.
constexpr int kItems = 100000;
constexpr int kRoundTrips = 20000;

// An LX thread running a function; the caller waits for its end on the semaphore.
class FunctionRunner : public LXThreadRunner {
public:
    // The runner owns the closure but holds done by reference, so the semaphore must outlive the
    // run.
    FunctionRunner(std::function<void()> body, LXSemaphore& done) : mBody(std::move(body)), mDone(done) {}
    void Run() override
    {
        // The signal comes after the body has returned, so a caller that has waited for it knows
        // the closure no longer touches its locals.
        mBody();
        mDone.Signal();
    }

private:
    std::function<void()> mBody;
    LXSemaphore& mDone;
};

void StartLX(std::function<void()> body, LXSemaphore& done) { (new FunctionRunner(std::move(body), done))->Start(); }

// The baseline queue and semaphore.
class PlainQueue {
public:
    void Push(int v)
    {
        {
            std::lock_guard<std::mutex> g(mMutex);
            mItems.push_back(v);
        }
        // The lock is released first, so the woken consumer does not run straight into a held
        // mutex. One item can serve only one consumer, so one wake-up is enough.
        mCondition.notify_one();
    }
    int Pop()
    {
        std::unique_lock<std::mutex> g(mMutex);
        // The predicate is checked before sleeping and after each wake-up: an item pushed before
        // the call is taken at once, and a spurious wake-up goes back to sleep.
        mCondition.wait(g, [this] { return !mItems.empty(); });
        const int v = mItems.front();
        mItems.pop_front();
        return v;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::deque<int> mItems;
};

class PlainSemaphore {
public:
    void Signal()
    {
        {
            std::lock_guard<std::mutex> g(mMutex);
            ++mCount;
        }
        mCondition.notify_one();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> g(mMutex);
        // A signal that came before the wait is kept in mCount, so two early signals let two waits
        // pass without sleeping.
        mCondition.wait(g, [this] { return mCount > 0; });
        --mCount;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    int mCount = 0;
};

void BM_LXSharedQueueThroughput(benchmark::State& state)
{
    for (auto _ : state) {
        TXSharedQueue<int> queue(-1);
        LXSemaphore done(0);
        StartLX(
            [&] {
                for (int i = 1; i <= kItems; ++i)
                    queue.PushBack(i);
            },
            done);
        // The sum comes to 100000 * 100001 / 2 = 5000050000, which does not fit in 32 bits; it
        // only gives the popped values a use.
        long sum = 0;
        for (int i = 0; i < kItems; ++i)
            sum += queue.Pop(kLXDeadlineForever);
        (void)done.Wait(kLXDeadlineForever);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kItems);
}

void BM_PlainQueueThroughput(benchmark::State& state)
{
    for (auto _ : state) {
        PlainQueue queue;
        std::thread producer([&] {
            for (int i = 1; i <= kItems; ++i)
                queue.Push(i);
        });
        long sum = 0;
        for (int i = 0; i < kItems; ++i)
            sum += queue.Pop();
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kItems);
}

void BM_LXSemaphorePingPong(benchmark::State& state)
{
    for (auto _ : state) {
        // All counts start at zero, so the partner blocks on ping until this thread signals; the
        // two then run strictly in turn.
        LXSemaphore ping(0), pong(0), done(0);
        StartLX(
            [&] {
                for (int i = 0; i < kRoundTrips; ++i) {
                    (void)ping.Wait(kLXDeadlineForever);
                    pong.Signal();
                }
            },
            done);
        for (int i = 0; i < kRoundTrips; ++i) {
            ping.Signal();
            (void)pong.Wait(kLXDeadlineForever);
        }
        (void)done.Wait(kLXDeadlineForever);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRoundTrips);
}

void BM_PlainSemaphorePingPong(benchmark::State& state)
{
    for (auto _ : state) {
        PlainSemaphore ping, pong;
        std::thread partner([&] {
            for (int i = 0; i < kRoundTrips; ++i) {
                ping.Wait();
                pong.Signal();
            }
        });
        for (int i = 0; i < kRoundTrips; ++i) {
            ping.Signal();
            pong.Wait();
        }
        partner.join();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRoundTrips);
}

// Seconds for `producers` LX threads to push kItems items in all into one queue that this thread drains.
double ProducersRun(int producers)
{
    TXSharedQueue<int> queue(-1);
    LXSemaphore done(0);
    // Exact for the counts used here: 8 producers push 12500 each. A count that does not divide
    // kItems would move fewer items, such as 3 * 33333 = 99999, while the rate is still computed
    // from kItems.
    const int each = kItems / producers;
    const auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < producers; ++p)
        StartLX(
            [&] {
                for (int i = 1; i <= each; ++i)
                    queue.PushBack(i);
            },
            done);
    long sum = 0;
    for (int i = 0; i < each * producers; ++i)
        sum += queue.Pop(kLXDeadlineForever);
    // Each producer signals once, so done is waited for once per producer; queue, done and each
    // are captured by reference and must last until then.
    for (int p = 0; p < producers; ++p)
        (void)done.Wait(kLXDeadlineForever);
    benchmark::DoNotOptimize(sum);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Items per second with 1 to 8 producers, each count paired round by round with one producer.
void PrintProducersTable(int rounds)
{
    std::printf("LXSharedQueue: items per second with several producers at once\n");
    // The row for 1 sets the single producer against itself, so its distance from 1.0 shows the
    // noise in the other rows.
    for (int producers : {1, 2, 4, 8}) {
        std::vector<double> rates;
        const auto ratios = BenchAlternate([&] { rates.push_back(kItems / ProducersRun(producers)); },
                                           [&] { (void)ProducersRun(1); }, rounds);
        std::sort(rates.begin(), rates.end());
        char extra[48];
        std::snprintf(extra, sizeof extra, "%.0f items/s", rates[rates.size() / 2]);
        // The time ratio of a run with one producer and a run with this many: the rate against one producer.
        std::vector<double> rateRatios;
        // Both runs move the same 100000 items, so the rate is the inverse of the time: a time
        // ratio of 0.5 becomes a rate ratio of 2.0.
        for (double r : ratios)
            rateRatios.push_back(1.0 / r);
        BenchPrintRatios("  " + std::to_string(producers) + " producer(s), rate vs 1 producer", rateRatios, extra);
    }
}


}   // namespace

// Real time, because part of the work happens on the partner thread and would be missing from this
// thread's CPU time.
BENCHMARK(BM_LXSharedQueueThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainQueueThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LXSemaphorePingPong)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSemaphorePingPong)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    if (LXInitialize() != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    BenchRatioReporter reporter;
    BenchRunPaired(reporter, {"BM_LXSharedQueueThroughput", "BM_PlainQueueThroughput"}, 7);
    BenchRunPaired(reporter, {"BM_LXSemaphorePingPong", "BM_PlainSemaphorePingPong"}, 7);
    reporter.PrintRatio("LXSharedQueue producer/consumer vs mutex+cv", "BM_LXSharedQueueThroughput",
                        "BM_PlainQueueThroughput");
    reporter.PrintRatio("LXSemaphore ping-pong vs mutex+cv", "BM_LXSemaphorePingPong", "BM_PlainSemaphorePingPong");
    PrintProducersTable(7);
    benchmark::Shutdown();
}
