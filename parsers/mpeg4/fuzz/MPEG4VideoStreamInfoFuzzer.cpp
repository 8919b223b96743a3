// Fuzz target over the decoder-configuration walk: any bytes must never read out of bounds; a described
// layer must also write back and build an image description.
#include "parsers/mpeg4/MPEG4VideoStreamInfo.h"

#include <CarbonCore/MacMemory.h>

#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    std::vector<uint8_t> bytes(data, data + size);   // a copy, so that a read past it shows
    auto info = std::make_unique<MPEG4VideoStreamInfo>();
    if (ParseMPEG4VideoConfig(bytes.data(), int32_t(bytes.size()), info.get()) == 0) {
        ImageDescriptionHandle h = MakeMPEG4VideoImageDescription(info.get(), 'mp4v', 0, nullptr);
        if (h)
            DisposeHandle(reinterpret_cast<Handle>(h));
    }
    (void)GetMPEG4FramesSinceGOP(info.get());
    int32_t type = 0, fixed = 0;
    (void)ReadMPEG4VOPTime(bytes.data(), int32_t(bytes.size()), 30000, &type);
    (void)ParseMPEG4VOLTiming(bytes.data(), int32_t(bytes.size()), &fixed);
    (void)RewriteMPEG4VOPTime(bytes.data(), int32_t(bytes.size()), 30000, 1001);
    return 0;
}
