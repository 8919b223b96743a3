// BitStream reads and start-code scans over 64 MiB, each beside its baseline in the same run:
// field reads against a plain shift-and-mask loop over the bytes, start-code scans against a plain byte
// loop and memmem. Prints the median ratio ours/baseline for each pair.

#include "foundation/BitStream.h"

#include "bench/BenchRatioReporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Times bit-field reads and start-code searches of BitStream over one generated buffer. Data
// builds the buffer on first use and every benchmark fetches it before its timed loop, so
// generation is not measured. The field readers step through the same sequence of widths, and the
// three scanners look for the same planted codes. main runs the two groups separately, then prints
// ratios from the shared reporter.
constexpr int32_t kSize = 64 << 20;

const std::vector<uint8_t>& Data()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kSize);
        std::mt19937 rng(42);
        // With bit 4 set no random byte can be 0 or 1, so only the planted codes match. Starting
        // at 4096 with a step of 65536 gives 1024 of them.
        for (auto& b : d)
            b = uint8_t(rng() | 0x10);   // few zero bytes, like coded slice data
        for (size_t i = 4096; i + 4 < d.size(); i += 65536) {   // a start code every 64 KiB
            d[i] = 0;
            d[i + 1] = 0;
            d[i + 2] = 1;
        }
        return d;
    }();
    return data;
}

// Reads fields of 1..17 bits until the end.
void BM_BitStreamReadBits(benchmark::State& state)
{
    const auto& d = Data();
    for (auto _ : state) {
        BitStream s(d.data(), kSize);
        uint64_t sum = 0;
        uint32_t n = 1;
        // Stopping with 32 bits or fewer left means that a read of at most 17 bits never runs past
        // the end.
        while (s.GetBitsLeft() > 32) {
            sum += s.ReadBits(n);
            // The widths run from 1 to 17 and start over, 153 bits per cycle, so fields begin at
            // changing bit offsets and often cross bytes.
            n = n == 17 ? 1 : n + 1;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

// The same fields with a plain bit-position loop: a 64-bit big-endian load, shift and mask.
void BM_PlainReadBits(benchmark::State& state)
{
    const auto& d = Data();
    for (auto _ : state) {
        uint64_t sum = 0, bit = 0;
        // Keeps the 8-byte load inside the buffer: the last possible start is byte kSize - 9.
        const uint64_t end = uint64_t(kSize - 8) * 8;
        uint32_t n = 1;
        while (bit < end) {
            uint64_t word;
            std::memcpy(&word, d.data() + bit / 8, 8);
            word = __builtin_bswap64(word);
            // The left shift drops the bits already read and the right shift leaves the n wanted
            // ones. For bit = 6 and n = 4 these are shifts by 6 and 60, which give stream bits 6
            // to 9. At most 7 + 17 bits are needed, so one word is enough.
            sum += (word << (bit % 8)) >> (64 - n);
            bit += n;
            n = n == 17 ? 1 : n + 1;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

int CountStartCodes()
{
    const auto& d = Data();
    BitStream s(d.data(), kSize);
    int count = 0;
    while (s.FindStartCode(kSize)) {
        count++;
        // Steps over the code just found, so that the next search starts behind it.
        s.SkipBytes(3);
    }
    return count;
}

void BM_BitStreamFindStartCode(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(CountStartCodes());
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void BM_ByteLoopFindStartCode(benchmark::State& state)
{
    const auto& d = Data();
    for (auto _ : state) {
        int count = 0;
        for (int32_t p = 0; p + 3 < kSize; p++)
            if (d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) {
                count++;
                // Together with the loop's own increment this moves 3 bytes, the same step as in
                // the other two scanners.
                p += 2;
            }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void BM_MemmemFindStartCode(benchmark::State& state)
{
    const auto& d = Data();
    static const uint8_t code[3] = {0, 0, 1};
    for (auto _ : state) {
        int count = 0;
        const uint8_t* p = d.data();
        const uint8_t* end = d.data() + kSize;
        // A hit lies wholly before end, so p can reach end but not pass it. memmem then finds
        // nothing in the rest and the loop stops.
        while (const void* hit = memmem(p, size_t(end - p), code, 3)) {
            count++;
            p = static_cast<const uint8_t*>(hit) + 3;
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}


}   // namespace

BENCHMARK(BM_BitStreamReadBits)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReadBits)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BitStreamFindStartCode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ByteLoopFindStartCode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemmemFindStartCode)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    BenchRatioReporter reporter;
    BenchRunPaired(reporter, {"BM_BitStreamReadBits", "BM_PlainReadBits"}, 9);
    // All three scanners run in one group because BitStream's result is compared with both of the
    // others.
    BenchRunPaired(reporter, {"BM_BitStreamFindStartCode", "BM_ByteLoopFindStartCode", "BM_MemmemFindStartCode"}, 7);
    reporter.PrintRatio("BitStream.ReadBits vs plain loop", "BM_BitStreamReadBits", "BM_PlainReadBits");
    reporter.PrintRatio("BitStream.FindStartCode vs byte loop", "BM_BitStreamFindStartCode", "BM_ByteLoopFindStartCode");
    reporter.PrintRatio("BitStream.FindStartCode vs memmem", "BM_BitStreamFindStartCode", "BM_MemmemFindStartCode");
    benchmark::Shutdown();
}
