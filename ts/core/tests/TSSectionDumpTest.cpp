/*
 * Checks the text dumps of whole sections, of the parts inside them and of complete tables.
 * Sections are built as bytes, parsed, and printed into a capturing sink whose lines are compared
 * with their indent levels. The first field filled into a heading takes that heading over, and the
 * fields after it become its children, which is why table_id or program_number stands one level
 * above the rest. The last test joins a header, a part list and a descriptor list under one root,
 * the way a table is dumped.
 */
#include "ts/core/TSSection.h"
#include "ts/core/TSSectionDescriptor.h"
#include "ts/core/TSSectionPart.h"

#include "ts/testing/TSCaptureSink.h"
#include "ts/testing/TSSectionBuilder.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Lines = std::vector<TSDumpLine>;

// The fields add 16 + 3 + 13 = 32 bits, so section_length is 5 header bytes + 4 payload bytes + 4
// CRC bytes = 13. Payload and CRC do not show up in the dump.
TEST(TSSectionDumpTest, LongHeaderSection)
{
    const auto bytes = TSSectionBuilder::Long(0x00, 0x0101, 9, true, 2, 3).Field(16, 1).Field(3, 7).Field(13, 0x100).Build();
    TSSection section(nullptr, bytes.data(), int32_t(bytes.size()), true, true);
    section.SetPID(0);
    TSCaptureSink sink;
    section.Dump();
    const Lines expected = {
        {0, "table_id TID_PAT"},
        {1, "PID 0 "},
        {1, "section_syntax_indicator 1 "},
        {1, "section_length 13 "},
        {1, "ID 257 "},
        {1, "version_number 9 "},
        {1, "current_next_indicator 1 "},
        {1, "section_number 2 "},
        {1, "last_section_number 3 "},
    };
    EXPECT_EQ(sink.Take(), expected);
}

// Four 16-bit fields plus 5 + 3 bits make 9 bytes, and no CRC is added, hence section_length 9.
TEST(TSSectionDumpTest, ShortHeaderSectionShowsNoExtension)
{
    // An RST-shaped section with the syntax bit set: the class's flag decides, not the bit.
    const auto bytes = TSSectionBuilder::Short(0x71, true).Field(16, 1).Field(16, 2).Field(16, 3).Field(16, 4)
                           .Field(5, 31).Field(3, 1).Build(false);
    TSSection section(nullptr, bytes.data(), int32_t(bytes.size()), false, false);
    TSCaptureSink sink;
    section.Dump();
    // The PID was never set: -2, printed from its 4 bytes zero-extended.
    const Lines expected = {
        {0, "table_id TID_RST"},
        {1, "PID 4294967294 "},
        {1, "section_syntax_indicator 1 "},
        {1, "section_length 9 "},
    };
    EXPECT_EQ(sink.Take(), expected);
}

// The summary is a single line at level 0. The padding blanks before the numbers are part of the
// expected text.
TEST(TSSectionDumpTest, SummaryLineOfAPatShapedSection)
{
    const auto bytes = TSSectionBuilder::Long(0x00, 4660, 5, true, 1, 2).Field(16, 1).Field(3, 7).Field(13, 0x20).Build();
    TSSection section(nullptr, bytes.data(), int32_t(bytes.size()), true, true);
    TSCaptureSink sink;
    section.GetSummary();
    const Lines expected = {{0, "TID_PAT ID= 4660 V= 5 CNI=1 SN=  1 LSN=  2"}};
    EXPECT_EQ(sink.Take(), expected);
    char name[64];
    EXPECT_STREQ(section.GetTableName(name, sizeof name), "TID_PAT");
}

// The sizes handed to TSDebugAddField must match the members: 4 bytes for the 32-bit number and 2
// for the 16-bit PID.
struct Program : TSSectionPart {
    uint32_t program_number;
    uint16_t network_or_program_map_PID;
    Program(uint32_t n, uint16_t pid) : program_number(n), network_or_program_map_PID(pid) {}
    void FillDebugEntry(TSDebugEntry& entry) const override
    {
        TSDebugAddField(entry, "program_number", kTSDebugDecimal, &program_number, 4);
        TSDebugAddField(entry, "network_or_program_map_PID", kTSDebugDecimal, &network_or_program_map_PID, 2);
    }
};

TEST(TSSectionDumpTest, PartDumpAndTheTwoListBlocks)
{
    const Program first(1, 0x100);
    TSCaptureSink sink;
    first.Dump();
    const Lines part = {{0, "program_number 1 "}, {1, "network_or_program_map_PID 256 "}};
    EXPECT_EQ(sink.Take(), part);

    // A part that fills in no fields still prints one line, the plain heading with its class name.
    TSSectionPart empty;
    empty.Dump();
    // Take also empties the sink: the two lines of the first part are not seen again here.
    EXPECT_EQ(sink.Take(), (Lines{{0, "TSSectionPart "}}));

    // A table dump: the header, a part list and a descriptor list.
    const auto bytes = TSSectionBuilder::Long(0x00, 1).Field(16, 1).Field(3, 7).Field(13, 0x100).Build();
    TSSection section(nullptr, bytes.data(), int32_t(bytes.size()), true, true);
    section.SetPID(0);
    const std::vector<Program> programs = {first, Program(2, 0x200)};
    const uint8_t id[] = {'C', 'U', 'E', 'I'};
    const std::vector<TSSectionDescriptor> descriptors = {{nullptr, 0x05, 4, id}};
    // Starts as a bare heading, so the section's table_id replaces it. Parts and descriptors added
    // afterwards land at level 1, beside the other header fields.
    TSDebugEntry root("TSSection");
    section.FillDebugEntry(root);
    TSDebugAddPartList(root, "Program", programs);
    TSDebugAddDescriptorList(root, descriptors);
    root.Print(0);
    const Lines expected = {
        {0, "table_id TID_PAT"},
        {1, "PID 0 "},
        {1, "section_syntax_indicator 1 "},
        {1, "section_length 13 "},
        {1, "ID 1 "},
        {1, "version_number 0 "},
        {1, "current_next_indicator 1 "},
        {1, "section_number 0 "},
        {1, "last_section_number 0 "},
        {1, "program_number 1 "},
        {2, "network_or_program_map_PID 256 "},
        {1, "program_number 2 "},
        {2, "network_or_program_map_PID 512 "},
        {1, "Tag DESCR_REGISTRATION"},
        {2, "Length 4 "},
        {2, "Data 43 55 45 49 "},
        {2, "Data CUEI "},
        {2, "Raw Data "},
        {3, "Length 4 "},
        {3, "Data 43 55 45 49 "},
        {3, "Data CUEI "},
    };
    EXPECT_EQ(sink.Take(), expected);

    // Parts held through pointers fill the same way.
    std::vector<std::unique_ptr<Program>> owned;
    owned.push_back(std::make_unique<Program>(7, 0x30));
    // This entry has a value of its own, so the part goes into a child entry, which is then
    // printed by itself from level 0.
    TSDebugEntry list("list", kTSDebugDecimal, id, 1);
    TSDebugAddPartList(list, "Program", owned);
    // at() throws if no child was added, where an index would read past the end.
    list.GetChildren().at(0)->Print(0);
    EXPECT_EQ(sink.Take(), (Lines{{0, "program_number 7 "}, {1, "network_or_program_map_PID 48 "}}));
}

}   // namespace
