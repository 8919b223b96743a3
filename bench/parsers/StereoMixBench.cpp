// The four stereo down-mixers folding 10 minutes of 6-channel audio, as the AAC and DTS decoders call them
// once per decoded packet, against libswresample's rematrixing with the same weights on the same samples.

#include "bench/BenchRatioReporter.h"
#include "qtutils/support/UQTUtilsAudio.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Measures four sample-format pairs, shorts or floats in and out, each mixed from six channels to
// two by our function and by a libswresample context given the same matrix. Samples builds one
// input in both formats, and RunOurs and RunBaseline walk it packet by packet with the same loop,
// so the two sides do the same amount of work. main runs the eight benchmarks in pairs through the
// reporter and then prints one ratio per pair.
constexpr int kChannels = 6;
constexpr int kRate = 48000;
constexpr int kPacketFrames = 1024;
// 48000 * 600 is 28,800,000 frames, which is exactly 28125 packets of 1024, so the packet loops
// end on the limit with no partial packet.
constexpr int64_t kTotalFrames = int64_t(kRate) * 600;   // 10 minutes
constexpr int kBufferPackets = 47;   // about a second of distinct input, cycled

// The decoders' 6-channel row, in 8.8 fixed point.
const StereoMixMatrix kMatrix = {{{224, 224}, {256, 0}, {0, 256}, {160, 0}, {0, 160}, {64, 64}}};

struct Input {
    std::vector<int16_t> shorts;
    std::vector<float> floats;
    Input()
    {
        std::mt19937 random(20261219);   // fixed seed
        std::uniform_real_distribution<float> d(-0.5f, 0.5f);
        floats.resize(size_t(kBufferPackets) * kPacketFrames * kChannels);
        shorts.resize(floats.size());
        for (size_t i = 0; i < floats.size(); ++i) {
            // Samples stay within half of full scale, so the shorts lie within 16383 of zero. The
            // left weights add up to (224 + 256 + 160 + 64) / 256 = 2.75, as do the right ones, so
            // a mixed sample can still reach 0.5 * 2.75 = 1.375, beyond full scale.
            floats[i] = d(random);
            shorts[i] = int16_t(floats[i] * 32767.0f);
        }
    }
};
const Input& Samples()
{
    static const Input sInput;
    return sInput;
}

template <class In, class Out, class Mix> void RunOurs(benchmark::State& state, const std::vector<In>& input, Mix mix)
{
    std::vector<Out> out(size_t(kPacketFrames) * 2);
    for (auto _ : state) {
        for (int64_t frames = 0, packet = 0; frames < kTotalFrames; frames += kPacketFrames, ++packet) {
            // Picks the packet's first interleaved sample and wraps at the end of the input:
            // packet 1 starts at sample 1024 * 6 = 6144, and packet 47 is packet 0 again.
            const In* in = input.data() + size_t(packet % kBufferPackets) * kPacketFrames * kChannels;
            mix(in, out.data(), kPacketFrames, kChannels, &kMatrix);
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::ClobberMemory();
    }
}

// Returns an initialised context that the caller frees, or null. The rate is the same on both
// sides, so the context only mixes and converts the sample format.
SwrContext* MakeRematrixer(AVSampleFormat in, AVSampleFormat out)
{
    SwrContext* swr = nullptr;
    AVChannelLayout inLayout = AV_CHANNEL_LAYOUT_5POINT1, outLayout = AV_CHANNEL_LAYOUT_STEREO;
    if (swr_alloc_set_opts2(&swr, &outLayout, out, kRate, &inLayout, in, kRate, 0, nullptr) < 0)
        return nullptr;
    // One row of six weights per output channel, left row first, with the 8.8 values scaled to
    // doubles: 224 becomes 0.875. Input channel 1 has the pair {256, 0}, so matrix[1] is 1.0 and
    // matrix[7] is 0.
    double matrix[2 * kChannels];
    for (int k = 0; k < kChannels; ++k) {
        matrix[k] = kMatrix.entry[k].l / 256.0;
        matrix[kChannels + k] = kMatrix.entry[k].r / 256.0;
    }
    // The matrix has to be set before swr_init, because libswresample refuses a new one once the
    // context is initialised.
    if (swr_set_matrix(swr, matrix, kChannels) < 0 || swr_init(swr) < 0) {
        swr_free(&swr);
        return nullptr;
    }
    return swr;
}

template <class In, class Out>
void RunBaseline(benchmark::State& state, const std::vector<In>& input, AVSampleFormat inFormat, AVSampleFormat outFormat)
{
    SwrContext* swr = MakeRematrixer(inFormat, outFormat);
    if (!swr) {
        state.SkipWithError("libswresample refused the rematrix");
        return;
    }
    std::vector<Out> out(size_t(kPacketFrames) * 2);
    for (auto _ : state) {
        for (int64_t frames = 0, packet = 0; frames < kTotalFrames; frames += kPacketFrames, ++packet) {
            // The formats used here are interleaved, so a single pointer carries all channels on
            // each side.
            const uint8_t* in[1] = {
                reinterpret_cast<const uint8_t*>(input.data() + size_t(packet % kBufferPackets) * kPacketFrames * kChannels)};
            uint8_t* o[1] = {reinterpret_cast<uint8_t*>(out.data())};
            // At equal rates a full packet in should give a full packet out; a smaller count would
            // mean less work than our side does, so the run is marked as failed.
            if (swr_convert(swr, o, kPacketFrames, in, kPacketFrames) != kPacketFrames) {
                state.SkipWithError("short conversion");
                break;
            }
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::ClobberMemory();
    }
    swr_free(&swr);
}

void BM_OursShortsToShorts(benchmark::State& s) { RunOurs<int16_t, int16_t>(s, Samples().shorts, UQTUtils::MixShortsToStereoShorts); }
void BM_OursShortsToFloats(benchmark::State& s) { RunOurs<int16_t, float>(s, Samples().shorts, UQTUtils::MixShortsToStereoFloats); }
void BM_OursFloatsToFloats(benchmark::State& s) { RunOurs<float, float>(s, Samples().floats, UQTUtils::MixFloatsToStereoFloats); }
void BM_OursFloatsToShorts(benchmark::State& s) { RunOurs<float, int16_t>(s, Samples().floats, UQTUtils::MixFloatsToStereoShorts); }
void BM_SwrShortsToShorts(benchmark::State& s)
{
    RunBaseline<int16_t, int16_t>(s, Samples().shorts, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16);
}
void BM_SwrShortsToFloats(benchmark::State& s)
{
    RunBaseline<int16_t, float>(s, Samples().shorts, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLT);
}
void BM_SwrFloatsToFloats(benchmark::State& s)
{
    RunBaseline<float, float>(s, Samples().floats, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_FLT);
}
void BM_SwrFloatsToShorts(benchmark::State& s)
{
    RunBaseline<float, int16_t>(s, Samples().floats, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S16);
}

// One iteration already covers the whole 10 minutes, so the count is fixed at 1 here and below
// instead of being chosen by the library.
BENCHMARK(BM_OursShortsToShorts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SwrShortsToShorts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OursShortsToFloats)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SwrShortsToFloats)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OursFloatsToFloats)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SwrFloatsToFloats)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OursFloatsToShorts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SwrFloatsToShorts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}   // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    (void)Samples();   // the input is made before any timing
    BenchRatioReporter reporter;
    // Label, our benchmark, baseline. The last two must match the function names registered above,
    // since the runs and the ratios are looked up by name.
    const char* pairs[][3] = {
        {"MixShortsToStereoShorts vs swr_convert s16->s16", "BM_OursShortsToShorts", "BM_SwrShortsToShorts"},
        {"MixShortsToStereoFloats vs swr_convert s16->flt", "BM_OursShortsToFloats", "BM_SwrShortsToFloats"},
        {"MixFloatsToStereoFloats vs swr_convert flt->flt", "BM_OursFloatsToFloats", "BM_SwrFloatsToFloats"},
        {"MixFloatsToStereoShorts vs swr_convert flt->s16", "BM_OursFloatsToShorts", "BM_SwrFloatsToShorts"},
    };
    std::vector<std::string> names;
    for (const auto& p : pairs) {
        names.push_back(p[1]);
        names.push_back(p[2]);
    }
    BenchRunPaired(reporter, names, 9);
    std::printf("10 minutes of 6-channel 48 kHz audio in packets of %d frames\n", kPacketFrames);
    for (const auto& p : pairs)
        reporter.PrintRatio(p[0], p[1], p[2]);
    benchmark::Shutdown();
}
