#pragma once
// Moves H.264 data between its framings: Annex B (start codes), length-prefixed NAL units and the "avcC"
// decoder configuration record; filters NAL units; peeks the slice type of a slice; finds the encoder's
// text in an SEI message; and the wrapped difference and parameter-set scrambling utilities.
// Outputs are sized by the caller as each function states.

#include "AVCStreamInfo.h"

#include <cstdint>

// The scrambled form of a parameter-set buffer: its length in four mixed-radix digits (the last
// unbounded) and every byte from index 4 on combined with length % ((index % kAVCScrambleModulus) +
// kAVCScrambleOffset).
inline constexpr uint32_t kAVCScrambleRadix0 = 251;
inline constexpr uint32_t kAVCScrambleRadix1 = 241;
inline constexpr uint32_t kAVCScrambleRadix2 = 239;
inline constexpr uint32_t kAVCScrambleModulus = 13;
inline constexpr uint32_t kAVCScrambleOffset = 241;

// Annex B NAL units of an "avcC" record followed by 0xFF up to the capacity (which must be at least the
// record size - 4); the length of the NAL data, 0 for a malformed record.
int32_t AVCConfigToAnnexB(const uint8_t* record, int32_t size, uint8_t* output, int32_t capacity);
// An SPS entry that carries a packed SPS extension as two Annex B NAL units (output: 8 + 3/2 of the
// entry); 0 when it carries none.
int32_t SplitAVCPackedSPSExtension(const uint8_t* entry, int32_t size, uint8_t* output);
// An "avcC" record from Annex B parameter sets (output: input + 11 bytes); 0 when the input does not
// start with a start code or holds no SPS. Extensions beyond their 1024-byte area are left out.
int32_t MakeAVCConfigRecordFromAnnexB(const uint8_t* input, int32_t size, uint8_t* output);
// Annex B to 4-byte length prefixes (output: input + 1 byte per 3-byte start code); 0 when the input
// does not start with a start code followed by data. The filtered form keeps only the keep-set.
int32_t ConvertAVCAnnexBToLengthPrefixed(const uint8_t* input, uint8_t* output, int32_t size);
int32_t ConvertAVCAnnexBToFilteredLengthPrefixed(const uint8_t* input, uint8_t* output, int32_t size);
// 4-byte lengths to start codes (output may be the input): the size converted, or minus the offset of
// the first bad length field.
int32_t ConvertAVCLengthPrefixedToAnnexB(const uint8_t* input, uint8_t* output, int32_t size);
// Lengths of 1 to 4 bytes (other sizes mean 4) to start codes; the output may be the input only for 4.
int32_t ConvertAVCNALUnitsToAnnexB(const uint8_t* input, uint8_t* output, int32_t size, int32_t lengthSize);
int32_t ReplaceAVCStartCodesWithLengths(uint8_t* buffer, int32_t size, const int32_t* nalSizes, int32_t count);
// nalSizes needs room for size / 5 entries.
int32_t ReplaceAVCLengthsWithStartCodes(uint8_t* buffer, int32_t size, int32_t* nalSizes, int32_t* count);
// Keeps the NAL units of the keep-set (output may be the input); the output length.
int32_t FilterAVCLengthPrefixedNALUnits(const uint8_t* input, uint8_t* output, int32_t size);
// slice_type (0 to 4) of a slice from the 32 bytes after its NAL header, or -1; structure: 3 frame, 1 top
// field, 2 bottom field, 0 unknown. Reads at most 32 bytes: callers with fewer copy them into a zeroed
// 32-byte buffer.
int32_t PeekAVCSliceType(const uint8_t* slice, const AVCSliceParsingParameters* parameters,
                         int32_t* firstMbInSlice, int32_t* pictureStructure);
// The "x264…" text of a user-data SEI in length-prefixed NAL units, or null.
const uint8_t* FindAVCEncoderInfoSEI(const uint8_t* data, int32_t size, int32_t lengthSize, int32_t* textLength);
// Of value, value + period and value - period, the one nearest 0 (value on a tie, then value + period).
int64_t NearestWrappedDifference(int64_t* value, int32_t period);
uint32_t ReadScrambledAVCLength(const uint8_t* buffer);
bool UnscrambleAVCBuffer(uint8_t* buffer, int32_t size);
bool ScrambleAVCBuffer(uint8_t* buffer, int32_t size);
