// The video-format adapters in this process: what reaches the library from the bitmap-header form, and
// the raw forms, which pass the library's own arguments on.

#include "qtutils64/UQTUtils64VideoFormats.h"

#include "qtutils/support/UQTUtilsVideoConfiguration.h"
#include "qtutils/video/UQTUtilsVideoCodecConfig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A BITMAPINFOHEADER followed in memory by an MPEG-4 Visual configuration, as AVI files store it.
struct HeaderAndConfiguration {
    // The header has to come first, since the raw form finds the configuration directly behind its
    // 40 bytes.
    QT64BitMapInfoHeader header{};
    // The last four zeros are filler: the test below expects 20 bytes to be found, ending with
    // 0x84.
    uint8_t configuration[24] = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 9, 0, 0, 1, 0, 0, 0, 1, 0x20, 0, 0x84, 0, 0, 0, 0};
};
// 40 + 24 leaves no room for padding, so the configuration is certain to start at offset 40.
static_assert(sizeof(HeaderAndConfiguration) == 64);

TEST(UQTUtils64VideoFormatsTest, BitMapInfoAdapterReadsOnlyTheHeader)
{
    HeaderAndConfiguration held;
    held.header.size = 40;
    held.header.width = 64;
    held.header.height = 48;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&held);

    // The raw form sees the configuration behind the header.
    Bytes direct(32, 0);
    const int found = UQTUtils64::GetMPEG4VideoConfigurationFromBitMapInfo(bytes, 64, direct.data(), 32);
    ASSERT_EQ(found, 20);
    EXPECT_EQ(Bytes(direct.begin(), direct.begin() + 20), Bytes(held.configuration, held.configuration + 20));
    Bytes library(32, 0);
    EXPECT_EQ(UQTUtils::GetMPEG4VideoConfigurationFromBitMapInfo(bytes, 64, library.data(), 32), found);
    EXPECT_EQ(direct, library);

    // The remote form: only the 40 bytes travel, so whatever length is named nothing past them is read.
    for (int length : {-1, 0, 40, 64, 1 << 20}) {
        SCOPED_TRACE(length);
        MxAtom atom;
        EXPECT_EQ(UQTUtils64::GetMPEG4VideoConfigurationFromBitMapInfo(held.header, length, atom, 32), 0);
        // Nothing was found, yet the atom has the full capacity of 32 and holds only zeros.
        ASSERT_EQ(atom.Length(), 32u);
        EXPECT_EQ(Bytes(atom.Payload(), atom.Payload() + 32), Bytes(32, 0));
    }
}

// An 86-byte head in host order and one extension.
Bytes Description(OSType type, OSType extension, const Bytes& payload)
{
    Bytes d(86, 0);
    // The total covers the 86-byte head, the extension's 8-byte header and its payload.
    const uint32_t size = uint32_t(86 + 8 + payload.size());
    const int16_t clut = -1, width = 320, height = 240;
    std::memcpy(&d[0], &size, 4);
    std::memcpy(&d[4], &type, 4);
    std::memcpy(&d[32], &width, 2);
    std::memcpy(&d[34], &height, 2);
    std::memcpy(&d[84], &clut, 2);
    // Unlike the head, the extension's size and type are written with the most significant byte
    // first. A payload of 33 bytes gives 41, stored as 00 00 00 29.
    const uint32_t extSize = uint32_t(8 + payload.size());
    for (int s = 24; s >= 0; s -= 8)
        d.push_back(uint8_t(extSize >> s));
    for (int s = 24; s >= 0; s -= 8)
        d.push_back(uint8_t(extension >> s));
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

TEST(UQTUtils64VideoFormatsTest, RawFormsAreTheLibrarys)
{
    Bytes avcC = {1, 0x64, 0, 0x1F, 0xFE, 0xE1, 0, 12, 0x67, 0x64, 0, 0x1F};
    avcC.resize(28, 0x33);
    avcC.insert(avcC.end(), {1, 0, 2, 0x68, 0xEB});
    Bytes strf(40, 0);
    strf.insert(strf.end(), {0x4F, 0xD1, 0x1A, 0x01});
    const Bytes avc = Description(FourCC("avc1"), FourCC("avcC"), avcC);
    const Bytes wmv = Description(FourCC("WMV3"), FourCC("strf"), strf);
    const auto* a = reinterpret_cast<const ImageDescription*>(avc.data());
    const auto* w = reinterpret_cast<const ImageDescription*>(wmv.data());

    // Both buffers start equal, so comparing all 64 bytes also covers those behind the returned
    // length.
    Bytes mine(64, 0), theirs(64, 0);
    int nalMine = 0, nalTheirs = 0;
    const int length = UQTUtils64::GetAVCVideoConfiguration(a, mine.data(), 64, false, nalMine);
    EXPECT_EQ(length, int(avcC.size()));
    EXPECT_EQ(UQTUtils::GetAVCVideoConfiguration(a, theirs.data(), 64, false, nalTheirs), length);
    EXPECT_EQ(mine, theirs);
    // The low two bits of the fifth avcC byte hold the NAL length size minus one: 0xFE ends in
    // binary 10, which is 2, and so the size is 3.
    EXPECT_EQ(nalMine, 3);
    EXPECT_EQ(nalTheirs, 3);

    for (const bool header : {false, true}) {
        // Both structures start with the same values, so a field that neither call writes cannot
        // make the comparison fail.
        ASFStreamMuxInfo muxMine{9, 9}, muxTheirs{9, 9};
        mine.assign(64, 0);
        theirs.assign(64, 0);
        const int n = UQTUtils64::GetWMVVideoConfiguration(w, mine.data(), 64, header, muxMine);
        // The four bytes are those behind the 40-byte header in the strf extension, and asking for
        // the header adds eight.
        EXPECT_EQ(n, header ? 12 : 4);
        EXPECT_EQ(UQTUtils::GetWMVVideoConfiguration(w, theirs.data(), 64, header, muxTheirs), n);
        EXPECT_EQ(mine, theirs);
        EXPECT_EQ(std::memcmp(&muxMine, &muxTheirs, sizeof muxMine), 0);
    }
    mine.assign(64, 0);
    // An avc1 description gives no MPEG-4 configuration: the result is 0 and the buffer stays
    // untouched.
    EXPECT_EQ(UQTUtils64::GetMPEG4VideoConfiguration(a, mine.data(), 64), 0);
    EXPECT_EQ(mine, Bytes(64, 0));
}

}   // namespace
