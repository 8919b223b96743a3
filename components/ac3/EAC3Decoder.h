#pragma once
// E-AC-3 frames through the E-AC-3 decoder kit. The kit is asked for every channel; the channels are then
// mixed with the block decoder's own downmix rules, so that AC-3 and E-AC-3 agree in layout and level.

#include <cstddef>
#include <cstdint>

class EAC3Decoder;

// Creates the decoder, or returns the kit's failure (nothing is left allocated).
int32_t CreateEAC3Decoder(EAC3Decoder** decoder);
void DestroyEAC3Decoder(EAC3Decoder* decoder);
// Decodes independent substream 0 into the configured channels; 0 for frames it skips or cannot parse,
// else the full frame length in bytes (silence when the frame cannot be decoded).
int32_t DecodeEAC3Frame(EAC3Decoder* decoder, const uint8_t* frame, size_t length, bool floatOutput, void* out);
void ConfigureEAC3Output(EAC3Decoder* decoder, int mode, bool lfe, double cut, double boost, double pcm);
// E-AC-3 to AC-3 into out (at least 4096 bytes); returns the bytes written.
int32_t ConvertEAC3Frame(EAC3Decoder* decoder, const uint8_t* frame, size_t length, uint8_t* out);
