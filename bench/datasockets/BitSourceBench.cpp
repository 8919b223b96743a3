// The scanners and the byte reader, each beside a baseline in the same run: CNALSource::Next over a 64 MiB
// synthetic Annex-B stream against a memchr-based whole-buffer splitter and a plain byte loop; 188-byte
// records through CDataBufferNONSocket against a plain loop over the same bytes; the pull swapper's vector
// path against a __builtin_bswap16/32 loop. Prints the median ratio ours/baseline for each pair.

#include "datasockets/CDataBufferNONSocket.h"
#include "datasockets/CEndianSwapperPullSocket.h"
#include "datasockets/CNALSource.h"

#include "bench/BenchRatioReporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Times stream readers against hand-written loops over the same data. Stream builds one shared
// buffer, which MemorySource presents to CNALSource and CDataBufferNONSocket as a pull socket
// while the baselines index it directly. The swapper pair works in place on gSwapBuffer instead.
// main runs each group through one reporter, and only then can the ratios be printed from the
// collected samples.
constexpr int32_t kSize = 64 << 20;

// Slice-like data with few zero bytes, a start code every 1 to 16 KiB, now and then an emulation byte.
const std::vector<uint8_t>& Stream()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kSize);
        std::mt19937 rng(7);
        // Setting bit 2 keeps every random byte from being 0, 1 or 3, so each 00 00 01 in the
        // buffer is one planted by the loop below. The fixed seed gives the same bytes in every
        // run.
        for (auto& b : d)
            b = uint8_t(rng() | 0x04);
        for (size_t i = 0; i + 8 < d.size(); i += 1024 + rng() % 15360) {
            d[i] = 0;
            d[i + 1] = 0;
            d[i + 2] = 1;
            d[i + 3] = 0x41;
            // The 00 00 03 lands 200 to 202 bytes after the start code. The next code is at least
            // 1024 bytes on, so the two never overwrite each other.
            if (rng() % 8 == 0 && i + 300 < d.size()) {
                d[i + 200] = 0;
                d[i + 201] = 0;
                d[i + 202] = 3;
            }
        }
        return d;
    }();
    return data;
}

// Keeps only a reference, so the vector must outlive the source. Stream's static buffer does.
class MemorySource : public CDataPullNONSocket {
public:
    explicit MemorySource(const std::vector<uint8_t>& data) : mData(data) {}
    int32_t Read(void* destination, int32_t bytes, int32_t position) override
    {
        // Clamps the read to what is left, and to 0 once position is past the end. With 67108864
        // bytes, a read of 4096 at 67108800 returns 64.
        const int32_t n = std::max(0, std::min(bytes, int32_t(mData.size()) - position));
        std::memcpy(destination, mData.data() + position, size_t(n));
        return n;
    }
    int32_t GetLength() override { return int32_t(mData.size()); }

private:
    const std::vector<uint8_t>& mData;
};

void BM_NALSourceNext(benchmark::State& state)
{
    for (auto _ : state) {
        // Both objects are rebuilt in each iteration so that every pass scans from the first byte.
        // The source is declared first and is therefore destroyed after the CNALSource that points
        // to it.
        MemorySource source(Stream());
        CNALSource nal(&source, 1 << 16, 4096, 2, 16, 512);
        int64_t units = 0, bytes = 0;
        int32_t length = 0;
        while (nal.Next(length)) {
            ++units;
            bytes += length;
        }
        benchmark::DoNotOptimize(units + bytes);
    }
    // The cast comes before the multiplication because 32 iterations of 64 MiB already reach 2^31,
    // too much for 32 bits.
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

// The whole buffer at once: memchr finds each 01, whose two predecessors must be zero.
void BM_MemchrSplitter(benchmark::State& state)
{
    const auto& d = Stream();
    for (auto _ : state) {
        int64_t units = 0, last = -1, bytes = 0;
        // Starting at the third byte keeps p[-2] inside the buffer, and no 01 that ends a start
        // code can come earlier.
        const uint8_t* p = d.data() + 2;
        const uint8_t* end = d.data() + d.size();
        while (p < end && (p = static_cast<const uint8_t*>(std::memchr(p, 1, size_t(end - p))))) {
            if (p[-1] == 0 && p[-2] == 0) {
                // at is the offset of the first zero and last the first byte after the previous
                // code. Codes at 0 and 1024 give last = 3, then at = 1024, which adds 1021 bytes.
                const int64_t at = p - d.data() - 2;
                if (last >= 0)
                    bytes += at - last;
                last = at + 3;
                ++units;
            }
            // Without this step memchr would return the same 01 again.
            ++p;
        }
        benchmark::DoNotOptimize(units + bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void BM_ByteLoopSplitter(benchmark::State& state)
{
    const auto& d = Stream();
    for (auto _ : state) {
        int64_t units = 0;
        for (size_t i = 0; i + 3 <= d.size(); ++i)
            units += d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1;
        benchmark::DoNotOptimize(units);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

// 188-byte records: Fill, look at the sync byte and a header word in place, Skip.
void BM_BufferNONRecords(benchmark::State& state)
{
    for (auto _ : state) {
        MemorySource source(Stream());
        CDataBufferNONSocket buffer(&source, 188 * 512, 4096, 2, 0);
        uint64_t sum = 0;
        // Stops when a whole record is no longer there: 67108864 bytes hold 356962 records and
        // leave 8 bytes over. BM_PlainRecords stops at the same record.
        while (buffer.Fill(188, false, false) == 188 && buffer.GetAvailable() >= 188) {
            const uint8_t* p = buffer.PeekAt(0);
            // p[187] needs the whole record contiguous behind p. The pointer is used up before
            // Skip moves the buffer on.
            sum += p[0] + (uint32_t(p[1]) << 8 | p[2]) + p[187];
            buffer.Skip(188);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void BM_PlainRecords(benchmark::State& state)
{
    const auto& d = Stream();
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t i = 0; i + 188 <= d.size(); i += 188) {
            const uint8_t* p = d.data() + i;
            sum += p[0] + (uint32_t(p[1]) << 8 | p[2]) + p[187];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

// Both swappers work on this buffer in place, so each pass starts from the bytes the previous one
// left. Its size is a multiple of both frame sizes.
alignas(16) uint8_t gSwapBuffer[1 << 20];

void BM_SwapperVector(benchmark::State& state)
{
    const int32_t frameSize = int32_t(state.range(0));
    for (auto _ : state) {
        SwapFramesInPlace(gSwapBuffer, sizeof gSwapBuffer / frameSize, frameSize);
        // Makes the writes count as observed, so the optimizer can't drop a pass whose result
        // nobody reads.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sizeof gSwapBuffer));
}

void BM_SwapperBuiltin(benchmark::State& state)
{
    const int32_t frameSize = int32_t(state.range(0));
    for (auto _ : state) {
        if (frameSize == 2) {
            for (size_t i = 0; i < sizeof gSwapBuffer; i += 2) {
                uint16_t v;
                // Going through memcpy reads the bytes as an integer without breaking the aliasing
                // rules.
                std::memcpy(&v, gSwapBuffer + i, 2);
                v = __builtin_bswap16(v);
                std::memcpy(gSwapBuffer + i, &v, 2);
            }
        } else {
            for (size_t i = 0; i < sizeof gSwapBuffer; i += 4) {
                uint32_t v;
                std::memcpy(&v, gSwapBuffer + i, 4);
                v = __builtin_bswap32(v);
                std::memcpy(gSwapBuffer + i, &v, 4);
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sizeof gSwapBuffer));
}

}   // namespace

BENCHMARK(BM_NALSourceNext)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemchrSplitter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ByteLoopSplitter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BufferNONRecords)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainRecords)->Unit(benchmark::kMillisecond)->UseRealTime();
// The arguments are frame sizes in bytes and become the /2 and /4 in the names main uses.
// BM_SwapperBuiltin treats anything but 2 as 4.
BENCHMARK(BM_SwapperVector)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SwapperBuiltin)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    BenchRatioReporter reporter;
    BenchRunPaired(reporter, {"BM_NALSourceNext", "BM_MemchrSplitter", "BM_ByteLoopSplitter"}, 5);
    BenchRunPaired(reporter, {"BM_BufferNONRecords", "BM_PlainRecords"}, 7);
    BenchRunPaired(reporter, {"BM_SwapperVector/2", "BM_SwapperBuiltin/2", "BM_SwapperVector/4", "BM_SwapperBuiltin/4"}, 9);
    // Ours comes first and the baseline second. Both names of a ratio must have run in the same
    // BenchRunPaired group for the comparison to hold.
    reporter.PrintRatio("CNALSource::Next vs memchr splitter", "BM_NALSourceNext", "BM_MemchrSplitter");
    reporter.PrintRatio("CNALSource::Next vs byte loop", "BM_NALSourceNext", "BM_ByteLoopSplitter");
    reporter.PrintRatio("CDataBufferNONSocket records vs plain loop", "BM_BufferNONRecords", "BM_PlainRecords");
    reporter.PrintRatio("pull swapper 16-bit vs bswap16 loop", "BM_SwapperVector/2", "BM_SwapperBuiltin/2");
    reporter.PrintRatio("pull swapper 32-bit vs bswap32 loop", "BM_SwapperVector/4", "BM_SwapperBuiltin/4");
    benchmark::Shutdown();
}
