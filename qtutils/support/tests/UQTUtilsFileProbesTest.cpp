// The three file probes on small files written by the test: start-code patterns, pack headers and the
// scrambling test, transport packet sync, the recording sibling, file objects and missing files.

#include "qtutils/support/UQTUtilsFileProbes.h"

#include "foundation/CBigFile.h"
#include "foundation/LException.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Owns a uniquely named folder for one test and deletes it with all its contents when the test
// leaves scope, also after a failed ASSERT.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = ::testing::TempDir() + "qtutils_probes_XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs the string's writable buffer. On
        // failure mPath stays empty, which is what Ok() reports; each test asserts Ok() before
        // writing, as paths would otherwise start at the root.
        if (mkdtemp(pattern.data()))
            mPath = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        // The overload taking an error code is used so that a failed removal doesn't throw out of
        // the destructor.
        if (!mPath.empty())
            std::filesystem::remove_all(mPath, ignored);
    }
    std::string Write(const std::string& name, const Bytes& bytes) const
    {
        const std::string path = mPath + "/" + name;
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before the caller hands the path to a probe. A name with a subfolder
        // needs that folder to exist already.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
    // Builds the path without creating anything, which is how the tests name missing files.
    std::string Path(const std::string& name) const { return mPath + "/" + name; }
    bool Ok() const { return !mPath.empty(); }

private:
    std::string mPath;
};

// The head bytes followed by a filler byte up to the size.
Bytes Padded(Bytes head, size_t size, uint8_t filler = 0xAA)
{
    // resize would also cut a head longer than the size, so the size must be at least the head's
    // length.
    head.resize(size, filler);
    return head;
}

// Takes a plain pointer so that codes kept as strings in a table can be converted at run time.
// Exactly four characters are read.
uint32_t Code(const char* s)
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

std::string Hex(const Bytes& b)
{
    std::string s;
    // Room for two hex digits, the space and the terminator.
    char buf[4];
    for (size_t i = 0; i < b.size() && i < 12; ++i) {
        snprintf(buf, sizeof buf, "%02X ", b[i]);
        s += buf;
    }
    return s;
}

TEST(UQTUtilsFileProbesTest, ElementaryStreamStartCodes)
{
    TempFolder dir;
    ASSERT_TRUE(dir.Ok());
    // The size column probes the 4096-byte minimum from both sides. For H.264 rows the low five
    // bits of the byte after the start code give the unit type: 0x67, 0x27 and 0x07 are all 7
    // (SPS) whatever their upper bits, 0x68 is 8 (PPS) and 0x65 is 5 (a slice). A delimiter counts
    // only if an SPS follows it.
    const struct {
        Bytes head;
        size_t size;
        const char* type;   // null: not recognised
    } kCases[] = {
        {{0, 0, 1, 0xB3}, 4096, "mpv "},
        {{0, 0, 1, 0xB3}, 4095, nullptr},   // one byte short of the window read
        {{0, 0, 1, 0xB3}, 9000, "mpv "},
        {{0, 0, 1, 0xB0}, 4096, "mp4v"},
        {{0, 0, 1, 0xB5}, 4096, "mp4v"},
        {{0, 0, 1, 0x00, 0, 0, 1, 0x20}, 4096, "mp4v"},
        {{0, 0, 1, 0x00, 0, 0, 1, 0x21}, 4096, nullptr},   // the layer start code must be exactly 0x120
        {{0, 0, 1, 0x0F}, 4096, "WVC1"},
        {{0, 0, 0, 1, 0x67}, 4096, "h264"},                           // SPS, nal_ref_idc 3
        {{0, 0, 1, 0x07}, 4096, "h264"},                              // SPS after a three-byte start code
        {{0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x27}, 4096, "h264"},      // delimiter, four-byte SPS
        {{0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x67}, 4096, "h264"},         // delimiter, three-byte SPS
        {{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67}, 4096, "h264"},   // both after four-byte codes
        {{0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x68}, 4096, nullptr},        // delimiter, then a PPS
        {{0, 0, 0, 1, 0xB3}, 4096, nullptr},                          // after a leading zero only H.264 is tested
        {{0, 0, 1, 0x65}, 4096, nullptr},                             // a slice first
        {{0x47, 0x40, 0, 0x10}, 4096, nullptr},
        {{}, 0, nullptr},
    };
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(Hex(c.head) + "size " + std::to_string(c.size));
        const std::string path = dir.Write("es" + std::to_string(n++) + ".bin", Padded(c.head, c.size));
        // Starts as a value no case expects, so the 0 wanted after a refusal must be written by
        // the probe.
        OSType type = FourCC("junk");
        const bool found = UQTUtils::IsElementaryStream(TFSSpec(path.c_str()), type);
        EXPECT_EQ(found, c.type != nullptr);
        EXPECT_EQ(type, c.type ? Code(c.type) : 0u);
    }
}

// A pack header of either version followed by a system header, then the packets given.
Bytes Pack(bool mpeg2)
{
    // Returns the pack header alone; callers append the system header and packets themselves. The
    // byte after the start code tells the versions apart: 0x44 begins with the bits 01 for MPEG-2,
    // 0x21 with 0010 for MPEG-1. The headers are 14 and 12 bytes long, and the low three bits of
    // the final 0xF8 announce no stuffing bytes.
    Bytes b = {0, 0, 1, 0xBA};
    if (mpeg2)
        b.insert(b.end(), {0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8});
    else
        b.insert(b.end(), {0x21, 0, 1, 0, 1, 0x80, 0x1B, 0x91});
    return b;
}

// The two arguments must be different vectors, since inserting a vector's own range into itself is
// undefined.
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A packet of the stream id with a 16-bit length and the body.
Bytes Packet(uint8_t id, const Bytes& body)
{
    // The length is big-endian and counts the body only: 300 bytes give 01 2C. A body must stay
    // below 65536 bytes or the length wraps.
    Bytes b = {0, 0, 1, id, uint8_t(body.size() >> 8), uint8_t(body.size())};
    Append(b, body);
    return b;
}

TEST(UQTUtilsFileProbesTest, ProgramStreamPacksAndScrambling)
{
    TempFolder dir;
    ASSERT_TRUE(dir.Ok());
    const Bytes systemHeader = Packet(0xBB, Bytes(12, 0xFF));
    const Bytes padding = Packet(0xBE, Bytes(300, 0xFF));
    // Builds leading zeros, one pack and the packets, then fills with 0xFF. The total grows with
    // the zeros, so 6000 bytes always follow them and no case fails for lack of data.
    auto stream = [&](bool mpeg2, size_t zeros, std::vector<Bytes> packets) {
        Bytes b(zeros, 0);
        Append(b, Pack(mpeg2));
        for (const Bytes& p : packets)
            Append(b, p);
        return Padded(b, zeros + 6000, 0xFF);
    };
    // The two bits after the leading 10 are the scrambling control. The bodies below cover its
    // three nonzero values, 0x90 (01), 0xA0 (10) and 0xB0 (11), against the clear 0x80 (00), and
    // spread them over video, audio, private and extended stream ids.
    const Bytes scrambledVideo = Packet(0xE0, {0x90, 0x80, 0x05, 0x21, 0, 1, 0, 1});
    const Bytes clearVideo = Packet(0xE0, {0x80, 0x80, 0x05, 0x21, 0, 1, 0, 1});
    const Bytes scrambledAudio = Packet(0xC0, {0xA0, 0, 0});
    const Bytes scrambledPrivate = Packet(0xBD, {0xB0, 0, 0});
    const Bytes scrambledExtended = Packet(0xFD, {0x90, 0, 0});
    const Bytes mpeg1Video = Packet(0xE0, {0x0F, 0x21, 0, 1, 0, 1});   // no MPEG-2 header flags

    // The scrambled flag needs three things at once: an MPEG-2 pack, a VOB, AOB or EVO name in
    // either case, and scrambling bits in the first stream packet. System headers and padding are
    // passed over, but a clear packet or one with MPEG-1 flags settles the answer, even with a
    // scrambled one behind it. In the rows not found, both flags must come back false.
    const struct {
        const char* what;
        const char* name;
        Bytes bytes;
        bool found, mpeg2, scrambled;
    } kCases[] = {
        {"MPEG-1", "a.mpg", stream(false, 0, {systemHeader, clearVideo}), true, false, false},
        {"MPEG-1 named VOB", "a.VOB", stream(false, 0, {systemHeader, scrambledVideo}), true, false, false},
        {"MPEG-2", "a.mpg", stream(true, 0, {systemHeader, clearVideo}), true, true, false},
        {"2048 leading zeros", "a.mpg", stream(true, 2048, {systemHeader}), true, true, false},
        {"9000 leading zeros", "a.mpg", stream(false, 9000, {systemHeader}), true, false, false},
        {"a second pack first", "a.mpg", stream(true, 0, {Pack(true), systemHeader}), false, false, false},
        {"nothing after the pack", "a.mpg", Padded(Pack(true), 4096, 0xFF), false, false, false},
        {"no pack", "a.mpg", Padded(systemHeader, 8192, 0xFF), false, false, false},
        {"4095 bytes", "a.mpg", Padded(Pack(true), 4095, 0xFF), false, false, false},
        {"zeros only", "a.mpg", Bytes(20000, 0), false, false, false},
        {"too little after the zeros", "a.mpg", Padded(Bytes(5000, 0), 5000 + 4095, 0xFF), false, false, false},
        {"scrambled video", "VTS_01_1.VOB", stream(true, 0, {systemHeader, scrambledVideo}), true, true, true},
        {"scrambled, lower case", "x.vob", stream(true, 0, {systemHeader, scrambledVideo}), true, true, true},
        {"scrambled audio", "x.AOB", stream(true, 0, {systemHeader, padding, scrambledAudio}), true, true, true},
        {"scrambled private", "x.evo", stream(true, 0, {scrambledPrivate}), true, true, true},
        {"scrambled extended", "x.EVO", stream(true, 0, {scrambledExtended}), true, true, true},
        {"clear first packet", "x.VOB", stream(true, 0, {systemHeader, clearVideo, scrambledVideo}), true, true, false},
        {"MPEG-1 flags first", "x.VOB", stream(true, 0, {mpeg1Video, scrambledVideo}), true, true, false},
        {"scrambled but named .mpg", "VTS_01_1.mpg", stream(true, 0, {systemHeader, scrambledVideo}), true, true,
         false},
    };
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string sub = "ps" + std::to_string(n++);
        // The file name is part of what is tested and repeats between cases, so each case gets its
        // own folder instead of a numbered name.
        std::filesystem::create_directory(dir.Path(sub));
        const std::string path = dir.Write(sub + "/" + c.name, c.bytes);
        bool mpeg2 = true, scrambled = true;
        EXPECT_EQ(UQTUtils::IsMPEGPS(TFSSpec(path.c_str()), mpeg2, scrambled), c.found);
        EXPECT_EQ(mpeg2, c.mpeg2);
        EXPECT_EQ(scrambled, c.scrambled);
    }
}

// Transport packets of the given size (188, or 192 with a 4-byte prefix) behind some junk bytes.
Bytes Transport(int packetSize, size_t junk, size_t total)
{
    Bytes b(junk, 0x11);
    // Whole packets are added until the total is reached or passed; the resize below then cuts the
    // last one, so a file may end in a partial packet as a real capture can.
    while (b.size() < total) {
        Bytes packet(size_t(packetSize), 0x33);
        packet[packetSize == 192 ? 4 : 0] = 0x47;
        Append(b, packet);
    }
    b.resize(total);
    return b;
}

TEST(UQTUtilsFileProbesTest, TransportStreamSync)
{
    TempFolder dir;
    ASSERT_TRUE(dir.Ok());
    Bytes corrupt = Transport(188, 0, 9000);
    // Packet 30 starts at 5640, well inside the first 8192 bytes.
    corrupt[188 * 30] = 0x46;
    Bytes corruptLast = Transport(188, 0, 8192);
    corruptLast[188 * 42] = 0x00;   // the last whole packet's sync at 7896
    Bytes corrupt192 = Transport(192, 100, 9000);
    // 100 junk bytes, the 4-byte prefix and 20 packets of 192 put this sync at 3944.
    corrupt192[100 + 4 + 192 * 20] = 0x07;
    Bytes pastTheWindow = Transport(188, 0, 8192);
    pastTheWindow[188 * 43] = 0x00;   // 8084 lies after the last packet that fits
    // The rows close in on the limits from both sides: 8192 bytes are enough and 8191 are not, a
    // first sync behind 4000 junk bytes is found and one behind 4096 is not. A single wrong sync
    // in the checked range refuses the file, with no tolerance for damage.
    const struct {
        const char* what;
        Bytes bytes;
        bool found;
    } kCases[] = {
        {"188-byte packets", Transport(188, 0, 8192), true},
        {"192-byte packets", Transport(192, 0, 8192), true},
        {"188 behind 100 junk bytes", Transport(188, 100, 9000), true},
        {"192 behind 100 junk bytes", Transport(192, 100, 9000), true},
        {"188 behind 4000 junk bytes", Transport(188, 4000, 12288), true},
        {"188 behind 4096 junk bytes", Transport(188, 4096, 12288), false},
        {"one corrupt sync byte", corrupt, false},
        {"the last packet corrupt", corruptLast, false},
        {"a corrupt 192-byte packet", corrupt192, false},
        {"a sync byte past the window", pastTheWindow, true},
        {"8191 bytes", Transport(188, 0, 8191), false},
        {"no sync", Bytes(8192, 0x47 ^ 0xFF), false},
    };
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.Write("ts" + std::to_string(n++) + ".ts", c.bytes);
        bool recording = true;
        EXPECT_EQ(UQTUtils::IsMPEGTS(TFSSpec(path.c_str()), recording), c.found);
        // No sibling file is written in this folder, so the flag must be cleared whether or not
        // the sync test succeeds.
        EXPECT_FALSE(recording);
    }
}

TEST(UQTUtilsFileProbesTest, RecordingSiblingOfMpgNames)
{
    TempFolder dir;
    ASSERT_TRUE(dir.Ok());
    const Bytes ts = Transport(188, 0, 8192);
    const Bytes notTs(100, 0);
    // The sibling shares the base name of the Rec files. The cases expect the flag for .mpg in
    // either case, but not for .ts or .m2t, nor for Other.mpg, which has no sibling.
    dir.Write("Rec.quillonr", {1});
    const struct {
        const char* name;
        Bytes bytes;
        bool found, recording;
    } kCases[] = {
        {"Rec.MPG", notTs, false, true},   // flagged before and apart from the stream test
        {"Rec.mpg", ts, true, true},     {"Rec.ts", ts, true, false},
        {"Rec.m2t", ts, true, false},    {"Other.mpg", ts, true, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write(c.name, c.bytes);
        // Starts as the opposite of the expected value, so a probe that leaves the flag alone
        // fails in every row.
        bool recording = !c.recording;
        EXPECT_EQ(UQTUtils::IsMPEGTS(TFSSpec(path.c_str()), recording), c.found);
        EXPECT_EQ(recording, c.recording);
        // Rec.MPG and Rec.mpg are one file on a case-insensitive volume, so each case clears its
        // file before the next is written.
        std::filesystem::remove(path);
    }
}

TEST(UQTUtilsFileProbesTest, PassedFileObjectEndsClosedAndStaysTheCallers)
{
    TempFolder dir;
    ASSERT_TRUE(dir.Ok());
    Bytes ps;
    // Only a pack and a system header, with no stream packet to examine, so scrambled must be
    // false despite the VOB name.
    Append(ps, Pack(true));
    Append(ps, Packet(0xBB, Bytes(12, 0xFF)));
    ps = Padded(ps, 8192, 0xFF);
    const std::string psPath = dir.Write("x.VOB", ps);
    const std::string tsPath = dir.Write("x.ts", Transport(188, 0, 8192));
    const std::string esPath = dir.Write("x.m2v", Padded({0, 0, 1, 0xB3}, 4096));
    // The object's own file is read, whatever the TFSSpec names.
    const TFSSpec elsewhere(dir.Path("missing.VOB").c_str());

    CBigFile psFile(TFSSpec(psPath.c_str()));
    bool mpeg2 = false, scrambled = true;
    EXPECT_TRUE(UQTUtils::IsMPEGPS(elsewhere, mpeg2, scrambled, &psFile));
    EXPECT_TRUE(mpeg2);
    EXPECT_FALSE(scrambled);
    // The probe opens and closes the object but does not destroy it; it stays a local of this
    // test.
    EXPECT_FALSE(psFile.IsOpen());

    CBigFile tsFile(TFSSpec(tsPath.c_str()));
    bool recording = true;
    EXPECT_TRUE(UQTUtils::IsMPEGTS(TFSSpec(tsPath.c_str()), recording, &tsFile));
    EXPECT_FALSE(tsFile.IsOpen());

    CBigFile esFile(TFSSpec(esPath.c_str()));
    OSType type = 0;
    EXPECT_TRUE(UQTUtils::IsElementaryStream(TFSSpec(esPath.c_str()), type, &esFile));
    EXPECT_EQ(type, FourCC("mpv "));
    EXPECT_FALSE(esFile.IsOpen());

    // Still usable: opened again by its owner, and by a second probe.
    esFile.Open(fsRdPerm);
    EXPECT_EQ(esFile.GetSize(), 4096);
    // Closed again so that the second probe receives the object in the same state as the first
    // did.
    esFile.Close();
    EXPECT_TRUE(UQTUtils::IsElementaryStream(TFSSpec(esPath.c_str()), type, &esFile));

    // A short file is closed too.
    const std::string shortPath = dir.Write("short.ts", Bytes(100, 0x47));
    // All bytes are 0x47, so only the length of 100 can cause the refusal. This exercises the
    // early return, where the file must be closed just as after a full read.
    CBigFile shortFile(TFSSpec(shortPath.c_str()));
    EXPECT_FALSE(UQTUtils::IsMPEGTS(TFSSpec(shortPath.c_str()), recording, &shortFile));
    EXPECT_FALSE(shortFile.IsOpen());
    EXPECT_FALSE(UQTUtils::IsMPEGPS(TFSSpec(shortPath.c_str()), mpeg2, scrambled, &shortFile));
    EXPECT_FALSE(shortFile.IsOpen());
}

TEST(UQTUtilsFileProbesTest, MissingFiles)
{
    TempFolder dir;
    ASSERT_TRUE(dir.Ok());
    const TFSSpec missing(dir.Path("gone.VOB").c_str());
    bool mpeg2 = true, scrambled = true, recording = true;
    // IsMPEGPS answers a missing file with false and cleared flags, while the other two probes
    // throw. Callers must be ready for both.
    EXPECT_FALSE(UQTUtils::IsMPEGPS(missing, mpeg2, scrambled));
    EXPECT_FALSE(mpeg2);
    EXPECT_FALSE(scrambled);

    OSType type = FourCC("junk");
    // A try block instead of EXPECT_THROW, because the error code inside the exception is checked
    // as well.
    try {
        UQTUtils::IsElementaryStream(missing, type);
        ADD_FAILURE() << "no exception";
    } catch (const LException& e) {
        EXPECT_EQ(e.GetCode(), fnfErr);
    }
    // The output is cleared before the file is opened, so it holds 0 even when the call ends in an
    // exception.
    EXPECT_EQ(type, 0u);
    try {
        UQTUtils::IsMPEGTS(TFSSpec(dir.Path("gone.mpg").c_str()), recording);
        ADD_FAILURE() << "no exception";
    } catch (const LException& e) {
        EXPECT_EQ(e.GetCode(), fnfErr);
    }
    EXPECT_FALSE(recording);

    // A passed object for a missing file is opened by the probe, so IsMPEGPS throws too.
    CBigFile gone(missing);
    EXPECT_THROW(UQTUtils::IsMPEGPS(missing, mpeg2, scrambled, &gone), LException);
    EXPECT_FALSE(gone.IsOpen());
}

}   // namespace
