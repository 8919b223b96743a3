// Fuzz target over the five FLV codec-header parsers: any bytes must never read past them.
#include "parsers/flv/FLVCodecHeaders.h"

#include <CarbonCore/MacMemory.h>

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const std::vector<uint8_t> bytes(data, data + size);   // a copy, so that a read past it shows
    const int32_t n = int32_t(size);
    FLVAudioConfiguration audio{};
    FLVVideoConfiguration video{};
    (void)ParseFLVMP3Header(bytes.data(), n, &audio);
    (void)ParseFLVAACConfig(bytes.data(), n, &audio);
    (void)ParseFLVH263Header(bytes.data(), n, &video);
    (void)ParseFLVScreenVideoHeader(bytes.data(), n, size & 1 ? 3 : 6, &video);
    (void)ParseFLVAVCConfig(bytes.data(), n, &video);
    Handle h = nullptr;
    if (MakeFLVImageDescription(&video, &h) == 0)
        DisposeHandle(h);
    if (MakeFLVSoundDescription(&audio, &h) == 0)
        DisposeHandle(h);
    return 0;
}
