#include "UQTUtilsSoundDescription.h"

#include "UQTUtilsAudio.h"
#include "foundation/BitStream.h"
#include "foundation/LException.h"
#include "parsers/mpeg4/MPEG4VideoStreamInfo.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace {

constexpr int32_t kDescriptorLimit = 256;

constexpr int kNilPointer = 0x6E696C50;   // 'nilP'

Handle NewClearedOrThrow(int32_t size)
{
    Handle h = NewHandleClear(size);
    if (!h)
        ThrowLException(kNilPointer);
    return h;
}

// Fixed fields are written as the host's values; the extensions that follow them are big-endian.
template <class T> void PutHost(uint8_t* p, T v) { std::memcpy(p, &v, sizeof v); }

// The 16.16 sample rate of an integer rate.
uint32_t FixedRate(int rate) { return uint32_t(rate) << 16; }

constexpr uint32_t Swap32(uint32_t v) { return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24; }

// Little-endian classic codes that get the big-endian code and a 'wave' naming the byte order.
bool IsReversedCode(OSType code)
{
    for (uint32_t bigEndian : {FourCC("in24"), FourCC("in32"), FourCC("fl32"), FourCC("fl64")})
        if (code == Swap32(bigEndian))
            return true;
    return false;
}

bool HasGASpecificConfig(unsigned type)
{
    switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
    case 17:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23: return true;
    default: return false;
    }
}

bool HasEpConfig(unsigned type) { return type == 17 || (type >= 19 && type <= 27) || type == 39; }

void WriteObjectType(BitStream& w, unsigned type)
{
    if (type > 31) {
        w.WriteBits(5, 31);
        w.WriteBits(6, (type - 32) & 0x3F);
    } else {
        w.WriteBits(5, type);
    }
}

// The 4-byte length field at lengthAt receives the bytes from its end to the writer's position.
void PatchLength(uint8_t* buffer, int32_t lengthAt, const BitStream& w)
{
    StoreBE32(buffer + lengthAt, MakeMPEG4DescriptorLength(uint32_t(w.GetBytePosition() - lengthAt - 4)));
}

// Offsets of the fields the builders and the M4A rewrite touch.
enum : size_t {
    kSizeAt = 0,
    kFormatAt = 4,
    kDataRefIndexAt = 14,
    kVersionAt = 16,
    kRevisionAt = 18,
    kChannelsAt = 24,
    kSampleSizeAt = 26,
    kCompressionAt = 28,
    kPacketSizeAt = 30,
    kRateAt = 32,
    kV2RateAt = 40,
    kV2ChannelsAt = 48,
    kV2FlagsAt = 60,
};

// The sample size that a version 2 'alac' description's flags name.
uint16_t AppleLosslessBits(uint32_t flags)
{
    switch (flags & 7) {
    case 2: return 20;
    case 3: return 24;
    case 4: return 32;
    default: return 16;
    }
}

// The integer part of a rate as the 16.16 field holds it; a rate the field cannot hold is 0, as readers
// then take it from the codec's own configuration.
uint32_t FixedRateOf(double rate)
{
    if (!std::isfinite(rate))
        return 0;
    const double rounded = std::round(rate);
    if (rounded < 0 || rounded > 65535)
        return 0;
    return uint32_t(rounded) << 16;
}

}   // namespace

namespace UQTUtils {

SoundDescriptionHandle CreateAC3SoundDescription(const QTAC3Params& params)
{
    constexpr int32_t kSize = 47;
    Handle h = NewClearedOrThrow(kSize);
    uint8_t* d = reinterpret_cast<uint8_t*>(*h);
    PutHost<int32_t>(d + kSizeAt, kSize);
    PutHost<uint32_t>(d + kFormatAt, FourCC("ac-3"));
    PutHost<int16_t>(d + kDataRefIndexAt, 1);
    PutHost<int16_t>(d + kChannelsAt, 2);   // whatever acmod says
    PutHost<int16_t>(d + kSampleSizeAt, 16);
    PutHost<int16_t>(d + kCompressionAt, -2);
    PutHost<uint32_t>(d + kRateAt, FixedRate(params.sampleRate));

    uint8_t* box = d + 36;
    StoreBE32(box, 11);
    StoreBE32(box + 4, FourCC("dac3"));
    const uint32_t bits = (uint32_t(params.fscod) & 0x3) << 22 | (uint32_t(params.bsid) & 0x1F) << 17 |
                          (uint32_t(params.bsmod) & 0x7) << 14 | (uint32_t(params.acmod) & 0x7) << 11 |
                          (uint32_t(params.lfeon) & 0x1) << 10 | (uint32_t(params.bitRateCode) & 0x1F) << 5;
    box[8] = uint8_t(bits >> 16);
    box[9] = uint8_t(bits >> 8);
    box[10] = uint8_t(bits);
    return reinterpret_cast<SoundDescriptionHandle>(h);
}

SoundDescriptionHandle CreatePCMSoundDescription(int sampleRate, int channelCount, int bitsPerChannel,
                                                 unsigned formatFlags)
{
    const int bytes = (bitsPerChannel + 7) / 8;
    OSType code = GetClassicPCMFormat(bitsPerChannel, formatFlags);
    if (sampleRate <= 64000 && channelCount <= 2 && code != FourCC("lpcm")) {
        const bool wave = IsReversedCode(code);
        if (wave)
            code = Swap32(code);
        else if (code == FourCC("NONE"))
            code = FourCC("twos");   // 8-bit 'NONE' is read as unsigned everywhere
        const int32_t size = wave ? 90 : 52;
        Handle h = NewClearedOrThrow(size);
        uint8_t* d = reinterpret_cast<uint8_t*>(*h);
        PutHost<int32_t>(d + kSizeAt, size);
        PutHost<uint32_t>(d + kFormatAt, code);
        PutHost<int16_t>(d + kDataRefIndexAt, 1);
        PutHost<int16_t>(d + kVersionAt, 1);
        PutHost<int16_t>(d + kChannelsAt, int16_t(channelCount));
        PutHost<int16_t>(d + kSampleSizeAt, int16_t(bitsPerChannel < 16 ? bitsPerChannel : 16));
        PutHost<int16_t>(d + kCompressionAt, -1);
        PutHost<uint32_t>(d + kRateAt, FixedRate(sampleRate));
        PutHost<uint32_t>(d + 36, 1);   // samples per packet
        PutHost<uint32_t>(d + 40, uint32_t(bytes));
        PutHost<uint32_t>(d + 44, uint32_t(channelCount * bytes));
        PutHost<uint32_t>(d + 48, uint32_t(bytes));
        if (wave) {
            uint8_t* w = d + 52;
            StoreBE32(w, 38);
            StoreBE32(w + 4, FourCC("wave"));
            StoreBE32(w + 8, 12);
            StoreBE32(w + 12, FourCC("frma"));
            StoreBE32(w + 16, code);
            StoreBE32(w + 20, 10);
            StoreBE32(w + 24, FourCC("enda"));
            StoreBE16(w + 28, 1);   // little-endian
            StoreBE32(w + 30, 8);   // terminator
            StoreBE32(w + 34, 0);
        }
        return reinterpret_cast<SoundDescriptionHandle>(h);
    }

    constexpr int32_t kSize = 96;
    Handle h = NewClearedOrThrow(kSize);
    uint8_t* d = reinterpret_cast<uint8_t*>(*h);
    PutHost<int32_t>(d + kSizeAt, kSize);
    PutHost<uint32_t>(d + kFormatAt, FourCC("lpcm"));
    PutHost<int16_t>(d + kDataRefIndexAt, 1);
    PutHost<int16_t>(d + kVersionAt, 2);
    PutHost<int16_t>(d + 24, 3);
    PutHost<int16_t>(d + 26, 16);
    PutHost<int16_t>(d + 28, -2);
    PutHost<int16_t>(d + 30, 0);
    PutHost<uint32_t>(d + 32, 65536);
    PutHost<uint32_t>(d + 36, 72);   // size of the fixed part
    PutHost<double>(d + kV2RateAt, double(sampleRate));
    PutHost<uint32_t>(d + kV2ChannelsAt, uint32_t(channelCount));
    PutHost<uint32_t>(d + 52, 0x7F000000);
    PutHost<uint32_t>(d + 56, uint32_t(bitsPerChannel));
    PutHost<uint32_t>(d + kV2FlagsAt, formatFlags);
    PutHost<uint32_t>(d + 64, uint32_t(channelCount * bytes));
    PutHost<uint32_t>(d + 68, 1);   // frames per packet
    uint8_t* chan = d + 72;
    StoreBE32(chan, 24);
    StoreBE32(chan + 4, FourCC("chan"));
    StoreBE32(chan + 12, GetDefaultAudioLayoutTag(channelCount));
    return reinterpret_cast<SoundDescriptionHandle>(h);
}

OSStatus ConvertSoundDescriptionForM4A(SoundDescription* description)
{
    constexpr OSStatus kParamErr = -50;
    if (!description)
        return kParamErr;
    uint8_t* d = reinterpret_cast<uint8_t*>(description);
    // The size first: below the smallest convertible size nothing else is read, so a caller that can vouch
    // only for the bytes the size names need vouch for no more.
    const uint32_t size = LoadBE32(d + kSizeAt);
    if (size < 36 + 16)
        return kParamErr;
    const uint32_t format = LoadBE32(d + kFormatAt);
    if (format != FourCC("mp4a") && format != FourCC("alac"))
        return kParamErr;
    const uint16_t version = LoadBE16(d + kVersionAt);
    if (version > 2)
        return kParamErr;
    const uint32_t extensions = version == 0 ? 36 : version == 1 ? 52 : 72;
    if (size < extensions + 16)
        return kParamErr;

    const uint32_t wanted = format == FourCC("mp4a") ? FourCC("esds") : FourCC("alac");
    const uint32_t firstSize = LoadBE32(d + extensions);
    if (firstSize < 8 || firstSize > size - extensions)
        return kParamErr;
    const uint32_t firstType = LoadBE32(d + extensions + 4);
    if (firstType == wanted)
        return 0;
    if (firstType != FourCC("wave"))
        return kParamErr;

    const uint32_t waveEnd = extensions + firstSize;
    uint32_t at = extensions + 8;
    uint32_t found = 0, foundSize = 0;
    while (at < waveEnd && waveEnd - at > 8) {
        const uint32_t childSize = LoadBE32(d + at);
        // A child shorter than its own header would make the walk read its neighbour as its type.
        if (childSize < 8 || childSize > waveEnd - at)
            return kParamErr;
        if (LoadBE32(d + at + 4) == wanted) {
            found = at;
            foundSize = childSize;
            break;
        }
        at += childSize;
    }
    if (!found)
        return kParamErr;

    uint16_t channels, bits;
    uint32_t rate;
    if (version < 2) {
        channels = LoadBE16(d + kChannelsAt);
        bits = LoadBE16(d + kSampleSizeAt);
        rate = LoadBE32(d + kRateAt) & 0xFFFF0000u;
    } else {
        channels = uint16_t(LoadBE32(d + kV2ChannelsAt));
        bits = format == FourCC("alac") ? AppleLosslessBits(LoadBE32(d + kV2FlagsAt)) : LoadBE16(d + kSampleSizeAt);
        rate =
            FixedRateOf(std::bit_cast<double>(uint64_t(LoadBE32(d + kV2RateAt)) << 32 | LoadBE32(d + kV2RateAt + 4)));
    }
    StoreBE16(d + kVersionAt, 0);
    StoreBE16(d + kRevisionAt, 0);
    StoreBE16(d + kChannelsAt, channels);
    StoreBE16(d + kSampleSizeAt, bits);
    StoreBE16(d + kCompressionAt, 0);
    StoreBE16(d + kPacketSizeAt, 0);
    StoreBE32(d + kRateAt, rate);
    StoreBE32(d + kSizeAt, 36 + foundSize);

    std::memmove(d + 36, d + found, foundSize);
    uint8_t* free = d + 36 + foundSize;
    const uint32_t freeSize = size - 36 - foundSize;   // at least 8: the atom lay inside the old extensions
    StoreBE32(free, freeSize);
    StoreBE32(free + 4, FourCC("free"));
    std::memset(free + 8, 0, freeSize - 8);
    return 0;
}

int MakeM4ADescriptor(uint8_t* buffer, int sampleRate, AudioChannelLayoutTag layoutTag, int bitRate, bool withAtom,
                      uint8_t audioObjectType)
{
    BitStream w(buffer, 0, kDescriptorLimit);
    if (withAtom) {
        w.WriteUInt32(0);   // size, patched at the end
        w.WriteUInt32(FourCC("esds"));
        w.WriteUInt32(0);   // version and flags
    }

    // Elementary stream descriptor: id 0, no dependence, URL or OCR, priority 0.
    w.WriteUInt8(3);
    const int32_t esLength = w.GetBytePosition();
    w.WriteUInt32(0);
    w.WriteUInt16(0);
    w.WriteUInt8(0);

    // DecoderConfigDescriptor: MPEG-4 audio, audio stream, 6144-byte buffer.
    w.WriteUInt8(4);
    const int32_t configLength = w.GetBytePosition();
    w.WriteUInt32(0);
    w.WriteUInt8(0x40);
    w.WriteBits(6, 5);   // streamType
    w.WriteBits(1, 0);   // upStream
    w.WriteBits(1, 1);   // reserved
    w.WriteUInt24(6144);
    w.WriteUInt32(uint32_t(bitRate));
    w.WriteUInt32(uint32_t(bitRate));

    // DecoderSpecificInfo: the AudioSpecificConfig. SBR and PS streams carry an AAC LC core at half the rate
    // so that decoders without them still play the core.
    w.WriteUInt8(5);
    const int32_t specificLength = w.GetBytePosition();
    w.WriteUInt32(0);
    const bool extended = audioObjectType == 5 || audioObjectType == 29;
    const unsigned coreType = extended ? 2 : audioObjectType;
    const int coreRate = extended ? sampleRate / 2 : sampleRate;
    const AudioChannelLayoutTag coreLayout = audioObjectType == 29 ? kAudioChannelLayoutTag_Mono : layoutTag;
    WriteObjectType(w, coreType);
    w.WriteBits(4, GetM4ASampleRateIndex(coreRate, false));
    w.WriteBits(4, GetM4AChannelConfiguration(coreLayout, false));
    if (HasGASpecificConfig(coreType)) {
        const bool extensionFlag =
            coreType == 17 || coreType == 19 || coreType == 20 || coreType == 22 || coreType == 23;
        w.WriteBits(1, 0);   // frameLengthFlag
        w.WriteBits(1, 0);   // dependsOnCoreCoder
        w.WriteBits(1, extensionFlag);
        if (coreType == 6 || coreType == 20)
            w.WriteBits(3, 0);   // layerNr
        if (extensionFlag) {
            if (coreType == 22) {
                w.WriteBits(5, 0);    // numOfSubFrame
                w.WriteBits(11, 0);   // layer_length
            } else {
                w.WriteBits(3, 0);   // the three resilience flags
            }
            w.WriteBits(1, 0);   // extensionFlag3
        }
    }
    if (HasEpConfig(coreType))
        w.WriteBits(2, 0);
    if (extended) {
        w.WriteBits(11, 0x2B7);
        w.WriteBits(5, 5);
        w.WriteBits(1, 1);   // sbrPresentFlag
        w.WriteBits(4, GetM4ASampleRateIndex(sampleRate, false));
        if (audioObjectType == 29) {
            w.WriteBits(11, 0x548);
            w.WriteBits(1, 1);   // psPresentFlag
        }
    }
    // The writer keeps the buffer's neighbouring bits, so the padding is written as zeros.
    if (w.GetBitOffset() != 0)
        w.WriteBits(uint32_t(8 - w.GetBitOffset()), 0);
    PatchLength(buffer, specificLength, w);
    PatchLength(buffer, configLength, w);

    // SLConfigDescriptor: predefined for MP4 files.
    w.WriteUInt8(6);
    w.WriteUInt32(MakeMPEG4DescriptorLength(1));
    w.WriteUInt8(2);
    PatchLength(buffer, esLength, w);
    const int total = w.GetBytePosition();
    if (withAtom)
        StoreBE32(buffer, uint32_t(total));
    return total;
}

}   // namespace UQTUtils
