// The 16-bit to float and float to 16-bit sample conversions on 10 s of 48 kHz stereo, in this process, against
// libswresample's s16 <-> flt conversion of the same samples; then the same conversions asked of the
// production Kinoport over the link on a shared chunk, printed beside them.

#include "bench/BenchRatioReporter.h"
#include "qtutils/support/UQTUtilsAudio.h"
#include "rpc/host/CHostSharedChunk.h"
#include "rpc/host/CHostUQTUtils64Audio.h"
#include "rpc/host/CKinoportParent.h"

#include "sharedpool/CSharedRawPointer.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrames = kRate * 10;
constexpr int kSamples = kFrames * kChannels;

struct Input {
    std::vector<int16_t> shorts;
    std::vector<float> floats;
    Input() : shorts(kSamples), floats(kSamples)
    {
        std::mt19937 random(20261227);   // fixed seed
        std::uniform_int_distribution<int> d(-32767, 32767);
        for (int i = 0; i < kSamples; ++i) {
            shorts[size_t(i)] = int16_t(d(random));
            floats[size_t(i)] = float(shorts[size_t(i)]) / 32767.0f;
        }
    }
};
const Input& Samples()
{
    static const Input sInput;
    return sInput;
}

SwrContext* MakeConverter(AVSampleFormat in, AVSampleFormat out)
{
    SwrContext* swr = nullptr;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (swr_alloc_set_opts2(&swr, &stereo, out, kRate, &stereo, in, kRate, 0, nullptr) < 0 || swr_init(swr) < 0) {
        swr_free(&swr);
        return nullptr;
    }
    return swr;
}

void BM_OursShortsToFloats(benchmark::State& state)
{
    std::vector<float> out(kSamples);
    for (auto _ : state) {
        UQTUtils::ConvertShortSamplesToFloats(Samples().shorts.data(), out.data(), kSamples);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
void BM_OursFloatsToShorts(benchmark::State& state)
{
    std::vector<int16_t> out(kSamples);
    for (auto _ : state) {
        UQTUtils::ConvertFloatSamplesToShorts(Samples().floats.data(), out.data(), kSamples);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

template <class In, class Out>
void RunSwr(benchmark::State& state, const std::vector<In>& input, AVSampleFormat inFormat, AVSampleFormat outFormat)
{
    SwrContext* swr = MakeConverter(inFormat, outFormat);
    if (!swr) {
        state.SkipWithError("libswresample refused the conversion");
        return;
    }
    std::vector<Out> out(kSamples);
    for (auto _ : state) {
        const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(input.data())};
        uint8_t* o[1] = {reinterpret_cast<uint8_t*>(out.data())};
        if (swr_convert(swr, o, kFrames, in, kFrames) != kFrames) {
            state.SkipWithError("short conversion");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    swr_free(&swr);
}
void BM_SwrShortsToFloats(benchmark::State& s)
{
    RunSwr<int16_t, float>(s, Samples().shorts, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLT);
}
void BM_SwrFloatsToShorts(benchmark::State& s)
{
    RunSwr<float, int16_t>(s, Samples().floats, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S16);
}

BENCHMARK(BM_OursShortsToFloats)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SwrShortsToFloats)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_OursFloatsToShorts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SwrFloatsToShorts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The two conversions asked of Kinoport on a chunk: the median milliseconds of a round trip each, or false
// when Kinoport does not link or answers other samples than this process computes.
bool OverTheLink(double* shortsToFloats, double* floatsToShorts)
{
    CKinoportParent parent;
    if (!parent.Link(KINOPORT_PROGRAM, {}, CKinoportParent::DefaultLimitMs()))
        return false;
    bool right = false;
    {
        CHostUQTUtils64Audio audio(parent.GetChildModule());
        const uint64_t floatsAt = uint64_t(kSamples) * 2, shortsBackAt = floatsAt + uint64_t(kSamples) * 4;
        CHostSharedChunk chunk(shortsBackAt + uint64_t(kSamples) * 2);
        if (chunk.IsMapped()) {
            uint8_t* bytes = chunk.Bytes();
            std::memcpy(bytes, Samples().shorts.data(), size_t(kSamples) * 2);
            const MxElement shorts = MarshalRawPointer(bytes), floats = MarshalRawPointer(bytes + floatsAt),
                            back = MarshalRawPointer(bytes + shortsBackAt);
            std::vector<double> a, b;
            for (int round = 0; round < 15; ++round) {
                a.push_back(BenchSeconds([&] { audio.ConvertShortSamplesToFloats(shorts, floats, kSamples); }));
                b.push_back(BenchSeconds([&] { audio.ConvertFloatSamplesToShorts(floats, back, kSamples); }));
            }
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            *shortsToFloats = a[a.size() / 2] * 1000;
            *floatsToShorts = b[b.size() / 2] * 1000;
            std::vector<float> expected(kSamples);
            UQTUtils::ConvertShortSamplesToFloats(Samples().shorts.data(), expected.data(), kSamples);
            right = std::memcmp(bytes + floatsAt, expected.data(), size_t(kSamples) * 4) == 0 &&
                    std::memcmp(bytes + shortsBackAt, bytes, size_t(kSamples) * 2) == 0;
        }
    }
    try {
        parent.ReleaseFactory();
    } catch (...) {
    }
    parent.WaitForExit(CKinoportParent::DefaultLimitMs());
    parent.Close();
    return right;
}

}   // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    (void)Samples();   // the input is made before any timing
    BenchRatioReporter reporter;
    BenchRunPaired(reporter,
                   {"BM_OursShortsToFloats", "BM_SwrShortsToFloats", "BM_OursFloatsToShorts", "BM_SwrFloatsToShorts"},
                   9);
    std::printf("10 s of 48 kHz stereo (%d samples)\n", kSamples);
    reporter.PrintRatio("ConvertShortSamplesToFloats vs swr_convert s16->flt", "BM_OursShortsToFloats",
                        "BM_SwrShortsToFloats");
    reporter.PrintRatio("ConvertFloatSamplesToShorts vs swr_convert flt->s16", "BM_OursFloatsToShorts",
                        "BM_SwrFloatsToShorts");
    double a = 0, b = 0;
    if (OverTheLink(&a, &b))
        std::printf("over the link on a shared chunk: ConvertShortSamplesToFloats %.2f ms, "
                    "ConvertFloatSamplesToShorts %.2f ms (median of 15 round trips)\n",
                    a, b);
    else
        std::printf("over the link: Kinoport did not link or answered other samples\n");
    benchmark::Shutdown();
}
