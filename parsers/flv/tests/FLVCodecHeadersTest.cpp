/*
 * Checks the FLV codec-header parsers, the QuickTime description makers and the codec tables
 * against byte vectors worked out by hand. Parsers fill a caller's configuration, which the
 * description makers then turn into a new Handle that the test disposes of. Configurations start
 * zeroed or with chosen values, because part of the contract is what stays untouched: a refused
 * header leaves the format at 0, and an accepted one without usable sizes or rates keeps the
 * values already there.
 */
#include "parsers/flv/FLVCodecHeaders.h"

#include "foundation/BitStream.h"
#include "parsers/h264/AVCParameterSetWriters.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <QuickTime/QTTypes.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(FLVCodecHeadersTest, AACConfigAndEsds)
{
    FLVAudioConfiguration a{};
    // Stand for the values known before the config is read; the config's 44100 Hz stereo has to
    // replace both.
    a.sampleRate = 22050;
    a.channels = 1;
    // In bits 00010 0100 0010 000: object type 2, rate index 4 (44100 Hz), channel configuration
    // 2.
    const Bytes asc = {0x12, 0x10};
    ASSERT_EQ(ParseFLVAACConfig(asc.data(), 2, &a), 0);
    EXPECT_EQ(a.format, FourCC("mp4a"));
    EXPECT_EQ(a.sampleRate, 44100);
    EXPECT_EQ(a.channels, 2);
    ASSERT_EQ(a.extensionSize, 39);
    // The lengths nest: 17 is 13 fixed bytes plus 2 + 2 for the config, 25 is 3 + (2 + 17) + 3,
    // and the whole is 12 + 2 + 25 = 39. The config bytes therefore land at offsets 34 and 35.
    const uint8_t esds[39] = {0, 0, 0, 39, 'e', 's', 'd', 's', 0, 0, 0, 0, 3, 25, 0, 0, 0, 4, 17, 0x40, 0x15,
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 2, 0x12, 0x10, 6, 1, 2};
    EXPECT_EQ(std::memcmp(a.extension, esds, 39), 0);
    FLVAudioConfiguration five{};
    const Bytes longer = {0x13, 0x88, 0x56, 0xE5, 0xA5};
    ASSERT_EQ(ParseFLVAACConfig(longer.data(), 5, &five), 0);
    EXPECT_EQ(five.extensionSize, 39);
    EXPECT_EQ(five.extension[34], 0x13);
    EXPECT_EQ(five.extension[35], 0x88);
    EXPECT_EQ(five.extension[36], 6) << "only two bytes carried";
    FLVAudioConfiguration none{};
    EXPECT_EQ(ParseFLVAACConfig(longer.data(), 1, &none), -50);
    // The vector holds five bytes, so a claimed length of 17 has to be refused before anything
    // past them is read.
    EXPECT_EQ(ParseFLVAACConfig(longer.data(), 17, &none), -50);
    EXPECT_EQ(none.format, 0u);
    // Reserved indexes keep the header's values.
    FLVAudioConfiguration keep{};
    keep.sampleRate = 11025;
    keep.channels = 1;
    const Bytes reserved = {0x16, 0x80};   // index 13, channel configuration 0
    ASSERT_EQ(ParseFLVAACConfig(reserved.data(), 2, &keep), 0);
    EXPECT_EQ(keep.sampleRate, 11025);
    EXPECT_EQ(keep.channels, 1);
}

TEST(FLVCodecHeadersTest, MP3Headers)
{
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t status, rate, channels, samples, frameBytes;
    };
    const Case cases[] = {
        {"MPEG-1 layer III 128k 44.1", {0xFF, 0xFB, 0x90, 0x64, 0}, 0, 44100, 2, 1152, 417},
        {"with the extra slot", {0xFF, 0xFB, 0x92, 0x64, 0}, 0, 44100, 2, 1152, 418},
        {"MPEG-2 layer III 64k 22.05 mono", {0xFF, 0xF3, 0x80, 0xC4, 0}, 0, 22050, 1, 576, 208},
        {"MPEG-1 layer I 32k 32", {0xFF, 0xFF, 0x18, 0x00, 0}, 0, 32000, 2, 384, 48},
        {"bit rate index 0", {0xFF, 0xFB, 0x00, 0x64, 0}, -208, 0, 0, 0, 0},
        {"bit rate index 15", {0xFF, 0xFB, 0xF0, 0x64, 0}, -208, 0, 0, 0, 0},
        {"rate index 3", {0xFF, 0xFB, 0x9C, 0x64, 0}, -208, 0, 0, 0, 0},
        {"no sync", {0xFF, 0xDB, 0x90, 0x64, 0}, -208, 0, 0, 0, 0},
        {"reserved layer", {0xFF, 0xF9, 0x90, 0x64, 0}, -208, 0, 0, 0, 0},
        {"four bytes", {0xFF, 0xFB, 0x90, 0x64}, -50, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FLVAudioConfiguration a{};
        ASSERT_EQ(ParseFLVMP3Header(c.bytes.data(), int32_t(c.bytes.size()), &a), c.status);
        if (c.status != 0) {
            // A refused header must not leave a half-filled configuration that looks usable.
            EXPECT_EQ(a.format, 0u);
            continue;
        }
        EXPECT_EQ(a.format, FourCC(".mp3"));
        EXPECT_EQ(a.sampleRate, c.rate);
        EXPECT_EQ(a.channels, c.channels);
        EXPECT_EQ(a.samplesPerPacket, c.samples);
        EXPECT_EQ(a.bytesPerPacket, c.frameBytes);
    }
}

TEST(FLVCodecHeadersTest, VideoHeaders)
{
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t status, width, height;
    };
    // 17-bit start code, 5-bit version, temporal reference, size code and sizes, then type, flag, quantizer.
    auto h263 = [](uint32_t version, uint32_t code, uint32_t width, uint32_t height, int bytes = 8) {
        Bytes b(16, 0);
        BitStream w(b.data(), 0, 16);
        w.WriteBits(17, 1);
        w.WriteBits(5, version);
        w.WriteBits(8, 0x5A);
        w.WriteBits(3, code);
        if (code == 0) {
            w.WriteBits(8, width);
            w.WriteBits(8, height);
        } else if (code == 1) {
            w.WriteBits(16, width);
            w.WriteBits(16, height);
        }
        w.WriteBits(8, 0x7F);
        b.resize(size_t(bytes));
        return b;
    };
    // Seven bytes are enough for size code 2 and six are not. Width 15 fails where 16 would be the
    // smallest allowed, and the failing cases expect sizes of 0 because the configuration starts
    // zeroed.
    const Case cases[] = {
        {"size code 2", h263(1, 2, 0, 0, 7), 0, 352, 288},
        {"size code 5", h263(1, 5, 0, 0), 0, 320, 240},
        {"size code 0: 8-bit sizes", h263(1, 0, 160, 120), 0, 160, 120},
        {"size code 1: 16-bit sizes", h263(1, 1, 480, 270, 10), 0, 480, 270},
        {"8-bit width below 16", h263(1, 0, 15, 120), -50, 0, 0},
        {"version 0", h263(0, 2, 0, 0), -50, 0, 0},
        {"size code 7", h263(1, 7, 0, 0), -50, 0, 0},
        {"six bytes", h263(1, 2, 0, 0, 6), -50, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FLVVideoConfiguration v{};
        ASSERT_EQ(ParseFLVH263Header(c.bytes.data(), int32_t(c.bytes.size()), &v), c.status);
        EXPECT_EQ(v.format, c.status == 0 ? FourCC("FLV1") : 0u);
        EXPECT_EQ(v.width, c.width);
        EXPECT_EQ(v.height, c.height);
    }
    FLVVideoConfiguration v{};
    // Each 16-bit word is a 4-bit block size and a 12-bit dimension: 0x3140 holds 0x140 = 320 and
    // 0x30F0 holds 0x0F0 = 240.
    const Bytes screen = {0x31, 0x40, 0x30, 0xF0, 0x00, 0x00};   // 320 x 240
    ASSERT_EQ(ParseFLVScreenVideoHeader(screen.data(), 6, 3, &v), 0);
    EXPECT_EQ(v.format, FourCC("FSV1"));
    EXPECT_EQ(v.width, 320);
    EXPECT_EQ(v.height, 240);
    // The same bytes under codec id 6 change just the format.
    ASSERT_EQ(ParseFLVScreenVideoHeader(screen.data(), 6, 6, &v), 0);
    EXPECT_EQ(v.format, FourCC("FSV2"));
    FLVVideoConfiguration narrow{};
    const Bytes fifteen = {0x30, 0x0F, 0x30, 0xF0, 0x00, 0x00};
    EXPECT_EQ(ParseFLVScreenVideoHeader(fifteen.data(), 6, 3, &narrow), -50);
    // Refused although the two dimensions take up only four of the five bytes.
    EXPECT_EQ(ParseFLVScreenVideoHeader(screen.data(), 5, 3, &narrow), -50);
    EXPECT_EQ(narrow.format, 0u);
}

TEST(FLVCodecHeadersTest, AVCConfig)
{
    // A record made by our own writer from a 1280 x 720 progressive SPS with 25 Hz timing.
    auto info = std::make_unique<AVCStreamInfo>();
    AVCSequenceParameterSet& s = info->sps;
    s.profile_idc = 77;
    s.level_idc = 31;
    s.chroma_format_idc = 1;
    s.log2_max_pic_order_cnt_lsb_minus4 = 2;
    s.max_num_ref_frames = 1;
    // Sizes count 16-pixel macroblocks minus one: (79 + 1) * 16 = 1280 and, with
    // frame_mbs_only_flag set, (44 + 1) * 16 = 720.
    s.pic_width_in_mbs_minus1 = 79;
    s.pic_height_in_map_units_minus1 = 44;
    s.frame_mbs_only_flag = 1;
    s.direct_8x8_inference_flag = 1;
    s.vui_parameters_present_flag = 1;
    s.vui.timing_info_present_flag = 1;
    // A frame lasts two ticks, so the rate is 50 / (2 * 1) = 25.
    s.vui.num_units_in_tick = 1;
    s.vui.time_scale = 50;
    info->pps[0].valid = 1;
    info->found = kAVCFoundSPS | kAVCFoundPPS;
    Bytes record(1024);
    record.resize(size_t(MakeAVCConfigRecord(info.get(), record.data(), 1024)));
    // The 15-byte refusal below needs a record that is longer than that.
    ASSERT_GE(record.size(), 16u);
    FLVVideoConfiguration v{};
    ASSERT_EQ(ParseFLVAVCConfig(record.data(), int32_t(record.size()), &v), 0);
    EXPECT_EQ(v.format, FourCC("avc1"));
    EXPECT_EQ(v.width, 1280);
    EXPECT_EQ(v.height, 720);
    EXPECT_DOUBLE_EQ(v.frameRate, 25.0);
    EXPECT_EQ(v.interlaced, 0);
    // The 8 extra bytes are the size and type of the avcC atom wrapped around the record.
    EXPECT_EQ(v.extensionSize, int32_t(record.size()) + 8);
    EXPECT_EQ(LoadBE32(v.extension + 4), FourCC("avcC"));
    EXPECT_EQ(std::memcmp(v.extension + 8, record.data(), record.size()), 0);
    // Without a readable SPS the format is set all the same and the size stays.
    Bytes broken = record;
    // Offset 9 follows six record bytes, the two-byte SPS length and the NAL header byte.
    broken[9] = 0xFF;   // profile_idc 255
    FLVVideoConfiguration kept{};
    kept.width = 640;
    kept.height = 480;
    ASSERT_EQ(ParseFLVAVCConfig(broken.data(), int32_t(broken.size()), &kept), 0);
    EXPECT_EQ(kept.format, FourCC("avc1"));
    EXPECT_EQ(kept.width, 640);
    FLVVideoConfiguration refused{};
    EXPECT_EQ(ParseFLVAVCConfig(record.data(), 15, &refused), -50);
    Bytes version2 = record;
    version2[0] = 2;
    EXPECT_EQ(ParseFLVAVCConfig(version2.data(), int32_t(version2.size()), &refused), -50);
    EXPECT_EQ(refused.format, 0u);
}

TEST(FLVCodecHeadersTest, SpeexAtom)
{
    uint8_t atom[256] = {};
    // 159 is the sum of the parts checked below: 8 for the wave header, 12 for oCtN, 88 for sCtH
    // and 51 for sCt#.
    ASSERT_EQ(MakeFLVSpeexAtom(atom, 16000, 1, 640), 159);
    EXPECT_EQ(LoadBE32(atom), 159u);
    EXPECT_EQ(LoadBE32(atom + 4), FourCC("wave"));
    EXPECT_EQ(LoadBE32(atom + 8), 12u);
    EXPECT_EQ(LoadBE32(atom + 12), FourCC("oCtN"));
    EXPECT_EQ(LoadBE32(atom + 20), 88u);
    EXPECT_EQ(LoadBE32(atom + 24), FourCC("sCtH"));
    // Atom sizes and types are big-endian, but the Speex header inside sCtH is little-endian,
    // hence the change of loader from here on.
    const uint8_t* h = atom + 28;
    EXPECT_EQ(std::memcmp(h, "Speex   1.0.4", 13), 0);
    EXPECT_EQ(h[13], 0);
    EXPECT_EQ(LoadLE32(h + 28), 1u);       // version id
    EXPECT_EQ(LoadLE32(h + 32), 80u);      // header size
    EXPECT_EQ(LoadLE32(h + 36), 16000u);   // rate
    EXPECT_EQ(LoadLE32(h + 40), 1u);       // mode: wideband
    EXPECT_EQ(LoadLE32(h + 44), 4u);
    EXPECT_EQ(LoadLE32(h + 48), 1u);   // channels
    EXPECT_EQ(LoadLE32(h + 52), 0xFFFFFFFFu);
    EXPECT_EQ(LoadLE32(h + 56), 320u);   // frame size
    // 640 samples per packet divided by 320 per frame.
    EXPECT_EQ(LoadLE32(h + 64), 2u);     // frames per packet
    // 108 is where sCtH ends, 20 + 88. The comment block holds a length-prefixed vendor string, a
    // count and one length-prefixed entry: 8 + 4 + 11 + 4 + 4 + 20 = 51.
    const uint8_t* c = atom + 108;
    EXPECT_EQ(LoadBE32(c), 51u);
    EXPECT_EQ(LoadBE32(c + 4), FourCC("sCt#"));
    EXPECT_EQ(LoadLE32(c + 8), 11u);
    EXPECT_EQ(std::memcmp(c + 12, "FLVImporter", 11), 0);
    EXPECT_EQ(LoadLE32(c + 23), 1u);
    EXPECT_EQ(LoadLE32(c + 27), 20u);
    EXPECT_EQ(std::memcmp(c + 31, "IMPORTER=FLVImporter", 20), 0);
    // At 8000 Hz the mode falls to 0 and the frame size to 160.
    uint8_t narrow[256] = {};
    MakeFLVSpeexAtom(narrow, 8000, 1, 160);
    EXPECT_EQ(LoadLE32(narrow + 28 + 40), 0u);
    EXPECT_EQ(LoadLE32(narrow + 28 + 56), 160u);
}

TEST(FLVCodecHeadersTest, Descriptions)
{
    FLVAudioConfiguration a{};
    a.sampleRate = 44100;
    a.channels = 2;
    a.bitsPerSample = 16;
    const Bytes asc = {0x12, 0x10};
    ASSERT_EQ(ParseFLVAACConfig(asc.data(), 2, &a), 0);
    a.bytesPerPacket = 0;
    Handle sound = nullptr;
    ASSERT_EQ(MakeFLVSoundDescription(&a, &sound), 0);
    ASSERT_NE(sound, nullptr);
    // 52 bytes of SoundDescriptionV1 and the 39-byte esds atom.
    EXPECT_EQ(GetHandleSize(sound), 91);
    const auto* sd = reinterpret_cast<const SoundDescriptionV1*>(*sound);
    EXPECT_EQ(sd->desc.descSize, 91);
    EXPECT_EQ(sd->desc.dataFormat, FourCC("mp4a"));
    EXPECT_EQ(sd->desc.version, 1);
    // -2 is QuickTime's id for variable-rate compression.
    EXPECT_EQ(sd->desc.compressionID, -2);
    // The rate is 16.16 fixed point; the unsigned suffix is needed because 44100 << 16 exceeds a
    // signed 32-bit int.
    EXPECT_EQ(sd->desc.sampleRate, 44100u << 16);
    EXPECT_EQ(sd->samplesPerPacket, 1024u);
    EXPECT_EQ(sd->bytesPerSample, 2u);
    EXPECT_EQ(LoadBE32(reinterpret_cast<const uint8_t*>(*sound) + 52 + 4), FourCC("esds"));
    DisposeHandle(sound);

    FLVVideoConfiguration v{};
    v.format = FourCC("FLV1");
    v.width = 352;
    v.height = 288;
    Handle image = nullptr;
    ASSERT_EQ(MakeFLVImageDescription(&v, &image), 0);
    // 86 fixed bytes and the 4-byte zero that ends the extension list, read back at offset 86
    // below.
    EXPECT_EQ(GetHandleSize(image), 90);
    const auto* id = reinterpret_cast<const ImageDescription*>(*image);
    EXPECT_EQ(id->idSize, 90);
    EXPECT_EQ(id->version, 1);
    EXPECT_EQ(id->revisionLevel, 1);
    EXPECT_EQ(id->temporalQuality, 512u);
    EXPECT_EQ(id->width, 352);
    EXPECT_EQ(id->depth, 24);
    EXPECT_EQ(id->clutID, -1);
    // A Pascal string: the length byte 15, then the 15 characters.
    EXPECT_EQ(std::memcmp(id->name, "\x0FWeb Video H.263", 16), 0);
    EXPECT_EQ(LoadBE32(reinterpret_cast<const uint8_t*>(*image) + 86), 0u);
    DisposeHandle(image);
    v.format = FourCC("VP6A");
    ASSERT_EQ(MakeFLVImageDescription(&v, &image), 0);
    EXPECT_EQ(reinterpret_cast<const ImageDescription*>(*image)->depth, 32);
    DisposeHandle(image);
    FLVVideoConfiguration none{};
    // image still holds the handle disposed of above, so a failing call has to reset it to null;
    // otherwise a caller could dispose of it twice.
    EXPECT_EQ(MakeFLVImageDescription(&none, &image), -50);
    EXPECT_EQ(image, nullptr);
    FLVAudioConfiguration silent{};
    EXPECT_EQ(MakeFLVSoundDescription(&silent, &sound), -50);
    EXPECT_EQ(sound, nullptr);
}

TEST(FLVCodecHeadersTest, CodecTables)
{
    EXPECT_EQ(GetFLVVideoCodec(2)->format, FourCC("FLV1"));
    EXPECT_EQ(GetFLVVideoCodec(7)->format, FourCC("avc1"));
    EXPECT_EQ(GetFLVVideoCodec(5)->depth, 32);
    EXPECT_EQ(GetFLVVideoCodec(8), nullptr);
    // Sound format 14 shares its QuickTime format with 2, the usual MP3 id.
    EXPECT_EQ(GetFLVAudioCodec(14)->format, FourCC(".mp3"));
    EXPECT_EQ(GetFLVAudioCodec(11)->format, FourCC("XiSp"));
    // Ids without a table entry give null, so a caller has to test the pointer before using it.
    for (int pcm : {0, 3, 7, 8, 9, 15})
        EXPECT_EQ(GetFLVAudioCodec(pcm), nullptr) << pcm;
}

}  // namespace
