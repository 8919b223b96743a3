/*
 * Turns the leading bytes of a track into a configuration, and a configuration into a QuickTime
 * description handle. The parsers write into a structure the caller has already filled with
 * defaults, and some fields stay as they were when the header does not give them. The extension
 * array links the two halves: a parser or the Speex builder writes a complete atom there, and the
 * description builders append its extensionSize bytes to the fixed record. A format of 0 makes
 * those builders refuse. No state is kept between calls, so the only order that matters is parse
 * first, build second.
 */
#include "FLVCodecHeaders.h"

#include "parsers/h264/AVCFraming.h"
#include "parsers/h264/AVCStreamInfo.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/QTTypes.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The lookups return the first row that matches, so codecID and format must each stay unique. A
// name is copied into the 32-byte Pascal string of the image description and may have at most 31
// characters.
constexpr FLVVideoCodec kVideoCodecs[] = {
    {2, FourCC("FLV1"), "Web Video H.263", 24}, {3, FourCC("FSV1"), "Flash Screen", 24},
    {4, FourCC("VP6F"), "TrueMotion VP6", 24},  {5, FourCC("VP6A"), "TrueMotion VP6A", 32},
    {6, FourCC("FSV2"), "Flash Screen 2", 24},  {7, FourCC("avc1"), "AVC/H.264", 24},
};

// Sound formats 4, 5 and 6 share one format code, as do 2 and 14, so a format does not lead back
// to a single row.
constexpr FLVAudioCodec kAudioCodecs[] = {
    {1, FourCC("FlAd")}, {2, FourCC(".mp3")}, {4, FourCC("NELL")},  {5, FourCC("NELL")},
    {6, FourCC("NELL")}, {10, FourCC("mp4a")}, {11, FourCC("XiSp")}, {14, FourCC(".mp3")},
};

// Bit rates in kbit/s by [MPEG-1 ? 0 : 1][layer - 1][index].
constexpr int16_t kBitRates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};
// The first index is 0 for MPEG-1 and 1 otherwise, as in kBitRates. The second is the header's
// rate index here, and the layer minus 1 in the table below.
constexpr int32_t kSampleRates[2][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}};
constexpr int32_t kSamplesPerFrame[2][3] = {{384, 1152, 1152}, {384, 1152, 576}};
// A 0 in this table or the next means that the index gives no value; ParseFLVAACConfig then leaves
// the field alone.
constexpr int32_t kAACRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                   16000, 12000, 11025, 8000,  7350,  0,     0,     0};
constexpr int32_t kAACChannels[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 0, 0, 0, 0, 0};

// A reader of MSB-first bits over a bounded buffer; the callers check the count first.
class Bits {
public:
    Bits(const uint8_t* data, int32_t count) : mData(data), mCount(count) {}
    // Takes n bits, at most 32, and moves on by n even past the end, where bits read as 0 and no
    // memory is touched.
    uint32_t Read(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++, mBit++)
            v = v << 1 | (mBit / 8 < mCount ? (mData[mBit / 8] >> (7 - mBit % 8)) & 1 : 0);
        return v;
    }

private:
    const uint8_t* mData;
    int32_t mCount;
    int32_t mBit = 0;
};

}  // namespace

const FLVVideoCodec* GetFLVVideoCodec(int32_t codecID)
{
    for (const FLVVideoCodec& c : kVideoCodecs)
        if (c.codecID == codecID)
            return &c;
    return nullptr;
}

const FLVVideoCodec* GetFLVVideoCodecByFormat(OSType format)
{
    for (const FLVVideoCodec& c : kVideoCodecs)
        if (c.format == format)
            return &c;
    return nullptr;
}

const FLVAudioCodec* GetFLVAudioCodec(int32_t soundFormat)
{
    for (const FLVAudioCodec& c : kAudioCodecs)
        if (c.soundFormat == soundFormat)
            return &c;
    return nullptr;
}

// Reads the fields out of the 32-bit header and looks the rest up. FF FB 90 00 has version bit 1
// and layer code 1, so it is MPEG-1 layer 3; bit rate index 9 gives 128 kbit/s, rate index 0 gives
// 44100 Hz, and the mode bits give two channels.
int32_t ParseFLVMP3Header(const uint8_t* frame, int32_t count, FLVAudioConfiguration* config)
{
    if (count < 5)
        return -50;
    const uint32_t h = uint32_t(frame[0]) << 24 | uint32_t(frame[1]) << 16 | uint32_t(frame[2]) << 8 | frame[3];
    const uint32_t layerCode = (h >> 17) & 3, bitRateIndex = (h >> 12) & 15, rateIndex = (h >> 10) & 3;
    // Layer code 0 is reserved: no table row to read.
    if ((h >> 21) != 0x7FF || bitRateIndex == 0 || bitRateIndex == 15 || rateIndex == 3 || layerCode == 0)
        return -208;
    // From here each index is within its table: layer codes 1 to 3 become layers 3 to 1, and rate
    // index 3 was refused above.
    const int version = (h >> 19) & 1 ? 0 : 1;
    const int layer = 4 - int(layerCode);
    const int64_t bitRate = int64_t(kBitRates[version][layer - 1][bitRateIndex]) * 1000;
    const int32_t rate = kSampleRates[version][rateIndex];
    const int32_t samples = kSamplesPerFrame[version][layer - 1];
    const int64_t slot = layer == 1 ? 32 : 8;
    const int64_t extra = (h >> 9) & 1;
    config->format = FourCC(".mp3");
    config->sampleRate = rate;
    config->channels = ((h >> 6) & 3) == 3 ? 1 : 2;
    config->samplesPerPacket = samples;
    // The length is counted in whole slots, of 4 bytes in layer 1 and 1 byte otherwise, so the
    // division must come before the multiplication by slot. For 128 kbit/s at 44100 Hz in layer 3,
    // 128000 * 144 / 44100 gives 417 bytes, or 418 with the padding bit. GetAudioConfiguration
    // later replaces this by the average frame size.
    config->bytesPerPacket = int32_t(slot * (bitRate * (samples / slot) / rate + extra) / 8);
    return 0;
}

int32_t ParseFLVAACConfig(const uint8_t* asc, int32_t count, FLVAudioConfiguration* config)
{
    if (count < 2 || count > 16)
        return -50;
    // After five bits of object type come four of rate index and four of channel index. 12 10
    // gives rate index 4, 44100 Hz, and channel index 2, two channels.
    const uint32_t v = uint32_t(asc[0]) << 8 | asc[1];
    const int32_t rate = kAACRates[(v >> 7) & 15], channels = kAACChannels[(v >> 3) & 15];
    if (rate > 0)
        config->sampleRate = rate;
    if (channels > 0)
        config->channels = channels;
    config->format = FourCC("mp4a");
    config->samplesPerPacket = 1024;
    // The descriptor lengths nest and must change together: 17 is 13 bytes of decoder fields plus
    // the 4-byte specific info, and 25 is 3 + 19 + 3. The atom size 39 covers the whole array.
    const uint8_t esds[39] = {
        0, 0, 0, 39, 'e', 's', 'd', 's', 0, 0, 0, 0,   // size, type, version and flags
        0x03, 25, 0, 0, 0,                             // ES_Descriptor: id 0, flags 0
        0x04, 17, 0x40, 0x15, 0, 0, 0,                 // DecoderConfig: AAC, audio stream, buffer size 0
        0, 0, 0, 0, 0, 0, 0, 0,                        // maximum and average bit rate 0
        0x05, 2, asc[0], asc[1],                       // DecoderSpecificInfo: the first two bytes
        0x06, 1, 2,                                    // SLConfig: predefined 2
    };
    std::memcpy(config->extension, esds, sizeof esds);
    config->extensionSize = sizeof esds;
    return 0;
}

int32_t ParseFLVH263Header(const uint8_t* frame, int32_t count, FLVVideoConfiguration* config)
{
    if (count < 7)
        return -50;
    Bits b(frame, count);
    // A 17-bit start code of 1 is followed by five bits that must also hold 1: 1 << 5 | 1 is 33.
    if (b.Read(22) != 33)
        return -50;
    b.Read(8);   // temporal reference
    int32_t width = 0, height = 0;
    // Codes 0 and 1 carry an explicit size in 8 or 16 bits per side, codes 2 to 6 stand for fixed
    // sizes. Code 7 leaves both sides 0, which the size check below refuses before config is
    // touched.
    switch (b.Read(3)) {
    case 0:
        width = int32_t(b.Read(8));
        height = int32_t(b.Read(8));
        break;
    case 1:
        width = int32_t(b.Read(16));
        height = int32_t(b.Read(16));
        break;
    case 2: width = 352, height = 288; break;
    case 3: width = 176, height = 144; break;
    case 4: width = 128, height = 96; break;
    case 5: width = 320, height = 240; break;
    case 6: width = 160, height = 120; break;
    default: break;
    }
    b.Read(2 + 1 + 5);   // picture type, deblocking flag, quantizer
    if (width <= 15 || height <= 15)
        return -50;
    config->format = FourCC("FLV1");
    config->width = width;
    config->height = height;
    return 0;
}

// Each side takes 12 bits after a 4-bit block size that is not needed here: 12 80 11 E0 gives 640
// by 480.
int32_t ParseFLVScreenVideoHeader(const uint8_t* frame, int32_t count, int32_t codecID, FLVVideoConfiguration* config)
{
    if (count < 6)
        return -50;
    Bits b(frame, count);
    b.Read(4);
    const int32_t width = int32_t(b.Read(12));
    b.Read(4);
    const int32_t height = int32_t(b.Read(12));
    b.Read(codecID == 6 ? 8 : 16);
    if (width <= 15 || height <= 15)
        return -50;
    config->format = codecID == 6 ? FourCC("FSV2") : FourCC("FSV1");
    config->width = width;
    config->height = height;
    return 0;
}

int32_t ParseFLVAVCConfig(const uint8_t* record, int32_t count, FLVVideoConfiguration* config)
{
    // The upper limit comes from the extension array: 1016 bytes and the 8-byte atom header fill
    // its 1024 bytes exactly.
    if (count < 16 || count > 1016 || record[0] != 1)
        return -50;
    uint8_t annexB[2048];
    std::memset(annexB, 0xFF, sizeof annexB);
    (void)AVCConfigToAnnexB(record, count, annexB, sizeof annexB);   // a bad record leaves 0xFF, read as nothing
    // The stream record is large: it lives on the heap.
    std::unique_ptr<AVCStreamInfo> info(new (std::nothrow) AVCStreamInfo{});
    if (!info)
        return -108;
    config->format = FourCC("avc1");
    if (ParseAVCStreamInfo(annexB, sizeof annexB, info.get()) == 0) {
        // Without a size from the stream, the width and height that the caller set beforehand
        // stay.
        if (info->width > 0 && info->height > 0) {
            config->width = info->width;
            config->height = info->height;
        }
        // frameDuration counts 90 kHz ticks: 3003 gives about 29.97 frames per second.
        if (info->frameDuration > 0)
            config->frameRate = 90000.0 / info->frameDuration;
        config->interlaced = info->sps.frame_mbs_only_flag ? 0 : 1;
    } else {
        config->interlaced = 0;
    }
    StoreBE32(config->extension, uint32_t(count + 8));
    StoreBE32(config->extension + 4, FourCC("avcC"));
    std::memcpy(config->extension + 8, record, size_t(count));
    config->extensionSize = count + 8;
    return 0;
}

// Writes nested atoms: an 8-byte outer header, a 12-byte atom, an 88-byte atom with the 80-byte
// Speex header, and a 51-byte comment atom, 159 bytes in all, for which out must have room. One
// field is random, so two calls with equal arguments differ.
int32_t MakeFLVSpeexAtom(uint8_t* out, int32_t rate, int32_t channels, int32_t samplesPerPacket)
{
    int32_t n = 8;
    StoreBE32(out + 4, FourCC("wave"));
    StoreBE32(out + n, 12);
    StoreBE32(out + n + 4, FourCC("oCtN"));
    StoreBE32(out + n + 8, uint32_t(random()));
    n += 12;
    StoreBE32(out + n, 88);
    StoreBE32(out + n + 4, FourCC("sCtH"));
    uint8_t* header = out + n + 8;
    std::memset(header, 0, 80);
    std::memcpy(header, "Speex   ", 8);
    std::memcpy(header + 8, "1.0.4", 5);
    // The mode follows the rate and fixes the frame size: 16000 Hz gives mode 1 and 320 samples,
    // so a packet of 640 samples holds 640 / 320 = 2 frames.
    const int32_t mode = rate <= 8000 ? 0 : rate <= 16000 ? 1 : 2;
    const int32_t frameSize = mode == 0 ? 160 : mode == 1 ? 320 : 640;
    const int32_t fields[13] = {1, 80, rate, mode, 4, channels, -1, frameSize, 0, samplesPerPacket / frameSize, 0, 0, 0};
    // The Speex header is little-endian, unlike the atom sizes and types around it. Its 13 fields
    // start after 28 bytes of text and end at 28 + 52 = 80.
    for (int i = 0; i < 13; i++)
        StoreLE32(header + 28 + 4 * i, uint32_t(fields[i]));
    n += 88;
    const char vendor[] = "FLVImporter", comment[] = "IMPORTER=FLVImporter";
    const int32_t start = n;
    StoreBE32(out + n + 4, FourCC("sCt#"));
    n += 8;
    StoreLE32(out + n, sizeof vendor - 1);
    std::memcpy(out + n + 4, vendor, sizeof vendor - 1);
    n += 4 + int32_t(sizeof vendor - 1);
    StoreLE32(out + n, 1);
    StoreLE32(out + n + 4, sizeof comment - 1);
    std::memcpy(out + n + 8, comment, sizeof comment - 1);
    n += 8 + int32_t(sizeof comment - 1);
    // The comment atom and the outer atom get their sizes last, when n is known.
    StoreBE32(out + start, uint32_t(n - start));
    StoreBE32(out, uint32_t(n));
    return n;
}

int32_t MakeFLVImageDescription(const FLVVideoConfiguration* config, Handle* description)
{
    *description = nullptr;
    if (config->format == 0)
        return -50;
    // A length outside 1 to 1024 drops the extension but still gives a description.
    const int32_t extension = config->extensionSize > 0 && config->extensionSize <= 1024 ? config->extensionSize : 0;
    // The four extra bytes stay zero from NewHandleClear and end the list of extensions.
    const Size total = Size(sizeof(ImageDescription)) + extension + 4;
    Handle h = NewHandleClear(total);
    if (!h)
        return -108;
    ImageDescription d{};
    d.idSize = SInt32(total);
    d.cType = config->format;
    d.dataRefIndex = 1;
    d.version = 1;
    d.revisionLevel = 1;
    d.temporalQuality = 512;
    d.spatialQuality = 512;
    d.width = SInt16(config->width);
    d.height = SInt16(config->height);
    d.hRes = d.vRes = 72 << 16;
    d.frameCount = 1;
    const FLVVideoCodec* codec = GetFLVVideoCodecByFormat(config->format);
    if (codec) {
        const size_t length = std::strlen(codec->name);
        // The name is a Pascal string: its length first, then the characters without a terminator.
        d.name[0] = uint8_t(length);
        std::memcpy(d.name + 1, codec->name, length);
    }
    d.depth = config->format == FourCC("VP6A") ? 32 : 24;
    d.clutID = -1;
    std::memcpy(*h, &d, sizeof d);
    std::memcpy(*h + sizeof d, config->extension, size_t(extension));
    *description = h;
    return 0;
}

int32_t MakeFLVSoundDescription(const FLVAudioConfiguration* config, Handle* description)
{
    *description = nullptr;
    if (config->format == 0)
        return -50;
    const int32_t extension = config->extensionSize > 0 && config->extensionSize <= 1024 ? config->extensionSize : 0;
    const Size total = Size(sizeof(SoundDescriptionV1)) + extension;
    Handle h = NewHandleClear(total);
    if (!h)
        return -108;
    // The record is filled on the stack and copied in one go, so the handle is dereferenced only
    // after the allocation. The extension follows directly behind the version 1 record, with no
    // closing zero bytes, unlike the image description.
    SoundDescriptionV1 d{};
    d.desc.descSize = SInt32(total);
    d.desc.dataFormat = config->format;
    d.desc.dataRefIndex = 1;
    d.desc.version = 1;
    d.desc.numChannels = SInt16(config->channels);
    d.desc.sampleSize = SInt16(config->bitsPerSample);
    // -2 marks variable compression: the packets differ in size, and the sizes come from the
    // sample references.
    d.desc.compressionID = -2;
    d.desc.sampleRate = UnsignedFixed(uint32_t(config->sampleRate) << 16);
    d.samplesPerPacket = UInt32(config->samplesPerPacket);
    d.bytesPerPacket = UInt32(config->bytesPerPacket);
    d.bytesPerFrame = UInt32(config->channels * config->bytesPerPacket);
    d.bytesPerSample = UInt32(config->bitsPerSample / 8);
    std::memcpy(*h, &d, sizeof d);
    std::memcpy(*h + sizeof d, config->extension, size_t(extension));
    *description = h;
    return 0;
}
