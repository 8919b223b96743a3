// Fuzz target over the NAL walk: any bytes, walked into one record in two halves (so that state carries
// over), must never read out of bounds nor leave a non-finite derived value.
#include "parsers/h264/AVCStreamInfo.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    auto info = std::make_unique<AVCStreamInfo>();
    const size_t half = size / 2;
    // Copies, so that a read past either part shows.
    std::vector<uint8_t> first(data, data + half), second(data + half, data + size);
    (void)ParseAVCStreamInfo(first.data(), int32_t(first.size()), info.get());
    (void)ParseAVCStreamInfo(second.data(), int32_t(second.size()), info.get());
    if (!std::isfinite(info->pixelAspect) || !std::isfinite(info->frameDuration) ||
        !std::isfinite(info->estimatedDuration))
        __builtin_trap();
    AVCSliceParsingParameters p{};
    GetAVCSliceParsingParameters(first.data(), int32_t(first.size()), &p);
    return 0;
}
