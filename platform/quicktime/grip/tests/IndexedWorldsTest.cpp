// Drawing into indexed and grey worlds: decompressed images and Quartz contexts store the nearest entry of
// the world's colour table, and the codecs read such worlds through the table.

#include "GripTestSupport.h"

#include <CoreGraphics/CoreGraphics.h>

using namespace grip_test;

namespace {

// Checks which colour table index ends up in worlds of 1, 2, 4 and 8 bits, colour and grey. Two
// tests draw known colours, one by decompressing a PNG and one through a Quartz context, then read
// each stored index with IndexAt and compare it with Nearest on the world's own table. The last
// test goes the other way: it stores indices, compresses the world to PNG and expects the table's
// colours in the decoded image.
class IndexedWorldsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(EnterMovies(), noErr); }
};

// The index at (x, y) of an indexed map of any depth.
int IndexAt(PixMapHandle pm, int x, int y)
{
    const int bits = (**pm).pixelSize;
    const UInt8* row = reinterpret_cast<const UInt8*>(GetPixBaseAddr(pm)) + ptrdiff_t(y) * GetPixRowBytes(pm);
    // The leftmost pixel sits in the high bits of a byte. At 4 bits, x = 3 gives bit 12, so byte 1
    // is shifted by 8 - 4 - 4 = 0 and its low four bits are the index.
    const int bit = x * bits;
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
}

// The nearest entry by a plain search: squared distance of 16-bit components, the first of equals.
int Nearest(CTabHandle t, const UInt8* rgb)
{
    int best = 0;
    // Negative means that no entry has been measured yet.
    long long bestD = -1;
    // ctSize is the number of entries less one, hence the inclusive end.
    for (int i = 0; i <= (**t).ctSize; ++i) {
        const RGBColor c = (**t).ctTable[i].rgb;
        // Multiplying by 257 widens 8 bits to 16, so 255 becomes 65535. The squares need long
        // long: 65535 squared is already past a signed 32-bit range.
        const long long dr = c.red - rgb[0] * 257LL, dg = c.green - rgb[1] * 257LL, db = c.blue - rgb[2] * 257LL;
        const long long d = dr * dr + dg * dg + db * db;
        // The strict comparison keeps the lowest index on a tie, and the tests demand that same
        // index of the drawing code.
        if (bestD < 0 || d < bestD) {
            bestD = d;
            best = i;
        }
    }
    return best;
}

struct Png {
    Bytes data;
    ImageDescriptionHandle desc = nullptr;
    // Runs as well when an assertion ends the test early. A copy would dispose the same handle
    // twice, so Png is passed by reference.
    ~Png() { DisposeHandle(Handle(desc)); }
};

// A PNG of the image through the 'png ' compressor of a 32-bit world.
void CompressToPng(const imaging::RGBAImage& img, Png& out)
{
    World src(int(img.width), int(img.height));
    src.Fill(img);
    long bound = 0;
    ASSERT_EQ(GetMaxCompressionSize(src.pm(), nullptr, 32, codecNormalQuality, FourCC("png "), nullptr, &bound), noErr);
    // Stays at the full bound; the used length is not trimmed here.
    out.data.assign(size_t(bound), 0);
    // Starts empty, as the compressor sizes and fills the description.
    out.desc = reinterpret_cast<ImageDescriptionHandle>(NewHandle(0));
    ASSERT_EQ(CompressImage(src.pm(), nullptr, codecNormalQuality, FourCC("png "), out.desc,
                            reinterpret_cast<Ptr>(out.data.data())),
              noErr);
}

constexpr OSType kIndexedFormats[] = {k1MonochromePixelFormat,  k2IndexedPixelFormat,     k4IndexedPixelFormat,
                                      k8IndexedPixelFormat,     k1IndexedGrayPixelFormat, k2IndexedGrayPixelFormat,
                                      k4IndexedGrayPixelFormat, k8IndexedGrayPixelFormat};

TEST_F(IndexedWorldsTest, DecompressedImagesTakeTheNearestEntry)
{
    const imaging::RGBAImage img = Pattern(19, 11, false);
    Png png;
    CompressToPng(img, png);
    for (OSType format : kIndexedFormats) {
        SCOPED_TRACE(format);
        World w(19, 11, format);
        ASSERT_NE(w.gw, nullptr);
        ASSERT_EQ(
            DecompressImage(reinterpret_cast<Ptr>(png.data.data()), png.desc, w.pm(), nullptr, nullptr, 0, nullptr),
            noErr);
        CTabHandle t = (**w.pm()).pmTable;
        int distinct = 0, last = -1;
        for (int y = 0; y < 11; ++y)
            for (int x = 0; x < 19; ++x) {
                const int index = IndexAt(w.pm(), x, y);
                ASSERT_EQ(index, Nearest(t, img.Row(uint32_t(y)) + x * 4)) << x << "," << y;
                // Counts changes from one pixel to the next, the first pixel included because last
                // starts at -1. A world of one single index therefore gives 1.
                distinct += index != last;
                last = index;
            }
        EXPECT_GT(distinct, 1);   // the picture is not one colour
    }
}

TEST_F(IndexedWorldsTest, QuartzContextsStoreTheNearestEntry)
{
    for (OSType format : kIndexedFormats) {
        SCOPED_TRACE(format);
        World w(9, 6, format);
        ASSERT_NE(w.gw, nullptr);
        CGContextRef ctx = nullptr;
        ASSERT_EQ(QDBeginCGContext(w.gw, &ctx), noErr);
        ASSERT_NE(ctx, nullptr);
        // Left half orange, right half a dark blue; Quartz's origin is the bottom left.
        CGContextSetRGBFillColor(ctx, 1.0, 0.6, 0.1, 1.0);
        CGContextFillRect(ctx, CGRectMake(0, 0, 4, 6));
        CGContextSetRGBFillColor(ctx, 0.1, 0.1, 0.5, 1.0);
        CGContextFillRect(ctx, CGRectMake(4, 0, 5, 6));
        ASSERT_EQ(QDEndCGContext(w.gw, &ctx), noErr);
        CTabHandle t = (**w.pm()).pmTable;
        // The fill colours in 8 bits: 0.6 x 255 = 153, 0.1 x 255 = 25.5 rounded to 26, and 0.5 x
        // 255 = 127.5 rounded to 128.
        const UInt8 orange[3] = {255, 153, 26}, blue[3] = {26, 26, 128};
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 9; ++x)
                EXPECT_EQ(IndexAt(w.pm(), x, y), Nearest(t, x < 4 ? orange : blue)) << x << "," << y;
    }
}

TEST_F(IndexedWorldsTest, CompressingAnIndexedWorldReadsItsTable)
{
    World w(4, 1, k8IndexedPixelFormat);
    UInt8* row = reinterpret_cast<UInt8*>(GetPixBaseAddr(w.pm()));
    // Takes both ends of the table and two entries between them.
    const UInt8 indices[4] = {0, 5, 215, 255};
    std::memcpy(row, indices, 4);
    long bound = 0;
    ASSERT_EQ(GetMaxCompressionSize(w.pm(), nullptr, 8, codecNormalQuality, FourCC("png "), nullptr, &bound), noErr);
    Bytes data(size_t(bound), 0);
    Handle desc = NewHandle(0);
    ASSERT_EQ(CompressImage(w.pm(), nullptr, codecNormalQuality, FourCC("png "),
                            reinterpret_cast<ImageDescriptionHandle>(desc), reinterpret_cast<Ptr>(data.data())),
              noErr);
    imaging::RGBAImage back;
    ASSERT_TRUE(
        imaging::DecodePNG(data.data(), size_t((**reinterpret_cast<ImageDescriptionHandle>(desc)).dataSize), back));
    CTabHandle t = (**w.pm()).pmTable;
    for (int x = 0; x < 4; ++x) {
        const RGBColor c = (**t).ctTable[indices[x]].rgb;
        const UInt8* p = back.Row(0) + x * 4;
        // Rounds 16 bits to the nearest of 8: 13107 gives (13107 + 128) / 257 = 51, and 65535
        // gives 255.
        EXPECT_EQ(p[0], (c.red + 128) / 257) << x;
        EXPECT_EQ(p[1], (c.green + 128) / 257) << x;
        EXPECT_EQ(p[2], (c.blue + 128) / 257) << x;
        EXPECT_EQ(p[3], 255) << x;
    }
    DisposeHandle(desc);
}

}   // namespace
