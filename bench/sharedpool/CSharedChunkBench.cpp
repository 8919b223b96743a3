// 256 MiB passed to Kinoport (its test build, started as a child of this process) in a shared chunk that
// this process owns, against the same bytes passed as out-of-line message data, and against a memcpy of
// the same size, in one run. Kinoport reads one byte of every page in both cases.
// The chunk is mapped once, at the first call; a fresh chunk per call shows that one-time cost.
// The out-of-line bytes are copied once into a new request block, whose pages are new each call: writing a
// new sealed memory file of the same size is printed as the floor of that path on the machine at hand.

#include "rpc/host/CChildProcess.h"
#include "rpc/host/CHostFactory.h"
#include "rpc/host/CHostSharedChunk.h"

#include "sharedpool/CSharedChunk.h"

#include "rpc/MxMethod.h"
#include "rpc/link/CSmartTransport.h"

#include "foundation/LXThread.h"

#include "bench/BenchRatioReporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kSize = 256ull << 20;

MxStub<unsigned long long(const CSharedRawPointer&, unsigned long long)> sSumPages(
    kMxStatic, "KinoportTest::SumPages", {"unsigned long long", "const CSharedRawPointer &", "unsigned long long"});
MxStub<unsigned long long(MxAtom)> sSumDataPages(kMxStatic, "KinoportTest::SumDataPages",
                                                 {"unsigned long long", "const MxAtom &"});

unsigned long long Expected(const uint8_t* bytes)
{
    unsigned long long sum = 0;
    for (uint64_t i = 0; i < kSize; i += 4096)
        sum += bytes[i];
    return sum;
}

void Fill(uint8_t* bytes)
{
    for (uint64_t i = 0; i < kSize; i += 8)
        std::memcpy(bytes + i, &i, 8);
}

std::unique_ptr<CHostSharedChunk> sChunk;
unsigned long long sExpected = 0;

void BM_ChunkPass(benchmark::State& state)
{
    for (auto _ : state) {
        if (sSumPages(sChunk->PointerAt(0), kSize) != sExpected) {
            state.SkipWithError("wrong sum");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}

void BM_ChunkFirstPass(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto chunk = std::make_unique<CHostSharedChunk>(kSize);
        state.ResumeTiming();
        if (!chunk->IsMapped() || sSumPages(chunk->PointerAt(0), kSize) != 0) {   // a new object reads as zero
            state.SkipWithError("first pass");
            break;
        }
        state.PauseTiming();
        chunk.reset();   // Kinoport's proxy goes with it
        state.ResumeTiming();
    }
}

void BM_OutOfLinePass(benchmark::State& state)
{
    static MxAtom data = [] {
        MxAtom a;
        static_cast<MxElement&>(a) = MxElement(FourCC("BDat"), uint32_t(kSize), sChunk->Bytes());
        return a;
    }();
    for (auto _ : state) {
        if (sSumDataPages(data) != sExpected) {
            state.SkipWithError("wrong sum");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}

void BM_FreshSealedFile(benchmark::State& state)
{
    for (auto _ : state) {
        const int fd = memfd_create("bench-ool", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        uint64_t done = 0;
        while (fd >= 0 && done < kSize) {
            const ssize_t n = write(fd, sChunk->Bytes() + done, kSize - done);
            if (n <= 0)
                break;
            done += uint64_t(n);
        }
        if (done != kSize || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
            state.SkipWithError("memory file");
            break;
        }
        std::thread([fd] { close(fd); }).detach();   // its pages are freed aside, as the link's are
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}

void BM_Memcpy(benchmark::State& state)
{
    static std::vector<uint8_t> target(kSize);
    for (auto _ : state) {
        std::memcpy(target.data(), sChunk->Bytes(), kSize);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}

}   // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunkPass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OutOfLinePass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunkFirstPass)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FreshSealedFile)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    if (LXInitialize() != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    (void)MxSetModuleName("sharedpool-bench");
    CChildProcess child;
    if (child.Start(KINOPORT_TEST_PROGRAM) != 0)
        return 1;
    CHostFactory::SetChildPID(child.GetPID());
    char address[96];
    std::snprintf(address, sizeof address, "$Mach:[com.varnow.CSubIN.%d]", int(child.GetPID()));
    auto transport = std::make_unique<CSmartTransport>(true, CNetworkAddress(address), false, MxListLocalModules(),
                                                       50'000'000, 45'000'000'000LL);
    const LXTime end = LXCurrentTime() + 30'000'000'000LL;
    while (!CHostFactory::GetRegistration().registered && LXCurrentTime() < end)
        LXSleepMilliseconds(5);
    const CHostFactoryRegistration registration = CHostFactory::GetRegistration();
    if (!registration.registered) {
        std::fprintf(stderr, "Kinoport did not register\n");
        return 1;
    }
    sChunk = std::make_unique<CHostSharedChunk>(kSize);
    if (!sChunk->IsMapped())
        return 1;
    Fill(sChunk->Bytes());
    sExpected = Expected(sChunk->Bytes());

    BenchRatioReporter reporter;
    BenchRunPaired(reporter, {"BM_ChunkPass", "BM_OutOfLinePass", "BM_ChunkFirstPass", "BM_FreshSealedFile", "BM_Memcpy"},
                   5);
    reporter.PrintRatio("256 MiB to Kinoport, chunk vs memcpy", "BM_ChunkPass", "BM_Memcpy");
    reporter.PrintRatio("256 MiB to Kinoport, out of line vs memcpy", "BM_OutOfLinePass", "BM_Memcpy");
    reporter.PrintRatio("256 MiB to Kinoport, out of line vs chunk", "BM_OutOfLinePass", "BM_ChunkPass");
    reporter.PrintRatio("first pass of a new chunk vs memcpy", "BM_ChunkFirstPass", "BM_Memcpy");
    reporter.PrintRatio("new sealed memory file vs memcpy (floor)", "BM_FreshSealedFile", "BM_Memcpy");
    reporter.PrintRatio("256 MiB to Kinoport, out of line vs its floor", "BM_OutOfLinePass", "BM_FreshSealedFile");

    sChunk.reset();
    try {
        CHostFactory::Release(registration);
    } catch (...) {
    }
    (void)child.WaitForExit(10'000);
    transport.reset();
    benchmark::Shutdown();
    std::fflush(stdout);
    LXJoinFinishedThreads();
    _exit(0);   // the link's process-wide threads are still running
}
