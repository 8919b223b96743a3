#pragma once
// DTS decoding through an installed audio decoder component ('adec'): the decoder is found by subtype,
// initialised for the frames it is given, fed one frame at a time, and its channels are mixed to
// interleaved stereo by a fixed table of coefficients per channel arrangement.

#include "DTSFrameInfo.h"

#include "qtutils/support/UQTUtilsAudio.h"

#include <QuickTime/Components.h>

#include <MacTypes.h>

#include <cstdint>

/// Large enough for the longest frame of the most channels as float: 16384 x 9 x 4 bytes.
inline constexpr SInt32 kDTSOutputBufferBytes = kDTSMaxSamplesPerFrame * 9 * 4;

struct DTSDecoderState {
    ComponentInstance codec;
    OSType subtype;   // the subtype the decoder opened under (the last tried when none did)
    OSType manufacturer;
    SInt32 version;
    StereoMixMatrix mix;
    DTSFrameInfo configured;   // what the codec was last initialised for; channels 0 = never
    DTSLBRDecoderData lbrData;
    bool floatRequested;
    bool hdDecoder;
    UInt8* output;   // kDTSOutputBufferBytes, the decoder's output before it is mixed
};

namespace DTSDecoderTables {
/// {to left, to right} in 8.8 fixed point per arrangement (AMODE & 15) and decoded channel.
extern const StereoMixCoefficients kMix[16][9];
/// The mix-table entry each decoder output channel takes, with and without an LFE; -1 past the channels.
extern const SInt8 kOrderWithLFE[16][9];
extern const SInt8 kOrderWithoutLFE[16][9];
extern const SInt8 kRemap36[9];
extern const SInt8 kRemap45[9];
}   // namespace DTSDecoderTables

/// Fills a state the owner allocated; never fails (codec null when no decoder opened). The output buffer
/// is null only when it could not be allocated, and then every frame is silence.
void OpenDTSDecoder(DTSDecoderState* state);
void CloseDTSDecoder(DTSDecoderState* state);
/// -50 without a codec, 0 when nothing needed changing, else AudioCodecInitialize's result.
SInt32 ConfigureDTSDecoder(DTSDecoderState* state, const DTSFrameInfo& frameInfo, bool floatOutput);
/// samplesPerFrame stereo sample frames into out (8 bytes each for float, 4 for 16-bit); returns the bytes
/// written. The frame's bytes are the same afterwards.
SInt32 DecodeDTSFrame(DTSDecoderState* state, UInt8* frame, SInt32 length, bool floatOutput, void* out);
/// Clears the core extension flags (and renews the header CRC) and the extended-surround PCM bit.
void StripDTSCoreExtensions(UInt8* frame, SInt32 length);
/// CRC-16, polynomial 0x1021, most significant bit first, no final inversion.
UInt16 DTSCRC16(const UInt8* bytes, SInt32 count, UInt16 start);
SInt32 GetDTSDecoderChannelOrder(SInt32 order[9], SInt32 arrangement, bool lfe, bool remap);
SInt32 GetDTSChannelPositions(SInt32 positions[9], SInt32 arrangement, bool lfe, bool remap);
bool IsDTSHDDecoderSubtype(OSType subtype);
