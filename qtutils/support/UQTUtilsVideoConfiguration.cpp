/*
 * Extracts H.264 parameter sets from an image description's extensions into a fixed buffer.
 * GetAVCVideoConfiguration lets the header's scan walk the atoms and decides in its callback,
 * where returning false ends the walk. An "avcC" record settles the result at once, while separate
 * units are collected until both kinds are there.
 */
#include "UQTUtilsVideoConfiguration.h"

#include "parsers/h264/AVCFraming.h"

#include <ByteOrder.h>

#include <cstring>
#include <vector>

namespace {

void FillRest(uint8_t* buffer, int used, int capacity)
{
    if (capacity > used)
        std::memset(buffer + used, 0xFF, size_t(capacity - used));
}

}   // namespace

namespace UQTUtils {

uint32_t ImageDescriptionSize(const ImageDescription* d, bool& bigEndian)
{
    uint32_t size;
    std::memcpy(&size, &d->idSize, 4);
    // A host-order size below 65536 has an empty upper half. A big-endian 86 reads as 0x56000000
    // on a little-endian host and is swapped back.
    bigEndian = (size >> 16) != 0;
    return bigEndian ? __builtin_bswap32(size) : size;
}

int GetAVCVideoConfiguration(const ImageDescription* description, uint8_t* buffer, int capacity, bool annexB,
                             int& nalLengthSize)
{
    nalLengthSize = 4;
    if (!description || !buffer || capacity < 16)
        return 0;
    std::vector<uint8_t> sps, pps;   // stored with their start codes
    auto store = [](std::vector<uint8_t>& unit, const uint8_t* payload, uint32_t length) {
        unit.assign({0, 0, 0, 1});
        unit.insert(unit.end(), payload, payload + length);
    };
    int result = 0;
    ScanImageDescriptionExtensions(description, [&](uint32_t type, const uint8_t* ext, uint32_t extSize) {
        const uint8_t* payload = ext + 8;
        const uint32_t length = extSize - 8;
        if (type == FourCC("avcC")) {
            // Byte 8 is the header of the record's first NAL unit; the mask drops its two
            // reference bits, so 0x67 and 0x27 both pass as type 7. A record that fails ends the
            // scan with 0 bytes.
            if (length < 24 || length > uint32_t(capacity) || payload[0] != 1 || (payload[8] & 0x9F) != 7)
                return false;
            nalLengthSize = (payload[4] & 3) + 1;
            if (annexB) {
                result = AVCConfigToAnnexB(payload, int32_t(length), buffer, capacity);
                return false;
            }
            std::memcpy(buffer, payload, length);
            FillRest(buffer, int(length), capacity);
            result = int(length);
            return false;
        }
        if (type == FourCC("spsn")) {
            if (extSize < 16 || extSize > 260)
                return false;
            if ((payload[0] & 0x9F) == 7)
                store(sps, payload, length);
        } else if (type == FourCC("ppsn")) {
            if (extSize < 12 || extSize > 260)
                return false;
            if ((payload[0] & 0x9F) == 8)
                store(pps, payload, length);
        }
        // The order of the two atoms does not matter: the sequence set is written first either
        // way.
        if (!sps.empty() && !pps.empty()) {
            const size_t total = sps.size() + pps.size();
            if (size_t(capacity) < total)
                return false;
            std::memcpy(buffer, sps.data(), sps.size());
            std::memcpy(buffer + sps.size(), pps.data(), pps.size());
            FillRest(buffer, int(total), capacity);
            result = int(total);
            return false;
        }
        return true;
    });
    return result;
}

}   // namespace UQTUtils
