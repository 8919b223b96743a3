/*
 * Extracts decoder configuration bytes for MPEG-4 Visual and Windows Media video and normalises
 * their start for a decoder. The MPEG-4 functions walk the nested descriptors of an 'esds' through
 * shared helpers, or take the bytes after a bitmap header. The Windows Media function gathers data
 * from several extensions in one scan and then adjusts the result in place. Sizes are checked
 * against the capacity before anything is copied, and the unused tail of the buffer is filled
 * after each copy.
 */
#include "UQTUtilsVideoCodecConfig.h"

#include "parsers/mpeg4/MPEG4VideoStreamInfo.h"
#include "qtutils/support/UQTUtilsVideoConfiguration.h"

#include <ByteOrder.h>

#include <cstring>

namespace {

void FillRest(uint8_t* buffer, int used, int capacity)
{
    if (capacity > used)
        std::memset(buffer + used, 0xFF, size_t(capacity - used));
}

// The expandable size at ext[at], and where what it sizes begins; false when it is malformed.
bool DescriptorSize(const uint8_t* ext, uint32_t extSize, uint32_t at, int32_t& size, uint32_t& body)
{
    // Keeps extSize - at from wrapping below zero. The size read here is not compared with the
    // bytes that remain; a caller that uses it must do so.
    if (at >= extSize)
        return false;
    int32_t used = 0;
    size = ReadMPEG4DescriptorLength(ext + at, int32_t(extSize - at), &used);
    body = at + uint32_t(used);
    return size >= 0;
}

// Walks an 'esds' to its DecoderConfigDescriptor; its body offset, or 0 when the path is malformed or
// fewer than minRemaining + 1 bytes follow its size field.
uint32_t DecoderConfig(const uint8_t* ext, uint32_t extSize, uint32_t minRemaining)
{
    // The extension's 8-byte header and 4 bytes of version and flags put the ES descriptor tag, 3,
    // at byte 12 and its size field at 13.
    if (extSize < 32 || ext[12] != 3)
        return 0;
    int32_t size;
    uint32_t es;
    if (!DescriptorSize(ext, extSize, 13, size, es) || extSize - es <= 15)
        return 0;
    // The top three flag bits announce optional fields that would push the next descriptor back.
    // With all of them clear, tag 4 must sit right after the 2-byte ID and the flags. With
    // one-byte size fields es is 14, the tag is at 17 and config is 19.
    if ((ext[es + 2] & 0xE0) != 0 || ext[es + 3] != 4)
        return 0;
    uint32_t config;
    if (!DescriptorSize(ext, extSize, es + 4, size, config) || config > extSize || extSize - config <= minRemaining)
        return 0;
    return config;
}

bool StartsWith(const uint8_t* p, uint32_t code) { return LoadBE32(p) == code; }

}   // namespace

namespace UQTUtils {

int GetMPEG4VideoConfiguration(const ImageDescription* description, uint8_t* buffer, int capacity)
{
    if (!description || !buffer || capacity < 16)
        return 0;
    int result = 0;
    UQTUtils::ScanImageDescriptionExtensions(description, [&](uint32_t type, const uint8_t* ext, uint32_t extSize) {
        if (type != FourCC("esds"))
            return true;
        const uint32_t config = DecoderConfig(ext, extSize, 28);
        // The decoder configuration has 13 fixed bytes, beginning with the object type, so the tag
        // of the decoder-specific information, 5, is at config + 13 and its size field at config +
        // 14.
        if (config == 0 || ext[config] != 0x20 || ext[config + 13] != 5)
            return false;
        int32_t size;
        uint32_t info;
        // At least 12 bytes are required, which also covers the 4-byte start code reads below.
        // Testing info first keeps extSize - info from wrapping.
        if (!DescriptorSize(ext, extSize, config + 14, size, info) || size < 12 || info > extSize ||
            uint32_t(size) > extSize - info)
            return false;
        const uint8_t* p = ext + info;
        const bool bareLayer = StartsWith(p, 0x00000120);
        if (!bareLayer && !StartsWith(p, 0x000001B0) && !StartsWith(p, 0x000001B5) && !StartsWith(p, 0x00000100))
            return false;
        // A bare layer of 20 bytes needs 24 with the start code in front; when that does not fit,
        // the buffer is left untouched.
        const int total = size + (bareLayer ? 4 : 0);
        if (total > capacity)
            return false;
        uint8_t* out = buffer;
        if (bareLayer) {
            const uint8_t objectStart[4] = {0, 0, 1, 0};
            std::memcpy(out, objectStart, 4);
            out += 4;
        }
        std::memcpy(out, p, size_t(size));
        FillRest(buffer, total, capacity);
        result = total;
        return false;
    });
    return result;
}

int GetMPEG4VideoConfigurationFromBitMapInfo(const uint8_t* bitmapInfo, int length, uint8_t* buffer, int capacity)
{
    // 56 bytes is the minimum: the 40-byte header and 16 bytes of configuration.
    if (!bitmapInfo || length <= 55 || !buffer || capacity < 16)
        return 0;
    const uint8_t* p = bitmapInfo + 40;
    // Unlike in GetMPEG4VideoConfiguration, a bare layer is refused here, and an object start code
    // counts only with a layer directly behind it.
    if (!StartsWith(p, 0x000001B0) && !StartsWith(p, 0x000001B5) &&
        !(StartsWith(p, 0x00000100) && StartsWith(p + 4, 0x00000120)))
        return 0;
    int end = length;
    // The search starts after the start code just checked and moves byte by byte. Four zeros at
    // offset 60 end the data there, giving 60 - 40 = 20 bytes; without such a run it extends to
    // length.
    for (int i = 44; i + 4 <= length; ++i)
        if (LoadBE32(bitmapInfo + i) == 0) {
            end = i;
            break;
        }
    const int size = end - 40;
    if (size > capacity)
        return 0;
    std::memcpy(buffer, p, size_t(size));
    FillRest(buffer, size, capacity);
    return size;
}

int GetMPEG4VideoObjectType(const ImageDescription* description)
{
    if (!description)
        return -1;
    int result = -1;
    UQTUtils::ScanImageDescriptionExtensions(description, [&](uint32_t type, const uint8_t* ext, uint32_t extSize) {
        if (type != FourCC("esds"))
            return true;
        // Any object type is reported, not just 0x20. A malformed 'esds' leaves -1 and still ends
        // the scan.
        if (const uint32_t config = DecoderConfig(ext, extSize, 12))
            result = ext[config];
        return false;
    });
    return result;
}

int GetWMVVideoConfiguration(const ImageDescription* description, uint8_t* buffer, int capacity, bool addSequenceHeader,
                             ASFStreamMuxInfo& muxInfo)
{
    muxInfo = {0, 0};
    if (!description || !buffer || capacity < 16)
        return 0;
    int length = 0;
    UQTUtils::ScanImageDescriptionExtensions(description, [&](uint32_t type, const uint8_t* ext, uint32_t extSize) {
        const uint8_t* payload = ext + 8;
        const uint32_t payloadSize = extSize - 8;
        // The private data follows a 40-byte bitmap header. The scan goes on after a copy, so a
        // later match replaces an earlier one, while a 'strf' too big for the buffer stops it.
        if (type == FourCC("strf") && payloadSize > 40) {
            const uint32_t size = payloadSize - 40;
            if (size > uint32_t(capacity))
                return false;
            std::memcpy(buffer, payload + 40, size);
            FillRest(buffer, int(size), capacity);
            length = int(size);
        } else if (type == FourCC("ASF ")) {
            if (extSize == 16)
                std::memcpy(&muxInfo, payload, 8);
            else
                muxInfo = {-1, 0};
        } else if (type == FourCC("WMVE") && extSize == 272) {
            const uint32_t codec = LoadBE32(payload + 260);
            // The code is accepted in either byte order. It fills the last 4 of the 264 payload
            // bytes, and the 4 bytes of private data lie just before it.
            if (codec == FourCC("WMV3") || __builtin_bswap32(codec) == FourCC("WMV3")) {
                std::memcpy(buffer, payload + 256, 4);
                FillRest(buffer, 4, capacity);
                length = 4;
                muxInfo = {-1, 0};
            }
        }
        return true;
    });
    if (!addSequenceHeader || length <= 0)
        return length;

    bool bigEndian;
    // Called for the byte order alone; the head fields below are stored in the same order as the
    // size field.
    ImageDescriptionSize(description, bigEndian);
    uint32_t codecType;
    uint16_t width, height;
    std::memcpy(&codecType, &description->cType, 4);
    std::memcpy(&width, &description->width, 2);
    std::memcpy(&height, &description->height, 2);
    if (bigEndian) {
        codecType = __builtin_bswap32(codecType);
        width = __builtin_bswap16(width);
        height = __builtin_bswap16(height);
    }
    if (codecType == FourCC("WVC1") || codecType == FourCC("WMVA")) {
        if (buffer[0] != 0) {
            // The freed last byte becomes 0xFF to keep the filler unbroken: 25 00 00 01 0F turns
            // into 00 00 01 0F FF with a length of 4.
            std::memmove(buffer, buffer + 1, size_t(length - 1));
            buffer[length - 1] = 0xFF;
            --length;
        }
        return length;
    }
    // The prefix must fit behind the data; the buffer keeps what the scan copied otherwise.
    if (length + 8 > capacity)
        return 0;
    // The data must move before the prefix overwrites its place. With 4 bytes in a 16-byte buffer
    // it lands at 8 to 11, 12 to 15 stay 0xFF, and 12 is returned. For 1920 x 1080 the prefix ends
    // in 07 80 04 38.
    std::memmove(buffer + 8, buffer, size_t(length));
    const uint8_t prefix[8] = {
        0, 0, 1, 0x0F, uint8_t(width >> 8), uint8_t(width), uint8_t(height >> 8), uint8_t(height)};
    std::memcpy(buffer, prefix, 8);
    return length + 8;
}

}   // namespace UQTUtils
