// 64 KiB reads through CBigFile over a 1 GiB file, sequential and at random offsets, beside plain pread
// on the same file in the same run. The two alternate; printed is the median ratio ours/baseline.

#include "foundation/CBigFile.h"
#include "foundation/LXThread.h"
#include "foundation/LXThreadRunner.h"

#include "bench/BenchRatioReporter.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Writes a temporary 1 GiB file and reads 1 GiB from it in 64 KiB chunks, once through CBigFile
// and once through pread. The path and the table of random offsets are filled by MakeFile and
// shared by both readers, so they issue the same reads in the same order. The pairs run first
// under the benchmark library on the main thread, then by hand inside an LX thread that reports
// its end through a flag. MakeFile has to come before all of them.
constexpr SInt64 kFileSize = SInt64(1) << 30;
constexpr SInt32 kChunk = 64 << 10;
// 2^30 / 2^16 = 16384 reads, which is one full pass in the sequential case.
constexpr int kReads = int(kFileSize / kChunk);

std::string gPath;
std::vector<SInt64> gRandomOffsets;

void MakeFile()
{
    // mkstemp replaces the six X in place, so gPath afterwards holds the real name that the
    // readers open and main unlinks.
    gPath = std::string(KINOPORT_BINARY_DIR) + "/cbigfile-bench-XXXXXX";
    int fd = mkstemp(gPath.data());
    if (fd < 0) {
        std::perror("mkstemp");
        std::exit(1);
    }
    std::vector<char> block(1 << 20);
    std::mt19937 rng(7);
    for (char& c : block)
        c = char(rng());
    // 1024 writes of the same random block. A short write ends the program, since the byte rates
    // below count on the full size.
    for (SInt64 at = 0; at < kFileSize; at += SInt64(block.size()))
        if (pwrite(fd, block.data(), block.size(), at) != ssize_t(block.size())) {
            std::perror("pwrite");
            std::exit(1);
        }
    close(fd);
    // The fixed seed gives the same offsets in each run. They are drawn with repetition, so a
    // random pass reads 1 GiB in all but may read one chunk twice and another not at all.
    std::mt19937_64 pick(11);
    for (int i = 0; i < kReads; ++i)
        gRandomOffsets.push_back(SInt64(pick() % uint64_t(kReads)) * kChunk);
}

void Ours(benchmark::State& state, bool random)
{
    CBigFile file(TFSSpec(gPath.c_str()));
    file.Open(fsRdPerm);
    // Opening the file and allocating the buffer stay before the loop, where the benchmark's timer
    // is not yet running.
    std::vector<char> buf(kChunk);
    for (auto _ : state)
        for (int i = 0; i < kReads; ++i)
            file.ReadAt(buf.data(), kChunk, random ? gRandomOffsets[size_t(i)] : SInt64(i) * kChunk);
    // An iteration moves 16384 * 64 KiB, exactly the file size, with random offsets too.
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}

void Baseline(benchmark::State& state, bool random)
{
    int fd = open(gPath.c_str(), O_RDONLY);
    std::vector<char> buf(kChunk);
    for (auto _ : state)
        for (int i = 0; i < kReads; ++i)
            benchmark::DoNotOptimize(pread(fd, buf.data(), size_t(kChunk), random ? gRandomOffsets[size_t(i)] : SInt64(i) * kChunk));
    close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}


// The same pair timed by hand on an LX thread other than the main one, where every fork call also moves
// the thread out of its group and back.
double Seconds(const std::function<void()>& body)
{
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class TimingRunner : public LXThreadRunner {
public:
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::vector<double> ours, baseline;

    void Run() override
    {
        CBigFile file(TFSSpec(gPath.c_str()));
        file.Open(fsRdPerm);
        int fd = open(gPath.c_str(), O_RDONLY);
        std::vector<char> buf(kChunk);
        // Both sides are timed in each round, so that slow drift of the machine reaches both
        // alike.
        for (int round = 0; round < 7; ++round) {
            ours.push_back(Seconds([&] {
                for (int i = 0; i < kReads; ++i)
                    file.ReadAt(buf.data(), kChunk, SInt64(i) * kChunk);
            }));
            baseline.push_back(Seconds([&] {
                for (int i = 0; i < kReads; ++i)
                    benchmark::DoNotOptimize(pread(fd, buf.data(), size_t(kChunk), SInt64(i) * kChunk));
            }));
        }
        close(fd);
        std::lock_guard<std::mutex> g(lock);
        finished = true;
        done.notify_all();
    }
};

void TimeOnAnLXThread()
{
    // Static, so that the wait predicate below can name it without a capture.
    static TimingRunner* runner = new TimingRunner;   // deleted by its own thread after Run
    std::vector<double> ours, baseline;
    runner->Start();
    {
        std::unique_lock<std::mutex> g(runner->lock);
        runner->done.wait(g, [] { return runner->finished; });
        ours = runner->ours;
        baseline = runner->baseline;
    }
    // With 7 rounds the element at index 3 is the middle one. The figure is a ratio of the two
    // medians, not a median of ratios per round.
    std::sort(ours.begin(), ours.end());
    std::sort(baseline.begin(), baseline.end());
    std::printf("%-40s ours/baseline = %.2f  (n=%zu)\n", "CBigFile 64 KiB sequential, LX thread", ours[ours.size() / 2] / baseline[baseline.size() / 2],
                ours.size());
}

} // namespace

int main(int argc, char** argv)
{
    LXInitialize();   // on the main LX thread, which keeps its group: this measures the fork path itself
    MakeFile();
    // Registered in alternation so that ours and the baseline see the same conditions.
    for (int round = 0; round < 7; ++round) {
        // The iteration count is fixed at two, so each entry reads 2 GiB. The name is also the key
        // given to PrintRatio below, so the two must agree.
        benchmark::RegisterBenchmark("CBigFile.Sequential", [](benchmark::State& s) { Ours(s, false); })
            ->Unit(benchmark::kMillisecond)->Iterations(2);
        benchmark::RegisterBenchmark("pread.Sequential", [](benchmark::State& s) { Baseline(s, false); })
            ->Unit(benchmark::kMillisecond)->Iterations(2);
        benchmark::RegisterBenchmark("CBigFile.Random", [](benchmark::State& s) { Ours(s, true); })
            ->Unit(benchmark::kMillisecond)->Iterations(2);
        benchmark::RegisterBenchmark("pread.Random", [](benchmark::State& s) { Baseline(s, true); })
            ->Unit(benchmark::kMillisecond)->Iterations(2);
    }
    benchmark::Initialize(&argc, argv);
    BenchRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("CBigFile 64 KiB sequential vs pread", "CBigFile.Sequential", "pread.Sequential");
    reporter.PrintRatio("CBigFile 64 KiB random vs pread", "CBigFile.Random", "pread.Random");
    TimeOnAnLXThread();
    benchmark::Shutdown();
    unlink(gPath.c_str());
}
