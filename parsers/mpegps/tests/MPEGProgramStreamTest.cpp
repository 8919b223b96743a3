/*
 * Tests the pack, PES header and time-stamp functions in two ways. Headers packed bit by bit here
 * have known contents, so results, read positions and rewritten bytes are compared exactly.
 * Streams made by ffmpeg are then cut into packs, shifted in memory, written to a second file and
 * probed again, and the two sets of packet times are compared by codec name. Because the functions
 * under test rewrite their buffer in place, the tests keep a copy or build the expected bytes
 * separately.
 */
#include "parsers/mpegps/MPEGProgramStream.h"

#include "FfmpegFixtures.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using mpegpstest::Bytes;

// MSB-first bit packer for hand-made headers, independent of BitStream.
struct Bits {
    Bytes bytes;
    // Counts bits, not bytes: a new zero byte is appended whenever this reaches a multiple of
    // eight, so appending to bytes directly would put later bits in the wrong place.
    int used = 0;
    Bits& Put(uint64_t value, int n)
    {
        for (int i = n - 1; i >= 0; --i) {
            if (used % 8 == 0)
                bytes.push_back(0);
            // The first bit of a byte goes to 0x80 and the last to 0x01. For example, Put(2, 4) on
            // an empty packer leaves 0x20.
            bytes.back() |= uint8_t(((value >> i) & 1) << (7 - used % 8));
            ++used;
        }
        return *this;
    }
    // The 36-bit time-stamp layout with chosen marker bits.
    Bits& Stamp(uint64_t t, int marker = 1)
    {
        // Groups of 3, 15 and 15 time bits, with a marker after each, make 36 bits. A four-bit
        // prefix in front therefore fills exactly five bytes.
        return Put(t >> 30, 3).Put(marker, 1).Put((t >> 15) & 0x7FFF, 15).Put(marker, 1).Put(t & 0x7FFF, 15).Put(marker, 1);
    }
};

TEST(MPEGTimestampTest, ShiftWrapsAndRewritesWithMarkers)
{
    // Ten ticks below the 33-bit limit, so a shift of 20 wraps round to 10.
    const uint64_t nearWrap = (uint64_t(1) << 33) - 10;
    // Four neighbouring bits either side must survive the rewrite.
    Bits in;
    // The markers go in as 0 and are expected back as 1, which shows that a rewrite sets them.
    in.Put(0xF, 4).Stamp(nearWrap, 0).Put(0xF, 4);
    Bits expected;
    expected.Put(0xF, 4).Stamp(10, 1).Put(0xF, 4);
    Bytes buffer = in.bytes;
    BitStream stream(buffer.data(), int32_t(buffer.size()));
    stream.SkipBits(4);
    EXPECT_EQ(ReadTimestamp33(stream, 20), 10);
    // Four skipped bits plus the 36 of the stamp: the reader must end just behind the stamp even
    // though it went back to write.
    EXPECT_EQ(stream.GetBytePosition() * 8 + stream.GetBitOffset(), 40);
    EXPECT_EQ(buffer, expected.bytes);

    // Without a shift nothing is written, markers included.
    Bytes untouched = in.bytes;
    BitStream plain(untouched.data(), int32_t(untouched.size()));
    plain.SkipBits(4);
    EXPECT_EQ(ReadTimestamp33(plain, 0), int64_t(nearWrap));
    EXPECT_EQ(untouched, in.bytes);

    EXPECT_EQ(AddTimestamp33(int64_t(nearWrap), 20), 10);
    // Wrapping works downwards too: 5 - 10 is -5, which becomes 2^33 - 5.
    EXPECT_EQ(AddTimestamp33(5, -10), int64_t((uint64_t(1) << 33) - 5));
    EXPECT_EQ(AddTimestamp33(1000, 90000), 91000);
}

// MPEG-2 PES header (after start code and packet length) with the given PTS/DTS flags.
Bytes Mpeg2Pes(int ptsDts, uint64_t pts, uint64_t dts, int extraFlags = 0, int stuffing = 0)
{
    Bits b;
    const int optional = (extraFlags & 0x10) ? 3 : 0;   // only the ES rate is used here
    // Counts the bytes that follow the three fixed ones: five per time stamp, three for the ES
    // rate, then the stuffing. A PTS with an ES rate gives 5 + 3 = 8, so the payload starts at 3 +
    // 8 = 11, as the case table expects.
    const int length = (ptsDts == 2 ? 5 : ptsDts == 3 ? 10 : 0) + optional + stuffing;
    // The leading bits 10 mark the header as MPEG-2. The second byte holds the two PTS/DTS bits
    // followed by six flags, of which 0x10 announces the ES rate.
    b.Put(2, 2).Put(0, 2).Put(0, 4).Put(uint64_t(ptsDts), 2).Put(uint64_t(extraFlags), 6).Put(uint64_t(length), 8);
    if (ptsDts == 2)
        b.Put(2, 4).Stamp(pts);
    if (ptsDts == 3)
        b.Put(3, 4).Stamp(pts).Put(1, 4).Stamp(dts);
    if (optional)
        b.Put(0xFFFFFF, 24);
    for (int i = 0; i < stuffing; ++i)
        b.Put(0xFF, 8);
    b.Put(0xAB, 8);   // first payload byte
    return b.bytes;
}

TEST(MPEGPESHeaderTest, TimestampsAndPositions)
{
    struct Case {
        const char* name;
        Bytes header;
        int32_t position;
        int64_t pts, dts;
    };
    Bits mpeg1;
    // Two stuffing bytes, two STD buffer bytes and two five-byte stamps put the payload at 2 + 2 +
    // 5 + 5 = 14.
    mpeg1.Put(0xFFFF, 16).Put(1, 2).Put(0x3FFF, 14).Put(3, 4).Stamp(3003).Put(1, 4).Stamp(1).Put(0xAB, 8);
    Bits mpeg1None;
    mpeg1None.Put(0x0F, 8).Put(0xAB, 8);
    Bits mpeg1Pts;
    mpeg1Pts.Put(2, 4).Stamp(0).Put(0xAB, 8);
    // A result of 0 means that the header has no such stamp, so a real PTS of 0 must come back as
    // 1 to remain distinguishable.
    const Case cases[] = {
        {"MPEG-2 PTS", Mpeg2Pes(2, 12345, 0), 8, 12345, 0},
        {"MPEG-2 PTS 0 reads as 1", Mpeg2Pes(2, 0, 0), 8, 1, 0},
        {"MPEG-2 PTS and DTS", Mpeg2Pes(3, 9000, 6000), 13, 9000, 6000},
        {"MPEG-2 none, stuffing", Mpeg2Pes(0, 0, 0, 0, 4), 7, 0, 0},
        {"MPEG-2 PTS and ES rate", Mpeg2Pes(2, 77, 0, 0x10), 11, 77, 0},
        {"MPEG-1 stuffing, STD, PTS and DTS", mpeg1.bytes, 14, 3003, 1},
        {"MPEG-1 no time stamps", mpeg1None.bytes, 1, 0, 0},
        {"MPEG-1 PTS 0", mpeg1Pts.bytes, 5, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BitStream stream(c.header.data(), int32_t(c.header.size()));
        // Preset to a value that no case expects, so a stamp left unwritten is noticed; absent
        // stamps have to be set to 0.
        int64_t pts = -5, dts = -5;
        EXPECT_EQ(ReadPESHeader(stream, &dts, &pts, 0), c.position);
        EXPECT_EQ(pts, c.pts);
        EXPECT_EQ(dts, c.dts);
        // The returned position must index the 0xAB payload byte, which ties the expected number
        // to the header actually built.
        EXPECT_EQ(c.header[size_t(c.position)], 0xAB);
    }
    // Cut inside the DTS (MPEG-2 and MPEG-1), and inside the fixed part.
    const Bytes full = Mpeg2Pes(3, 9000, 6000);
    // The whole header is 13 bytes with the DTS in bytes 8 to 12, so cuts at 12 and 9 fall inside
    // it, while 2 falls inside the three fixed bytes.
    for (size_t cut : {size_t(12), size_t(9), size_t(2)}) {
        SCOPED_TRACE(cut);
        BitStream stream(full.data(), int32_t(cut));
        int64_t pts, dts;
        EXPECT_EQ(ReadPESHeader(stream, &dts, &pts, 0), -1);
    }
    // The DTS starts at byte 9 here, so 11 bytes leave two of its five.
    BitStream cut1(mpeg1.bytes.data(), 11);
    int64_t pts, dts;
    EXPECT_EQ(ReadPESHeader(cut1, &dts, &pts, 0), -1);
    BitStream empty(full.data(), 0);
    EXPECT_EQ(ReadPESHeader(empty, &dts, &pts, 0), -1);

    // A shift rewrites both stamps in place.
    Bytes shifted = Mpeg2Pes(3, 9000, 6000);
    BitStream s(shifted.data(), int32_t(shifted.size()));
    EXPECT_EQ(ReadPESHeader(s, &dts, &pts, 90000), 13);
    EXPECT_EQ(shifted, Mpeg2Pes(3, 99000, 96000));
}

TEST(MPEGPESHeaderTest, RewriteTimestamp)
{
    Bytes two = Mpeg2Pes(3, 9000, 6000);
    BitStream a(two.data(), int32_t(two.size()));
    // Replaces the PTS alone: the DTS of 6000 must survive, and the header without stamps below
    // must stay unchanged byte for byte.
    RewritePESTimestamp(a, 42);
    EXPECT_EQ(two, Mpeg2Pes(3, 42, 6000));
    Bytes none = Mpeg2Pes(0, 0, 0);
    const Bytes noneBefore = none;
    BitStream b(none.data(), int32_t(none.size()));
    RewritePESTimestamp(b, 42);
    EXPECT_EQ(none, noneBefore);
    Bits m1, m1Expected;
    // The stuffing byte in front has to be skipped before the MPEG-1 PTS prefix can be recognised.
    m1.Put(0xFF, 8).Put(2, 4).Stamp(7).Put(0xAB, 8);
    m1Expected.Put(0xFF, 8).Put(2, 4).Stamp(123456789).Put(0xAB, 8);
    BitStream c(m1.bytes.data(), int32_t(m1.bytes.size()));
    RewritePESTimestamp(c, 123456789);
    EXPECT_EQ(m1.bytes, m1Expected.bytes);
}

// A hand-made MPEG-2 pack: header with SCR, a 0xBD packet with a PTS, a 0xE0 packet with PTS and DTS.
Bytes HandPack(uint64_t scr, uint64_t privatePts, uint64_t videoPts, uint64_t videoDts)
{
    Bits b;
    // After the 32-bit start code come 2 + 36 + 9 + 1 + 22 + 2 + 5 + 3 = 80 bits, or ten bytes.
    // The last three bits give the stuffing count and must agree with the single 0xFF added next.
    b.Put(0x000001BA, 32).Put(1, 2).Stamp(scr).Put(0, 9).Put(1, 1).Put(25200, 22).Put(3, 2).Put(0x1F, 5).Put(1, 3);
    b.Put(0xFF, 8);   // one stuffing byte
    for (auto [id, pes] : {std::pair{0xBDu, Mpeg2Pes(2, privatePts, 0)}, std::pair{0xE0u, Mpeg2Pes(3, videoPts, videoDts)}}) {
        // The 16-bit length counts the bytes after itself: 9 for the private packet and 14 for the
        // video packet, payload byte included.
        b.Put(0x00000100 | id, 32).Put(pes.size(), 16);
        for (uint8_t byte : pes)
            b.Put(byte, 8);
    }
    return b.bytes;
}

TEST(MPEGPackTest, HandMadePackShiftsSCRAndVideoOnly)
{
    Bytes pack = HandPack(1000, 5000, 9000, 6000);
    EXPECT_EQ(ReadPackSCR(pack.data(), int32_t(pack.size())), 1000);
    // The reader expects to start behind the four-byte start code, so its positions count from
    // there: ten header bytes and one of stuffing give 11.
    BitStream header(pack.data() + 4, int32_t(pack.size()) - 4);
    // The extension starts at 7 so that the expected 0 proves it was written.
    uint32_t mux = 0, extension = 7;
    EXPECT_EQ(ReadPackHeader(header, &mux, &extension, 0), 1000);
    EXPECT_EQ(mux, 25200u);
    EXPECT_EQ(extension, 0u);
    EXPECT_EQ(header.GetBytePosition(), 11);   // after the stuffing byte
    // Success is reported as 1. The SCR and both video stamps move by 90000, while the PTS of the
    // 0xBD packet stays at 5000.
    EXPECT_EQ(ShiftPackTimestamps(pack.data(), int32_t(pack.size()), 90000), 1);
    EXPECT_EQ(pack, HandPack(91000, 5000, 99000, 96000));
    Bytes notPack = pack;
    // With another start code the buffer is not a pack: the shift returns 0 and the SCR reader -1.
    // Three bytes, too few for a start code, also give -1.
    notPack[3] = 0xBB;
    EXPECT_EQ(ShiftPackTimestamps(notPack.data(), int32_t(notPack.size()), 90000), 0);
    EXPECT_EQ(ReadPackSCR(notPack.data(), int32_t(notPack.size())), -1);
    EXPECT_EQ(ReadPackSCR(pack.data(), 3), -1);

    Bits system;
    // Length, marker, 22-bit rate bound and marker. The bound is in units of 50 bytes per second,
    // so 49950 becomes 2497500.
    system.Put(12, 16).Put(1, 1).Put(49950, 22).Put(1, 1);
    BitStream s(system.bytes.data(), int32_t(system.bytes.size()));
    uint32_t rate = 0;
    ReadSystemHeaderRateBound(s, &rate);
    EXPECT_EQ(rate, 49950u * 50);
}

TEST(MPEGPackTest, TimeConversions)
{
    struct Case {
        int64_t ticks;
        int32_t scale;
        int64_t converted;
    };
    // At scales 2997 and 2500 a frame lasts 100 units, and a started frame counts as a whole one:
    // 3003 ticks are one frame and give 100, while 3004 give 200. At scale 600 a single tick, well
    // under one unit, still rounds up to 1. The no-time value passes through unchanged.
    const Case to[] = {{3003, 2997, 100}, {3004, 2997, 200}, {90000, 1000, 1000}, {3600, 2500, 100},
                       {3601, 2500, 200}, {1, 600, 1},       {0, 600, 0},         {kMPEGNoTime, 600, kMPEGNoTime}};
    for (const Case& c : to) {
        SCOPED_TRACE(testing::Message() << c.ticks << " @ " << c.scale);
        EXPECT_EQ(Convert90kHzToTimeScale(c.ticks, c.scale), c.converted);
    }
    // Here converted is the input and ticks the expected result. At 2997, 101 units reach into a
    // second frame and give 2 * 3003 = 6006 ticks.
    const Case back[] = {{3003, 2997, 100}, {6006, 2997, 101}, {90000, 1000, 1000}, {3600, 2500, 100},
                         {150, 600, 1},     {kMPEGNoTime, 1000, kMPEGNoTime}};
    for (const Case& c : back) {
        SCOPED_TRACE(testing::Message() << c.converted << " @ " << c.scale);
        EXPECT_EQ(ConvertTimeScaleTo90kHz(c.converted, c.scale), c.ticks);
    }
    // The quotient is rounded up before the multiplication: 10 / 3 becomes 4, and 4 * 7 is 28. An
    // exact 9 / 3 stays 3 and gives 21.
    EXPECT_EQ(DivideRoundUpAndScale(10, 3, 7), 28);
    EXPECT_EQ(DivideRoundUpAndScale(9, 3, 7), 21);
    EXPECT_EQ(DivideRoundUpAndScale(0, 3, 7), 0);
}

TEST(MPEGPackTest, StreamIdExtension)
{
    // 00 00 01 FD, length, MPEG-2 flags with PTS and extension, header length, PTS, extension.
    auto packet = [](uint8_t extFlags, Bytes extension, uint8_t fieldLength, uint8_t idByte) {
        // The first 0x81 marks an MPEG-2 header; in the second, 0x80 announces a PTS and 0x01 the
        // PES extension. The last byte is a placeholder for the header length.
        Bytes b = {0, 0, 1, 0xFD, 0, 0, 0x81, 0x81, 0};
        const Bytes pts = {0x21, 0, 1, 0, 1};
        b.insert(b.end(), pts.begin(), pts.end());
        b.push_back(extFlags);
        b.insert(b.end(), extension.begin(), extension.end());
        b.push_back(fieldLength);
        b.push_back(idByte);
        // Filled in before the payload byte is added, so it covers just the optional fields. The
        // plain packet is 17 bytes long at this point and gets 8.
        b[8] = uint8_t(b.size() - 9);
        b.push_back(0xAA);   // payload
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        int32_t expected;
    };
    // A result of -1 means that the packet carries no usable id, and -2 that the data ends too
    // early. Optional parts in front of the id must be stepped over: extension flags 0x91 stand
    // for 16 private bytes and 2 P-STD bytes, hence the 18 filler bytes, and 0x41 for a length
    // byte of 3 with three bytes behind it. In 0x81 the top bit is a marker and the rest the field
    // length of 1.
    const Case cases[] = {
        {"plain", packet(0x01, {}, 0x81, 0x55), 0x55},
        {"private data and P-STD", packet(0x91, Bytes(18, 0x11), 0x81, 0x71), 0x71},
        {"pack header field", packet(0x41, {3, 9, 9, 9}, 0x81, 0x60), 0x60},
        {"field length 0", packet(0x01, {}, 0x80, 0x55), -1},
        {"top bit set", packet(0x01, {}, 0x81, 0xD5), -1},
        {"no extension flag 2", packet(0x00, {}, 0x81, 0x55), -1},
        {"not FD", [&] { Bytes b = packet(0x01, {}, 0x81, 0x55); b[3] = 0xE0; return b; }(), -1},
        {"MPEG-1 header", [&] { Bytes b = packet(0x01, {}, 0x81, 0x55); b[6] = 0x40; return b; }(), -1},
        {"no PES extension", [&] { Bytes b = packet(0x01, {}, 0x81, 0x55); b[7] = 0x80; return b; }(), -1},
        {"short", Bytes{0, 0, 1, 0xFD, 0, 0, 0x81, 0x81, 0, 0, 0}, -2},
        {"header longer than buffer", [&] { Bytes b = packet(0x01, {}, 0x81, 0x55); b[8] = 200; return b; }(), -2},
        {"pack field past end", [&] { Bytes b = packet(0x41, {3, 9, 9, 9}, 0x81, 0x60); b[15] = 100; b[8] = 0; return b; }(), -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetPESStreamIdExtension(c.bytes.data(), int32_t(c.bytes.size())), c.expected);
    }
    // Cut so that the extension field's two bytes are missing.
    const Bytes p = packet(0x01, {}, 0x81, 0x55);
    // The id is the byte at index 16, so 16 bytes stop just short of it and 17 suffice without any
    // payload.
    EXPECT_EQ(GetPESStreamIdExtension(p.data(), 16), -2);
    EXPECT_EQ(GetPESStreamIdExtension(p.data(), 17), 0x55);
}

// Pack boundaries: from each pack header through its packets, by their lengths.
std::vector<std::pair<size_t, size_t>> SplitPacks(const Bytes& s)
{
    std::vector<std::pair<size_t, size_t>> packs;
    size_t p = 0;
    // Fourteen bytes are the fixed part of an MPEG-2 pack header; requiring them keeps the read of
    // the stuffing count at offset 13 inside the buffer.
    while (p + 14 <= s.size() && s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 1 && s[p + 3] == 0xBA) {
        const size_t start = p;
        // Top bits 01 mark an MPEG-2 pack, whose header is 14 bytes plus up to seven of stuffing.
        // Otherwise the MPEG-1 length of 12 applies.
        p += (s[p + 4] >> 6) == 1 ? 14 + (s[p + 13] & 7) : 12;
        // Steps from packet to packet by the 16-bit length, stopping at the next pack header or
        // the end code. With length bytes 07 EC the step is 6 + 2028 = 2034, which after a 14-byte
        // header completes a 2048-byte pack.
        while (p + 6 <= s.size() && s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 1 && s[p + 3] != 0xBA && s[p + 3] != 0xB9)
            p += 6 + (size_t(s[p + 4]) << 8 | s[p + 5]);
        // The last packet may claim more than the file holds, so the length is limited to the
        // bytes present.
        packs.emplace_back(start, std::min(p, s.size()) - start);
        while (p < s.size() && !(p + 4 <= s.size() && s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 1 && s[p + 3] == 0xBA))
            ++p;   // an end code or padding before the next pack
    }
    return packs;
}

// codec name -> "pts,dts" per packet, as ffprobe reports them.
std::map<std::string, std::vector<std::string>> ProbePackets(const std::string& path)
{
    std::map<int, std::string> codecs;
    std::istringstream streams(
        mpegpstest::Run("ffprobe -v error -show_entries stream=index,codec_name -of csv=p=0 '" + path + "'"));
    // Reads lines such as "0,mpeg2video" into index and name. When no second comma follows, the
    // computed count is huge and substr stops at the end of the line.
    for (std::string line; std::getline(streams, line);)
        if (const size_t comma = line.find(','); comma != std::string::npos)
            codecs[std::stoi(line.substr(0, comma))] = line.substr(comma + 1, line.find(',', comma + 1) - comma - 1);
    std::map<std::string, std::vector<std::string>> packets;
    std::istringstream lines(
        mpegpstest::Run("ffprobe -v error -show_entries packet=stream_index,pts,dts -of csv=p=0 '" + path + "'"));
    for (std::string line; std::getline(lines, line);) {
        const size_t comma = line.find(',');
        // Packets are grouped by codec name, so two streams of one codec would be merged; the
        // streams made below use a different codec for each.
        packets[codecs[std::stoi(line.substr(0, comma))]].push_back(line.substr(comma + 1));
    }
    return packets;
}

std::string Shifted(const std::string& ptsDts, int64_t by)
{
    std::string out;
    std::istringstream parts(ptsDts);
    // Adds the shift to the numbers and keeps missing values: "9000,N/A" shifted by 90000 becomes
    // "99000,N/A".
    for (std::string v; std::getline(parts, v, ',');)
        out += (out.empty() ? "" : ",") + (v == "N/A" ? v : std::to_string(std::stoll(v) + by));
    return out;
}

TEST(MPEGPackTest, FfmpegStreamsShiftAndDetectPackSize)
{
    NEED_FFMPEG();
    const std::string av = "-f lavfi -i testsrc=size=352x288:rate=25:duration=2 -f lavfi -i sine=r=48000:d=2 ";
    struct Case {
        const char* name;
        std::string args;
        int32_t fromStart, fromEnd;
        std::vector<std::string> shiftedStreams, keptStreams;
    };
    // The two numbers are the expected pack sizes when searching from the start and from the end;
    // 0 means that none was found. In the VOB the AC-3 track travels in private stream packets, so
    // its times must not move.
    const Case cases[] = {
        {"a.vob", av + "-map 0 -map 1 -map 1 -c:v mpeg2video -c:a:0 mp2 -c:a:1 ac3 -f vob", 2048, 2048, {"mpeg2video", "mp2"}, {"ac3"}},
        {"a.mpg", av + "-c:v mpeg1video -c:a mp2 -f mpeg", 0, 2048, {"mpeg1video", "mp2"}, {}},
        {"a.vcd", av + "-target pal-vcd -f vcd", 2324, 2324, {"mpeg1video", "mp2"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = mpegpstest::Make(c.name, c.args);
        ASSERT_FALSE(path.empty());
        Bytes s = mpegpstest::ReadFile(path);
        EXPECT_EQ(DetectPackSize(s.data(), int32_t(s.size()), false), c.fromStart);
        EXPECT_EQ(DetectPackSize(s.data(), int32_t(s.size()), true), c.fromEnd);
        // Two thousand bytes hold less than one pack of 2048 or 2324 bytes, so no size can be
        // found.
        EXPECT_EQ(DetectPackSize(s.data(), 2000, false), 0);

        const int64_t scr = ReadPackSCR(s.data(), int32_t(s.size()));
        const auto packs = SplitPacks(s);
        // Guards the checks that follow: a splitter that stopped early would leave most packs
        // unshifted.
        ASSERT_GT(packs.size(), 10u);
        // The shift works on one pack per call, hence the loop. It edits s in place, so the SCR
        // read afterwards is the shifted one.
        for (auto [start, length] : packs)
            ASSERT_EQ(ShiftPackTimestamps(&s[start], int32_t(length), 90000), 1) << start;
        EXPECT_EQ(ReadPackSCR(s.data(), int32_t(s.size())), scr + 90000);
        const std::string copy = mpegpstest::ScratchPath(std::string("shifted-") + c.name);
        mpegpstest::WriteFile(copy, s);

        auto before = ProbePackets(path), after = ProbePackets(copy);
        for (const std::string& stream : c.shiftedStreams) {
            SCOPED_TRACE(stream);
            // Equal counts come first because packets are then compared by index.
            ASSERT_EQ(before[stream].size(), after[stream].size());
            ASSERT_FALSE(before[stream].empty());
            for (size_t i = 0; i < before[stream].size(); ++i)
                EXPECT_EQ(after[stream][i], Shifted(before[stream][i], 90000)) << i;
        }
        for (const std::string& stream : c.keptStreams) {
            ASSERT_FALSE(before[stream].empty());
            EXPECT_EQ(after[stream], before[stream]);
        }
        // Decodes the shifted copy completely. Error messages are redirected into the captured
        // output, so an empty string means that ffmpeg reported no error.
        EXPECT_EQ(mpegpstest::Run("ffmpeg -v error -i '" + copy + "' -map 0 -f null - 2>&1"), "");
    }
}

}  // namespace
