/*
 * Checks the text that a program map section and a private table print, line by line and with the
 * depth of each line. Each test builds section bytes with TSSectionBuilder, parses them into a
 * section object and only then creates a TSCaptureSink, so the sink holds just the lines of the
 * dumps that follow. The captured lines are compared whole, so a changed trailing space or indent
 * fails the test. One capturing sink may exist at a time, which is why each test keeps a single
 * one in its own scope.
 */
#include "ts/tables/TSSectionPMT.h"
#include "ts/tables/TSSectionQRT.h"

#include "ts/core/TSDebugEntry.h"
#include "ts/core/TSDumpNames.h"
#include "ts/testing/TSCaptureSink.h"
#include "ts/testing/TSSectionBuilder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<TSDumpLine>;

// One program descriptor of a tag no class takes (0x13) and one stream with a teletext descriptor.
std::unique_ptr<TSSectionPMT> MakePMT()
{
    auto b = TSSectionBuilder::Long(0x02, 0x0102, 4);
    // Three reserved bits and a 13-bit PID fill two bytes (7 and 0x100 become E1 00), so the loop
    // length field after them ends on a byte boundary, as BeginLoop demands.
    b.Field(3, 7).Field(13, 0x100).BeginLoop().Descriptor(0x13, {0x41, 0x42}).EndLoop();
    b.Field(8, 0x06).Field(3, 7).Field(13, 0x101).BeginLoop().Descriptor(0x56, {0x64, 0x65, 0x75, 0x09, 0x88}).EndLoop();
    const auto bytes = b.Build();
    auto pmt = std::make_unique<TSSectionPMT>(nullptr, bytes.data(), int32_t(bytes.size()));
    // The PID belongs to the transport packet header and not to the section bytes, so it is set by
    // hand; the dump prints it as 32.
    pmt->SetPID(0x20);
    return pmt;
}

const char kPrivateData[] = "0x06 - ITU-T Rec. H.222.0 | ISO/IEC 13818-1 PES packets containing private data ";

// The stream's lines at the given depth: its stream_type line, then the PID and the typed teletext dump.
Lines StreamLines(int d)
{
    return {
        {d, std::string("stream_type ") + kPrivateData},
        {d + 1, "elementary_PID 257 "},
        {d + 1, "Tag DESCR_TELETEXT"},
        {d + 2, "ISO639_language_code  de"},
        {d + 2, "teletext_type 0x1 "},
        {d + 2, "teletext_magazine_number 1 "},
        {d + 2, "teletext_page_number 0x88 "},
        {d + 2, "Raw Data "},
        {d + 3, "Length 5 "},
        {d + 3, "Data 64 65 75 09 88 "},
        {d + 3, "Data deu.. "},
    };
}

TEST(TSTablesDumpTest, PMTThroughSectionDump)
{
    const auto pmt = MakePMT();
    TSCaptureSink sink;
    pmt->Dump();
    // section_length 29 is 5 bytes of extended header, 2 of PCR PID, 2 of loop length, 4 of
    // program descriptor, 12 of stream and 4 of CRC. The descriptor without a class shows its
    // payload at depth 2 and again under Raw Data at depth 3.
    Lines expected = {
        {0, "table_id TID_PMT"},
        {1, "PID 32 "},
        {1, "section_syntax_indicator 1 "},
        {1, "section_length 29 "},
        {1, "ID 258 "},
        {1, "version_number 4 "},
        {1, "current_next_indicator 1 "},
        {1, "section_number 0 "},
        {1, "last_section_number 0 "},
        {1, "PCR_PID 256 "},
        {1, "Tag DESCR_CAROUSEL"},
        {2, "Length 2 "},
        {2, "Data 41 42 "},
        {2, "Data AB "},
        {2, "Raw Data "},
        {3, "Length 2 "},
        {3, "Data 41 42 "},
        {3, "Data AB "},
    };
    const Lines stream = StreamLines(1);
    expected.insert(expected.end(), stream.begin(), stream.end());
    EXPECT_EQ(sink.Take(), expected);
}

TEST(TSTablesDumpTest, PMTStreamThroughPartDump)
{
    const auto pmt = MakePMT();
    TSCaptureSink sink;
    // A stream dumped on its own starts at depth 0, so the lines it prints inside the section dump
    // come out one level further left.
    pmt->streams[0].Dump();
    EXPECT_EQ(sink.Take(), StreamLines(0));
}

TEST(TSTablesDumpTest, PMTStreamTypeTextSeesTheProgramDescriptors)
{
    auto b = TSSectionBuilder::Long(0x02, 1);
    b.Field(3, 7).Field(13, 0x100).BeginLoop().Descriptor(0x05, {'H', 'D', 'M', 'V'}).EndLoop();
    // The last two fields are an empty descriptor loop written by hand: four reserved bits and a
    // 12-bit length of 0.
    b.Field(8, 0x80).Field(3, 7).Field(13, 0x1011).Field(4, 15).Field(12, 0);
    const auto hdmv = b.Build();
    const TSSectionPMT with(nullptr, hdmv.data(), int32_t(hdmv.size()));
    auto plain = TSSectionBuilder::Long(0x02, 1).Field(3, 7).Field(13, 0x100).Field(4, 15).Field(12, 0);
    plain.Field(8, 0x80).Field(3, 7).Field(13, 0x1011).Field(4, 15).Field(12, 0);
    const auto bare = plain.Build();
    const TSSectionPMT without(nullptr, bare.data(), int32_t(bare.size()));
    char a[1024], c[1024];
    // The expected texts come from TSStreamTypeName, once with the program's descriptors and once
    // without. The stream's Dump below is passed no descriptors, so it can print the first text
    // only by reaching those of its section.
    TSStreamTypeName(0x80, a, sizeof a, nullptr, &with.descriptors);
    TSStreamTypeName(0x80, c, sizeof c);
    ASSERT_STRNE(a, c);   // the program registration changes the text
    TSCaptureSink sink;
    with.streams[0].Dump();
    without.streams[0].Dump();
    const Lines expected = {{0, std::string("stream_type ") + a + " "}, {1, "elementary_PID 4113 "},
                            {0, std::string("stream_type ") + c + " "}, {1, "elementary_PID 4113 "}};
    EXPECT_EQ(sink.Take(), expected);
}

TEST(TSTablesDumpTest, PrivateTable)
{
    // 3061152000 is the number of seconds from 1904-01-01 to 2001-01-01; a year of 365 days and
    // one hour are added. The sum still fits in 32 unsigned bits.
    const uint32_t since1904 = 3061152000u + 86400 * 365 + 3600;   // 2002-01-01 01:00 UTC
    auto q = TSSectionBuilder::Long(0xFE, 1, 2);
    q.Bytes({'Q', 'u', 'i', 'l'}).Field(16, 0x0102).BeginLoop();
    q.Descriptor(0xFE, {0x00, 0x41, 0x42});
    q.Descriptor(0xFE, {0x01, 0x02, 0, 0, 0, 13, 0, 0, 1, 0, 0, 0, 0, 6});   // count 2, data for one and a half
    q.Descriptor(0xFE, {0x02, uint8_t(since1904 >> 24), uint8_t(since1904 >> 16), uint8_t(since1904 >> 8),
                        uint8_t(since1904)});
    q.Descriptor(0xFE, {0x04, 0x01, 0, 0, 0, 6, 0, 0, 1, 1, 0x00, 0x64, 0x65, 0x75});
    q.Descriptor(0xFE, {0x05, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3});
    // After the sub-tag byte come 4-byte values: three of them make length 13, five make length
    // 21. Only the longer form is expected to print its subID lines.
    q.Descriptor(0xFE, {0x05, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5});
    q.Descriptor(0xFE, {0x09, 0x03, 0xAB, 0xCD, 0xEF});
    q.Descriptor(0xFE, {0x0A, 0x01});
    q.Descriptor(0x13, {0x01}).EndLoop();
    const auto bytes = q.Build();
    TSSectionQRT qrt(nullptr, bytes.data(), int32_t(bytes.size()));
    qrt.SetPID(0x1FFE);

    const int64_t absolute = 86400 * 365 + 3600;
    // The same instant counted from 2001, the Core Foundation epoch. It is formatted at run time
    // because the short style follows the locale, so a fixed string would fail on some machines.
    const std::string time = std::string("utcTime ") + TSFormatTime(&absolute, kCFDateFormatterShortStyle);
    TSCaptureSink sink;
    qrt.Dump();
    // The descriptor loop takes 96 bytes; with 5 of extended header, 4 of magic, 2 of seed, 2 of
    // loop length and 4 of CRC that makes section_length 113. In the short PIDS descriptor the
    // second entry has a type but no PID bytes, and its PID prints as 0.
    const Lines expected = {
        {0, "table_id TID_QRT"},
        {1, "PID 8190 "},
        {1, "section_syntax_indicator 1 "},
        {1, "section_length 113 "},
        {1, "ID 1 "},
        {1, "version_number 2 "},
        {1, "current_next_indicator 1 "},
        {1, "section_number 0 "},
        {1, "last_section_number 0 "},
        {1, "magic Quil"},
        {1, "seed 258 "},
        {1, "DESCR_QRT_00 "},
        {2, "Length 3 "},
        {2, "Data 00 41 42 "},
        {2, "Data .AB "},
        {1, "DESCR_QRT_PIDS "},
        {2, "count 2 "},
        {2, "#1 "},
        {2, "    type: H264 Video"},
        {2, "    PID: 256 "},
        {2, "#2 "},
        {2, "    type: AC3 Audio"},
        {2, "    PID: 0 "},
        {1, "DESCR_QRT_TIME "},
        {2, time},
        {1, "DESCR_QRT_PIDS_LANGUAGES "},
        {2, "count 1 "},
        {2, "#1 "},
        {2, "    type: AC3 Audio"},
        {2, "    PID: 257 "},
        {2, "    language: deu"},
        {1, "Descriptor "},   // sub-tag 5 at length 13
        {1, "DESCR_QRT_TSOBJECTID "},
        {2, "subID 0x1 "},
        {2, "subID 0x2 "},
        {2, "subID 0x3 "},
        {2, "subID 0x4 "},
        {2, "subID 0x5 "},
        {1, "DESCR_QRT_PROTECTION "},
        {2, "protectionType 0x3 "},
        {2, "protectionValue 0xABCDEF "},
        {1, "DESCR_QRT_0A "},
        {2, "Length 2 "},
        {2, "Data 0A 01 "},
        {2, "Data .. "},
        {1, "Tag DESCR_CAROUSEL"},
        {2, "Length 1 "},
        {2, "Data 01 "},
        {2, "Data . "},
        {2, "Raw Data "},
        {3, "Length 1 "},
        {3, "Data 01 "},
        {3, "Data . "},
    };
    EXPECT_EQ(sink.Take(), expected);
    // The parser keeps only the whole entry of the short PIDS descriptor; the dump shows what it reads.
    const std::vector<TSStreamEntry> streams = {{0x100, 13, 0}, {0x101, 6, 0x206465}};
    EXPECT_EQ(qrt.streams, streams);
}

}   // namespace
