// The profile table, its bit rates and frame-rate caps over in-range and out-of-range indices.

#include "divx/DivXProfiles.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(DivXProfilesTest, RowsBitratesAndFrameRates)
{
    struct Case {
        int index;
        DivXProfile64 row;
        int first, second, third;
        float frameRate;
    };
    // This row belongs to index 2 and is also the fallback for indices outside 0 to 4. Only the
    // bit rates and frame rate tell the two apart: index 2 gives 4000000 and 30, index 5 gives
    // 16000000 and 60.
    const DivXProfile64 homeTheater{720, 576, 30.0f, 40500, 4000, 8000, 3145728, 16777217};
    const Case cases[] = {
        {-1, homeTheater, 16000000, 8000000, 160000000, 60.0f},
        {0, {176, 144, 15.0f, 1485, 200, 800, 262144, 0}, 200000, 200000, 712400, 15.0f},
        {1, {352, 288, 30.0f, 9900, 768, 4000, 1048576, 1}, 768000, 600000, 3650400, 30.0f},
        {2, homeTheater, 4000000, 1300000, 6951200, 30.0f},
        {3, {1280, 720, 30.0f, 108000, 8000, 32000, 6291456, 16777217}, 8000000, 4000000, 29902800, 30.0f},
        {4, {1920, 1080, 30.0f, 216000, 16000, 64000, 6291456, 16777217}, 16000000, 8000000, 160000000, 30.0f},
        {5, homeTheater, 16000000, 8000000, 160000000, 60.0f},
        {6, homeTheater, 16000000, 8000000, 160000000, 60.0f},
        {99, homeTheater, 16000000, 8000000, 160000000, 60.0f},
        {1000, homeTheater, 16000000, 8000000, 160000000, 60.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        DivXProfile64 out;
        // A field that the call leaves unwritten keeps 0xA5 bytes and fails the comparison of the
        // whole record below.
        std::memset(&out, 0xA5, sizeof out);
        DivXUtils::GetProfileForIndex(c.index, out);
        EXPECT_EQ(std::memcmp(&out, &c.row, sizeof out), 0);
        int first = -1, second = -1, third = -1;
        DivXUtils::GetBitrateSettingsForProfile(c.index, first, second, third);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        EXPECT_EQ(third, c.third);
        EXPECT_EQ(DivXUtils::GetProfileFrameRate(c.index), c.frameRate);
        // The profile's limit2 is its first bit rate in kbit/s, for the five rows.
        if (c.index >= 0 && c.index <= 4) {
            // For index 1 this is 768000 / 1000 = 768. The fallback row breaks the relation, 4000
            // against 16000000 / 1000 = 16000, hence the range check.
            EXPECT_EQ(out.limit2, first / 1000);
        }
    }
}

TEST(DivXProfilesTest, RecordLayoutIsEightWords)
{
    DivXProfile64 p;
    DivXUtils::GetProfileForIndex(3, p);
    // Eight words of 4 bytes make the 32 bytes copied. Going through bytes checks the position of
    // each value without naming a field, so reordering the members would show here.
    uint8_t bytes[32];
    std::memcpy(bytes, &p, 32);
    int32_t words[8];
    std::memcpy(words, bytes, 32);
    EXPECT_EQ(words[0], 1280);
    EXPECT_EQ(words[1], 720);
    float rate;
    // Word 2 is a float, so its bytes are copied from offset 8 into a float rather than read as an
    // integer.
    std::memcpy(&rate, bytes + 8, 4);
    EXPECT_EQ(rate, 30.0f);
    EXPECT_EQ(words[3], 108000);
    EXPECT_EQ(words[7], 16777217);
}

}   // namespace
