#pragma once
// Audio codecs, data rates and audio names: which Core Audio decoder takes a format, which format a movie's
// sound really has, whether a codec takes or gives 16-bit integer PCM, the bits per second of sound settings
// or of an MPEG-4 decoder configuration, and the texts formats, channel counts and language-extension kinds
// are shown with. Stateless; each call runs on the caller's thread. Failures give neutral results.

#include "foundation/TCFString.h"
#include "foundation/TFSSpec.h"

#include <CoreFoundation/CoreFoundation.h>
#include <QuickTime/Components.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QTAtomContainers.h>

#include <MacTypes.h>

namespace UQTUtils {

/// The string list of the channel-count, language-extension and PCM-format texts.
constexpr SInt16 kAudioNamesStringList = 1042;

/// The first 'adec' of the format, else of its other code ('.mp2' and 0x6D730050, 'ac-3' and 0x6D732000).
Component FindDecoderForCoreAudioFormat(OSType format);

/// The data format of the first enabled sound track's first description, every PCM kind as 'lpcm' and
/// 'mp4a' as 'aac '; 0 for a null movie or without such a track.
OSType GetCoreAudioFormatForSoundMedia(Movie movie);

/// Whether the default 'aenc' takes, or 'adec' gives, integer 16-bit 'lpcm' (at most 100 formats read).
bool AudioCodecSupports16BitPCM(OSType componentType, OSType componentSubType);

/// Debugging aid: the settings array of the default 'aenc' or 'adec' shown on standard error.
void PrintAudioCodecCapabilities(OSType componentType, OSType componentSubType);

/// Plays the file as a movie to its end on this thread; the opener's error, else 0. The layer's clock
/// runs with no output device.
OSStatus PlaySoundFile(const TFSSpec& file);

/// The avgBitrate of the 'esds' in MPEG-4 audio decompression parameters; 0 when there is none or an atom
/// runs past the handle.
int GetMPEG4AudioDataRate(Handle parameters);

/// Bits per second of sound settings under the parent (0: the root); 0 when they cannot be worked out.
/// Products wrap as 32-bit two's complement numbers.
int GetSoundDataRate(QTAtomContainer settings, OSType parentType);

TCFString GetNumChannelsDescription(SInt16 channels);
TCFString GetLanguageExtensionString(UInt8 kind);
/// Never empty for a format with a non-zero first byte: the FourCC in upper case is the last resort.
TCFString GetAudioCodecName(OSType format);

/// A CFNumber's value of the type, or a CFString's text parsed as one value of it.
bool GetNumberFromCFValue(CFTypeRef value, CFNumberType type, void* out);

}   // namespace UQTUtils
