#pragma once
// Codec configurations from the extensions of an image description (host order or wholly big-endian;
// extensions big-endian). Outputs go to a caller's buffer of at least 16 bytes, 0xFF after the meaningful
// bytes; nothing is written past the capacity. Any thread.

#include <QuickTime/QTTypes.h>

#include <cstdint>

namespace UQTUtils {

/// The 86-byte head that every image description starts with; extensions follow it.
constexpr int kImageDescriptionHeadSize = 86;

/// A description's size field: byte-swapped when the description is in file (big-endian) order, which
/// shows as a non-zero upper half when read in host order.
uint32_t ImageDescriptionSize(const ImageDescription* description, bool& bigEndian);

/// The H.264 configuration: the first "avcC" payload (as stored, or as start-code NAL units with annexB),
/// else an "spsn" and a "ppsn" NAL unit behind start codes; the bytes written, 0 when none is usable.
/// nalLengthSize receives the record's NAL length size (4 without a record).
int GetAVCVideoConfiguration(const ImageDescription* description, uint8_t* buffer, int capacity, bool annexB,
                             int& nalLengthSize);

}   // namespace UQTUtils
