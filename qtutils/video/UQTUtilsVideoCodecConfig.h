#pragma once
// MPEG-4 Visual and Windows Media / VC-1 codec configurations from the extensions of an image description
// (host order or wholly big-endian; extensions big-endian) or from the bytes after a BITMAPINFOHEADER.
// Outputs go to a caller's buffer of at least 16 bytes, 0xFF after the meaningful bytes; nothing is written
// past the capacity. Any thread.

#include <QuickTime/QTTypes.h>

#include <cstdint>

/// The two values of an 'ASF ' extension, copied as stored.
struct ASFStreamMuxInfo {
    int32_t value1;
    int32_t value2;
};
static_assert(sizeof(ASFStreamMuxInfo) == 8);

namespace UQTUtils {

/// The decoder-specific information of the first 'esds' (MPEG-4 Visual only), a video object start code
/// put in front of a bare video object layer; 0 when none is usable.
int GetMPEG4VideoConfiguration(const ImageDescription* description, uint8_t* buffer, int capacity);
/// The configuration that follows a 40-byte BITMAPINFOHEADER, up to the first four zero bytes; length
/// counts both.
int GetMPEG4VideoConfigurationFromBitMapInfo(const uint8_t* bitmapInfo, int length, uint8_t* buffer, int capacity);
/// The objectTypeIndication of the first 'esds', or -1.
int GetMPEG4VideoObjectType(const ImageDescription* description);
/// The codec private data of 'strf' or 'WMVE'; with addSequenceHeader a VC-1 prefix (00 00 01 0F, width,
/// height) in front, or for the advanced profile a non-zero first byte dropped. 0 when the prefix would not
/// fit. muxInfo gets the 'ASF ' values, {-1, 0} for a malformed one or a 'WMVE' configuration.
int GetWMVVideoConfiguration(const ImageDescription* description, uint8_t* buffer, int capacity, bool addSequenceHeader,
                             ASFStreamMuxInfo& muxInfo);

}   // namespace UQTUtils
