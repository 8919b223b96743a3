#pragma once
// MPEG-1 and MPEG-2 program-stream headers: pack headers with their system clock reference, system headers,
// PES packet headers and their time stamps, read and rewritten in place; pack-size detection, extended
// stream ids and time-scale conversions. Time stamps are 33-bit 90 kHz values that wrap at 2^33.

#include "foundation/BitStream.h"

#include <cstdint>

inline constexpr int64_t kMPEGNoTime = 0x7FFFFFFFFFFFFFFF;
inline constexpr uint32_t kMPEGPackStartCode = 0x000001BA;
inline constexpr uint32_t kMPEGSequenceHeaderCode = 0x000001B3;
inline constexpr uint32_t kMPEGFirstAudioStream = 0x000001C0;
inline constexpr uint32_t kMPEGFirstVideoStream = 0x000001E0;
inline constexpr uint32_t kMPEGExtendedStreamID = 0x000001FD;

/// Reads a time stamp laid out as 3 bits, marker, 15 bits, marker, 15 bits, marker; a non-zero shift is
/// added (mod 2^33) and the sum written back in place with marker bits 1. Returns the shifted value.
int64_t ReadTimestamp33(BitStream& stream, int64_t shift);
/// Writes the 36-bit time-stamp layout at the current position, neighbouring bits kept.
void WriteTimestamp33(BitStream& stream, int64_t timestamp);
/// (a + b) modulo 2^33.
int64_t AddTimestamp33(int64_t a, int64_t b);

/// From just after the pack start code, MPEG-1 or MPEG-2: returns the (shifted) SCR. Mux rate is in units
/// of 50 bytes per second; either output may be null.
int64_t ReadPackHeader(BitStream& stream, uint32_t* muxRate, uint32_t* scrExtension, int64_t shift);
/// From just after the system header start code: the rate bound in bytes per second.
void ReadSystemHeaderRateBound(BitStream& stream, uint32_t* rate);
/// From just after start code and packet length: byte position after the header, or -1 when it is cut short.
/// PTS and DTS are 0 when absent (a present 0 reads as 1); time stamps are shifted in place.
int32_t ReadPESHeader(BitStream& stream, int64_t* dts, int64_t* pts, int64_t shift);
/// From just after start code and packet length: overwrites the PTS when the header has one.
void RewritePESTimestamp(BitStream& stream, int64_t pts);
/// Shifts the SCR of the pack at buffer and the time stamps of its 0xC0 and 0xE0 packets; other packets
/// stay as they are. 1, or 0 when the buffer does not start with a pack header.
int32_t ShiftPackTimestamps(uint8_t* buffer, int32_t length, int64_t shift);
/// The SCR of the pack at buffer, or -1.
int64_t ReadPackSCR(const uint8_t* buffer, int32_t length);

/// t in 90 kHz ticks in the time scale (29.97 and 25 Hz scales count whole frames, times 100).
int64_t Convert90kHzToTimeScale(int64_t time, int32_t timeScale);
int64_t ConvertTimeScaleTo90kHz(int64_t time, int32_t timeScale);
/// ceiling(value / divisor) x multiplier; a divisor of 0 divides by nothing.
int64_t DivideRoundUpAndScale(int64_t value, int64_t divisor, int64_t multiplier);

/// 2048, 2324, 2352 or 4096 when a pack header lies that far from the start (which must hold one) or
/// before the end; else 0.
int32_t DetectPackSize(const uint8_t* buffer, int32_t length, bool fromEnd);
/// The stream id extension (0 to 127) of a 0xFD PES packet, -1 when it has none, -2 when the buffer is short.
int32_t GetPESStreamIdExtension(const uint8_t* buffer, int32_t length);
