// Decodes a raw AC-3 file to interleaved 16-bit PCM (or 32-bit float with -f) on standard output (stereo,
// or every channel with -a) and reports on standard error the decoding time per second of audio.
#include "components/ac3/AC3DecoderState.h"
#include "components/ac3/AC3FrameInfo.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

// Loads the whole file into memory and walks it frame by frame through one decoder state: parse
// the header, decode, write the returned bytes, then advance by the frame's own length. With -a,
// the header at the start of the file picks the output layout before the loop, and that choice
// holds for the whole run. The exit code is 2 without a path and 1 when the file cannot be opened
// or the decoder cannot be created.
int main(int argc, char** argv) {
    bool all = false, floats = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-a") == 0) all = true;
        else if (std::strcmp(argv[i], "-f") == 0) floats = true;
        else path = argv[i];
    }
    if (!path) {
        std::fprintf(stderr,
                     "usage: %s [-a] [-f] file.ac3 > out.pcm\n  -a  all channels (L C R Ls Rs LFE as present)\n"
                     "  -f  32-bit float samples\n",
                     argv[0]);
        return 2;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    auto state = std::make_unique<AC3DecoderState>();
    if (CreateAC3Decoder(state.get()) != 0) {
        std::fprintf(stderr, "cannot create the decoder\n");
        return 1;
    }
    if (all) {
        AC3FrameInfo info;
        if (data.size() >= 8 && ParseAC3FrameHeader(data.data(), data.size(), &info) == 0) {
            const int layout = info.channelLayout;
            // Indexed by the rear count, then the front count: front 3 and rear 2 give
            // kModes[2][3] = 7, front 2 and rear 0 give 2. The layout 0x01010000 has a 1 in both
            // bytes and is matched by itself as mode 0.
            static const int kModes[4][4] = {{0, 1, 2, 3}, {0, 0, 4, 5}, {0, 0, 6, 7}, {0, 0, 0, 0}};
            const int front = (layout >> 24) & 0xFF, rear = (layout >> 16) & 0xFF;
            const int mode = (layout == 0x01010000) ? 0 : kModes[rear & 3][front & 3];
            SetAC3OutputConfig(state.get(), mode, (layout & 0xFF00) != 0, 1.0, 1.0, 1.0);
        }
    }
    std::vector<float> pcm(1536 * 6);   // room for either sample type
    double seconds = 0, spent = 0;
    size_t at = 0;
    while (at + 8 <= data.size()) {
        AC3FrameInfo info;
        if (ParseAC3FrameHeader(&data[at], data.size() - at, &info) != 0) {
            ++at;  // resynchronise on the next sync word
            continue;
        }
        // The clock brackets the decode call alone, so header parsing and writing to standard
        // output stay out of the reported figure.
        const auto start = std::chrono::steady_clock::now();
        const int32_t bytes = DecodeAC3Frame(state.get(), &data[at], data.size() - at, floats, pcm.data());
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (bytes > 0) std::fwrite(pcm.data(), 1, size_t(bytes), stdout);
        // Counts every frame whose header parses, even if its decode returned no bytes; 1536
        // samples at 48000 Hz add 0.032 s.
        seconds += double(info.samplesPerFrame) / info.sampleRate;
        at += size_t(info.frameBytes);
    }
    DestroyAC3Decoder(state.get());
    std::fprintf(stderr, "%.1f s of audio in %.3f s: %.3f ms per second of audio\n", seconds, spent,
                 seconds > 0 ? spent * 1000 / seconds : 0.0);
    return 0;
}
