/*
 * Digs the MPEG-4 decoder configuration out of a sound description, which may come in either byte
 * order. FindDecoderConfig walks the atoms behind the fixed fields to the first 'esds' and steps
 * through its descriptors; both public readers then check the remaining count before they look at
 * the bytes it returns. The description's own size field is the outer bound, so that many bytes
 * must be readable.
 */
#include "UQTUtilsMPEG4Audio.h"

#include "parsers/mpeg4/MPEG4VideoStreamInfo.h"

#include <ByteOrder.h>

#include <cstring>

namespace {

constexpr uint32_t kEsds = FourCC("esds");
constexpr uint32_t kWave = FourCC("wave");

uint32_t LoadHost32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
uint16_t LoadHost16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Where the decoder configuration of an 'esds' starts, with the bytes left in the atom from there.
struct DecoderConfig {
    const uint8_t* bytes = nullptr;
    int32_t remaining = 0;
};

// The decoder configuration of the description's first 'esds', or none.
DecoderConfig FindDecoderConfig(const SoundDescription* description)
{
    DecoderConfig none;
    if (!description)
        return none;
    const uint8_t* d = reinterpret_cast<const uint8_t*>(description);
    const uint32_t size = UQTUtils::GetSoundDescriptionExtent(description);
    if (size <= 36)
        return none;
    // Version 1 read in the other byte order is 0x0100; anything above 0xFF is therefore swapped
    // back.
    uint16_t version = LoadHost16(d + 16);
    if (version > 0xFF)
        version = uint16_t(version >> 8 | version << 8);
    uint32_t at = version == 2 ? 72 : version == 1 ? 52 : 36;
    // at may start beyond size, as with version 2 and a size of 40, and the unsigned size - at
    // would then wrap; the first test prevents that.
    while (at < size && size - at >= 8) {
        const uint32_t atomSize = LoadBE32(d + at);
        // A size below 8 would not get past the atom's own header, and 0 would loop forever.
        if (atomSize < 8 || atomSize > size - at)
            return none;
        const uint32_t type = LoadBE32(d + at + 4);
        if (type == kWave) {
            at += 8;   // its children follow in the walk
            continue;
        }
        if (type != kEsds) {
            at += atomSize;
            continue;
        }
        // An elementary stream descriptor without dependence, URL or OCR fields right after the header.
        if (atomSize < 32 || d[at + 12] != 3)
            return none;
        const uint8_t* p = d + at + 13;
        // 13 is the 8-byte atom header, 4 bytes of version and flags and the descriptor tag.
        int32_t remaining = int32_t(atomSize) - 13;
        int32_t used = 0;
        if (ReadMPEG4DescriptorLength(p, remaining, &used) < 0)
            return none;
        p += used;
        remaining -= used;
        if (remaining <= 15 || (p[2] & 0xE0) != 0 || p[3] != 4)
            return none;
        p += 4;
        remaining -= 4;
        if (ReadMPEG4DescriptorLength(p, remaining, &used) < 0)
            return none;
        return {p + used, remaining - used};
    }
    return none;
}

}   // namespace

namespace UQTUtils {

uint32_t GetSoundDescriptionExtent(const SoundDescription* description)
{
    if (!description)
        return 0;
    uint32_t size = LoadHost32(reinterpret_cast<const uint8_t*>(description));
    if (size >> 16)
        size = size >> 24 | (size >> 8 & 0xFF00) | (size << 8 & 0xFF0000) | size << 24;
    return size;
}

int GetMPEG4AudioObjectType(const SoundDescription* description)
{
    const DecoderConfig config = FindDecoderConfig(description);
    if (!config.bytes || config.remaining <= 12)
        return -1;
    return config.bytes[0];
}

int GetMPEG4AudioConfiguration(const SoundDescription* description, uint8_t* buffer, int capacity)
{
    if (!buffer || capacity <= 15)
        return 0;
    const DecoderConfig config = FindDecoderConfig(description);
    // objectTypeIndication, streamType, bufferSizeDB, the two rates: 13 fixed bytes, then DecoderSpecificInfo.
    if (!config.bytes || config.remaining <= 16 || config.bytes[0] != 0x40 || config.bytes[13] != 5)
        return 0;
    int32_t used = 0;
    // Byte 13 is the tag, so the length field starts at 14. n must fit both the atom and the
    // buffer: a 2-byte configuration in 16 bytes of capacity is followed by 14 bytes of 0xFF.
    const int32_t n = ReadMPEG4DescriptorLength(config.bytes + 14, config.remaining - 14, &used);
    if (n <= 0 || n > config.remaining - 14 - used || n > capacity)
        return 0;
    std::memcpy(buffer, config.bytes + 14 + used, size_t(n));
    std::memset(buffer + n, 0xFF, size_t(capacity - n));
    return n;
}

}   // namespace UQTUtils
