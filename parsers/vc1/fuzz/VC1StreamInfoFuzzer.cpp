// Fuzz target over the start-code walk: any bytes, walked into one record in two halves, must never read
// out of bounds; a found header must also write back as codec private data.
#include "parsers/vc1/VC1StreamInfo.h"

#include <cmath>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    const size_t half = size / 2;
    std::vector<uint8_t> first(data, data + half), second(data + half, data + size);   // copies show overreads
    VC1StreamInfo info{};
    (void)ParseVC1StreamInfo(first.data(), int32_t(first.size()), info);
    (void)ParseVC1StreamInfo(second.data(), int32_t(second.size()), info);
    std::vector<uint8_t> out(512);
    if (MakeVC1CodecPrivateData(info, out.data(), int32_t(out.size())) > 512)
        __builtin_trap();
    if (second.size() >= 4)
        (void)GetVC1PictureType(second.data(), info);
    (void)GetVC1FrameOffsetFromKeyFrame(info);
    return 0;
}
