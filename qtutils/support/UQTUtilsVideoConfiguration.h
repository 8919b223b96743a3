#pragma once
// Codec configurations from the extensions of an image description (host order or wholly big-endian;
// extensions big-endian). Outputs go to a caller's buffer of at least 16 bytes, 0xFF after the meaningful
// bytes; nothing is written past the capacity. Any thread.

#include <ByteOrder.h>
#include <QuickTime/QTTypes.h>

#include <cstdint>
#include <cstring>

namespace UQTUtils {

/// The 86-byte head that every image description starts with; extensions follow it.
constexpr int kImageDescriptionHeadSize = 86;

/// A description's size field: byte-swapped when the description is in file (big-endian) order, which
/// shows as a non-zero upper half when read in host order.
uint32_t ImageDescriptionSize(const ImageDescription* description, bool& bigEndian);

/// Calls visit(type, extension, size) for each extension atom that lies inside the description, until it
/// returns false. A type-0 atom is skipped like any other; an atom below 8 bytes or past the size ends it.
template <class Visit> void ScanImageDescriptionExtensions(const ImageDescription* description, Visit visit)
{
    bool bigEndian;
    const uint32_t size = ImageDescriptionSize(description, bigEndian);
    int16_t clutID;
    std::memcpy(&clutID, &description->clutID, 2);
    if (size <= uint32_t(kImageDescriptionHeadSize) || clutID == 0)
        return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(description);
    uint64_t offset = kImageDescriptionHeadSize;
    while (offset + 8 < size) {
        const uint8_t* ext = bytes + offset;
        const uint32_t extSize = LoadBE32(ext);
        if (extSize < 8)
            return;
        offset += extSize;
        if (offset > size)
            return;
        if (!visit(LoadBE32(ext + 4), ext, extSize))
            return;
    }
}

/// The H.264 configuration: the first "avcC" payload (as stored, or as start-code NAL units with annexB),
/// else an "spsn" and a "ppsn" NAL unit behind start codes; the bytes written, 0 when none is usable.
/// nalLengthSize receives the record's NAL length size (4 without a record).
int GetAVCVideoConfiguration(const ImageDescription* description, uint8_t* buffer, int capacity, bool annexB,
                             int& nalLengthSize);

}   // namespace UQTUtils
