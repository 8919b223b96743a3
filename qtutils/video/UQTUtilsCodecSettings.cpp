/*
 * Reads and writes compression settings in two forms: QuickTime atom containers, and big-endian
 * codec settings held as plain bytes. For containers it handles the output size, with child atoms
 * in one fixed order for reading and writing, and the intermediate-codec preset. For plain bytes,
 * AdjustCodecSettings checks the common 'frma' head and passes the data to AdjustAlac or
 * AdjustAac, which verify the remaining layout before they change a byte. GetLosslessCookie builds
 * the lossless form from nothing and shares PatchAlacConfig with AdjustAlac, so both derive the
 * same fields. Codec choice and bit rate estimates stand apart.
 */
#include "UQTUtilsCodecSettings.h"

#include "parsers/mpeg4/MPEG4VideoStreamInfo.h"
#include "qtutils/support/UQTUtilsAtomData.h"
#include "qtutils/support/UQTUtilsAudio.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/Components.h>
#include <QuickTime/ImageCompression.h>

#include <cstring>

namespace {

constexpr OSType kSizeParent = FourCC("isiz");
// The position in this list is also the bit number in the size mask and the index into the value
// arrays, so the order must stay width, height, scaling mode.
constexpr OSType kSizeChildren[3] = {FourCC("iwdt"), FourCC("ihgt"), FourCC("scam")};
constexpr OSType kIntermediate = FourCC("icod");
constexpr int kIntermediateMinimum = 84;
constexpr int32_t kFrameLength = 4096;

// Signed 32-bit arithmetic as the values were defined: products wrap as two's complement.
int32_t Wrap(int64_t value) { return int32_t(uint32_t(uint64_t(value))); }
// Dividing bits by 12 instead of 8 gives two thirds of the uncompressed size: 2 channels * 4096
// frames * 16 bits / 12 = 10922 bytes, against 16384 raw.
int32_t MaxFrameBytes(int32_t channels, int32_t frameLength, int32_t depth)
{
    return Wrap(int64_t(channels) * frameLength * depth) / 12;
}
// Half the uncompressed rate: 2 * 44100 * 16 / 2 = 705600 bits per second.
int32_t AverageBitRate(int32_t channels, int32_t rate, int32_t depth)
{
    return Wrap(int64_t(channels) * rate * depth) / 2;
}

OSErr WriteValue(QTAtomContainer settings, QTAtom parent, OSType type, uint32_t value)
{
    uint8_t bytes[4];
    StoreBE32(bytes, value);
    // An existing child with ID 1 is overwritten, so repeated calls do not pile up atoms of the
    // same type.
    const QTAtom atom = QTFindChildByID(settings, parent, QTAtomType(type), 1, nullptr);
    if (atom != 0)
        return QTSetAtomData(settings, atom, 4, bytes);
    return QTInsertChild(settings, parent, QTAtomType(type), 1, 0, 4, bytes, nullptr);
}

// Writes the ALACSpecificConfig fields that depend on the format, config at byte 24 of the cookie.
void PatchAlacConfig(uint8_t* config, int32_t depth, int32_t channels, int32_t rate)
{
    // The frame length is an input taken from the config itself, so it must be in place before
    // this call. Fields not written below, such as the rice values, keep their contents.
    const int32_t frameLength = int32_t(LoadBE32(config));
    config[5] = uint8_t(depth);
    config[9] = uint8_t(channels);
    StoreBE32(config + 12, uint32_t(MaxFrameBytes(channels, frameLength, depth)));
    StoreBE32(config + 16, uint32_t(AverageBitRate(channels, rate, depth)));
    StoreBE32(config + 20, uint32_t(rate));
}

// An expandable descriptor size at body[at] within end; where what it sizes begins. False when it is
// malformed or runs past end.
bool Descriptor(const uint8_t* bytes, uint32_t at, uint32_t end, int32_t& size, uint32_t& body)
{
    if (at >= end)
        return false;
    int32_t used = 0;
    size = ReadMPEG4DescriptorLength(bytes + at, int32_t(end - at), &used);
    body = at + uint32_t(used);
    // The size is compared with the space left instead of being added to body, so a huge value
    // cannot wrap past the check.
    return size >= 0 && uint32_t(size) <= end - body;
}

// The offset of the AudioSpecificConfig's first two bytes in an 'frma' 'mp4a' 'esds' handle, or 0.
uint32_t AudioSpecificConfigAt(const uint8_t* p, uint32_t handleSize)
{
    // Two 12-byte atoms come first, 'frma' and an 'mp4a' atom with 4 bytes of content, which puts
    // 'esds' at byte 24. Every valid result lies beyond that, so 0 is free to mean failure.
    if (handleSize < 24 || LoadBE32(p + 12) != 12 || LoadBE32(p + 16) != FourCC("mp4a"))
        return 0;
    constexpr uint32_t e = 24;   // the 'esds' atom
    if (handleSize - e < 8 || LoadBE32(p + e + 4) != FourCC("esds"))
        return 0;
    const uint32_t esdsSize = LoadBE32(p + e);
    // After the 8-byte atom header come four bytes of version and flags, which must be 0, and then
    // tag 3 of the ES descriptor.
    if (esdsSize < 32 || esdsSize > handleSize - e || LoadBE32(p + e + 8) != 0 || p[e + 12] != 3)
        return 0;
    const uint32_t end = e + esdsSize;
    int32_t size;
    uint32_t es;
    if (!Descriptor(p, e + 13, end, size, es) || size <= 15)
        return 0;
    const uint32_t esEnd = es + uint32_t(size);
    // The top three flag bits announce optional fields. They would sit between the flags and the
    // next descriptor, so tag 4 is at offset 3 only when all three are clear.
    if ((p[es + 2] & 0xE0) != 0 || p[es + 3] != 4)
        return 0;
    uint32_t config;
    // More than 16 bytes are needed: 13 fixed ones, tag 5, at least one size byte and the two
    // bytes to be patched. Each descriptor is confined to the end of the one around it.
    if (!Descriptor(p, es + 4, esEnd, size, config) || size <= 16)
        return 0;
    const uint32_t configEnd = config + uint32_t(size);
    if (p[config] != 0x40 || p[config + 13] != 5)
        return 0;
    uint32_t info;
    if (!Descriptor(p, config + 14, configEnd, size, info) || size <= 1)
        return 0;
    return info;
}

OSStatus AdjustAlac(uint8_t* p, uint32_t handleSize, int sampleRate, int channels, int bitDepth)
{
    // 12 bytes of 'frma' and 36 of 'alac' make 48. The config begins at 24, behind the header of
    // the 'alac' atom, and its 24 bytes end exactly there.
    if (handleSize < 48 || LoadBE32(p + 12) != 36 || LoadBE32(p + 16) != FourCC("alac"))
        return paramErr;
    PatchAlacConfig(p + 24, bitDepth, channels, sampleRate);
    return noErr;
}

OSStatus AdjustAac(uint8_t* p, uint32_t handleSize, int sampleRate, int channels)
{
    const uint32_t at = AudioSpecificConfigAt(p, handleSize);
    if (at == 0)
        return paramErr;
    // From the top, the 16 bits are 5 of object type, 4 of rate index, 4 of channel configuration
    // and 3 others.
    const uint16_t bits = LoadBE16(p + at);
    const unsigned rateIndex = (bits >> 7) & 0xF;
    const unsigned configuration = (bits >> 3) & 0xF;
    // Index 15 means that an explicit 24-bit rate follows, so the channel configuration would not
    // be in these bits.
    if (rateIndex == 15 || configuration < 1 || configuration > 7)
        return paramErr;
    const uint16_t count = uint16_t(channels);
    // The field must stay within the range accepted above: 0 channels becomes 1, and 8 becomes 7.
    const unsigned newConfiguration = count == 0 ? 1 : count > 7 ? 7 : count;
    const unsigned newIndex = UQTUtils::GetM4ASampleRateIndex(sampleRate, false) & 0xF;
    // The mask keeps the object type and the low three bits. For example 0x1210, with index 4 and
    // 2 channels, becomes 0x1188 for index 3 and 1 channel.
    const uint16_t patched = uint16_t((bits & 0xF807) | newIndex << 7 | newConfiguration << 3);
    p[at] = uint8_t(patched >> 8);
    p[at + 1] = uint8_t(patched);
    return noErr;
}

}   // namespace

namespace UQTUtils {

void GetVideoSizeAtomInfo(QTAtomContainer settings, int& width, int& height, OSType& scalingMode, int& mask)
{
    // Cleared first, so a missing or odd-sized atom leaves its value at 0.
    width = height = 0;
    scalingMode = 0;
    mask = 0;
    const QTAtom parent = QTFindChildByID(settings, kParentAtomIsContainer, QTAtomType(kSizeParent), 1, nullptr);
    if (parent == 0)
        return;
    uint32_t* const values[3] = {reinterpret_cast<uint32_t*>(&width), reinterpret_cast<uint32_t*>(&height),
                                 &scalingMode};
    for (int i = 0; i < 3; ++i) {
        const QTAtom atom = QTFindChildByID(settings, parent, QTAtomType(kSizeChildren[i]), 1, nullptr);
        SInt32 size = 0;
        Ptr data = nullptr;
        if (atom == 0 || QTGetAtomDataPtr(settings, atom, &size, &data) != noErr || size != 4 || !data)
            continue;
        *values[i] = LoadBE32(reinterpret_cast<const uint8_t*>(data));
        // Each value counts on its own: with only width and scaling mode present the mask is 1 + 4
        // = 5.
        mask |= 1 << i;
    }
}

OSStatus SetVideoSizeAtomData(QTAtomContainer settings, int width, int height, OSType scalingMode)
{
    QTAtom parent = QTFindChildByID(settings, kParentAtomIsContainer, QTAtomType(kSizeParent), 1, nullptr);
    if (parent == 0) {
        if (const OSErr err =
                QTInsertChild(settings, kParentAtomIsContainer, QTAtomType(kSizeParent), 1, 0, 0, nullptr, &parent))
            return err;
    }
    // Every write is tried; a failed width or height is reported rather than hidden behind the mode.
    const uint32_t values[3] = {uint32_t(width), uint32_t(height), scalingMode};
    OSStatus first = noErr;
    for (int i = 0; i < 3; ++i) {
        const OSErr err = WriteValue(settings, parent, kSizeChildren[i], values[i]);
        // A later success does not clear an earlier error.
        if (first == noErr)
            first = err;
    }
    return first;
}

OSType GetIntermediatePreset(QTAtomContainer settings)
{
    uint8_t spatial[14];
    if (GetAtomData(settings, FourCC("vide"), FourCC("sptl"), sizeof spatial, spatial, kSwapSpatialSettings) != noErr)
        return 0;
    OSType codecType;
    // Copied as a host-order value, unlike the 'cdec' bytes below, which are read as big-endian.
    std::memcpy(&codecType, spatial, sizeof codecType);
    if (codecType != kIntermediate)
        return 0;
    Handle codec = GetAtomDataAsHandle(settings, FourCC("vide"), FourCC("cdec"));
    if (!codec)
        return 0;
    OSType preset = 0;
    // The minimum size covers the reads at bytes 0 and 8. A shorter handle leaves the preset 0 and
    // is still disposed of below.
    if (GetHandleSize(codec) >= kIntermediateMinimum) {
        const auto* p = reinterpret_cast<const uint8_t*>(*codec);
        if (LoadBE32(p) == kIntermediate)
            preset = LoadBE32(p + 8);
    }
    DisposeHandle(codec);
    return preset;
}

OSType GetPreferredMPEG2CodecType()
{
    // Tried in order of preference, any manufacturer accepted; the fallback is returned without
    // checking that it is installed.
    for (const OSType subtype : {FourCC("xdhd"), FourCC("m2v1")}) {
        ComponentDescription looking{decompressorComponentType, subtype, 0, 0, 0};
        if (FindNextComponent(nullptr, &looking))
            return subtype;
    }
    return FourCC("mp2v");
}

int GetM4VBitrateForDimensions(OSType codecType, int width, int height)
{
    // Adding 15 rounds up to whole macroblocks: 1080 lines give 1095 >> 4 = 68 rows.
    const int32_t columns = Wrap(int64_t(width) + 15) >> 4;
    const int32_t rows = Wrap(int64_t(height) + 15) >> 4;
    const int32_t m = Wrap(int64_t(columns) * rows);
    if (codecType == FourCC("M4VH")) {
        if (m <= 300)
            return 768000;
        if (m <= 1590)
            return (m * 372 / 215) * 1000 + 249000;
        if (m <= 3600)
            return (m * 200 / 201) * 1000 + 1418000;
        return 5000000;
    }
    if (m <= 300)
        return 700000;
    if (m <= 600)
        return (m * 8 / 3) * 1000 - 100000;
    return 1500000;
}

void GetLosslessCookie(QT64LosslessCookie& cookie, short bitDepth, short channels, int sampleRate)
{
    // Version, flags and the terminator's type are not stored below and rely on this zero fill.
    std::memset(&cookie, 0, sizeof cookie);
    StoreBE32(cookie.formatAtom, 12);
    StoreBE32(cookie.formatAtom + 4, FourCC("frma"));
    StoreBE32(cookie.formatAtom + 8, FourCC("alac"));
    StoreBE32(cookie.alacHeader, 36);
    StoreBE32(cookie.alacHeader + 4, FourCC("alac"));
    uint8_t* config = cookie.config;
    StoreBE32(config, uint32_t(kFrameLength));
    config[6] = 40;   // rice history mult
    config[7] = 10;   // rice initial history
    config[8] = 14;   // rice parameter limit
    config[10] = 0;   // maximum run: 255
    config[11] = 255;
    // Has to follow the frame length stored above, from which the maximum frame size is computed.
    PatchAlacConfig(config, bitDepth, channels, sampleRate);
    StoreBE32(cookie.terminator, 8);
}

OSStatus AdjustCodecSettings(Handle settings, int sampleRate, int channels, int bitDepth)
{
    if (!settings || !IsHandleValid(settings) || !*settings)
        return paramErr;
    const Size size = GetHandleSize(settings);
    // Enough for the reads of the common head; each format then checks its own larger minimum.
    // Testing the signed size first also keeps the unsigned conversion below in range.
    if (size < 32)
        return paramErr;
    auto* p = reinterpret_cast<uint8_t*>(*settings);
    const uint32_t handleSize = uint32_t(size);
    if (LoadBE32(p) != 12 || LoadBE32(p + 4) != FourCC("frma"))
        return paramErr;
    switch (LoadBE32(p + 8)) {
    case FourCC("alac"): return AdjustAlac(p, handleSize, sampleRate, channels, bitDepth);
    case FourCC("mp4a"): return AdjustAac(p, handleSize, sampleRate, channels);
    default: return paramErr;
    }
}

}   // namespace UQTUtils
