#pragma once
// Small H.264 framing helpers of the layer: NAL units between start codes, 4-byte length prefixes and the
// decoder configuration record ('avcC') made from an encoder's parameter sets.

#include <MacTypes.h>

#include <cstddef>
#include <vector>

namespace icm {

struct NalUnit {
    const UInt8* data;
    size_t size;
};

/// The NAL units of an Annex B stream (3- or 4-byte start codes), without start codes or trailing zeros.
std::vector<NalUnit> AnnexBUnits(const UInt8* stream, size_t size);

/// Appends the Annex B stream's NAL units, each behind its 4-byte big-endian length.
void AppendLengthPrefixed(const UInt8* stream, size_t size, std::vector<UInt8>& out);

/// An 'avcC' payload (no atom header) from the Annex B parameter sets (SPS and PPS, 4-byte lengths);
/// false without a usable SPS and PPS.
bool MakeAvcC(const UInt8* stream, size_t size, std::vector<UInt8>& out);

}   // namespace icm
