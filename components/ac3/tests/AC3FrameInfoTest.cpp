/*
 * Tests the header parser and the silent-frame builder for AC-3 and E-AC-3. Ac3 and Eac3 pack
 * header fields into eight bytes, the table pairs such headers with the expected description, and
 * the loop compares field by field. Rejected headers must leave the description zeroed, with
 * status -208 for bad contents and -50 for bad arguments. The builder tests go the other way, from
 * a description to bytes.
 */
#include "components/ac3/AC3FrameInfo.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

// AC-3 header: sync, crc1, fscod|frmsizecod, bsid|bsmod, then a 16-bit word from acmod down.
std::array<uint8_t, 8> Ac3(int fscod, int frmsizecod, int bsid, uint16_t word67) {
    // The top three bits of word67 are acmod, and the place of lfeon depends on it: bit 10 for 2/0
    // (0x0400) and bit 8 for 3/2 (0x0100), where two mix levels come first.
    return {0x0B, 0x77, 0x00, 0x00, uint8_t(fscod << 6 | frmsizecod), uint8_t(bsid << 3), uint8_t(word67 >> 8),
            uint8_t(word67)};
}

// E-AC-3 header: strmtyp|substreamid|frmsiz, fscod|numblkscod|acmod|lfeon, bsid.
std::array<uint8_t, 8> Eac3(int strmtyp, int substream, int frmsiz, int fscod, int code, int acmod, int lfe,
                            int bsid) {
    // frmsiz is the frame length in 16-bit words less one, so 383 stands for 384 words or 768
    // bytes.
    const uint16_t w = uint16_t(strmtyp << 14 | substream << 11 | frmsiz);
    return {0x0B, 0x77, uint8_t(w >> 8), uint8_t(w), uint8_t(fscod << 6 | code << 4 | acmod << 1 | lfe),
            uint8_t(bsid << 3), 0, 0};
}

// The members are filled by position in the table, so their order must stay in step with the rows.
struct Case {
    const char* name;
    std::array<uint8_t, 8> bytes;
    int32_t status, format, channels, sampleRate, bitRate, frameBytes, samples, layout, streamType, substream;
};

// AC-3 sizes are rate x 1536 / sample rate / 8 bytes, cut to whole words: 32k at 44.1 kHz is 69
// words, or 138 bytes, and an odd code adds one word. For E-AC-3 the bit rate comes from the size:
// 768 x 8 x 22050 / 1536 = 88200. The layout holds a count per byte, so 0x03020100 is 3 front, 2
// surround and 1 LFE. With fscod 3 the block field becomes fscod2 and the frame has six blocks.
const Case kCases[] = {
    {"32k at 48 kHz, code 0", Ac3(0, 0, 8, 0x4000), 0, kAC3FormatAC3, 2, 48000, 32000, 128, 1536, 0x02000000, 0, 0},
    {"32k at 48 kHz, code 1", Ac3(0, 1, 8, 0x4000), 0, kAC3FormatAC3, 2, 48000, 32000, 128, 1536, 0x02000000, 0, 0},
    {"32k at 44.1 kHz, code 0", Ac3(1, 0, 8, 0x4000), 0, kAC3FormatAC3, 2, 44100, 32000, 138, 1536, 0x02000000, 0,
     0},
    {"32k at 44.1 kHz, code 1", Ac3(1, 1, 8, 0x4000), 0, kAC3FormatAC3, 2, 44100, 32000, 140, 1536, 0x02000000, 0,
     0},
    {"32k at 32 kHz", Ac3(2, 0, 8, 0x4000), 0, kAC3FormatAC3, 2, 32000, 32000, 192, 1536, 0x02000000, 0, 0},
    {"640k at 32 kHz", Ac3(2, 37, 8, 0x4000), 0, kAC3FormatAC3, 2, 32000, 640000, 3840, 1536, 0x02000000, 0, 0},
    {"bsid 9 halves rate and bit rate", Ac3(0, 8, 9, 0x4000), 0, kAC3FormatAC3, 2, 24000, 32000, 256, 1536,
     0x02000000, 0, 0},
    {"3/2 with LFE", Ac3(0, 30, 8, 0xE000 | 0x0100), 0, kAC3FormatAC3, 6, 48000, 448000, 1792, 1536, 0x03020100, 0,
     0},
    {"2/0 reads lfeon behind dsurmod", Ac3(0, 20, 8, 0x4000 | 0x0400), 0, kAC3FormatAC3, 3, 48000, 192000, 768,
     1536, 0x02000100, 0, 0},
    {"2/0 bit 12 is dsurmod, not lfeon", Ac3(0, 20, 8, 0x4000 | 0x1000), 0, kAC3FormatAC3, 2, 48000, 192000, 768,
     1536, 0x02000000, 0, 0},
    {"1+1 layout", Ac3(0, 20, 8, 0x0000), 0, kAC3FormatAC3, 2, 48000, 192000, 768, 1536, 0x01010000, 0, 0},
    {"fscod 3", Ac3(3, 20, 8, 0x4000), -208, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"frmsizecod 38", Ac3(0, 38, 8, 0x4000), -208, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"bad sync", {0x0B, 0x78, 0, 0, 0x14, 0x40, 0x43, 0xE1}, -208, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"E-AC-3 fscod2 1", Eac3(0, 0, 383, 3, 1, 7, 1, 16), 0, kAC3FormatEAC3, 6, 22050, 88200, 768,
     1536, 0x03020100, 0, 0},
    {"E-AC-3 dependent substream 2", Eac3(1, 2, 191, 0, 3, 2, 0, 16), 0, kAC3FormatEAC3, 2, 48000, 96000, 384,
     1536, 0x02000000, 1, 2},
    {"E-AC-3 one block", Eac3(0, 0, 7, 0, 0, 1, 0, 16), 0, kAC3FormatEAC3, 1, 48000, 24000, 16, 256, 0x01000000, 0,
     0},
    {"E-AC-3 frame shorter than its blocks", Eac3(0, 0, 6, 0, 0, 1, 0, 16), -208, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"E-AC-3 bsid 15", Eac3(0, 0, 383, 0, 3, 2, 0, 15), -208, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"E-AC-3 fscod2 3", Eac3(0, 0, 383, 3, 3, 2, 0, 16), -208, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

TEST(AC3FrameInfoTest, ParsesOrRejects) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        AC3FrameInfo info;
        // The fill pattern shows up any field the parser leaves unwritten, on the reject path as
        // well.
        std::memset(&info, 0x55, sizeof info);
        ASSERT_EQ(ParseAC3FrameHeader(c.bytes.data(), c.bytes.size(), &info), c.status);
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.sampleRate, c.sampleRate);
        EXPECT_EQ(info.bitRate, c.bitRate);
        EXPECT_EQ(info.frameBytes, c.frameBytes);
        EXPECT_EQ(info.samplesPerFrame, c.samples);
        EXPECT_EQ(info.channelLayout, c.layout);
        EXPECT_EQ(info.streamType, c.streamType);
        EXPECT_EQ(info.substreamId, c.substream);
    }
}

TEST(AC3FrameInfoTest, EveryAc3BitRateCodeMatchesTheFrameSizeTable) {
    // A/52 frame sizes in words for 44.1 kHz, the only rate with odd codes one word longer.
    const int k441[19] = {69, 87, 104, 121, 139, 174, 208, 243, 278, 348, 417, 487, 557, 696, 835, 975, 1114, 1253,
                          1393};
    for (int code = 0; code < 38; ++code) {
        const auto bytes = Ac3(1, code, 8, 0x4000);
        AC3FrameInfo info;
        ASSERT_EQ(ParseAC3FrameHeader(bytes.data(), 8, &info), 0);
        // The upper bits of the code pick the bit rate and the lowest adds a word. Code 37 is
        // 640k: 640000 x 96 / 44100 gives 1393, plus 1 is 1394 words or 2788 bytes.
        EXPECT_EQ(info.frameBytes, 2 * (k441[code >> 1] + (code & 1))) << code;
    }
}

// Seven bytes are one short of the eight the parser needs. The description is cleared even on a
// parameter error, so a caller that misses the status sees a frame length of 0.
TEST(AC3FrameInfoTest, ShortOrNullInputIsAParameterError) {
    const auto bytes = Ac3(0, 20, 8, 0x4000);
    AC3FrameInfo info;
    std::memset(&info, 0x55, sizeof info);
    EXPECT_EQ(ParseAC3FrameHeader(bytes.data(), 7, &info), -50);
    EXPECT_EQ(info.frameBytes, 0);
    EXPECT_EQ(ParseAC3FrameHeader(nullptr, 8, &info), -50);
    EXPECT_EQ(info.format, 0);
}

TEST(AC3FrameInfoTest, SilentFrameMatchesTheDescription) {
    AC3FrameInfo info{};
    info.sampleRate = 48000;
    info.bitRate = 448000;
    info.channelLayout = 0x03020100;
    std::vector<uint8_t> out(3840, 0xEE);
    ASSERT_EQ(BuildSilentAC3Frame(info, out.data()), 1792);
    // 448000 x 1536 / 48000 / 8 = 1792 bytes. 0x1E is fscod 0 with size code 30, 0x40 is bsid 8,
    // and 0xE1 is acmod 7 with lfeon set. Both crc1 bytes stay 0, which the header parser below
    // accepts.
    const uint8_t head[8] = {0x0B, 0x77, 0x00, 0x00, 0x1E, 0x40, 0xE1, 0x00};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], head[i]) << i;
    for (int i = 8; i < 1792; ++i) ASSERT_EQ(out[i], 0) << i;
    EXPECT_EQ(out[1792], 0xEE);  // nothing past the frame
    AC3FrameInfo back;
    ASSERT_EQ(ParseAC3FrameHeader(out.data(), 1792, &back), 0);
    EXPECT_EQ(back.channelLayout, 0x03020100);
    EXPECT_EQ(back.frameBytes, 1792);
}

TEST(AC3FrameInfoTest, SilentFrameAtHalfRate) {
    AC3FrameInfo info{};
    info.sampleRate = 22050;
    info.bitRate = 96000;
    info.channelLayout = 0x02000000;
    std::vector<uint8_t> out(3840);
    // 44.1 kHz base halved; the first halved table rate of at least 96000 is 192k / 2.
    const int32_t length = BuildSilentAC3Frame(info, out.data());
    // The division is done before doubling because a frame is a whole number of words: 96000 x 96
    // / 22050 gives 417, hence 834 bytes. Doubling first would give 835.
    EXPECT_EQ(length, 2 * (96000 * 96 / 22050));
    EXPECT_EQ(length, 834);
    EXPECT_EQ(out[4], 0x40 | 20);  // fscod 1 (44.1 kHz base), frmsizecod 20
    // bsid 9 marks half rate, so a parser halves both the 44.1 kHz and the 192k that the size byte
    // names.
    EXPECT_EQ(out[5] >> 3, 9);     // bsid 9
}

}  // namespace
