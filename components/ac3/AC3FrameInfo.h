#pragma once
// Description of one AC-3 or E-AC-3 sync frame, read from its first eight bytes.

#include <cstddef>
#include <cstdint>

inline constexpr int32_t kAC3FormatAC3 = 0x61632D33;   // 'ac-3'
inline constexpr int32_t kAC3FormatEAC3 = 0x65632D33;  // 'ec-3'

struct AC3FrameInfo {
    int32_t format;           // 'ac-3' (bsid 0-10) or 'ec-3' (bsid 16)
    int32_t channels;         // full-bandwidth channels plus the LFE
    int32_t sampleRate;       // Hz
    int32_t bitRate;          // bit/s
    int32_t frameBytes;       // whole sync frame, always even
    int32_t samplesPerFrame;  // per channel: 1536 for AC-3, 256 x blocks for E-AC-3
    int32_t channelLayout;    // front << 24 | rear << 16 | LFE << 8
    int32_t streamType;       // E-AC-3 strmtyp, 0 for AC-3
    int32_t substreamId;      // E-AC-3 substreamid, 0 for AC-3
};
static_assert(sizeof(AC3FrameInfo) == 36);

// Fills info from the sync frame at bytes (length readable bytes); 0, -50 (null or fewer than 8 bytes) or
// -208 (not a frame this reader accepts). info is all zero on failure.
[[nodiscard]] int32_t ParseAC3FrameHeader(const uint8_t* bytes, size_t length, AC3FrameInfo* info);

// Writes a silent AC-3 frame matching the rate, bit rate and layout of info; returns its length in bytes
// (out must hold at least 3840 bytes).
int32_t BuildSilentAC3Frame(const AC3FrameInfo& info, uint8_t* out);
