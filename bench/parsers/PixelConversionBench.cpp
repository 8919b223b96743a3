// The 2vuy/4:2:0/ARGB conversions on a 1920 x 1080 picture, with aligned buffers (vector paths where there
// are any) and with misaligned ones (byte paths), against libswscale's sws_scale for the same format pairs.
#include "parsers/video/PixelConversion.h"

#include "bench/BenchRatioReporter.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Times four pixel-format conversions over one shared set of planes and compares each with
// sws_scale on the same memory. A case is two integers, the conversion index and a misaligned
// flag; Arguments registers the eight pairs, and main spells them out again to run the cases and
// print the ratios. Both benchmark functions take their buffers from GetPicture, so a plane
// written by one case can be the source of another.
constexpr int kWidth = 1920, kHeight = 1080;

// One plane, 64-byte aligned, or 1 byte past that with a stride 1 byte longer (misaligned).
struct Plane {
    // Owns the bytes that data points into, so a Plane must not be copied: the copy's data would
    // still point into the first one's storage.
    std::vector<uint8_t> storage;
    uint8_t* data;
    int stride;
    Plane(int rowBytes, int rows, bool misaligned, std::mt19937& random)
    {
        // Rounds the row up to a multiple of 64, then adds the odd byte: 1920 gives 1920 or 1921.
        // With the odd stride the offset grows by a byte per row, so row n starts n + 1 bytes past
        // a 64-byte boundary, modulo 64.
        stride = (rowBytes + 63) / 64 * 64 + (misaligned ? 1 : 0);
        // The 128 spare bytes cover the largest shift of the start: 63 bytes to reach a boundary
        // and 1 for the misaligned case.
        storage.resize(size_t(stride) * rows + 128);
        data = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(storage.data()) + 63) & ~uintptr_t(63)) +
               (misaligned ? 1 : 0);
        // Values run from 16 to 16 + 219 = 235, and the padding is filled as well.
        for (uint8_t& b : storage)
            b = uint8_t(16 + random() % 220);
    }
};

struct Picture {
    Plane packed, y, cb, cr, argb;
    // The planes draw from one generator in member order, so the fixed seed gives the same byte
    // sequence in each run; reordering the members changes what each plane gets.
    explicit Picture(bool misaligned, std::mt19937&& random = std::mt19937(42))
        : packed(2 * kWidth, kHeight, misaligned, random), y(kWidth, kHeight, misaligned, random),
          cb(kWidth / 2, kHeight / 2, misaligned, random), cr(kWidth / 2, kHeight / 2, misaligned, random),
          argb(4 * kWidth, kHeight, misaligned, random)
    {
    }
};

Picture& GetPicture(bool misaligned)
{
    // Both pictures are built on the first call, whichever is asked for, and callers make that
    // call before their timed loop.
    static Picture aligned(false), unaligned(true);
    return misaligned ? unaligned : aligned;
}

// The order is shared with kNames and with the loops that count from 0 to 3, so a new conversion
// has to be added in all of them.
enum Conversion { k420To2vuy, k2vuyTo420, k2vuyToARGB, k420ToARGB };
const char* const kNames[] = {"ConvertYUV420To2vuy", "Convert2vuyToYUV420", "Convert2vuyToARGB", "ConvertYUV420ToARGB"};

void RunOurs(Conversion c, Picture& p)
{
    switch (c) {
    case k420To2vuy:
        ConvertYUV420To2vuy(p.y.data, p.cb.data, p.cr.data, p.packed.data, kWidth, kHeight, p.y.stride, p.cb.stride,
                            p.cr.stride, p.packed.stride);
        break;
    case k2vuyTo420:
        Convert2vuyToYUV420(p.packed.data, p.y.data, p.cb.data, p.cr.data, kWidth, kHeight, p.packed.stride,
                            p.y.stride, p.cb.stride, p.cr.stride);
        break;
    case k2vuyToARGB:
        Convert2vuyToARGB(p.packed.data, p.argb.data, kWidth, kHeight, p.packed.stride, p.argb.stride);
        break;
    case k420ToARGB:
        ConvertYUV420ToARGB(p.y.data, p.cb.data, p.cr.data, p.argb.data, kWidth, kHeight, p.y.stride, p.cb.stride,
                            p.cr.stride, p.argb.stride);
        break;
    }
}

void BM_Ours(benchmark::State& state)
{
    const Conversion c = Conversion(state.range(0));
    Picture& p = GetPicture(state.range(1) != 0);
    for (auto _ : state) {
        RunOurs(c, p);
        benchmark::ClobberMemory();
    }
}

void BM_Swscale(benchmark::State& state)
{
    const Conversion c = Conversion(state.range(0));
    Picture& p = GetPicture(state.range(1) != 0);
    // The initial values describe 4:2:0 to 2vuy, which libswscale calls UYVY422. The first test
    // below swaps in the packed source and the second picks another destination, so 2vuy to ARGB
    // passes through both.
    AVPixelFormat from = AV_PIX_FMT_YUV420P, to = AV_PIX_FMT_UYVY422;
    const uint8_t* src[4] = {p.y.data, p.cb.data, p.cr.data, nullptr};
    int srcStride[4] = {p.y.stride, p.cb.stride, p.cr.stride, 0};
    uint8_t* dst[4] = {p.packed.data, nullptr, nullptr, nullptr};
    int dstStride[4] = {p.packed.stride, 0, 0, 0};
    if (c == k2vuyTo420 || c == k2vuyToARGB) {
        from = AV_PIX_FMT_UYVY422;
        src[0] = p.packed.data;
        src[1] = src[2] = nullptr;
        srcStride[0] = p.packed.stride;
        srcStride[1] = srcStride[2] = 0;
    }
    if (c == k2vuyTo420) {
        to = AV_PIX_FMT_YUV420P;
        dst[0] = p.y.data;
        dst[1] = p.cb.data;
        dst[2] = p.cr.data;
        dstStride[0] = p.y.stride;
        dstStride[1] = p.cb.stride;
        dstStride[2] = p.cr.stride;
    } else if (c == k2vuyToARGB || c == k420ToARGB) {
        to = AV_PIX_FMT_ARGB;
        dst[0] = p.argb.data;
        dstStride[0] = p.argb.stride;
    }
    SwsContext* context = sws_getContext(kWidth, kHeight, from, kWidth, kHeight, to, SWS_POINT, nullptr, nullptr, nullptr);
    if (!context) {
        state.SkipWithError("sws_getContext failed");
        return;
    }
    for (auto _ : state) {
        sws_scale(context, src, srcStride, 0, kHeight, dst, dstStride);
        benchmark::ClobberMemory();
    }
    sws_freeContext(context);
}

void Arguments(benchmark::internal::Benchmark* b)
{
    for (int c = 0; c < 4; ++c)
        for (int misaligned = 0; misaligned < 2; ++misaligned)
            b->Args({c, misaligned});
}

}  // namespace

BENCHMARK(BM_Ours)->Apply(Arguments)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Swscale)->Apply(Arguments)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    BenchRatioReporter reporter;
    std::vector<std::string> names;
    for (int c = 0; c < 4; ++c)
        for (int misaligned = 0; misaligned < 2; ++misaligned) {
            const std::string args = std::to_string(c) + "/" + std::to_string(misaligned);
            names.push_back("BM_Ours/" + args);
            names.push_back("BM_Swscale/" + args);
        }
    BenchRunPaired(reporter, names, 5);
    for (int c = 0; c < 4; ++c)
        for (int misaligned = 0; misaligned < 2; ++misaligned) {
            const std::string args = std::to_string(c) + "/" + std::to_string(misaligned);
            reporter.PrintRatio(std::string(kNames[c]) + (misaligned ? " unaligned" : " aligned") + " vs sws_scale",
                                "BM_Ours/" + args, "BM_Swscale/" + args);
        }
    benchmark::Shutdown();
}
