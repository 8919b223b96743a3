// Selector names: the four tables entry by entry against the list in tests/data, and the formatted rest.

#include "components/dhoverride/DataHSelectorName.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

std::string Name(SInt16 selector)
{
    char text[kDataHSelectorNameSize + 8];
    // The fill leaves no zero byte in the buffer, so the terminator found below is one the call
    // wrote, and text that runs into the eight spare bytes fails the length check.
    std::memset(text, 'x', sizeof text);
    DataHSelectorName(selector, text);
    EXPECT_LT(std::strlen(text), size_t(kDataHSelectorNameSize));
    return text;
}

TEST(DataHSelectorNameTest, TheEdgeCases)
{
    const std::pair<SInt16, const char*> cases[] = {
        {0, "0x0000"},
        {256, "0x0100"},
        {82, "0x0052"},
        {275, "0x0113"},
        {-15, "kQTRemoveComponentPropertyListenerSelect"},
        {-16, "0xFFFFFFF0"},
        {255, "0x00FF"},
        {511, "0x01FF"},
        {516, "0x0204"},
        {-32768, "0xFFFF8000"},
        {7, "kDataHLoadIntoRam"},
        {63, "DataHSetInfo"},
        {258, "kDataHDoNotUseCache"},
        {515, "kDataHFrameRewindMovie"},
    };
    for (const auto& [selector, name] : cases)
        EXPECT_EQ(Name(selector), name) << selector;
}

TEST(DataHSelectorNameTest, EveryNameOfTheFourTables)
{
    std::ifstream in(KINOPORT_TEST_DATA "/SelectorNames.txt");
    ASSERT_TRUE(in);
    std::map<int, std::string> listed;
    int selector;
    std::string name;
    while (in >> selector >> name)
        listed[selector] = name;
    // The map keeps one name per selector and the loop above ends at the first line it cannot
    // parse, so a duplicate or a malformed entry shows up here as a total below 120.
    ASSERT_EQ(listed.size(), 15u + 82u + 19u + 4u);
    for (const auto& [s, n] : listed)
        EXPECT_EQ(Name(SInt16(s)), n) << s;
    // Every selector outside the list is a number.
    for (int s = -32768; s <= 32767; ++s) {
        if (listed.count(s))
            continue;
        char expected[16];
        // A negative selector is sign-extended before printing: -16 becomes 0xFFFFFFF0, eight
        // digits despite the %04X, while 82 is padded to 0x0052.
        std::snprintf(expected, sizeof expected, "0x%04X", unsigned(s));
        ASSERT_EQ(Name(SInt16(s)), expected) << s;
    }
}

}   // namespace
