#pragma once
// Descriptions of DTS frames: core frames and extension substreams that carry an LBR asset, and the
// speaker-mask arithmetic of the LBR headers.

#include <MacTypes.h>

#include <cstdint>

inline constexpr UInt32 kDTSCoreSync = 0x7FFE8001;
inline constexpr UInt32 kDTSSubstreamSync = 0x64582025;
inline constexpr UInt32 kDTSLBRSync = 0x0A801921;
inline constexpr SInt32 kDTSTooFewBytesErr = -2149;
inline constexpr SInt32 kDTSNotAFrameErr = -208;
inline constexpr UInt32 kDTSFormat = 0x64747320;      // 'dts '
inline constexpr UInt32 kDTSCodingLBR = 0x4C425220;   // 'LBR '
/// The most samples per channel a frame yields: a core of 128 blocks at 8 kHz, or LBR at 100 kHz and above.
inline constexpr SInt32 kDTSMaxSamplesPerFrame = 16384;

struct DTSFrameInfo {
    UInt32 format;       // 'dts '
    UInt32 coding;       // 0 for a core frame, 'LBR ' for an LBR substream
    SInt32 channels;     // of the arrangement, + 1 with an LFE
    SInt32 sampleRate;   // as the decoder produces it
    SInt32 bitRate;
    SInt32 frameBytes;
    SInt32 samplesPerFrame;
    SInt32 arrangement;   // AMODE, or its equivalent of an LBR speaker mask
    SInt32 lfe;
};

struct DTSStreamInfo {
    UInt32 format;
    SInt32 channels;
    SInt32 sampleRate;
    SInt32 bitRate;
    SInt32 frameBytes;
    SInt32 samplesPerFrame;
    SInt32 arrangement;
    SInt32 lfe;
    UInt32 frameCount;
    SInt32 frameDistance;   // the largest distance between consecutive frame starts: the fixed spacing
    SInt64 start;           // first byte of the stream
    SInt64 end;             // just past the stream
};

/// The LBR decoder-initialisation fields, kept from frame to frame.
struct DTSLBRDecoderData {
    SInt32 headerType;   // 2 once an initialisation header was seen
    SInt32 rateCode;
    UInt32 speakerMask;   // 16 bits
    UInt32 version;       // 16 bits
    UInt32 flags;         // a byte shifted left by 8
    UInt32 bitRate;       // 20 bits
    UInt32 bitRate2;      // 20 bits
};

namespace DTSTables {
extern const SInt32 kCoreSampleRate[16];
extern const SInt32 kDecoderRateFactor[16];
extern const SInt32 kCoreBitRate[29];
extern const SInt32 kChannelsPerArrangement[16];
extern const SInt32 kChannelsPerSpeakerBit[16];
extern const SInt32 kLBRSampleRate[15];
}   // namespace DTSTables

/// 0, -2149 (too few bytes) or -208 (not a frame it can describe); info zeroed first.
SInt32 ParseDTSFrameInfo(const UInt8* bytes, SInt32 length, DTSFrameInfo* info, bool includeSubstreams,
                         DTSLBRDecoderData* lbrData);
/// The same for an extension substream that starts with an LBR asset.
SInt32 ParseDTSLBRFrameInfo(const UInt8* bytes, SInt32 length, DTSFrameInfo* info, DTSLBRDecoderData* lbrData);
/// The header size H and substream size S of the extension substream header at bytes (12 bytes).
void DTSSubstreamSizes(const UInt8* bytes, SInt32* headerBytes, SInt32* substreamBytes);

SInt32 CountSpeakerMaskChannels(UInt32 mask);
SInt32 SpeakerMaskToArrangement(UInt32 mask);
