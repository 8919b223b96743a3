#include "foundation/FourCCCase.h"

#include <gtest/gtest.h>

namespace {

static_assert(UpperCaseFourCC(0x61766331) == 0x41564331);   // 'avc1' -> 'AVC1', usable in constants

TEST(FourCCCaseTest, LettersOnlyGoToUpperCase)
{
    const struct {
        uint32_t code, upper;
    } kCases[] = {
        {0x68323634, 0x48323634},   // 'h264' -> 'H264': digits stay
        {0x57764331, 0x57564331},   // 'WvC1' -> 'WVC1'
        {0x6D703476, 0x4D503456},   // 'mp4v' -> 'MP4V'
        {0x2E6D7033, 0x2E4D5033},   // '.mp3': the dot stays
        {0x7B60407A, 0x7B60405A},   // bytes beside the letters ('{', '`', '@') stay, 'z' becomes 'Z'
        {0xE1E2E3E4, 0xE1E2E3E4},   // bytes above ASCII stay
        {0x00000000, 0x00000000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(UpperCaseFourCC(c.code), c.upper);
    }
}

}   // namespace
