/*
 * Gives names, data rates and codec answers for audio formats, taken from movies, export settings
 * and installed components. A name comes from a table of known formats, then from the codec
 * components, and last from the four characters themselves. A data rate is computed from the
 * settings atoms, except that for 'mp4a' it is read from the decoder parameters. The functions
 * share no state, and lookups that fail report it through a zero, false, null or empty result.
 * Opened codec instances are held by a guard object that closes them on return.
 */
#include "qtutils/audio/UQTUtilsAudioCodecs.h"

#include "qtutils/movies/UQTUtilsMovieInspection.h"
#include "qtutils/movies/UQTUtilsOpenMovie.h"
#include "qtutils/support/UQTUtilsAtomData.h"
#include "qtutils/video/UQTUtilsCodecNames.h"

#include "parsers/mpeg4/MPEG4VideoStreamInfo.h"

#include "foundation/CFStringUtils.h"

#include <AudioUnit/AudioCodec.h>
#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr OSType kMPEGAudioTag = 0x6D730050;   // 'ms' and WAVE tag 0x0050
constexpr OSType kAC3Tag = 0x6D732000;         // 'ms' and WAVE tag 0x2000
constexpr OSType kIMATag = 0x6D730011;         // 'ms' and WAVE tag 0x0011

// Closes the instance on every path.
struct OpenCodec {
    explicit OpenCodec(ComponentInstance ci) : instance(ci) {}
    // An open that failed leaves a null instance, which must not be passed to CloseComponent.
    ~OpenCodec()
    {
        if (instance)
            CloseComponent(instance);
    }
    // A copy would close the same instance a second time.
    OpenCodec(const OpenCodec&) = delete;
    OpenCodec& operator=(const OpenCodec&) = delete;
    ComponentInstance instance;
};

bool IsCodecType(OSType type) { return type == kAudioEncoderComponentType || type == kAudioDecoderComponentType; }

// The avgBitrate of an 'esds' atom of the given size (header included), all reads inside it.
int EsdsRate(const uint8_t* atom, int32_t size)
{
    // 32 is the shortest atom that can hold the rate: 8 of header, 4 of version, tag and length, 3
    // of stream ID and flags, tag and length, and 13 of decoder configuration. The size is tested
    // first, so the reads after it stay inside.
    if (size < 32 || LoadBE32(atom + 8) != 0 || atom[12] != 3)
        return 0;
    int32_t used = 0;
    // Byte 12 was the stream descriptor's tag, so its length begins at 13. It can take several
    // bytes, and the number used comes back separately.
    int32_t at = 13;
    const int32_t esLength = ReadMPEG4DescriptorLength(atom + at, size - at, &used);
    at += used;
    if (esLength < 16 || esLength > size - at)
        return 0;
    const int32_t esEnd = at + esLength;
    // Each of the three top flag bits would put optional fields between the flags and the next
    // tag. The tag is at offset 3 only when all three are clear.
    if ((atom[at + 2] & 0xE0) != 0 || atom[at + 3] != 4)   // dependence, URL, OCR stream; then the config tag
        return 0;
    // Steps over the two ID bytes, the flags and the tag just checked.
    at += 4;
    const int32_t configLength = ReadMPEG4DescriptorLength(atom + at, esEnd - at, &used);
    at += used;
    // The fixed part of the configuration is 13 bytes: object type 1, stream type 1, buffer size
    // 3, maximum rate 4, average rate 4. The average therefore starts at offset 9.
    if (configLength < 13 || configLength > esEnd - at)
        return 0;
    return int(LoadBE32(atom + at + 9));
}

// A 32-bit product as the formulas' two's complement arithmetic gives it.
int32_t Wrap(int64_t value) { return int32_t(uint32_t(uint64_t(value))); }

TCFString Entry(SInt16 index) { return GetResourceCFString(UQTUtils::kAudioNamesStringList, index); }

TCFString Decimal(int value)
{
    // The longest value, -2147483648, takes 11 characters and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    return TCFString(text, kCFStringEncodingASCII);
}

// Entry 5 with the depth, and for floating point a blank and entry 6; empty when an entry is missing.
TCFString PCMName(int bits, bool floating)
{
    const TCFString pattern = Entry(5);
    // An empty result here leads GetAudioCodecName straight to the four-character text, because
    // TableName returns it without asking the codec components.
    if (pattern.IsEmpty())
        return TCFString();
    TCFString name = ReplaceCFStringPlaceholders(pattern, Decimal(bits));
    if (!floating)
        return name;
    const TCFString word = Entry(6);
    if (word.IsEmpty())
        return TCFString();
    return ConcatCFStrings(ConcatCFStrings(name, TCFString(" ", kCFStringEncodingASCII)), word);
}

TCFString Fixed(const char* text) { return TCFString(text, GetSystemTextEncoding()); }

// Formats listed here are answered without touching any component. Byte order does not show in the
// name, so both spellings of a sample type share a case.
TCFString TableName(OSType format)
{
    switch (format) {
    case FourCC("raw "): return PCMName(8, false);
    case FourCC("twos"):
    case FourCC("sowt"): return PCMName(16, false);
    case FourCC("in24"):
    case FourCC("42ni"): return PCMName(24, false);
    case FourCC("in32"):
    case FourCC("23ni"): return PCMName(32, false);
    case FourCC("fl32"):
    case FourCC("23lf"): return PCMName(32, true);
    case FourCC("fl64"):
    case FourCC("46lf"): return PCMName(64, true);
    case FourCC("lpcm"): return Fixed("PCM");
    case FourCC("aac "):
    case FourCC("loas"): return Fixed("AAC");
    case FourCC("mp4a"): return Fixed("MPEG-4 Audio");
    case FourCC("alac"): return Fixed("Apple Lossless");
    case FourCC("MPEG"):
    case FourCC("mpa "):
    case FourCC(".mp1"):
    case FourCC(".mp2"):
    case kMPEGAudioTag: return Fixed("MPEG");
    case FourCC("m1a "): return Fixed("MPEG-1");
    case FourCC("m2a "): return Fixed("MPEG-2");
    case FourCC("ac-3"):
    case kAC3Tag: return Fixed("Dolby Digital");
    case FourCC("ec-3"): return Fixed("Dolby Digital Plus");
    case FourCC("dts "): return Fixed("DTS");
    case FourCC("mlp "): return Fixed("Dolby Lossless");
    case FourCC("sdds"): return Fixed("SDDS");
    default: break;
    }
    // Formats outside the table are looked up among the compressors first and then the
    // decompressors, since a format may have only one of the two.
    TCFString name = UQTUtils::GetCodecName(FourCC("scom"), format, 0);
    if (name.IsEmpty())
        name = UQTUtils::GetCodecName(FourCC("sdec"), format, 0);
    return name;
}

// "%.4s" of the big-endian bytes, a trailing blank dropped, upper-cased.
TCFString FourCCText(OSType format)
{
    // Shifting takes the characters from the top byte down, whatever the byte order of the
    // machine: 0x61632D33 gives "ac-3", which becomes "AC-3". The fifth byte stays zero as
    // terminator.
    char text[5] = {char(format >> 24), char(format >> 16), char(format >> 8), char(format), 0};
    if (text[3] == ' ')
        text[3] = 0;
    return UppercaseCFString(TCFString(text, GetSystemTextEncoding()));
}

// T must be the type that the format string writes, because sscanf cannot check it. On failure out
// is left untouched. Text after the number is ignored, so "12abc" gives 12.
template <class T> bool Scan(const char* text, const char* format, void* out)
{
    T value{};
    if (std::sscanf(text, format, &value) != 1)
        return false;
    // Copies exactly the bytes of T, without asking for any alignment of out.
    std::memcpy(out, &value, sizeof value);
    return true;
}

}   // namespace

namespace UQTUtils {

// Two formats are known under two codes each, and a decoder may be registered under either. The
// given code is tried first, the other only when nothing was found.
Component FindDecoderForCoreAudioFormat(OSType format)
{
    // The zero manufacturer and flags match any decoder of this subtype.
    ComponentDescription looking = {kAudioDecoderComponentType, format, 0, 0, 0};
    if (Component found = FindNextComponent(nullptr, &looking))
        return found;
    switch (format) {
    case FourCC(".mp2"): looking.componentSubType = kMPEGAudioTag; break;
    case kMPEGAudioTag: looking.componentSubType = FourCC(".mp2"); break;
    case FourCC("ac-3"): looking.componentSubType = kAC3Tag; break;
    case kAC3Tag: looking.componentSubType = FourCC("ac-3"); break;
    default: return nullptr;
    }
    return FindNextComponent(nullptr, &looking);
}

OSType GetCoreAudioFormatForSoundMedia(Movie movie)
{
    if (!movie)
        return 0;
    Track track = GetFirstEnabledSoundTrack(movie);
    Media media = track ? GetTrackMedia(track) : nullptr;
    SampleDescriptionHandle description = media ? GetIndMediaSampleDescription(media, 1) : nullptr;
    if (!description)
        return 0;
    // The format is copied out before the handle is disposed, as the pointer into it is not valid
    // afterwards.
    const OSType format = reinterpret_cast<const SoundDescription*>(*description)->dataFormat;
    DisposeHandle(reinterpret_cast<Handle>(description));
    switch (format) {
    // A zero or 'NONE' format counts as uncompressed sound, like the listed sample layouts.
    case 0:
    case FourCC("NONE"):
    case FourCC("raw "):
    case FourCC("twos"):
    case FourCC("sowt"):
    case FourCC("in24"):
    case FourCC("in32"):
    case FourCC("fl32"):
    case FourCC("fl64"):
    case FourCC("42ni"):
    case FourCC("23ni"):
    case FourCC("23lf"):
    case FourCC("46lf"): return kAudioFormatLinearPCM;
    case FourCC("mp4a"): return kAudioFormatMPEG4AAC;
    default: return format;
    }
}

bool AudioCodecSupports16BitPCM(OSType componentType, OSType componentSubType)
{
    if (!IsCodecType(componentType))
        return false;
    OpenCodec codec(OpenDefaultComponent(componentType, componentSubType));
    if (!codec.instance)
        return false;
    // PCM is what an encoder takes in and what a decoder gives out, so the list to search depends
    // on the direction.
    const AudioCodecPropertyID property = componentType == kAudioEncoderComponentType
                                              ? kAudioCodecPropertySupportedInputFormats
                                              : kAudioCodecPropertySupportedOutputFormats;
    constexpr UInt32 kCapacity = 4000;
    UInt32 size = 0;
    Boolean writable = false;
    if (AudioCodecGetPropertyInfo(codec.instance, property, &size, &writable) != noErr)
        return false;
    // Limits the request to the local array, which holds 100 descriptions of 40 bytes.
    size = std::min(size, kCapacity);
    AudioStreamBasicDescription formats[kCapacity / sizeof(AudioStreamBasicDescription)] = {};
    if (AudioCodecGetProperty(codec.instance, property, &size, formats) != noErr)
        return false;
    // The codec may have changed the size, so it is limited again. The division drops an
    // incomplete description at the end.
    const UInt32 count = std::min<UInt32>(size, kCapacity) / sizeof(AudioStreamBasicDescription);
    for (UInt32 i = 0; i < count; ++i) {
        const AudioStreamBasicDescription& f = formats[i];
        // Bit 0 of the linear PCM flags marks floating point, so this accepts only 16-bit integer
        // samples, in either byte order.
        if (f.mFormatID == kAudioFormatLinearPCM && f.mBitsPerChannel == 16 && (f.mFormatFlags & 1) == 0)
            return true;
    }
    return false;
}

void PrintAudioCodecCapabilities(OSType componentType, OSType componentSubType)
{
    if (!IsCodecType(componentType))
        return;
    OpenCodec codec(OpenDefaultComponent(componentType, componentSubType));
    if (!codec.instance)
        return;
    constexpr UInt32 kCapacity = 16384;
    UInt32 size = 0;
    Boolean writable = false;
    if (AudioCodecGetPropertyInfo(codec.instance, kAudioCodecPropertySettings, &size, &writable) != noErr)
        return;
    size = std::min(size, kCapacity);
    // The property is a single reference, and the larger buffer takes whatever size the codec
    // reports up to the limit. The size is checked after the call, before the reference is read.
    alignas(CFTypeRef) uint8_t buffer[kCapacity] = {};
    if (AudioCodecGetProperty(codec.instance, kAudioCodecPropertySettings, &size, buffer) != noErr ||
        size < sizeof(CFTypeRef))
        return;
    CFTypeRef settings = nullptr;
    std::memcpy(&settings, buffer, sizeof settings);
    if (!settings)
        return;
    CFShow(settings);
    CFRelease(settings);   // the codec handed over a new array
}

// Blocks the calling thread until the movie has played to its end.
OSStatus PlaySoundFile(const TFSSpec& file)
{
    Movie movie = nullptr;
    if (const OSErr err = NewMovieExtended(file, 0x804, &movie))
        return err;
    // Opening can succeed without giving a movie, and then there is nothing to play and no error.
    if (!movie)
        return noErr;
    StartMovie(movie);
    for (;;) {
        MoviesTask(movie, 10);
        if (IsMovieDone(movie))
            break;
        // The layer's task returns at once; the rest of its budget is given back rather than spun.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    DisposeMovie(movie);
    return noErr;
}

// Walks the atoms in the handle one after another up to the first 'esds', whose average bit rate
// is the result. For example, a 12-byte 'frma' at 0 leads on to the atom at 12.
int GetMPEG4AudioDataRate(Handle parameters)
{
    if (!parameters || !*parameters)
        return 0;
    const Size size = GetHandleSize(parameters);
    if (size < 8)
        return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(*parameters);
    for (Size at = 0; size - at >= 8;) {
        const uint32_t atomSize = LoadBE32(bytes + at);
        const OSType type = LoadBE32(bytes + at + 4);
        // A size under 8 could not cover its own header, and a zero would keep the loop in place
        // for ever. A size beyond the remaining bytes would lead outside the handle, and a zero
        // type ends the list.
        if (atomSize < 8 || atomSize > uint64_t(size - at) || type == 0)
            return 0;
        if (type == FourCC("frma")) {
            // The format atom is a header and one code, 12 bytes in all, and the search goes on
            // only if that code is 'mp4a'.
            if (atomSize != 12 || LoadBE32(bytes + at + 8) != FourCC("mp4a"))
                return 0;
        } else if (type == FourCC("esds")) {
            return EsdsRate(bytes + at, int32_t(atomSize));
        }
        at += Size(atomSize);
    }
    return 0;
}

int GetSoundDataRate(QTAtomContainer settings, OSType parentType)
{
    if (!settings)
        return 0;
    OSType format = 0;
    UInt32 rate = 0;
    SInt16 channels = 0, sampleSize = 0;
    // All four settings are needed, and the first one that is missing ends the chain with a rate
    // of 0.
    if (GetAtomData(settings, parentType, FourCC("ssct"), 4, &format, kSwap32) != noErr ||
        GetAtomData(settings, parentType, FourCC("ssrt"), 4, &rate, kSwap32) != noErr ||
        GetAtomData(settings, parentType, FourCC("sscc"), 2, &channels, kSwap16) != noErr ||
        GetAtomData(settings, parentType, FourCC("ssss"), 2, &sampleSize, kSwap16) != noErr)
        return 0;
    // The rate is 16.16 fixed point, and only the whole hertz are used.
    const int64_t hertz = rate >> 16;
    // Bits are rounded up to whole bytes: 16 bits and 2 channels give (16 + 7) / 8 * 2 = 4 bytes
    // per frame.
    const int64_t bytesPerFrame = Wrap(int64_t((sampleSize + 7) / 8) * channels);
    switch (format) {
    case FourCC("raw "):
    case FourCC("twos"):
    case FourCC("sowt"):
    case FourCC("in24"):
    case FourCC("in32"):
    case FourCC("23ni"):
    case FourCC("fl32"):
    case FourCC("fl64"):
    // Uncompressed sound in bits per second: 44100 * 8 * 4 is 1411200 for 16-bit stereo.
    case FourCC("NONE"): return Wrap(hertz * 8 * bytesPerFrame);
    case FourCC("ima4"):
    // A quarter of the uncompressed rate, 352800 for the same 16-bit stereo at 44100.
    case kIMATag: return Wrap(hertz * 2 * bytesPerFrame);
    // The product is wrapped to 32 bits before the division; the other order would give another
    // result once the product overflows.
    case FourCC("MAC3"): return Wrap(hertz * 8 * bytesPerFrame) / 3;
    case FourCC("MAC6"): return Wrap(hertz * 8 * bytesPerFrame) / 6;
    case FourCC("Qclp"): return Wrap(hertz * 8 * bytesPerFrame) / 9;
    // These two and 'samr' have a fixed rate, whatever the sample rate and channels in the
    // settings.
    case FourCC("QDM2"):
    case FourCC("QDMC"): return 48000;
    case FourCC("samr"): return 12200;
    case FourCC("mp4a"): {
        Handle parameters = GetAtomDataAsHandle(settings, parentType, FourCC("cdec"));
        if (!parameters)
            return 0;
        const int result = GetMPEG4AudioDataRate(parameters);
        DisposeHandle(parameters);
        return result;
    }
    // An unlisted format is taken at half its uncompressed rate, 705600 for 16-bit stereo at
    // 44100.
    default: return Wrap(hertz * 4 * bytesPerFrame);
    }
}

TCFString GetNumChannelsDescription(SInt16 channels)
{
    switch (channels) {
    case 1: return Entry(1);
    case 2: return Entry(2);
    case 6: return Entry(7);
    case 8: return Entry(8);
    // Other counts have no text of their own and are put as a number into the pattern of entry 3.
    default: return ReplaceCFStringPlaceholders(Entry(3), Decimal(channels));
    }
}

// Kinds 0 and 1 give an empty string, so a caller has nothing to append. Kinds 3 and 4 share a
// text, and every value above 4 falls to entry 11.
TCFString GetLanguageExtensionString(UInt8 kind)
{
    switch (kind) {
    case 0:
    case 1: return TCFString();
    case 2: return Entry(9);
    case 3:
    case 4: return Entry(10);
    default: return Entry(11);
    }
}

TCFString GetAudioCodecName(OSType format)
{
    if (format == 0 || format == FourCC("NONE"))
        format = FourCC("twos");   // also for the text fallback
    TCFString name = TableName(format);
    // The last resort, so that a format no table or component knows still shows its four
    // characters.
    if (name.IsEmpty())
        name = FourCCText(format);
    return name;
}

// Accepts a number or a string holding one. The type decides how many bytes are written, so out
// must have room for it: "48000" with kCFNumberSInt32Type stores a four-byte 48000.
bool GetNumberFromCFValue(CFTypeRef value, CFNumberType type, void* out)
{
    if (!value || !out)
        return false;
    // CFNumberGetValue also returns false when the value does not fit the requested type exactly.
    if (CFGetTypeID(value) == CFNumberGetTypeID())
        return CFNumberGetValue(static_cast<CFNumberRef>(value), type, out);
    if (CFGetTypeID(value) != CFStringGetTypeID())
        return false;
    char text[256];
    // Fails for text that is not ASCII or is longer than 255 characters, so nothing is parsed from
    // a shortened string.
    if (!CFStringGetCString(static_cast<CFStringRef>(value), text, sizeof text, kCFStringEncodingASCII))
        return false;
    switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType: return Scan<signed char>(text, "%hhd", out);
    case kCFNumberSInt16Type:
    case kCFNumberShortType: return Scan<short>(text, "%hd", out);
    case kCFNumberSInt32Type:
    case kCFNumberIntType: return Scan<int>(text, "%d", out);
    case kCFNumberSInt64Type:
    case kCFNumberLongLongType: return Scan<long long>(text, "%lld", out);
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: return Scan<float>(text, "%f", out);
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: return Scan<double>(text, "%lf", out);
    // long changes its width with the platform, so these types have their own case and are not
    // grouped with a fixed-size one.
    case kCFNumberLongType:
    case kCFNumberCFIndexType: return Scan<long>(text, "%ld", out);
    default: return false;
    }
}

}   // namespace UQTUtils
