#pragma once
// Readers of the other DTS headers: the whole core frame header, the core extensions XCh, X96 and XXCH,
// the XBR and XLL extensions, the extension substream header with its asset descriptors, and the LBR
// header with its chunk list. Each turns a header into a record of plain fields, read most significant
// bit first; bits the bytes do not reach read as 0, so a header cut short leaves its last fields 0.
//
// Record conventions: fields in the order the header carries them; a field coded as the value less one
// is stored plus one (marked "+1"); a field behind a clear flag is 0; lists are bounded by the format's
// maxima (4 channel sets, 8 presentations, 8 assets, 88 LBR chunks). A header's stored CRC word is the
// 16 bits that end it (header size counted from the sync word); it is kept, never checked.

#include "DTSFrameInfo.h"

#include "foundation/BitStream.h"

#include <MacTypes.h>

inline constexpr UInt32 kDTSXChSync = 0x5A5A5A5A;
inline constexpr UInt32 kDTSX96Sync = 0x1D95F262;
inline constexpr UInt32 kDTSXBRSync = 0x655E315E;
inline constexpr UInt32 kDTSXXCHSync = 0x47004A03;
inline constexpr UInt32 kDTSXLLSync = 0x41A29547;
inline constexpr int kDTSMaxChannelSets = 4;
inline constexpr int kDTSMaxPresentations = 8;
inline constexpr int kDTSMaxAssets = 8;
inline constexpr int kDTSMaxLBRChunks = 88;
inline constexpr int kDTSMaxInfoText = 256;
inline constexpr SInt32 kDTSLBRTooFewBytesErr = -5;
inline constexpr SInt32 kDTSLBRChecksumErr = -10;

struct DTSCoreHeader {
    SInt32 frameType, deficitSamples, crcPresent, blocks, frameSize, amode, sfreq, rate, mix, dynf, timef, auxf, hdcd,
        extAudioID, extAudio, aspf, lff, hflag;
    SInt32 hcrc;   // only with crcPresent
    SInt32 filts, vernum, chist, pcmr, sumf, sums, dialnorm;
    SInt32 subframes;         // +1
    SInt32 primaryChannels;   // +1
};

struct DTSXChHeader {
    SInt32 frameSize;   // 10 bits, +1
    SInt32 amode;       // 4 bits
    SInt32 field3;      // 3 bits, +1
};

// In a substream: headerSize (12 bits), revision, crcFlag and bits (5, or 32 from revision 8 on).
// In a core frame: headerSize (6 bits), crc, revision, crcFlag, the channel sets' sizes and channel
// counts; then, read at each set's own position (header end + the sizes of the sets before it), the
// set's 7-bit field, its CRC word when crcFlag is set, a flag and 5 bits (32 from revision 8 on).
struct DTSX96Header {
    SInt32 headerSize;   // +1
    SInt32 crc;
    SInt32 revision, crcFlag, bits, channelSets;   // channelSets +1
    SInt32 setSize[kDTSMaxChannelSets];            // 12 bits, +1
    SInt32 setChannels[kDTSMaxChannelSets];        // 3 bits, +1
    SInt32 setField[kDTSMaxChannelSets];           // 7 bits, +1
    SInt32 setCrc[kDTSMaxChannelSets];
    SInt32 setFlag[kDTSMaxChannelSets];
    SInt32 setBits[kDTSMaxChannelSets];
};

// The per-set channel counts, band fields and per-channel fields are read at each set's own position.
struct DTSXBRHeader {
    SInt32 headerSize, channelSets;            // +1
    SInt32 setFrameSize[kDTSMaxChannelSets];   // 14 bits, +1
    SInt32 flag, crc;
    SInt32 setChannels[kDTSMaxChannelSets];       // 3 bits, +1
    SInt32 setBandField[kDTSMaxChannelSets];      // 2 bits, +5
    SInt32 channelField[kDTSMaxChannelSets][8];   // 3 bits, +1
};

// The per-set fields are read at each set's own position.
struct DTSXXCHHeader {
    SInt32 headerSize, crcPresent, maskWidth, channelSets;   // +1, -, +1, +1
    SInt32 setFrameSize[kDTSMaxChannelSets];                 // 14 bits, +1
    SInt32 coreSpeakerMask, crc;
    SInt32 setChannels[kDTSMaxChannelSets];      // 7 bits, +1
    SInt32 setField[kDTSMaxChannelSets];         // 3 bits, +1
    SInt32 setSpeakerMask[kDTSMaxChannelSets];   // mask width - 6 bits, shifted left by 6
    SInt32 setFlag[kDTSMaxChannelSets], setFlag2[kDTSMaxChannelSets], setBits[kDTSMaxChannelSets];
};

struct DTSXLLHeader {
    SInt32 version, headerSize, sizeWidth;   // +1 each
    SInt32 frameSize;                        // sizeWidth bits
    SInt32 channelSets;                      // +1
    SInt32 segments, samplesPerSegment;      // 1 << value
    SInt32 width, code, flag;                // width +1
    SInt32 field5;                           // +1
    SInt32 bits4;                            // with flag
    SInt32 crc;
};

// One asset descriptor, in the order read:
// size (bytes, +1), index; with static fields: type flag and type, language flag and language, info-text
// flag, its length (+1) and its first 256 bytes, bit resolution (+1), maximum rate code, total channels
// (+1), one-to-one flag and then embedded stereo / six-channel flags, speaker-mask flag, mask width ((2 bits
// + 1) x 4) and mask, remap sets (3 bits) with their masks, and per set its decoded channels (5 bits, +1)
// and per speaker of its mask a decoded-channel mask (that many bits) whose set bits count the 5-bit codes
// that follow (their total kept); or, without one-to-one mapping, the 3-bit representation type;
// then DRC flag and code, dialogue-normalisation flag and code (5 bits), the embedded-stereo DRC code (with
// DRC and embedded stereo); with the header's mix metadata, a mix flag and then external-mix flag, post-mix
// gain (6), mixer-DRC control (2) with a 3-bit limit (below 3) or an 8-bit custom code, per-channel scale
// flag and the 6-bit scaling codes (per channel of each configuration, or one per configuration; their
// count kept); the coding mode (2): 0 a 12-bit component mask and per set bit, lowest first, a 14-bit size
// (+1); 1 an XLL size (substream-size width, +1), sync flag and 4-bit code; 2 an LBR size (14, +1), sync
// flag and 2-bit code; 3 an auxiliary size (14, +1), 8-bit codec and sync flag with a 3-bit code; in modes 0
// and 1 with one-to-one mapping a 3-bit decoding code; a final flag.
struct DTSAssetDescriptor {
    SInt32 size, index;
    SInt32 typeFlag, type, languageFlag, language, infoTextFlag, infoTextLength;
    UInt8 infoText[kDTSMaxInfoText];
    SInt32 bitResolution, maxRateCode, totalChannels, oneToOne, embeddedStereo, embeddedSix;
    SInt32 speakerMaskFlag, maskWidth, speakerMask, remapSets;
    SInt32 remapMask[8], remapChannels[8], remapCodes;
    SInt32 representationType;
    SInt32 drcFlag, drcCode, dialNormFlag, dialNormCode, stereoDrcCode;
    SInt32 mixFlag, externalMix, postMixGain, mixerDrcControl, mixerDrcLimit, customDrcCode, perChannelScale,
        scaleCodes;
    SInt32 codingMode, componentMask;
    SInt32 componentSize[12];
    SInt32 xllSize, xllSyncFlag, xllSyncCode, lbrSize, lbrSyncFlag, lbrSyncCode, auxSize, auxCodec, auxSyncFlag,
        auxSyncCode;
    SInt32 decodingCode, finalFlag;
};

struct DTSSubstreamHeader {
    SInt32 userBits, substreamIndex, headerSizeType;
    SInt32 headerSize, substreamSize;   // +1
    SInt32 crc, staticFields;
    SInt32 clockCode, frameDuration;                  // frameDuration: (code + 1) x 512 samples
    SInt32 timeStampFlag, timeStampHigh, timeStamp;   // the 36-bit time stamp: its top 4 bits, its low 32
    SInt32 presentations, assets;                     // +1
    SInt32 activeSubstreams[kDTSMaxPresentations];    // mask of substream index + 1 bits
    SInt32 assetMasks[kDTSMaxPresentations][4];       // per active substream
    SInt32 mixMetadataFlag, mixAdjustLevel, mixMaskWidth, mixConfigurations;   // width x 4 + 4, count +1
    SInt32 mixMask[4], mixChannels[4];
    SInt32 assetSize[kDTSMaxAssets];   // substream-size width, +1
    DTSAssetDescriptor asset[kDTSMaxAssets];
    SInt32 coreCompatible[kDTSMaxPresentations], coreSubstream[kDTSMaxPresentations], coreAsset[kDTSMaxPresentations];
};

struct DTSLBRHeaderInfo {
    SInt32 headerType;
    SInt32 rateCode, speakerMask, version, flags, bitRate, bitRate2;   // type 2 only
};

struct DTSLBRChunks {
    SInt32 frameChunkID, frameChunkHeaderBytes, frameChunkLength, checksum;
    SInt32 count;
    SInt32 id[kDTSMaxLBRChunks], length[kDTSMaxLBRChunks];
    const UInt8* payload[kDTSMaxLBRChunks];
};

/// The byte position after the header's fields, rounded up; 0 for another sync.
SInt32 ParseDTSCoreHeader(DTSCoreHeader* record, const UInt8* bytes, SInt32 length);
/// The byte position after the fields; 0 for another sync.
SInt32 ParseDTSXChHeader(DTSXChHeader* record, const UInt8* bytes, SInt32 length);
/// Always 0; clears the record first.
SInt32 ParseDTSX96Header(DTSX96Header* record, bool inSubstream, const UInt8* bytes, SInt32 length);
/// The header size, 0 for another sync; these three clear the record first.
SInt32 ParseDTSXBRHeader(DTSXBRHeader* record, const UInt8* bytes, SInt32 length);
SInt32 ParseDTSXXCHHeader(DTSXXCHHeader* record, const UInt8* bytes, SInt32 length);
SInt32 ParseDTSXLLHeader(DTSXLLHeader* record, const UInt8* bytes, SInt32 length);
/// The header size; 0 for another sync.
SInt32 ParseDTSSubstreamHeader(DTSSubstreamHeader* record, const UInt8* bytes, SInt32 length);
/// Reads asset `assetNumber` of the header at the reader's position and leaves the reader at its end
/// (its start + its size); returns the bits that spans.
SInt32 ParseDTSAssetDescriptor(DTSSubstreamHeader* record, int assetNumber, BitStream& reader);
/// 5 (types 0 and 1) or 16 (type 2), plus the frame chunk's header and length when its chunks were read
/// without fault; a type above 2 gives 5 at once; 0 for another sync. Clears both records first.
SInt32 ParseDTSLBRHeader(DTSLBRHeaderInfo* info, DTSLBRChunks* chunks, const UInt8* bytes, SInt32 length);
/// The frame chunk and its sub-chunks: 0, -5 (fewer than 3 bytes) or -10 (checksum mismatch). Only the
/// given bytes are walked and summed, whatever the frame chunk claims.
SInt32 ParseDTSLBRChunks(const UInt8* bytes, SInt32 length, DTSLBRChunks* chunks);
/// The offset of the XCh, X96 or XXCH extension of a core frame, with its size; -1 when none.
SInt32 FindDTSCoreExtension(const UInt8* frame, SInt32 length, SInt32* size);
