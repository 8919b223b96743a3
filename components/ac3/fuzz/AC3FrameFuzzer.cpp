// Fuzz target over the frame decoder: any bytes, decoded as AC-3 (and, for E-AC-3 headers, through the
// kit) in stereo and in all channels, must never read or write out of bounds.
#include "components/ac3/AC3DecoderState.h"
#include "components/ac3/AC3FrameInfo.h"
#include "components/datahandlers/SampleSwapping.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Decoders {
    AC3DecoderState stereo{}, all{};
    Decoders() {
        (void)CreateAC3Decoder(&stereo);  // creation cannot fail short of memory
        (void)CreateAC3Decoder(&all);
        SetAC3OutputConfig(&all, 7, true, 1, 1, 1);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Decoders* d = new Decoders;
    static std::vector<uint8_t> out(1536 * 6 * 4);
    // The first byte picks the output form; the rest is the frame, copied so that reads past it show.
    if (size < 1) return 0;
    const bool floatOutput = data[0] & 1;
    AC3DecoderState* state = (data[0] & 2) ? &d->all : &d->stereo;
    std::vector<uint8_t> frame(data + 1, data + size);
    const int32_t n = DecodeAC3Frame(state, frame.data(), frame.size(), floatOutput, out.data());
    if (n < 0 || size_t(n) > out.size()) __builtin_trap();
    // With bit 3 set, convert as well: E-AC-3 is re-encoded, AC-3 copied, into at most 4096 bytes.
    if (data[0] & 8) {
        static std::vector<uint8_t> converted(4096);
        const int32_t bytes = ConvertEAC3FrameToAC3(state, frame.data(), frame.size(), converted.data());
        if (bytes < 0 || bytes > 4096) __builtin_trap();
    }
    // Random bytes rarely pass the CRC: with bit 2 set, run the block decoder on the frame directly.
    AC3FrameInfo info;
    if ((data[0] & 4) && ParseAC3FrameHeader(frame.data(), frame.size(), &info) == 0 &&
        info.format == kAC3FormatAC3 && size_t(info.frameBytes) <= frame.size()) {
        SwapInt16SamplesCopy(frame.data(), state->frameWords, info.frameBytes);
        const int channels = GetAC3OutputChannels(state);
        double* slots[6];
        int16_t strides[6];
        for (int i = 0; i < 6; ++i) {
            slots[i] = state->pcm + (i < channels ? i : 0);
            strides[i] = int16_t(channels);
        }
        for (int block = 0; block < 6; ++block) {
            (void)DecodeAC3Block(state, slots, strides, block);  // any status is fine; no crash is the test
            for (double*& s : slots) s += channels * 256;
        }
    }
    return 0;
}
