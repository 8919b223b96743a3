/*
 * Reads high-resolution audio settings out of an atom container and works out their bits per
 * second. GetHiResAudioAtomPtr finds the raw bytes; the typed readers check their size and convert
 * them from big-endian. GetHiResAudioDataRate starts from the stream description: formats with a
 * fixed packet size are calculated from it, the AAC group and 'samr' go through the settings array
 * and its "Bit Rate" parameter, and the others use channels and sample rate. Nothing is kept
 * between calls.
 */
#include "UQTUtilsHiResAudio.h"

#include "qtutils/support/UQTUtilsAudio.h"

#include <ByteOrder.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFPropertyList.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

namespace {

constexpr OSStatus kParamErr = -50;
constexpr UInt32 kQualityMax = 127;   // kAudioConverterQuality_Max
constexpr size_t kTextBuffer = 256;

// Client values are added and multiplied as 32-bit numbers that wrap, never as signed overflow.
int32_t Wrap(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

// The text as UTF-8 in a 256-byte buffer; false when there is none or it does not fit.
bool Utf8Of(CFStringRef text, char (&buffer)[kTextBuffer])
{
    return text && CFStringGetCString(text, buffer, kTextBuffer, kCFStringEncodingUTF8);
}

// A property list may hold a value of another type under an expected key, so a mismatch gives null
// just as a missing value does. The result is borrowed, not retained.
template <class T> T Cast(CFTypeRef value, CFTypeID type)
{
    return value && CFGetTypeID(value) == type ? static_cast<T>(value) : nullptr;
}

CFTypeRef ValueOf(CFDictionaryRef dictionary, CFStringRef key) { return CFDictionaryGetValue(dictionary, key); }

bool Equals(CFTypeRef value, CFStringRef text)
{
    CFStringRef s = Cast<CFStringRef>(value, CFStringGetTypeID());
    return s && CFStringCompare(s, text, 0) == kCFCompareEqualTo;
}

// The chosen value of one parameter dictionary, or null when it fails a condition.
CFStringRef ChosenValue(CFDictionaryRef parameter, int* index)
{
    CFArrayRef available = Cast<CFArrayRef>(ValueOf(parameter, CFSTR("available values")), CFArrayGetTypeID());
    CFNumberRef current = Cast<CFNumberRef>(ValueOf(parameter, CFSTR("current value")), CFNumberGetTypeID());
    if (!available || !current)
        return nullptr;
    SInt32 chosen = 0;
    // The current value is an index into the available values: with 64, 96 and 128 available, 2
    // picks 128. The range check has to come first, because CFArrayGetValueAtIndex is undefined
    // outside the array's bounds.
    if (!CFNumberGetValue(current, kCFNumberSInt32Type, &chosen) || chosen < 0 || chosen >= CFArrayGetCount(available))
        return nullptr;
    CFStringRef value = Cast<CFStringRef>(CFArrayGetValueAtIndex(available, chosen), CFStringGetTypeID());
    if (value)
        *index = chosen;
    return value;
}

// A decimal run from p as a 32-bit number that wraps.
int ReadDigits(const char*& p)
{
    // Unsigned arithmetic makes overflow well defined: 4294967297 gives 1. p is left on the first
    // character that is no digit, possibly the terminator, so the caller can go on from there.
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = value * 10 + uint32_t(*p - '0');
    return int32_t(value);
}

// The integer part of a client's rate; one that is not finite or does not fit 32 bits counts as 0.
int32_t RateOf(double rate)
{
    // The limits are tested before the cast because converting an out-of-range double is
    // undefined. The lower one lies one below the smallest int, since truncation still brings
    // -2147483648.5 into range.
    if (!std::isfinite(rate) || rate >= 2147483648.0 || rate <= -2147483649.0)
        return 0;
    return int32_t(rate);
}

// Each code needs at least four characters. They are widened through uint8_t so that a char above
// 0x7F cannot sign-extend into the higher bytes.
bool IsOneOf(OSType format, std::initializer_list<const char*> codes)
{
    for (const char* c : codes)
        if (format == (uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
                       uint32_t(uint8_t(c[3]))))
            return true;
    return false;
}

}   // namespace

namespace UQTUtils {

OSStatus GetHiResAudioAtomPtr(QTAtomContainer settings, OSType atomType, char*& data, int& size)
{
    data = nullptr;
    size = 0;
    // 'soun' is taken by index, whatever its ID, while the levels below must have ID 1.
    const QTAtom sound = QTFindChildByIndex(settings, kParentAtomIsContainer, FourCC("soun"), 1, nullptr);
    if (!sound)
        return kParamErr;
    const QTAtom audio = QTFindChildByID(settings, sound, FourCC("audi"), 1, nullptr);
    if (!audio)
        return kParamErr;
    const QTAtom atom = QTFindChildByID(settings, audio, QTAtomType(atomType), 1, nullptr);
    if (!atom)
        return kParamErr;
    SInt32 length = 0;
    Ptr bytes = nullptr;
    if (const OSErr error = QTGetAtomDataPtr(settings, atom, &length, &bytes))
        return error;
    if (!bytes || length <= 0)
        return kParamErr;
    data = bytes;
    size = length;
    return 0;
}

OSStatus GetHiResAudioDescription(QTAtomContainer settings, AudioStreamBasicDescription& description)
{
    std::memset(&description, 0, sizeof description);
    char* data = nullptr;
    int size = 0;
    if (const OSStatus error = GetHiResAudioAtomPtr(settings, FourCC("osbd"), data, size))
        return error;
    // The packed form is an 8-byte rate followed by eight 4-byte fields, 40 bytes in all.
    if (size != 40)
        return kParamErr;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    // The rate's bits are joined as an integer and then reinterpreted: the words 0x40E58880 and 0
    // make 44100.0.
    description.mSampleRate = std::bit_cast<Float64>(uint64_t(LoadBE32(p)) << 32 | LoadBE32(p + 4));
    description.mFormatID = LoadBE32(p + 8);
    description.mFormatFlags = LoadBE32(p + 12);
    description.mBytesPerPacket = LoadBE32(p + 16);
    description.mFramesPerPacket = LoadBE32(p + 20);
    description.mBytesPerFrame = LoadBE32(p + 24);
    description.mChannelsPerFrame = LoadBE32(p + 28);
    description.mBitsPerChannel = LoadBE32(p + 32);
    description.mReserved = LoadBE32(p + 36);
    return 0;
}

OSStatus GetHiResAudioChannelLayout(QTAtomContainer settings, AudioChannelLayout* layout)
{
    // 12 header bytes plus one 20-byte channel description. The caller's buffer needs this much
    // room even when the call fails, as it is cleared first.
    constexpr size_t kOutput = 32;
    std::memset(layout, 0, kOutput);
    char* data = nullptr;
    int size = 0;
    if (const OSStatus error = GetHiResAudioAtomPtr(settings, FourCC("clay"), data, size))
        return error;
    if (size < 12)
        return kParamErr;
    // The conversion reads as many descriptions as the output holds; a shorter atom is padded with zeros
    // so that nothing past it is read. The count stays as declared.
    uint8_t source[kOutput] = {};
    std::memcpy(source, data, size_t(size) < kOutput ? size_t(size) : kOutput);
    AudioChannelLayout_BN(reinterpret_cast<const AudioChannelLayout*>(source), layout, kOutput);
    return 0;
}

CFArrayRef GetHiResAudioSettingsArray(QTAtomContainer settings)
{
    char* data = nullptr;
    int size = 0;
    if (GetHiResAudioAtomPtr(settings, FourCC("cdst"), data, size) != 0)
        return nullptr;
    CFDataRef xml = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(data), size);
    if (!xml)
        return nullptr;
    CFPropertyListRef list = CFPropertyListCreateFromXMLData(nullptr, xml, kCFPropertyListImmutable, nullptr);
    CFRelease(xml);
    // A valid property list may have another type at its root; it is owned here, so it is released
    // before giving up.
    if (list && CFGetTypeID(list) != CFArrayGetTypeID()) {
        CFRelease(list);
        return nullptr;
    }
    return static_cast<CFArrayRef>(list);
}

OSStatus GetHiResAudioConverterQuality(QTAtomContainer settings, UInt32& quality)
{
    quality = kQualityMax;
    char* data = nullptr;
    int size = 0;
    if (const OSStatus error = GetHiResAudioAtomPtr(settings, FourCC("srcq"), data, size))
        return error;
    if (size != 4)
        return kParamErr;
    quality = LoadBE32(reinterpret_cast<const uint8_t*>(data));
    return 0;
}

// Goes through the converters marked "CodecConverter" and takes the first parameter whose key
// matches and whose chosen value is valid. Malformed or unmatched entries are skipped rather than
// ending the search, so a later duplicate can still answer.
CFStringRef GetHiResAudioParameter(CFArrayRef settings, CFStringRef key, CFStringRef* unit, int* index)
{
    if (unit)
        *unit = nullptr;
    if (index)
        *index = -1;
    if (settings && CFGetTypeID(settings) == CFArrayGetTypeID() && key) {
        const CFIndex converters = CFArrayGetCount(settings);
        for (CFIndex i = 0; i < converters; ++i) {
            CFDictionaryRef converter =
                Cast<CFDictionaryRef>(CFArrayGetValueAtIndex(settings, i), CFDictionaryGetTypeID());
            if (!converter || !Equals(ValueOf(converter, CFSTR("converter")), CFSTR("CodecConverter")))
                continue;
            CFArrayRef parameters = Cast<CFArrayRef>(ValueOf(converter, CFSTR("parameters")), CFArrayGetTypeID());
            if (!parameters)
                continue;
            const CFIndex count = CFArrayGetCount(parameters);
            for (CFIndex k = 0; k < count; ++k) {
                CFDictionaryRef parameter =
                    Cast<CFDictionaryRef>(CFArrayGetValueAtIndex(parameters, k), CFDictionaryGetTypeID());
                if (!parameter || !Equals(ValueOf(parameter, CFSTR("key")), key))
                    continue;
                int chosen = -1;
                CFStringRef value = ChosenValue(parameter, &chosen);
                if (!value)
                    continue;
                if (unit)
                    *unit = Cast<CFStringRef>(ValueOf(parameter, CFSTR("unit")), CFStringGetTypeID());
                if (index)
                    *index = chosen;
                // The value belongs to the array, so it is retained here; with the string created
                // at the end, both exits give the caller a reference to release.
                return static_cast<CFStringRef>(CFRetain(value));
            }
        }
    }
    return CFStringCreateWithCString(nullptr, "", kCFStringEncodingUTF8);
}

void GetHiResAudioDataRateRange(CFStringRef text, int& first, int& second)
{
    first = 0;
    second = 0;
    char buffer[kTextBuffer];
    if (!Utf8Of(text, buffer))
        return;
    const char* p = buffer;
    first = ReadDigits(p);
    if (!*p)
        return;
    // Any separator is skipped: "64-128" gives 64 and 128, and "1.5" gives 1 and 5. A text such as
    // "up to 96" leaves first at 0 and puts 96 in second.
    while (*p && !(*p >= '0' && *p <= '9'))
        ++p;
    second = ReadDigits(p);
}

int GetHiResAudioUnit(CFStringRef unit)
{
    struct Unit {
        std::string_view text;
        int code;
    };
    // Matching is exact, including case, hence the entries that differ only in a capital. One
    // literal is split before Ch because C is a hex digit and would be read as part of the \x8F
    // escape.
    static constexpr Unit kUnits[] = {
        {"bps", 1},
        {"Bit/s", 1},
        {"bps per channel", 2},
        {"bps par canal", 2},
        {"Bit/s pro Kanal", 2},
        {"bps\xEF\xBC\x8F\xE3\x83\x81\xE3\x83\xA3\xE3\x83\xB3\xE3\x83\x8D\xE3\x83\xAB", 2},   // bps／チャンネル
        {"kbps", 3},
        {"kBit/s", 3},
        {"Kbps", 3},
        {"kbps/chan.", 4},
        {"kbps/canal", 4},
        {"kBit/s pro Kan.", 4},
        {"Kbps\xEF\xBC\x8F"
         "Ch",
         4},   // Kbps／Ch
        {"Hz", 100},
        {"KHz", 101},
    };
    char buffer[kTextBuffer];
    if (!Utf8Of(unit, buffer))
        return 0;
    for (const Unit& u : kUnits)
        if (u.text == buffer)
            return u.code;
    return 0;
}

int GetHiResAudioDataRateFromSettingsArray(CFArrayRef settings, int channelCount)
{
    CFStringRef unit = nullptr;
    CFStringRef value = GetHiResAudioParameter(settings, CFSTR("Bit Rate"), &unit, nullptr);
    int rate = 0;
    if (CFStringGetLength(value) > 0) {
        int second = 0;
        GetHiResAudioDataRateRange(value, rate, second);
        // Without a unit, or with one that has no case below, the number is taken as it stands.
        if (unit) {
            switch (GetHiResAudioUnit(unit)) {
            case 3: rate = Wrap(int64_t(rate) * 1000); break;
            case 4:
                // For example, 64 with two channels gives 64 * 1000 * 2 = 128000. A channel count
                // of 0 or less leaves the figure for one channel.
                rate = Wrap(int64_t(rate) * 1000);
                if (channelCount > 0)
                    rate = Wrap(int64_t(rate) * channelCount);
                break;
            case 2:
                if (channelCount > 0)
                    rate = Wrap(int64_t(rate) * channelCount);
                break;
            default: break;
            }
        }
    }
    CFRelease(value);
    return rate;
}

int GetHiResAudioDataRate(QTAtomContainer settings)
{
    AudioStreamBasicDescription d;
    if (GetHiResAudioDescription(settings, d) != 0)
        return 0;
    const int32_t rate = RateOf(d.mSampleRate);
    const OSType format = d.mFormatID;
    if (IsOneOf(format, {"lpcm", "ima4", "ulaw", "alaw", "MAC3", "MAC6", "QDMC", "QDM2", "Qclp"}) ||
        format == 0x6D730011) {
        const int32_t frames = int32_t(d.mFramesPerPacket);
        if (frames == 0)
            return 0;   // no packet length: no rate rather than a division by zero
        const int32_t bytes = Wrap(int64_t(int32_t(d.mBytesPerPacket)) * rate);
        // Dividing before multiplying by 8 drops the fraction of a byte: 68 bytes per 64 frames at
        // 44100 Hz give 2998800 / 64 = 46856 and so 374848. The 64-bit dividend keeps the smallest
        // int divided by -1 from overflowing.
        return Wrap(Wrap(int64_t(bytes) / frames) * int64_t(8));
    }
    const bool aac = IsOneOf(format, {"aac ", "aacl", "aach", "aacp", "aacs", "mp4a", "celp", "hvxc", "twvq"});
    if (aac || format == FourCC("samr")) {
        CFArrayRef array = GetHiResAudioSettingsArray(settings);
        // Without a settings array 'samr' falls back to a fixed rate, while the AAC group gives 0.
        if (!array)
            return aac ? 0 : 12200;
        const int result = GetHiResAudioDataRateFromSettingsArray(array, int32_t(d.mChannelsPerFrame));
        CFRelease(array);
        return result;
    }
    // Counts 8 bits per channel and frame, whatever mBitsPerChannel says: two channels at 48000 Hz
    // give 768000.
    return Wrap(int64_t(Wrap(int64_t(int32_t(d.mChannelsPerFrame)) * 8)) * rate);
}

}   // namespace UQTUtils
