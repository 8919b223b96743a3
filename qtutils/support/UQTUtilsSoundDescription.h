#pragma once
// Sound descriptions of the audio the system writes into movies: AC-3 with its 'dac3' box, PCM in version 1
// or 2 form, the elementary stream descriptor ("esds") of an AAC stream and the rewrite of an 'mp4a' or
// 'alac' description into the plain form M4A files carry. Built descriptions have their fixed fields in
// host order and their extensions big-endian, as the Movie Toolbox takes them. Stateless; any thread.

#include <CoreAudio/CoreAudioTypes.h>
#include <QuickTime/QTTypes.h>

#include <cstdint>

/// The parameters of an AC-3 stream as the client gives them (the AC-3 fields' widths are 2, 5, 3, 3, 1, 5 bits).
struct QTAC3Params {
    SInt32 sampleRate;
    SInt32 spare;   // not read
    SInt32 fscod;
    SInt32 bsid;
    SInt32 bsmod;
    SInt32 acmod;
    SInt32 lfeon;
    SInt32 bitRateCode;   // the frame-size code divided by two
};
static_assert(sizeof(QTAC3Params) == 32);

namespace UQTUtils {

/// A 47-byte version 0 'ac-3' description of two channels with its 'dac3' atom; owned by the caller.
/// Throws 'nilP' when the handle cannot be had.
SoundDescriptionHandle CreateAC3SoundDescription(const QTAC3Params& params);
/// A version 1 description of a classic PCM format (52 bytes, 90 with the 'wave' that little-endian 24, 32
/// and float samples need), or a 96-byte version 2 'lpcm' with a 'chan' layout above 64000 Hz, above two
/// channels or without a classic code. Signed 8-bit samples are written 'twos', since every reader takes
/// 8-bit 'NONE' as unsigned. Owned by the caller; throws 'nilP' when the handle cannot be had.
SoundDescriptionHandle CreatePCMSoundDescription(int sampleRate, int channelCount, int bitsPerChannel,
                                                 unsigned formatFlags);
/// Rewrites a big-endian 'mp4a' or 'alac' description in place as version 0 with its 'esds' or 'alac' atom
/// at byte 36 and a 'free' atom up to its old end; 0, or -50 with the description unchanged. A rate that
/// the 16.16 field cannot hold is written as 0.
OSStatus ConvertSoundDescriptionForM4A(SoundDescription* description);

/// Writes an elementary stream descriptor with its decoder configuration and AudioSpecificConfig (inside an
/// "esds" atom header with withAtom) into buffer, which must hold 256 bytes; the bytes written. Object types
/// 5 and 29 are written as AAC LC at half the rate with explicit extension signalling.
int MakeM4ADescriptor(uint8_t* buffer, int sampleRate, AudioChannelLayoutTag layoutTag, int bitRate, bool withAtom,
                      uint8_t audioObjectType);

}   // namespace UQTUtils
