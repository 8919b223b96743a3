/*
 * Checks how the teletext descriptor cuts its payload into five-byte entries and how it prints
 * them. Entries compares the parsed members for both tags, and DumpLinesAreDirectChildren fills a
 * debug entry, prints it, and compares the captured lines.
 */
#include "ts/descriptors/TSSectionDescriptor_Teletext.h"

#include "ts/core/TSDebugEntry.h"
#include "ts/testing/TSCaptureSink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct Entry {
    uint32_t language;
    uint8_t type, magazine, page;
};

TEST(TSSectionDescriptor_TeletextTest, Entries)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        std::vector<Entry> expected;
    };
    // The fourth byte holds a five-bit type and a three-bit magazine: 0x2F is 00101 111, type 5
    // and magazine 7. Bytes left over after the last full entry are dropped.
    const Case kCases[] = {
        {"German index page", {0x64, 0x65, 0x75, 0x09, 0x88}, {{0x206465, 1, 1, 0x88}}},
        {"seven bytes: the last two ignored", {0x64, 0x65, 0x75, 0x09, 0x88, 0x65, 0x6E}, {{0x206465, 1, 1, 0x88}}},
        {"empty", {}, {}},
        {"four bytes: no entry", {0x65, 0x6E, 0x67, 0x10}, {}},
        {"unknown code stays as read", {0x71, 0x61, 0x61, 0x17, 0x01}, {{0x716161, 2, 7, 0x01}}},
        {"two entries, subtitle type 2 and 5",
         {0x65, 0x6E, 0x67, 0x10, 0x00, 0x66, 0x72, 0x65, 0x2F, 0x99},
         {{0x20656E, 2, 0, 0x00}, {0x206672, 5, 7, 0x99}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Both tags must give the same entries from the same bytes.
        for (uint32_t tag : {0x46u, 0x56u}) {
            TSSectionDescriptor_Teletext d(nullptr, tag, uint32_t(c.data.size()), c.data.data());
            EXPECT_EQ(d.tag, tag);
            EXPECT_EQ(d.length, c.data.size());
            // Ends the test on a wrong count, so the loop below can't index past the parsed
            // entries.
            ASSERT_EQ(d.entries.size(), c.expected.size());
            for (size_t i = 0; i < c.expected.size(); i++) {
                EXPECT_EQ(d.entries[i].language, c.expected[i].language);
                EXPECT_EQ(d.entries[i].teletext_type, c.expected[i].type);
                EXPECT_EQ(d.entries[i].teletext_magazine_number, c.expected[i].magazine);
                EXPECT_EQ(d.entries[i].teletext_page_number, c.expected[i].page);
            }
        }
    }
}

TEST(TSSectionDescriptor_TeletextTest, DumpLinesAreDirectChildren)
{
    const uint8_t data[] = {0x64, 0x65, 0x75, 0x09, 0x88, 0x71, 0x61, 0x61, 0x17, 0x01};
    TSSectionDescriptor_Teletext d(nullptr, 0x56, sizeof data, data);
    const uint8_t tag = 0x56;
    TSDebugEntry root("Tag", kTSDebugDvbDescriptorTag, &tag, 1);
    d.FillDebugEntry(root);
    // The sink has to exist before Print, since it collects the lines written while it is there.
    TSCaptureSink sink;
    root.Print(0);
    const std::vector<TSDumpLine> expected = {
        {0, "Tag DESCR_TELETEXT"},
        {1, "ISO639_language_code  de"},
        {1, "teletext_type 0x1 "},
        {1, "teletext_magazine_number 1 "},
        {1, "teletext_page_number 0x88 "},
        {1, "ISO639_language_code qaa"},
        {1, "teletext_type 0x2 "},
        {1, "teletext_magazine_number 7 "},
        {1, "teletext_page_number 0x1 "},
    };
    // The language line shows the stored value, so "deu" appears as " de", while the unknown "qaa"
    // is unchanged.
    EXPECT_EQ(sink.Take(), expected);
}

}   // namespace
