// The scan over transport streams written by hand: the private table and PMT paths, the stop of pass 2,
// the window, the swap of a larger second video, the cases kept without resynchronisation.
#include "ts/prober/QSXFileInfo.h"

#include "QSXProbeTestSupport.h"
#include "QSXScanTestSupport.h"
#include "QSXStreamFixtures.h"

#include "qtutils/support/UQTUtilsLanguage.h"

#include <MacTypes.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace scantest;
using probetest::BitWriter;
using probetest::FrameRun;

// DTS core, 5.1 at 48 kHz, 1006-byte frames.
std::vector<uint8_t> DTSCore()
{
    BitWriter w;
    // The 14-bit field holds the frame length less one: 1005 stands for the 1006 bytes that
    // FrameRun is given below. The two must change together.
    w.Put(32, 0x7FFE8001).Put(1, 1).Put(5, 31).Put(1, 0).Put(7, 15).Put(14, 1005).Put(6, 9);
    // Rate code 13 is 48 kHz. Channel arrangement 9 from the line above has five full channels,
    // and the 2-bit low-frequency field set to 1 adds the sixth, hence the 6 channels expected in
    // DTSOnPrivateStreamOne.
    w.Put(4, 13).Put(5, 24).Put(10, 0).Put(2, 1).Put(9, 0).Put(32, 0);
    return FrameRun(w.Take(), 1006, 30);
}

// Expected languages go through the library's own conversion from three letters to two, so the
// tests compare with what the scan should report and not with the code stored in the table.
uint32_t Language(const char (&s)[4]) { return UQTUtils::ISO639_2ToISO639_1(L3(s)); }

// Builds a new QSXFileInfo for each call, so nothing learnt in one scan reaches the next.
// SecondScanKeepsTheFirstScansClassification needs the opposite and holds on to its object.
QSXScanResult ScanFile(const std::string& path, int64_t offset = -1)
{
    QSXFileInfo info(TFSSpec(path.c_str()));
    QSXScanResult result;
    info.Scan(result, offset);
    return result;
}

// Looks at the slots as well as the counts: an unused slot has PID -1, so a stream written without
// being counted would show up here.
void ExpectEmpty(const QSXScanResult& r)
{
    EXPECT_EQ(r.videoCount, 0);
    EXPECT_EQ(r.audioCount, 0);
    for (const auto& v : r.video)
        EXPECT_EQ(v.PID, -1);
    for (const auto& a : r.audio)
        EXPECT_EQ(a.PID, -1);
}

// Each entry is a kind, a PID and a language. The kind 2 entry is the one expected back as the
// teletext PID, and ThreeStreams writes no packets for it.
const std::vector<ListEntry> kList = {
    {0, 0x100, 0}, {6, 0x101, L3("deu")}, {6, 0x102, L3("eng")}, {2, 0x103, L3("deu")}};

Mux ThreeStreams(const std::vector<uint8_t>& table)
{
    Mux mux;
    mux.streams = {PESPackets(0x100, 0xE0, MPEG2Video(720, 576), 3000), PESPackets(0x101, 0xBD, AC3Stereo(), 2048),
                   PESPackets(0x102, 0xBD, AC3Surround(), 3584)};
    mux.tablePackets = table;
    mux.tableEvery = 500;
    return mux;
}

TEST(QSXFileInfoTest, PrivateTableOverThreePackets)
{
    TempFolder folder;
    const auto section = PrivateTable(kList, 300, 0x0401);
    // A first packet holds 183 section bytes, since 4 of its 188 go to the header and 1 to the
    // pointer field; a later one holds 184. Two packets therefore end at 367 bytes and three at
    // 551, and the size must lie between.
    ASSERT_GT(section.size(), 183u + 184u);   // three packets
    ASSERT_LE(section.size(), 183u + 2 * 184u);
    // The second round also sets the start indicator on the table's second packet. Both rounds
    // must give the same result and read the same amount.
    for (bool startOnSecond : {false, true}) {
        SCOPED_TRACE(startOnSecond ? "start indicator on the second packet" : "plain");
        const auto table = SectionPackets(0x1FFE, section, startOnSecond);
        ASSERT_EQ(table.size(), 3u * 188);
        const auto bytes = ThreeStreams(table).Build(30000);
        const std::string path = folder.Write("private.ts", bytes);

        // Pass 1 ends in the read that completes the first table in the window, pass 2 after its first read.
        const QSXWindowRange window = QSXScanWindow(int64_t(bytes.size()), -1);
        int64_t tableEnd = window.start;
        // The second byte 0x5F is the start indicator 0x40 plus the high PID bits 0x1F, and 0xFE
        // completes PID 0x1FFE. Steps of 188 are enough because the window starts on a packet
        // boundary.
        while (!(bytes[size_t(tableEnd) + 1] == 0x5F && bytes[size_t(tableEnd) + 2] == 0xFE))   // 0x1FFE, start
            tableEnd += 188;
        tableEnd += 3 * 188;
        // Rounds up to whole reads: a table that ends one byte into the second read costs two.
        const int64_t pass1Reads = (tableEnd - window.start + kQSXScanReadSize - 1) / kQSXScanReadSize;

        const int64_t before = ReadBytes();
        const QSXScanResult r = ScanFile(path);
        const int64_t read = ReadBytes() - before;
        // The extra read is the single one that pass 2 needs. The upper limit leaves less than
        // 4096 bytes for other reading in between, so one more scan read of at least that size
        // would fail the test.
        EXPECT_GE(read, (pass1Reads + 1) * kQSXScanReadSize);
        EXPECT_LT(read, (pass1Reads + 1) * kQSXScanReadSize + 4096);

        ASSERT_EQ(r.videoCount, 1);
        EXPECT_EQ(r.video[0].fourcc, FourCC("mpv "));
        EXPECT_EQ(r.video[0].PID, 0x100);
        EXPECT_EQ(r.video[0].streamId, 0xE0);
        EXPECT_EQ(r.video[0].width, 720);
        EXPECT_EQ(r.video[0].height, 576);
        EXPECT_DOUBLE_EQ(r.video[0].frameRate, 25.0);
        EXPECT_EQ(r.video[1].PID, -1);
        ASSERT_EQ(r.audioCount, 2);
        // In the order their 4096 bytes were complete.
        const int stereo = r.audio[0].PID == 0x101 ? 0 : 1;
        EXPECT_EQ(r.audio[stereo].PID, 0x101);
        EXPECT_EQ(r.audio[1 - stereo].PID, 0x102);
        for (const auto& a : {r.audio[0], r.audio[1]}) {
            EXPECT_EQ(a.fourcc, FourCC("ac-3"));
            // This is not the id in the PES header: both AC-3 streams are carried with 0xBD and
            // reported with 0x80.
            EXPECT_EQ(a.streamId, 0x80);
            EXPECT_EQ(a.sampleRate, 48000);
        }
        EXPECT_EQ(r.audio[stereo].channels, 2);
        EXPECT_EQ(r.audio[1 - stereo].channels, 6);
        EXPECT_EQ(r.audio[stereo].language, Language("deu"));
        EXPECT_EQ(r.audio[1 - stereo].language, Language("eng"));
        // Without this, a conversion that gave the same value for both codes would let exchanged
        // languages pass the two checks above.
        EXPECT_NE(Language("deu"), Language("eng"));
        EXPECT_EQ(r.audio[2].PID, -1);
        // Taken from the table entry alone, as no packet of this PID is in the file.
        EXPECT_EQ(r.teletextPID, 0x103);
        EXPECT_EQ(r.privateContentFlag, 1);
    }
}

TEST(QSXFileInfoTest, ContentFlag)
{
    TempFolder folder;
    // In both positive cases the second lowest byte is 4 and the lowest is not zero. 0x0400 fails
    // on the lowest byte, 0x0501 and 0x0001 on the second; 0xFF04FF shows that the bits above do
    // not matter.
    const struct {
        uint32_t flags;
        uint8_t expected;
    } cases[] = {{0x0401, 1}, {0xFF04FF, 1}, {0x0400, 0}, {0x0501, 0}, {0x0001, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        Mux mux;
        mux.tablePackets = SectionPackets(0x1FFE, PrivateTable({}, 0, c.flags));
        mux.tableEvery = 100;
        const QSXScanResult r = ScanFile(folder.Write("flags.ts", mux.Build(3000)));
        EXPECT_EQ(r.privateContentFlag, c.expected);
        EXPECT_EQ(r.teletextPID, -1);
    }
}

TEST(QSXFileInfoTest, DTSOnPrivateStreamOne)
{
    TempFolder folder;
    Mux mux;
    mux.streams = {PESPackets(0x100, 0xE0, MPEG2Video(720, 576), 3000), PESPackets(0x104, 0xBD, DTSCore(), 2012)};
    // The file holds no PMT of its own making here, so the kinds 0 and 7 in this list are what
    // tells the scan how to probe the two PIDs.
    mux.tablePackets = SectionPackets(0x1FFE, PrivateTable({{0, 0x100, 0}, {7, 0x104, L3("fra")}}));
    mux.tableEvery = 400;
    const QSXScanResult r = ScanFile(folder.Write("dts.ts", mux.Build(20000)));
    ASSERT_EQ(r.audioCount, 1);
    EXPECT_EQ(r.audio[0].fourcc, FourCC("dts "));
    EXPECT_EQ(r.audio[0].PID, 0x104);
    EXPECT_EQ(r.audio[0].streamId, 0x88);
    EXPECT_EQ(r.audio[0].channels, 6);
    EXPECT_EQ(r.audio[0].language, Language("fra"));
    EXPECT_EQ(r.videoCount, 1);
}

// The DVB AC-3 descriptor: tag 0x6A, one byte of content, no optional fields. Stream type 0x06
// only says private data, so this descriptor is what marks the PID as AC-3.
std::vector<uint8_t> AC3Descriptor() { return {0x6A, 1, 0x00}; }

TEST(QSXFileInfoTest, ClassificationFromThePMT)
{
    TempFolder folder;
    struct Case {
        const char* name;
        std::vector<PMTStream> pmt;
        bool audioProbes;   // the audio PID carries AC-3 rather than junk
        int videoCount, audioCount;
    };
    // The third case lists an audio PID whose content cannot be probed, so being listed is not
    // enough to be reported. The last carries good video and audio but lists neither PID, so good
    // content is not enough either.
    const std::vector<Case> cases = {
        {"mpeg-2 video and ac-3", {{0x02, 0x100, {}}, {0x06, 0x101, AC3Descriptor()}}, true, 1, 1},
        {"0x80 video promoted", {{0x80, 0x100, {}}, {0x06, 0x101, AC3Descriptor()}}, true, 1, 1},
        {"audio that never probes", {{0x02, 0x100, {}}, {0x06, 0x101, AC3Descriptor()}}, false, 1, 0},
        {"no PMT entries for the PIDs", {{0x02, 0x200, {}}}, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mux mux;
        // A run of 0x11 cannot contain the AC-3 sync word 0x0B77, so the probe has nothing to lock
        // on to.
        const std::vector<uint8_t> junk(20000, 0x11);
        mux.streams = {PESPackets(0x100, 0xE0, MPEG2Video(1280, 720), 3000),
                       PESPackets(0x101, 0xBD, c.audioProbes ? AC3Stereo() : junk, 2048)};
        mux.tablePackets = SectionPackets(0x1000, PMT(c.pmt));
        mux.tableEvery = 300;
        const QSXScanResult r = ScanFile(folder.Write("pmt.ts", mux.Build(12000)));
        EXPECT_EQ(r.videoCount, c.videoCount);
        EXPECT_EQ(r.audioCount, c.audioCount);
        if (c.videoCount) {
            EXPECT_EQ(r.video[0].PID, 0x100);
            EXPECT_EQ(r.video[0].width, 1280);
        }
        if (c.audioCount) {
            EXPECT_EQ(r.audio[0].PID, 0x101);
            EXPECT_EQ(r.audio[0].streamId, 0x80);
            EXPECT_EQ(r.audio[0].language, 0u);
        } else {
            // A candidate that fails its probe must leave the slot as it was, without PID or
            // FourCC.
            EXPECT_EQ(r.audio[0].PID, -1);
            EXPECT_EQ(r.audio[0].fourcc, 0u);
        }
        EXPECT_EQ(r.teletextPID, -1);
    }
}

TEST(QSXFileInfoTest, LargerSecondVideoMovesFirst)
{
    TempFolder folder;
    struct Case {
        uint32_t w0, h0, w1, h1;
        bool swapped;
    };
    // Only a second video larger in both width and height moves to the front. The last case has
    // equal widths, 720 and 720, so the greater height alone does not swap.
    const Case cases[] = {
        {720, 576, 1920, 1080, true}, {1920, 1080, 720, 576, false}, {720, 1080, 1920, 576, false},
        {1920, 576, 720, 1080, false}, {720, 576, 720, 1080, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w0) + "x" + std::to_string(c.h0) + " then " + std::to_string(c.w1) + "x" +
                     std::to_string(c.h1));
        Mux mux;
        // The first video's stream comes first in each round, so it is found first.
        mux.streams = {PESPackets(0x100, 0xE0, MPEG2Video(c.w0, c.h0), 3000),
                       PESPackets(0x101, 0xE1, MPEG2Video(c.w1, c.h1), 3000),
                       PESPackets(0x102, 0xBD, AC3Stereo(), 2048), PESPackets(0x104, 0xBD, AC3Surround(), 3584)};
        // 0x103 is listed but absent, so pass 2 reads the whole window and finds 0x104 through the PMT.
        mux.tablePackets = SectionPackets(0x1FFE, PrivateTable({{0, 0x100, 0}, {0, 0x101, 0}, {6, 0x102, L3("deu")},
                                                                {6, 0x103, L3("eng")}}));
        const auto pmt = SectionPackets(0x1000, PMT({{0x06, 0x104, AC3Descriptor()}}));
        // Both tables go out as one run, so wherever the private table appears the PMT follows it
        // at once.
        mux.tablePackets.insert(mux.tablePackets.end(), pmt.begin(), pmt.end());
        mux.tableEvery = 400;
        const QSXScanResult r = ScanFile(folder.Write("two.ts", mux.Build(16000)));
        ASSERT_EQ(r.videoCount, 2);
        // The index where 0x100 should end up: 1 after a swap, otherwise 0. The remaining fields
        // are checked at that index too, so a swap that moved only part of an entry would fail.
        const int first = c.swapped ? 1 : 0;
        EXPECT_EQ(r.video[first].PID, 0x100);
        EXPECT_EQ(r.video[first].width, int32_t(c.w0));
        EXPECT_EQ(r.video[first].height, int32_t(c.h0));
        EXPECT_EQ(r.video[1 - first].PID, 0x101);
        EXPECT_EQ(r.video[1 - first].streamId, 0xE1);
        EXPECT_EQ(r.video[1 - first].width, int32_t(c.w1));
        ASSERT_EQ(r.audioCount, 2);
        EXPECT_EQ(r.audio[0].PID, 0x102);
        EXPECT_EQ(r.audio[0].language, Language("deu"));
        EXPECT_EQ(r.audio[1].PID, 0x104);
        EXPECT_EQ(r.audio[1].channels, 6);
        EXPECT_EQ(r.audio[1].language, 0u);
    }
}

TEST(QSXFileInfoTest, Window)
{
    constexpr int64_t MiB = 1 << 20;
    struct Case {
        const char* name;
        int64_t size, offset, start, end;
    };
    // Starts are rounded down to a packet: a third of 10 MiB is 3495253, which becomes 18591 * 188
    // = 3495108. An offset is kept only if 16 MiB fit behind it. From 5 MiB the window would reach
    // 21 MiB in a 20 MiB file, so the start falls back to a third; from 4 MiB it just fits.
    const Case cases[] = {
        {"10 MiB from a third", 10 * MiB, -1, (10 * MiB / 3) / 188 * 188, 10 * MiB},
        {"offset inside a packet", 100 * MiB, 188 * 1000 + 5, 188 * 1000, 188 * 1000 + 16 * MiB},
        {"window would pass the end", 20 * MiB, 5 * MiB, (20 * MiB / 3) / 188 * 188, 20 * MiB},
        {"window ends at the end", 20 * MiB, 4 * MiB, 4 * MiB / 188 * 188, 4 * MiB / 188 * 188 + 16 * MiB},
        {"100 MiB from a third", 100 * MiB, -1, (100 * MiB / 3) / 188 * 188, (100 * MiB / 3) / 188 * 188 + 16 * MiB},
        {"empty file", 0, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QSXWindowRange w = QSXScanWindow(c.size, c.offset);
        EXPECT_EQ(w.start, c.start);
        EXPECT_EQ(w.end, c.end);
    }
}

TEST(QSXFileInfoTest, SparseAndMissingFilesScanWithoutError)
{
    TempFolder folder;
    const std::string path = folder.Path("sparse.ts");
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Extends the file to 100 MiB without writing data. The gap reads as zeros, so no packet in it
    // has a sync byte.
    ASSERT_EQ(ftruncate(fd, 100 << 20), 0);
    close(fd);
    for (int64_t offset : {int64_t(-1), int64_t(188 * 1000 + 5)}) {
        const int64_t before = ReadBytes();
        const QSXScanResult r = ScanFile(path, offset);
        // Zero bytes end pass 1 at its first read; pass 2 reads the window and finds nothing.
        const int64_t read = ReadBytes() - before;
        EXPECT_GE(read, kQSXScanReadSize + kQSXScanWindowSize);
        EXPECT_LT(read, kQSXScanReadSize + kQSXScanWindowSize + 4096);
        ExpectEmpty(r);
        EXPECT_EQ(r.teletextPID, -1);
    }
    // A file that cannot be opened gives the same empty result as one without streams, so a caller
    // cannot tell the two apart from it.
    ExpectEmpty(ScanFile(folder.Path("missing.ts")));
}

TEST(QSXFileInfoTest, WithoutPrivateTablePassOneReadsTheWholeWindow)
{
    TempFolder folder;
    Mux mux;   // null packets only
    const auto bytes = mux.Build(20 * 1024 * 1024 / 188);
    const std::string path = folder.Write("nulls.ts", bytes);
    const QSXWindowRange window = QSXScanWindow(int64_t(bytes.size()), 0);
    // Makes sure that the window is not cut short by the end of the file, since the byte counts
    // below assume its full size.
    ASSERT_EQ(window.end - window.start, kQSXScanWindowSize);
    const int64_t before = ReadBytes();
    ExpectEmpty(ScanFile(path, 0));
    const int64_t read = ReadBytes() - before;
    // Pass 1 looks for a table that does not come and pass 2 finds no stream, so neither ends
    // early and the window is read twice.
    EXPECT_GE(read, 2 * kQSXScanWindowSize);
    EXPECT_LT(read, 2 * kQSXScanWindowSize + 4096);
}

TEST(QSXFileInfoTest, NoResynchronisation)
{
    TempFolder folder;
    Mux mux;
    mux.streams = {PESPackets(0x100, 0xE0, MPEG2Video(720, 576), 3000), PESPackets(0x101, 0xBD, AC3Stereo(), 2048)};
    mux.tablePackets = SectionPackets(0x1000, PMT({{0x02, 0x100, {}}, {0x06, 0x101, AC3Descriptor()}}));
    mux.tableEvery = 300;
    const auto bytes = mux.Build(12000);
    {
        SCOPED_TRACE("control: the file as written");
        const QSXScanResult r = ScanFile(folder.Write("good.ts", bytes));
        EXPECT_EQ(r.videoCount, 1);
        EXPECT_EQ(r.audioCount, 1);
    }
    {
        SCOPED_TRACE("begins with a partial packet");
        // Without the first 100 bytes the next packet starts at offset 88, so each multiple of 188
        // falls 100 bytes into a packet.
        std::vector<uint8_t> shifted(bytes.begin() + 100, bytes.end());
        ExpectEmpty(ScanFile(folder.Write("partial.ts", shifted)));
    }
    {
        SCOPED_TRACE("192-byte packets");
        std::vector<uint8_t> m2ts;
        // Four bytes before each packet make a step of 192. Positions in steps of 188 then meet a
        // packet start only once in 48, first at 47 * 188 = 46 * 192 + 4.
        for (size_t at = 0; at < bytes.size(); at += 188) {
            m2ts.insert(m2ts.end(), {0, 0, 0, 0});
            m2ts.insert(m2ts.end(), bytes.begin() + long(at), bytes.begin() + long(at + 188));
        }
        ExpectEmpty(ScanFile(folder.Write("m2ts.ts", m2ts)));
    }
    {
        SCOPED_TRACE("the only PMT spans two packets");
        std::vector<PMTStream> streams = {{0x02, 0x100, {}}, {0x06, 0x101, AC3Descriptor()}};
        // A descriptor with 200 bytes of content pushes the section past the 183 bytes of a first
        // packet. The streams and their types stay those of the control, so the split is the only
        // difference that can empty the result.
        streams[0].descriptors = {0x80, 200};
        streams[0].descriptors.resize(202, 0x33);
        const auto pmt = SectionPackets(0x1000, PMT(streams));
        ASSERT_EQ(pmt.size(), 2u * 188);
        Mux split = mux;
        split.tablePackets = pmt;
        ExpectEmpty(ScanFile(folder.Write("split.ts", split.Build(12000))));
    }
}

TEST(QSXFileInfoTest, SecondScanKeepsTheFirstScansClassification)
{
    TempFolder folder;
    Mux mux;
    mux.streams = {PESPackets(0x100, 0xE0, MPEG2Video(720, 576), 3000), PESPackets(0x101, 0xBD, AC3Stereo(), 2048)};
    mux.tablePackets = SectionPackets(0x1000, PMT({{0x02, 0x100, {}}, {0x06, 0x101, AC3Descriptor()}}));
    mux.tableOnceAtStart = true;
    const std::string path = folder.Write("once.ts", mux.Build(18 * 1024 * 1024 / 188));
    constexpr int64_t kLater = 2 * 1024 * 1024;
    ExpectEmpty(ScanFile(path, kLater));   // a fresh object sees no PMT in the later window

    QSXFileInfo info(TFSSpec(path.c_str()));
    // Two separate results, so what the second scan reports cannot be left over from the first. It
    // has to come from the PIDs that info still knows.
    QSXScanResult first, second;
    info.Scan(first, 0);
    EXPECT_EQ(first.videoCount, 1);
    EXPECT_EQ(first.audioCount, 1);
    info.Scan(second, kLater);
    EXPECT_EQ(second.videoCount, 1);
    EXPECT_EQ(second.audioCount, 1);
    EXPECT_EQ(second.video[0].PID, 0x100);
    EXPECT_EQ(second.audio[0].PID, 0x101);
}

TEST(QSXFileInfoTest, VideoCodecClass)
{
    TempFolder folder;
    struct Case {
        const char* name;
        std::vector<ListEntry> list;
        bool withTable;
        int expected;
    };
    // The first video kind in the list decides: in the H.264 case teletext is passed over, 13
    // gives 5, and the later MPEG-2 entry has no effect. 2 is both the MPEG-2 answer and the
    // default for a list without video, no table or no file.
    const std::vector<Case> cases = {
        {"mpeg-2", {{6, 0x101, 0}, {0, 0x100, 0}}, true, 2},
        {"mpeg-4 visual", {{10, 0x100, 0}}, true, 4},
        {"h.264", {{2, 0x103, 0}, {13, 0x100, 0}, {0, 0x101, 0}}, true, 5},
        {"private h.264", {{31, 0x100, 0}}, true, 5},
        {"vc-1", {{17, 0x100, 0}}, true, 6},
        {"no video listed", {{6, 0x101, 0}}, true, 2},
        {"no table", {}, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No streams are added, so the answer can rest only on the table and not on picture data.
        Mux mux;
        if (c.withTable)
            mux.tablePackets = SectionPackets(0x1FFE, PrivateTable(c.list));
        mux.tableEvery = 100;
        const std::string path = folder.Write("class.ts", mux.Build(3000));
        EXPECT_EQ(QSXGetVideoCodecClass(TFSSpec(path.c_str()), -1), c.expected);
    }
    EXPECT_EQ(QSXGetVideoCodecClass(TFSSpec(folder.Path("missing.ts").c_str()), -1), 2);
}

}   // namespace
