// FLV codec headers on the first frames and sequence headers of FLVs made by ffmpeg at run time (the
// test walks the tags itself), against ffprobe's sizes, rates and channels.
#include "parsers/flv/FLVCodecHeaders.h"

#include "MediaFixtures.h"

#include <CarbonCore/MacMemory.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// One tag's body, copied without the 11-byte tag header, so data[0] of an audio or video tag is
// the byte with the codec id.
struct Tag {
    int type;
    std::vector<uint8_t> data;
};

// Starts at the header size held in bytes 5 to 8 plus the 4-byte first previous-tag size, 13 for a
// nine-byte header. Each step covers the 11-byte tag header, the body and the 4-byte size after
// it, so a 100-byte body moves on by 115. A tag that runs past the end stops the walk, and the
// earlier ones are returned.
std::vector<Tag> Tags(const std::vector<uint8_t>& flv)
{
    std::vector<Tag> tags;
    if (flv.size() < 13)
        return tags;
    // The casts matter: a byte of 0x80 or more shifted by 24 as an int would reach the sign bit.
    size_t at = size_t(flv[5]) << 24 | size_t(flv[6]) << 16 | size_t(flv[7]) << 8 | flv[8];
    at += 4;   // the first previous-tag size
    while (at + 11 <= flv.size()) {
        const size_t size = size_t(flv[at + 1]) << 16 | size_t(flv[at + 2]) << 8 | flv[at + 3];
        if (at + 11 + size > flv.size())
            break;
        tags.push_back({flv[at] & 0x1F, std::vector<uint8_t>(flv.begin() + long(at) + 11, flv.begin() + long(at + 11 + size))});
        at += 11 + size + 4;
    }
    return tags;
}

// Returns bare values, without keys or section names, so that a caller can read them with >>.
std::string Probe(const std::string& path, const char* stream, const char* entries)
{
    return mediatest::RunCapture(std::string("ffprobe -v error -select_streams ") + stream + " -show_entries stream=" +
                                 entries + " -of default=nw=1:nk=1 '" + path + "'");
}

struct VideoCase {
    const char* codec;
    int codecID;
    uint32_t format;
};

// Each codec's first non-empty video tag goes through its own parser, and the result is then
// turned into an image description, so parser and description maker are checked as a pair.
TEST(FLVCodecHeadersOracleTest, VideoHeaders)
{
    if (!mediatest::HaveTool("ffmpeg") || !mediatest::HaveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg or ffprobe missing";
    const VideoCase cases[] = {{"flv1", 2, FourCC("FLV1")}, {"flashsv", 3, FourCC("FSV1")},
                               {"flashsv2", 6, FourCC("FSV2")}, {"libx264", 7, FourCC("avc1")}};
    for (const VideoCase& c : cases) {
        SCOPED_TRACE(c.codec);
        mediatest::FixtureFolder folder;
        // testsrc produces RGB, for which libx264 would pick a 4:4:4 format unless told otherwise.
        const std::string pix = std::string(c.codec) == "libx264" ? "-pix_fmt yuv420p " : "";
        const std::vector<uint8_t> flv = folder.Make(
            "v.flv", "-f lavfi -i testsrc=size=336x208:rate=25:duration=2 " + pix + "-c:v " + c.codec + " -f flv");
        ASSERT_FALSE(flv.empty());
        std::istringstream probe(Probe(folder.Path("v.flv"), "v:0", "width,height"));
        int width = 0, height = 0;
        probe >> width >> height;
        // Also catches an ffprobe that printed nothing, since both sizes are then 0.
        ASSERT_EQ(width, 336);
        const std::vector<Tag> tags = Tags(flv);
        const Tag* first = nullptr;
        // For H.264 this first tag carries the sequence header, not a picture, which is why the
        // record parser can read it.
        for (const Tag& t : tags)
            if (t.type == 9 && !t.data.empty()) {
                first = &t;
                break;
            }
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(first->data[0] & 15, c.codecID);
        FLVVideoConfiguration v{};
        const uint8_t* body = first->data.data() + 1;
        const int32_t n = int32_t(first->data.size()) - 1;
        int32_t status = -1;
        if (c.codecID == 2)
            status = ParseFLVH263Header(body, n, &v);
        else if (c.codecID == 7)
            status = ParseFLVAVCConfig(body + 4, n - 4, &v);   // packet type 0 and composition time first
        else
            status = ParseFLVScreenVideoHeader(body, n, c.codecID, &v);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(v.format, c.format);
        EXPECT_EQ(v.width, width);
        EXPECT_EQ(v.height, height);
        if (c.codecID == 7) {
            EXPECT_DOUBLE_EQ(v.frameRate, 25.0);
        }
        Handle h = nullptr;
        ASSERT_EQ(MakeFLVImageDescription(&v, &h), 0);
        // An 86-byte fixed part, the extensions, then a 4-byte terminator.
        EXPECT_EQ(GetHandleSize(h), 86 + v.extensionSize + 4);
        DisposeHandle(h);
    }
}

struct AudioCase {
    const char* codec;
    int rate;
    int soundFormat;
};

// MP3 and AAC go through a header parser and Speex through the atom maker; Nellymoser and ADPCM
// are checked by their tag flags and the codec table alone.
TEST(FLVCodecHeadersOracleTest, AudioHeaders)
{
    if (!mediatest::HaveTool("ffmpeg") || !mediatest::HaveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg or ffprobe missing";
    const AudioCase cases[] = {{"libmp3lame", 44100, 2}, {"aac", 44100, 10},     {"nellymoser", 22050, 6},
                               {"adpcm_swf", 22050, 1},  {"libspeex", 16000, 11}};
    for (const AudioCase& c : cases) {
        SCOPED_TRACE(c.codec);
        mediatest::FixtureFolder folder;
        const std::string channels = std::string(c.codec) == "nellymoser" || std::string(c.codec) == "libspeex" ? "1" : "2";
        const std::vector<uint8_t> flv =
            folder.Make("a.flv", "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(c.rate) +
                                     ":duration=2 -ac " + channels + " -c:a " + c.codec + " -f flv");
        ASSERT_FALSE(flv.empty());
        std::istringstream probe(Probe(folder.Path("a.flv"), "a:0", "sample_rate,channels"));
        int rate = 0, probeChannels = 0;
        probe >> rate >> probeChannels;
        ASSERT_EQ(rate, c.rate);
        const std::vector<Tag> tags = Tags(flv);
        const Tag* first = nullptr;
        for (const Tag& t : tags)
            if (t.type == 8 && t.data.size() > 1) {
                first = &t;
                break;
            }
        ASSERT_NE(first, nullptr);
        const int soundFormat = first->data[0] >> 4;
        ASSERT_EQ(soundFormat, c.soundFormat);
        const FLVAudioCodec* codec = GetFLVAudioCodec(soundFormat);
        ASSERT_NE(codec, nullptr);
        // The tag's own flags agree with ffprobe for every format, those without a header parser included.
        EXPECT_EQ((first->data[0] & 1) + 1, probeChannels) << "sound type";
        // FLV gives AAC fixed flags whatever the stream's rate, and Speex's 16000 has no entry
        // among the four flag rates.
        if (soundFormat != 10 && soundFormat != 11) {
            // Indexed by bits 2 and 3 of the flags byte: 22050 is index 2.
            static const int kFlagRates[4] = {5512, 11025, 22050, 44100};
            EXPECT_EQ(kFlagRates[(first->data[0] >> 2) & 3], rate) << "sound rate flags";
        }
        FLVAudioConfiguration a{};
        const uint8_t* body = first->data.data() + 1;
        const int32_t n = int32_t(first->data.size()) - 1;
        if (soundFormat == 2) {
            ASSERT_EQ(ParseFLVMP3Header(body, n, &a), 0);
            EXPECT_EQ(a.sampleRate, rate);
            EXPECT_EQ(a.channels, probeChannels);
            EXPECT_EQ(a.samplesPerPacket, 1152);
        } else if (soundFormat == 10) {
            // Packet type 0 marks the sequence header, so the AudioSpecificConfig starts one byte
            // further on.
            ASSERT_EQ(body[0], 0) << "the sequence header first";
            ASSERT_EQ(ParseFLVAACConfig(body + 1, n - 1, &a), 0);
            EXPECT_EQ(a.sampleRate, rate);
            EXPECT_EQ(a.channels, probeChannels);
            // The esds atom carries just two config bytes, so its size stays 39 even if the
            // encoder wrote a longer config.
            EXPECT_EQ(a.extensionSize, 39);
        } else if (soundFormat == 11) {
            uint8_t atom[256];
            // 640 samples are two wideband frames of 320.
            EXPECT_EQ(MakeFLVSpeexAtom(atom, rate, probeChannels, 640), 159);
        }
        EXPECT_EQ(codec->format, soundFormat == 2    ? FourCC(".mp3")
                                 : soundFormat == 10 ? FourCC("mp4a")
                                 : soundFormat == 11 ? FourCC("XiSp")
                                 : soundFormat == 1  ? FourCC("FlAd")
                                                     : FourCC("NELL"));
    }
}

}  // namespace
