#pragma once
// The segment list by which the alias override splits an export over several files, and its wire form
// 'aFCI' {type 2 enabled, 'StVc' of 'aFCh' {'TFSp', type 10 start, type 10 extra}, type 8 multiplier,
// type 8 divisor}. Stands on no QuickTime, so clients can link it without the server's methods.

#include "foundation/TFSSpec.h"
#include "rpc/MxElement.h"

#include <cstdint>
#include <vector>

struct AVFileChunk {
    TFSSpec file;        // segment 0 is the file the alias names; the override creates the others
    int64_t start = 0;   // the scaled position at which the segment begins
    int64_t extra = 0;   // carried for the client, not read here
};

struct AVFileChunkInfo {
    bool enabled = false;
    std::vector<AVFileChunk> segments;
    int32_t positionMultiplier = 3600;
    int32_t positionDivisor = 144000;   // 0: no division

    bool IsEnabled() const { return enabled; }
    /// Copies the list and turns splitting on.
    void SetSegments(const std::vector<AVFileChunk>& list)
    {
        segments = list;
        enabled = true;
    }
    /// The segment whose start the scaled position has reached; the list is read as sorted by start.
    int32_t FindSegment(int64_t position) const;
    /// (position div divisor) x multiplier, saturated rather than overflowing.
    int64_t Scale(int64_t position) const;
};

constexpr uint32_t kAVFileChunkInfoTag = 0x61464349;   // 'aFCI'
constexpr uint32_t kAVFileChunkTag = 0x61464368;       // 'aFCh'
constexpr uint32_t kAVFileChunkListTag = 0x53745663;   // 'StVc'

MxElement MarshalAVFileChunkInfo(const AVFileChunkInfo& info);
/// Throws the protocol error for another tag, a missing element, another type code or a wrong length.
AVFileChunkInfo UnmarshalAVFileChunkInfo(const uint8_t* element);
