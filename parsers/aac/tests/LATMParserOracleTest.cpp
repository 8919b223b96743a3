// LOAS and ADTS framing of AAC made by ffmpeg at run time: every frame is described, the channel layout
// and rate agree with ffprobe, and stream 0's payload in each LOAS frame is the matching ADTS frame's raw
// data block.
#include "parsers/aac/LATMParser.h"

#include "MediaFixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct AudioCase {
    const char* name;
    int channels;
    int rate;
    const char* latmOptions;
};

// The smc5 rows have the muxer repeat its configuration at an interval of 5, so the frames in
// between lean on what an earlier frame left in LATMState. Names become test name suffixes and
// must stay unique, with letters, digits and underscores only.
const AudioCase kCases[] = {
    {"mono_48000", 1, 48000, ""},
    {"stereo_44100", 2, 44100, ""},
    {"surround_32000", 6, 32000, ""},
    {"stereo_48000_smc5", 2, 48000, "-smc-interval 5"},
    {"surround_44100_smc5", 6, 44100, "-smc-interval 5"},
};

// The payload that starts at a bit position, shifted to a byte boundary (the last byte zero-padded).
std::vector<uint8_t> BitsAt(const uint8_t* data, int64_t startBit, int64_t lengthBits)
{
    std::vector<uint8_t> out(size_t((lengthBits + 7) / 8), 0);
    for (int64_t i = 0; i < lengthBits; i++) {
        // Bits count from the top of each byte: bit 77 is in byte 9 at shift 7 - 5 = 2, mask 0x04.
        const int64_t bit = startBit + i;
        if ((data[bit / 8] >> (7 - bit % 8)) & 1)
            out[size_t(i / 8)] |= uint8_t(0x80 >> (i % 8));
    }
    return out;
}

class LATMParserOracleTest : public testing::TestWithParam<AudioCase> {};

TEST_P(LATMParserOracleTest, LOASAndADTSFramesMatch)
{
    if (!mediatest::HaveTool("ffmpeg") || !mediatest::HaveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg or ffprobe missing";
    const AudioCase& c = GetParam();
    mediatest::FixtureFolder folder;
    const std::vector<uint8_t> adts =
        folder.Make("a.aac", "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(c.rate) +
                                 ":duration=1.5 -ac " + std::to_string(c.channels) + " -c:a aac -f adts");
    ASSERT_FALSE(adts.empty());
    // Stream copy keeps the encoded packets as they are, which is what makes a byte-for-byte
    // comparison with the ADTS file possible.
    const std::vector<uint8_t> loas =
        folder.Make("a.latm", "-i '" + folder.Path("a.aac") + "' -c copy " + c.latmOptions + " -f latm");
    ASSERT_FALSE(loas.empty());

    int probeChannels = 0, probeRate = 0;
    std::string profile;
    std::istringstream probe(mediatest::RunCapture(
        "ffprobe -v error -show_entries stream=channels,sample_rate,profile -of default=nw=1 '" + folder.Path("a.latm") +
        "'"));
    for (std::string line; std::getline(probe, line);) {
        if (line.rfind("channels=", 0) == 0)
            probeChannels = std::stoi(line.substr(9));
        else if (line.rfind("sample_rate=", 0) == 0)
            probeRate = std::stoi(line.substr(12));
        else if (line.rfind("profile=", 0) == 0)
            profile = line.substr(8);
    }
    ASSERT_EQ(probeChannels, c.channels);
    ASSERT_EQ(probeRate, c.rate);
    ASSERT_EQ(profile, "LC");

    // ADTS frames: plain, and with a CRC inserted (protection_absent cleared, two bytes added).
    std::vector<std::vector<uint8_t>> rawBlocks;
    // Walks the file by the length each header declares. A refused header ends the test through
    // ASSERT, before the position could advance by a length that was not filled in.
    for (size_t at = 0; at < adts.size();) {
        AACFrameInfo info{};
        ASSERT_EQ(GetADTSFrameInfo(adts.data() + at, int32_t(adts.size() - at), &info), 0) << "at " << at;
        EXPECT_EQ(info.payloadOffset, 7);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.sampleRate, c.rate);
        EXPECT_EQ(info.audioObjectType, 2);
        ASSERT_LE(at + size_t(info.frameBytes), adts.size());
        std::vector<uint8_t> protectedFrame(adts.begin() + long(at), adts.begin() + long(at) + info.frameBytes);
        protectedFrame[1] &= 0xFE;
        // The two CRC bytes are arbitrary, so this also pins that the header parser accepts a
        // frame without verifying its CRC.
        protectedFrame.insert(protectedFrame.begin() + 7, {0x12, 0x34});
        const int32_t length = info.frameBytes + 2;
        // The 13-bit frame length straddles three bytes: 2 bits, 8 bits, 3 bits. A length of 302
        // gives 0, 37 and 6, the 6 landing in the top of byte 5 as 0xC0; the masks keep the
        // neighbouring fields.
        protectedFrame[3] = uint8_t((protectedFrame[3] & 0xFC) | (length >> 11));
        protectedFrame[4] = uint8_t(length >> 3);
        protectedFrame[5] = uint8_t((protectedFrame[5] & 0x1F) | ((length & 7) << 5));
        AACFrameInfo crc{};
        ASSERT_EQ(GetADTSFrameInfo(protectedFrame.data(), length, &crc), 0);
        EXPECT_EQ(crc.payloadOffset, 9);
        EXPECT_EQ(crc.frameBytes, length);
        rawBlocks.emplace_back(adts.begin() + long(at) + 7, adts.begin() + long(at) + info.frameBytes);
        at += size_t(info.frameBytes);
    }
    // 1.5 s at 32000 Hz, the lowest rate here, is about 47 frames of 1024 samples, so 40 leaves
    // some room while ruling out a nearly empty run.
    ASSERT_GT(rawBlocks.size(), 40u);

    auto state = std::make_unique<LATMState>();   // zero-filled, on the heap
    size_t at = 0, frames = 0;
    while (at < loas.size()) {
        SCOPED_TRACE("LOAS frame " + std::to_string(frames));
        AACFrameInfo info{};
        // The rest of the file is passed, not one frame; the parser takes the frame's end from its
        // header. The same state goes into each call because frames that reuse the configuration
        // read it from there.
        ASSERT_EQ(GetLOASFrameInfo(loas.data() + at, int32_t(loas.size() - at), &info, state.get()), 0);
        EXPECT_EQ(state->errorFlags, 0);
        EXPECT_EQ(info.channels, probeChannels);
        EXPECT_EQ(info.sampleRate, probeRate);
        EXPECT_EQ(info.audioObjectType, 2);
        ASSERT_LE(at + size_t(info.frameBytes), loas.size());
        ASSERT_LT(frames, rawBlocks.size());
        // The start bit counts from the beginning of this frame and need not be a multiple of 8,
        // hence the bit-wise copy instead of a plain byte range.
        const std::vector<uint8_t> payload =
            BitsAt(loas.data() + at, state->payloadStartBit[0], state->payloadLengthBits[0]);
        EXPECT_EQ(payload, rawBlocks[frames]);
        at += size_t(info.frameBytes);
        frames++;
    }
    EXPECT_EQ(at, loas.size()) << "frame lengths add up to the file";
    EXPECT_EQ(frames, rawBlocks.size());
}

INSTANTIATE_TEST_SUITE_P(Streams, LATMParserOracleTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<AudioCase>& i) { return std::string(i.param.name); });

}  // namespace
