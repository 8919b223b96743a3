// Image descriptions and BITMAPINFOHEADER buffers from the input through the extension readers and the
// codec configuration operations, and sample-description handles through the MPEG description reader.
// The first byte picks the form (its low two bits: host-order or big-endian image description, bitmap
// header, MPEG sample description) and the output capacity.
#include "qtutils/support/UQTUtilsVideoConfiguration.h"
#include "qtutils/video/UQTUtilsImageDescription.h"
#include "qtutils/video/UQTUtilsMPEGDescription.h"
#include "qtutils/video/UQTUtilsVideoCodecConfig.h"

#include <CarbonCore/MacMemory.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A handle exactly as long as the input; what is read from it is rebuilt and must read back the same.
void MPEGDescription(const uint8_t* data, size_t size)
{
    Handle h = NewHandle(Size(size));
    if (!h)
        return;
    if (size)
        std::memcpy(*h, data, size);
    MPEGDescriptionInfo info;
    (void)UQTUtils::IsMPEGSampleDescription(h);
    if (UQTUtils::GetMPEGDescriptionInfo(h, info)) {
        Handle rebuilt = UQTUtils::CreateMPEGSampleDescription(
            info.hasVideo ? info.videoGeneral : nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            info.hasAudio ? info.audioGeneral : nullptr, info.hasTiming ? info.timing : nullptr, 0);
        MPEGDescriptionInfo again;
        if (!rebuilt || !UQTUtils::GetMPEGDescriptionInfo(rebuilt, again) ||
            std::memcmp(info.videoGeneral, again.videoGeneral, 80) != 0 ||
            std::memcmp(info.audioGeneral, again.audioGeneral, 32) != 0 ||
            std::memcmp(info.timing, again.timing, 24) != 0 || info.videoFormat != again.videoFormat ||
            info.audioFormat != again.audioFormat || info.hasTiming != again.hasTiming)
            std::abort();
        DisposeHandle(rebuilt);
    }
    if (QTAtomContainer c = UQTUtils::CopyMPEGDescriptionContainer(h)) {
        if (Handle wrapped = UQTUtils::MakeMPEGSampleDescription(c, FourCC("m2s ")))
            DisposeHandle(wrapped);
        DisposeHandle(c);
    }
    DisposeHandle(h);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    const std::vector<uint8_t> input(data + 1, data + size);
    const int capacity = 16 + (control >> 2) * 4;
    std::vector<uint8_t> out(static_cast<size_t>(capacity));

    if ((control & 3) == 3) {
        MPEGDescription(data + 1, size - 1);
        return 0;
    }
    if ((control & 3) == 2) {
        // Exactly as long as the input, so that a read past it shows.
        auto* info = new uint8_t[input.size() + 1];
        std::memcpy(info, data + 1, size - 1);
        UQTUtils::GetMPEG4VideoConfigurationFromBitMapInfo(info, int(input.size()), out.data(), capacity);
        delete[] info;
        return 0;
    }

    std::vector<uint8_t> bytes = input;
    if (bytes.size() < size_t(UQTUtils::kImageDescriptionHeadSize))
        bytes.resize(size_t(UQTUtils::kImageDescriptionHeadSize), 0);
    const bool bigEndian = (control & 1) != 0;
    uint32_t declared;
    std::memcpy(&declared, bytes.data(), 4);
    if (bigEndian)
        declared = __builtin_bswap32(declared);
    if (declared > bytes.size())
        declared = uint32_t(bytes.size());
    // The size field capped to the input, stored in the chosen order.
    uint32_t stored = bigEndian ? __builtin_bswap32(declared) : declared;
    std::memcpy(bytes.data(), &stored, 4);

    auto* held = new uint8_t[bytes.size()];
    std::memcpy(held, bytes.data(), bytes.size());
    const auto* d = reinterpret_cast<const ImageDescription*>(held);
    QT64NCLCColorInfoImageDescriptionExtension color;
    QT64FieldInfoImageDescriptionExtension2 fields;
    volatile double sink = UQTUtils::GetPixelAspectRatioFromImageDescriptionExtension(d);
    sink = sink + UQTUtils::GetNativeColorInfoFromImageDescriptionExtension(d, color);
    sink = sink + UQTUtils::GetFieldInfoFromImageDescriptionExtension(d, fields);
    sink = sink + UQTUtils::GetRowBytesFromImageDescriptionExtension(d);
    int nalLengthSize;
    UQTUtils::GetAVCVideoConfiguration(d, out.data(), capacity, (control & 4) != 0, nalLengthSize);
    UQTUtils::GetMPEG4VideoConfiguration(d, out.data(), capacity);
    sink = sink + UQTUtils::GetMPEG4VideoObjectType(d);
    ASFStreamMuxInfo mux;
    UQTUtils::GetWMVVideoConfiguration(d, out.data(), capacity, (control & 8) != 0, mux);
    (void)sink;
    delete[] held;
    return 0;
}
