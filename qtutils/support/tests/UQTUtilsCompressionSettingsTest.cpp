/*
 * Pins the exact bytes of the atom container built from type and value pairs, so a change of
 * layout shows up even if atom calls could still read the result. Each container returned belongs
 * to the test, which disposes it.
 */
#include "qtutils/support/UQTUtilsCompressionSettings.h"

#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(UQTUtilsCompressionSettingsTest, TwoPairsGiveTheContainerImage)
{
    // A flat array alternating type and value. The count passed is of pairs, so four numbers go in
    // as 2.
    const unsigned pairs[] = {FourCC("prof"), 0x4D, FourCC("dtrt"), 0x01020304};
    QTAtomContainer c = UQTUtils::CreateH264CompressorSettings(pairs, 2);
    ASSERT_NE(c, nullptr);
    // The root's 68 bytes are its 20-byte header plus two children of 24, each a 20-byte header
    // and a 4-byte value. The 12 bytes ahead of the root are not part of its size, which makes 80
    // in all.
    const uint8_t expected[] = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // reserved
        0x00, 0x00,                     // lock count
        0x00, 0x00, 0x00, 0x44,         // root: size 68
        's', 'e', 'a', 'n',             //
        0x00, 0x00, 0x00, 0x01,         // ID 1
        0x00, 0x00,                     // reserved
        0x00, 0x02,                     // two children
        0x00, 0x00, 0x00, 0x00,         // reserved
        0x00, 0x00, 0x00, 0x18,         // first child: size 24
        'p', 'r', 'o', 'f',             //
        0x00, 0x00, 0x00, 0x01,         // ID 1
        0x00, 0x00, 0x00, 0x00,         // reserved, leaf
        0x00, 0x00, 0x00, 0x00,         // reserved
        0x00, 0x00, 0x00, 0x4D,         // value, big-endian
        0x00, 0x00, 0x00, 0x18,         // second child: size 24
        'd', 't', 'r', 't',             //
        0x00, 0x00, 0x00, 0x01,         // ID 1
        0x00, 0x00, 0x00, 0x00,         // reserved, leaf
        0x00, 0x00, 0x00, 0x00,         // reserved
        0x01, 0x02, 0x03, 0x04,         // value, big-endian
    };
    ASSERT_EQ(GetHandleSize(c), Size(sizeof expected));
    EXPECT_EQ(std::vector<uint8_t>(*c, *c + sizeof expected), std::vector<uint8_t>(expected, expected + sizeof expected));
    EXPECT_EQ(QTDisposeAtomContainer(c), noErr);

    // No pairs: an empty container.
    c = UQTUtils::CreateH264CompressorSettings(nullptr, 0);
    ASSERT_NE(c, nullptr);
    // The 12 leading bytes and a root header of 20 with no children.
    EXPECT_EQ(GetHandleSize(c), 32);
    EXPECT_EQ(QTDisposeAtomContainer(c), noErr);
}

}   // namespace
