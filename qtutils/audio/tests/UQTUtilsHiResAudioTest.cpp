// The high-resolution audio settings readers over containers made with the layer's atom calls.

#include "qtutils/audio/UQTUtilsHiResAudio.h"

#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreFoundation/CFPropertyList.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low width bytes of value, most significant first: 0x1234 with width 2 shifts by 8,
// then by 0, and stores 12 34. Higher bits are dropped by the cast. The checked at() throws when a
// field would run past the buffer, so b must already have its full size.
void PutBE(Bytes& b, size_t at, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        b.at(at + size_t(i)) = uint8_t(value >> (8 * (width - 1 - i)));
}

// A settings container: root > 'soun' > 'audi' (ID 1) > the atoms given, each ID 1.
class Settings {
public:
    // A gtest ASSERT cannot be used in a constructor, so a failed allocation is recorded by EXPECT
    // and the test runs on.
    Settings() { EXPECT_EQ(QTNewAtomContainer(&mContainer), 0); }
    // The object owns the container, so what Get() handed out, and any pointer into it, ends with
    // the object.
    ~Settings() { QTDisposeAtomContainer(mContainer); }
    Settings& Put(OSType type, const Bytes& data)
    {
        // The 'soun' and 'audi' parents are made on the first Put(), and mAudio stays 0 until
        // then. A Settings without a Put() therefore remains a container with no atoms at all,
        // which the empty-container checks need.
        if (!mAudio) {
            QTAtom sound = 0;
            EXPECT_EQ(QTInsertChild(mContainer, kParentAtomIsContainer, FourCC("soun"), 1, 0, 0, nullptr, &sound), 0);
            EXPECT_EQ(QTInsertChild(mContainer, sound, FourCC("audi"), 1, 0, 0, nullptr, &mAudio), 0);
        }
        // The ID is fixed at 1, so a type is meant to be put once per container. An empty vector
        // gives a data size of 0 and still asks for an atom.
        EXPECT_EQ(QTInsertChild(mContainer, mAudio, QTAtomType(type), 1, 0, SInt32(data.size()), data.data(), nullptr),
                  0);
        // Later insertions move the atoms behind the edit point; 'audi' lies before them.
        return *this;
    }
    QTAtomContainer Get() const { return mContainer; }

private:
    QTAtomContainer mContainer = nullptr;
    QTAtom mAudio = 0;
};

// Lays out an AudioStreamBasicDescription as 40 big-endian bytes: an 8-byte double followed by
// eight 32-bit fields. The format parameter takes four characters plus the terminator, so "aac "
// needs its trailing blank.
Bytes Description(double rate, const char (&format)[5], uint32_t flags, uint32_t bytesPerPacket,
                  uint32_t framesPerPacket, uint32_t bytesPerFrame, uint32_t channels, uint32_t bits)
{
    Bytes b(40, 0);
    // The double is written from its bit pattern, so fractions, huge values and NaN reach the
    // reader unchanged.
    PutBE(b, 0, std::bit_cast<uint64_t>(rate), 8);
    PutBE(b, 8, FourCC(format), 4);
    PutBE(b, 12, flags, 4);
    PutBE(b, 16, bytesPerPacket, 4);
    PutBE(b, 20, framesPerPacket, 4);
    PutBE(b, 24, bytesPerFrame, 4);
    PutBE(b, 28, channels, 4);
    PutBE(b, 32, bits, 4);
    // The reserved field gets a value that stands out, so a test can tell copying the field from
    // clearing it.
    PutBE(b, 36, 0xDEADBEEF, 4);
    return b;
}

// The caller releases the string. UTF-8 lets the tables hold the Japanese unit texts as well.
CFStringRef Text(const char* s) { return CFStringCreateWithCString(nullptr, s, kCFStringEncodingUTF8); }

std::string Utf8(CFStringRef s)
{
    char buffer[512] = {};
    CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
    return buffer;
}

// A codec settings array: one "CodecConverter" entry whose one parameter is the key with the values.
// The current value is handed over (released here).
CFArrayRef CodecSettings(const char* key, std::vector<const char*> values, CFTypeRef current, const char* unit,
                         bool otherConverterFirst = false)
{
    // Collections made with the kCFType callbacks retain what they are given, so a local object is
    // released right after it is added and the outer one keeps it alive. What remains is the one
    // reference to the returned array, which the caller releases.
    CFMutableArrayRef available = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (const char* v : values) {
        CFStringRef s = Text(v);
        CFArrayAppendValue(available, s);
        CFRelease(s);
    }
    CFMutableDictionaryRef parameter =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef k = Text(key);
    CFDictionarySetValue(parameter, CFSTR("key"), k);
    CFRelease(k);
    CFDictionarySetValue(parameter, CFSTR("available values"), available);
    CFRelease(available);
    // A null current leaves the key out of the dictionary, which is how a table row expresses a
    // parameter without a current value. A null unit works the same way.
    if (current) {
        CFDictionarySetValue(parameter, CFSTR("current value"), current);
        CFRelease(current);   // the callers hand over the number they made
    }
    if (unit) {
        CFStringRef u = Text(unit);
        CFDictionarySetValue(parameter, CFSTR("unit"), u);
        CFRelease(u);
    }
    CFMutableArrayRef parameters = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(parameters, parameter);
    CFRelease(parameter);
    CFMutableDictionaryRef converter =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(converter, CFSTR("converter"), CFSTR("CodecConverter"));
    CFDictionarySetValue(converter, CFSTR("parameters"), parameters);
    CFRelease(parameters);
    CFMutableArrayRef settings = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    if (otherConverterFirst) {
        // The copy is shallow and made after the parameters were set, so it shares that array with
        // the real converter and differs in the name alone. Both extra entries stand before the
        // real one, so a reader going from the front meets them first.
        CFMutableDictionaryRef other = CFDictionaryCreateMutableCopy(nullptr, 0, converter);
        CFDictionarySetValue(other, CFSTR("converter"), CFSTR("codecconverter"));   // compared exactly
        CFArrayAppendValue(settings, other);
        CFRelease(other);
        CFArrayAppendValue(settings, CFSTR("not a dictionary"));
    }
    CFArrayAppendValue(settings, converter);
    CFRelease(converter);
    return settings;
}

// The caller owns the number. Passing it as current to CodecSettings() hands that reference over,
// so it must not be released again.
CFNumberRef Int(SInt32 v) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v); }

// The list stays with the caller; the intermediate data is released here. The bytes are copied
// with their exact length and no terminating zero, ready to become the content of a 'cdst' atom.
Bytes XmlOf(CFPropertyListRef list)
{
    CFDataRef data = CFPropertyListCreateXMLData(nullptr, list);
    EXPECT_NE(data, nullptr);
    Bytes b(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
    CFRelease(data);
    return b;
}

Bytes Literal(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Hand-written XML that does not depend on the property-list writer. "Quality" comes first, so the
// lookup has to pass over it to reach "Bit Rate", where current value 2 picks "160" from 32, 96
// and 160, and kbps makes it 160000.
const char* const kLiteralSettings = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<array>
  <dict>
    <key>converter</key><string>CodecConverter</string>
    <key>parameters</key>
    <array>
      <dict>
        <key>key</key><string>Quality</string>
        <key>available values</key><array><string>Low</string></array>
        <key>current value</key><integer>0</integer>
      </dict>
      <dict>
        <key>key</key><string>Bit Rate</string>
        <key>available values</key>
        <array><string>32</string><string>96</string><string>160</string></array>
        <key>current value</key><integer>2</integer>
        <key>unit</key><string>kbps</string>
      </dict>
    </array>
  </dict>
</array>
</plist>
)";

// Stores a description, a layout and a quality in one container, then reads them back raw and
// through the typed readers. The raw bytes must stay big-endian, while the typed readers must
// deliver host-order values.
TEST(UQTUtilsHiResAudioTest, ReadsEachAtomOfTheSettings)
{
    // The half in 48000.5 would be lost if the rate passed through an integer. The value is exact
    // in a double, so it can be compared for equality.
    const Bytes osbd = Description(48000.5, "lpcm", 12, 4, 1, 4, 2, 16);
    // The 32 bytes are a 12-byte header (tag, bitmap, count) and one 20-byte channel description
    // (label, flags, three float coordinates).
    Bytes clay(32, 0);
    PutBE(clay, 0, 0, 4);   // described by its channel descriptions
    PutBE(clay, 4, 0x3, 4);
    PutBE(clay, 8, 2, 4);       // two descriptions, only one fits the output
    PutBE(clay, 12, 1, 4);      // label left
    PutBE(clay, 16, 0x10, 4);   // flags
    PutBE(clay, 20, std::bit_cast<uint32_t>(1.5f), 4);
    Settings s;
    s.Put(FourCC("osbd"), osbd).Put(FourCC("clay"), clay).Put(FourCC("srcq"), {0, 0, 0, 0x60});

    // No copy is made, so the pointer has to be used before an insertion can resize the block or
    // the container is disposed.
    char* data = nullptr;
    int size = -1;
    EXPECT_EQ(UQTUtils::GetHiResAudioAtomPtr(s.Get(), FourCC("osbd"), data, size), 0);
    ASSERT_EQ(size, 40);
    EXPECT_EQ(Bytes(data, data + 40), osbd);
    // The pointer lies inside the container's own bytes.
    const char* begin = *s.Get();
    EXPECT_GE(data, begin);
    EXPECT_LE(data + 40, begin + GetHandleSize(s.Get()));

    AudioStreamBasicDescription d;
    // The 0x77 fill makes a field that the reader leaves alone show up as a wrong value instead of
    // a lucky zero.
    std::memset(&d, 0x77, sizeof d);
    EXPECT_EQ(UQTUtils::GetHiResAudioDescription(s.Get(), d), 0);
    EXPECT_EQ(d.mSampleRate, 48000.5);
    EXPECT_EQ(d.mFormatID, FourCC("lpcm"));
    EXPECT_EQ(d.mFormatFlags, 12u);
    EXPECT_EQ(d.mBytesPerPacket, 4u);
    EXPECT_EQ(d.mFramesPerPacket, 1u);
    EXPECT_EQ(d.mBytesPerFrame, 4u);
    EXPECT_EQ(d.mChannelsPerFrame, 2u);
    EXPECT_EQ(d.mBitsPerChannel, 16u);
    EXPECT_EQ(d.mReserved, 0xDEADBEEFu);

    uint8_t layout[32];
    std::memset(layout, 0x77, sizeof layout);
    EXPECT_EQ(UQTUtils::GetHiResAudioChannelLayout(s.Get(), reinterpret_cast<AudioChannelLayout*>(layout)), 0);
    const AudioChannelLayout* l = reinterpret_cast<const AudioChannelLayout*>(layout);
    EXPECT_EQ(l->mChannelLayoutTag, 0u);
    EXPECT_EQ(l->mChannelBitmap, 3u);
    // The count stays at the stored 2 although the buffer has room for one description, so a
    // caller must not index mChannelDescriptions by this count alone.
    EXPECT_EQ(l->mNumberChannelDescriptions, 2u);
    EXPECT_EQ(l->mChannelDescriptions[0].mChannelLabel, 1u);
    EXPECT_EQ(l->mChannelDescriptions[0].mChannelFlags, 0x10u);
    EXPECT_EQ(l->mChannelDescriptions[0].mCoordinates[0], 1.5f);

    UInt32 quality = 0;
    EXPECT_EQ(UQTUtils::GetHiResAudioConverterQuality(s.Get(), quality), 0);
    EXPECT_EQ(quality, 0x60u);
}

// Failed reads must still leave defined outputs: zeros for the description and the layout, 127 for
// the quality, null and 0 for the raw atom. The rows fail all three typed readers, because an atom
// is absent or its size is off.
TEST(UQTUtilsHiResAudioTest, MissingOrMisSizedAtomsGiveTheDefaults)
{
    struct Case {
        const char* name;
        std::vector<std::pair<OSType, Bytes>> atoms;
        // Expected status of the three typed readers, in the order in which the loop calls them.
        OSStatus description, layout, quality;
    };
    const Bytes osbd = Description(44100, "lpcm", 12, 4, 1, 4, 2, 16);
    const Case kCases[] = {
        {"empty container", {}, -50, -50, -50},
        {"osbd of 39 bytes", {{FourCC("osbd"), Bytes(osbd.begin(), osbd.end() - 1)}}, -50, -50, -50},
        {"osbd of 41 bytes",
         {{FourCC("osbd"),
           [&] {
               // One byte more than 40 is refused just like one byte less: the size must match
               // exactly, and a longer atom is not cut down.
               Bytes b = osbd;
               b.push_back(0);
               return b;
           }()}},
         -50,
         -50,
         -50},
        {"clay of 11 bytes and srcq of 3",
         {{FourCC("clay"), Bytes(11, 1)}, {FourCC("srcq"), {0, 0, 1}}},
         -50,
         -50,
         -50},
        {"srcq of 5 bytes", {{FourCC("srcq"), {0, 0, 0, 1, 0}}}, -50, -50, -50},
        {"atom of 0 bytes", {{FourCC("osbd"), {}}}, -50, -50, -50},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A fresh container per row keeps the atoms of one case out of the next.
        Settings s;
        for (const auto& [type, bytes] : c.atoms)
            s.Put(type, bytes);
        AudioStreamBasicDescription d;
        std::memset(&d, 0x77, sizeof d);
        EXPECT_EQ(UQTUtils::GetHiResAudioDescription(s.Get(), d), c.description);
        // Comparing raw bytes covers the reserved field too: all 40 must have been cleared over
        // the 0x77 fill.
        EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&d), reinterpret_cast<uint8_t*>(&d) + 40), Bytes(40, 0));
        uint8_t layout[32];
        std::memset(layout, 0x77, sizeof layout);
        EXPECT_EQ(UQTUtils::GetHiResAudioChannelLayout(s.Get(), reinterpret_cast<AudioChannelLayout*>(layout)),
                  c.layout);
        EXPECT_EQ(Bytes(layout, layout + 32), Bytes(32, 0));
        UInt32 quality = 0;
        EXPECT_EQ(UQTUtils::GetHiResAudioConverterQuality(s.Get(), quality), c.quality);
        EXPECT_EQ(quality, 127u);
        // No row holds a 'cdst', so this lookup fails for all of them. The odd starting values
        // prove that the failing call resets both outputs itself.
        char* data = reinterpret_cast<char*>(1);
        int size = 99;
        EXPECT_EQ(UQTUtils::GetHiResAudioAtomPtr(s.Get(), FourCC("cdst"), data, size), -50);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0);
        EXPECT_EQ(UQTUtils::GetHiResAudioSettingsArray(s.Get()), nullptr);
    }

    // The container's own error passes through: a handle that is no container.
    Handle junk = NewHandleClear(8);
    char* data = nullptr;
    int size = 0;
    // Any nonzero status will do, since the code comes from the atom calls and not from the
    // reader's own -50.
    EXPECT_NE(UQTUtils::GetHiResAudioAtomPtr(junk, FourCC("osbd"), data, size), 0);
    EXPECT_EQ(data, nullptr);
    // This is a plain handle, so it goes back through DisposeHandle() and not through the
    // container call.
    DisposeHandle(junk);
}

// A 'clay' that declares a description it does not hold: only its 12 bytes are read, the description is zero.
TEST(UQTUtilsHiResAudioTest, ShortLayoutReadsOnlyItsOwnBytes)
{
    // Twelve bytes, the tag, the bitmap and the count, are enough for success, whereas the 11-byte
    // 'clay' in the table above is refused.
    Bytes clay(12, 0);
    PutBE(clay, 0, (147u << 16) | 1, 4);
    PutBE(clay, 8, 1, 4);
    Settings s;
    s.Put(FourCC("clay"), clay);
    uint8_t layout[32];
    std::memset(layout, 0x77, sizeof layout);
    EXPECT_EQ(UQTUtils::GetHiResAudioChannelLayout(s.Get(), reinterpret_cast<AudioChannelLayout*>(layout)), 0);
    Bytes expected(32, 0);
    // The expected bytes are in little-endian host order: the tag (147 << 16) | 1 is 0x00930001
    // and lies in memory as 01 00 93 00, so 1 lands at offset 0 and 147 at offset 2.
    expected[0] = 1;
    expected[2] = 147;
    expected[8] = 1;   // the count as declared
    EXPECT_EQ(Bytes(layout, layout + 32), expected);
}

// Follows a 'cdst' atom from its XML bytes to the array and on to the bit rate. Bytes that do not
// parse, and a property list whose root is no array, must both give null and a rate of 0.
TEST(UQTUtilsHiResAudioTest, SettingsArraysFromXml)
{
    CFArrayRef built = CodecSettings("Bit Rate", {"64", "128", "256"}, Int(1), "kbps");
    struct Case {
        const char* name;
        Bytes cdst;
        bool array;
        int dataRate;   // of an 'aac ' container with two channels
    };
    const Case kCases[] = {
        {"written by the property-list writer", XmlOf(built), true, 128000},
        {"literal XML", Literal(kLiteralSettings), true, 160000},
        {"a dictionary, not an array",
         [] {
             CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                  &kCFTypeDictionaryValueCallBacks);
             const Bytes b = XmlOf(d);
             CFRelease(d);
             return b;
         }(),
         false, 0},
        {"no property list", Literal("<plist><array><string>open"), false, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Settings s;
        // The description is needed as well, because the data rate depends on its format: for AAC
        // the rate comes from the settings, as 0 bytes per packet give nothing to compute from.
        s.Put(FourCC("osbd"), Description(44100, "aac ", 0, 0, 1024, 0, 2, 0)).Put(FourCC("cdst"), c.cdst);
        CFArrayRef array = UQTUtils::GetHiResAudioSettingsArray(s.Get());
        EXPECT_EQ(array != nullptr, c.array);
        if (array) {
            EXPECT_EQ(CFGetTypeID(array), CFArrayGetTypeID());
            // Matching bytes single out the first row, whose parsed array must equal the one it
            // was written from.
            if (c.cdst == XmlOf(built)) {
                EXPECT_TRUE(CFEqual(array, built));
            }
            // The reader returns an owned array, so the caller releases it, after checking for
            // null.
            CFRelease(array);
        }
        EXPECT_EQ(UQTUtils::GetHiResAudioDataRate(s.Get()), c.dataRate);
    }
    CFRelease(built);
}

// A failed lookup yields an empty string rather than null, a null unit and index -1, and the rate
// derived from the same settings becomes 0.
TEST(UQTUtilsHiResAudioTest, ParameterLookup)
{
    const double halfValue = 1.5;
    struct Case {
        const char* name;
        CFArrayRef settings;
        const char* value;
        const char* unit;   // null: none
        int index;
        int rate;   // with 2 channels
    };
    // The rate is the number times the unit times the channels: "128" in kbps/chan. with 2
    // channels is 128 * 1000 * 2 = 256000, and "96000" in bps per channel is 192000. A missing or
    // foreign unit leaves 128 as it is. The range "32-320" counts by its first number and gives
    // 32000.
    const Case kCases[] = {
        {"kbps", CodecSettings("Bit Rate", {"64", "128", "256"}, Int(1), "kbps"), "128", "kbps", 1, 128000},
        {"kbps per channel", CodecSettings("Bit Rate", {"64", "128", "256"}, Int(1), "kbps/chan."), "128", "kbps/chan.",
         1, 256000},
        {"bps per channel", CodecSettings("Bit Rate", {"64", "96000"}, Int(1), "bps per channel"), "96000",
         "bps per channel", 1, 192000},
        {"no unit", CodecSettings("Bit Rate", {"64", "128"}, Int(1), nullptr), "128", nullptr, 1, 128},
        {"unit Hz", CodecSettings("Bit Rate", {"64", "128"}, Int(1), "Hz"), "128", "Hz", 1, 128},
        {"a range", CodecSettings("Bit Rate", {"32-320"}, Int(0), "kbps"), "32-320", "kbps", 0, 32000},
        {"negative current value", CodecSettings("Bit Rate", {"64", "128"}, Int(-1), "kbps"), "", nullptr, -1, 0},
        {"current value too large", CodecSettings("Bit Rate", {"64", "128", "256"}, Int(3), "kbps"), "", nullptr, -1,
         0},
        {"current value not an integer",
         CodecSettings("Bit Rate", {"64", "128"}, CFNumberCreate(nullptr, kCFNumberDoubleType, &halfValue), "kbps"), "",
         nullptr, -1, 0},
        {"no current value", CodecSettings("Bit Rate", {"64"}, nullptr, "kbps"), "", nullptr, -1, 0},
        {"key compared exactly", CodecSettings("bit rate", {"64"}, Int(0), "kbps"), "", nullptr, -1, 0},
        {"other converters skipped", CodecSettings("Bit Rate", {"64", "128"}, Int(1), "kbps", true), "128", "kbps", 1,
         128000},
        {"no array", nullptr, "", nullptr, -1, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The sentinel text and 77 reveal an output that a failing lookup does not reset.
        CFStringRef unit = CFSTR("sentinel");
        int index = 77;
        // The value is an owned reference and is released below. The unit is not released, so it
        // has to be read while the settings are still alive.
        CFStringRef value = UQTUtils::GetHiResAudioParameter(c.settings, CFSTR("Bit Rate"), &unit, &index);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(Utf8(value), c.value);
        CFRelease(value);
        EXPECT_EQ(unit ? Utf8(unit) : std::string("(none)"), c.unit ? c.unit : "(none)");
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(UQTUtils::GetHiResAudioDataRateFromSettingsArray(c.settings, 2), c.rate);
        // Without the optional outputs the value is the same.
        CFStringRef bare = UQTUtils::GetHiResAudioParameter(c.settings, CFSTR("Bit Rate"), nullptr, nullptr);
        EXPECT_EQ(Utf8(bare), c.value);
        CFRelease(bare);
        // CFRelease() must not be given null, and the "no array" row has no settings.
        if (c.settings)
            CFRelease(c.settings);
    }
    // Channels of 0 or less leave a per-channel rate alone.
    CFArrayRef perChannel = CodecSettings("Bit Rate", {"64"}, Int(0), "kbps/chan.");
    // The result is 64 * 1000 without a channel factor; multiplying by 0 or -3 would give zero or
    // a negative rate.
    EXPECT_EQ(UQTUtils::GetHiResAudioDataRateFromSettingsArray(perChannel, 0), 64000);
    EXPECT_EQ(UQTUtils::GetHiResAudioDataRateFromSettingsArray(perChannel, -3), 64000);
    CFRelease(perChannel);
}

// Codes 1 and 3 are plain bps and kbps, 2 and 4 the same per channel, 100 and 101 are frequencies,
// and 0 means no known unit.
TEST(UQTUtilsHiResAudioTest, UnitTexts)
{
    // Matching is exact down to case, blanks and the kind of slash: "Kbps" is 3 but "KBPS" is 0,
    // and a trailing blank turns "kbps " into 0.
    const struct {
        const char* text;
        int code;
    } kCases[] = {
        {"bps", 1},
        {"Bit/s", 1},
        {"bps per channel", 2},
        {"bps par canal", 2},
        {"Bit/s pro Kanal", 2},
        {"bps\uFF0F\u30C1\u30E3\u30F3\u30CD\u30EB", 2},
        {"bps/\u30C1\u30E3\u30F3\u30CD\u30EB", 0},   // an ASCII slash is another text
        {"kbps", 3},
        {"kBit/s", 3},
        {"Kbps", 3},
        {"KBPS", 0},
        {"kbps/chan.", 4},
        {"kbps/canal", 4},
        {"kBit/s pro Kan.", 4},
        {"Kbps\uFF0F"
         "Ch",
         4},
        {"Kbps/Ch", 0},
        {"Hz", 100},
        {"KHz", 101},
        {"kHz", 0},
        {"kbps ", 0},
        {"", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        CFStringRef s = Text(c.text);
        EXPECT_EQ(UQTUtils::GetHiResAudioUnit(s), c.code);
        CFRelease(s);
    }
    EXPECT_EQ(UQTUtils::GetHiResAudioUnit(nullptr), 0);
    // A text too long for the 256-byte buffer counts as none.
    CFStringRef longText = Text(std::string(300, 'k').c_str());
    EXPECT_EQ(UQTUtils::GetHiResAudioUnit(longText), 0);
    CFRelease(longText);
}

// Takes up to two runs of digits out of a text. A text that does not begin with a digit leaves
// first at 0 and puts its number in second, as "about 96" shows. The dash in "32-320" separates
// and is no sign, and a third number is ignored.
TEST(UQTUtilsHiResAudioTest, NumbersInValueTexts)
{
    const std::string forty(40, '9');
    // 40 nines wrap modulo 2^32 as a 32-bit number: 10^40 - 1 mod 2^32.
    uint32_t wrapped = 0;
    // Unsigned arithmetic wraps by definition, and wrapping at every digit leaves the same
    // remainder as reducing the whole 40-digit number once.
    for (char ch : forty)
        wrapped = wrapped * 10u + uint32_t(ch - '0');
    const struct {
        std::string text;
        int first, second;
    } kCases[] = {
        {"128", 128, 0},
        {"32-320", 32, 320},
        {"about 96", 0, 96},
        {"64 kbps", 64, 0},
        {"1 to 2 to 3", 1, 2},
        {"", 0, 0},
        {"none", 0, 0},
        {forty, int32_t(wrapped), 0},
        {"7-" + forty, 7, int32_t(wrapped)},
        {std::string(300, '1'), 0, 0},   // does not fit the buffer
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        CFStringRef s = Text(c.text.c_str());
        // No row expects -9, so a result of 0 must have been written by the call.
        int first = -9, second = -9;
        UQTUtils::GetHiResAudioDataRateRange(s, first, second);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        CFRelease(s);
    }
}

// The format decides where the rate comes from: packet sizes, channels or the stored settings. A
// sample rate that is NaN or beyond 32 bits, and 0 frames per packet, must end in 0 and not in an
// undefined conversion or a division by zero.
TEST(UQTUtilsHiResAudioTest, DataRatesByFormat)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Bytes osbd;
        bool withSettings;
        int rate;
    };
    // Packet formats compute rate * bytes / frames * 8, truncating the division before the factor
    // 8: ima4 gives 44100 * 34 = 1499400, / 64 = 23428, * 8 = 187424. The alac row has 0 bytes per
    // packet and counts 8 bits per channel and sample: 44100 * 2 * 8 = 705600.
    const Case kCases[] = {
        {"lpcm 44100 stereo 16 bits", Description(44100, "lpcm", 12, 4, 1, 4, 2, 16), false, 1411200},
        {"ima4 packets", Description(44100, "ima4", 0, 34, 64, 0, 1, 0), false, 44100 * 34 / 64 * 8},
        {"DVI IMA by number",
         [] {
             Bytes b = Description(22050, "lpcm", 0, 256, 505, 0, 1, 4);
             // The number overwrites the "lpcm" at offset 8, since its last two bytes are no
             // printable characters.
             PutBE(b, 8, 0x6D730011, 4);
             return b;
         }(),
         false, 22050 * 256 / 505 * 8},
        {"0 frames per packet", Description(44100, "lpcm", 12, 4, 0, 4, 2, 16), false, 0},
        {"rate not a number", Description(nan, "lpcm", 12, 4, 1, 4, 2, 16), false, 0},
        {"rate beyond 32 bits", Description(1e12, "alac", 0, 0, 4096, 0, 2, 0), false, 0},
        {"alac 44100 stereo", Description(44100, "alac", 0, 0, 4096, 0, 2, 0), false, 705600},
        {"another format", Description(8000, "ulaw", 0, 1, 1, 1, 1, 8), false, 64000},
        {"AAC without settings", Description(44100, "aac ", 0, 0, 1024, 0, 2, 0), false, 0},
        {"AAC with settings", Description(44100, "aac ", 0, 0, 1024, 0, 2, 0), true, 256000},
        {"mp4a with settings", Description(44100, "mp4a", 0, 0, 1024, 0, 2, 0), true, 256000},
        {"samr without settings", Description(8000, "samr", 0, 0, 160, 0, 1, 0), false, 12200},
        {"samr with settings", Description(8000, "samr", 0, 0, 160, 0, 1, 0), true, 128000},
        // Client values wrap as 32-bit numbers, never as signed overflow.
        {"wrapping products", Description(3, "lpcm", 0, 0x10000001, 1, 0, 1, 0), false,
         int32_t(uint32_t(0x30000003u * 8u))},
        {"wrapping channels", Description(44100, "alac", 0, 0, 1, 0, 0x10000001, 0), false,
         int32_t(0x10000001u * 8u * 44100u)},
    };
    // Current value 1 picks "128" per channel, which makes 256000 for the stereo AAC rows and
    // 128000 for the mono 'samr' row, where it replaces the 12200 used without settings.
    CFArrayRef settings = CodecSettings("Bit Rate", {"64", "128"}, Int(1), "kbps/chan.");
    const Bytes cdst = XmlOf(settings);
    CFRelease(settings);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.Put(FourCC("osbd"), c.osbd);
        if (c.withSettings)
            s.Put(FourCC("cdst"), cdst);
        // In the wrapping rows 0x30000003 * 8 is 0x180000018, of which the low 32 bits 0x80000018
        // remain, a negative int. The alac product wraps to 8 * 44100 = 352800.
        EXPECT_EQ(UQTUtils::GetHiResAudioDataRate(s.Get()), c.rate);
    }
    // Without a description there is no format to go by, and the rate is 0.
    Settings empty;
    EXPECT_EQ(UQTUtils::GetHiResAudioDataRate(empty.Get()), 0);
}

}   // namespace
