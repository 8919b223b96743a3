#pragma once
// The linear PCM layout an uncompressed sound description names, read the same way for the data sources'
// conversions and for the sound recompressors.

#include <QuickTime/QuickTimeComponents.h>

#include <vector>

// How a linear PCM kind of a sound description lays out one sample.
struct QTPCMLayout {
    OSType format = 0;
    int bits = 0;
    bool little = false;
    bool isFloat = false;
    bool isUnsigned = false;
    UInt32 Bytes() const { return UInt32(bits) / 8; }
    bool operator==(const QTPCMLayout&) const = default;
};
/// The layout, channels and rate of an uncompressed sound description: 'twos' and 'sowt' of 8 or 16 bits,
/// 'raw ', 'NONE' (16 bits: big-endian signed, otherwise 8 bits unsigned), 'in24', 'in32', 'fl32', 'fl64'
/// (little-endian where 'enda' says so) and their little-endian codes, in any version, and interleaved
/// 'lpcm' of version 2 (unsigned only at 8 bits). False for anything else, when its sizes do not agree, or
/// for 0 or more than 64 channels or a rate outside [1, 4e6].
bool QTPCMLayoutOfDescription(const std::vector<UInt8>& description, QTPCMLayout* out, UInt32* channels,
                              Float64* rate);
