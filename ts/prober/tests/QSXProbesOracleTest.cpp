// The probes over streams that ffmpeg writes at run time, against ffprobe: elementary streams where ffmpeg
// has a muxer for them, else the PES payloads of a transport stream (188-byte packets, or the 192-byte
// packets of M2TS).
#include "ts/prober/QSXCodecProbes.h"

#include "MediaFixtures.h"
#include "parsers/aac/LATMParser.h"
#include "ts/testing/TSPESGatherer.h"

#include <MacTypes.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The first value of each key ffprobe prints for the selected stream.
std::map<std::string, std::string> FFProbe(const std::string& path, const std::string& stream,
                                           const std::string& entries)
{
    // The path stands in single quotes on the command line, so it must not contain one itself.
    std::map<std::string, std::string> values;
    std::istringstream out(mediatest::RunCapture("ffprobe -v error -select_streams " + stream + " -show_entries stream=" +
                                                 entries + " -of default=nw=1 '" + path + "'"));
    for (std::string line; std::getline(out, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            values.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return values;
}

// A missing key, an empty value and "N/A" all become -1, which no valid channel count, sample rate
// or picture size equals. The comparison then fails instead of std::stoi throwing.
int Int(const std::map<std::string, std::string>& values, const std::string& key)
{
    const auto it = values.find(key);
    return it == values.end() || it->second.empty() || it->second == "N/A" ? -1 : std::stoi(it->second);
}

// Takes a fraction such as "30000/1001", which gives about 29.97, or a plain number. A missing key
// gives -1.
double Rate(const std::map<std::string, std::string>& values, const std::string& key)
{
    const auto it = values.find(key);
    if (it == values.end())
        return -1;
    const size_t slash = it->second.find('/');
    if (slash == std::string::npos)
        return std::stod(it->second);
    return std::stod(it->second.substr(0, slash)) / std::stod(it->second.substr(slash + 1));
}

// Selects how the test reaches the codec's bytes: straight from the file, or through the PES
// payloads of 188-byte or 192-byte packets.
enum class Carrier { Elementary, TS, M2TS };
enum class AudioProbe { AC3, DTS, ADTS, MPA, LOAS, S302M, LPCM };

// The file name's extension and the arguments together decide what ffmpeg writes. The carrier has
// to agree with that format, since the test does not detect it.
struct AudioCase {
    const char* name;
    const char* file;
    std::string arguments;
    Carrier carrier;
    AudioProbe probe;
    uint32_t fourcc;
    // False for the AAC, LOAS and S302M rows, whose bit rate is then not checked at all.
    bool compareBitRate;
};

// One and a half seconds of a 440 Hz tone, spread over the wanted number of channels. The trailing
// space lets a row append its encoder options directly.
std::string Sine(int rate, int channels)
{
    return "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=1.5 -ac " +
           std::to_string(channels) + " ";
}

// S302M and Blu-ray LPCM share the fourcc "lpcm", so the probe column is what tells those rows
// apart.
const AudioCase kAudioCases[] = {
    {"ac3_48k_192k_stereo", "a.ac3", Sine(48000, 2) + "-c:a ac3 -b:a 192k", Carrier::Elementary, AudioProbe::AC3, FourCC("ac-3"), true},
    {"ac3_48k_448k_5.1", "a.ac3", Sine(48000, 6) + "-c:a ac3 -b:a 448k", Carrier::Elementary, AudioProbe::AC3, FourCC("ac-3"), true},
    {"ac3_44.1k_128k_stereo", "a.ac3", Sine(44100, 2) + "-c:a ac3 -b:a 128k", Carrier::Elementary, AudioProbe::AC3, FourCC("ac-3"), true},
    {"ac3_44.1k_640k_5.1", "a.ac3", Sine(44100, 6) + "-c:a ac3 -b:a 640k", Carrier::Elementary, AudioProbe::AC3, FourCC("ac-3"), true},
    {"ac3_32k_96k_mono", "a.ac3", Sine(32000, 1) + "-c:a ac3 -b:a 96k", Carrier::Elementary, AudioProbe::AC3, FourCC("ac-3"), true},
    {"ac3_32k_256k_stereo", "a.ac3", Sine(32000, 2) + "-c:a ac3 -b:a 256k", Carrier::Elementary, AudioProbe::AC3, FourCC("ac-3"), true},
    {"eac3_48k_384k_5.1", "a.eac3", Sine(48000, 6) + "-c:a eac3 -b:a 384k", Carrier::Elementary, AudioProbe::AC3, FourCC("ec-3"), true},
    {"eac3_44.1k_192k_stereo", "a.eac3", Sine(44100, 2) + "-c:a eac3 -b:a 192k", Carrier::Elementary, AudioProbe::AC3, FourCC("ec-3"), true},
    {"adts_48k_stereo", "a.aac", Sine(48000, 2) + "-c:a aac -f adts", Carrier::Elementary, AudioProbe::ADTS, FourCC("aac "), false},
    {"adts_44.1k_5.1", "a.aac", Sine(44100, 6) + "-c:a aac -f adts", Carrier::Elementary, AudioProbe::ADTS, FourCC("aac "), false},
    {"mp2_48k_192k_stereo", "a.mp2", Sine(48000, 2) + "-c:a mp2 -b:a 192k", Carrier::Elementary, AudioProbe::MPA, FourCC("mpa "), true},
    {"mp2_44.1k_128k_mono", "a.mp2", Sine(44100, 1) + "-c:a mp2 -b:a 128k", Carrier::Elementary, AudioProbe::MPA, FourCC("mpa "), true},
    {"mp2_32k_256k_stereo", "a.mp2", Sine(32000, 2) + "-c:a mp2 -b:a 256k", Carrier::Elementary, AudioProbe::MPA, FourCC("mpa "), true},
    {"dts_48k_stereo", "a.dts", Sine(48000, 2) + "-c:a dca -strict -2", Carrier::Elementary, AudioProbe::DTS, FourCC("dts "), true},
    {"dts_44.1k_5.1", "a.dts", Sine(44100, 6) + "-c:a dca -strict -2", Carrier::Elementary, AudioProbe::DTS, FourCC("dts "), true},
    {"loas_48k_stereo", "a.latm", Sine(48000, 2) + "-c:a aac -f latm", Carrier::Elementary, AudioProbe::LOAS, FourCC("loas"), false},
    {"loas_44.1k_5.1", "a.latm", Sine(44100, 6) + "-c:a aac -f latm", Carrier::Elementary, AudioProbe::LOAS, FourCC("loas"), false},
    {"s302m_stereo_16", "a.ts", Sine(48000, 2) + "-c:a s302m -strict -2 -f mpegts", Carrier::TS, AudioProbe::S302M, FourCC("lpcm"), false},
    {"s302m_6ch_24", "a.ts", Sine(48000, 6) + "-c:a s302m -strict -2 -sample_fmt s32 -f mpegts", Carrier::TS, AudioProbe::S302M, FourCC("lpcm"), false},
    {"lpcm_stereo_16_48k", "a.m2ts", Sine(48000, 2) + "-c:a pcm_bluray -mpegts_m2ts_mode 1 -f mpegts", Carrier::M2TS, AudioProbe::LPCM, FourCC("lpcm"), true},
    {"lpcm_5.1_24_96k", "a.m2ts", Sine(96000, 6) + "-c:a pcm_bluray -sample_fmt s32 -mpegts_m2ts_mode 1 -f mpegts", Carrier::M2TS, AudioProbe::LPCM, FourCC("lpcm"), true},
};

// Gives the probes one signature. A result of 0 or more is the offset of the header found, and a
// negative one is a refusal. Only the LOAS probe uses latm, and the two PCM probes take no flag.
int32_t RunAudioProbe(AudioProbe probe, const uint8_t* b, int32_t n, QSXAudioInfo* info, LATMState* latm)
{
    switch (probe) {
    case AudioProbe::AC3: return QSXProbeAC3(b, n, info, true);
    case AudioProbe::DTS: return QSXProbeDTS(b, n, info, true);
    case AudioProbe::ADTS: return QSXProbeADTS(b, n, info, true);
    case AudioProbe::MPA: return QSXProbeMPEGAudio(b, n, info, true);
    case AudioProbe::LOAS: return QSXProbeLOAS(b, n, info, true, latm);
    case AudioProbe::S302M: return QSXProbeS302M(b, n, info);
    case AudioProbe::LPCM: return QSXProbeHDMVLPCM(b, n, info);
    }
    // Reached only for a value outside the enumeration, and reads as a refusal.
    return -1;
}

// Adds nothing to the base class and only binds AudioCase as the parameter type. Each row of the
// table becomes a test of its own.
class QSXAudioOracleTest : public testing::TestWithParam<AudioCase> {};

TEST_P(QSXAudioOracleTest, AgreesWithFFprobe)
{
    if (!mediatest::HaveTool("ffmpeg") || !mediatest::HaveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg or ffprobe missing";
    const AudioCase& c = GetParam();
    mediatest::FixtureFolder folder;
    // Make returns the file's bytes for the probe and leaves the file in the folder, where ffprobe
    // reads it by path.
    const std::vector<uint8_t> file = folder.Make(c.file, c.arguments);
    ASSERT_FALSE(file.empty());
    const auto probe = FFProbe(folder.Path(c.file), "a:0", "channels,sample_rate,bit_rate");
    // The LOAS calls below share this state, so their order matters: the one at the start of the
    // file has to come first.
    auto latm = std::make_unique<LATMState>();
    QSXAudioInfo info;

    if (c.carrier == Carrier::Elementary) {
        // The last read below ends at most 100 + 8191 + frameSize + 4096 bytes into the file,
        // which fits in 16384 for frames of up to 3997 bytes. The 96 kbit/s row yields about 96000
        // * 1.5 / 8 = 18000 bytes, so a much shorter tone would fail here.
        ASSERT_GT(file.size(), 16384u);
        ASSERT_EQ(RunAudioProbe(c.probe, file.data(), 8192, &info, latm.get()), 0);
        // Off a frame boundary the scan finds a later header (with the LOAS state the first frame left), and
        // its frame size leads to the one after.
        QSXAudioInfo later, next;
        // The 100 bytes must not end on a frame boundary, or the scan would return 0 and the check
        // for a later header would fail.
        const uint8_t* buffer = file.data() + 100;
        const int32_t at = RunAudioProbe(c.probe, buffer, 8192, &later, latm.get());
        ASSERT_GT(at, 0);
        EXPECT_EQ(later.channels, info.channels);
        EXPECT_EQ(later.sampleRate, info.sampleRate);
        // A frame size of 0 would make the next probe read the same header again and pass without
        // proving anything.
        ASSERT_GT(later.frameSize, 0);
        // The offset at counts from buffer, not from the start of the file. A result of 0 means
        // the next header sits exactly where the frame size says.
        EXPECT_EQ(RunAudioProbe(c.probe, buffer + at + later.frameSize, 4096, &next, latm.get()), 0);
        EXPECT_EQ(next.sampleRate, info.sampleRate);
    } else {
        const int packetSize = c.carrier == Carrier::M2TS ? 192 : 188;
        // Both PCM formats are looked up by stream id 0xBD, private stream 1, rather than by an
        // audio stream id.
        const int pid = FindTSPESPID(file, packetSize, 0xBD);
        ASSERT_GE(pid, 0);
        const auto packets = GatherTSPESPackets(file, packetSize, pid);
        ASSERT_GE(packets.size(), 2u);
        const auto& payload = packets[0].payload;
        // A PES payload starts with the PCM header, so the probe must accept it at offset 0.
        ASSERT_EQ(RunAudioProbe(c.probe, payload.data(), int32_t(payload.size()), &info, latm.get()), 0);
        // The header counts its own four bytes into the frame: the whole PES payload.
        EXPECT_EQ(info.frameSize, int32_t(payload.size()));
    }
    EXPECT_EQ(info.fourcc, c.fourcc);
    EXPECT_EQ(info.channels, Int(probe, "channels"));
    EXPECT_EQ(info.sampleRate, Int(probe, "sample_rate"));
    if (c.compareBitRate) {
        EXPECT_EQ(info.bitRate, Int(probe, "bit_rate"));
    }
    // The ffprobe query has no counterpart for this field, so it is only checked to be positive.
    EXPECT_GT(info.samplesPerFrame, 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, QSXAudioOracleTest, testing::ValuesIn(kAudioCases),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "ac3_48k_448k_5.1" becomes "ac3_48k_448k_5_1". Row names must still
                             // differ after the replacement.
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

enum class VideoProbe { MPEGVideo, MPEG4, H264 };

// The expected values fill in what ffprobe is not asked for or reports differently. Width, and
// height where expectedHeight is 0, come from ffprobe.
struct VideoCase {
    const char* name;
    const char* file;
    std::string arguments;
    VideoProbe probe;
    uint32_t fourcc;
    int32_t expectedHeight;   // as reported, 0: ffprobe's
    // When false, the frame rate is not compared, and an MPEG video row has its picture coding
    // fields checked as well.
    bool progressive;
    double pixelAspect;   // 0: not checked
    bool colourDescription;
};

// The rate stays a string, so "30000/1001" reaches ffmpeg as an exact fraction. At 25 frames per
// second, 0.4 seconds make ten pictures.
std::string Picture(const char* size, const char* rate)
{
    return std::string("-f lavfi -i testsrc2=size=") + size + ":rate=" + rate + ":duration=0.4 -pix_fmt yuv420p ";
}

const VideoCase kVideoCases[] = {
    {"mpeg2_576p_16x9", "v.m2v", Picture("720x576", "25") + "-c:v mpeg2video -aspect 16:9", VideoProbe::MPEGVideo, FourCC("mpv "), 0, true, 720 * 0.5625 / 576, false},
    {"mpeg2_576i_display_ext", "v.m2v", Picture("720x576", "25") + "-c:v mpeg2video -aspect 4:3 -seq_disp_ext always -flags +ildct+ilme -top 1", VideoProbe::MPEGVideo, FourCC("mpv "), 0, false, 720 * 0.75 / 576, true},
    {"mpeg2_480p_display_ext", "v.m2v", Picture("720x480", "30000/1001") + "-c:v mpeg2video -aspect 16:9 -seq_disp_ext always -color_primaries bt470bg -color_trc gamma28 -colorspace bt470bg", VideoProbe::MPEGVideo, FourCC("mpv "), 0, true, 720 * 0.5625 / 480, true},
    {"mpeg2_1088", "v.m2v", Picture("1920x1088", "25") + "-c:v mpeg2video -aspect 16:9", VideoProbe::MPEGVideo, FourCC("mpv "), 1080, true, 1.0, false},
    {"mpeg4_640x480_25", "v.m4v", Picture("640x480", "25") + "-c:v mpeg4 -f m4v", VideoProbe::MPEG4, FourCC("mp4v"), 0, true, 1.0, false},
    {"mpeg4_720x576_16x9", "v.m4v", Picture("720x576", "25") + "-c:v mpeg4 -aspect 16:9 -f m4v", VideoProbe::MPEG4, FourCC("mp4v"), 0, true, 720 * 0.5625 / 576, false},
    {"mpeg4_1920x1088_interlaced", "v.m4v", Picture("1920x1088", "25") + "-c:v mpeg4 -flags +ildct+ilme -f m4v", VideoProbe::MPEG4, FourCC("mp4v"), 1080, false, 0, false},
    {"h264_1080p25", "v.h264", Picture("1920x1080", "25") + "-c:v libx264 -preset ultrafast -color_primaries bt709 -color_trc bt709 -colorspace bt709 -f h264", VideoProbe::H264, FourCC("h264"), 0, true, 1.0, true},
    {"h264_720p50", "v.h264", Picture("1280x720", "50") + "-c:v libx264 -preset ultrafast -f h264", VideoProbe::H264, FourCC("h264"), 0, true, 1.0, false},
    {"h264_576i", "v.h264", Picture("720x576", "25") + "-c:v libx264 -preset ultrafast -flags +ildct+ilme -x264-params tff=1 -aspect 16:9 -color_primaries bt470bg -color_trc gamma28 -colorspace bt470bg -f h264", VideoProbe::H264, FourCC("h264"), 0, false, 720 * 0.5625 / 576, true},
};

// The same result convention as RunAudioProbe: an offset, or a negative value for a refusal.
int32_t RunVideoProbe(VideoProbe probe, const uint8_t* b, int32_t n, QSXVideoInfo* info)
{
    switch (probe) {
    case VideoProbe::MPEGVideo: return QSXProbeMPEGVideo(b, n, info);
    case VideoProbe::MPEG4: return QSXProbeMPEG4Video(b, n, info);
    case VideoProbe::H264: return QSXProbeH264(b, n, info);
    }
    return -1;
}

class QSXVideoOracleTest : public testing::TestWithParam<VideoCase> {};

TEST_P(QSXVideoOracleTest, AgreesWithFFprobe)
{
    if (!mediatest::HaveTool("ffmpeg") || !mediatest::HaveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg or ffprobe missing";
    const VideoCase& c = GetParam();
    mediatest::FixtureFolder folder;
    std::vector<uint8_t> file = folder.Make(c.file, c.arguments);
    ASSERT_FALSE(file.empty());
    const auto probe = FFProbe(folder.Path(c.file), "v:0", "width,height,r_frame_rate");
    // Only the copy in memory is cut, so ffprobe has seen the whole stream while the probe gets at
    // most 8192 bytes.
    file.resize(std::min<size_t>(file.size(), 8192));
    QSXVideoInfo info;
    const int32_t at = RunVideoProbe(c.probe, file.data(), int32_t(file.size()), &info);
    // Every stream starts with its header; MPEG-4 Visual has its sequence and visual object headers first.
    const uint8_t layerStart[] = {0, 0, 1, 0x00, 0, 0, 1, 0x20};
    // Looks for a video object start code directly followed by a video object layer start code.
    // The MPEG-4 probe must report the first of the two, and the other probes are expected at 0
    // whatever this search finds.
    const auto layer = std::search(file.begin(), file.end(), std::begin(layerStart), std::end(layerStart));
    ASSERT_EQ(at, c.probe == VideoProbe::MPEG4 ? int32_t(layer - file.begin()) : 0);
    EXPECT_EQ(info.fourcc, c.fourcc);
    EXPECT_EQ(info.width, Int(probe, "width"));
    // For streams coded with 1088 lines the probe reports 1080, so those rows replace ffprobe's
    // height with their own.
    EXPECT_EQ(info.height, c.expectedHeight ? c.expectedHeight : Int(probe, "height"));
    EXPECT_EQ(info.progressiveSequence, c.progressive ? 1 : 0);
    if (c.progressive) {
        EXPECT_NEAR(info.frameRate, Rate(probe, "r_frame_rate"), 1e-9);
    }
    if (c.pixelAspect > 0) {
        EXPECT_NEAR(info.pixelAspect, c.pixelAspect, 1e-9);
    }
    EXPECT_EQ(info.hasColourDescription, c.colourDescription ? 1 : 0);
    // Each row is encoded as yuv420p, and 1 stands for 4:2:0.
    EXPECT_EQ(info.chromaFormat, 1);
    // Expected from all three probes, so the flag is not specific to MPEG-2 streams.
    EXPECT_EQ(info.hasSequenceExtension, 1);
    // Only the mpeg2_576i_display_ext row gets here. Its arguments ask for interlaced coding with
    // the top field first, and picture structure 3 is a frame picture, with both fields in one.
    if (c.probe == VideoProbe::MPEGVideo && !c.progressive) {
        EXPECT_EQ(info.hasPictureCodingExtension, 1);
        EXPECT_EQ(info.progressiveFrame, 0);
        EXPECT_EQ(info.topFieldFirst, 1);
        EXPECT_EQ(info.pictureStructure, 3);
    }
}

// These row names hold no dots, so they serve as test names unchanged. A new row has to keep to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Streams, QSXVideoOracleTest, testing::ValuesIn(kVideoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// x264 puts a four-byte start code before its sequence parameter set: the probe reports the zero byte in
// front of it, and a three-byte start code itself.
TEST(QSXVideoOracleTest, H264FourByteStartCode)
{
    // The expected size is written out below, so ffprobe is not needed here.
    if (!mediatest::HaveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    mediatest::FixtureFolder folder;
    const std::vector<uint8_t> file =
        folder.Make("v.h264", Picture("320x240", "25") + "-c:v libx264 -preset ultrafast -f h264");
    // Guards the iterators below, which reach 200 bytes into the file.
    ASSERT_GT(file.size(), 200u);
    // Makes sure the stream really opens with a four-byte start code and a sequence parameter set,
    // 0x67. Otherwise the offsets below would prove nothing.
    ASSERT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 5), (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
    // Seven bytes that cannot be part of a start code, so the expected offset 7 differs from a
    // probe that simply returns 0.
    std::vector<uint8_t> shifted(7, 0xAB);
    shifted.insert(shifted.end(), file.begin(), file.begin() + 200);
    QSXVideoInfo info;
    EXPECT_EQ(QSXProbeH264(shifted.data(), int32_t(shifted.size()), &info), 7);
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
    std::vector<uint8_t> threeByte(7, 0xAB);
    // Starting one byte later drops the leading zero, so 00 00 01 now begins at offset 7. Both
    // forms therefore give the same result, although the parameter set itself moves from offset 11
    // to 10.
    threeByte.insert(threeByte.end(), file.begin() + 1, file.begin() + 200);
    EXPECT_EQ(QSXProbeH264(threeByte.data(), int32_t(threeByte.size()), &info), 7);
    EXPECT_EQ(info.width, 320);
}

}  // namespace
