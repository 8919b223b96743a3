// The scan over recordings that ffmpeg writes at run time, against ffprobe -show_streams: each with the
// PMT only, and with our private table written over null packets.
#include "ts/prober/QSXFileInfo.h"

#include "MediaFixtures.h"
#include "QSXScanTestSupport.h"

#include <MacTypes.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace scantest;

// One stream as ffprobe reports it. The numbers start at -1, which Int and Rate also return for a
// value that is not available, so both cases look the same to a test; a text field that is not
// reported stays empty.
struct ProbeStream {
    int pid = -1;
    std::string type, codec, fieldOrder;
    int width = -1, height = -1, channels = -1, sampleRate = -1;
    double frameRate = -1;
};

// Accepts a fraction or a plain number: "30000/1001" gives about 29.97 and "25" gives 25. Empty
// text gives -1, and so does a zero denominator as in "0/0", which would otherwise divide by zero.
double Rate(const std::string& text)
{
    const size_t slash = text.find('/');
    if (slash == std::string::npos)
        return text.empty() ? -1 : std::stod(text);
    const double d = std::stod(text.substr(slash + 1));
    return d == 0 ? -1 : std::stod(text.substr(0, slash)) / d;
}

// Base 0 makes stol go by the prefix, so an id of "0x100" becomes 256 while "720" is read as
// decimal.
int Int(const std::string& text) { return text.empty() || text == "N/A" ? -1 : int(std::stol(text, nullptr, 0)); }

// Reads the compact output line by line: one stream per line, its key=value fields separated by
// '|'. Fields are matched by key, so their order does not matter and a stream that lacks one keeps
// the default of ProbeStream.
std::vector<ProbeStream> FFProbeStreams(const std::string& path)
{
    std::vector<ProbeStream> streams;
    std::istringstream out(mediatest::RunCapture(
        "ffprobe -v error -show_entries stream=id,codec_type,codec_name,width,height,r_frame_rate,channels,"
        "sample_rate,field_order -of compact=p=0 '" + path + "'"));
    for (std::string line; std::getline(out, line);) {
        ProbeStream s;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '|');) {
            const size_t eq = field.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
            if (key == "id") s.pid = Int(value);
            else if (key == "codec_type") s.type = value;
            else if (key == "codec_name") s.codec = value;
            else if (key == "width") s.width = Int(value);
            else if (key == "height") s.height = Int(value);
            else if (key == "r_frame_rate") s.frameRate = Rate(value);
            else if (key == "channels") s.channels = Int(value);
            else if (key == "sample_rate") s.sampleRate = Int(value);
            else if (key == "field_order") s.fieldOrder = value;
        }
        // Streams inside a program are listed again: once per PID.
        bool seen = false;
        for (const ProbeStream& t : streams)
            seen = seen || t.pid == s.pid;
        // Other stream types are dropped here, so the size checks in the tests count video and
        // audio streams alone.
        if ((s.type == "video" || s.type == "audio") && !seen)
            streams.push_back(s);
    }
    return streams;
}

// A codec outside the map gives 0, which cannot equal the FourCC of a recognised stream. DTS is
// not in the map; its test compares the FourCC directly.
uint32_t FourCCOf(const std::string& codec)
{
    static const std::map<std::string, uint32_t> map = {
        {"mpeg2video", FourCC("mpv ")}, {"h264", FourCC("h264")}, {"mpeg4", FourCC("mp4v")}, {"mp2", FourCC("mpa ")},
        {"aac", FourCC("aac ")},       {"ac3", FourCC("ac-3")},  {"eac3", FourCC("ec-3")},  {"aac_latm", FourCC("loas")}};
    const auto it = map.find(codec);
    return it == map.end() ? 0 : it->second;
}

// Replaces null packets with the section's packets: one copy every `every` bytes.
std::vector<uint8_t> WithPrivateTable(std::vector<uint8_t> bytes, const std::vector<uint8_t>& section, size_t every)
{
    const auto table = SectionPackets(0x1FFE, section);
    size_t next = 0;
    // Works in whole packets and overwrites in place, so the file keeps its length and the
    // remaining packets keep their offsets. If no run of null packets is long enough, the bytes
    // come back unchanged.
    for (size_t at = 0; at + 188 <= bytes.size(); at += 188) {
        if (at < next)
            continue;
        // Enough null packets in a row for the whole table.
        bool nulls = true;
        // A null packet has the sync byte 0x47 and PID 0x1FFF. The mask 0x1F leaves only the five
        // PID bits of the second byte, and the third must be 0xFF. The size test comes first, so
        // nothing is read past the end. A run broken by a stream packet is refused, because
        // copying over it would destroy picture or sound data.
        for (size_t p = 0; p < table.size() && nulls; p += 188)
            nulls = at + p + 188 <= bytes.size() && bytes[at + p] == 0x47 && (bytes[at + p + 1] & 0x1F) == 0x1F &&
                    bytes[at + p + 2] == 0xFF;
        if (!nulls)
            continue;
        std::copy(table.begin(), table.end(), bytes.begin() + long(at));
        // Sets the earliest offset for the next copy, not its exact place. With 512 * 1024 the
        // next candidate is 2789 packets on (524332 bytes), or later if no null run starts there.
        next = at + every;
    }
    return bytes;
}

// The arguments go to ffmpeg; the two kinds go only into the private table that the test builds
// for the second copy of the recording.
struct RecordingCase {
    const char* name;
    std::string arguments;
    uint32_t videoKind, audioKind;
};

// The stream ids fix the PIDs at 0x100 and 0x101, which the private tables name. The mux rate of 3
// Mbit/s lies well above what the streams need, so the muxer fills up with null packets, the room
// WithPrivateTable depends on. A group of 25 pictures at 25 per second repeats the video headers
// about once a second, so a scan that starts inside the file still meets them.
std::string Source(const std::string& video, const std::string& audio)
{
    return "-f lavfi -i testsrc=size=352x288:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 6 -ac 2 " +
           video + " -g 25 " + audio + " -streamid 0:0x100 -streamid 1:0x101 -muxrate 3000000 -f mpegts";
}

// The last case encodes plain AAC, but the latm flag changes how it is carried, so it is listed as
// kind 11 instead of 12 and ffprobe is expected to name it aac_latm.
const RecordingCase kCases[] = {
    {"mpeg2_mp2", Source("-c:v mpeg2video -b:v 1M", "-c:a mp2 -b:a 192k"), 0, 1},
    {"h264_aac", Source("-c:v libx264 -preset ultrafast -b:v 1M", "-c:a aac -b:a 128k"), 13, 12},
    {"h264_ac3", Source("-c:v libx264 -preset ultrafast -b:v 1M", "-c:a ac3 -b:a 192k"), 13, 6},
    {"h264_eac3", Source("-c:v libx264 -preset ultrafast -b:v 1M", "-c:a eac3 -b:a 192k"), 13, 20},
    {"mpeg4_latm", Source("-c:v mpeg4 -b:v 1M", "-c:a aac -b:a 128k -mpegts_flags latm"), 10, 11},
};

class QSXFileInfoOracleTest : public ::testing::TestWithParam<RecordingCase> {};

TEST_P(QSXFileInfoOracleTest, AgreesWithFFProbe)
{
    if (!mediatest::HaveTool("ffmpeg") || !mediatest::HaveTool("ffprobe"))
        GTEST_SKIP() << "needs ffmpeg and ffprobe";
    const RecordingCase& c = GetParam();
    mediatest::FixtureFolder folder;
    const auto plain = folder.Make("plain.ts", c.arguments);
    // Six seconds at 3 Mbit/s make about 2.25 million bytes, so a smaller result means that the
    // recording failed or was cut short.
    ASSERT_GT(plain.size(), 1000000u);
    const auto section = PrivateTable({{c.videoKind, 0x100, 0}, {c.audioKind, 0x101, L3("eng")}});
    TempFolder own;
    const std::string withTable = own.Write("table.ts", WithPrivateTable(plain, section, 512 * 1024));
    // The same recording is scanned twice, and apart from the language both scans must give the
    // same answers: the first has only the PMT to go by, the second also the private table.
    for (const std::string& path : {folder.Path("plain.ts"), withTable}) {
        SCOPED_TRACE(path);
        const std::vector<ProbeStream> expected = FFProbeStreams(path);
        ASSERT_EQ(expected.size(), 2u);
        QSXFileInfo info(TFSSpec(path.c_str()));
        QSXScanResult r;
        info.Scan(r, -1);
        ASSERT_EQ(r.videoCount, 1);
        ASSERT_EQ(r.audioCount, 1);
        for (const ProbeStream& s : expected) {
            SCOPED_TRACE(s.codec);
            if (s.type == "video") {
                EXPECT_EQ(r.video[0].PID, s.pid);
                EXPECT_EQ(r.video[0].fourcc, FourCCOf(s.codec));
                EXPECT_EQ(r.video[0].width, s.width);
                EXPECT_EQ(r.video[0].height, s.height);
                // The frame rate is compared only where ffprobe calls the stream progressive. The
                // tolerance of 0.01 absorbs rounding but still separates 29.97 from 30.
                if (s.fieldOrder == "progressive") {
                    EXPECT_NEAR(r.video[0].frameRate, s.frameRate, 0.01);
                }
            } else {
                EXPECT_EQ(r.audio[0].PID, s.pid);
                EXPECT_EQ(r.audio[0].fourcc, FourCCOf(s.codec));
                EXPECT_EQ(r.audio[0].channels, s.channels);
                EXPECT_EQ(r.audio[0].sampleRate, s.sampleRate);
            }
        }
        // The language comes from the private table entry. A stream found through the PMT alone
        // reports 0.
        if (path == withTable) {
            EXPECT_NE(r.audio[0].language, 0u);
        } else {
            EXPECT_EQ(r.audio[0].language, 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, QSXFileInfoOracleTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}   // namespace

namespace {

TEST(QSXFileInfoOracleDTSTest, FoundOnlyThroughThePrivateTable)
{
    if (!mediatest::HaveTool("ffmpeg") || !mediatest::HaveTool("ffprobe"))
        GTEST_SKIP() << "needs ffmpeg and ffprobe";
    mediatest::FixtureFolder folder;
    // ffmpeg gives DTS stream_type 0x82 without descriptors, which the PMT does not classify.
    const auto plain = folder.Make("dts.ts", Source("-c:v mpeg2video -b:v 1M", "-c:a dca -strict -2 -b:a 768k"));
    ASSERT_GT(plain.size(), 1000000u);
    TempFolder own;
    const std::string withTable =
        own.Write("table.ts", WithPrivateTable(plain, PrivateTable({{0, 0x100, 0}, {7, 0x101, L3("fra")}}), 512 * 1024));
    // The run without the table shows that the audio PID stays unreported although its packets are
    // in the file; the run with it must find the same packets as DTS.
    for (const bool table : {false, true}) {
        SCOPED_TRACE(table ? "with the private table" : "PMT only");
        const std::string path = table ? withTable : folder.Path("dts.ts");
        QSXFileInfo info(TFSSpec(path.c_str()));
        QSXScanResult r;
        info.Scan(r, -1);
        EXPECT_EQ(r.videoCount, 1);
        if (!table) {
            EXPECT_EQ(r.audioCount, 0);
            EXPECT_EQ(r.audio[0].PID, -1);
            continue;
        }
        ASSERT_EQ(r.audioCount, 1);
        const auto expected = FFProbeStreams(path);
        ASSERT_EQ(expected.size(), 2u);
        // The order of ffprobe's streams is not assumed. Should neither entry be audio, the second
        // is taken and the codec check below fails.
        const ProbeStream& a = expected[0].type == "audio" ? expected[0] : expected[1];
        EXPECT_EQ(a.codec, "dts");
        EXPECT_EQ(r.audio[0].fourcc, FourCC("dts "));
        EXPECT_EQ(r.audio[0].PID, a.pid);
        EXPECT_EQ(r.audio[0].streamId, 0x88);
        EXPECT_EQ(r.audio[0].channels, a.channels);
        EXPECT_EQ(r.audio[0].sampleRate, a.sampleRate);
    }
}

}   // namespace

namespace {

TEST(QSXFileInfoOracleTwoVideosTest, BothFoundLargerFirst)
{
    if (!mediatest::HaveTool("ffmpeg") || !mediatest::HaveTool("ffprobe"))
        GTEST_SKIP() << "needs ffmpeg and ffprobe";
    struct Case {
        const char* first;
        const char* second;
    };
    // In the first two cases one picture is larger in both directions, listed second and then
    // first. In the third each is larger in one direction only, so either order passes.
    const Case cases[] = {{"720x576", "1920x1080"}, {"1920x1080", "720x576"}, {"720x1080", "1920x576"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " and " + c.second);
        mediatest::FixtureFolder folder;
        const auto plain = folder.Make(
            "two.ts", std::string("-f lavfi -i testsrc=size=") + c.first + ":rate=25 -f lavfi -i testsrc=size=" + c.second +
                          ":rate=25 -f lavfi -i sine=sample_rate=48000 -t 4 -map 0 -map 1 -map 2 -c:v libx264 -preset "
                          "ultrafast -g 25 -b:v 1M -c:a ac3 -ac 2 -streamid 0:0x100 -streamid 1:0x101 -streamid 2:0x102 "
                          "-muxrate 6000000 -f mpegts");
        ASSERT_GT(plain.size(), 1000000u);
        TempFolder own;
        // Without the table only one video would be expected, so both are listed; 0x102 is not.
        const std::string path =
            own.Write("table.ts", WithPrivateTable(plain, PrivateTable({{13, 0x100, 0}, {13, 0x101, 0}, {6, 0x105, L3("eng")}}),
                                                   256 * 1024));
        const auto expected = FFProbeStreams(path);
        QSXFileInfo info(TFSSpec(path.c_str()));
        QSXScanResult r;
        // The table names 0x105, which the recording does not contain, while the real audio PID
        // 0x102 is known only from the PMT.
        info.Scan(r, -1);
        ASSERT_EQ(r.videoCount, 2);
        // Results are paired with ffprobe's streams by PID, because their order depends on which
        // video was found first and on the swap.
        for (int i = 0; i < 2; i++)
            for (const ProbeStream& s : expected)
                if (s.pid == r.video[i].PID) {
                    EXPECT_EQ(r.video[i].width, s.width);
                    EXPECT_EQ(r.video[i].height, s.height);
                }
        EXPECT_NE(r.video[0].PID, r.video[1].PID);
        // Whichever was found first, a second one larger in both directions is not left second.
        EXPECT_FALSE(r.video[1].width > r.video[0].width && r.video[1].height > r.video[0].height);
        // Found through the PMT, the audio stream has no entry in the table: no language.
        ASSERT_EQ(r.audioCount, 1);
        EXPECT_EQ(r.audio[0].PID, 0x102);
        EXPECT_EQ(r.audio[0].language, 0u);
    }
}

}   // namespace
