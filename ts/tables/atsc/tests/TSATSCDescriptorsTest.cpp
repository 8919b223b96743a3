// The content advisory, component name and extended channel name descriptors, directly and by the factory.

#include "ts/tables/atsc/TSATSCDescriptors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Narrows each UTF-16 unit to one char, which is exact for the ASCII texts used here.
std::string Text(CFStringRef s)
{
    std::string out;
    for (CFIndex i = 0; i < CFStringGetLength(s); ++i)
        out.push_back(char(CFStringGetCharacterAtIndex(s, i)));
    return out;
}

// One string in language of one uncompressed segment.
Bytes Strings(const std::vector<std::pair<const char*, std::string>>& strings)
{
    // One count byte, then for each string three language bytes, the segment count 1, two zero
    // bytes, the text length and the text. "TV-14" in one language gives 1 + 7 + 5 = 13 bytes.
    Bytes b{uint8_t(strings.size())};
    for (const auto& [language, text] : strings) {
        b.insert(b.end(), {uint8_t(language[0]), uint8_t(language[1]), uint8_t(language[2]), 1, 0, 0,
                           uint8_t(text.size())});
        for (char c : text)
            b.push_back(uint8_t(c));
    }
    return b;
}

TEST(ATSCContentAdvisory, Regions)
{
    struct Case {
        const char* name;
        Bytes payload;
        std::vector<uint8_t> regions;   // rating_region of each
    };
    Bytes two{0xC2};   // reserved bits set, count 2
    const Bytes description = Strings({{"eng", "TV-14"}});   // 13 bytes
    // Region 1 with one dimension: index 0, then 0xF4 whose low four bits are the value 4, then a
    // description length of 10.
    Bytes first{0x01, 0x01, 0x00, 0xF4, 0x0A};
    first.insert(first.end(), description.begin(), description.begin() + 10);   // a 10-byte description
    // The second region, 5, has no dimensions and no description. It is found just when the parser
    // moves on by the stated 10 bytes and not by the 13 the description claims.
    two.insert(two.end(), first.begin(), first.end());
    two.insert(two.end(), {0x05, 0x00, 0x00});
    // The number of regions follows the data as well as the count: a count of 0 ignores the bytes
    // after it, and a count of 3 with three bytes left gives one region.
    const Case cases[] = {
        {"count 2, first description 10 bytes", two, {0x01, 0x05}},
        {"count 0", {0xC0, 0x01, 0x00, 0x00}, {}},
        {"length 1", {0xC3}, {}},
        {"count 3 with data for one", {0x03, 0x07, 0x00, 0x00}, {0x07}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TSSectionDescriptor_ATSC_Content_Advisory d(nullptr, 0x87, uint32_t(c.payload.size()), c.payload.data());
        ASSERT_EQ(d.regions.size(), c.regions.size());
        for (size_t i = 0; i < c.regions.size(); ++i)
            EXPECT_EQ(d.regions[i].rating_region, c.regions[i]) << i;
    }
    const TSSectionDescriptor_ATSC_Content_Advisory d(nullptr, 0x87, uint32_t(two.size()), two.data());
    // The sizes are asserted, not merely expected, because the next lines index into the vectors.
    ASSERT_EQ(d.regions.size(), 2u);
    ASSERT_EQ(d.regions[0].dimensions.size(), 1u);
    EXPECT_EQ(d.regions[0].dimensions[0].rating_value, 4);
    // The cut description keeps the string, its segment ending at the tenth byte.
    ASSERT_EQ(d.regions[0].rating_description.strings.size(), 1u);
    // Eight of the ten bytes come before the text, so two letters are left although the segment
    // states five.
    EXPECT_EQ(Text(d.regions[0].rating_description.strings[0].segments[0].text), "TV");
}

TEST(ATSCNameDescriptors, Strings)
{
    // A length of 0 must be accepted together with a null data pointer.
    const TSSectionDescriptor_ATSC_Component_Name empty(nullptr, 0xA3, 0, nullptr);
    EXPECT_TRUE(empty.component_name_string.strings.empty());

    const Bytes names = Strings({{"eng", "Channel Four"}, {"spa", "Canal Cuatro"}});
    const TSSectionDescriptor_ATSC_Extended_Channel_Name d(nullptr, 0xA0, uint32_t(names.size()), names.data());
    // The second string starts at offset 20, after the count byte and 7 + 12 bytes of the first,
    // so finding it shows that the first was stepped over exactly.
    ASSERT_EQ(d.long_channel_name_text.strings.size(), 2u);
    EXPECT_EQ(Text(d.long_channel_name_text.strings[0].segments[0].text), "Channel Four");
    EXPECT_EQ(Text(d.long_channel_name_text.strings[1].segments[0].text), "Canal Cuatro");

    // The same bytes under the other tag's class must give the same strings.
    const TSSectionDescriptor_ATSC_Component_Name c(nullptr, 0xA3, uint32_t(names.size()), names.data());
    ASSERT_EQ(c.component_name_string.strings.size(), 2u);
    EXPECT_EQ(Text(c.component_name_string.strings[1].segments[0].text), "Canal Cuatro");
}

}   // namespace
