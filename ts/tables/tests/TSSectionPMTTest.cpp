/*
 * Checks the PMT parser, its stream classification and its serializer against sections assembled
 * in memory, without outside tools. Small descriptor helpers feed BuildPMT, which turns tables of
 * cases into section bytes; tests that need false lengths or exact reserved bits write the fields
 * through TSSectionBuilder or spell the bytes out. The parsed sections are then read field by
 * field, passed to GetStreams or IsAudio, or serialized and compared with the expected bytes. The
 * tests share no mutable state, so their order does not matter.
 */
#include "ts/tables/TSSectionPMT.h"

#include "ts/testing/TSSectionBuilder.h"

#include "foundation/BitStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Holds no length, so a case built from it cannot lie about one. Tests that want a false length
// write the raw bytes themselves.
struct Desc {
    uint8_t tag;
    std::vector<uint8_t> data;
};
// The descriptors are written in the order given, which matters where a later descriptor overrides
// an earlier one.
struct Stream {
    uint8_t type;
    uint16_t pid;
    std::vector<Desc> descriptors;
};

std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// The text is not forced to four characters, but a shorter one such as "AC-" is ignored by
// GetStreams.
Desc Registration(const std::string& format) { return {0x05, Text(format)}; }
// The payload is four bytes, three letters and the audio type. Without the last byte the parser
// ignores the descriptor, which one GetStreams case shows.
Desc Language(const std::string& code, uint8_t audioType = 0)
{
    auto data = Text(code);
    data.push_back(audioType);
    return {0x0A, data};
}
// One teletext entry of five bytes. Type and magazine share a byte, type in the upper five bits:
// type 2 in magazine 1 gives 2 << 3 | 1 = 0x11.
Desc Teletext(const std::string& code, uint8_t type, uint8_t magazine = 1, uint8_t page = 0)
{
    auto data = Text(code);
    data.push_back(uint8_t(type << 3 | magazine));
    data.push_back(page);
    return {0x56, data};
}
// One subtitling entry of eight bytes: three letters, then the five fixed bytes below.
Desc Subtitling(const std::string& code)
{
    auto data = Text(code);
    data.insert(data.end(), {0x10, 0x00, 0x01, 0x00, 0x02});   // subtitling_type, page ids
    return {0x59, data};
}

// Writes a well-formed section: the PCR PID, the program's descriptor loop, then each stream with
// a loop of its own. Reserved bits are ones, as in Field(3, 7) before each 13-bit PID. Every loop
// is closed before the next stream starts, because the stream entries sit outside the program
// loop.
std::vector<uint8_t> BuildPMT(uint16_t pcrPID, const std::vector<Desc>& program, const std::vector<Stream>& streams,
                              uint16_t programNumber = 1, uint8_t version = 3)
{
    auto b = TSSectionBuilder::Long(0x02, programNumber, version);
    b.Field(3, 7).Field(13, pcrPID).BeginLoop();
    for (const Desc& d : program)
        b.Descriptor(d.tag, d.data);
    b.EndLoop();
    for (const Stream& s : streams) {
        b.Field(8, s.type).Field(3, 7).Field(13, s.pid).BeginLoop();
        for (const Desc& d : s.descriptors)
            b.Descriptor(d.tag, d.data);
        b.EndLoop();
    }
    return b.Build();
}

TSSectionPMT Parse(const std::vector<uint8_t>& bytes) { return TSSectionPMT(nullptr, bytes.data(), int32_t(bytes.size())); }

// The reference to an array of four admits only three letters and their terminator. First letter
// highest, "deu" becomes 0x646575, the form in which a full ISO 639 language is expected.
constexpr uint32_t L3(const char (&s)[4]) { return uint32_t(uint8_t(s[0])) << 16 | uint32_t(uint8_t(s[1])) << 8 | uint8_t(s[2]); }

// The bytes are written out here, so a mistake shared by the builder and the parser cannot hide.
// section_length counts what follows it: 5 header bytes, 4 for PCR and loop length, 6 for the
// registration, 5 + 11 + 5 for the streams and 4 for the CRC, which is 40.
TEST(TSSectionPMTTest, ParsesGoldenSection)
{
    const uint8_t kPmt[] = {
        0x02,                          // table_id: PMT
        0xB0, 0x28,                    // syntax=1, '0', reserved, section_length=40
        0x00, 0x07,                    // program_number=7
        0xC5,                          // reserved, version=2, current_next=1
        0x00, 0x00,                    // section_number, last_section_number
        0xE1, 0x00,                    // reserved, PCR_PID=0x100
        0xF0, 0x06,                    // reserved, program_info_length=6
        0x05, 0x04, 'H', 'D', 'M', 'V',   // registration "HDMV"
        0x1B, 0xE1, 0x00, 0xF0, 0x00,  // H.264 on 0x100, no descriptors
        0x81, 0xE1, 0x01, 0xF0, 0x06,  // AC-3 on 0x101, ES_info_length=6
        0x0A, 0x04, 'e', 'n', 'g', 0x00,   // ISO_639_language "eng"
        0x06, 0xE1, 0x02, 0xF0, 0x00,  // private data on 0x102
        0x00, 0x00, 0x00, 0x00,        // CRC_32 (not checked)
    };
    const TSSectionPMT pmt(nullptr, kPmt, int32_t(sizeof kPmt));
    EXPECT_EQ(pmt.table_id, 0x02);
    EXPECT_EQ(pmt.section_length, 40);
    EXPECT_EQ(pmt.table_id_extension, 7);
    EXPECT_EQ(pmt.version_number, 2);
    EXPECT_EQ(pmt.PCR_PID, 0x100);
    EXPECT_EQ(pmt.program_info_length, 6);
    // Fatal, because the next lines index the vector.
    ASSERT_EQ(pmt.descriptors.size(), 1u);
    EXPECT_EQ(pmt.descriptors[0].tag, 0x05);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pmt.descriptors[0].data), 4), "HDMV");
    ASSERT_EQ(pmt.streams.size(), 3u);
    EXPECT_EQ(pmt.streams[0].stream_type, 0x1B);
    EXPECT_EQ(pmt.streams[0].elementary_PID, 0x100);
    EXPECT_EQ(pmt.streams[1].stream_type, 0x81);
    EXPECT_EQ(pmt.streams[1].elementary_PID, 0x101);
    EXPECT_EQ(pmt.streams[1].ES_info_length, 6);
    ASSERT_EQ(pmt.streams[1].descriptors.size(), 1u);
    EXPECT_EQ(pmt.streams[1].descriptors[0].tag, 0x0A);
    EXPECT_EQ(pmt.streams[2].elementary_PID, 0x102);
    for (const auto& s : pmt.streams) {
        ASSERT_EQ(s.ProgramDescriptors().size(), 1u);   // each stream sees the program's
        EXPECT_EQ(s.ProgramDescriptors()[0].tag, 0x05);
    }
}

TEST(TSSectionPMTTest, ShortAndTruncatedSections)
{
    // Fewer than 4 bytes after the header: nothing but the header.
    const auto full = BuildPMT(0x100, {Registration("CUEI")}, {{0x02, 0x200, {}}});
    // 11 bytes are the 8 of the header and 3 more, one short of the PCR PID and loop length. Both
    // fields need to be there before either is read.
    const TSSectionPMT header(nullptr, full.data(), 11);
    EXPECT_EQ(header.PCR_PID, 0);
    EXPECT_TRUE(header.descriptors.empty());
    EXPECT_TRUE(header.streams.empty());

    // A stream entry cut at 4 bytes is not read; the complete one before it is.
    auto cut = BuildPMT(0x100, {}, {{0x02, 0x200, {}}, {0x03, 0x201, {}}});
    // The header still says section_length 23 while only 21 bytes are passed on, so the parser has
    // to respect the size it is given as well.
    cut.resize(cut.size() - 4 - 1);   // CRC and the last byte of the second entry
    const TSSectionPMT partial(nullptr, cut.data(), int32_t(cut.size()));
    ASSERT_EQ(partial.streams.size(), 1u);
    EXPECT_EQ(partial.streams[0].elementary_PID, 0x200);

    // A program descriptor running past its loop is taken whole, and the streams still start at the loop end.
    auto b = TSSectionBuilder::Long(0x02, 1).Field(3, 7).Field(13, 0x100).Field(4, 15).Field(12, 4);
    // The loop length is 4, but the descriptor inside claims 9 bytes. Those are 'A', 'B', the five
    // bytes of the stream entry and two of the CRC. The streams must still be found at the loop
    // end, or PID 0x300 would be missed.
    b.Bytes({0x05, 0x09, 'A', 'B'}).Field(8, 0x1B).Field(3, 7).Field(13, 0x300).Field(4, 15).Field(12, 0);
    const auto bad = b.Build();
    const TSSectionPMT pmt(nullptr, bad.data(), int32_t(bad.size()));
    ASSERT_EQ(pmt.descriptors.size(), 1u);
    EXPECT_EQ(pmt.descriptors[0].length, 9);
    ASSERT_EQ(pmt.streams.size(), 1u);
    EXPECT_EQ(pmt.streams[0].elementary_PID, 0x300);
}

TEST(TSSectionPMTTest, StreamEntriesAndTheProgramDescriptors)
{
    // Built alone from a reader: the entry, then the reader just past it; the given descriptors are copied.
    const uint8_t entry[] = {0x81, 0xE1, 0x01, 0xF0, 0x03, 0x6A, 0x01, 0x44, 0x99};
    const std::vector<TSSectionDescriptor> program = {TSSectionDescriptor(nullptr, 0x05, 4,
                                                                          reinterpret_cast<const uint8_t*>("HDMV"))};
    BitStream reader(entry, int32_t(sizeof entry));
    // A separate copy, so that it can be emptied after the entry is built.
    std::vector<TSSectionDescriptor> given = program;
    const TSSectionPMT_Stream s(nullptr, reader, &given);
    // Emptied before the check below, which would see no descriptors if the entry only referred to
    // this vector.
    given.clear();
    // Five fixed bytes and three of descriptors are consumed. The trailing 0x99 is not part of the
    // entry.
    EXPECT_EQ(reader.GetBytePosition(), 8);
    EXPECT_EQ(s.stream_type, 0x81);
    EXPECT_EQ(s.elementary_PID, 0x101);
    ASSERT_EQ(s.descriptors.size(), 1u);
    EXPECT_EQ(s.descriptors[0].data[0], 0x44);
    ASSERT_EQ(s.ProgramDescriptors().size(), 1u);

    // Only the 0x99 is left, 8 bits where an entry needs 40.
    BitStream rest(entry + 8, 1);
    // The cast gives the null argument the type of a pointer to a descriptor vector, which settles
    // the choice of constructor.
    const TSSectionPMT_Stream none(nullptr, rest, static_cast<const std::vector<TSSectionDescriptor>*>(nullptr));
    EXPECT_EQ(none.stream_type, 0);   // under 40 bits: nothing read
    EXPECT_EQ(rest.GetBytePosition(), 0);
    EXPECT_TRUE(none.ProgramDescriptors().empty());

    // A thousand program descriptors and four hundred streams: one set of descriptors, seen by every stream.
    auto b = TSSectionBuilder::Long(0x02, 1).Field(3, 7).Field(13, 0x100).BeginLoop();
    // Empty descriptors take 2 bytes each and bare streams 5, so the section is 8 + 4 + 2000 +
    // 2000 + 4 = 4016 bytes and its length still fits the 12-bit field.
    for (int i = 0; i < 1000; i++)
        b.Descriptor(0x13, {});
    b.EndLoop();
    for (int i = 0; i < 400; i++)
        b.Field(8, 0x06).Field(3, 7).Field(13, 0x200 + i).Field(4, 15).Field(12, 0);
    const auto bytes = b.Build();
    const TSSectionPMT pmt(nullptr, bytes.data(), int32_t(bytes.size()));
    ASSERT_EQ(pmt.descriptors.size(), 1000u);
    ASSERT_EQ(pmt.streams.size(), 400u);
    // Compares addresses, not contents: equal copies in each stream would fail here.
    for (const TSSectionPMT_Stream& stream : pmt.streams)
        ASSERT_EQ(&stream.ProgramDescriptors(), &pmt.streams[0].ProgramDescriptors());
    EXPECT_EQ(pmt.streams[0].ProgramDescriptors().size(), 1000u);
}

// One row is a PMT to build, the flag for GetStreams and the entries it must return.
struct StreamsCase {
    const char* name;
    // Matters to the FSAT cases, where only a stream on the PCR PID can be taken for video.
    uint16_t pcrPID;
    std::vector<Desc> program;
    std::vector<Stream> streams;
    // Passed as the second argument of GetStreams.
    bool promote;
    // Each entry is PID, kind, language. The lists are compared whole, so the result has to keep
    // the order of the PMT.
    std::vector<TSStreamEntry> expected;
};

// Covers how stream type, descriptors and the rest of the program together decide a stream's kind.
// Type 0x06 alone gives 5, and a descriptor such as 0x6A turns that into 6. An HDMV registration
// on the program changes what a type means: 0x83 is 21 with it and 5 without.
TEST(TSSectionPMTTest, GetStreams)
{
    // Turns a 0x06 stream into kind 6. It also supplies the audio stream that the FSAT rule asks
    // for.
    const Desc ac3 = {0x6A, {0x00}};
    // The specifier may sit on any stream of the program, before or after the one it affects. An
    // unmarked 0x06 stream becomes 13 only if it is on the PCR PID and the program also has audio;
    // the cases remove one condition at a time.
    const Desc fsat = {0x5F, {'F', 'S', 'A', 'T'}};
    // Languages come in two forms. ISO 639 keeps all three letters, while teletext and subtitling
    // give a space and the first two: "deu" becomes 0x206465 and "fra" 0x206672. Promotion picks
    // at most one stream: with unmarked 0x80 streams on 0x100 and 0x102 and no real video, 0x102
    // becomes 0 and 0x100 stays 5.
    const StreamsCase kCases[] = {
        {"0x06 with ISO 639 deu and AC-3", 0x100, {}, {{0x06, 0x101, {Language("deu"), ac3}}}, false,
         {{0x101, 6, L3("deu")}}},
        {"teletext German type 2", 0x100, {}, {{0x06, 0x102, {Teletext("deu", 2)}}}, false,
         {{0x102, 2, 0x206465}}},
        {"teletext then subtitling stays teletext", 0x100, {}, {{0x06, 0x102, {Teletext("deu", 2), Subtitling("fra")}}},
         false, {{0x102, 2, 0x206465}}},
        {"subtitling alone", 0x100, {}, {{0x06, 0x103, {Subtitling("fra")}}}, false, {{0x103, 14, 0x206672}}},
        {"subtitling keeps an earlier ISO 639 language", 0x100, {}, {{0x06, 0x103, {Language("ita"), Subtitling("fra")}}},
         false, {{0x103, 14, L3("ita")}}},
        {"teletext: only types 1 and 2 name the language, the last wins", 0x100, {},
         {{0x06, 0x104, {Teletext("eng", 1), Teletext("fre", 5), Teletext("ger", 2), Teletext("ita", 3)}}}, false,
         {{0x104, 2, 0x206465}}},
        {"teletext on an AC-3 stream sets only the language", 0x100, {}, {{0x06, 0x104, {ac3, Teletext("eng", 1)}}},
         false, {{0x104, 6, 0x20656E}}},
        {"0x81 and 0x87 with AC-3 registration", 0x100, {},
         {{0x81, 0x110, {Registration("AC-3")}}, {0x87, 0x111, {Registration("AC-3")}}}, false,
         {{0x110, 6, 0}, {0x111, 20, 0}}},
        {"AC-3 registration: 0x84 E-AC-3, 0x83 untouched, 0x06 AC-3", 0x100, {},
         {{0x84, 0x112, {Registration("AC-3")}}, {0x83, 0x113, {Registration("AC-3")}}, {0x06, 0x114, {Registration("AC-3")}}},
         false, {{0x112, 20, 0}, {0x113, 5, 0}, {0x114, 6, 0}}},
        {"HDMV program", 0x100, {Registration("HDMV")},
         {{0x80, 0x1011, {}}, {0x83, 0x1012, {}}, {0x84, 0x1013, {}}, {0x85, 0x1014, {}}, {0x90, 0x1200, {}}}, false,
         {{0x1011, 22, 0}, {0x1012, 21, 0}, {0x1013, 20, 0}, {0x1014, 7, 0}, {0x1200, 5, 0}}},
        {"the same streams without HDMV", 0x100, {},
         {{0x80, 0x1011, {}}, {0x83, 0x1012, {}}, {0x84, 0x1013, {}}, {0x85, 0x1014, {}}, {0x90, 0x1200, {}}}, false,
         {{0x1011, 5, 0}, {0x1012, 5, 0}, {0x1013, 5, 0}, {0x1014, 5, 0}, {0x1200, 5, 0}}},
        {"HDMV registration on the stream marks 0x80 LPCM", 0x100, {}, {{0x80, 0x1011, {Registration("HDMV")}}}, false,
         {{0x1011, 22, 0}}},
        {"promoteUnmarkedVideo", 0x100, {}, {{0x80, 0x100, {}}, {0x81, 0x101, {}}}, true, {{0x100, 0, 0}, {0x101, 6, 0}}},
        {"without promoteUnmarkedVideo", 0x100, {}, {{0x80, 0x100, {}}, {0x81, 0x101, {}}}, false,
         {{0x100, 5, 0}, {0x101, 6, 0}}},
        {"promotion: the last candidate wins", 0x100, {}, {{0x80, 0x100, {}}, {0x80, 0x102, {}}, {0x81, 0x101, {}}}, true,
         {{0x100, 5, 0}, {0x102, 0, 0}, {0x101, 6, 0}}},
        {"no promotion beside real video", 0x100, {}, {{0x80, 0x100, {}}, {0x02, 0x102, {}}}, true,
         {{0x100, 5, 0}, {0x102, 0, 0}}},
        {"FSAT program: unmarked 0x06 on the PCR PID is H.264", 0x200, {},
         {{0x06, 0x200, {}}, {0x06, 0x201, {fsat, ac3}}}, false, {{0x200, 13, 0}, {0x201, 6, 0}}},
        {"FSAT specifier carried from an earlier stream", 0x200, {},
         {{0x06, 0x200, {fsat}}, {0x03, 0x201, {}}}, false, {{0x200, 13, 0}, {0x201, 1, 0}}},
        {"FSAT but the PCR is elsewhere", 0x1FFF, {}, {{0x06, 0x200, {}}, {0x06, 0x201, {fsat, ac3}}}, false,
         {{0x200, 5, 0}, {0x201, 6, 0}}},
        {"FSAT but no audio", 0x200, {}, {{0x06, 0x200, {fsat}}}, false, {{0x200, 5, 0}}},
        {"another private data specifier", 0x200, {}, {{0x06, 0x200, {}}, {0x06, 0x201, {{0x5F, {0, 0, 0, 0x28}}, ac3}}},
         false, {{0x200, 5, 0}, {0x201, 6, 0}}},
        {"a later descriptor overrides: AC-3 then DTS", 0x100, {}, {{0x06, 0x120, {ac3, {0x7B, {0x00}}}}}, false,
         {{0x120, 7, 0}}},
        {"registrations BSSD and DTS2", 0x100, {}, {{0x06, 0x121, {Registration("BSSD")}}, {0x06, 0x122, {Registration("DTS2")}}},
         false, {{0x121, 8, 0}, {0x122, 7, 0}}},
        {"E-AC-3 descriptor only on 0x06; ATSC AC-3 descriptor by type", 0x100, {},
         {{0x06, 0x123, {{0x7A, {0x00}}}}, {0x81, 0x124, {{0x7A, {0x00}}}}, {0x81, 0x125, {{0x81, {0x00}}}}, {0x87, 0x126, {{0x81, {0x00}}}}},
         false, {{0x123, 20, 0}, {0x124, 6, 0}, {0x125, 6, 0}, {0x126, 20, 0}}},
        {"VBI data, stream identifier on 0x90", 0x100, {},
         {{0x06, 0x130, {{0x45, {}}}}, {0x90, 0x131, {{0x52, {0x01}}}}, {0x90, 0x132, {{0x52, {0x00}}}}}, false,
         {{0x130, 2, 0}, {0x131, 15, 0}, {0x132, 5, 0}}},
        {"short ISO 639 and registration descriptors are ignored", 0x100, {},
         {{0x06, 0x140, {{0x0A, Text("deu")}, {0x05, Text("AC-")}}}}, false, {{0x140, 5, 0}}},
        {"initial kinds", 0x100, {},
         {{0x01, 1, {}}, {0x04, 2, {}}, {0x0F, 3, {}}, {0x10, 4, {}}, {0x11, 5, {}}, {0x1B, 6, {}}, {0xEA, 7, {}},
          {0x00, 8, {}}, {0x12, 9, {}}, {0x82, 10, {}}, {0xFF, 11, {}}},
         false,
         {{1, 0, 0}, {2, 1, 0}, {3, 12, 0}, {4, 10, 0}, {5, 11, 0}, {6, 13, 0}, {7, 17, 0}, {8, 5, 0}, {9, 5, 0},
          {10, 5, 0}, {11, 5, 0}}},
        {"empty PMT", 0x100, {}, {}, true, {}},
    };
    for (const StreamsCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto bytes = BuildPMT(c.pcrPID, c.program, c.streams);
        const TSSectionPMT pmt = Parse(bytes);
        // A leftover entry would show in every case, including the empty PMT, which expects an
        // empty list.
        std::vector<TSStreamEntry> out = {{1, 2, 3}};   // cleared first
        pmt.GetStreams(out, c.promote);
        EXPECT_EQ(out, c.expected);
    }
}

// IsAudio is asked of a single stream, which also looks at the program's descriptors. Its answer
// is stricter than the kind from GetStreams: a bare 0x81 gets kind 6 there but is not audio here,
// since it needs a descriptor to confirm it.
TEST(TSSectionPMTTest, IsAudio)
{
    // Each case has exactly one stream, so nothing but the program's descriptors and its own can
    // sway the answer.
    struct Case {
        const char* name;
        std::vector<Desc> program;
        Stream stream;
        bool expected;
    };
    // The rows come in near pairs that fix the limits of each rule. DTS3 is accepted and DTS4 is
    // not; HDMV on the program makes 0x82 and 0xA1 audio, but HDMV on the stream does so for 0x80
    // and not for 0x06. An H.264 stream stays non-audio even with an AC-3 descriptor.
    const Case kCases[] = {
        {"0x06 without descriptors", {}, {0x06, 1, {}}, false},
        {"0x82 in an HDMV program", {Registration("HDMV")}, {0x82, 1, {}}, true},
        {"0x82 elsewhere", {}, {0x82, 1, {}}, false},
        {"0xA1 in an HDMV program", {Registration("HDMV")}, {0xA1, 1, {}}, true},
        {"0x90 is never audio", {Registration("HDMV")}, {0x90, 1, {}}, false},
        {"only the first program registration counts", {Registration("CUEI"), Registration("HDMV")}, {0x82, 1, {}}, false},
        {"MPEG audio", {}, {0x03, 1, {}}, true},
        {"AAC", {}, {0x0F, 1, {}}, true},
        {"LATM", {}, {0x11, 1, {}}, true},
        {"H.264", {}, {0x1B, 1, {{0x6A, {0}}}}, false},
        {"0x06 with AC-3 descriptor", {}, {0x06, 1, {{0x6A, {0}}}}, true},
        {"0x06 with E-AC-3 descriptor", {}, {0x06, 1, {{0x7A, {0}}}}, true},
        {"0x87 with ATSC descriptor", {}, {0x87, 1, {{0x81, {0}}}}, true},
        {"0x81 with registration AC-3", {}, {0x81, 1, {Registration("AC-3")}}, true},
        {"0x81 bare", {}, {0x81, 1, {}}, false},
        {"0x06 with BSSD", {}, {0x06, 1, {Registration("BSSD")}}, true},
        {"0x06 with DTS3", {}, {0x06, 1, {Registration("DTS3")}}, true},
        {"0x06 with DTS4", {}, {0x06, 1, {Registration("DTS4")}}, false},
        {"0x80 with HDMV on the stream", {}, {0x80, 1, {Registration("HDMV")}}, true},
        {"0x06 with HDMV on the stream", {}, {0x06, 1, {Registration("HDMV")}}, false},
        {"0x06 with teletext", {}, {0x06, 1, {Teletext("deu", 2)}}, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto bytes = BuildPMT(0x100, c.program, {c.stream});
        const TSSectionPMT pmt = Parse(bytes);
        // Fatal, because the next line indexes the only stream.
        ASSERT_EQ(pmt.streams.size(), 1u);
        EXPECT_EQ(pmt.streams[0].IsAudio(), c.expected);
    }
}

// The section already has its reserved bits set and its lengths right, so serializing must give
// back the identical bytes. Its length of 29 is 5 + 4 + 5 + 11 + 4, and the whole section is 32
// bytes.
TEST(TSSectionPMTTest, SerializeReproducesGoldenBytes)
{
    // CRC from libavutil, over the bytes above it.
    std::vector<uint8_t> golden = {
        0x02,                                  // table_id
        0xB0, 0x1D,                            // syntax=1, section_length=29
        0x00, 0x2A,                            // program_number=42
        0xCB,                                  // version=5, current_next=1
        0x00, 0x00,                            // section numbers
        0xE0, 0x44,                            // PCR_PID=0x44
        0xF0, 0x00,                            // program_info_length=0
        0x02, 0xE0, 0x44, 0xF0, 0x00,          // MPEG-2 video on 0x44
        0x03, 0xE0, 0x45, 0xF0, 0x06,          // MPEG audio on 0x45, ES_info_length=6
        0x0A, 0x04, 'd', 'e', 'u', 0x01,       // ISO_639_language "deu", clean effects
    };
    const uint32_t crc = TSTestCRC32(golden.data(), golden.size());
    // The CRC is stored most significant byte first, hence the shifts 24, 16, 8, 0.
    for (int shift = 24; shift >= 0; shift -= 8)
        golden.push_back(uint8_t(crc >> shift));

    TSSectionPMT pmt(nullptr, golden.data(), int32_t(golden.size()));
    // Both fields are wiped so that the right values in the output can only come from Serialize
    // computing them, not from passing on what was parsed.
    pmt.section_length = 0;
    pmt.CRC_32 = 0;
    uint8_t out[kTSSectionPMTBufferSize];
    const int n = pmt.Serialize(out);
    ASSERT_EQ(n, int(golden.size()));
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), golden);
    // Serialize also writes the computed length and CRC back into the object.
    EXPECT_EQ(pmt.section_length, 29);
    EXPECT_EQ(pmt.CRC_32, crc);
}

TEST(TSSectionPMTTest, SerializeSetsReservedBitsAndRecomputes)
{
    // Reserved bits written as zeros and a section_length that lies: the output has ones and the real length.
    auto b = TSSectionBuilder::Short(0x02, true);
    // Program number 9, two reserved bits as zeros, version 1, current_next 1 and both section
    // numbers 0. With the reserved bits set, the version byte becomes 0xC3.
    b.Field(16, 9).Field(2, 0).Field(5, 1).Field(1, 1).Field(8, 0).Field(8, 0);
    b.Field(3, 0).Field(13, 0x31).Field(4, 0).Field(12, 3).Bytes({0x13, 0x01, 0xAA});
    b.Field(8, 0x1B).Field(3, 0).Field(13, 0x31).Field(4, 0).Field(12, 0);
    // Puts 100 in section_length, though only 21 bytes follow that field.
    const auto bytes = b.Build(true, 100);
    TSSectionPMT pmt(nullptr, bytes.data(), int32_t(bytes.size()));
    ASSERT_EQ(pmt.streams.size(), 1u);
    uint8_t out[kTSSectionPMTBufferSize];
    const int n = pmt.Serialize(out);
    // Header start, rest of the header, PCR PID with loop length, the descriptor, the stream entry
    // and the CRC: 24 bytes, so section_length is 24 - 3 = 0x15.
    ASSERT_EQ(n, 3 + 5 + 4 + 3 + 5 + 4);
    const std::vector<uint8_t> head(out, out + 15);
    const std::vector<uint8_t> expectedHead = {0x02, 0xB0, 0x15, 0x00, 0x09, 0xC3, 0x00, 0x00,
                                              0xE0, 0x31, 0xF0, 0x03, 0x13, 0x01, 0xAA};
    EXPECT_EQ(head, expectedHead);
    EXPECT_EQ(out[15], 0x1B);
    // The upper bits of both PIDs and loop lengths were written as zeros. Here the PID's three
    // reserved bits give 0xE0 and the loop length's four give 0xF0.
    EXPECT_EQ(out[16], 0xE0);
    EXPECT_EQ(out[18], 0xF0);
    EXPECT_EQ(pmt.section_length, 0x15);
    // The stored CRC covers everything ahead of its own four bytes.
    EXPECT_EQ(pmt.CRC_32, TSTestCRC32(out, size_t(n) - 4));
    EXPECT_EQ(TSTestCRC32(out, size_t(n)), 0u);   // the CRC closes the section

    // The parse of the output gives back the same fields.
    const TSSectionPMT again(nullptr, out, n);
    EXPECT_EQ(again.PCR_PID, 0x31);
    EXPECT_EQ(again.table_id_extension, 9);
    EXPECT_EQ(again.version_number, 1);
    ASSERT_EQ(again.descriptors.size(), 1u);
    // The descriptor's payload has to survive the round trip along with the fixed fields.
    EXPECT_EQ(again.descriptors[0].data[0], 0xAA);
    ASSERT_EQ(again.streams.size(), 1u);
}

// The full output would be 8 + 4 + 5 + 4080 + 4 = 4101 bytes, so Serialize has to cut it short.
TEST(TSSectionPMTTest, SerializeStopsAtTheBuffer)
{
    // A stream read before the payload end may hold descriptors past it: 4080 bytes of them here, so the
    // written section would pass 4096 bytes. Nothing lands past the buffer.
    auto b = TSSectionBuilder::Long(0x02, 1).Field(3, 7).Field(13, 0x100).Field(4, 15).Field(12, 0);
    b.Field(8, 0x06).Field(3, 7).Field(13, 0x101).BeginLoop();
    // The fill byte is the descriptor's index, so neighbouring descriptors differ.
    for (int i = 0; i < 16; i++)
        b.Descriptor(0x13, std::vector<uint8_t>(253, uint8_t(i)));
    b.EndLoop();
    // The real section_length would be 4098, more than 12 bits can hold, so the largest value that
    // fits is written instead.
    const auto bytes = b.Build(true, 4095);
    TSSectionPMT pmt(nullptr, bytes.data(), int32_t(bytes.size()));
    ASSERT_EQ(pmt.streams.size(), 1u);
    // By the header the payload ends at byte 4094, yet the last descriptor covers bytes 3842 to
    // 4096. It has to be kept whole, or the output would not reach the limit this test is about.
    ASSERT_EQ(pmt.streams[0].descriptors.size(), 16u);
    // The 64 extra bytes hold a known pattern, and a write past the buffer's end would change it.
    std::vector<uint8_t> out(kTSSectionPMTBufferSize + 64, 0x5A);
    const int n = pmt.Serialize(out.data());
    EXPECT_LE(n, kTSSectionPMTBufferSize);
    // The lower bound makes sure that the output is cut close to the limit and not given up early.
    EXPECT_GE(n, kTSSectionPMTBufferSize - 8);
    for (size_t i = kTSSectionPMTBufferSize; i < out.size(); i++)
        ASSERT_EQ(out[i], 0x5A) << i;
}

}   // namespace
