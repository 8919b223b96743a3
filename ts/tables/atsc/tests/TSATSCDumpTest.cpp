// Golden dumps of the ATSC and out-of-band tables and of the ATSC descriptors: (depth, line) lists.

#include "ts/tables/atsc/TSATSCDescriptors.h"
#include "ts/tables/atsc/TSSectionATSCEIT.h"
#include "ts/tables/atsc/TSSectionMGT.h"
#include "ts/tables/atsc/TSSectionOutOfBand.h"
#include "ts/tables/atsc/TSSectionPNM.h"
#include "ts/tables/atsc/TSSectionVCT.h"

#include "TSATSCTestSupport.h"

#include "ts/core/TSDebugEntry.h"
#include "ts/testing/TSCaptureSink.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using namespace atsctest;
using Lines = std::vector<TSDumpLine>;

// The sink has to exist before Dump runs, since it is what catches the lines; Take then hands them
// over.
Lines DumpOf(const TSSection& section)
{
    TSCaptureSink sink;
    section.Dump();
    return sink.Take();
}

// The temporary Parsed object lives until the whole expression ends, so the section is still there
// while it is being dumped.
template <class T> Lines DumpOf(const Bytes& bytes) { return DumpOf(*Parsed<T>(bytes)); }

// The four lines of a short header, or the nine of a long one.
Lines Header(const char* table, const Bytes& bytes, bool longHeader)
{
    // The blanks at the ends are part of the dumped lines. The PID shown is -2 as an unsigned
    // 32-bit number. section_length leaves out the first three bytes, hence the size minus 3.
    Lines lines = {{0, std::string("table_id ") + table},
                   {1, "PID 4294967294 "},
                   {1, std::string("section_syntax_indicator ") + (bytes[1] & 0x80 ? "1 " : "0 ")},
                   {1, "section_length " + std::to_string(bytes.size() - 3) + " "}};
    if (longHeader) {
        // Both values are read back from the built bytes, so callers need not repeat them. The
        // version sits in bits 1 to 5 of byte 5. The three constant lines hold just for a current
        // section numbered 0 of 0.
        const int extension = bytes[3] << 8 | bytes[4];
        lines.insert(lines.end(), {{1, "ID " + std::to_string(extension) + " "},
                                   {1, "version_number " + std::to_string((bytes[5] >> 1) & 0x1F) + " "},
                                   {1, "current_next_indicator 1 "},
                                   {1, "section_number 0 "},
                                   {1, "last_section_number 0 "}});
    }
    return lines;
}

Lines Join(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Formats the expected time with a formatter and not as fixed text, so that the expectation does
// not depend on the locale or time zone of the machine.
std::string Time(int64_t t) { return TSFormatTime(&t, kCFDateFormatterShortStyle); }

// A channel record of the virtual channel tables.
void AddChannel(TSSectionBuilder& b, const std::u16string& name, const Bytes& descriptors = {})
{
    // Writes exactly seven units: a shorter name is padded with zeros and a longer one is cut.
    for (size_t i = 0; i < 7; ++i)
        b.Field(16, i < name.size() ? name[i] : 0);
    // The values differ from field to field so that a shifted read shows up. 0x11223344 prints as
    // 287454020 and 0x0102 as 258.
    b.Field(4, 0xF).Field(10, 7).Field(10, 1).Field(8, 4).Field(32, 0x11223344).Field(16, 0x0102).Field(16, 3);
    // The two bits set by Field(2, 3) are skipped by the terrestrial table and read as path_select
    // 1 and out_of_band 1 by the long form. The reserved bits are set too, so that reading them by
    // mistake changes a value.
    b.Field(2, 2).Field(1, 1).Field(1, 0).Field(2, 3).Field(1, 1).Field(3, 7).Field(6, 2).Field(16, 0x4455);
    b.BeginLoop(6, 10).Bytes(descriptors).EndLoop();
}

// Builds a table of one channel and an empty descriptor loop of its own. One builder serves both
// tables because their records have the same layout.
Bytes VCT(uint8_t tableID, const std::u16string& name, const Bytes& descriptors = {})
{
    TSSectionBuilder b = TSSectionBuilder::Long(tableID, 0x0ABC, 3);
    b.Field(8, 0).Field(8, 1);
    AddChannel(b, name, descriptors);
    return b.BeginLoop(6, 10).EndLoop().Build();
}

TEST(TSATSCDump, VirtualChannelTables)
{
    // The descriptor has tag 0x80 and length 0, so its lines show the generic form with empty
    // data.
    const Bytes tvct = VCT(0xC8, u"WXYZ-HD", {0x80, 0x00});
    // The channel's line is its short name; "Table" never shows. The name of modulation_mode ends in a blank.
    const Lines tvctLines = Join(Header("TID_TVCT", tvct, true), {
        {1, "protocol_version 0 "},
        {1, "short_name WXYZ-HD "},
        {2, "major_channel_number 7 "},
        {2, "minor_channel_number 1 "},
        {2, "modulation_mode  4 "},
        {2, "carrier_frequency 287454020 "},
        {2, "channel_TSID 258 "},
        {2, "program_number 3 "},
        {2, "ETM_location 2 "},
        {2, "access_controlled 1 "},
        {2, "hidden 0 "},
        {2, "hide_guide 1 "},
        {2, "service_type 2 "},
        {2, "source_id 17493 "},
        {2, "Tag 0x80"},
        {3, "Length 0 "},
        {3, "Data "},
        {3, "Data  "},
        {3, "Raw Data "},
        {4, "Length 0 "},
        {4, "Data "},
        {4, "Data  "},
    });
    EXPECT_EQ(DumpOf<TSSectionTVCT>(tvct), tvctLines);

    // The same descriptor is in the record again, but this dump leaves it out, which the expected
    // lines check by ending at source_id.
    const Bytes lvct = VCT(0xC9, u"WXYZ-HD", {0x80, 0x00});
    // No descriptors, and modulation_mode without the blank.
    const Lines lvctLines = Join(Header("0xC9", lvct, true), {
        {1, "protocol_version 0 "},
        {1, "num_channels_in_section 1 "},
        {1, "short_name WXYZ-HD "},
        {2, "major_channel_number 7 "},
        {2, "minor_channel_number 1 "},
        {2, "modulation_mode 4 "},
        {2, "carrier_frequency 287454020 "},
        {2, "channel_TSID 258 "},
        {2, "program_number 3 "},
        {2, "access_controlled 1 "},
        {2, "hidden 0 "},
        {2, "path_select 1 "},
        {2, "out_of_band 1 "},
        {2, "hide_guide 1 "},
        {2, "service_type 2 "},
        {2, "source_id 17493 "},
    });
    Lines got = DumpOf<TSSectionATSC_LVCT>(lvct);
    // The sizes must match before the first line is overwritten, since an empty dump would have no
    // got[0].
    ASSERT_EQ(got.size(), lvctLines.size());
    got[0] = lvctLines[0];   // the table name of 0xC9 is the name table's business
    EXPECT_EQ(got, lvctLines);
}

TEST(TSATSCDump, ShortNamesInTheirEightByteBuffer)
{
    struct Case {
        const char* name;
        std::u16string shortName;
        std::string line;
    };
    // What counts is the UTF-8 length of all seven units, with one more byte for the NUL. "KABC"
    // and three zeros make 7 bytes and fit in 8. The accented letter takes two bytes, so with
    // "ABC" and three zeros the text is 8 bytes long and no longer fits. An empty value leaves two
    // blanks in the line.
    const Case cases[] = {
        {"seven bytes fit", u"ABCDEFG", "short_name ABCDEFG "},
        {"trailing zero units print nothing", u"KABC", "short_name KABC "},
        {"eight UTF-8 bytes are shown empty", u"\u00E9ABCDEF", "short_name  "},
        {"the zero units count: a two-byte letter in seven units is eight bytes", u"\u00E9ABC", "short_name  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint8_t tableID : {0xC8, 0xC9}) {
            const Bytes bytes = VCT(tableID, c.shortName);
            const Lines lines = tableID == 0xC8 ? DumpOf<TSSectionTVCT>(bytes) : DumpOf<TSSectionATSC_LVCT>(bytes);
            // Nine header lines and protocol_version come first, so the short name is at index 10.
            // The long form also prints num_channels_in_section, which moves it to 11.
            const size_t at = tableID == 0xC8 ? 10 : 11;
            ASSERT_GT(lines.size(), at);
            EXPECT_EQ(lines[at], (TSDumpLine{1, c.line})) << int(tableID);
        }
    }
}

// Starts a section with the fields common to all subtypes and returns the open builder, so that
// each case can append its own body. 0x11 prints as 17 and 0xBEEF as 48879.
TSSectionBuilder SVCT(uint8_t subtype)
{
    TSSectionBuilder b = TSSectionBuilder::Short(0xC4);
    b.Field(3, 0).Field(5, 0x11).Field(4, 0x9).Field(4, subtype).Field(16, 0xBEEF);
    return b;
}

TEST(TSATSCDump, ShortFormVirtualChannelTable)
{
    const Lines fields = {
        {1, "protocol_version 17 "}, {1, "transmission_medium 9 "}, {1, "table_subtype %d "}, {1, "VCT_ID 48879 "}};
    // The "%d" in the shared list is a placeholder and is not formatted: the whole line is
    // replaced. It is at index 6, after the four header lines, protocol_version and
    // transmission_medium.
    auto tableLines = [&](const Bytes& bytes, int subtype) {
        Lines lines = Join(Header("TID_ATSC_SVCT", bytes, false), fields);
        lines[6].line = "table_subtype " + std::to_string(subtype) + " ";
        return lines;
    };
    // Only an inverse channel map: one "ICM" subtree whose line is first_map_index.
    const Bytes icm = SVCT(2).Field(4, 0).Field(12, 16).Field(1, 0).Field(7, 2).Field(16, 0x1111).Field(4, 0xF)
                          .Field(12, 0x222).Field(16, 0x3333).Field(4, 0xF).Field(12, 0x444).Build();
    // The 7-bit count of 2 announces two pairs, each a 16-bit source_ID, 4 filler bits and a
    // 12-bit channel number: 0x1111 is 4369 and 0x222 is 546. The pairs are nested flat under the
    // index line, without a heading of their own.
    EXPECT_EQ(DumpOf<TSSectionATSC_SVCT>(icm), Join(tableLines(icm, 2), {
        {1, "first_map_index 16 "},
        {2, "source_ID 4369 "},
        {2, "virtual_channel_number 546 "},
        {2, "source_ID 13107 "},
        {2, "virtual_channel_number 1092 "},
    }));

    // Each run is one byte, with range_defined in the top bit and the channel count in the other
    // seven: 0x85 gives 1 and 5, 0x02 gives 0 and 2.
    const Bytes dcm = SVCT(1).Field(4, 0).Field(12, 0x123).Field(1, 0).Field(7, 2).Bytes({0x85, 0x02}).Build();
    EXPECT_EQ(DumpOf<TSSectionATSC_SVCT>(dcm), Join(tableLines(dcm, 1), {
        {1, "first_virtual_channel 291 "},
        {2, "range_defined 1 "},
        {2, "channels_count 5 "},
        {2, "range_defined 0 "},
        {2, "channels_count 2 "},
    }));

    // A channel of transport_type 1 shows scrambled and video_standard, one of type 0 its program.
    TSSectionBuilder b = SVCT(0);
    // descriptors_included is 0, so the two channel records follow each other directly. The last
    // field here is their count.
    b.Field(2, 0).Field(1, 0).Field(5, 0).Field(1, 1).Field(7, 0).Field(32, 5).Field(8, 2);
    // The first channel sets the transport_type bit, so the byte after CDS_reference holds
    // scrambled and video_standard. The closing 0xFFFF appears in no line, but it makes this
    // record as long as the other one, 9 bytes; without it the second channel would be read from
    // the wrong place.
    b.Field(4, 0).Field(12, 100).Field(1, 1).Field(1, 0).Field(1, 1).Field(1, 1).Field(4, 0xC).Field(16, 2)
        .Field(8, 0x21).Field(1, 1).Field(3, 7).Field(4, 6).Field(16, 0xFFFF);
    // With transport_type 0 the last three bytes are program_number and MMS_reference: 0x0304
    // prints as 772 and 0x55 as 85.
    b.Field(4, 0).Field(12, 101).Field(1, 0).Field(1, 0).Field(1, 0).Field(1, 0).Field(4, 1).Field(16, 3)
        .Field(8, 0x22).Field(16, 0x0304).Field(8, 0x55);
    const Bytes vcm = b.Build();
    EXPECT_EQ(DumpOf<TSSectionATSC_SVCT>(vcm), Join(tableLines(vcm, 0), {
        {1, "descriptors_included 0 "},
        {2, "splice 1 "},
        {2, "activation_time 5 "},
        {2, "virtual_channel_number 100 "},
        {3, "application_virtual_channel 1 "},
        {3, "path_select 1 "},
        {3, "transport_type 1 "},
        {3, "channel_type 12 "},
        {3, "ID 2 "},
        {3, "CDS_reference 33 "},
        {3, "scrambled 1 "},
        {3, "video_standard 6 "},
        {2, "virtual_channel_number 101 "},
        {3, "application_virtual_channel 0 "},
        {3, "path_select 0 "},
        {3, "transport_type 0 "},
        {3, "channel_type 1 "},
        {3, "ID 3 "},
        {3, "CDS_reference 34 "},
        {3, "program_number 772 "},
        {3, "MMS_reference 85 "},
    }));

    // A subtype other than 0, 1 or 2 prints just the common fields, and the two body bytes add no
    // line.
    const Bytes none = SVCT(7).Bytes({0, 0}).Build();
    EXPECT_EQ(DumpOf<TSSectionATSC_SVCT>(none), tableLines(none, 7));
}

TEST(TSATSCDump, NetworkInformationAndText)
{
    TSSectionBuilder n = TSSectionBuilder::Short(0xC2);
    // In each two-byte frequency field the top bit is the unit and the rest the value, so 0x80
    // 0x64 gives unit 1 and spacing 100, and 0x80 0x0C gives unit 1 and frequency 12. The first of
    // these bytes is the number of carriers, 5.
    n.Field(8, 0x85).Field(8, 9).Field(8, 1).Field(4, 0xA).Field(4, 1).Bytes({0x05, 0x80, 0x64, 0x80, 0x0C, 0x00});
    const Bytes cds = n.Build();
    EXPECT_EQ(DumpOf<TSSectionATSC_NIT>(cds), Join(Header("TID_ATSC_NIT", cds, false), {
        {1, "protocol_version 133 "},
        {1, "first_index 9 "},
        {1, "transmission_medium 10 "},
        {1, "table_subtype 1 "},
        {1, "number_of_carriers 5 "},
        {2, "spacing_unit 1 "},
        {2, "frequency_spacing 100 "},
        {2, "frequency_unit 1 "},
        {2, "first_carrier_frequency 12 "},
    }));
    TSSectionBuilder m = TSSectionBuilder::Short(0xC2);
    // Subtype 2 reads the same kind of section as modulation data. 0x35 splits into system 3 and
    // coding mode 5, 0x9F into the split flag 1 and format 31, and the next four bytes,
    // 0x0ABCDEF0, are the symbol rate 180150000.
    m.Field(8, 1).Field(8, 0).Field(8, 1).Field(4, 0).Field(4, 2).Bytes({0x35, 0x9F, 0x0A, 0xBC, 0xDE, 0xF0, 0x00});
    const Bytes mms = m.Build();
    EXPECT_EQ(DumpOf<TSSectionATSC_NIT>(mms), Join(Header("TID_ATSC_NIT", mms, false), {
        {1, "protocol_version 1 "},
        {1, "first_index 0 "},
        {1, "transmission_medium 0 "},
        {1, "table_subtype 2 "},
        {1, "transmission_system 3 "},
        {2, "inner_coding_mode 5 "},
        {2, "split_bitstream_mode 1 "},
        {2, "modulation_format 31 "},
        {2, "symbol_rate 180150000 "},
    }));

    TSSectionBuilder t = TSSectionBuilder::Short(0xC3);
    // 0x656E67 is "eng" in ASCII. This table prints it as a hex number, while the program name
    // message further down prints the letters.
    t.Field(8, 1).Field(24, 0x656E67).Field(4, 5).Field(4, 6).Field(8, 1);
    // The name length of 6 covers two lead bytes, 0x00 and the text length 4, and then the four
    // letters. Just the letters reach the dump.
    t.Field(1, 1).Field(7, 0x7F).Field(16, 0x1234).Field(8, 6).Bytes({0x00, 0x04, 'C', 'N', 'N', 'X'}).Field(8, 0);
    const Bytes ntt = t.Build();
    // The record's id is "ID " with its blank.
    EXPECT_EQ(DumpOf<TSSectionNTT>(ntt), Join(Header("TID_ATSC_NTT", ntt, false), {
        {1, "protocol_version 1 "},
        {1, "ISO_639_language_code 0x656E67 "},
        {1, "transmission_medium 0x5 "},
        {1, "table_subtype 0x6 "},
        {1, "application_type 0x1 "},
        {2, "ID  4660 "},
        {2, "name CNNX "},
    }));
}

TEST(TSATSCDump, ProgramNameInformationAndContentIdentification)
{
    // Builds the message around a program name of a chosen length. The name's size goes into one
    // byte, so it has to stay below 256.
    auto pnm = [](const std::string& name) {
        TSSectionBuilder b = TSSectionBuilder::Short(0xC1);
        // The 5-bit 9 is the version. It is written here, but the expected dump has no line for
        // it.
        b.Field(3, 7).Field(5, 9).Field(24, 0x656E67).Field(16, 0x1234).Field(8, 0xFF).Field(8, 4).Field(8, 5);
        // The four flags alternate in part, 1, 0, 1, 1, so that two neighbours read in the wrong
        // order are noticed.
        b.Field(1, 1).Field(1, 0).Field(1, 1).Field(1, 1).Field(4, 0xF).Field(8, name.size());
        for (char c : name)
            b.Field(8, uint8_t(c));
        return b.Field(8, 4).Bytes({'F', 'i', 'l', 'm'}).Field(8, 0xF8).Build();
    };
    struct Case {
        const char* name;
        std::string programName;
        std::string line;
    };
    // The name is dumped through a buffer of 32 bytes with its NUL, so 31 letters are the most
    // that show. One more does not cut the text but leaves it empty.
    const Case cases[] = {
        {"a name", "Movie", "program_name Movie "},
        {"31 bytes fit", std::string(31, 'x'), "program_name " + std::string(31, 'x') + " "},
        {"32 bytes are shown empty", std::string(32, 'x'), "program_name  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = pnm(c.programName);
        EXPECT_EQ(DumpOf<TSSectionATSC_PNM>(bytes), Join(Header("TID_ATSC_PNM", bytes, false), {
            {1, "ID 4660 "},
            {1, "ISO_639_language_code eng"},
            {1, "sequence 4 "},
            {1, "program_epoch_number 5 "},
            {1, "display_name_when_not_auth 1 "},
            {1, "use_alt_name_in_purchase_history 0 "},
            {1, "use_alt_name_if_not_auth 1 "},
            {1, "display_ratings 0x1 "},
            {1, c.line},
            {1, "alternate_program_name Film "},
        }));
    }

    // The PIM shows the generic section header and nothing else.
    const Bytes pim = TSSectionBuilder::Short(0xC0).Bytes({1, 2, 3, 4, 5, 6}).Build();
    // A plain section over the same bytes serves as the reference, so the first comparison holds
    // whatever the generic header prints. The second one then pins the actual lines.
    const TSSection generic(nullptr, pim.data(), int32_t(pim.size()), false, false);
    const Lines pimLines = DumpOf<TSSectionATSC_PIM>(pim);
    EXPECT_EQ(pimLines, DumpOf(generic));
    EXPECT_EQ(pimLines, Header("TID_ATSC_PIM", pim, false));

    // No table_id leads to this class, so the test borrows 0xC5 and constructs the type directly.
    // The duration 0x013045 loses its leading zero in the dump.
    const Bytes pci = TSSectionBuilder::Long(0xC5, 1).Field(32, 0xCAFEF00D).Field(24, 0x013045).Field(4, 0xF)
                          .Field(12, 0).Build();
    Lines pciLines = DumpOf<TSSectionPCI>(pci);
    const Lines expected = Join(Header("", pci, true), {{1, "contentID 0xCAFEF00D "}, {1, "durationHMS 0x13045 "}});
    // The size is checked first because the next line replaces the first entry. The table line
    // depends on the borrowed id and is left out of the comparison.
    ASSERT_EQ(pciLines.size(), expected.size());
    pciLines[0] = expected[0];
    EXPECT_EQ(pciLines, expected);
}

TEST(TSATSCDump, GuideTimeEventAndTextTables)
{
    TSSectionBuilder g = TSSectionBuilder::Long(0xC7, 0, 4);
    g.Field(8, 0).Field(16, 1);
    // One table entry whose reserved bits are all set, since this dump prints them: 7, 7 and 15.
    // 0x1FFB is PID 8187. The 32-bit 500 has no line among the expected ones.
    g.Field(16, 0x0100).Field(3, 7).Field(13, 0x1FFB).Field(3, 7).Field(5, 3).Field(32, 500).Field(4, 0xF).Field(12, 0);
    g.Field(4, 0xF).Field(12, 0);
    const Bytes mgt = g.Build();
    EXPECT_EQ(DumpOf<TSSectionMGT>(mgt), Join(Header("TID_MGT", mgt, true), {
        {1, "protocol_version 0 "},
        {1, "tables_defined 1 "},
        {1, "table_type 0x100 "},
        {2, "reserved1 0x7 "},
        {2, "table_type_PID  8187 "},
        {2, "reserved2 0x7 "},
        {2, "table_type_version_number 3 "},
        {2, "reserved3 0xF "},
        {2, "table_type_descriptors_length 0 "},
        {1, "reserved 0xF "},
        {1, "descriptors_length 0 "},
    }));

    // system_time counts seconds from 6 January 1980, while Core Foundation counts from 1 January
    // 2001, 7666 days later. 86400 seconds are one day, hence -7665 days. The offset of 18 is
    // printed on its own and does not shift the time.
    const Bytes stt = TSSectionBuilder::Long(0xCD, 0).Field(8, 0).Field(32, 86400).Field(8, 18).Field(16, 0xC123).Build();
    EXPECT_EQ(DumpOf<TSSectionSTT>(stt), Join(Header("TID_STT", stt, true), {
        {1, "protocol_version 0 "},
        {1, "system_time " + Time(-7665LL * 86400)},
        {1, "GPS_UTC_offset 18 "},
        {1, "daylight_savings 0xC123 "},
    }));

    // An ETT whose message has two strings of one segment each.
    const Bytes message = Strings({{"eng", {"Hello"}}, {"spa", {"Hola"}}});
    // ETM_id packs three values: in 0x00010006 the upper 16 bits are source 1, and the lower half,
    // 6, is event 1 in its upper 14 bits and 2 in the last two.
    const Bytes ett = TSSectionBuilder::Long(0xCC, 0, 2).Field(8, 0).Field(32, 0x00010006).Bytes(message).Build();
    EXPECT_EQ(DumpOf<TSSectionETT>(ett), Join(Header("TID_ETT", ett, true), {
        {1, "protocol_version 0 "},
        {1, "ETM_id 0x10006 "},
        {1, "ETM_source_id 1 "},
        {1, "ETM_event_id 1 "},
        {1, "ETM_lower_two_bits 2 "},
        {1, "String_Structure 0 "},
        {2, "string 0 "},
        {3, "name Hello "},
        {1, "String_Structure 1 "},
        {2, "string 0 "},
        {3, "name Hola "},
    }));

    // One string of two segments, the reverse of the message above: it gives one String_Structure
    // with string 0 and string 1 below it, so the number on a "string" line counts segments.
    const Bytes title = Strings({{"eng", {"News", "Late"}}});
    TSSectionBuilder e = TSSectionBuilder::Short(0xCB, true);
    // The section is started as a short one and these fields, from source_id to
    // last_section_number, are written by hand. That is why Header is asked for four lines and the
    // others are listed as part of the body.
    e.Field(16, 0x1234).Field(2, 3).Field(5, 5).Field(1, 1).Field(8, 0).Field(8, 0).Field(8, 0).Field(8, 1);
    // A start time of 0 is the 1980 epoch itself, -7666 days from 2001. The title is preceded by
    // its size in bytes, and the 20-bit length is in seconds.
    e.Field(2, 3).Field(14, 77).Field(32, 0).Field(2, 3).Field(2, 1).Field(20, 3600).Field(8, title.size()).Bytes(title);
    e.Field(4, 0xF).Field(12, 0);
    const Bytes eit = e.Build();
    EXPECT_EQ(DumpOf<TSSectionATSC_EIT>(eit), Join(Header("TID_ATSC_EIT", eit, false), {
        {1, "source_id 4660 "},
        {1, "version_number 5 "},
        {1, "current_next_indicator 1 "},
        {1, "section_number 0 "},
        {1, "last_section_number 0 "},
        {1, "protocol_version 0 "},
        {1, "num_events_in_section 1 "},
        {1, "event_id 77 "},
        {2, "start_time " + Time(-7666LL * 86400)},
        {2, "ETM_location 1 "},
        {2, "length_in_seconds 3600 "},
        {2, "String_Structure 0 "},
        {3, "string 0 "},
        {4, "name News "},
        {3, "string 1 "},
        {4, "name Late "},
    }));
}

// The widths the dump stores, byte for byte, for a sample of entries.
TEST(TSATSCDump, EntryWidths)
{
    const Bytes tvct = VCT(0xC8, u"AB");
    const Parsed<TSSectionTVCT> t(tvct);
    // The entries are filled into a root made here, not printed, because the stored types and
    // widths cannot be seen in the lines.
    TSDebugEntry root("TSSection");
    t->FillDebugEntry(root);
    std::map<std::string, std::pair<uint32_t, int32_t>> seen;
    // The lambda calls itself for the children, which needs a named std::function captured by
    // reference. Entries without a name are passed over, and if a name occurs twice the later one
    // wins.
    std::function<void(const TSDebugEntry&)> walk = [&](const TSDebugEntry& entry) {
        if (entry.GetName())
            seen[entry.GetName()] = {entry.GetValueType(), entry.GetLength()};
        for (const auto& child : entry.GetChildren())
            walk(*child);
    };
    walk(root);
    // Each pair is value type and length in bytes. The numbers have the width of their fields, so
    // carrier_frequency has 4 and major_channel_number 2 although it was read from 10 bits. The
    // short name is stored up to its first zero, not with all seven units.
    const std::map<std::string, std::pair<uint32_t, int32_t>> expected = {
        {"short_name", {3, 3}},   // "AB" and its NUL
        {"major_channel_number", {1, 2}}, {"modulation_mode ", {1, 1}}, {"carrier_frequency", {1, 4}},
        {"ETM_location", {1, 1}}, {"source_id", {1, 2}}, {"protocol_version", {1, 1}},
    };
    for (const auto& [name, typeAndWidth] : expected) {
        SCOPED_TRACE(name);
        // Has to come before the lookup, since operator[] would add a missing name and compare an
        // empty pair.
        ASSERT_EQ(seen.count(name), 1u);
        EXPECT_EQ(seen[name], typeAndWidth);
    }
}

TEST(TSATSCDump, ContentAdvisoryRegions)
{
    // Two regions, each with one dimension and a description.
    Bytes payload{0xC2};
    // The dimension index and value are derived from the region so that the two differ: region 1
    // gives index 0 and value 4, region 5 gives index 4 and value 8. The upper four bits of the
    // value byte are set and must not show up in it.
    for (uint8_t region : {1, 5}) {
        const Bytes description = Strings({{"eng", {region == 1 ? "TV-14" : "PG"}}});
        payload.insert(payload.end(), {region, 0x01, uint8_t(region - 1), uint8_t(0xF0 | (region + 3)),
                                       uint8_t(description.size())});
        payload.insert(payload.end(), description.begin(), description.end());
    }
    // The record is a raw one made from tag and payload. FillDebugEntryTyped has to find the
    // content advisory form from the tag 0x87.
    const TSSectionDescriptor record(nullptr, 0x87, uint32_t(payload.size()), payload.data());
    TSCaptureSink sink;
    {
        TSDebugEntry root;
        record.FillDebugEntryTyped(root, true);
        root.Print(0);
    }
    Lines lines = sink.Take();
    const Lines regions = {
        {1, "region 0 "},
        {2, "rating_region 1 "},
        {2, "dimension 0 "},
        {3, "rating_dimension_j 0 "},
        {3, "rating_value 4 "},
        {2, "String_Structure 0 "},
        {3, "string 0 "},
        {4, "name TV-14 "},
        {1, "region 1 "},
        {2, "rating_region 5 "},
        {2, "dimension 0 "},
        {3, "rating_dimension_j 4 "},
        {3, "rating_value 8 "},
        {2, "String_Structure 0 "},
        {3, "string 0 "},
        {4, "name PG "},
        {1, "Raw Data "},
    };
    // The dump goes on below "Raw Data", so the size is a lower bound: the heading and the lines
    // compared next.
    ASSERT_GE(lines.size(), regions.size() + 1);
    EXPECT_EQ(lines[0], (TSDumpLine{0, "Tag DESCR_ATSC_CONTENT_ADVISORY"}));
    EXPECT_EQ(Lines(lines.begin() + 1, lines.begin() + 1 + long(regions.size())), regions);

    // No payload: no regions, no entries.
    const TSSectionDescriptor_ATSC_Content_Advisory empty(nullptr, 0x87, 0, nullptr);
    // The entry starts without children, so the final check proves that a descriptor with no
    // payload adds none.
    TSDebugEntry entry("x", kTSDebugDecimal, &payload[0], 1);
    empty.FillDebugEntry(entry);
    EXPECT_TRUE(entry.GetChildren().empty());
}

TEST(TSATSCDump, NameDescriptorsAndTheTableDescriptorList)
{
    // The extended channel name in a channel's loop dumps its strings under the descriptor heading.
    const Bytes names = Strings({{"eng", {"Public", "TV"}}});
    // Puts tag and length in front of the strings, since a channel's loop holds complete
    // descriptors.
    Bytes descriptor{0xA0, uint8_t(names.size())};
    descriptor.insert(descriptor.end(), names.begin(), names.end());
    const Lines lines = DumpOf<TSSectionTVCT>(VCT(0xC8, u"PBS", descriptor));
    const Lines expected = {
        {2, "Tag DESCR_ATSC_EXTENDED_CHANNEL_NAME"},
        {3, "String_Structure 0 "},
        {4, "string 0 "},
        {5, "name Public "},
        {4, "string 1 "},
        {5, "name TV "},
        {3, "Raw Data "},
    };
    // 23 lines come before the descriptor: nine of the header, protocol_version and the 13 fields
    // of the channel.
    ASSERT_GE(lines.size(), 23u + expected.size());
    EXPECT_EQ(Lines(lines.begin() + 23, lines.begin() + 23 + long(expected.size())), expected);

    // The component name dumps the same way, whatever the flag.
    Bytes component{0xA3, uint8_t(names.size())};
    component.insert(component.end(), names.begin(), names.end());
    for (bool mpegTags : {false, true}) {
        TSCaptureSink sink;
        // Made from the strings alone, because tag and length are passed separately and are not
        // part of the payload.
        const TSSectionDescriptor record(nullptr, 0xA3, uint32_t(names.size()), names.data());
        TSDebugEntry root;
        record.FillDebugEntryTyped(root, mpegTags);
        root.Print(0);
        const Lines got = sink.Take();
        // Seven lines are the heading, the structure, two segments with a "string" and a "name"
        // line each, and "Raw Data". The second name is therefore at index 5.
        ASSERT_GE(got.size(), 7u);
        EXPECT_EQ(got[0], (TSDumpLine{0, "Tag DESCR_ATSC_COMPONENT_NAME"}));
        EXPECT_EQ(got[5], (TSDumpLine{3, "name TV "}));
        EXPECT_EQ(got[6], (TSDumpLine{1, "Raw Data "}));
    }
}

}   // namespace
