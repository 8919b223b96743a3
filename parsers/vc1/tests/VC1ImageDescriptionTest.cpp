/*
 * Builds an image description from a hand-filled advanced record and checks its bytes against
 * offsets and values worked out by hand. The private data is made first from the same record,
 * because its length n decides the expected sizes and its bytes must reappear behind the bitmap
 * header.
 */
#include "parsers/vc1/VC1ImageDescription.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(VC1ImageDescriptionTest, CarriesTheBitmapHeaderAndThePrivateData)
{
    // An advanced-profile 1280 x 720 record with its sequence header found.
    VC1StreamInfo s{};
    s.found = kVC1FoundSequenceHeader;
    s.form = 2;
    s.PROFILE = 3;
    s.LEVEL = 3;
    s.COLORDIFF_FORMAT = 1;
    s.BITRTQ_POSTPROC = 31;
    // The fields hold half the size minus one, so 639 and 359 agree with the 1280 x 720 set below.
    s.MAX_CODED_WIDTH = 639;
    s.MAX_CODED_HEIGHT = 359;
    s.width = 1280;
    s.height = 720;
    std::vector<uint8_t> privateData(512);
    const int32_t n = MakeVC1CodecPrivateData(s, privateData.data(), 512);
    // The 0x25 byte and two start codes already take 9 bytes, so more than that proves that header
    // data follows.
    ASSERT_GT(n, 9);
    privateData.resize(size_t(n));

    ImageDescriptionHandle h = MakeVC1ImageDescription(s, FourCC("WVC1"), FourCC("TELE"));
    ASSERT_NE(h, nullptr);
    const uint8_t* d = reinterpret_cast<const uint8_t*>(*h);
    const uint32_t L = 40 + uint32_t(n);
    // 86 bytes of fixed description, 8 of extension size and type, L of payload and 4 of
    // terminator: L + 98.
    ASSERT_EQ(uint32_t(GetHandleSize(reinterpret_cast<Handle>(h))), L + 98);
    EXPECT_EQ((**h).cType, FourCC("WVC1"));
    EXPECT_EQ((**h).vendor, SInt32(FourCC("TELE")));
    EXPECT_EQ((**h).width, 1280);
    EXPECT_EQ((**h).height, 720);
    EXPECT_EQ(LoadBE32(d + 86), L + 8);
    EXPECT_EQ(LoadBE32(d + 90), FourCC("strf"));
    const std::vector<uint8_t> header(d + 94, d + 94 + 40);
    const std::vector<uint8_t> expected = {
        uint8_t(L), uint8_t(L >> 8), 0, 0,   // header size: 40 + private data
        0x00, 0x05, 0x00, 0x00,              // width 1280
        0xD0, 0x02, 0x00, 0x00,              // height 720
        0x01, 0x00,                          // planes
        0x18, 0x00,                          // 24 bits per pixel
        'W',  'V',  'C',  '1',               // compression, file order
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // the rest of the 40 bytes
    };
    EXPECT_EQ(header, expected);
    EXPECT_EQ(std::vector<uint8_t>(d + 134, d + 134 + n), privateData);
    EXPECT_EQ(LoadBE32(d + 134 + n), 0u);   // end of the extension list
    DisposeHandle(reinterpret_cast<Handle>(h));
}

}   // namespace
