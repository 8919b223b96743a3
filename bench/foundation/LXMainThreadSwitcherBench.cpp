// Synchronous hand-over of empty items from an LX worker to the main thread, which waits in LX sleeps
// meanwhile (as a serving main thread does), beside a baseline in the same run: the same number of round
// trips between the two threads through a pair of LX semaphores. Prints the median ratio ours/baseline.

#include "foundation/LXMainThreadSwitcher.h"
#include "foundation/LXSemaphore.h"
#include "foundation/LXThread.h"
#include "foundation/LXThreadRunner.h"

#include "bench/BenchRatioReporter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>

namespace {

constexpr int kRoundTrips = 2000;

class FunctionRunner : public LXThreadRunner {
public:
    FunctionRunner(std::function<void()> body, LXSemaphore& done) : mBody(std::move(body)), mDone(done) {}
    void Run() override
    {
        mBody();
        mDone.Signal();
    }

private:
    std::function<void()> mBody;
    LXSemaphore& mDone;
};

class Empty : public LXMainThreadSwitcher {
public:
    int Perform() override { return 1; }
};

void BM_SynchronousHandOver(benchmark::State& state)
{
    int64_t sum = 0;
    for (auto _ : state) {
        LXSemaphore done(0);
        std::atomic<bool> finished{false};
        (new FunctionRunner(
             [&] {
                 for (int i = 0; i < kRoundTrips; ++i) {
                     Empty item;
                     sum += item.Run(false);
                 }
                 finished = true;
             },
             done))
            ->Start();
        // Each post ends the current sleep; the main thread drains on its way out of it.
        while (!finished.load())
            LXSleepMilliseconds(2);
        (void)done.Wait(kLXDeadlineForever);
    }
    if (sum != int64_t(state.iterations()) * kRoundTrips)
        state.SkipWithError("an item did not run");
}

void BM_SemaphorePingPong(benchmark::State& state)
{
    for (auto _ : state) {
        LXSemaphore ping(0), pong(0), done(0);
        (new FunctionRunner(
             [&] {
                 for (int i = 0; i < kRoundTrips; ++i) {
                     ping.Signal();
                     (void)pong.Wait(kLXDeadlineForever);
                 }
             },
             done))
            ->Start();
        for (int i = 0; i < kRoundTrips; ++i) {
            (void)ping.Wait(kLXDeadlineForever);
            pong.Signal();
        }
        (void)done.Wait(kLXDeadlineForever);
    }
}

}   // namespace

BENCHMARK(BM_SemaphorePingPong)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SynchronousHandOver)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    if (LXInitialize() != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    BenchRatioReporter reporter;
    BenchRunPaired(reporter, {"BM_SynchronousHandOver", "BM_SemaphorePingPong"}, 7);
    reporter.PrintRatio("Synchronous hand-over to the main thread vs semaphore ping-pong", "BM_SynchronousHandOver",
                        "BM_SemaphorePingPong");
    benchmark::Shutdown();
}
