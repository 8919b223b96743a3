#pragma once
// MPEG-4 audio configuration of sound descriptions: the elementary stream descriptor ("esds") of an AAC
// stream. Stateless; any thread.

#include <CoreAudio/CoreAudioTypes.h>

#include <cstdint>

namespace UQTUtils {

/// Writes an elementary stream descriptor with its decoder configuration and AudioSpecificConfig (inside an
/// "esds" atom header with withAtom) into buffer, which must hold 256 bytes; the bytes written. Object types
/// 5 and 29 are written as AAC LC at half the rate with explicit extension signalling.
int MakeM4ADescriptor(uint8_t* buffer, int sampleRate, AudioChannelLayoutTag layoutTag, int bitRate, bool withAtom,
                      uint8_t audioObjectType);

}   // namespace UQTUtils
