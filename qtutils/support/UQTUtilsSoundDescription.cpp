#include "UQTUtilsSoundDescription.h"

#include "UQTUtilsAudio.h"
#include "foundation/BitStream.h"
#include "parsers/mpeg4/MPEG4VideoStreamInfo.h"

namespace {

constexpr int32_t kDescriptorLimit = 256;

void PutBE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

bool HasGASpecificConfig(unsigned type)
{
    switch (type) {
    case 1: case 2: case 3: case 4: case 6: case 7: case 17: case 19: case 20: case 21: case 22: case 23:
        return true;
    default:
        return false;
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
    PutBE32(buffer + lengthAt, MakeMPEG4DescriptorLength(uint32_t(w.GetBytePosition() - lengthAt - 4)));
}

}   // namespace

namespace UQTUtils {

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
        const bool extensionFlag = coreType == 17 || coreType == 19 || coreType == 20 || coreType == 22 || coreType == 23;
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
                w.WriteBits(3, 0);    // the three resilience flags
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
        PutBE32(buffer, uint32_t(total));
    return total;
}

}   // namespace UQTUtils
