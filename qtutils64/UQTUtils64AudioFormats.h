#pragma once
// Adapters of the audio format methods of the utility interface: PCM formats, channel layouts and sample
// conversion, the sound description builders and MPEG-4 audio readers, and the high-resolution audio settings.
// Raw pointers are resolved for exactly the bytes the library touches, so a peer's pointer never reaches past
// the chunk or region it names; a null one where the library needs memory is the protocol error.

#include "qtutils64/UQTUtils64Conventions.h"
#include "qtutils64/UQTUtils64Records.h"

#include "qt64/QT64Types.h"

#include "sharedpool/CRawPointerArg.h"

#include "foundation/TCFString.h"

#include <CoreFoundation/CFArray.h>

using QT64AudioChannelLayoutTag = uint32_t;

namespace UQTUtils64 {

QT64OSType GetClassicPCMFormat(int bitsPerChannel, int formatFlags);
QT64OSType GetClassicAudioFormat(const AudioStreamBasicDescription& description);
/// The layout: 12 bytes in native order.
unsigned GetAudioChannelBitmap(CRawPointerArg layout);
unsigned GetDefaultAudioLayoutTag(int channelCount);
unsigned GetM4AChannelConfiguration(QT64AudioChannelLayoutTag tag, bool strict);
unsigned GetM4ASampleRateIndex(int sampleRate, bool escape);
/// The source's header and the descriptions the conversion copies; the destination's size.
void AudioChannelLayout_BN(CRawPointerArg bigEndian, CRawPointerArg native, int size);
void ConvertShortSamplesToFloats(CRawPointerArg input, CRawPointerArg output, int count);
void ConvertFloatSamplesToShorts(CRawPointerArg input, CRawPointerArg output, int count);

/// The new description belongs to the client.
QT64SoundDescriptionHandle CreateAC3SoundDescription(const QTAC3Params& params);
QT64SoundDescriptionHandle CreatePCMSoundDescription(int sampleRate, int channelCount, int bitsPerChannel,
                                                     int formatFlags);
/// The big-endian description, rewritten in place.
QT64OSStatus ConvertSoundDescriptionForM4A(CRawPointerArg description);
/// The descriptor in a handle of the client's, cut to its length; 0 when no handle can be had.
QT64Handle MakeM4ADescriptor(int sampleRate, QT64AudioChannelLayoutTag tag, int bitRate, bool withAtom,
                             unsigned char audioObjectType);
int GetMPEG4AudioObjectType(CRawPointerArg description);
/// The atom grows to the capacity; its length stays there whatever the library copied.
int GetMPEG4AudioConfiguration(CRawPointerArg description, MxAtom& configuration, int capacity);
/// The library's own arguments, passed unchanged (not registered).
int GetMPEG4AudioConfiguration(const SoundDescription* description, uint8_t* buffer, int capacity);

/// The pointer goes back as a raw pointer into the container inside this process.
QT64OSStatus GetHiResAudioAtomPtr(QT64AtomContainer settings, QT64OSType atomType, CRawPointerOut& data, int& size);
QT64OSStatus GetHiResAudioDescription(QT64AtomContainer settings, AudioStreamBasicDescription& description);
/// The layout: 32 bytes, filled.
QT64OSStatus GetHiResAudioChannelLayout(QT64AtomContainer settings, CRawPointerArg layout);
TCFType<CFArrayRef> GetHiResAudioSettingsArray(QT64AtomContainer settings);
/// The array stays here; the client releases its reference with QT64::CFRelease.
QT64CFArrayRef GetHiResAudioSettingsArrayNative(QT64AtomContainer settings);
QT64OSStatus GetHiResAudioConverterQuality(QT64AtomContainer settings, unsigned& quality);
/// The unit is replaced only when the library found one.
TCFString GetHiResAudioParameter(const TCFType<CFArrayRef>& settings, const TCFString& key, TCFString& unit,
                                 int& index);
void GetHiResAudioDataRateRange(const TCFString& text, int& first, int& second);
int GetHiResAudioUnit(const TCFString& unit);
int GetHiResAudioDataRateFromSettingsArray(const TCFType<CFArrayRef>& settings, int channelCount);
int GetHiResAudioDataRate(QT64AtomContainer settings);

}   // namespace UQTUtils64
