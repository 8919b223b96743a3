#include "qtutils/support/UQTUtilsSoundDescription.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> Make(int rate, AudioChannelLayoutTag tag, int bitRate, bool atom, uint8_t type)
{
    std::vector<uint8_t> buffer(256, 0xEE);   // the writer must not rely on a cleared buffer
    const int n = UQTUtils::MakeM4ADescriptor(buffer.data(), rate, tag, bitRate, atom, type);
    buffer.resize(size_t(n));
    return buffer;
}

TEST(UQTUtilsSoundDescriptionTest, AACLowComplexityInsideAnAtom)
{
    const uint8_t expected[] = {
        0x00, 0x00, 0x00, 0x33,   // atom size 51
        'e',  's',  'd',  's',    //
        0x00, 0x00, 0x00, 0x00,   // version and flags
        0x03,                     // ES_Descriptor
        0x80, 0x80, 0x80, 0x22,   // length 34
        0x00, 0x00,               // ES_ID
        0x00,                     // no dependence, URL or OCR; priority 0
        0x04,                     // DecoderConfigDescriptor
        0x80, 0x80, 0x80, 0x14,   // length 20
        0x40,                     // objectTypeIndication: MPEG-4 audio
        0x15,                     // streamType 5, upStream 0, reserved 1
        0x00, 0x18, 0x00,         // bufferSizeDB 6144
        0x00, 0x01, 0xF4, 0x00,   // maxBitrate 128000
        0x00, 0x01, 0xF4, 0x00,   // avgBitrate 128000
        0x05,                     // DecoderSpecificInfo
        0x80, 0x80, 0x80, 0x02,   // length 2
        0x12, 0x10,               // AAC LC, 44100 Hz, stereo
        0x06,                     // SLConfigDescriptor
        0x80, 0x80, 0x80, 0x01,   // length 1
        0x02,                     // predefined: MP4
    };
    const std::vector<uint8_t> got = Make(44100, kAudioChannelLayoutTag_Stereo, 128000, true, 2);
    EXPECT_EQ(got, std::vector<uint8_t>(std::begin(expected), std::end(expected)));

    // Without the atom header the descriptor alone: the same bytes from offset 12.
    const std::vector<uint8_t> bare = Make(44100, kAudioChannelLayoutTag_Stereo, 128000, false, 2);
    EXPECT_EQ(bare, std::vector<uint8_t>(std::begin(expected) + 12, std::end(expected)));
}

TEST(UQTUtilsSoundDescriptionTest, AudioSpecificConfigs)
{
    struct Case {
        const char* name;
        int rate;
        AudioChannelLayoutTag tag;
        uint8_t type;
        std::vector<uint8_t> config;
    };
    const Case kCases[] = {
        // core LC at 24000 (index 6), stereo; 0x2B7, SBR, present, extension index 3 (48000)
        {"SBR at 48000", 48000, kAudioChannelLayoutTag_Stereo, 5, {0x13, 0x10, 0x56, 0xE5, 0x98}},
        // as SBR with a mono core whatever the tag says, then 0x548 and psPresentFlag
        {"PS at 48000", 48000, kAudioChannelLayoutTag_Stereo, 29, {0x13, 0x08, 0x56, 0xE5, 0x9D, 0x48, 0x80}},
        // 50000 Hz falls in the 48000 range: index 3, never the escape
        {"LC at 50000", 50000, kAudioChannelLayoutTag_Stereo, 2, {0x11, 0x90}},
        // 5.1 in AAC order: channel configuration 6
        {"LC 5.1 at 48000", 48000, kAudioChannelLayoutTag_MPEG_5_1_D, 2, {0x11, 0xB0}},
        // ER AAC LD (23): extension flag 1, three resilience flags, extensionFlag3, epConfig 0
        {"ER AAC LD", 48000, kAudioChannelLayoutTag_Stereo, 23, {0xB9, 0x91, 0x00}},
        // type 42 escapes: 31, then 10 in 6 bits; no GASpecificConfig
        {"escaped type 42", 44100, kAudioChannelLayoutTag_Stereo, 42, {0xF9, 0x48, 0x40}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> d = Make(c.rate, c.tag, 64000, false, c.type);
        ASSERT_GE(d.size(), 31u);
        EXPECT_EQ(d[26], 0x05);   // DecoderSpecificInfo tag
        ASSERT_EQ(d[30], c.config.size());
        EXPECT_EQ(std::vector<uint8_t>(d.begin() + 31, d.begin() + 31 + long(c.config.size())), c.config);
        EXPECT_EQ(d.size(), 31 + c.config.size() + 6);
        // Each length field counts the bytes from its end: the whole descriptor, then its configuration.
        EXPECT_EQ(std::vector<uint8_t>(d.begin() + 1, d.begin() + 4), std::vector<uint8_t>(3, 0x80));
        EXPECT_EQ(size_t(d[4]), d.size() - 5);
        EXPECT_EQ(size_t(d[12]), d.size() - 13 - 6);
    }
}

}   // namespace
