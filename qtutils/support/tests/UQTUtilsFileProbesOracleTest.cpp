// The file probes on streams ffmpeg writes: elementary video streams of four codecs, MPEG-1 and MPEG-2
// program streams (a DVD copy with a scrambled first packet), and transport streams of both packet sizes
// behind junk bytes.

#include "qtutils/support/UQTUtilsFileProbes.h"

#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Runs on each call, which is harmless because mkdir -p accepts an existing folder. The files are
// left in place afterwards, so fixtures can be reused.
std::string Folder()
{
    const std::string dir = FixtureFolder() + "/qtutils-probes";
    std::system(("mkdir -p " + ShellQuote(dir)).c_str());
    return dir;
}

// A file that can't be opened gives an empty vector, the same as an empty file. Make and the
// delimiter check catch that through their size tests.
Bytes ReadFile(const std::string& path)
{
    Bytes b;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            b.insert(b.end(), buf, buf + n);
        std::fclose(f);
    }
    return b;
}

// Mode "wb" truncates, so nothing of a longer file from an earlier run stays behind the new bytes.
void WriteFile(const std::string& path, const Bytes& b)
{
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
}

// The trailing space matters: the codec options are appended directly to this string.
const std::string kVideo = "-f lavfi -i testsrc=size=320x240:rate=25 -t 1 ";

class UQTUtilsFileProbesOracleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running, so a machine without the tools
        // reports a skip and not a failure.
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }
    // A fixture of at least the size, made once.
    std::string Make(const std::string& name, const std::string& args, size_t atLeast)
    {
        const std::string path = Folder() + "/" + name;
        // These are EXPECT checks because GoogleTest's ASSERT macros return without a value and
        // can't be used in a function that returns a string. The path is therefore returned even
        // after a failure.
        EXPECT_TRUE(MakeFixture(path, args)) << args;
        // A fixture below the size a probe reads would be refused for its length alone and prove
        // nothing about its content.
        EXPECT_GE(ReadFile(path).size(), atLeast) << name;
        return path;
    }
};

TEST_F(UQTUtilsFileProbesOracleTest, ElementaryStreamsOfFourCodecs)
{
    const struct {
        const char* name;
        std::string args;
        OSType type;
    } kCases[] = {
        {"es.m1v", kVideo + "-c:v mpeg1video -f mpeg1video", FourCC("mpv ")},
        {"es.m2v", kVideo + "-c:v mpeg2video -f mpeg2video", FourCC("mpv ")},
        {"es.m4v", kVideo + "-c:v mpeg4 -f m4v", FourCC("mp4v")},
        {"es.h264", kVideo + "-c:v libx264 -f h264", FourCC("h264")},
        {"es-aud.h264", kVideo + "-c:v libx264 -bsf:v h264_metadata=aud=insert -f h264", FourCC("h264")},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = Make(c.name, c.args, 4096);
        OSType type = 0;
        EXPECT_TRUE(UQTUtils::IsElementaryStream(TFSSpec(path.c_str()), type));
        EXPECT_EQ(type, c.type);
        // A program stream is no elementary stream.
        bool mpeg2 = true, scrambled = true;
        EXPECT_FALSE(UQTUtils::IsMPEGPS(TFSSpec(path.c_str()), mpeg2, scrambled));
    }
    // The delimiter really comes first in the second H.264 stream.
    const Bytes aud = ReadFile(Folder() + "/es-aud.h264");
    ASSERT_GE(aud.size(), 5u);
    // Four start-code bytes come first, so index 4 is the NAL header. Its low five bits hold the
    // unit type, and 9 is the access unit delimiter.
    EXPECT_EQ(aud[4] & 0x1F, 9);

    // A VC-1 sequence header as a hand-made stream.
    Bytes vc1 = {0, 0, 1, 0x0F, 0xCA, 0x86, 0x3F, 0xF0, 0xEF, 0x88, 0x80, 0, 0, 1, 0x0E};
    // Fills the stream up to the 4096 bytes the probe needs. The filler 0x5A can't form another
    // start code.
    vc1.resize(4096, 0x5A);
    const std::string vc1Path = Folder() + "/es.vc1";
    WriteFile(vc1Path, vc1);
    OSType type = 0;
    EXPECT_TRUE(UQTUtils::IsElementaryStream(TFSSpec(vc1Path.c_str()), type));
    EXPECT_EQ(type, FourCC("WVC1"));
}

// The offset of the first audio, video or private PES packet in scan order after the first pack.
size_t FirstPES(const Bytes& b)
{
    // Starting at 1 steps over the pack at offset 0 and leaves 0 free to mean "not found". The
    // bound keeps the length bytes and the flag byte at i + 6, which the caller reads, inside the
    // buffer.
    for (size_t i = 1; i + 8 < b.size();) {
        // Pack headers (0xBA) carry no length field, so they are crossed one byte at a time until
        // the next start code with a higher code.
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1 || b[i + 3] <= 0xBA) {
            ++i;
            continue;
        }
        const uint8_t code = b[i + 3];
        if (code == 0xBD || (code >= 0xC0 && code <= 0xEF) || code == 0xFD)
            return i;
        // Six header bytes plus the big-endian length: a length of 00 0C moves on by 18 bytes.
        i += 6 + (size_t(b[i + 4]) << 8 | b[i + 5]);
    }
    return 0;
}

TEST_F(UQTUtilsFileProbesOracleTest, ProgramStreamsAndAScrambledDVDCopy)
{
    const std::string mpeg1 = Make("ps1.mpg", kVideo + "-c:v mpeg1video -f mpeg", 4096);
    const std::string mpeg2 = Make("ps2.vob",
                                   "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 1 "
                                   "-c:v mpeg2video -c:a mp2 -f vob",
                                   4096);
    // Both flags start true, so the false results below must come from the probe.
    bool isMPEG2 = true, scrambled = true;
    EXPECT_TRUE(UQTUtils::IsMPEGPS(TFSSpec(mpeg1.c_str()), isMPEG2, scrambled));
    EXPECT_FALSE(isMPEG2);
    EXPECT_FALSE(scrambled);
    EXPECT_TRUE(UQTUtils::IsMPEGPS(TFSSpec(mpeg2.c_str()), isMPEG2, scrambled));
    EXPECT_TRUE(isMPEG2);
    EXPECT_FALSE(scrambled);

    Bytes copy = ReadFile(mpeg2);
    const size_t pes = FirstPES(copy);
    ASSERT_GT(pes, 0u);
    // In an MPEG-2 PES header this byte begins with the bits 10, followed by two scrambling bits.
    // The mask checks all four: 0x80 is clear, and the 0x90 written next sets the scrambling bits
    // to 01.
    ASSERT_EQ(copy[pes + 6] & 0xF0, 0x80) << "an MPEG-2 PES header without scrambling";
    copy[pes + 6] = 0x90;
    const struct {
        const char* name;
        bool scrambled;
    } kNames[] = {{"VTS_01_1.VOB", true}, {"VTS_01_1.mpg", false}};
    // Both files hold the same bytes, so the differing scrambled flag can only come from the name.
    for (const auto& c : kNames) {
        SCOPED_TRACE(c.name);
        const std::string path = Folder() + "/" + c.name;
        WriteFile(path, copy);
        EXPECT_TRUE(UQTUtils::IsMPEGPS(TFSSpec(path.c_str()), isMPEG2, scrambled));
        EXPECT_TRUE(isMPEG2);
        EXPECT_EQ(scrambled, c.scrambled);
    }
    // The unscrambled original under the DVD name.
    const std::string clear = Folder() + "/VTS_02_1.VOB";
    WriteFile(clear, ReadFile(mpeg2));
    EXPECT_TRUE(UQTUtils::IsMPEGPS(TFSSpec(clear.c_str()), isMPEG2, scrambled));
    EXPECT_FALSE(scrambled);
}

TEST_F(UQTUtilsFileProbesOracleTest, TransportStreamsBehindJunk)
{
    const std::string ts = Make("ts.ts", kVideo + "-c:v mpeg2video -f mpegts", 8192);
    const std::string m2ts = Make("ts.m2ts", kVideo + "-c:v mpeg2video -mpegts_m2ts_mode 1 -f mpegts", 8192);
    const Bytes junk(100, 0xA5);
    for (const std::string& source : {ts, m2ts}) {
        SCOPED_TRACE(source);
        bool recording = true;
        EXPECT_TRUE(UQTUtils::IsMPEGTS(TFSSpec(source.c_str()), recording));
        EXPECT_FALSE(recording);

        Bytes behind = junk;
        const Bytes original = ReadFile(source);
        // The junk byte 0xA5 is not the sync value 0x47, so the first sync found belongs to a real
        // packet.
        behind.insert(behind.end(), original.begin(), original.end());
        const std::string behindPath = source + ".junk.ts";
        WriteFile(behindPath, behind);
        EXPECT_TRUE(UQTUtils::IsMPEGTS(TFSSpec(behindPath.c_str()), recording));

        // One corrupt sync byte in the tenth packet.
        const size_t packet = source == m2ts ? 192 : 188, sync = source == m2ts ? 4 : 0;
        // The offset is 100 + 1880 = 1980 for 188-byte packets and 100 + 4 + 1920 = 2024 for
        // 192-byte ones, whose sync follows a 4-byte prefix. Checking for 0x47 first proves that
        // the next line damages a sync byte and not payload.
        ASSERT_EQ(behind[100 + sync + 10 * packet], 0x47);
        behind[100 + sync + 10 * packet] = 0x46;
        const std::string corruptPath = source + ".corrupt.ts";
        WriteFile(corruptPath, behind);
        EXPECT_FALSE(UQTUtils::IsMPEGTS(TFSSpec(corruptPath.c_str()), recording));
    }
}

}   // namespace
