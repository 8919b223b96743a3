// Sequential reads of a 256 MiB file in 64 KiB blocks, CopyTo into a push socket that discards, through
// CBigFilePullSocket, CDataFSReadSocket and CDataFilePullSocket, each beside a plain pread loop over the
// same blocks in the same run. Expected near 1.0: one virtual call per block.

#include "datasockets/CBigFilePullSocket.h"
#include "datasockets/CDataFSReadSocket.h"
#include "datasockets/CDataFileSocket.h"

#include "bench/BenchRatioReporter.h"

#include <CarbonCore/Files.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Compares copying a temporary file through three pull sockets with reading it by pread. FilePath
// creates the file once and removes it at exit. RunCopy makes a new socket for each iteration and
// drains it into a Discard, whose byte count shows whether the copy was complete. PlainPread is
// the shared body of the three baselines and touches one byte per block, as Discard does.
constexpr int64_t kFileSize = int64_t(256) << 20;
// The file is exactly 4096 of these blocks, so neither the writing loop nor the pread loop has a
// partial block at the end.
constexpr int64_t kBlock = 64 << 10;

const std::string& FilePath()
{
    static const std::string path = [] {
        std::string pattern = "/tmp/file_socket_bench_XXXXXX";
        // mkstemp replaces the X characters in place, so from here on pattern holds the real name.
        const int fd = mkstemp(pattern.data());
        std::vector<uint8_t> block(static_cast<size_t>(kBlock));
        for (int64_t at = 0; fd >= 0 && at < kFileSize; at += kBlock) {
            // Writes one byte in every 64, enough to make neighbouring blocks differ. The first
            // byte is the block number modulo 256, so block 300 starts with 44.
            for (size_t i = 0; i < block.size(); i += 64)
                block[i] = uint8_t(at / kBlock + i);
            if (write(fd, block.data(), block.size()) != ssize_t(block.size()))
                break;
        }
        if (fd >= 0)
            close(fd);
        // std::atexit takes a plain function, which can't capture the name, so a static carries
        // it. It is constructed before the handler is registered and is therefore still alive when
        // the handler runs.
        static const std::string made = pattern;
        std::atexit([] { std::remove(made.c_str()); });
        return pattern;
    }();
    return path;
}

// Takes every block and keeps nothing but a running sum of one byte per block.
class Discard : public CDataPushSocket {
public:
    Discard() : CDataPushSocket(1) {}
    void Write(const void* data, int64_t frames, int64_t) override
    {
        // The first byte may only be looked at when there is at least one frame.
        if (frames > 0)
            mSum += static_cast<const uint8_t*>(data)[0];
        // Frames are added as bytes, which is right only with one-byte frames. RunCopy's check
        // against kFileSize depends on it.
        mBytes += frames;
    }
    uint64_t mSum = 0;
    int64_t mBytes = 0;
};

template <class MakeSocket> void RunCopy(benchmark::State& state, MakeSocket make)
{
    for (auto _ : state) {
        // Creating the socket belongs to the measured time, just as PlainPread opens its file in
        // every iteration.
        CCountedPtr<CDataPullSocket> socket(make());
        Discard sink;
        socket->CopyTo(sink, kBlock, nullptr);
        // A copy that ends early would look fast, so it is reported as an error instead of a time.
        if (sink.mBytes != kFileSize)
            state.SkipWithError("short copy");
        benchmark::DoNotOptimize(sink.mSum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}

void BM_BigFilePullSocket(benchmark::State& state)
{
    RunCopy(state, [] { return new CBigFilePullSocket(TFSSpec(FilePath().c_str()), fsRdPerm); });
}

void BM_FSReadSocket(benchmark::State& state)
{
    // The fork is opened once, outside the timing, and has to stay open until RunCopy has finished
    // with all the sockets made on it. The calls below depend on their order, as FSOpenFork needs
    // both the ref and the fork name.
    FSRef ref;
    HFSUniStr255 name;
    FSIORefNum fork = 0;
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(FilePath().c_str()), &ref, nullptr) != 0 ||
        FSGetDataForkName(&name) != 0 || FSOpenFork(&ref, name.length, name.unicode, fsRdPerm, &fork) != 0) {
        state.SkipWithError("fork not opened");
        return;
    }
    RunCopy(state, [&] { return new CDataFSReadSocket(fork, false, 1); });
    (void)FSCloseFork(fork);
}

void BM_FilePullSocket(benchmark::State& state)
{
    RunCopy(state, [] { return new CDataFilePullSocket(FilePath().c_str(), 1, O_RDONLY, 0); });
}

void PlainPread(benchmark::State& state)
{
    std::vector<uint8_t> block(static_cast<size_t>(kBlock));
    for (auto _ : state) {
        const int fd = open(FilePath().c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t sum = 0;
        for (int64_t at = 0; at < kFileSize; at += kBlock) {
            // The offset is passed explicitly, so no seek is needed between blocks.
            const ssize_t n = pread(fd, block.data(), block.size(), at);
            if (n > 0)
                sum += block[0];
        }
        close(fd);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}

// One baseline per socket, so that each pair's samples come from the same rounds.
void BM_PreadForBigFile(benchmark::State& state) { PlainPread(state); }
// The bodies are the same, but samples are looked up by name, so each pair needs a baseline name
// of its own.
void BM_PreadForFork(benchmark::State& state) { PlainPread(state); }
void BM_PreadForFile(benchmark::State& state) { PlainPread(state); }

}   // namespace

BENCHMARK(BM_BigFilePullSocket)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FSReadSocket)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilePullSocket)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreadForBigFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreadForFork)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreadForFile)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    // The FilePath call that follows creates the file before any benchmark starts, which keeps
    // writing 256 MiB out of the first measurement.
    benchmark::Initialize(&argc, argv);
    (void)FilePath();
    BenchRatioReporter reporter;
    BenchRunPaired(reporter, {"BM_BigFilePullSocket", "BM_PreadForBigFile"}, 5);
    BenchRunPaired(reporter, {"BM_FSReadSocket", "BM_PreadForFork"}, 5);
    BenchRunPaired(reporter, {"BM_FilePullSocket", "BM_PreadForFile"}, 5);
    reporter.PrintRatio("CBigFilePullSocket CopyTo vs pread loop", "BM_BigFilePullSocket", "BM_PreadForBigFile");
    reporter.PrintRatio("CDataFSReadSocket CopyTo vs pread loop", "BM_FSReadSocket", "BM_PreadForFork");
    reporter.PrintRatio("CDataFilePullSocket CopyTo vs pread loop", "BM_FilePullSocket", "BM_PreadForFile");
    benchmark::Shutdown();
}
