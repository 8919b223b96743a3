// The 16-bit to float and float to 16-bit sample conversions on 10 s of 48 kHz stereo, in this process, against
// libswresample's s16 <-> flt conversion of the same samples into the same buffers, call by call in turn;
// then the same work in blocks small enough to stay in the cache; then the same conversions asked of the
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
constexpr int kBlockFrames = 4000;   // 1/12 s; divides kFrames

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

// Both sides write into the same output buffers, made and touched once before any timing, so that neither
// pays for fresh pages or a cold cache the other does not.
struct Outputs {
    std::vector<float> floats;
    std::vector<int16_t> shorts;
    Outputs() : floats(kSamples, 1.0f), shorts(kSamples, 1) {}
};
Outputs& Out()
{
    static Outputs sOut;
    return sOut;
}

// Each converts the first `frames` frames of the input, `times` times over (the block case stays in the cache).
void OursShortsToFloats(int frames, int times)
{
    for (int t = 0; t < times; ++t)
        UQTUtils::ConvertShortSamplesToFloats(Samples().shorts.data(), Out().floats.data(), frames * kChannels);
}
void OursFloatsToShorts(int frames, int times)
{
    for (int t = 0; t < times; ++t)
        UQTUtils::ConvertFloatSamplesToShorts(Samples().floats.data(), Out().shorts.data(), frames * kChannels);
}

// One converter per direction, made once; a call converts all the frames it is given (checked once by main).
struct Swr {
    SwrContext* toFloats = MakeConverter(AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLT);
    SwrContext* toShorts = MakeConverter(AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S16);
};
Swr& TheSwr()
{
    static Swr sSwr;
    return sSwr;
}
int SwrConvert(SwrContext* swr, const void* input, void* output, int frames)
{
    const uint8_t* in[1] = {static_cast<const uint8_t*>(input)};
    uint8_t* o[1] = {static_cast<uint8_t*>(output)};
    return swr_convert(swr, o, frames, in, frames);
}
void SwrShortsToFloats(int frames, int times)
{
    for (int t = 0; t < times; ++t)
        SwrConvert(TheSwr().toFloats, Samples().shorts.data(), Out().floats.data(), frames);
}
void SwrFloatsToShorts(int frames, int times)
{
    for (int t = 0; t < times; ++t)
        SwrConvert(TheSwr().toShorts, Samples().floats.data(), Out().shorts.data(), frames);
}

// Per round: kCallsPerRound calls of each side, alternating (which one goes first alternates too), and the
// round's ratio is the fastest of ours over the fastest of theirs, so that a call the machine interrupted
// does not count. The median over the rounds is printed with the median times.
constexpr int kRounds = 31;
constexpr int kCallsPerRound = 10;

template <class Ours, class Base> void Paired(const char* label, Ours oursOf, Base baseOf, int frames)
{
    const int times = kFrames / frames;
    auto ours = [&] { oursOf(frames, times); };
    auto base = [&] { baseOf(frames, times); };
    for (int warm = 0; warm < 5; ++warm) {
        ours();
        base();
    }
    std::vector<double> ratios, oursTimes, baseTimes;
    for (int round = 0; round < kRounds; ++round) {
        double o = 1e9, b = 1e9;
        for (int call = 0; call < kCallsPerRound; ++call) {
            if ((round + call) % 2) {
                o = std::min(o, BenchSeconds(ours));
                b = std::min(b, BenchSeconds(base));
            } else {
                b = std::min(b, BenchSeconds(base));
                o = std::min(o, BenchSeconds(ours));
            }
        }
        ratios.push_back(o / b);
        oursTimes.push_back(o);
        baseTimes.push_back(b);
    }
    std::sort(oursTimes.begin(), oursTimes.end());
    std::sort(baseTimes.begin(), baseTimes.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.3f ms vs %.3f ms", oursTimes[oursTimes.size() / 2] * 1e3,
                  baseTimes[baseTimes.size() / 2] * 1e3);
    BenchPrintRatios(label, ratios, text);
}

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

int main()
{
    (void)Samples();   // the input is made before any timing
    (void)Out();
    if (!TheSwr().toFloats || !TheSwr().toShorts) {
        std::printf("libswresample refused the conversion\n");
        return 1;
    }
    for (int frames : {kFrames, kBlockFrames})
        if (SwrConvert(TheSwr().toFloats, Samples().shorts.data(), Out().floats.data(), frames) != frames ||
            SwrConvert(TheSwr().toShorts, Samples().floats.data(), Out().shorts.data(), frames) != frames) {
            std::printf("libswresample converted fewer frames than it was given\n");
            return 1;
        }
    std::printf("10 s of 48 kHz stereo (%d samples), %d rounds of %d calls each\n", kSamples, kRounds, kCallsPerRound);
    Paired("ConvertShortSamplesToFloats vs swr_convert s16->flt", OursShortsToFloats, SwrShortsToFloats, kFrames);
    Paired("ConvertFloatSamplesToShorts vs swr_convert flt->s16", OursFloatsToShorts, SwrFloatsToShorts, kFrames);
    // The whole run streams through the outer caches on both sides; the same amount of work in blocks that
    // stay in the inner ones shows the conversions themselves.
    std::printf("the same %d frames as %d calls of %d frames on one block\n", kFrames, kFrames / kBlockFrames,
                kBlockFrames);
    Paired("  blocks: ConvertShortSamplesToFloats vs swr_convert", OursShortsToFloats, SwrShortsToFloats, kBlockFrames);
    Paired("  blocks: ConvertFloatSamplesToShorts vs swr_convert", OursFloatsToShorts, SwrFloatsToShorts, kBlockFrames);
    double a = 0, b = 0;
    if (OverTheLink(&a, &b))
        std::printf("over the link on a shared chunk: ConvertShortSamplesToFloats %.2f ms, "
                    "ConvertFloatSamplesToShorts %.2f ms (median of 15 round trips)\n",
                    a, b);
    else
        std::printf("over the link: Kinoport did not link or answered other samples\n");
    return 0;
}
