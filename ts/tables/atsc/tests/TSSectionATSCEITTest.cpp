// The ATSC event information and extended text tables over sections from the test builder.

#include "ts/tables/atsc/TSSectionATSCEIT.h"

#include "ts/testing/TSSectionBuilder.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// One English string of one uncompressed segment.
Bytes Title(const std::string& text)
{
    // The header is eight bytes: string count, three letters, segment count, compression type,
    // mode and number_bytes. Index 7 is therefore the text length, which the extended text test
    // overwrites.
    Bytes b{1, 'e', 'n', 'g', 1, 0, 0, uint8_t(text.size())};
    for (char c : text)
        b.push_back(uint8_t(c));
    return b;
}

// Each code unit is narrowed to a char, which suits the ASCII texts used here but would lose the
// upper byte of others.
std::string Text(CFStringRef s)
{
    std::string out;
    for (CFIndex i = 0; i < CFStringGetLength(s); ++i)
        out.push_back(char(CFStringGetCharacterAtIndex(s, i)));
    return out;
}

// The event count is written as given and not derived from later AddEvent calls, so a test can
// promise more events than it adds. The section is number 1 with 2 as the last.
TSSectionBuilder EITHeader(uint16_t sourceID, uint8_t version, uint8_t events)
{
    TSSectionBuilder b = TSSectionBuilder::Long(0xCB, sourceID, version, true, 1, 2);
    b.Field(8, 0).Field(8, events);
    return b;
}

void AddEvent(TSSectionBuilder& b, uint16_t id, uint32_t start, uint32_t seconds, const Bytes& title,
              const Bytes& descriptors)
{
    // The fields before the title add up to 80 bits, so the title starts on a byte boundary.
    // Reserved bits are ones, to show up if they leak into event_id, the location or the
    // descriptor length.
    b.Field(2, 3).Field(14, id).Field(32, start).Field(2, 3).Field(2, 1).Field(20, seconds).Field(8, title.size())
        .Bytes(title).Field(4, 0xF).Field(12, descriptors.size()).Bytes(descriptors);
}

TEST(TSSectionATSC_EIT, HeaderAndEvents)
{
    TSSectionBuilder b = EITHeader(0x0003, 7, 2);
    // The id and the duration have all their bits set: 14 bits give 0x3FFF and 20 bits give
    // 1048575. A field read too narrow or shifted would differ.
    AddEvent(b, 0x3FFF, 0, 0xFFFFF, Title("News"), {0x86, 0x01, 0x55});
    AddEvent(b, 12, 86400, 1800, Title("Film"), {});
    const Bytes bytes = b.Build();
    const TSSectionATSC_EIT eit(nullptr, bytes.data(), int32_t(bytes.size()));
    EXPECT_EQ(eit.table_id_extension, 3);
    EXPECT_EQ(eit.version_number, 7);
    EXPECT_EQ(eit.current_next_indicator, 1);
    EXPECT_EQ(eit.section_number, 1);
    EXPECT_EQ(eit.last_section_number, 2);
    ASSERT_EQ(eit.events.size(), 2u);
    const TSSectionATSC_EIT_Event& e = eit.events[0];
    EXPECT_EQ(e.event_id, 0x3FFF);
    // The section counts seconds from 1980-01-06, the result from 2001-01-01, 7666 days later.
    // Start 0 becomes -7666 days, and 86400 in the second event is one day more, -7665.
    EXPECT_EQ(e.start_time, -7666LL * 86400);   // 1980-01-06
    EXPECT_EQ(e.ETM_location, 1);
    EXPECT_EQ(e.length_in_seconds, 1048575);
    ASSERT_EQ(e.title.strings.size(), 1u);
    EXPECT_EQ(Text(e.title.strings[0].segments[0].text), "News");
    ASSERT_EQ(e.descriptors.size(), 1u);
    EXPECT_EQ(e.descriptors[0].tag, 0x86);
    EXPECT_EQ(eit.events[1].start_time, -7665LL * 86400);
    EXPECT_EQ(Text(eit.events[1].title.strings[0].segments[0].text), "Film");

    // Another version of the same section is the same table.
    TSSectionBuilder v = EITHeader(0x0003, 8, 2);
    // The event differs as well as the version, so neither may take part in deciding whether two
    // sections belong to the same table.
    AddEvent(v, 1, 0, 0, Title("X"), {});
    const Bytes other = v.Build();
    const TSSectionATSC_EIT next(nullptr, other.data(), int32_t(other.size()));
    EXPECT_TRUE(eit.IsSameTable(next));
    EXPECT_EQ(next.version_number, 8);
}

TEST(TSSectionATSC_EIT, ShortData)
{
    {   // num_events_in_section 2, data for one.
        TSSectionBuilder b = EITHeader(1, 0, 2);
        AddEvent(b, 5, 0, 0, Title("A"), {});
        // The section is built with its CRC, so four bytes follow the one event. They must not be
        // taken for the start of the second.
        const Bytes bytes = b.Build();
        const TSSectionATSC_EIT eit(nullptr, bytes.data(), int32_t(bytes.size()));
        EXPECT_EQ(eit.events.size(), 1u);
    }
    {   // A title longer than the data: decoded from what is there.
        TSSectionBuilder b = EITHeader(1, 0, 1);
        Bytes title = Title("Evening");
        // Written by hand because AddEvent would store the true title size. The length says 200
        // while 15 bytes follow, and there is no descriptor length after them.
        b.Field(2, 3).Field(14, 9).Field(32, 0).Field(2, 3).Field(2, 0).Field(20, 60).Field(8, 200).Bytes(title);
        const Bytes bytes = b.Build(false);
        const TSSectionATSC_EIT eit(nullptr, bytes.data(), int32_t(bytes.size()));
        ASSERT_EQ(eit.events.size(), 1u);
        ASSERT_EQ(eit.events[0].title.strings.size(), 1u);
        EXPECT_EQ(Text(eit.events[0].title.strings[0].segments[0].text), "Evening");
        EXPECT_TRUE(eit.events[0].descriptors.empty());
        // The oversized title uses up the data and leaves the reader at the end, not beyond it, so
        // no descriptors can follow.
        EXPECT_EQ(eit.reader.GetBitsLeft(), 0);
    }
    {   // Six body bytes: nothing read.
        // The extension is 9 in the bytes but 0 in the result: a section too short for its fixed
        // fields keeps the defaults even for the header.
        const Bytes bytes = TSSectionBuilder::Long(0xCB, 9).Field(8, 0).Build(false);
        const TSSectionATSC_EIT eit(nullptr, bytes.data(), int32_t(bytes.size()));
        EXPECT_EQ(eit.table_id_extension, 0);
        EXPECT_TRUE(eit.events.empty());
    }
}

TEST(TSSectionETT, Fields)
{
    Bytes text = Title("Long text");
    const Bytes two = {2, 'e', 'n', 'g', 1, 0, 0, 2, 'E', 'n', 's', 'p', 'a', 1, 0, 0, 2, 'E', 's'};
    struct Case {
        const char* name;
        // The id splits into 16 bits of source, 14 of event and the lowest 2. For 0x00010006 the
        // source is 1, and the low half, binary 110, gives event 1 and low bits 2.
        uint32_t etmID;
        Bytes body;
        uint32_t source, event, low;
        size_t strings;
    };
    const Case cases[] = {
        {"ETM_id 0x00010006", 0x00010006, text, 1, 1, 2, 1},
        {"two strings", 0xFFFFFFFF, two, 0xFFFF, 0x3FFF, 3, 2},
        {"no text", 0x00020000, {}, 2, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = TSSectionBuilder::Long(0xCC, 0x1234).Field(8, 0).Field(32, c.etmID).Bytes(c.body).Build();
        const TSSectionETT ett(nullptr, bytes.data(), int32_t(bytes.size()));
        EXPECT_EQ(ett.ETM_id, c.etmID);
        EXPECT_EQ(ett.ETM_source_id, c.source);
        EXPECT_EQ(ett.ETM_event_id, c.event);
        EXPECT_EQ(ett.ETM_lower_two_bits, c.low);
        EXPECT_EQ(ett.extended_text_message.strings.size(), c.strings);
    }
    {   // The text ends before the CRC: a string whose segment claims 20 bytes sees only the 9 there.
        Bytes cut = text;
        // Index 7 is number_bytes. The four CRC bytes stand right behind the nine characters, so a
        // text end set too late would add them to the string.
        cut[7] = 20;
        const Bytes bytes = TSSectionBuilder::Long(0xCC, 1).Field(8, 0).Field(32, 1).Bytes(cut).Build();
        const TSSectionETT ett(nullptr, bytes.data(), int32_t(bytes.size()));
        ASSERT_EQ(ett.extended_text_message.strings.size(), 1u);
        EXPECT_EQ(Text(ett.extended_text_message.strings[0].segments[0].text), "Long text");
    }
    {   // Header and four body bytes: nothing read.
        const Bytes bytes = TSSectionBuilder::Long(0xCC, 1).Field(32, 0x01020304).Build(false);
        // The header is 8 bytes, and protocol_version with ETM_id needs 5 more. At 12 bytes the
        // section is one short, and both fields stay 0.
        ASSERT_EQ(bytes.size(), 12u);
        const TSSectionETT ett(nullptr, bytes.data(), int32_t(bytes.size()));
        EXPECT_EQ(ett.ETM_id, 0u);
        EXPECT_EQ(ett.protocol_version, 0);
    }
}

}   // namespace
