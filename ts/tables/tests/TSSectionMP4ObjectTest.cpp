// The ISO/IEC 14496 section: the search for the object descriptor update command behind an SL header of
// unknown size, and its dump.
#include "ts/tables/TSSectionMP4Object.h"

#include "ts/testing/TSCaptureSink.h"
#include "ts/testing/TSSectionBuilder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using B = TSSectionBuilder;

// An update command holding one object descriptor (ID 1, no URL).
const Bytes kCommand = {0x01, 0x04, 0x01, 0x02, 0x00, 0x5F};

// Long writes the extension 0xFFFF and version 1. The resulting section_length is 9 plus both
// parts, with 5 bytes of header after the length field and 4 of CRC: 17 for a 2-byte SL header and
// the 6-byte command.
Bytes Section(const Bytes& slHeader, const Bytes& command)
{
    return B::Long(0x05, 0xFFFF, 1).Bytes(slHeader).Bytes(command).Build();
}

// Returns null if the factory gave another class. The byte copy is freed on return, so whatever
// the tests read later has to live in the section itself.
std::unique_ptr<TSSectionMP4Object> Parse(const Bytes& bytes)
{
    // Through the factory, over an exact-size copy.
    const auto copy = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), copy.get());
    auto section = TSSection::Create(nullptr, copy.get(), int32_t(bytes.size()));
    auto* typed = dynamic_cast<TSSectionMP4Object*>(section.get());
    if (!typed)
        return nullptr;
    // Both pointers refer to the same object, so section must give it up before the typed pointer
    // takes it; otherwise it would be deleted twice.
    section.release();
    return std::unique_ptr<TSSectionMP4Object>(typed);
}

TEST(TSSectionMP4ObjectTest, FindsTheCommand)
{
    struct Case {
        const char* name;
        Bytes bytes;
        // Bytes between the long header and the command, or -1 if no command was found.
        int32_t hdrLength;
        size_t ods;
    };
    // Loses its last byte while section_length still counts it, so the section is incomplete.
    Bytes cut = Section({}, kCommand);
    cut.pop_back();
    const Bytes wrongSize = {0x01, 0x05, 0x02, 0x02, 0x00, 0x5F};   // ends one byte past the CRC's start
    // A candidate counts only if its tag 0x01 and its size lead exactly to the start of the CRC.
    // In the false start, 0x01 0x7F claims 127 bytes, far past the end, so the search goes on and
    // finds the real command at offset 2.
    const std::vector<Case> cases = {
        {"right after the long header", Section({}, kCommand), 0, 1},
        {"behind two SL header bytes", Section({0xC0, 0x00}, kCommand), 2, 1},
        // The first 0x01 starts no command that ends at the CRC; the second does.
        {"behind a false start", Section({0x01, 0x7F}, kCommand), 2, 1},
        {"a size that misses the CRC", Section({}, wrongSize), -1, 0},
        {"a fourth size byte with its top bit set", Section({}, {0x01, 0x80, 0x80, 0x80, 0x81, 0x00}), -1, 0},
        {"no command tag", Section({0x02, 0x03}, {0x00, 0x00}), -1, 0},
        {"section_length 9", B::Long(0x05, 1).Build(), -1, 0},
        {"fewer bytes than section_length says", cut, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = Parse(c.bytes);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->hdrLength, c.hdrLength);
        if (c.hdrLength < 0) {
            EXPECT_EQ(s->objectDescriptorUpdate, nullptr);
            continue;
        }
        ASSERT_NE(s->objectDescriptorUpdate, nullptr);
        EXPECT_EQ(s->objectDescriptorUpdate->tag, 1);
        // The size of the command's body without its own tag and size byte: 4 of the 6 bytes in
        // kCommand.
        EXPECT_EQ(s->objectDescriptorUpdate->length, 4);
        ASSERT_EQ(s->objectDescriptorUpdate->odDescr.size(), c.ods);
        EXPECT_EQ(s->objectDescriptorUpdate->odDescr[0]->ObjectDescriptorID, 1);
    }
}

TEST(TSSectionMP4ObjectTest, CommandOver256BytesKeepsItsFirst256)
{
    // One object descriptor of 4 bytes, then one of 296 that lies past the first 256.
    Bytes command = {0x01, 0x82, 0x2C, 0x01, 0x02, 0x00, 0x5F, 0x01, 0x82, 0x25};
    // Sizes carry 7 bits per byte, so 0x82 0x2C is 2 * 128 + 44 = 300, the body after the 3
    // leading bytes. The second descriptor's 0x82 0x25 is 293, or 296 with its own 3 bytes; zeros
    // fill it up.
    command.resize(3 + 300, 0x00);
    const auto s = Parse(Section({}, command));
    ASSERT_NE(s, nullptr);
    // 9 fixed bytes, 3 of command header and 300 of body.
    EXPECT_EQ(s->section_length, 312);
    EXPECT_EQ(s->hdrLength, 0);
    ASSERT_NE(s->objectDescriptorUpdate, nullptr);
    EXPECT_EQ(s->objectDescriptorUpdate->length, 256);
    // The second descriptor starts at offset 4 of the body and would end at 300, so it does not
    // fit into the 256 bytes kept.
    EXPECT_EQ(s->objectDescriptorUpdate->odDescr.size(), 1u);
}

TEST(TSSectionMP4ObjectTest, Dump)
{
    const auto s = Parse(Section({0xC0, 0x00}, kCommand));
    ASSERT_NE(s, nullptr);
    s->SetPID(0x44);
    TSCaptureSink sink;
    s->Dump();
    const std::vector<TSDumpLine> expected = {
        {0, "table_id TID_MP4_OBJECT"},
        {1, "PID 68 "},
        {1, "section_syntax_indicator 1 "},
        {1, "section_length 17 "},
        {1, "ID 65535 "},
        {1, "version_number 1 "},
        {1, "current_next_indicator 1 "},
        {1, "section_number 0 "},
        {1, "last_section_number 0 "},
        {1, "hdr length 0x2 "},
        {1, "ObjectDescriptorUpdate "},
        {2, "tag ObjectDescrUpdateTag "},
        {2, "length 0x4 "},
        {2, "odDescr #1 "},
        {3, "tag ObjectDescrTag "},
        {3, "length 0x2 "},
        {3, "ObjectDescriptorID 0x1 "},
        {3, "URL_Flag 0 "},
    };
    EXPECT_EQ(sink.Take(), expected);

    // The bytes 0x02 0x00 contain no command tag, so hdrLength stays -1, which the dump prints as
    // an unsigned hex number.
    const auto none = Parse(Section({}, {0x02, 0x00}));
    none->Dump();
    const auto lines = sink.Take();
    ASSERT_EQ(lines.size(), 10u);   // no command heading
    EXPECT_EQ(lines.back(), (TSDumpLine{1, "hdr length 0xFFFFFFFF "}));
}

}   // namespace
