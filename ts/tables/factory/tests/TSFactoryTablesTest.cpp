/*
 * Checks which class the section and descriptor factories give for each table_id and tag.
 * Hand-written tables of expected classes are compared with the rows the factories list, and then
 * every value from 0 to 255 is sent through Create to see that the lookup agrees with the listing.
 * Further tests parse a few real sections and descriptors, and compare the dump of a record
 * through its typed class with the dump through the generic one. A row added to a factory needs
 * its counterpart in the expected tables here, or the listing tests fail.
 */
#include "ts/tables/factory/TSFactoryTables.h"

#include "ts/descriptors/TSSectionDescriptor_Teletext.h"
#include "ts/tables/TSSectionPMT.h"
#include "ts/tables/TSSectionQRT.h"

#include "ts/testing/TSCaptureSink.h"
#include "ts/testing/TSSectionBuilder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

TEST(TSFactoryTablesTest, CreateGivesTheTypedSections)
{
    // After the long header come 3 reserved bits, the 13-bit PCR_PID 0x100, 4 reserved bits and a
    // 12-bit program_info_length of 0. One stream follows: type 0x1B, its PID 0x100 and an
    // ES_info_length of 0.
    const auto pmt = TSSectionBuilder::Long(0x02, 1).Field(3, 7).Field(13, 0x100).Field(4, 15).Field(12, 0)
                         .Field(8, 0x1B).Field(3, 7).Field(13, 0x100).Field(4, 15).Field(12, 0).Build();
    auto section = TSSection::Create(nullptr, pmt.data(), int32_t(pmt.size()));
    const auto* typed = dynamic_cast<const TSSectionPMT*>(section.get());
    ASSERT_NE(typed, nullptr);
    ASSERT_EQ(typed->streams.size(), 1u);
    EXPECT_EQ(typed->streams[0].stream_type, 0x1B);

    // The private section's body is four letters, the 16-bit seed 77, then 4 set bits and a 12-bit
    // zero.
    const auto qrt = TSSectionBuilder::Long(0xFE, 1).Bytes({'Q', 'u', 'i', 'l'}).Field(16, 77).Field(4, 15)
                         .Field(12, 0).Build();
    section = TSSection::Create(nullptr, qrt.data(), int32_t(qrt.size()));
    const auto* private_ = dynamic_cast<const TSSectionQRT*>(section.get());
    ASSERT_NE(private_, nullptr);
    EXPECT_EQ(private_->seed, 77);
}

TEST(TSFactoryTablesTest, CreateTypedOfAGenericSectionHoldingAPMT)
{
    const auto pmt = TSSectionBuilder::Long(0x02, 3).Field(3, 7).Field(13, 0x44).Field(4, 15).Field(12, 0).Build();
    // Built directly instead of through Create, so the object is a plain TSSection although its
    // bytes hold a PMT.
    TSSection generic(nullptr, pmt.data(), int32_t(pmt.size()), false, false);
    // The PID is not part of the section's bytes. The typed object can only have it if CreateTyped
    // passes it on, which is what the check on p->PID covers.
    generic.SetPID(0x1000);
    const auto typed = generic.CreateTyped();
    const auto* p = dynamic_cast<const TSSectionPMT*>(typed.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->PID, 0x1000);
    EXPECT_EQ(p->PCR_PID, 0x44);
    EXPECT_EQ(p->table_id_extension, 3);
}

TEST(TSFactoryTablesTest, TeletextDescriptorsWhateverTheFlag)
{
    // One Teletext entry takes 5 bytes: three language letters, here "deu", then a byte for type
    // and magazine and one for the page. Five bytes therefore give exactly one entry.
    const uint8_t data[] = {0x64, 0x65, 0x75, 0x09, 0x88};
    for (uint32_t tag : {0x46u, 0x56u})
        for (bool mpegTags : {false, true}) {
            // Adds 1000 to the tag when the flag is set, so one number in a failure message names
            // both: 70 is tag 0x46 without MPEG tags, 1070 the same tag with them.
            SCOPED_TRACE(tag + (mpegTags ? 1000 : 0));
            const auto d = TSSectionDescriptor::Create(nullptr, tag, sizeof data, data, mpegTags);
            const auto* teletext = dynamic_cast<const TSSectionDescriptor_Teletext*>(d.get());
            ASSERT_NE(teletext, nullptr);
            ASSERT_EQ(teletext->entries.size(), 1u);
            EXPECT_EQ(teletext->entries[0].language, 0x206465u);
        }
    // The tag is taken as 8 bits.
    const auto wide = TSSectionDescriptor::Create(nullptr, 0x156, sizeof data, data, false);
    // 0x156 cut to 8 bits is 0x56, the second of the two Teletext tags.
    EXPECT_NE(dynamic_cast<const TSSectionDescriptor_Teletext*>(wide.get()), nullptr);
}

// The whole tables: table_id or tag -> class. Rows marked built must give that class, every other value the
// generic one; each later table or descriptor class turns its rows on here.
struct SectionRow {
    // A row may name several table_ids that share a class, as 0x40 and 0x41 do for TSSectionNIT.
    std::vector<int> ids;
    const char* className;
    bool built;
};
// Written out by hand rather than derived from the factory's rows, so that a wrong or lost row
// there shows up as a difference.
const SectionRow kSectionTable[] = {
    {{0x00}, "TSSectionPAT", true},
    {{0x01}, "TSSectionCAT", true},
    {{0x02}, "TSSectionPMT", true},
    {{0x03}, "TSSectionTSDT", true},
    {{0x05}, "TSSectionMP4Object", true},
    {{0x3E}, "TSSectionMPE", true},
    {{0x40, 0x41}, "TSSectionNIT", true},
    {{0x42, 0x46}, "TSSectionSDT", true},
    {{0x4A}, "TSSectionBAT", true},
    {{0x4C}, "TSSectionINT", true},
    {{0x4E, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
      0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69}, "TSSectionEIT", true},
    {{0x70}, "TSSectionTDT", true},
    {{0x71}, "TSSectionRST", true},
    {{0x73}, "TSSectionTOT", true},
    {{0x78}, "TSSectionMPEFEC", true},
    {{0x7E}, "TSSectionDIT", true},
    {{0x7F}, "TSSectionSIT", true},
    {{0xC0}, "TSSectionATSC_PIM", true},
    {{0xC1}, "TSSectionATSC_PNM", true},
    {{0xC2}, "TSSectionATSC_NIT", true},
    {{0xC3}, "TSSectionNTT", true},
    {{0xC4}, "TSSectionATSC_SVCT", true},
    {{0xC7}, "TSSectionMGT", true},
    {{0xC8}, "TSSectionTVCT", true},
    {{0xC9}, "TSSectionATSC_LVCT", true},
    {{0xCB}, "TSSectionATSC_EIT", true},
    {{0xCC}, "TSSectionETT", true},
    {{0xCD}, "TSSectionSTT", true},
    {{0xFE}, "TSSectionQRT", true},
};

TEST(TSFactoryTablesTest, SectionTableListing)
{
    // Flattens the rows to one entry per table_id, the shape in which the factory lists them.
    std::map<int, std::string> expected;
    for (const SectionRow& row : kSectionTable)
        if (row.built)
            for (int id : row.ids)
                expected[id] = row.className;
    std::map<int, std::string> listed;
    for (const TSSectionFactoryRow& row : TSSectionFactoryRows())
        listed[row.tableID] = row.className;
    // Comparing whole maps catches both a row the factory lacks and one it has beyond the expected
    // table.
    EXPECT_EQ(listed, expected);

    // Every table_id through Create: the class of its row, or the generic section without extension.
    for (int id = 0; id < 256; id++) {
        SCOPED_TRACE(id);
        // The same 16 bytes serve every table_id: section_length 0x00D is 13, plus the 3 bytes up
        // to and including it. The extension is 0x1234, 0xC3 holds version 1 with
        // current_next_indicator 1, and the section numbers are 1 and 2.
        std::vector<uint8_t> bytes = {uint8_t(id), 0xB0, 0x0D, 0x12, 0x34, 0xC3, 0x01, 0x02,
                                      0xE1, 0x00, 0xF0, 0x00, 0, 0, 0, 0};
        const auto section = TSSection::Create(nullptr, bytes.data(), int32_t(bytes.size()));
        const auto it = expected.find(id);
        if (it == expected.end()) {
            // typeid looks at the dynamic type, so an object of a derived class would fail here
            // where a dynamic_cast would succeed.
            EXPECT_EQ(typeid(*section), typeid(TSSection));
            // The bytes do carry 0x1234 at the extension's place; zero shows that the generic
            // section did not read it.
            EXPECT_EQ(section->table_id_extension, 0);
            EXPECT_EQ(section->CRC_32, 0u);
        } else {
            // The row's class itself (a global class's type name is its length and its name).
            EXPECT_EQ(typeid(*section).name(), std::to_string(it->second.size()) + it->second);
            // Sections with a short header have no extension, so there is nothing to compare for
            // them.
            if (section->hasLongHeader) {
                EXPECT_EQ(section->table_id_extension, 0x1234);
            }
        }
    }
}

struct DescriptorRow {
    int tag;
    // Holds the name without the prefix TSSectionDescriptor_, which Built puts in front.
    const char* className;
    bool built;
};
// Tags that get their own class only when the caller asks for MPEG tags.
const DescriptorRow kMpegTable[] = {
    {0x02, "Video_Stream", true},  {0x03, "Audio_Stream", true},
    {0x04, "Hierarchy", true},     {0x05, "Registration", true},
    {0x06, "Data_Stream_Alignement", true}, {0x07, "Target_Background_Grid", true},
    {0x09, "CA", true},            {0x0A, "ISO_639_Language", true},
    {0x0B, "System_Clock", true},  {0x0C, "Multiplex_Buffer_Utilization", true},
    {0x0D, "Copyright", true},     {0x0E, "Maximum_Bitrate", true},
    {0x0F, "Private_Data_Indicator", true}, {0x10, "Smoothing_Buffer", true},
    {0x11, "STD", true},           {0x1B, "MPEG4_Video", true},
    {0x1C, "MPEG4_Audio", true},   {0x1D, "IOD", true},
    {0x1E, "SL", true},            {0x1F, "FMC", true},
    {0x20, "External_ES_ID", true}, {0x23, "MultiplexBuffer", true},
};
// Tags that get their own class under either value of the flag. Teletext appears twice, for 0x46
// and 0x56.
const DescriptorRow kDvbTable[] = {
    {0x40, "Network_Name", true},  {0x41, "Service_List", true},
    {0x43, "Delivery_Satellite", true}, {0x44, "Delivery_Cable", true},
    {0x45, "VBI_Data", true},      {0x46, "Teletext", true},
    {0x47, "Bouquet_Name", true},  {0x48, "Service", true},
    {0x49, "Country_Availability", true}, {0x4A, "Linkage", true},
    {0x4D, "Short_Event", true},   {0x4E, "Extended_Event", true},
    {0x50, "Component", true},     {0x52, "Stream_Identifier", true},
    {0x53, "CA_Identifier", true}, {0x54, "Content", true},
    {0x55, "Parental_Rating", true}, {0x56, "Teletext", true},
    {0x58, "LocalTimeOffset", true}, {0x5A, "Delivery_Terrestrial", true},
    {0x5F, "Private_Data_Specifier", true}, {0x64, "Data_Broadcast", true},
    {0x66, "Data_Broadcast_ID", true}, {0x6A, "AC3", true},
    {0x6C, "CellList", true},      {0x6D, "CellFrequencyLink", true},
    {0x83, "LCN", true},           {0x87, "ATSC_Content_Advisory", true},
    {0xA0, "ATSC_Extended_Channel_Name", true}, {0xA3, "ATSC_Component_Name", true},
    {0xFA, "ISDB_Terrestrial_Delivery_System", true},
};

// Takes the array by reference so that its size N is deduced and the loop covers every row.
template <size_t N> std::map<int, std::string> Built(const DescriptorRow (&table)[N])
{
    std::map<int, std::string> out;
    for (const DescriptorRow& row : table)
        if (row.built)
            out[row.tag] = std::string("TSSectionDescriptor_") + row.className;
    return out;
}

// Uses the factory's names as they are, so those must already carry the full prefix that Built
// adds on the expected side.
std::map<int, std::string> Listed(std::span<const TSDescriptorFactoryRow> rows)
{
    std::map<int, std::string> out;
    for (const TSDescriptorFactoryRow& row : rows)
        out[row.tag] = row.className;
    return out;
}

TEST(TSFactoryTablesTest, DescriptorTablesListing)
{
    const auto mpeg = Built(kMpegTable);
    const auto dvb = Built(kDvbTable);
    EXPECT_EQ(Listed(TSMpegDescriptorFactoryRows()), mpeg);
    EXPECT_EQ(Listed(TSDvbDescriptorFactoryRows()), dvb);

    // Eight zero bytes are the payload for every tag. The class is expected to follow from the tag
    // and flag even where zeros make a poor record.
    const uint8_t data[8] = {};
    for (int tag = 0; tag < 256; tag++)
        for (bool mpegTags : {false, true}) {
            SCOPED_TRACE(tag + (mpegTags ? 1000 : 0));
            const auto d = TSSectionDescriptor::Create(nullptr, uint32_t(tag), sizeof data, data, mpegTags);
            // The DVB table counts always, the MPEG one only with the flag. So 0x48 is typed both
            // times, 0x0A only when mpegTags is true, and 0x01 never.
            const bool typed = (mpegTags && mpeg.count(tag)) || dvb.count(tag);
            // Compares two truth values, so it fails for a missing typed class as well as for an
            // unexpected one.
            EXPECT_EQ(typeid(*d) != typeid(TSSectionDescriptor), typed);
            EXPECT_EQ(d->tag, tag);
            EXPECT_EQ(d->length, sizeof data);
        }
}

// The tagged dump of a record: the tag line, the typed class's fields under it, then the raw bytes. Tag 0x0A
// is the ISO 639 class only with MPEG tags; without them it dumps through the generic class.
TEST(TSFactoryTablesTest, TaggedDumpOfTypedRecords)
{
    const uint8_t payload[] = {0x64, 0x65, 0x75, 0x01};
    // The record itself is of the generic class; the typed view is chosen when FillDebugEntryTyped
    // is called, by the flag given there.
    const TSSectionDescriptor record(nullptr, 0x0A, sizeof payload, payload);
    TSCaptureSink sink;
    {
        TSDebugEntry root;
        record.FillDebugEntryTyped(root, true);
        root.Print(0);
    }
    auto lines = sink.Take();
    // The tag line, one language field, the "Raw Data" heading, and below it the length and the
    // data as hex and as text.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].depth, 0);
    EXPECT_EQ(lines[0].line.rfind("Tag ", 0), 0u) << lines[0].line;
    EXPECT_EQ(lines[1], (TSDumpLine{1, "language_data deu"}));
    EXPECT_EQ(lines[2], (TSDumpLine{1, "Raw Data "}));
    EXPECT_EQ(lines[3], (TSDumpLine{2, "Length 4 "}));
    EXPECT_EQ(lines[4], (TSDumpLine{2, "Data 64 65 75 01 "}));
    // The fourth byte, 0x01, is not printable and appears as a dot.
    EXPECT_EQ(lines[5], (TSDumpLine{2, "Data deu. "}));
    {
        TSDebugEntry root;
        record.FillDebugEntryTyped(root, false);
        root.Print(0);
    }
    lines = sink.Take();
    ASSERT_EQ(lines.size(), 8u);   // "Length" and the data twice: generic fields, then "Raw Data"
    EXPECT_EQ(lines[1], (TSDumpLine{1, "Length 4 "}));
    EXPECT_EQ(lines[4], (TSDumpLine{1, "Raw Data "}));

    // A DVB class dumps the same way under either flag.
    const uint8_t service[] = {0x01, 0x00, 0x03, 0x41, 0x42, 0x43};
    // The payload is service_type 1, an empty provider name of length 0, and the name "ABC" with
    // its length 3.
    const TSSectionDescriptor serviceRecord(nullptr, 0x48, sizeof service, service);
    for (bool mpegTags : {false, true}) {
        TSDebugEntry root;
        serviceRecord.FillDebugEntryTyped(root, mpegTags);
        root.Print(0);
        lines = sink.Take();
        // The tag line, three service fields, the "Raw Data" heading and its three lines.
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_EQ(lines[1], (TSDumpLine{1, "service_type 1 "}));
        EXPECT_EQ(lines[3], (TSDumpLine{1, "service_name ABC "}));
        EXPECT_EQ(lines[4], (TSDumpLine{1, "Raw Data "}));
    }
}

}   // namespace
