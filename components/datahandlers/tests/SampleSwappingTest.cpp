/*
 * Checks the byte swaps for 16, 24, 32 and 64-bit samples, the swap of whole CD sectors and a
 * small code mapping against literal results. The sample swaps take their length in bytes, the
 * sector swap a number of sectors. Buffers are made longer than the swapped part, so that the
 * tests also show which bytes stay as they were. The tests share no state.
 */
#include "components/datahandlers/SampleSwapping.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(SampleSwappingTest, Int16InPlaceHandlesWholeSamplesOnly) {
    struct Case { const char* name; int32_t count; Bytes expected; };
    const Case kCases[] = {
        {"six bytes", 6, {2, 1, 4, 3, 6, 5}},
        {"five bytes: bit 1 clear, the odd byte stays", 5, {2, 1, 4, 3, 5, 6}},
        {"two bytes", 2, {2, 1, 3, 4, 5, 6}},
        {"one byte", 1, {1, 2, 3, 4, 5, 6}},
        {"negative", -4, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Bytes b = {1, 2, 3, 4, 5, 6};
        SwapInt16SamplesInPlace(b.data(), c.count);
        EXPECT_EQ(b, c.expected);
    }
}

TEST(SampleSwappingTest, Int16CopyLeavesTheSourceAndWritesOnlyTheCount) {
    const Bytes src = {1, 2, 3, 4, 5, 6, 7};
    // The 0xEE filling shows that nothing is written past the six bytes.
    Bytes dst(8, 0xEE);
    SwapInt16SamplesCopy(src.data(), dst.data(), 6);
    EXPECT_EQ(dst, (Bytes{2, 1, 4, 3, 6, 5, 0xEE, 0xEE}));
    EXPECT_EQ(src, (Bytes{1, 2, 3, 4, 5, 6, 7}));
    int16_t typed[2] = {0x0102, 0x0304}, out[2] = {};
    // The count is in bytes for typed buffers too: 4 covers two samples.
    SwapInt16SamplesCopy(typed, out, 4);
    EXPECT_EQ(out[0], 0x0201);
    EXPECT_EQ(out[1], 0x0403);
}

TEST(SampleSwappingTest, WiderSamples) {
    Bytes b24 = {1, 2, 3, 4, 5, 6, 7};
    // Seven bytes hold two whole 24-bit samples; the last byte stays.
    SwapInt24SamplesInPlace(b24.data(), 7);
    EXPECT_EQ(b24, (Bytes{3, 2, 1, 6, 5, 4, 7}));
    Bytes b32 = {1, 2, 3, 4, 5, 6, 7};
    SwapInt32SamplesInPlace(b32.data(), 7);
    EXPECT_EQ(b32, (Bytes{4, 3, 2, 1, 5, 6, 7}));
    Bytes c32(8, 0xEE);
    // b32 is already swapped, so copying its first sample swaps it back to 1, 2, 3, 4.
    SwapInt32SamplesCopy(b32.data(), c32.data(), 4);
    EXPECT_EQ(c32, (Bytes{1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}));
    Bytes b64 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    SwapInt64SamplesInPlace(b64.data(), 15);
    EXPECT_EQ(b64, (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 9, 10, 11, 12, 13, 14, 15}));
    Bytes b3 = {1, 2};
    SwapInt24SamplesInPlace(b3.data(), 2);
    EXPECT_EQ(b3, (Bytes{1, 2}));
}

TEST(SampleSwappingTest, CdSectorsAreExactly2352Bytes) {
    // Four bytes beyond the sector catch a swap that runs too far.
    Bytes b(2352 + 4);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i);
    SwapCDSectorSamplesInPlace(b.data(), 1);
    for (size_t i = 0; i < 2352; i += 2) {
        ASSERT_EQ(b[i], uint8_t(i + 1));
        ASSERT_EQ(b[i + 1], uint8_t(i));
    }
    for (size_t i = 2352; i < b.size(); ++i) EXPECT_EQ(b[i], uint8_t(i));
    SwapCDSectorSamplesInPlace(b.data(), 0);
    SwapCDSectorSamplesInPlace(b.data(), -1);
    // Still 1 from the first call: counts of 0 and -1 change nothing, while another swap would
    // have brought back 0.
    EXPECT_EQ(b[0], 1);
}

TEST(SampleSwappingTest, CodeMapping) {
    // Codes 1 and 2 have results of their own; the other codes tried, 0, 3 and 255, give 1.
    EXPECT_EQ(MapSampleCode(1), 3);
    EXPECT_EQ(MapSampleCode(2), 2);
    EXPECT_EQ(MapSampleCode(0), 1);
    EXPECT_EQ(MapSampleCode(3), 1);
    EXPECT_EQ(MapSampleCode(255), 1);
}

}  // namespace
