/*
 * Feeds synthesised BMP files to the reader and compares the resulting 32-bit worlds pixel by
 * pixel. Read builds a file from a BMP description, writes it into the fixture's temporary folder
 * and returns the world, which the test must dispose; At then picks out single pixels. The tests
 * go through the pixel depths, then the rules that turn colours or stored alpha into transparency,
 * and finally files that must give no world. Stored colours are in blue, green, red order, while
 * those read back are alpha, red, green, blue.
 */
#include "qtutils/images/UQTUtilsBMP.h"

#include "BMPTestSupport.h"

#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

namespace {

using namespace images_test;
using Pixel = std::array<uint8_t, 4>;   // alpha, red, green, blue

class UQTUtilsBMPTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EnterMovies(), noErr);
        mDir = TempFolder();
        ASSERT_FALSE(mDir.empty());
    }
    // Reuses one file name unless a case is about the name, so each call overwrites the previous
    // file. The result is null when the reader refuses the file; otherwise the caller owns the
    // world.
    GWorldPtr Read(const BMP& bmp, const std::string& name = "a.bmp")
    {
        const std::string path = mDir + "/" + name;
        WriteFile(path, bmp.Build());
        return UQTUtils::ReadBMPFile(TFSSpec(path.c_str()));
    }
    std::string mDir;
};

// Works only for 32-bit worlds and does not check x or y. Rows are stepped by the pixmap's own row
// bytes, which may exceed width * 4.
Pixel At(GWorldPtr w, int x, int y)
{
    PixMapHandle pm = GetGWorldPixMap(w);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(GetPixBaseAddr(pm)) + ptrdiff_t(y) * GetPixRowBytes(pm) + x * 4;
    return Pixel{p[0], p[1], p[2], p[3]};
}

TEST_F(UQTUtilsBMPTest, OneBitRowsRunFromTheBottomAndBitsFromTheTop)
{
    BMP bmp;
    bmp.bits = 1;
    // Nine pixels need a second byte, so the step from one byte to the next is tested too.
    bmp.width = 9;
    bmp.height = 2;
    bmp.palette = {{30, 20, 10, 0}, {50, 100, 200, 7}};   // the reserved byte never shows
    // In the first row only the top bit is set, giving pixel 0 colour one. The second is the
    // reverse: 0x7F covers pixels 1 to 7 and the top bit of 0x80 is pixel 8.
    bmp.rows = {{0x80, 0x00}, {0x7F, 0x80}};
    GWorldPtr w = Read(bmp);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ((**GetGWorldPixMap(w)).pixelSize, 32);
    const Pixel zero{255, 10, 20, 30}, one{255, 200, 100, 50};
    // The first stored row is the bottom one.
    EXPECT_EQ(At(w, 0, 1), one);
    for (int x = 1; x < 9; ++x)
        EXPECT_EQ(At(w, x, 1), zero) << x;
    EXPECT_EQ(At(w, 0, 0), zero);
    for (int x = 1; x < 9; ++x)
        EXPECT_EQ(At(w, x, 0), one) << x;
    DisposeGWorld(w);
}

TEST_F(UQTUtilsBMPTest, FourAndEightBitIndicesAndShortPalettes)
{
    BMP four;
    four.bits = 4;
    four.width = 3;
    four.height = -1;
    four.palette = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}};
    // Needed for a short palette: 0 would announce all 16 entries, 64 bytes from offset 54, in a
    // file of only 70 bytes.
    four.colorsUsed = 3;
    four.rows = {{0x12, 0x0F}};   // indices 1, 2, 0; index 15 lies past the used colours
    GWorldPtr w = Read(four);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(At(w, 0, 0), (Pixel{255, 6, 5, 4}));
    EXPECT_EQ(At(w, 1, 0), (Pixel{255, 9, 8, 7}));
    EXPECT_EQ(At(w, 2, 0), (Pixel{255, 3, 2, 1}));
    DisposeGWorld(w);
    // The high half of a byte is the left pixel, so 0x1F makes pixel 1 use index 15, beyond the
    // three colours.
    four.rows = {{0x1F, 0x00}};
    w = Read(four);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(At(w, 1, 0), (Pixel{255, 0, 0, 0}));   // past the palette read: opaque black
    DisposeGWorld(w);

    BMP eight;
    eight.bits = 8;
    eight.width = 2;
    eight.height = 1;
    // colorsUsed stays 0 here, which at 8 bits means the full 256 entries, so all of them must be
    // present.
    eight.palette.assign(256, {0, 0, 0, 0});
    eight.palette[200] = {11, 22, 33, 0};
    eight.rows = {{200, 0}};
    w = Read(eight);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(At(w, 0, 0), (Pixel{255, 33, 22, 11}));
    EXPECT_EQ(At(w, 1, 0), (Pixel{255, 0, 0, 0}));
    DisposeGWorld(w);
}

// Five-bit channels are widened by a plain shift, so the brightest value is 31 << 3 = 248 and not
// 255.
TEST_F(UQTUtilsBMPTest, SixteenBitsShiftByThree)
{
    BMP bmp;
    bmp.bits = 16;
    bmp.width = 2;
    bmp.height = 1;
    bmp.compression = 3;   // bit fields: the masks are not read
    // 0x7FFF white, 0x4C63: red 19, green 3, blue 3.
    bmp.rows = {{0xFF, 0x7F, 0x63, 0x4C}};
    GWorldPtr w = Read(bmp);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(At(w, 0, 0), (Pixel{255, 248, 248, 248}));
    EXPECT_EQ(At(w, 1, 0), (Pixel{255, 19 << 3, 3 << 3, 3 << 3}));
    DisposeGWorld(w);
}

// The first stored pixel, bottom left in the picture, decides the key: if it is pure white or pure
// black, pixels of exactly that colour become transparent throughout; with another colour the
// picture stays opaque.
TEST_F(UQTUtilsBMPTest, TwentyFourBitBackgroundKey)
{
    struct Case {
        const char* name;
        Bytes first;   // blue, green, red of the first stored pixel
        bool whiteClear, blackClear;
    };
    const Case cases[] = {
        {"white first", {255, 255, 255}, true, false},
        {"black first", {0, 0, 0}, false, true},
        {"grey first", {128, 128, 128}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BMP bmp;
        bmp.width = 4;
        bmp.height = 2;
        Bytes bottom = c.first;
        // Both rows contain white and black pixels whatever the first one is, so a case also shows
        // that the colour not chosen stays opaque.
        bottom.insert(bottom.end(), {255, 255, 255, 0, 0, 0, 1, 2, 3});
        bmp.rows = {bottom, {255, 255, 255, 254, 255, 255, 0, 0, 0, 9, 9, 9}};
        GWorldPtr w = Read(bmp);
        ASSERT_NE(w, nullptr);
        // Works out the expected alpha from the colour read back, where p[1] to p[3] are red,
        // green and blue.
        auto expectAlpha = [&](int x, int y, const Pixel& p) {
            const bool white = p[1] == 255 && p[2] == 255 && p[3] == 255, black = (p[1] | p[2] | p[3]) == 0;
            const bool clear = (white && c.whiteClear) || (black && c.blackClear);
            EXPECT_EQ(At(w, x, y)[0], clear ? 0 : 255) << x << "," << y;
        };
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x)
                expectAlpha(x, y, At(w, x, y));
        // The alpha is compared with itself here so that only the colour counts; the next line
        // checks the alpha.
        EXPECT_EQ(At(w, 1, 0), (Pixel{At(w, 1, 0)[0], 255, 255, 254}));   // near white stays
        EXPECT_EQ(At(w, 1, 0)[0], 255);
        DisposeGWorld(w);
    }
}

// Class 0 means the stored alpha is ignored and the picture is opaque, 1 that it is used as
// stored, and -1 that it is inverted, so a stored 255 reads back as 0. The classifier is called
// directly on the row first, then its effect is checked through a whole file.
TEST_F(UQTUtilsBMPTest, ThirtyTwoBitAlphaClasses)
{
    struct Case {
        const char* name;
        std::vector<Pixel> stored;   // blue, green, red, alpha
        int klass;
    };
    const Case cases[] = {
        {"all alpha 0", {{10, 20, 30, 0}, {40, 50, 60, 0}, {70, 80, 90, 0}}, 0},
        {"all alpha 77", {{10, 20, 30, 77}, {40, 50, 60, 77}, {70, 80, 90, 77}}, 0},
        // Transparent pixels of wide colour and opaque ones of one colour: an inverted alpha.
        {"inverted", {{0, 0, 0, 255}, {200, 10, 1, 0}, {0, 0, 2, 0}}, -1},
        {"straight", {{200, 10, 1, 255}, {0, 0, 0, 0}, {5, 5, 5, 128}}, 1},
        {"only alpha 0 and others", {{1, 1, 1, 0}, {255, 255, 255, 12}, {0, 0, 0, 0}}, 1},
        {"equal spreads", {{0, 0, 0, 255}, {8, 0, 0, 255}, {0, 0, 0, 0}, {0, 8, 0, 0}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BMP bmp;
        bmp.bits = 32;
        bmp.width = int32_t(c.stored.size());
        bmp.height = -1;
        Bytes row;
        for (const Pixel& p : c.stored)
            row.insert(row.end(), p.begin(), p.end());
        // Four bytes a pixel need no padding, so the row given to the classifier is the one in the
        // file.
        bmp.rows = {row};
        EXPECT_EQ(UQTUtils::ClassifyBMPAlpha(row.data(), bmp.width, 1, int(row.size())), c.klass);
        GWorldPtr w = Read(bmp);
        ASSERT_NE(w, nullptr);
        for (int x = 0; x < bmp.width; ++x) {
            const Pixel& s = c.stored[size_t(x)];
            const uint8_t alpha = c.klass == 0 ? 255 : c.klass < 0 ? uint8_t(255 - s[3]) : s[3];
            EXPECT_EQ(At(w, x, 0), (Pixel{alpha, s[2], s[1], s[0]})) << x;
        }
        DisposeGWorld(w);
    }
}

TEST_F(UQTUtilsBMPTest, MalformedFilesGiveNoWorld)
{
    BMP good;
    // Two 12-byte rows after 54 header bytes make a 78-byte file.
    good.rows = {Bytes(12, 0x40), Bytes(12, 0x80)};
    GWorldPtr w = Read(good);
    ASSERT_NE(w, nullptr);   // the cases below each break one field of this file
    DisposeGWorld(w);
    struct Case {
        const char* name;
        void (*change)(BMP&);
    };
    const Case cases[] = {
        {"signature", [](BMP& b) { b.signature[1] = 'A'; }},
        {"information header 39",
         [](BMP& b) {
             b.infoSize = 39;
             // Pinned, since the default offset would follow the shorter header to 53 and break a
             // second rule.
             b.dataOffset = 54;
         }},
        {"data inside the header", [](BMP& b) { b.dataOffset = 53; }},
        {"data at the end of the file",
         [](BMP& b) {
             // 54 + 24 = 78. With the rows removed Build pads the file to that offset, so the data
             // would begin exactly where the file ends.
             b.dataOffset = 54 + 24;
             b.rows.clear();
         }},
        {"compression 1", [](BMP& b) { b.compression = 1; }},
        {"compression 4", [](BMP& b) { b.compression = 4; }},
        {"2 bits", [](BMP& b) { b.bits = 2; }},
        {"width 0", [](BMP& b) { b.width = 0; }},
        {"width negative", [](BMP& b) { b.width = -4; }},
        {"height 0", [](BMP& b) { b.height = 0; }},
        {"2 planes", [](BMP& b) { b.planes = 2; }},
        {"one byte short", [](BMP& b) { b.truncateBy = 1; }},
        {"width 32768", [](BMP& b) { b.width = 32768; }},
        {"height -32768", [](BMP& b) { b.height = -32768; }},
        {"height of int32 min", [](BMP& b) { b.height = INT32_MIN; }},
        {"stride wraps in 32 bits",
         [](BMP& b) {
             b.bits = 32;
             // Four bytes a pixel make 0x100000004, which is 4 once cut to 32 bits. Build stores
             // 16-byte rows for such a width, so a wrapped stride would find enough data.
             b.width = 0x40000001;
         }},
        {"huge information header",
         [](BMP& b) {
             b.infoSize = 0xFFFFFFF0;
             b.dataOffset = 60;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy of the good file, so changes do not add up.
        BMP bmp = good;
        c.change(bmp);
        EXPECT_EQ(Read(bmp), nullptr);
    }
    // A palette that runs past the file.
    BMP pal;
    pal.bits = 8;
    pal.width = 1;
    pal.height = 1;
    pal.palette.assign(3, {1, 2, 3, 0});
    pal.colorsUsed = 200;   // 200 entries announced, 3 present
    // The file has 70 bytes, so the pixel row at 54 fits and only the palette, which would end at
    // 54 + 800 = 854, runs out.
    pal.dataOffset = 54;    // the pixels overlap the short palette
    pal.rows = {{0}};
    EXPECT_EQ(Read(pal), nullptr);
    pal.colorsUsed = 0;   // 256 entries: past the file too
    EXPECT_EQ(Read(pal), nullptr);
    // Names, sizes and missing files.
    EXPECT_EQ(Read(good, "a.bmpx"), nullptr);
    EXPECT_EQ(Read(good, "a.png"), nullptr);
    // The extension is matched without regard to case.
    w = Read(good, "UPPER.BMP");
    EXPECT_NE(w, nullptr);
    DisposeGWorld(w);
    EXPECT_EQ(UQTUtils::ReadBMPFile(TFSSpec((mDir + "/missing.bmp").c_str())), nullptr);
    WriteFile(mDir + "/short.bmp", Bytes(54, 0));
    EXPECT_EQ(UQTUtils::ReadBMPFile(TFSSpec((mDir + "/short.bmp").c_str())), nullptr);
}

}   // namespace
