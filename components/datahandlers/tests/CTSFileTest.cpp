// The recording read as a program stream: packets converted byte for byte, the stream choice, which files
// qualify, positions and sizes of the virtual file, reads of odd sizes, and the writes it refuses.

#include "components/datahandlers/CTSFile.h"

#include "TSRecordingFixtures.h"
#include "foundation/LException.h"
#include "ts/prober/QSXFileInfo.h"

#include <CarbonCore/Files.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace scantest;
using namespace tsfixtures;

// A 5-byte time stamp with the given 4-bit prefix.
Bytes Stamp(UInt8 prefix, int64_t t)
{
    // The 33 bits are split 3, 15 and 15, each group followed by a marker bit of 1. With prefix 2,
    // t = 90000 gives 21 00 05 BF 21.
    return {UInt8(prefix << 4 | ((t >> 29) & 0x0E) | 1), UInt8(t >> 22), UInt8(((t >> 14) & 0xFE) | 1), UInt8(t >> 7),
            UInt8(((t << 1) & 0xFE) | 1)};
}

// An MPEG-2 PES header with PTS and, when dts >= 0, DTS.
Bytes MPEG2PES(UInt8 streamId, int64_t pts, int64_t dts)
{
    // 0x12 0x34 is a false packet length that the conversion has to overwrite. The flags 0x80 with
    // 5 header bytes announce a PTS alone, 0xC0 with 10 a PTS and a DTS.
    Bytes b = {0, 0, 1, streamId, 0x12, 0x34, 0x80, UInt8(dts >= 0 ? 0xC0 : 0x80), UInt8(dts >= 0 ? 10 : 5)};
    // The prefix has to agree with the flags: 2 for a PTS alone, 3 for a PTS followed by a DTS,
    // whose own prefix is 1.
    const Bytes p = Stamp(dts >= 0 ? 3 : 2, pts);
    b.insert(b.end(), p.begin(), p.end());
    if (dts >= 0) {
        const Bytes d = Stamp(1, dts);
        b.insert(b.end(), d.begin(), d.end());
    }
    return b;
}

// An MPEG-1 PES header with STD buffer fields, PTS and DTS.
Bytes MPEG1PES(UInt8 streamId, int64_t pts, int64_t dts)
{
    // Behind the false length come one stuffing byte and two bytes of STD buffer fields, which a
    // parser has to step over before it finds the time stamps.
    Bytes b = {0, 0, 1, streamId, 0x12, 0x34, 0xFF, 0x40, 0x20};
    const Bytes p = Stamp(3, pts), d = Stamp(1, dts);
    b.insert(b.end(), p.begin(), p.end());
    b.insert(b.end(), d.begin(), d.end());
    return b;
}

// A packet of the PID whose payload starts with head and is filled up by a counting pattern; adaptation
// adds an adaptation field of that many bytes after its length byte (-1: none).
Bytes Packet(SInt32 pid, bool start, const Bytes& head, int adaptation = -1, UInt8 control = 0)
{
    Bytes p(188, 0);
    p[0] = 0x47;
    p[1] = UInt8((start ? 0x40 : 0) | pid >> 8);
    p[2] = UInt8(pid);
    // 0x10 announces payload only, 0x30 an adaptation field and payload. A control value other
    // than 0 replaces this choice, so a test can contradict the real layout.
    p[3] = control ? control : UInt8(adaptation >= 0 ? 0x30 : 0x10);
    size_t at = 4;
    if (adaptation >= 0) {
        p[4] = UInt8(adaptation);
        // The payload follows the four header bytes, the length byte and the field: 177 gives 182
        // and leaves 6 bytes, 183 gives 188 and leaves none, and 184 gives 189, past the packet,
        // so that neither loop below writes anything.
        at = 5 + size_t(adaptation);
    }
    for (size_t i = at; i < 188; ++i)
        p[i] = UInt8(i * 7 + 3);
    // A head longer than the room left is cut at the end of the packet.
    for (size_t i = 0; i < head.size() && at + i < 188; ++i)
        p[at + i] = head[i];
    return p;
}

// Converts whole packets in memory; the file is never opened. The PES mode stays in f from call to
// call, so the order in which a test converts its packets matters. The 0xEE filling exposes bytes
// that were not written.
Bytes Convert(CTSFile& f, const Bytes& packets)
{
    Bytes blocks(packets.size() / 188 * 198, 0xEE);
    f.ConvertPackets(packets.data(), blocks.data(), SInt32(packets.size() / 188));
    return blocks;
}

// There is no range check: from + n must not exceed the size of b.
Bytes Slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + long(from), b.begin() + long(from + n)); }

class ConvertPacketsTest : public ::testing::Test {
protected:
    // The audio id 0x80 is what the prober reports for AC-3, not an id found in PES packets;
    // continuation blocks are expected to carry 0xBD for it.
    void SetUp() override { file.SetStreams({{kVideoPID, 0xE0}, {kAudioPID, 0x80}}); }
    CTSFile file{true, true};
};

TEST_F(ConvertPacketsTest, StartBlocksCarryAPackHeaderOneSecondBeforeTheDecodingTime)
{
    struct Case {
        const char* name;
        Bytes pes;
        // The SCR is the decoding time minus 90000 ticks of the 90 kHz clock: a DTS of 180000
        // gives 90000, written 44 00 16 FC 84 01 in the MPEG-2 layout and 21 00 05 BF 21 in the
        // MPEG-1 layout. Both mux rate fields hold 25200 units of 50 bytes a second. The MPEG-1
        // pack header has only 12 bytes, so two zeros fill it up to 14.
        Bytes head;   // block bytes 0 to 13
        // The PES mode the start leaves behind: 1 for an MPEG-1 header, 2 for an MPEG-2 one.
        SInt32 mode;
    } cases[] = {
        {"mpeg-2, PTS 90000 and no DTS",
         MPEG2PES(0xE0, 90000, -1),
         {0, 0, 1, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8},
         2},
        {"mpeg-2, DTS 180000 whatever the PTS",
         MPEG2PES(0xE0, 270000, 180000),
         {0, 0, 1, 0xBA, 0x44, 0x00, 0x16, 0xFC, 0x84, 0x01, 0x01, 0x89, 0xC3, 0xF8},
         2},
        {"mpeg-1, DTS 180000",
         MPEG1PES(0xE0, 270000, 180000),
         {0, 0, 1, 0xBA, 0x21, 0x00, 0x05, 0xBF, 0x21, 0x80, 0xC4, 0xE1, 0x00, 0x00},
         1},
        // SCR wraps below 0: (0 - 90000) mod 2^33.
        {"mpeg-2, PTS 0 wraps",
         MPEG2PES(0xE0, 0, -1),
         {0, 0, 1, 0xBA, 0x7F, 0xFF, 0xED, 0x03, 0x84, 0x01, 0x01, 0x89, 0xC3, 0xF8},
         2},
        // A carried DTS of 0 is the decoding time, not the PTS.
        {"mpeg-2, DTS 0 carried",
         MPEG2PES(0xE0, 180000, 0),
         {0, 0, 1, 0xBA, 0x7F, 0xFF, 0xED, 0x03, 0x84, 0x01, 0x01, 0x89, 0xC3, 0xF8},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The adaptation field must not reach the block. Without one, 184 payload bytes fill it
        // exactly; with 20 bytes the payload starts at 25, 163 bytes are left and 198 - 14 - 163 =
        // 21 zeros follow.
        for (const int adaptation : {-1, 20}) {
            const Bytes packet = Packet(kVideoPID, true, c.pes, adaptation);
            const Bytes block = Convert(file, packet);
            EXPECT_EQ(Slice(block, 0, 14), c.head);
            EXPECT_EQ(file.PESMode(), c.mode);
            const size_t offset = adaptation < 0 ? 4 : 5 + size_t(adaptation);
            const size_t length = 188 - offset;
            Bytes payload = Slice(packet, offset, length);
            // For 184 payload bytes the length becomes 184 - 6 = 178, so the false 0x1234 of the
            // helpers must be gone.
            payload[4] = UInt8((length - 6) >> 8);   // the PES length becomes what this block holds
            payload[5] = UInt8(length - 6);
            EXPECT_EQ(Slice(block, 14, length), payload);
            EXPECT_EQ(Slice(block, 14 + length, 198 - 14 - length), Bytes(198 - 14 - length, 0));
        }
    }
}

TEST_F(ConvertPacketsTest, ContinuationBlocksInTheFormOfTheLastStart)
{
    // No start packet has been converted yet at this point, so the first two blocks show the form
    // used before any start: the MPEG-2 one.
    const Bytes audio = Packet(kAudioPID, false, {});
    const Bytes video = Packet(kVideoPID, false, {}, 30);
    // MPEG-2 form: 00 00 01 s at 5, L + 3, 80 00 00.
    Bytes block = Convert(file, audio);
    // The length 187 is the 184 payload bytes plus the three header bytes 80 00 00. The five zeros
    // in front put the payload at 14, the same place as in a start block.
    EXPECT_EQ(Slice(block, 0, 14), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0xBD, 0, 187, 0x80, 0, 0}));
    EXPECT_EQ(Slice(block, 14, 184), Slice(audio, 4, 184));
    block = Convert(file, video);
    EXPECT_EQ(Slice(block, 0, 14), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0xE0, 0, 153 + 3, 0x80, 0, 0}));
    // An adaptation field of 30 bytes puts the payload at 35 and leaves 188 - 35 = 153 bytes.
    EXPECT_EQ(Slice(block, 14, 153), Slice(video, 35, 153));
    EXPECT_EQ(Slice(block, 14 + 153, 31), Bytes(31, 0));

    // An MPEG-1 start switches both PIDs to the MPEG-1 form, across calls, until an MPEG-2 start.
    Convert(file, Packet(kVideoPID, true, MPEG1PES(0xE0, 270000, 180000)));
    for (const Bytes* p : {&audio, &video}) {
        block = Convert(file, *p);
        const UInt8 s = p == &audio ? 0xBD : 0xE0;
        // In this form the header is the single byte 0x0F, so the lengths are 184 + 1 and 153 + 1,
        // and the start code moves two bytes back to keep the payload at 14.
        const UInt8 l = p == &audio ? 185 : 154;
        EXPECT_EQ(Slice(block, 0, 14), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, s, 0, l, 0x0F}));
    }
    // An audio start changes the form of the video block that follows: the mode belongs to the
    // file object, not to a PID.
    Convert(file, Packet(kAudioPID, true, MPEG2PES(0xBD, 90000, -1)));
    block = Convert(file, video);
    // Bytes 8 and 11 tell the forms apart: here they are the stream id and the first header byte,
    // while in the MPEG-1 form both are 0.
    EXPECT_EQ(block[8], 0xE0);
    EXPECT_EQ(block[11], 0x80);

    // An audio stream id above 0xAF stays in continuation blocks.
    file.SetStreams({{kVideoPID, 0xE0}, {kAudioPID, 0xC0}});
    EXPECT_EQ(Convert(file, audio)[8], 0xC0);
}

TEST_F(ConvertPacketsTest, MalformedOrForeignPacketsGiveZeroBlocks)
{
    struct Case {
        const char* name;
        // The numbers sit at the edges. An adaptation field of 177 bytes leaves 6 payload bytes,
        // too few for a start; 183 leaves none; 184 reaches one byte beyond the packet.
        Bytes packet;
    } cases[] = {
        {"another PID", Packet(0x102, true, MPEG2PES(0xE0, 90000, -1))},
        {"no payload", Packet(kVideoPID, false, {}, 183, 0x20)},
        {"no sync byte",
         [] {
             Bytes p = Packet(kVideoPID, false, {});
             // The PID is the chosen one, so the sync byte alone decides the result.
             p[0] = 0x48;
             return p;
         }()},
        {"start leaving 6 payload bytes", Packet(kVideoPID, true, MPEG2PES(0xE0, 90000, -1), 177)},
        {"start leaving no payload", Packet(kVideoPID, true, {}, 183)},
        {"adaptation field past the packet", Packet(kVideoPID, false, {}, 184)},
        {"start of a padding stream", Packet(kVideoPID, true, MPEG2PES(0xBE, 90000, -1))},
        {"start without a start code", Packet(kVideoPID, true, {0, 0, 2, 0xE0, 0, 0, 0x80, 0x80, 5})},
        {"start whose header runs past the packet", Packet(kVideoPID, true, {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 200})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer was filled with 0xEE, so a rejected packet must have its block cleared and
        // not just skipped; otherwise old buffer contents would turn up in the virtual file.
        EXPECT_EQ(Convert(file, c.packet), Bytes(198, 0));
    }
    // The shortest start that parses, 10 payload bytes, converts (after an MPEG-1 start, so the mode moves).
    Convert(file, Packet(kVideoPID, true, MPEG1PES(0xE0, 270000, 180000)));
    ASSERT_EQ(file.PESMode(), 1);
    // An adaptation field of 173 bytes puts the payload at 178 and leaves ten bytes. The PES
    // length becomes 10 - 6 = 4, and as the header announces no further bytes, 0x42 is already
    // payload.
    const Bytes ten = Convert(file, Packet(kVideoPID, true, {0, 0, 1, 0xE0, 0, 0, 0x80, 0x00, 0x00, 0x42}, 173));
    EXPECT_EQ(Slice(ten, 0, 5), (Bytes{0, 0, 1, 0xBA, 0x7F}));   // no time stamp: SCR of -1 s, wrapped
    EXPECT_EQ(Slice(ten, 14, 10), (Bytes{0, 0, 1, 0xE0, 0, 4, 0x80, 0x00, 0x00, 0x42}));
    EXPECT_EQ(file.PESMode(), 2);
}

TEST(ChooseTSStreamsTest, AudioChoiceOverTwoStreams)
{
    struct Case {
        const char* name;
        UInt32 fourcc0;
        int channels0;
        UInt32 fourcc1;
        int channels1;
        // -1 marks a missing second stream.
        SInt32 pid1;
        // In these cases MPEG audio replaces AC-3 even with fewer channels, and AC-3 with more
        // channels replaces MPEG audio. A second MPEG audio stream with the same number of
        // channels or fewer leaves the first in place.
        SInt32 chosen;
    } cases[] = {
        {"ac-3 then mpa of fewer channels", FourCC("ac-3"), 6, FourCC("mpa "), 2, 0x111, 0x111},
        {"mpa 2 then ac-3 6", FourCC("mpa "), 2, FourCC("ac-3"), 6, 0x111, 0x111},
        {"two mpa of 2", FourCC("mpa "), 2, FourCC("mpa "), 2, 0x111, 0x110},
        {"mpa 6 then mpa 2", FourCC("mpa "), 6, FourCC("mpa "), 2, 0x111, 0x110},
        {"ac-3 alone", FourCC("ac-3"), 6, 0, 0, -1, 0x110},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSXScanResult r{};
        r.video[0].PID = 0x100;
        r.video[0].streamId = 0xE0;
        r.audio[0] = {c.fourcc0, 0x110, 0xC0, c.channels0, 48000, 0, 0, 0, 0};
        r.audio[1] = {c.fourcc1, c.pid1, 0xC1, c.channels1, 48000, 0, 0, 0, 0};
        // The slots without a stream have to be marked, since the zeroed result would otherwise
        // offer PID 0.
        r.audio[2].PID = r.audio[3].PID = -1;
        const TSStreamChoices s = ChooseTSStreams(r);
        EXPECT_EQ(s.video.pid, 0x100);
        EXPECT_EQ(s.video.streamId, 0xE0);
        EXPECT_EQ(s.audio.pid, c.chosen);
        // The two slots have different ids, so this fails if the PID is taken from one slot and
        // the stream id from the other.
        EXPECT_EQ(s.audio.streamId, c.chosen == 0x110 ? 0xC0 : 0xC1);
    }
}

TEST(ChooseTSStreamsTest, AudioStreamIdIsThatOfItsPESPackets)
{
    // The prober reports private-stream-1 audio by kind: AC-3 0x80, E-AC-3 0xC0.
    struct Case {
        const char* name;
        UInt32 fourcc;
        // Only the pair of E-AC-3 and 0xC0 is changed. AAC and MPEG audio with the same 0xC0 keep
        // it, so neither the format nor the id decides alone.
        SInt32 probed, chosen;
    } cases[] = {
        {"e-ac-3 in private stream 1", FourCC("ec-3"), 0xC0, 0xBD},
        {"e-ac-3 named otherwise", FourCC("ec-3"), 0x80, 0x80},
        {"mpeg audio 0xC0", FourCC("mpa "), 0xC0, 0xC0},
        {"aac 0xC0", FourCC("aac "), 0xC0, 0xC0},
        {"ac-3", FourCC("ac-3"), 0x80, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSXScanResult r{};
        r.video[0].PID = 0x100;
        r.video[0].streamId = 0xE0;
        r.audio[0] = {c.fourcc, 0x101, c.probed, 2, 48000, 0, 0, 0, 0};
        r.audio[1].PID = r.audio[2].PID = r.audio[3].PID = -1;
        const TSStreamChoices s = ChooseTSStreams(r);
        EXPECT_EQ(s.audio.pid, 0x101);
        EXPECT_EQ(s.audio.streamId, c.chosen);
    }
}

class CTSFileTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const Bytes& bytes) { return folder.Write(name, bytes); }
    TempFolder folder;
};

TEST_F(CTSFileTest, WhichFilesAreConverted)
{
    const Bytes full = Recording(128);
    Bytes text(30000);
    // The pattern is 15 characters long, so the string's terminating null is never used.
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = UInt8("a line of text\n"[i % 15]);
    Bytes programStream = full;
    programStream[0] = 0;   // no sync byte in the first 16 packets
    // This file and the next one fix the edge of the sync check: the packet with index 15, at byte
    // 2820, must have its sync byte, while the one with index 16, at byte 3008, may lack it.
    Bytes lateSync = full;
    lateSync[15 * 188] = 0;
    Bytes afterSyncPackets = full;
    afterSyncPackets[16 * 188] = 0;   // only the first 16 are looked at
    struct Case {
        const char* name;
        Bytes bytes;
        bool converts;
    } cases[] = {
        {"128 packets with video and audio", full, true},
        {"one byte short", Slice(full, 0, full.size() - 1), false},
        {"not a multiple of 188",
         [&] {
             Bytes b = Recording(140);
             // 140 packets less 100 bytes are 26220 bytes, still more than 128 × 188 = 24064, so
             // the remainder alone has to rule this file out.
             b.resize(b.size() - 100);
             return b;
         }(),
         false},
        {"no audio PID", Recording(128, true, false), false},
        {"no video PID", Recording(128, false, true), false},
        {"program stream", programStream, false},
        {"missing sync in packet 15", lateSync, false},
        {"missing sync in packet 16", afterSyncPackets, true},
        {"text", text, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("case.ts", c.bytes);
        // The check by path and the decision taken in Open have to agree for each file.
        EXPECT_EQ(IsTSFile(TFSSpec(path.c_str())), c.converts);
        CTSFile f(TFSSpec(path.c_str()), true);
        f.Open(fsRdPerm);
        EXPECT_EQ(f.IsConverting(), c.converts);
        const SInt64 size = SInt64(c.bytes.size());
        // 128 packets are 24064 bytes and appear as 128 × 198 = 25344; a file that is not
        // converted keeps its real size.
        EXPECT_EQ(f.GetSize(), c.converts ? size / 188 * 198 : size);
        // Deciding about the conversion means reading the file, and that must not leave the
        // position moved.
        EXPECT_EQ(f.GetPosition(), 0);
        if (!c.converts) {   // raw bytes
            Bytes got(c.bytes.size());
            f.ReadAt(got.data(), SInt32(got.size()), 0);
            EXPECT_EQ(got, c.bytes);
        }
    }
    // A file that cannot be opened is an ordinary no, not an exception.
    EXPECT_FALSE(IsTSFile(TFSSpec(folder.Path("absent.ts").c_str())));
}

TEST_F(CTSFileTest, VirtualFileOfAConvertedRecording)
{
    constexpr SInt64 kPackets = 300;
    const Bytes real = Recording(size_t(kPackets));
    const std::string path = Write("rec.ts", real);
    CTSFile f(TFSSpec(path.c_str()), true);
    f.Open(fsRdPerm);
    ASSERT_TRUE(f.IsConverting());
    EXPECT_EQ(f.Streams().video.pid, kVideoPID);
    EXPECT_EQ(f.Streams().audio.pid, kAudioPID);
    // The id as probed; the blocks themselves carry 0xBD for it, as checked below.
    EXPECT_EQ(f.Streams().audio.streamId, 0x80);
    const SInt64 v = kPackets * 198;
    ASSERT_EQ(f.GetSize(), v);

    Bytes whole(static_cast<size_t>(v));
    // ReadAt returns the position behind the bytes read, not their number. The two agree here only
    // because the read starts at 0.
    EXPECT_EQ(f.ReadAt(whole.data(), SInt32(v), 0), v);
    EXPECT_EQ(f.GetPosition(), v);
    // Every block of the two streams carries its packet's payload at 14; the rest are zero.
    size_t converted = 0;
    for (size_t i = 0; i < size_t(kPackets); ++i) {
        const UInt8* p = real.data() + i * 188;
        const Bytes block = Slice(whole, i * 198, 198);
        const SInt32 pid = SInt32(p[1] & 0x1F) << 8 | p[2];
        if (pid != kVideoPID && pid != kAudioPID) {
            EXPECT_EQ(block, Bytes(198, 0)) << i;
            continue;
        }
        // Bit 0x20 announces an adaptation field, whose length byte at 4 does not count itself.
        const size_t offset = (p[3] & 0x20) ? 5 + p[4] : 4;
        Bytes payload(p + offset, p + 188);
        // Only packets that start a PES packet get a pack header, and only they have the length in
        // bytes 4 and 5 of their payload rewritten.
        if (p[1] & 0x40) {
            EXPECT_EQ(Slice(block, 0, 4), (Bytes{0, 0, 1, 0xBA})) << i;
            payload[4] = UInt8((payload.size() - 6) >> 8);
            payload[5] = UInt8(payload.size() - 6);
        } else {
            // Byte 8 holds the stream id in the MPEG-2 form only, so this also expects that form
            // for all continuation blocks of the recording.
            EXPECT_EQ(block[8], pid == kVideoPID ? 0xE0 : 0xBD) << i;
        }
        EXPECT_EQ(Slice(block, 14, payload.size()), payload) << i;
        ++converted;
    }
    // Without a lower bound the loop would pass on a recording made up of foreign packets and zero
    // blocks.
    EXPECT_GT(converted, size_t(kPackets) / 2);

    // Reads of odd sizes at odd positions, across batch and block edges, give the same bytes.
    std::mt19937 random(7);
    // The fixed seed gives the same reads on each run. Jumping about is compatible with equal
    // bytes because the continuation blocks here all have the MPEG-2 form, so the mode left by an
    // earlier read does not alter them.
    for (int n = 0; n < 200; ++n) {
        const SInt64 at = SInt64(random() % size_t(v));
        const SInt32 count = SInt32(std::min<SInt64>(v - at, SInt64(random() % 60000)));
        // The extra byte is a guard behind the requested range; it also keeps the buffer from
        // being empty when count is 0.
        Bytes got(size_t(count) + 1, 0xEE);
        ASSERT_EQ(f.ReadAt(got.data(), count, at), at + count);
        EXPECT_EQ(got.back(), 0xEE) << "written past the count";
        got.pop_back();
        ASSERT_EQ(got, Slice(whole, size_t(at), size_t(count))) << at << " " << count;
    }
    Bytes small(300);
    // Bytes 100 to 399 take in the end of block 0, all of block 1 and the first four bytes of
    // block 2, so a cut block at both ends and a whole one between them meet in a single read.
    f.ReadAt(small.data(), 300, 100);
    EXPECT_EQ(small, Slice(whole, 100, 300));
    // Read continues from the virtual position.
    f.SetPosition(1000);
    Bytes next(500);
    // Read returns the new position, 1000 + 500.
    EXPECT_EQ(f.Read(next.data(), 500), 1500);
    EXPECT_EQ(next, Slice(whole, 1000, 500));
    EXPECT_EQ(f.GetPosition(), 1500);
    // An empty read returns the offset it was asked for but leaves the position at 1500.
    EXPECT_EQ(f.ReadAt(next.data(), 0, 7), 7);   // nothing read, no position change
    EXPECT_EQ(f.GetPosition(), 1500);

    // The edges of the virtual file.
    UInt8 last[2] = {};
    EXPECT_EQ(f.ReadAt(last, 1, v - 1), v);
    EXPECT_EQ(last[0], whole.back());
    // Gives the code of the exception, or 0 if none was thrown, so a call that succeeds where it
    // should be refused fails the comparison with paramErr.
    const auto code = [](auto&& call) {
        try {
            call();
        } catch (const LException& e) {
            return e.GetCode();
        }
        return 0;
    };
    // A read that runs over the end is refused as a whole, not shortened to the one byte that
    // exists.
    EXPECT_EQ(code([&] { f.ReadAt(last, 2, v - 1); }), paramErr);
    EXPECT_EQ(code([&] { f.ReadAt(last, 1, -1); }), paramErr);
    EXPECT_EQ(code([&] { f.SetPosition(v + 1); }), paramErr);
    EXPECT_EQ(code([&] { f.SetPosition(-1); }), paramErr);
    // The end itself is a valid position, unlike v + 1 above.
    EXPECT_EQ(f.SetPosition(v), v);
    // While the file is converting, all four ways to change it are refused, whether they name an
    // offset or use the current position.
    EXPECT_EQ(code([&] { f.WriteAt(last, 1, 0); }), paramErr);
    EXPECT_EQ(code([&] { f.Write(last, 1); }), paramErr);
    EXPECT_EQ(code([&] { f.SetSize(10); }), paramErr);
    EXPECT_EQ(code([&] { f.AllocateSize(10); }), paramErr);

    // Close forgets the conversion; the file opens again.
    f.Close();
    EXPECT_FALSE(f.IsConverting());
    EXPECT_EQ(f.Streams().video.pid, -1);
    EXPECT_EQ(f.Streams().audio.streamId, -1);
    f.Open(fsRdPerm);
    EXPECT_TRUE(f.IsConverting());
    // The second Open has to find the streams anew, since Close reset them to -1; the same size
    // shows that nothing of the first round was needed.
    EXPECT_EQ(f.GetSize(), v);
}

TEST_F(CTSFileTest, ReadWriteOpenIsNotConvertedAndWritesThrough)
{
    const std::string path = Write("rw.ts", Recording(128));
    CTSFile f(TFSSpec(path.c_str()), true);
    // The same 128 packets convert when opened read-only, so only the permission makes the
    // difference here.
    f.Open(fsRdWrPerm);
    EXPECT_FALSE(f.IsConverting());
    EXPECT_EQ(f.GetSize(), 128 * 188);
    const UInt8 bytes[3] = {1, 2, 3};
    f.WriteAt(bytes, 3, 10);
    // The new size still covers bytes 10 to 12, so the write made before it has to survive.
    f.SetSize(200);
    EXPECT_EQ(f.GetSize(), 200);
    UInt8 back[3] = {};
    f.ReadAt(back, 3, 10);
    EXPECT_EQ(std::memcmp(back, bytes, 3), 0);
    f.Close();

    // Read-only and not a recording: writes are still refused.
    f.Open(fsRdPerm);
    // The file now has 200 bytes, no multiple of 188, so it no longer qualifies and the refusal
    // below comes without any conversion.
    EXPECT_FALSE(f.IsConverting());
    EXPECT_THROW(f.WriteAt(bytes, 3, 0), LException);
}

}   // namespace
