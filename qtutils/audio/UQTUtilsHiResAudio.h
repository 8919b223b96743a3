#pragma once
// High-resolution audio settings as the client holds them in an atom container: root > 'soun' > 'audi' (ID 1)
// > 'osbd' (the output stream description), 'clay' (its channel layout), 'cdst' (the codec's settings array
// as an XML property list) and 'srcq' (the sample-rate converter quality), all big-endian; and the data rate
// they describe. The functions only read the container. Stateless; any thread.

#include <CoreAudio/CoreAudioTypes.h>
#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFString.h>
#include <QuickTime/QTAtomContainers.h>

namespace UQTUtils {

/// Where the data of the atom of the type lie in the container (valid until it is changed or disposed of), and
/// their size; -50 (or the container's error) with null and 0 when it is missing or empty.
OSStatus GetHiResAudioAtomPtr(QTAtomContainer settings, OSType atomType, char*& data, int& size);
/// The 'osbd' description in host order; -50 unless it is exactly 40 bytes (the output then all zero).
OSStatus GetHiResAudioDescription(QTAtomContainer settings, AudioStreamBasicDescription& description);
/// The 'clay' layout in host order into a 32-byte buffer (the header and at most one description); -50 below
/// its 12-byte header. Only the atom's own bytes are read: descriptions it declares but lacks read as zeros.
OSStatus GetHiResAudioChannelLayout(QTAtomContainer settings, AudioChannelLayout* layout);
/// The 'cdst' array, owned by the caller; null when it is missing, does not parse or is no array.
CFArrayRef GetHiResAudioSettingsArray(QTAtomContainer settings);
/// The 'srcq' quality; 127 on every failure (-50 unless it is exactly 4 bytes).
OSStatus GetHiResAudioConverterQuality(QTAtomContainer settings, UInt32& quality);
/// The chosen value of the codec parameter named key, owned by the caller (the empty string when none is
/// found); unit (borrowed from the array) and index (-1 when nothing is found) only when given.
CFStringRef GetHiResAudioParameter(CFArrayRef settings, CFStringRef key, CFStringRef* unit, int* index);
/// The number the text starts with (0 when it starts with no digit) and the next run of digits after it (or
/// 0); runs too long for 32 bits wrap.
void GetHiResAudioDataRateRange(CFStringRef text, int& first, int& second);
/// 1 bit/s, 2 bit/s per channel, 3 kbit/s, 4 kbit/s per channel, 100 Hz, 101 kHz; 0 for any other text.
int GetHiResAudioUnit(CFStringRef unit);
/// Bits per second of the array's "Bit Rate" parameter with its unit; 0 when there is none.
int GetHiResAudioDataRateFromSettingsArray(CFArrayRef settings, int channelCount);
/// Bits per second of the audio the container describes; 0 when it cannot be found.
int GetHiResAudioDataRate(QTAtomContainer settings);

}   // namespace UQTUtils
