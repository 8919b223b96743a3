/*
 * Reads and writes one set of encoder settings that comes either as a fixed big-endian record of
 * 156 or 172 bytes or as an XML property list. The constructor decides the form once, and the
 * accessors then branch on whether a dictionary was made. Record fields are changed in place in
 * the caller's buffer, whereas XML changes stay in the dictionary until GetOutputData serializes
 * them. GetSettingsVersion applies the same recognition to the atoms of a settings container.
 */
#include "divx/DivXSettings.h"

#include <ByteOrder.h>
#include <QuickTime/QTAtomContainers.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

enum class Kind { Integer, Enumerated, Float, Double, CodecId };

struct Key {
    const char* text;   // null: binary form only
    Kind kind;
    // Byte offset in the 172-byte record; offset600 is the one in the 156-byte record.
    int offset650;   // -1: no field
    int offset600;
};

// Rows are found by key index, so their order must match the key constants. EnhanceTextureMode
// exists only in the longer record, which is why the offsets after it differ by 4 (AudioFormat is
// at 116 or 112). The last fields fit the record lengths: a float at 168 ends at 172, and nine
// codec bytes at 144 end at 153, within 156.
constexpr Key kKeys[kDivXSettingKeyCount] = {
    {"ActiveProfile", Kind::Enumerated, 0, 0},
    {"OutputRestraint", Kind::Integer, 4, 4},
    {"OutputFileSize", Kind::Integer, 8, 8},
    {"DeleteLogFiles", Kind::Integer, 12, 12},
    {"ResolutionMode", Kind::Integer, 16, 16},
    {"AspectRatio", Kind::Integer, 20, 20},
    {"ResizeMode", Kind::Enumerated, 24, 24},
    {"ResizeWidth", Kind::Integer, 28, 28},
    {"ResizeHeight", Kind::Integer, 32, 32},
    {"CropLeft", Kind::Integer, 36, 36},
    {"CropRight", Kind::Integer, 40, 40},
    {"CropTop", Kind::Integer, 44, 44},
    {"CropBottom", Kind::Integer, 48, 48},
    {"RemoveBlackBars", Kind::Integer, 52, 52},
    {"PreProcessingMode", Kind::Enumerated, 56, 56},
    {"PsychovisualMode", Kind::Enumerated, 60, 60},
    {"FPS", Kind::Float, 64, 64},
    {"InterlaceMode", Kind::Integer, 68, 68},
    {"PerformanceMode", Kind::Enumerated, 72, 72},
    {"EncodeMode", Kind::Enumerated, 76, 76},
    {"FastFirstPass", Kind::Integer, -1, -1},
    {"MaxAvgBitrate", Kind::Integer, 80, 80},
    {"AvgBitrate", Kind::Integer, 84, 84},
    {"Quantizer", Kind::Integer, -1, -1},
    {"ChannelBitrate", Kind::Integer, -1, -1},
    {"Modulation", Kind::Double, 88, 88},
    {"SceneThreshold", Kind::Integer, 96, 96},
    {"MaxKeyframeInterval", Kind::Integer, 100, 100},
    {"BFramesMode", Kind::Integer, 104, 104},
    {"QuantizationMode", Kind::Enumerated, 108, 108},
    {"EnhanceTextureMode", Kind::Integer, 112, -1},
    {"AudioFormat", Kind::Integer, 116, 112},
    {"AudioSampleRate", Kind::Integer, 120, 116},
    {"AudioChannels", Kind::Integer, 124, 120},
    {"AudioBitrate", Kind::Integer, 128, 124},
    {"AutoCropLeft", Kind::Integer, 132, 128},
    {"AutoCropRight", Kind::Integer, 136, 132},
    {"AutoCropTop", Kind::Integer, 140, 136},
    {"AutoCropBottom", Kind::Integer, 144, 140},
    {nullptr, Kind::CodecId, 148, 144},
    {nullptr, Kind::Double, 160, -1},
    {nullptr, Kind::Float, 168, -1},
    {"OutputPAR", Kind::Integer, -1, -1},
};

struct EnumValue {
    int value;
    const char* text;
};
struct EnumList {
    int key;
    EnumValue values[6];
    int count;
};

// The dictionary form stores these settings as text and the record as the number, so GetInt and
// SetInt translate through these lists. A key without a list is a plain number.
const EnumList kLists[] = {
    {kDivXActiveProfile,
     {{0, "Handheld"}, {1, "Portable"}, {2, "HomeTheater"}, {3, "HighDefinition"}, {4, "1080"}, {-1, "None"}},
     6},
    {kDivXResizeMode, {{-1, "Off"}, {1, "Soft"}, {2, "Normal"}, {3, "Sharp"}, {4, "Lanczos4Fast"}, {5, "Lanczos4"}}, 6},
    {kDivXPreProcessingMode, {{0, "Off"}, {1, "Light"}, {2, "Normal"}, {3, "Strong"}, {4, "Extreme"}, {-1, "Auto"}}, 6},
    {kDivXPsychovisualMode, {{0, "Off"}, {1, "Shaping"}, {2, "Masking"}}, 3},
    {kDivXPerformanceMode,
     {{0, "Fastest"}, {1, "Balanced"}, {2, "Better"}, {3, "Extreme"}, {4, "Insane"}, {-1, "HighPerformance"}},
     6},
    {kDivXEncodeMode, {{0, "1Pass"}, {1, "2Pass"}, {-1, "1PassConstantQ"}}, 3},
    {kDivXQuantizationMode, {{0, "H263"}, {1, "H263OPT"}}, 2},
};

const EnumList* ListOf(int index)
{
    for (const EnumList& l : kLists)
        if (l.key == index)
            return &l;
    return nullptr;
}

bool InTable(int index) { return index >= 0 && index < kDivXSettingKeyCount; }

}   // namespace

bool DivXContains(const uint8_t* bytes, int length, const char* text)
{
    if (!bytes || length <= 0)
        return false;
    // The view carries its length, so the bytes need no terminating zero.
    const std::string_view hay(reinterpret_cast<const char*>(bytes), size_t(length));
    return hay.find(text) != std::string_view::npos;
}

// The buffer is borrowed, not copied: it must outlive the object, and setters on a record write
// into it. Data that matches neither form leaves the version at its initial value and makes no
// dictionary.
DivXSettings::DivXSettings(void* data, int length) : mData(static_cast<uint8_t*>(data)), mLength(length)
{
    if (!mData)
        return;
    if (length == 156) {
        mVersion = kDivXSettings600;
        return;
    }
    if (length == 172) {
        mVersion = kDivXSettings650;
        return;
    }
    if (length < 100 || std::memcmp(mData, "<?xml", 5) != 0)
        return;
    // kCFAllocatorNull keeps Core Foundation from freeing the caller's bytes when the wrapper is
    // released.
    CFDataRef bytes = CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, mData, length, kCFAllocatorNull);
    if (!bytes)
        return;
    // Mutable containers are needed because Store changes the parsed dictionary itself.
    CFPropertyListRef list =
        CFPropertyListCreateFromXMLData(kCFAllocatorDefault, bytes, kCFPropertyListMutableContainers, nullptr);
    CFRelease(bytes);
    if (!list)
        return;
    // A property list may have an array or a plain value at its root, so the type is checked
    // before the cast.
    if (CFGetTypeID(list) != CFDictionaryGetTypeID()) {
        CFRelease(list);
        return;
    }
    mDictionary = static_cast<CFMutableDictionaryRef>(const_cast<void*>(list));
    mVersion = DivXContains(mData, mLength, "<key>OutputPAR</key>") ? kDivXSettings680 : kDivXSettings660;
}

// Frees what the object made itself; mData belongs to the caller.
DivXSettings::~DivXSettings()
{
    if (mDictionary)
        CFRelease(mDictionary);
    if (mXML)
        CFRelease(mXML);
}

CFStringRef DivXSettings::GetKeyName(int index)
{
    // The names are made on the first call and kept for the life of the process, so callers must
    // not release them. Keys without text stay null, which keeps them out of the dictionary form.
    static const CFStringRef* const names = [] {
        static CFStringRef made[kDivXSettingKeyCount] = {};
        for (int i = 0; i < kDivXSettingKeyCount; ++i)
            if (kKeys[i].text)
                made[i] = CFStringCreateWithCString(kCFAllocatorDefault, kKeys[i].text, kCFStringEncodingUTF8);
        return made;
    }();
    return InTable(index) ? names[index] : nullptr;
}

uint8_t* DivXSettings::GetFieldPointer(int index) const
{
    // Null in the dictionary form too: there mData holds XML text, and a field offset into it
    // would be meaningless.
    if (!InTable(index) || mDictionary || !mData)
        return nullptr;
    int offset = -1;
    if (mVersion == kDivXSettings650)
        offset = kKeys[index].offset650;
    else if (mVersion == kDivXSettings600)
        offset = kKeys[index].offset600;
    return offset < 0 ? nullptr : mData + offset;
}

CFTypeRef DivXSettings::Value(int index) const
{
    CFStringRef key = GetKeyName(index);
    // The value is borrowed from the dictionary and must not be released; replacing the entry may
    // end its life.
    return key && mDictionary ? CFDictionaryGetValue(mDictionary, key) : nullptr;
}

// Takes over the caller's reference. The dictionary retains the value for itself, so the release
// at the end balances the creation, and also frees a value that had no key to go under.
void DivXSettings::Store(int index, CFTypeRef adopted)
{
    CFStringRef key = GetKeyName(index);
    if (!adopted)
        return;   // not made: the old entry stays
    if (key && mDictionary)
        CFDictionarySetValue(mDictionary, key, adopted);
    CFRelease(adopted);
}

int DivXSettings::GetInt(int index) const
{
    if (!mDictionary) {
        const uint8_t* field = GetFieldPointer(index);
        return field ? int32_t(LoadBE32(field)) : 0;
    }
    // FPS and Modulation are not integers; in the dictionary form they are read through GetFPS and
    // GetModulation.
    if (!InTable(index) || index == kDivXFPS || index == kDivXModulation || !kKeys[index].text)
        return 0;
    CFTypeRef value = Value(index);
    if (!value)
        return 0;
    // Text is matched without regard to case, so "hometheater" gives 2 for ActiveProfile. Unknown
    // text gives 0, which a caller cannot tell from a listed 0 such as "Handheld".
    if (const EnumList* list = ListOf(index)) {
        if (CFGetTypeID(value) != CFStringGetTypeID())
            return 0;
        for (int i = 0; i < list->count; ++i) {
            CFStringRef text =
                CFStringCreateWithCString(kCFAllocatorDefault, list->values[i].text, kCFStringEncodingUTF8);
            const bool same = text && CFStringCompare(static_cast<CFStringRef>(value), text,
                                                      kCFCompareCaseInsensitive) == kCFCompareEqualTo;
            if (text)
                CFRelease(text);
            if (same)
                return list->values[i].value;
        }
        return 0;
    }
    if (CFGetTypeID(value) != CFNumberGetTypeID())
        return 0;
    SInt32 n = 0;
    // CFNumberGetValue reports failure on a lossy conversion, so a stored 1.5 reads as 0.
    return CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &n) ? n : 0;
}

void DivXSettings::SetInt(int index, int value)
{
    if (!mDictionary) {
        if (uint8_t* field = GetFieldPointer(index))
            StoreBE32(field, uint32_t(value));
        return;
    }
    if (!InTable(index) || index == kDivXFPS || index == kDivXModulation || !kKeys[index].text)
        return;
    // The number is stored as its text: 3 for ActiveProfile becomes "HighDefinition".
    if (const EnumList* list = ListOf(index)) {
        for (int i = 0; i < list->count; ++i)
            if (list->values[i].value == value) {
                Store(index,
                      CFStringCreateWithCString(kCFAllocatorDefault, list->values[i].text, kCFStringEncodingUTF8));
                return;
            }
        return;   // outside the list: the old entry stays
    }
    const SInt32 n = value;
    Store(index, CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &n));
}

float DivXSettings::GetFPS() const
{
    if (mDictionary) {
        CFTypeRef value = Value(kDivXFPS);
        Float32 f = 0;
        if (!value || CFGetTypeID(value) != CFNumberGetTypeID() ||
            !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat32Type, &f))
            return 0;
        return f;
    }
    // The alternative field wins where the record has one; the 156-byte record falls back to the
    // field at 64.
    const uint8_t* field = GetFieldPointer(kDivXFPSAlt);
    if (!field)
        field = GetFieldPointer(kDivXFPS);
    if (!field)
        return 0;
    // The float is stored as its big-endian bit pattern: 30.0 is 0x41F00000. The bits are copied
    // rather than converted, since a cast would turn them into a large number.
    const uint32_t bits = LoadBE32(field);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

void DivXSettings::SetFPS(float value)
{
    if (mDictionary) {
        const Float32 f = value;
        Store(kDivXFPS, CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat32Type, &f));
        return;
    }
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    // Both fields are written because GetFPS prefers the alternative one and would otherwise keep
    // returning the old rate.
    for (const int index : {int(kDivXFPSAlt), int(kDivXFPS)})
        if (uint8_t* field = GetFieldPointer(index))
            StoreBE32(field, bits);
}

double DivXSettings::GetModulation() const
{
    if (mDictionary) {
        CFTypeRef value = Value(kDivXModulation);
        Float64 d = 0;
        if (!value || CFGetTypeID(value) != CFNumberGetTypeID() ||
            !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &d))
            return 0;
        return d;
    }
    // Same preference as in GetFPS, with eight-byte fields: 160 in the 172-byte record, else 88.
    const uint8_t* field = GetFieldPointer(kDivXModulationAlt);
    if (!field)
        field = GetFieldPointer(kDivXModulation);
    if (!field)
        return 0;
    const uint64_t bits = LoadBE64(field);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

void DivXSettings::SetModulation(double value)
{
    if (mDictionary) {
        const Float64 d = value;
        Store(kDivXModulation, CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &d));
        return;
    }
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    // Both copies are kept equal, as in SetFPS.
    for (const int index : {int(kDivXModulationAlt), int(kDivXModulation)})
        if (uint8_t* field = GetFieldPointer(index))
            StoreBE64(field, bits);
}

void DivXSettings::GetCodecFourCCs(char out[9]) const
{
    if (mDictionary) {
        // The dictionary has no entry for the codes, so the answer is fixed: eight characters and
        // the terminating zero make the nine bytes.
        std::memcpy(out, "DIVXDX50", 9);
        return;
    }
    if (const uint8_t* field = GetFieldPointer(kDivXCodecFourCCs))
        std::memcpy(out, field, 9);
    else
        std::memset(out, 0, 9);
}

void DivXSettings::SetCodecFourCCs(const char in[9])
{
    // Does nothing in the dictionary form, where GetCodecFourCCs answers with its constant.
    if (uint8_t* field = mDictionary ? nullptr : GetFieldPointer(kDivXCodecFourCCs))
        std::memcpy(field, in, 9);
}

// For XML the result belongs to this object and lasts until the next call or the destructor, so a
// caller that needs it longer must copy it. For a record it is the caller's own buffer, which
// already holds the changes.
const uint8_t* DivXSettings::GetOutputData(int& length)
{
    if (mDictionary) {
        if (mXML)
            CFRelease(mXML);
        mXML = CFPropertyListCreateXMLData(kCFAllocatorDefault, mDictionary);
        if (mXML && CFDataGetBytePtr(mXML) && CFDataGetLength(mXML) > 0 && CFDataGetLength(mXML) <= INT32_MAX) {
            length = int(CFDataGetLength(mXML));
            return CFDataGetBytePtr(mXML);
        }
    }
    // Also reached when the dictionary could not be serialized; the bytes are then the ones given
    // to the constructor, without later changes.
    length = mLength;
    return mData;
}

namespace DivXUtils {

namespace {

// Finds the top-level atom of the type with ID 1. The data pointer leads into the container and is
// not a copy, so it must not be used after the container is disposed of.
bool AtomData(QTAtomContainer c, OSType type, SInt32& size, Ptr& data)
{
    size = 0;
    data = nullptr;
    const QTAtom atom = QTFindChildByID(c, kParentAtomIsContainer, QTAtomType(type), 1, nullptr);
    return atom && QTGetAtomDataPtr(c, atom, &size, &data) == noErr && data;
}

}   // namespace

int GetSettingsVersion(QTAtomContainer settings)
{
    if (!settings)
        return 0;
    SInt32 size;
    Ptr data;
    // The atoms are tried in a fixed order, DX52, then the D60 pair, then the D64 pair, and the
    // first complete match decides.
    if (AtomData(settings, FourCC("DX52"), size, data) && size == kDivXDX52Length)
        return kDivXSettings521;

    const int input60 = AtomData(settings, FourCC("D60I"), size, data) && size == 72 ? kDivXSettings600 : 0;
    int output60 = 0;
    // A temporary DivXSettings serves only to recognize the data; it does not own the atom's
    // bytes.
    if (AtomData(settings, FourCC("D60O"), size, data))
        output60 = DivXSettings(data, size).GetVersion();
    // Both halves must be recognized, and the larger version wins: a 72-byte D60I with a 172-byte
    // D60O is compared as kDivXSettings600 against kDivXSettings650. With one half missing the D64
    // pair is tried.
    if (input60 > 0 && output60 > 0)
        return std::max(input60, output60);

    int input64 = 0;
    if (AtomData(settings, FourCC("D64I"), size, data))
        input64 = size == 84 ? kDivXSettings660 : size == 88 ? kDivXSettings680 : 0;
    // The same length and prefix test as in the constructor, but the XML is not parsed here, so a
    // malformed list can still yield a version.
    if (!AtomData(settings, FourCC("D64O"), size, data) || size <= 99 || std::memcmp(data, "<?xml", 5) != 0)
        return 0;
    const int output64 = DivXContains(reinterpret_cast<uint8_t*>(data), size, "<key>OutputPAR</key>")
                             ? kDivXSettings680
                             : kDivXSettings660;
    // An output atom alone is not enough: without a D64I of 84 or 88 bytes the result is 0.
    return input64 > 0 ? std::max(input64, output64) : 0;
}

}   // namespace DivXUtils
