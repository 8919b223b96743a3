#pragma once
// Per-file decoder that turns one AC-3 or E-AC-3 sync frame at a time into interleaved PCM. AC-3 goes to
// the block decoder, E-AC-3 to the E-AC-3 decoder kit; a frame that cannot be decoded comes out as silence
// of the full frame length.

#include "AC3BlockDecoder.h"

#include <cstddef>
#include <cstdint>

class EAC3Decoder;

struct AC3DecoderState {
    EAC3Decoder* eac3;
    uint16_t* frameWords;  // 69632 bytes: the current frame as native 16-bit words
    double* pcm;           // 102400 bytes: the decoded frame, interleaved
    int16_t outputMode;    // acmod terms; 2 at creation
    bool outputLfe;
    double cutScale, boostScale, pcmScale;
    AC3BlockDecoder decoder;
};

inline constexpr size_t kAC3FrameBufferBytes = 0x11000;
inline constexpr size_t kAC3PcmBufferBytes = 102400;

// Fills a state the owner allocated; returns 0 or the E-AC-3 decoder's failure (the state is then
// released). The owner may ignore the result.
int32_t CreateAC3Decoder(AC3DecoderState* state);
// Safe on a half-built state.
void DestroyAC3Decoder(AC3DecoderState* state);

// Decodes the sync frame at frame (length bytes available) into GetAC3OutputChannels interleaved channels
// of float (floatOutput) or 16-bit samples; returns the bytes written (0 for an unparsable header).
int32_t DecodeAC3Frame(AC3DecoderState* state, const uint8_t* frame, size_t length, bool floatOutput, void* out);

void SetAC3OutputConfig(AC3DecoderState* state, int mode, bool lfe, double cut, double boost, double pcm);
// Converts an E-AC-3 frame to AC-3 into out (at least 4096 bytes); returns the bytes written.
int32_t ConvertEAC3FrameToAC3(AC3DecoderState* state, const uint8_t* frame, size_t length, uint8_t* out);
bool IsEAC3DecoderAvailable();
int32_t GetAC3OutputChannels(const AC3DecoderState* state);

bool UseEAC3DecoderForAll();
void SetUseEAC3DecoderForAll(bool flag);

// Block decoder calls of the decoding path (through the barrier that turns a thrown integer into a result).
AC3CallResult CallAC3Decoder(AC3BlockDecoder* decoder, uint32_t code, const AC3DecodeParams* params);
// Frame length in 16-bit words from the stream info, 0 when the info call fails.
int32_t GetAC3FrameWords(AC3BlockDecoder* decoder, const uint16_t* words);
// 0 when intact, -208 on a CRC mismatch, else the call's failure.
int32_t CheckAC3FrameCRC(AC3BlockDecoder* decoder, const uint16_t* words, int32_t frameWords);
// The block status (0 = decoded), or the call's failure.
int32_t DecodeAC3Block(AC3DecoderState* state, double* const slots[6], const int16_t strides[6], int block);

// Converts count samples of channels doubles (stride doubles apart) to interleaved float or 16-bit
// (value x 32767, truncated).
void ConvertAC3Pcm(const double* pcm, size_t count, size_t stride, int channels, bool floatOutput, void* out);
