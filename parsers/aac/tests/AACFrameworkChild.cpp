// Runs CAACDecoderMC in a process of its own, so that the framework loader starts fresh, from wherever
// the test copied this program (a temporary bundle). Modes:
//   load                 the loader's answers, Init and one Decode
//   sequence UNITS BYTES ADTS units of BYTES payload bytes at 48 kHz, one line per unit
//   upsample             one 22050 Hz unit with 2x upsampling: the first output samples
//   threads              eight threads constructing and initialising decoders at once
#include "parsers/aac/AACDecoder.h"


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Stereo LC only. The channel configuration 2 fits in the top two bits of f[3], so f[2] carries
// just the profile and the rate index, 3 for 48000 Hz and 7 for 22050 Hz.
std::vector<uint8_t> ADTSFrame(int32_t rateIndex, int32_t payloadBytes, uint8_t fill)
{
    const int32_t length = 7 + payloadBytes;
    std::vector<uint8_t> f(size_t(length), fill);
    f[0] = 0xFF;
    f[1] = 0xF1;
    f[2] = uint8_t(1 << 6 | rateIndex << 2);
    f[3] = uint8_t(2 << 6 | length >> 11);
    f[4] = uint8_t(length >> 3);
    f[5] = uint8_t((length & 7) << 5 | 0x1F);
    f[6] = 0xFC;
    return f;
}

// n counts samples and must not exceed the vector's size. With n = 0 the answer is true, so a
// decode that returned no bytes prints as silent.
bool AllZero(const std::vector<int16_t>& v, size_t n)
{
    return std::all_of(v.begin(), v.begin() + long(n), [](int16_t s) { return s == 0; });
}

}   // namespace

// Results go to standard output, and a mode that ran returns 0 even when loading or decoding
// failed, so a caller has to read the lines and not just the exit code.
int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "load") {
        // Called twice to print the answer of a repeated call beside the first, and before a
        // decoder exists, so the first result is the loader's own.
        const OSErr first = LoadMCAACDecoderFramework();
        const OSErr second = LoadMCAACDecoderFramework();
        const bool available = IsMCAACDecoderAvailable();
        CAACDecoderMC decoder;
        AACFrameInfo info{};
        info.format = kAACFrameFormatADTS;
        info.sampleRate = 48000;
        info.channels = 2;
        info.audioObjectType = 2;
        info.samplesPerFrame = 1024;
        const OSStatus init = decoder.Init(info, false);
        const std::vector<uint8_t> unit = ADTSFrame(3, 100, 0x21);
        // Filled with 7, so a decode that reports a size but writes nothing shows as sound, not
        // silence.
        std::vector<int16_t> out(4096, 7);
        const int32_t bytes = decoder.Decode(unit.data(), int32_t(unit.size()), false, out.data(), kAACFrameFormatADTS);
        std::printf("load %d %d %d init %d decode %d %s\n", first, second, available ? 1 : 0, int(init), bytes,
                    AllZero(out, size_t(bytes / 2)) ? "silent" : "sound");
        return 0;
    }
    if (mode == "sequence" && argc > 3) {
        const int units = std::atoi(argv[2]), payload = std::atoi(argv[3]);
        // One decoder for the whole run, so what it carries from unit to unit shows in the output.
        CAACDecoderMC decoder;
        std::vector<int16_t> out(4096);
        for (int u = 0; u < units; u++) {
            std::vector<uint8_t> unit = ADTSFrame(3, payload, 0);
            // The value is cut to a byte: unit 1 starts with 16 + 7 = 23, and units 16 apart are
            // alike.
            for (int i = 7; i < int(unit.size()); i++)
                unit[size_t(i)] = uint8_t(u * 16 + i);   // bytes that tell units and places apart
            const int32_t bytes = decoder.Decode(unit.data(), int32_t(unit.size()), false, out.data(), kAACFrameFormatADTS);
            if (AllZero(out, size_t(bytes / 2)))
                std::printf("unit %d %d silence\n", u, bytes);
            else {
                uint64_t hash = 1469598103934665603ull;
                // Each sample is mixed in by xor and multiply, so its value and its place both
                // affect the result. The cast to uint16_t keeps a negative sample from spreading
                // its sign over the upper bits; overflow simply wraps.
                for (int i = 0; i < bytes / 2; i++)
                    hash = (hash ^ uint16_t(out[size_t(i)])) * 1099511628211ull;
                std::printf("unit %d %d frame %d %016llx\n", u, bytes, out[0], (unsigned long long)hash);
            }
        }
        return 0;
    }
    if (mode == "upsample") {
        CAACDecoderMC decoder;
        decoder.SetUpsample2x(true);
        const std::vector<uint8_t> unit = ADTSFrame(7, 100, 0x33);   // 22050 Hz
        std::vector<int16_t> out(8192, 7);
        const int32_t bytes = decoder.Decode(unit.data(), int32_t(unit.size()), false, out.data(), kAACFrameFormatADTS);
        // Six samples are the first three stereo frames, enough to see how the upsampler starts.
        std::printf("upsample %d rate %d samples %d %d %d %d %d %d\n", bytes, decoder.GetOutputSampleRate(), out[0],
                    out[1], out[2], out[3], out[4], out[5]);
        std::printf("upsample silent %s\n", AllZero(out, size_t(bytes / 2)) ? "yes" : "no");
        return 0;
    }
    if (mode == "threads") {
        std::vector<std::thread> threads;
        // Sized before the threads start and not resized, so each thread can write its own element
        // without a lock. A -1 left behind would not count as initialised.
        std::vector<int> results(8, -1);
        for (int t = 0; t < 8; t++)
            threads.emplace_back([t, &results] {
                auto decoder = std::make_unique<CAACDecoderMC>();
                AACFrameInfo info{};
                info.sampleRate = 48000;
                info.channels = 2;
                info.audioObjectType = 2;
                info.samplesPerFrame = 1024;
                results[size_t(t)] = int(decoder->Init(info, true));
            });
        // All threads must finish before results is read, as they write to it by reference.
        for (std::thread& t : threads)
            t.join();
        int ok = 0;
        for (int r : results)
            ok += r == 0;
        std::printf("threads %d of 8 initialised\n", ok);
        return 0;
    }
    std::fprintf(stderr, "usage: %s load|sequence UNITS BYTES|upsample|threads\n", argv[0]);
    // Also reached by "sequence" without both of its numbers.
    return 2;
}
