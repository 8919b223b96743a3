#pragma once
// Codec header probes: each scans a buffer of elementary-stream payload for the first plausible header of
// one codec and describes it. Every probe zeroes its whole record first and fills it only on success; the
// result is the header's offset in the buffer, or a negative value when none is found. With verify set the
// audio probes accept a header only when the following frame's header stands where the frame length says
// and agrees with it.

#include "QSXStreamInfo.h"

#include <cstdint>

struct LATMState;

// Result of the DTS probe for a buffer under 12 bytes, or a DTS-HD substream header that runs past it.
constexpr int32_t kQSXProbeDTSShortBuffer = -2149;

// Blu-ray (HDMV) LPCM: the 4-byte header at the start of a PES payload ('lpcm'); 0 or -1.
int32_t QSXProbeHDMVLPCM(const uint8_t* buffer, int32_t length, QSXAudioInfo* info);
// SMPTE 302M: the 4-byte AES3 header at the start of a PES payload ('lpcm'); 0 or -1.
int32_t QSXProbeS302M(const uint8_t* buffer, int32_t length, QSXAudioInfo* info);
// AAC in ADTS frames ('aac ').
int32_t QSXProbeADTS(const uint8_t* buffer, int32_t length, QSXAudioInfo* info, bool verify);
// DTS core frames, optionally followed by DTS-HD substreams ('dts ').
int32_t QSXProbeDTS(const uint8_t* buffer, int32_t length, QSXAudioInfo* info, bool verify);
// AC-3 ('ac-3', bsid up to 10) and E-AC-3 ('ec-3', bsid 16).
int32_t QSXProbeAC3(const uint8_t* buffer, int32_t length, QSXAudioInfo* info, bool verify);
// MPEG-1 audio layers I and II ('mpa ').
int32_t QSXProbeMPEGAudio(const uint8_t* buffer, int32_t length, QSXAudioInfo* info, bool verify);
// LATM in LOAS frames ('loas'), parsed into the stream's own state (zeroed by its owner before first use).
int32_t QSXProbeLOAS(const uint8_t* buffer, int32_t length, QSXAudioInfo* info, bool verify, LATMState* state);

// MPEG-1/2 video from its sequence header and the extensions after it ('mpv ').
int32_t QSXProbeMPEGVideo(const uint8_t* buffer, int32_t length, QSXVideoInfo* info);
// MPEG-4 Visual from a video object layer ('mp4v').
int32_t QSXProbeMPEG4Video(const uint8_t* buffer, int32_t length, QSXVideoInfo* info);
// H.264 from a sequence parameter set ('h264'); a four-byte start code gives the offset of its zero byte.
int32_t QSXProbeH264(const uint8_t* buffer, int32_t length, QSXVideoInfo* info);
// VC-1 from a sequence header ('WVC1').
int32_t QSXProbeVC1(const uint8_t* buffer, int32_t length, QSXVideoInfo* info);
