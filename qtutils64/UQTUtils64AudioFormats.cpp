/*
 * Adapts audio format, sound description and high-resolution settings calls to UQTUtils. Where a
 * call takes a raw pointer, the byte count is worked out before the library sees the memory:
 * either it is fixed, or it follows from a sample count, or a short header is resolved first and
 * its length field gives the extent for a second resolve. Calls without raw pointers mostly pass
 * their values straight through, using locals where the library's output type differs. No state is
 * kept between calls.
 */
#include "qtutils64/UQTUtils64AudioFormats.h"

#include "qtutils/audio/UQTUtilsHiResAudio.h"
#include "qtutils/audio/UQTUtilsMPEG4Audio.h"
#include "qtutils/support/UQTUtilsAudio.h"
#include "qtutils/support/UQTUtilsSoundDescription.h"

#include "qt64/QT64Handles.h"

#include "rpc/MxErrors.h"

#include <ByteOrder.h>

#include <algorithm>
#include <cstring>

namespace UQTUtils64 {

namespace {

// MakeM4ADescriptor allocates this much before the real length is known. The library is given no
// buffer size, so this must stay at least as large as the longest descriptor it can write.
constexpr int kDescriptorHandleSize = 2048;

// The memory of count bytes, which the library needs: a null pointer is as malformed as one past its chunk.
template <class T> T* Needed(const CRawPointerArg& pointer, uint64_t count)
{
    void* at = pointer.Resolve(count);
    if (!at)
        MxThrowProtocolError();
    // This is a plain cast with no look at the contents, so the count asked for must cover every
    // field that is later read or written through the result.
    return static_cast<T*>(at);
}

// A description as far as the readers look: its size field, then its extent in either byte order.
const SoundDescription* ReadableDescription(const CRawPointerArg& pointer)
{
    // Null is let through here, unlike in Needed, so the library decides what a missing
    // description yields.
    if (pointer.IsNull())
        return nullptr;
    const auto* head = Needed<const SoundDescription>(pointer, 4);
    const uint32_t extent = UQTUtils::GetSoundDescriptionExtent(head);
    // An extent of 52 resolves the pointer again for all 52 bytes. An extent of 4 or less is
    // already covered by the first resolve, so head is returned as it is.
    return extent > 4 ? Needed<const SoundDescription>(pointer, extent) : head;
}

}   // namespace

QT64OSType GetClassicPCMFormat(int bitsPerChannel, int formatFlags)
{
    // The flags arrive as an int, and the cast keeps their bit pattern: -2147483648 becomes
    // 0x80000000, so a flag in the top bit survives.
    return UQTUtils::GetClassicPCMFormat(bitsPerChannel, unsigned(formatFlags));
}

QT64OSType GetClassicAudioFormat(const AudioStreamBasicDescription& description)
{
    return UQTUtils::GetClassicAudioFormat(description);
}

unsigned GetAudioChannelBitmap(CRawPointerArg layout)
{
    // The 12 bytes are the layout tag, the bitmap and the description count. The reference
    // therefore covers less than a whole AudioChannelLayout, and the channel descriptions behind
    // it must not be read.
    return UQTUtils::GetAudioChannelBitmap(*Needed<const AudioChannelLayout>(layout, 12));
}

unsigned GetDefaultAudioLayoutTag(int channelCount) { return UQTUtils::GetDefaultAudioLayoutTag(channelCount); }

unsigned GetM4AChannelConfiguration(QT64AudioChannelLayoutTag tag, bool strict)
{
    return UQTUtils::GetM4AChannelConfiguration(tag, strict);
}

unsigned GetM4ASampleRateIndex(int sampleRate, bool escape)
{
    return UQTUtils::GetM4ASampleRateIndex(sampleRate, escape);
}

void AudioChannelLayout_BN(CRawPointerArg bigEndian, CRawPointerArg native, int size)
{
    const unsigned bytes = unsigned(size);
    // A destination under 12 bytes cannot hold the header. Returning before either pointer is
    // resolved means that even null pointers are accepted for such sizes.
    if (bytes <= 11)
        return;   // the conversion touches nothing
    auto* out = Needed<AudioChannelLayout>(native, bytes);
    const auto* head = Needed<const uint8_t>(bigEndian, 12);
    // Takes the lesser of the source's big-endian count at offset 8 and the number of 20-byte
    // descriptions that fit behind the 12-byte header. With a size of 72 and a count of 5, (72 -
    // 12) / 20 gives 3, so 12 + 20 * 3 = 72 source bytes are resolved. The limit also keeps a huge
    // count from inflating that extent beyond the destination's size.
    const uint64_t copied = std::min<uint64_t>(LoadBE32(head + 8), (bytes - 12) / 20);
    const auto* in = Needed<const AudioChannelLayout>(bigEndian, 12 + 20 * copied);
    UQTUtils::AudioChannelLayout_BN(in, out, bytes);
}

void ConvertShortSamplesToFloats(CRawPointerArg input, CRawPointerArg output, int count)
{
    // With nothing to convert, the pointers are not resolved, so null ones raise no error.
    if (count <= 0)
        return;
    // Widening before the multiplication matters: 1073741824 samples need 4294967296 bytes of
    // floats, which no longer fits in 32 bits. For 512 samples the input is 1024 bytes and the
    // output 2048.
    const uint64_t n = uint64_t(count);
    UQTUtils::ConvertShortSamplesToFloats(Needed<const int16_t>(input, n * 2), Needed<float>(output, n * 4), count);
}

void ConvertFloatSamplesToShorts(CRawPointerArg input, CRawPointerArg output, int count)
{
    if (count <= 0)
        return;
    const uint64_t n = uint64_t(count);
    // The sizes mirror the opposite conversion: 512 samples read 2048 bytes and write 1024.
    UQTUtils::ConvertFloatSamplesToShorts(Needed<const float>(input, n * 4), Needed<int16_t>(output, n * 2), count);
}

QT64SoundDescriptionHandle CreateAC3SoundDescription(const QTAC3Params& params)
{
    return UQTUtils::CreateAC3SoundDescription(params);
}

QT64SoundDescriptionHandle CreatePCMSoundDescription(int sampleRate, int channelCount, int bitsPerChannel,
                                                     int formatFlags)
{
    return UQTUtils::CreatePCMSoundDescription(sampleRate, channelCount, bitsPerChannel, unsigned(formatFlags));
}

QT64OSStatus ConvertSoundDescriptionForM4A(CRawPointerArg description)
{
    if (description.IsNull())
        return UQTUtils::ConvertSoundDescriptionForM4A(nullptr);
    // The rewrite reads the size field first and nothing else below the smallest size it converts.
    auto* head = Needed<SoundDescription>(description, 4);
    // The size field is big-endian, so the bytes 00 00 00 34 read as 52, and the pointer is then
    // resolved again for 52 writable bytes because the rewrite happens in place.
    const uint32_t size = LoadBE32(reinterpret_cast<const uint8_t*>(head));
    return UQTUtils::ConvertSoundDescriptionForM4A(size > 4 ? Needed<SoundDescription>(description, size) : head);
}

QT64Handle MakeM4ADescriptor(int sampleRate, QT64AudioChannelLayoutTag tag, int bitRate, bool withAtom,
                             unsigned char audioObjectType)
{
    const QT64Handle h = QT64::NewHandleClear(kDescriptorHandleSize);
    if (!h)
        return QT64Handle();
    // This pointer is used only until the handle is resized, since resizing may move the block.
    auto* bytes = reinterpret_cast<uint8_t*>(QT64::DerefHandle(h));
    const int written = UQTUtils::MakeM4ADescriptor(bytes, sampleRate, tag, bitRate, withAtom, audioObjectType);
    (void)QT64::SetHandleSize(h, written);   // shrinking a handle cannot fail
    return h;
}

int GetMPEG4AudioObjectType(CRawPointerArg description)
{
    return UQTUtils::GetMPEG4AudioObjectType(ReadableDescription(description));
}

int GetMPEG4AudioConfiguration(CRawPointerArg description, MxAtom& configuration, int capacity)
{
    // The atom is grown before the description is resolved, so a malformed description throws with
    // the atom already resized.
    uint8_t* buffer = PrepareAtomBuffer(configuration, capacity);
    return GetMPEG4AudioConfiguration(ReadableDescription(description), buffer, capacity);
}

int GetMPEG4AudioConfiguration(const SoundDescription* description, uint8_t* buffer, int capacity)
{
    return UQTUtils::GetMPEG4AudioConfiguration(description, buffer, capacity);
}

QT64OSStatus GetHiResAudioAtomPtr(QT64AtomContainer settings, QT64OSType atomType, CRawPointerOut& data, int& size)
{
    char* at = nullptr;
    const QT64OSStatus status = UQTUtils::GetHiResAudioAtomPtr(settings, atomType, at, size);
    // The address is stored whatever the status, and is null if the library set nothing. It is
    // borrowed from the container, so it is good only while the container lives and its atoms stay
    // unchanged.
    data.address = at;
    return status;
}

QT64OSStatus GetHiResAudioDescription(QT64AtomContainer settings, AudioStreamBasicDescription& description)
{
    return UQTUtils::GetHiResAudioDescription(settings, description);
}

QT64OSStatus GetHiResAudioChannelLayout(QT64AtomContainer settings, CRawPointerArg layout)
{
    // 32 bytes are the 12-byte header plus one 20-byte channel description, the declared size of
    // AudioChannelLayout.
    return UQTUtils::GetHiResAudioChannelLayout(settings, Needed<AudioChannelLayout>(layout, 32));
}

TCFType<CFArrayRef> GetHiResAudioSettingsArray(QT64AtomContainer settings)
{
    return TCFType<CFArrayRef>(UQTUtils::GetHiResAudioSettingsArray(settings));
}

QT64CFArrayRef GetHiResAudioSettingsArrayNative(QT64AtomContainer settings)
{
    return QT64CFArrayRef(UQTUtils::GetHiResAudioSettingsArray(settings));
}

QT64OSStatus GetHiResAudioConverterQuality(QT64AtomContainer settings, unsigned& quality)
{
    // UInt32 and unsigned can be distinct types of the same width, so the caller's reference may
    // not bind directly. The caller gets 0 if the library writes nothing.
    UInt32 value = 0;
    const QT64OSStatus status = UQTUtils::GetHiResAudioConverterQuality(settings, value);
    quality = value;
    return status;
}

TCFString GetHiResAudioParameter(const TCFType<CFArrayRef>& settings, const TCFString& key, TCFString& unit, int& index)
{
    CFStringRef found = nullptr;
    // The index goes to the library by address with no local in between, whereas the unit is first
    // received as a bare reference that starts out null.
    TCFString value(UQTUtils::GetHiResAudioParameter(settings.Get(), key, &found, &index));
    if (found)
        unit.Assign(found);   // the array is released after the call; the unit keeps its own reference
    return value;
}

void GetHiResAudioDataRateRange(const TCFString& text, int& first, int& second)
{
    UQTUtils::GetHiResAudioDataRateRange(text, first, second);
}

int GetHiResAudioUnit(const TCFString& unit) { return UQTUtils::GetHiResAudioUnit(unit); }

int GetHiResAudioDataRateFromSettingsArray(const TCFType<CFArrayRef>& settings, int channelCount)
{
    return UQTUtils::GetHiResAudioDataRateFromSettingsArray(settings.Get(), channelCount);
}

int GetHiResAudioDataRate(QT64AtomContainer settings) { return UQTUtils::GetHiResAudioDataRate(settings); }

}   // namespace UQTUtils64
