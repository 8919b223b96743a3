/*
 * Feeds hand-written payloads to the event descriptor classes and checks the parsed members and
 * the dump. The table supplies the payloads, the member checks and the expected dump lines to a
 * shared runner, which the first test calls. The second test builds two descriptors itself and
 * inspects their entry trees, because parts of that text depend on name tables or on the time
 * format. Both tests share one reference time, which the payloads carry as the bytes C0 79 12 45
 * 00.
 */
#include "ts/descriptors/TSDVBEventDescriptors.h"

#include "TSDescriptorTestSupport.h"

#include "ts/core/TSDebugEntry.h"

#include "foundation/CFStringUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Case = TSDescriptorCase;

using SE = TSSectionDescriptor_Short_Event;
using EE = TSSectionDescriptor_Extended_Event;
using Comp = TSSectionDescriptor_Component;
using Content = TSSectionDescriptor_Content;
using LTO = TSSectionDescriptor_LocalTimeOffset;
using PCT = TSSectionDescriptor_PremiereContentTransmission;

// C0 79 is the Modified Julian Date 49273, 13 October 1993, and 12 45 00 is the time in BCD. That
// day lies 2637 days before 2001-01-01, so the value is -2637 * 86400 + 45900 = -227790900. It is
// negative because the date precedes the epoch.
constexpr int64_t k19931013_124500 = -227790900;   // seconds from 2001-01-01 00:00

// A row holds a name, a builder, the tag, the payload in hex, a check of the members and the
// expected dump lines as depth and text. Depth 1 is a field directly under the descriptor, depth 2
// a field under a heading such as Event Item. An empty list does not mean an empty dump: the row
// for content 31 00 has none, yet the second test finds a Nibbles record for the same bytes.
const std::vector<Case> kCases = {
    {"short event", Build<SE>, 0x4D, "65 6E 67 03 41 42 43 00",
     [](const TSSectionDescriptor& d) {
         // The three letters "eng" become the two-letter "en" behind a space: 0x20, 0x65, 0x6E.
         EXPECT_EQ(As<SE>(d).language, 0x20656Eu);
         EXPECT_EQ(UTF8(As<SE>(d).event_name), "ABC");
         EXPECT_TRUE(As<SE>(d).text.IsEmpty());
     },
     {{1, "ISO_639_language_code  en"}, {1, "event_name ABC "}, {1, "text_chars  "}}},
    {"short event of two bytes", Build<SE>, 0x4D, "65 6E",
     [](const TSSectionDescriptor& d) {
         // Two bytes cannot hold the three-byte language, so it stays 0 instead of taking the part
         // that is there.
         EXPECT_EQ(As<SE>(d).language, 0u);
         EXPECT_TRUE(As<SE>(d).event_name.IsEmpty());
     },
     {{1, "ISO_639_language_code "}, {1, "event_name  "}, {1, "text_chars  "}}},
    {"short event name past the end: cut", Build<SE>, 0x4D, "65 6E 67 7F 41 42",
     [](const TSSectionDescriptor& d) {
         // The length byte 7F promises 127 characters but two remain. The name keeps those two,
         // and nothing is left for the text.
         EXPECT_EQ(UTF8(As<SE>(d).event_name), "AB");
         EXPECT_TRUE(As<SE>(d).text.IsEmpty());
     },
     {}},
    {"extended event without items", Build<EE>, 0x4E, "10 66 72 65 00 00",
     [](const TSSectionDescriptor& d) {
         const auto& e = As<EE>(d);
         // The first byte, 0x10, holds both numbers: the high nibble is descriptor_number 1, the
         // low nibble last_descriptor_number 0.
         EXPECT_EQ(e.descriptor_number, 1);
         EXPECT_EQ(e.last_descriptor_number, 0);
         EXPECT_EQ(e.language, 0x206672u);
         EXPECT_TRUE(e.items.empty());
         EXPECT_TRUE(e.text.IsEmpty());
     },
     {{1, "descriptor_number 1 "}, {1, "last_descriptor_number 0 "}, {1, "ISO_639_language_code  fr"},
      {1, "text  "}}},
    {"extended event with one item and a text", Build<EE>, 0x4E, "12 65 6E 67 06 02 44 69 02 4A 6F 02 54 78",
     [](const TSSectionDescriptor& d) {
         const auto& e = As<EE>(d);
         EXPECT_EQ(e.descriptor_number, 1);
         EXPECT_EQ(e.last_descriptor_number, 2);
         // The byte 06 is the length of the item loop: 02 "Di" and 02 "Jo" take 3 + 3 bytes. The
         // next 02 therefore lies outside the loop and is the length of the text "Tx".
         ASSERT_EQ(e.items.size(), 1u);
         EXPECT_EQ(UTF8(e.items[0]->item_description), "Di");
         EXPECT_EQ(UTF8(e.items[0]->item), "Jo");
         EXPECT_EQ(UTF8(e.text), "Tx");
     },
     {{1, "descriptor_number 1 "}, {1, "last_descriptor_number 2 "}, {1, "ISO_639_language_code  en"},
      {1, "Event Item "}, {2, "item_description Di "}, {2, "item Jo "}, {1, "text Tx "}}},
    {"extended event item at the last byte", Build<EE>, 0x4E, "00 65 6E 67 05 03",
     [](const TSSectionDescriptor& d) {
         const auto& e = As<EE>(d);
         // The loop length says 5, but only the byte 03 is left, a description length with no
         // characters after it. The item is still created, with both strings empty.
         ASSERT_EQ(e.items.size(), 1u);
         EXPECT_TRUE(e.items[0]->item_description.IsEmpty());
         EXPECT_TRUE(e.items[0]->item.IsEmpty());
         EXPECT_TRUE(e.text.IsEmpty());
     },
     {}},
    {"component", Build<Comp>, 0x50, "F1 03 07 65 6E 67 41 42",
     [](const TSSectionDescriptor& d) {
         const auto& c = As<Comp>(d);
         // Only the low nibble of F1 counts; the set high bits must not leak into stream_content.
         EXPECT_EQ(c.stream_content, 1);
         EXPECT_EQ(c.component_type, 3);
         EXPECT_EQ(c.component_tag, 7);
         EXPECT_EQ(c.language, 0x20656Eu);
         EXPECT_EQ(UTF8(c.text), "AB");
     },
     {{1, "stream_component 0x1 "}, {1, "component_type 0x3 "}, {1, "component_tag 0x7 "},
      {1, "ISO_639_language_code  en"}, {1, "text AB "}}},
    {"component of exactly 6 bytes", Build<Comp>, 0x50, "F1 03 07 65 6E 67",
     [](const TSSectionDescriptor& d) {
         // Six bytes are just the fixed part, 1 + 1 + 1 + 3. The fields must be filled even though
         // no byte remains for the text.
         EXPECT_EQ(As<Comp>(d).component_tag, 7);
         EXPECT_TRUE(As<Comp>(d).text.IsEmpty());
     },
     {}},
    {"content 31 00", Build<Content>, 0x54, "31 00",
     [](const TSSectionDescriptor& d) {
         const auto& c = As<Content>(d);
         // A record is two bytes split into four nibbles: 31 gives 3 and 1, 00 gives the two user
         // nibbles.
         ASSERT_EQ(c.count, 1);
         EXPECT_EQ(c.nibbles[0].content_nibble_level_1, 3);
         EXPECT_EQ(c.nibbles[0].content_nibble_level_2, 1);
         EXPECT_EQ(c.nibbles[0].user_nibble_1, 0);
         EXPECT_EQ(c.nibbles[0].user_nibble_2, 0);
     },
     {}},
    {"content of 5 bytes: two records", Build<Content>, 0x54, "10 AB 23 CD EE",
     [](const TSSectionDescriptor& d) {
         const auto& c = As<Content>(d);
         // Five bytes make 5 / 2 = 2 records, and the odd last byte EE is dropped.
         ASSERT_EQ(c.count, 2);
         EXPECT_EQ(c.nibbles[0].user_nibble_1, 0xA);
         EXPECT_EQ(c.nibbles[1].content_nibble_level_1, 2);
         EXPECT_EQ(c.nibbles[1].user_nibble_2, 0xD);
     },
     {}},
    {"parental rating", Build<TSSectionDescriptor_Parental_Rating>, 0x55, "44 45 55 0F",
     [](const TSSectionDescriptor& d) {
         const auto& p = As<TSSectionDescriptor_Parental_Rating>(d);
         ASSERT_EQ(p.entries.size(), 1u);
         // The three country bytes fill the low 24 bits. The top byte stays 0, which the dump
         // shows as the dot in ".DEU".
         EXPECT_EQ(p.entries[0].country_code, 0x444555u);
         EXPECT_EQ(p.entries[0].rating, 15);
     },
     {{1, "country_code .DEU"}, {1, "rating 15 "}}},
    {"local time offset of 13 bytes", Build<LTO>, 0x58, "44 45 55 06 01 30 C0 79 12 45 00 02 00",
     [](const TSSectionDescriptor& d) {
         const auto& l = As<LTO>(d);
         // One entry is 3 country bytes, 1 byte for region and polarity, 2 for the offset, 5 for
         // the time of change and 2 for the next offset, 13 in total. The next row, one byte
         // shorter, must give no entry.
         ASSERT_EQ(l.entries.size(), 1u);
         EXPECT_EQ(std::string(l.entries[0].country_code, 3), "DEU");
         // 06 is 000001 1 0 in bits: region 1 in the top six, one bit that is not checked, and
         // polarity 0 in the lowest.
         EXPECT_EQ(l.entries[0].country_region_id, 1);
         EXPECT_EQ(l.entries[0].local_time_offset_polarity, 0);
         // Offsets are BCD hours and minutes turned into minutes: 01 30 is 60 + 30 = 90, and 02 00
         // is 120.
         EXPECT_EQ(l.entries[0].local_time_offset, 90);
         EXPECT_EQ(l.entries[0].time_of_change, k19931013_124500);
         EXPECT_EQ(l.entries[0].next_time_offset, 120);
     },
     {}},
    {"local time offset of 12 bytes", Build<LTO>, 0x58, "44 45 55 06 01 30 C0 79 12 45 00 02",
     [](const TSSectionDescriptor& d) { EXPECT_TRUE(As<LTO>(d).entries.empty()); }, {}},
    {"content transmission of 8 bytes", Build<PCT>, 0xF2, "00 01 00 02 00 03 C0 79",
     [](const TSSectionDescriptor& d) {
         const auto& p = As<PCT>(d);
         EXPECT_EQ(p.transport_stream_id, 1);
         EXPECT_EQ(p.original_network_id, 2);
         EXPECT_EQ(p.service_id, 3);
         // The payload ends after the date C0 79, before a loop length, so a date alone yields no
         // start time.
         EXPECT_TRUE(p.start_times.empty());
     },
     {{1, "transport_stream_id 1 "}, {1, "original_network_id 2 "}, {1, "service_id 3 "}}},
    {"content transmission with two times on one day", Build<PCT>, 0xF2,
     "00 01 00 02 00 03 C0 79 06 12 45 00 12 45 30",
     [](const TSSectionDescriptor& d) {
         const auto& p = As<PCT>(d);
         // 06 counts the bytes of times that follow the date, three per time, so 6 / 3 = 2 start
         // times share one day. The last row claims 9 bytes but has four: it yields one time, and
         // the loose 12 is dropped.
         ASSERT_EQ(p.start_times.size(), 2u);
         EXPECT_EQ(p.start_times[0], k19931013_124500);
         EXPECT_EQ(p.start_times[1], k19931013_124500 + 30);
     },
     {}},
    {"content transmission day loop past the end stops", Build<PCT>, 0xF2, "00 01 00 02 00 03 C0 79 09 12 45 00 12",
     [](const TSSectionDescriptor& d) { EXPECT_EQ(As<PCT>(d).start_times.size(), 1u); }, {}},
};

TEST(TSDVBEventDescriptorsTest, MembersAndDump)
{
    RunDescriptorCases(kCases, false, true);
}

// The dump lines whose text depends on name tables or the time format: checked by type, width and value.
TEST(TSDVBEventDescriptorsTest, ContentAndTimeLines)
{
    const std::vector<uint8_t> content = Hex("31 00");
    TSSectionDescriptor_Content c(nullptr, 0x54, 2, content.data());
    // The root is given a name and a value, so the descriptor's fields go below it. An unnamed
    // root behaves differently, as the end of this test shows.
    TSDebugEntry root("Tag", kTSDebugDvbDescriptorTag, &c.tag, 1);
    c.FillDebugEntry(root);
    ASSERT_EQ(root.GetChildren().size(), 1u);
    const TSDebugEntry& record = *root.GetChildren()[0];
    EXPECT_STREQ(record.GetName(), "Nibbles");
    // The length 4 covers the four one-byte nibbles. The value is expected to be 0 although the
    // nibbles hold 3 and 1, so a reader of the tree must take the values from the children.
    EXPECT_EQ(record.GetLength(), 4);
    EXPECT_EQ(record.GetNumericValue(), 0u);
    ASSERT_EQ(record.GetChildren().size(), 4u);
    EXPECT_STREQ(record.GetChildren()[0]->GetName(), "content_nibble1");
    EXPECT_EQ(record.GetChildren()[0]->GetValueType(), uint32_t(kTSDebugContentGenre));
    EXPECT_EQ(record.GetChildren()[0]->GetNumericValue(), 3u);
    {
        // The sink has to exist before Print so that the line is captured.
        TSCaptureSink sink;
        record.GetChildren()[0]->Print(0);
        const auto lines = sink.Take();
        ASSERT_EQ(lines.size(), 1u);
        // rfind with position 0 tests for a prefix. The genre name after the arrow comes from a
        // table, so only its presence is checked, not its wording.
        EXPECT_EQ(lines[0].line.rfind("content_nibble1 0x3 -> ", 0), 0u) << lines[0].line;
        EXPECT_GT(lines[0].line.size(), std::strlen("content_nibble1 0x3 -> "));   // the level-3 genre's name
    }

    const std::vector<uint8_t> lto = Hex("44 45 55 06 01 30 C0 79 12 45 00 02 00");
    TSSectionDescriptor_LocalTimeOffset l(nullptr, 0x58, uint32_t(lto.size()), lto.data());
    TSDebugEntry tagged("Tag", kTSDebugDvbDescriptorTag, &l.tag, 1);
    l.FillDebugEntry(tagged);
    struct Line {
        const char* name;
        uint32_t type;
        int32_t width;
        uint64_t value;
    };
    // The 0 for country_code is a filler: the loop skips the value of the first row, and its
    // characters are compared afterwards. The negative time is cast to uint64_t because
    // GetNumericValue is compared as an unsigned 64-bit number.
    const Line expected[] = {
        {"country_code", kTSDebugChars, 3, 0},
        {"country_region_id", kTSDebugHex, 1, 1},
        {"local_time_offset_polarity", kTSDebugDecimal, 1, 0},
        {"local_time_offset", kTSDebugHoursMinutes, 2, 90},
        {"time_of_change", kTSDebugDateTime, 8, uint64_t(k19931013_124500)},
        {"next_time_offset", kTSDebugHoursMinutes, 2, 120},
    };
    // This must be an ASSERT, since the loop indexes the children by the size of the expected
    // table.
    ASSERT_EQ(tagged.GetChildren().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++) {
        const TSDebugEntry& e = *tagged.GetChildren()[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_STREQ(e.GetName(), expected[i].name);
        EXPECT_EQ(e.GetValueType(), expected[i].type);
        EXPECT_EQ(e.GetLength(), expected[i].width);
        if (i > 0) {
            EXPECT_EQ(e.GetNumericValue(), expected[i].value);
        }
    }
    // The length 3 is given explicitly because the field is three characters wide and has no
    // terminator to rely on.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tagged.GetChildren()[0]->GetData()), 3), "DEU");

    // On a heading the first country code takes the heading itself.
    TSDebugEntry heading;
    // The same descriptor gives six children under a named root but five here, since the first
    // field fills the empty heading instead of being added below it.
    l.FillDebugEntry(heading);
    EXPECT_STREQ(heading.GetName(), "country_code");
    EXPECT_EQ(heading.GetValueType(), uint32_t(kTSDebugChars));
    EXPECT_EQ(heading.GetChildren().size(), 5u);
}

}   // namespace
