// Fuzz target over a LOAS/ADTS frame walk: any bytes, cut into frames by their own length fields and read
// through one state, must never read out of bounds.
#include "parsers/aac/LATMParser.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto* state = new LATMState{};
    *state = LATMState{};
    std::vector<uint8_t> bytes(data, data + size);   // a copy, so that a read past it shows
    size_t at = 0;
    while (size - at >= 7) {
        AACFrameInfo info;
        const uint8_t* p = bytes.data() + at;
        const int32_t left = int32_t(std::min<size_t>(size - at, 1 << 16));
        int32_t step = 1;
        if (GetLOASFrameInfo(p, left, &info, state) == 0) {
            // An accepted payload starts inside the bytes given (it may be declared longer than them).
            if (state->payloadStartBit[0] <= 0 || int64_t(state->payloadStartBit[0]) > int64_t(left) * 8)
                __builtin_trap();
            step = info.frameBytes;
        } else if (GetADTSFrameInfo(p, left, &info) == 0) {
            step = info.frameBytes;
        }
        at += size_t(step) <= size - at ? size_t(step) : size - at;
    }
    return 0;
}
