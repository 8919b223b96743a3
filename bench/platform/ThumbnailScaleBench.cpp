// CGContextDrawImage of a 1920 x 1080 image into a 266 x 150 bitmap context (the thumbnail size), against
// libswscale's area scaler on the same pixels, alternating in one run. Goal: within 2x.

#include <CoreGraphics/CoreGraphics.h>

#include "bench/BenchRatioReporter.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <vector>

namespace {

// Both benchmarks scale one shared RGBA buffer into a small output buffer of their own, and they
// set up the image, context or scaler before the timed loop so that only the scaling call is
// measured. main builds the source pixels before either benchmark runs, then runs the two by their
// registered names and prints the ratio of the first to the second.
constexpr int kSW = 1920, kSH = 1080, kDW = 266, kDH = 150;

// A function-local static is filled on the first call and lives until exit, so both sides read the
// same bytes. The fixed seed gives the same noise in each run.
const std::vector<uint8_t>& Source()
{
    static const std::vector<uint8_t> pixels = [] {
        std::vector<uint8_t> p(size_t(kSW) * kSH * 4);
        uint32_t x = 7;
        for (size_t i = 0; i < p.size(); ++i) {
            // Unsigned arithmetic wraps modulo 2^32, and the low bits of such a generator repeat
            // quickly, hence the byte is taken from bit 16 up.
            x = x * 1103515245u + 12345u;
            // Every fourth byte is an alpha of 255, which makes any colour value valid as
            // premultiplied.
            p[i] = i % 4 == 3 ? 255 : uint8_t(x >> 16);
        }
        return p;
    }();
    return pixels;
}

void BM_CGContextDrawImage(benchmark::State& state)
{
    // No release callback is given: the provider only borrows the pixels, which outlive it.
    CGDataProviderRef provider = CGDataProviderCreateWithData(nullptr, Source().data(), Source().size(), nullptr);
    CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
    CGImageRef image = CGImageCreate(kSW, kSH, 8, 32, kSW * 4, space, kCGImageAlphaPremultipliedLast, provider,
                                     nullptr, true, kCGRenderingIntentDefault);
    std::vector<uint8_t> out(size_t(kDW) * kDH * 4);
    CGContextRef context = CGBitmapContextCreate(out.data(), kDW, kDH, 8, kDW * 4, space, kCGImageAlphaPremultipliedLast);
    for (auto _ : state) {
        CGContextDrawImage(context, CGRectMake(0, 0, kDW, kDH), image);
        benchmark::DoNotOptimize(out.data());
    }
    CGContextRelease(context);
    CGImageRelease(image);
    CGColorSpaceRelease(space);
    CGDataProviderRelease(provider);
}

void BM_SwscaleArea(benchmark::State& state)
{
    SwsContext* sws = sws_getContext(kSW, kSH, AV_PIX_FMT_RGBA, kDW, kDH, AV_PIX_FMT_RGBA, SWS_AREA, nullptr,
                                     nullptr, nullptr);
    std::vector<uint8_t> out(size_t(kDW) * kDH * 4);
    const uint8_t* src[1] = {Source().data()};
    const int srcStride[1] = {kSW * 4};
    uint8_t* dst[1] = {out.data()};
    const int dstStride[1] = {kDW * 4};
    for (auto _ : state) {
        sws_scale(sws, src, srcStride, 0, kSH, dst, dstStride);
        benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(sws);
}

BENCHMARK(BM_CGContextDrawImage)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SwscaleArea)->Unit(benchmark::kMillisecond)->Iterations(20);

}   // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    (void)Source();
    BenchRatioReporter reporter;
    BenchRunPaired(reporter, {"BM_CGContextDrawImage", "BM_SwscaleArea"}, 9);
    reporter.PrintRatio("CGContextDrawImage 1920x1080 to 266x150 vs swscale area", "BM_CGContextDrawImage",
                        "BM_SwscaleArea");
    benchmark::Shutdown();
}
