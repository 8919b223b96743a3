#pragma once
// Calls from 1, 2, 4 and 8 LX threads at once: a fixed crew of worker threads, each making its calls
// through its own state (so each has its own thread link on a link whose policy makes them), started
// together for every round. Prints calls per second for each thread count and, paired round by round
// with a one-thread round, the ratio of the rates.

#include "foundation/LXSemaphore.h"
#include "foundation/LXThread.h"
#include "foundation/LXThreadRunner.h"

#include "bench/BenchRatioReporter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class BenchCallCrew {
public:
    /// call(worker) makes one call for the given worker (0..workers-1).
    BenchCallCrew(int workers, std::function<void(int)> call) : mCall(std::move(call))
    {
        for (int i = 0; i < workers; ++i) {
            mWorkers.push_back(std::make_unique<Worker>(*this, i));
            (new Runner(*mWorkers.back()))->Start();
        }
        Run(int(mWorkers.size()), 20);   // each worker makes its first call (its link) before any timing
    }
    ~BenchCallCrew()
    {
        mQuit = true;
        for (auto& w : mWorkers)
            w->start.Signal();
        for (size_t i = 0; i < mWorkers.size(); ++i)
            (void)mEnded.Wait(kLXDeadlineForever);
    }
    BenchCallCrew(const BenchCallCrew&) = delete;
    BenchCallCrew& operator=(const BenchCallCrew&) = delete;

    /// The first `threads` workers make `calls` calls each, all at once; returns the wall time in seconds.
    double Run(int threads, int calls)
    {
        mCalls = calls;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < threads; ++i)
            mWorkers[size_t(i)]->start.Signal();
        for (int i = 0; i < threads; ++i)
            (void)mDone.Wait(kLXDeadlineForever);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    /// Prints the table for 1, 2, 4 and 8 threads (as many as the crew has).
    void PrintTable(const std::string& label, int callsPerThread, int rounds)
    {
        std::printf("%s: calls per second from several threads at once\n", label.c_str());
        for (int threads : {1, 2, 4, 8}) {
            if (threads > int(mWorkers.size()))
                break;
            std::vector<double> rates;
            std::vector<double> ratios;
            for (int r = 0; r < rounds; ++r) {
                // Paired with a one-thread round, which goes first on alternate rounds.
                double one = 0, many = 0;
                if (r % 2) {
                    many = Run(threads, callsPerThread);
                    one = Run(1, callsPerThread);
                } else {
                    one = Run(1, callsPerThread);
                    many = Run(threads, callsPerThread);
                }
                const double rateOne = callsPerThread / one, rateMany = threads * callsPerThread / many;
                rates.push_back(rateMany);
                ratios.push_back(rateMany / rateOne);
            }
            std::sort(rates.begin(), rates.end());
            char extra[64];
            std::snprintf(extra, sizeof extra, "%.0f calls/s", rates[rates.size() / 2]);
            // Here "ours/baseline" is the rate with this many threads over the rate with one.
            BenchPrintRatios("  " + std::to_string(threads) + " thread(s), rate vs 1 thread", ratios, extra);
        }
    }

private:
    struct Worker {
        Worker(BenchCallCrew& c, int i) : crew(c), index(i) {}
        BenchCallCrew& crew;
        int index;
        LXSemaphore start{0};
    };
    class Runner : public LXThreadRunner {
    public:
        explicit Runner(Worker& w) : mWorker(w) {}
        void Run() override
        {
            BenchCallCrew& crew = mWorker.crew;
            for (;;) {
                (void)mWorker.start.Wait(kLXDeadlineForever);
                if (crew.mQuit)
                    break;
                for (int i = 0; i < crew.mCalls; ++i)
                    crew.mCall(mWorker.index);
                crew.mDone.Signal();
            }
            crew.mEnded.Signal();
        }

    private:
        Worker& mWorker;
    };

    std::function<void(int)> mCall;
    std::vector<std::unique_ptr<Worker>> mWorkers;
    std::atomic<bool> mQuit{false};
    std::atomic<int> mCalls{0};
    LXSemaphore mDone{0};
    LXSemaphore mEnded{0};
};
