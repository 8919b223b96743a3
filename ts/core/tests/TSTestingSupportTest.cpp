// The test support the transport-stream folders share: the packetiser and the builder's loops.
#include "ts/testing/TSPacketiser.h"
#include "ts/testing/TSSectionBuilder.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A 300-byte section needs two packets. The first has room for 183 bytes, being 188 less a 4-byte
// header and the pointer byte, and the second for 184. That leaves 67 bytes of filler after the
// section.
TEST(TSTestingSupportTest, PacketiserCutsSectionsInto188BytePackets)
{
    std::vector<uint8_t> section(300);
    // The cast wraps at 256, so bytes 256 to 299 repeat the values 0 to 43.
    for (size_t i = 0; i < section.size(); i++)
        section[i] = uint8_t(i);
    TSPacketiser packetiser(0x1FFE);
    const auto packets = packetiser.Packetise(section);
    // This must stop the test on failure, because the slices below use fixed offsets into both
    // packets.
    ASSERT_EQ(packets.size(), 2 * 188u);
    const uint8_t firstHeader[] = {0x47, 0x5F, 0xFE, 0x10, 0x00};   // start indicator, PID, cc 0, pointer 0
    const uint8_t secondHeader[] = {0x47, 0x1F, 0xFE, 0x11};
    EXPECT_EQ(std::vector<uint8_t>(packets.begin(), packets.begin() + 5), std::vector<uint8_t>(std::begin(firstHeader), std::end(firstHeader)));
    EXPECT_EQ(std::vector<uint8_t>(packets.begin() + 188, packets.begin() + 192),
              std::vector<uint8_t>(std::begin(secondHeader), std::end(secondHeader)));
    // Joining the payloads drops five bytes from the first packet but only four from the second,
    // which has no pointer byte.
    std::vector<uint8_t> joined(packets.begin() + 5, packets.begin() + 188);
    joined.insert(joined.end(), packets.begin() + 192, packets.end());
    ASSERT_GE(joined.size(), section.size());
    EXPECT_EQ(std::vector<uint8_t>(joined.begin(), joined.begin() + 300), section);
    for (size_t i = 300; i < joined.size(); i++)
        EXPECT_EQ(joined[i], 0xFF) << i;
    // The counter carries on into the next section.
    const auto next = packetiser.Packetise({0x00, 0xB0, 0x00});
    // The same packetiser object is used again, so after counters 0 and 1 this packet's low nibble
    // is 2.
    ASSERT_EQ(next.size(), 188u);
    EXPECT_EQ(next[3], 0x12);
}

TEST(TSTestingSupportTest, BuilderFillsLoopLengths)
{
    const auto bytes = TSSectionBuilder::Long(0x02, 1)
                           .Field(3, 7)
                           .Field(13, 0x100)
                           .BeginLoop()
                           .Descriptor(0x05, {'C', 'U', 'E', 'I'})
                           .Descriptor(0x52, {})
                           .EndLoop()
                           .Build(false);
    // The length 17 is 5 bytes of extension header, 2 for the PID, 2 for the loop length, and 6
    // plus 2 for the descriptors. Field(3, 7) supplies the three set bits that turn 0x0100 into
    // 0xE100.
    const std::vector<uint8_t> expected = {
        0x02, 0xB0, 0x11,                     // PMT, section_length 17 (no CRC)
        0x00, 0x01, 0xC1, 0x00, 0x00,         // extension 1, current, sections 0/0
        0xE1, 0x00,                           // PCR_PID 0x100
        0xF0, 0x08,                           // program_info_length 8
        0x05, 0x04, 'C', 'U', 'E', 'I',       // registration
        0x52, 0x00,                           // stream identifier, empty
    };
    EXPECT_EQ(bytes, expected);
}

}   // namespace
