#pragma once
// Audio frame headers that program streams carry: MPEG-1 audio Layers I and II, AC-3 and E-AC-3 (also with
// their 16-bit words byte-swapped) and four kinds of linear PCM packet headers, read into PSAudioStreamInfo.

#include "foundation/BitStream.h"

#include <MacTypes.h>

#include <cstdint>

#pragma pack(push, 4)
struct PSAudioStreamInfo {
    OSType codecType;           // 'm1a ', 'ac-3', 'ec-3' or 'lpcm'
    OSType pcmSubtype;          // 'pcmv', 'pcms', 'pcmh' or 'pcmd'
    int32_t byteSwapped;        // AC-3 / E-AC-3 with swapped 16-bit words
    int32_t headerOffset;       // bytes from the starting position to the header
    int32_t bitRate;            // kbit/s
    int32_t channels;
    int32_t frameDuration;      // 90 kHz ticks
    double frameDurationExact;  // 90 kHz ticks
    int32_t frameSize;          // bytes
    int32_t layer;              // MPEG layer
    int32_t sampleRate;         // Hz
    int32_t samplesPerFrame;
    int32_t bitsPerSample;      // PCM
    int32_t mpeg2;
    int32_t channels2;          // the channel count again
    int32_t sampleRate2;        // the sample rate again
    int32_t pcmHeaderLength;    // bytes
    int32_t fscod;              // E-AC-3: fscod, or fscod2 when fscod is 3
    int32_t frmsizecod;         // E-AC-3: frmsiz
    int32_t bsid;
    int32_t bsmod;              // AC-3 only
    int32_t acmod;
};
#pragma pack(pop)
static_assert(sizeof(PSAudioStreamInfo) == 92);

/// An MPEG-1 Layer I or II header with a valid bit-rate index and sampling frequency.
bool IsMPEGAudioHeader(uint32_t header);
/// The 64 bits at a sync word: `high` the first 32, `low` the next; swapped sync words are refused.
bool IsAC3Header(uint32_t low, uint32_t high);
/// At the current byte (or the first header found from it, with search): true when the record was filled.
/// The type fields are cleared first; a failure clears the whole record.
bool ReadMPEGAudioHeader(BitStream& stream, PSAudioStreamInfo* info, bool search);
/// AC-3 or E-AC-3 at the current byte, or the first unswapped one found with search. The record is cleared
/// first; a header found by the search keeps its offset even when it then fails.
bool ReadAC3Header(BitStream& stream, PSAudioStreamInfo* info, bool search);
/// Linear PCM packet headers at the current byte; the record is cleared first and stays so on failure.
bool ReadLPCMHeaderPCMV(BitStream& stream, PSAudioStreamInfo* info);
bool ReadLPCMHeaderPCMS(BitStream& stream, PSAudioStreamInfo* info);
bool ReadLPCMHeaderPCMH(BitStream& stream, PSAudioStreamInfo* info);
bool ReadLPCMHeaderPCMD(BitStream& stream, PSAudioStreamInfo* info);
