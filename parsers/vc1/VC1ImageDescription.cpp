#include "VC1ImageDescription.h"

#include "parsers/asf/WMSampleDescriptions.h"

#include <ByteOrder.h>

#include <vector>

namespace {

constexpr int32_t kPrivateDataCapacity = 4096;

}   // namespace

ImageDescriptionHandle MakeVC1ImageDescription(const VC1StreamInfo& info, OSType codec, OSType vendor)
{
    std::vector<uint8_t> bi(40 + kPrivateDataCapacity, 0);
    const int32_t n = MakeVC1CodecPrivateData(info, bi.data() + 40, kPrivateDataCapacity);
    StoreLE32(bi.data(), uint32_t(40 + n));   // the header size counts the private data
    StoreLE32(bi.data() + 4, uint32_t(info.width));
    StoreLE32(bi.data() + 8, uint32_t(info.height));
    bi[12] = 1;    // planes
    bi[14] = 24;   // bits per pixel
    // The compression code in file order: its four characters.
    bi[16] = uint8_t(codec >> 24);
    bi[17] = uint8_t(codec >> 16);
    bi[18] = uint8_t(codec >> 8);
    bi[19] = uint8_t(codec);
    return MakeImageDescriptionFromBitmapInfo(bi.data(), vendor, 0, 0, nullptr);
}
