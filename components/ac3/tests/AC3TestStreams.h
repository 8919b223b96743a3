#pragma once
// Test streams: AC-3 made by ffmpeg at run time, split into frames, and rewritten for block switching.

#include <cstdint>
#include <string>
#include <vector>

namespace ac3test {

bool HaveFfmpeg();
// Encodes seconds of a fixed test signal with ffmpeg's AC-3 encoder; empty when ffmpeg fails.
// layout: "stereo" or "5.1".
std::vector<uint8_t> MakeStream(const std::string& layout, int sampleRate, int bitRateK, double seconds,
                                const std::string& codec = "ac3");
// Splits a raw stream into its frames by their headers (48/44.1/32 kHz AC-3 only).
std::vector<std::vector<uint8_t>> SplitFrames(const std::vector<uint8_t>& stream);
// Frame length in bytes from the first eight bytes, 0 when not an AC-3 header.
size_t FrameBytes(const uint8_t* frame);
// Sets every channel's block-switch flag of audio block 0 and recomputes both CRC words.
void SwitchBlockZero(std::vector<uint8_t>& frame);
// Makes both CRC words of a frame valid again.
void FixCrcs(std::vector<uint8_t>& frame);
// CRC-16 (x^16 + x^15 + x^2 + 1) of bytes, bit by bit.
uint16_t Crc16(const uint8_t* bytes, size_t count, uint16_t crc = 0);

}  // namespace ac3test

namespace ac3test {

// A hand-built 2/0 48 kHz 128 kbit/s frame: D45 exponents (all equal to absExp) up to bin 73 in both
// channels, all SNR offsets 0, so no mantissa bits: every bin is 0, or dither where dither is on.
// badBlock (0-5) carries chbwcod 61 instead; bsid is written as given. CRCs are valid.
struct SynthOptions {
    bool dither = true;
    int absExp = 4;
    int badBlock = -1;
    int bsid = 8;
};
std::vector<uint8_t> MakeSynthFrame(const SynthOptions& options);

}  // namespace ac3test

namespace ac3test {
// Decodes a stream with ffmpeg (libavcodec's AC-3 decoder, all channels) into interleaved doubles in the
// order L C R Ls Rs LFE of the channels present; empty when ffmpeg fails.
std::vector<double> DecodeWithFfmpeg(const std::vector<uint8_t>& stream, int channels);
}  // namespace ac3test
