/*
 * Checks the conversions between graphics worlds, CGImages, raw pixel buffers and pictures, along
 * with scaling, resizing and aspect correction. A typical test fills a world or buffer with a
 * computed pattern, converts it, and compares the result byte by byte with values worked out here
 * or made by calling the pixel converters directly. The helpers at namespace scope supply that
 * data: they find a world's pixels, copy out an image's bytes, build filled worlds and compute
 * reference averages. Worlds and pictures are plain handles, so the tests dispose of them by hand
 * after the last comparison that reads them. Many tests end by checking that the current port is
 * what it was before the conversions.
 */
#include "qtutils/images/UQTUtilsCGImage.h"
#include "qtutils/images/UQTUtilsGWorld.h"
#include "qtutils/images/UQTUtilsImageWorlds.h"

#include "ImagesTestSupport.h"

#include "foundation/LException.h"
#include "parsers/video/PixelConversion.h"

#include <ByteOrder.h>
#include <CoreGraphics/CoreGraphics.h>
#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

using namespace images_test;

class UQTUtilsConversionsTest : public MarkerPortTest {};

// Rows start RowBytes apart, which can be more than width times pixel size, so callers step by
// RowBytes and never by the width.
uint8_t* Base(GWorldPtr w) { return reinterpret_cast<uint8_t*>(GetPixBaseAddr(GetGWorldPixMap(w))); }
int RowBytes(GWorldPtr w) { return int(GetPixRowBytes(GetGWorldPixMap(w))); }

// The image's provider bytes.
Bytes ProviderBytes(const AspectImage& image)
{
    // CGDataProviderCopyData hands over a reference, so the data is released once its bytes are in
    // the vector. The copy is the whole provider, including row padding and anything after the
    // last row, and callers have to allow for both.
    CFDataRef data = CGDataProviderCopyData(CGImageGetDataProvider(image.GetImage()));
    Bytes out(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
    CFRelease(data);
    return out;
}

// Writes a position-dependent byte to each used byte of a world; row padding is left as it was. In
// the first loop x counts bytes, not pixels, and the sum wraps at 256: byte 1 of row 2 gets 29 +
// 142 + 5 = 176.
void FillPattern(GWorldPtr w, int bytesPerPixel, bool varyingAlpha)
{
    const int width = UQTUtils::GetGWorldWidth(w), height = UQTUtils::GetGWorldHeight(w);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * bytesPerPixel; ++x)
            Base(w)[y * RowBytes(w) + x] = uint8_t(x * 29 + y * 71 + 5);
    // The second pass overwrites byte 0 of each 32-bit pixel, the alpha. The constant 0xC0 is
    // deliberately not 255: an alpha that is the same everywhere has to count as opaque whatever
    // its value.
    if (bytesPerPixel == 4)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                Base(w)[y * RowBytes(w) + x * 4] = varyingAlpha ? uint8_t(x * 40 + y) : 0xC0;
}

TEST_F(UQTUtilsConversionsTest, WorldsOfEveryFormatBecomeImages)
{
    // One world to build and the image layout expected from it. The pattern's pixel size is kept
    // apart from bpp because '2vuy' has 2 bytes per pixel in the world but 32 bits per pixel in
    // the image.
    struct Case {
        const char* name;
        OSType format;
        int depth;           // 0: QTNewGWorld of the format
        int bytesPerPixel;   // of the pattern
        bool varying, keepAlpha;
        size_t bpc, bpp;
        CGImageAlphaInfo alpha;
    };
    // Alpha is reported only when it varies and the caller asks to keep it; the first three rows
    // cover the combinations that decide this. Indexed worlds give 8-bit images, whether made by
    // depth 8, depth 40 or the grey format.
    const Case cases[] = {
        {"32 opaque kept", k32ARGBPixelFormat, 32, 4, false, true, 8, 32, kCGImageAlphaNoneSkipFirst},
        {"32 varying kept", k32ARGBPixelFormat, 32, 4, true, true, 8, 32, kCGImageAlphaFirst},
        {"32 varying dropped", k32ARGBPixelFormat, 32, 4, true, false, 8, 32, kCGImageAlphaNoneSkipFirst},
        {"24", k24RGBPixelFormat, 24, 3, false, true, 8, 24, kCGImageAlphaNone},
        {"16", k16BE555PixelFormat, 16, 2, false, true, 5, 16, kCGImageAlphaNone},
        {"8 indexed", k8IndexedPixelFormat, 8, 1, false, true, 8, 8, kCGImageAlphaNone},
        {"8 grey (40)", k8IndexedPixelFormat, 40, 1, false, true, 8, 8, kCGImageAlphaNone},
        {"grey format 40", k8IndexedGrayPixelFormat, 0, 1, false, false, 8, 8, kCGImageAlphaNone},
        {"2vuy", k2vuyPixelFormat, 0, 2, false, true, 8, 32, kCGImageAlphaNoneSkipFirst},
    };
    // Rect fields run top, left, bottom, right, so this is 7 wide and 5 high. The odd width leaves
    // the last '2vuy' pixel without a partner to share chroma with.
    const Rect bounds{0, 0, 5, 7};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GWorldPtr w = nullptr;
        if (c.depth)
            w = UQTUtils::CreateGWorld(bounds, c.depth);
        else
            ASSERT_EQ(QTNewGWorld(&w, c.format, &bounds, nullptr, nullptr, 0), noErr);
        ASSERT_NE(w, nullptr);
        FillPattern(w, c.bytesPerPixel, c.varying);
        const AspectImage image = UQTUtils::CreateCGImageFromGWorld(w, c.keepAlpha);
        ASSERT_FALSE(image.IsEmpty());
        EXPECT_EQ(image.GetPixelAspectRatio(), 1.0);
        CGImageRef img = image.GetImage();
        EXPECT_EQ(CGImageGetWidth(img), 7u);
        EXPECT_EQ(CGImageGetHeight(img), 5u);
        EXPECT_EQ(CGImageGetBitsPerComponent(img), c.bpc);
        EXPECT_EQ(CGImageGetBitsPerPixel(img), c.bpp);
        EXPECT_EQ(CGImageGetAlphaInfo(img), c.alpha);
        EXPECT_EQ(CGImageGetRenderingIntent(img), kCGRenderingIntentPerceptual);
        EXPECT_TRUE(CGImageGetShouldInterpolate(img));
        const Bytes bytes = ProviderBytes(image);
        // ARGB takes twice the bytes of '2vuy', so the image's rows are expected to be twice the
        // world's, padding included. The expected bytes come from the same converter, so this
        // checks the size, stride and arguments passed, not the colour arithmetic.
        if (c.format == k2vuyPixelFormat) {
            Bytes expected(size_t(2 * RowBytes(w)) * 5, 0);
            Convert2vuyToARGB(Base(w), expected.data(), 7, 5, RowBytes(w), 2 * RowBytes(w));
            EXPECT_EQ(CGImageGetBytesPerRow(img), size_t(2 * RowBytes(w)));
            EXPECT_EQ(bytes, expected);
        } else {
            // Other formats are expected to pass through unchanged, so whole rows are compared,
            // padding too.
            EXPECT_EQ(bytes, Bytes(Base(w), Base(w) + RowBytes(w) * 5));
        }
        // Equal index bytes do not prove that the colours are right, so the image is also drawn
        // and each pixel compared with the world's colour table.
        if (c.bpp == 8) {
            // The indexed space holds the world's table, each component (c + 128) / 257.
            CTabHandle t = (**GetGWorldPixMap(w)).pmTable;
            const Bytes drawn = Rendered(img, kCGImageAlphaFirst);
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 7; ++x) {
                    // The table holds 16-bit components and the drawn image 8-bit ones. Adding 128
                    // before dividing by 257 rounds to nearest: 32768 gives 32896 / 257 = 128, and
                    // 65535 gives 255.
                    const RGBColor e = (**t).ctTable[Base(w)[y * RowBytes(w) + x]].rgb;
                    // The drawn pixels are packed 7 to a row with alpha first, so red, green and
                    // blue are at 1, 2 and 3.
                    const uint8_t* p = &drawn[size_t(y * 7 + x) * 4];
                    EXPECT_EQ(p[1], (e.red + 128) / 257);
                    EXPECT_EQ(p[2], (e.green + 128) / 257);
                    EXPECT_EQ(p[3], (e.blue + 128) / 257);
                }
        }
        DisposeGWorld(w);
    }
    // Formats without an image form.
    for (OSType format : {k1MonochromePixelFormat, k4IndexedGrayPixelFormat, kYUVSPixelFormat, k32BGRAPixelFormat}) {
        // QuickTime can make these worlds, so creation must succeed; it is the conversion that has
        // to throw. The 32-bit BGRA entry shows that depth alone does not make a format
        // acceptable.
        SCOPED_TRACE(format);
        GWorldPtr w = nullptr;
        ASSERT_EQ(QTNewGWorld(&w, format, &bounds, nullptr, nullptr, 0), noErr);
        try {
            (void)UQTUtils::CreateCGImageFromGWorld(w, true);
            // ADD_FAILURE records the failure and carries on, so the world below is still disposed
            // of when nothing is thrown.
            ADD_FAILURE() << "no exception";
        } catch (const LException& e) {
            EXPECT_EQ(e.GetCode(), -50);
        }
        DisposeGWorld(w);
    }
    ExpectMarkerCurrent();
}

TEST_F(UQTUtilsConversionsTest, PixelBuffersAsTheConvertersGiveThem)
{
    constexpr int kW = 10, kH = 6;
    // The 8 bytes past the used 40 in each row get pattern values too, so a copy that drops or
    // clears the padding shows up in the comparison.
    Bytes argb(size_t(48) * kH);   // rows of 48 bytes: 40 used
    for (size_t i = 0; i < argb.size(); ++i)
        argb[i] = uint8_t(i * 7);
    AspectImage a = UQTUtils::CreateCGImageFromPixels(argb.data(), k32ARGBPixelFormat, kW, kH, 48, 0.75);
    ASSERT_FALSE(a.IsEmpty());
    EXPECT_EQ(a.GetPixelAspectRatio(), 0.75);
    EXPECT_EQ(CGImageGetAlphaInfo(a.GetImage()), kCGImageAlphaNoneSkipFirst);
    Bytes bytes = ProviderBytes(a);
    // The provider holds the 288 source bytes and then 4096 zero bytes, 4384 in all. The two
    // comparisons that follow split it at that boundary.
    ASSERT_EQ(bytes.size(), argb.size() + 4096);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + ptrdiff_t(argb.size())), argb);
    EXPECT_EQ(Bytes(bytes.begin() + ptrdiff_t(argb.size()), bytes.end()), Bytes(4096, 0));

    // Values run from 16 to 235, because the remainder is at most 219.
    Bytes yuv(size_t(24) * kH);   // '2vuy' rows of 24 bytes: 20 used
    for (size_t i = 0; i < yuv.size(); ++i)
        yuv[i] = uint8_t(16 + (i * 13) % 220);
    a = UQTUtils::CreateCGImageFromPixels(yuv.data(), k2vuyPixelFormat, kW, kH, 24, 1.0);
    ASSERT_FALSE(a.IsEmpty());
    Bytes expected(size_t(48) * kH, 0);
    Convert2vuyToARGB(yuv.data(), expected.data(), kW, kH, 24, 48);
    bytes = ProviderBytes(a);
    EXPECT_EQ(CGImageGetBytesPerRow(a.GetImage()), 48u);
    // Only the converted rows are compared; whatever the provider holds after them is cut off
    // first.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + ptrdiff_t(expected.size())), expected);

    // Planar 4:2:0 after its six-word header: Y rows of 16, chroma rows of 8.
    Bytes planar(24 + 16 * kH + 2 * 8 * (kH / 2), 0);
    // Stores a word most significant byte first whatever the host's byte order: the shifts are 24,
    // 16, 8 and 0.
    auto be32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            planar[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    };
    // With kH = 6 the planes start at 24, 120 and 144, and the last one ends at 168, the end of
    // the buffer.
    const uint32_t yAt = 24, cbAt = yAt + 16 * kH, crAt = cbAt + 8 * (kH / 2);
    // The header is three pairs, an offset from the start of the buffer and then a row length, for
    // Y, Cb and Cr in that order.
    be32(0, yAt);
    be32(4, 16);
    be32(8, cbAt);
    be32(12, 8);
    be32(16, crAt);
    be32(20, 8);
    // Starts at 24 so that the header just written survives.
    for (size_t i = 24; i < planar.size(); ++i)
        planar[i] = uint8_t(20 + (i * 31) % 200);
    // The pointer passed is the start of the header, not of the luma; the planes have to be found
    // through the offsets.
    a = UQTUtils::CreateCGImageFromPixels(planar.data(), FourCC("y420"), kW, kH, 16, 1.0);
    ASSERT_FALSE(a.IsEmpty());
    // Each output row is 64 bytes, 4 for each of the 16 bytes in a luma row, although only 40 are
    // used by the 10 pixels. The buffer starts at zero so that the unused 24 compare as zero.
    expected.assign(size_t(64) * kH, 0);
    ConvertYUV420ToARGB(&planar[yAt], &planar[cbAt], &planar[crAt], expected.data(), kW, kH, 16, 8, 8, 64);
    bytes = ProviderBytes(a);
    EXPECT_EQ(CGImageGetBytesPerRow(a.GetImage()), 64u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + ptrdiff_t(expected.size())), expected);

    // For raw buffers an unsupported format or a zero width gives an empty image, whereas
    // converting a world of an unsupported format throws.
    EXPECT_TRUE(UQTUtils::CreateCGImageFromPixels(argb.data(), FourCC("yuvs"), kW, kH, 48, 1.0).IsEmpty());
    EXPECT_TRUE(UQTUtils::CreateCGImageFromPixels(argb.data(), k32ARGBPixelFormat, 0, kH, 48, 1.0).IsEmpty());
}

TEST_F(UQTUtilsConversionsTest, PictureKeyOutWhatItLeavesUntouched)
{
    // A picture of a transparent 4 x 4 image drawn into the top-left of its 8 x 8 frame.
    imaging::RGBAImage img = Gradient(4, 4, false);
    // Alpha goes to zero while the gradient's colours stay, and the straight setting below marks
    // them as not multiplied by alpha. That lets the test tell a transparent pixel that was drawn
    // from one that was never touched.
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x)
            img.Row(y)[x * 4 + 3] = 0;
    img.alpha = imaging::Alpha::kStraight;
    const Bytes png = EncodePNG(img);
    // Only a target for the drawing call while the picture records; its pixels are never examined.
    GWorldPtr scratch = UQTUtils::CreateGWorld(Rect{0, 0, 8, 8}, 32);
    Handle desc = NewHandle(sizeof(ImageDescription));
    // NewHandle does not clear its block, so fields not set below would otherwise hold leftover
    // values.
    std::memset(*desc, 0, sizeof(ImageDescription));
    // The same handle under another type, so it is disposed of once, through desc.
    auto idh = reinterpret_cast<ImageDescriptionHandle>(desc);
    (**idh).idSize = sizeof(ImageDescription);
    (**idh).cType = FourCC("png ");
    (**idh).width = 4;
    (**idh).height = 4;
    (**idh).dataSize = SInt32(png.size());
    (**idh).depth = 32;
    const Rect frame{0, 0, 8, 8}, corner{0, 0, 4, 4};
    PicHandle pic = OpenPicture(&frame);
    ASSERT_NE(pic, nullptr);
    // Between OpenPicture and ClosePicture the call is recorded into the picture. The null source
    // rectangle means the whole 4 x 4 image, and the corner places it at its own size, so no
    // scaling alters the bytes.
    ASSERT_EQ(DecompressImage(reinterpret_cast<Ptr>(const_cast<UInt8*>(png.data())), idh, GetGWorldPixMap(scratch),
                              nullptr, &corner, 0, nullptr),
              noErr);
    ClosePicture();
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        const AspectImage image = UQTUtils::CreateCGImageFromPicture(pic, keep);
        ASSERT_FALSE(image.IsEmpty());
        EXPECT_EQ(CGImageGetWidth(image.GetImage()), 8u);
        const Bytes bytes = ProviderBytes(image);
        const size_t rowBytes = CGImageGetBytesPerRow(image.GetImage());
        // 8 pixels need 32 bytes but a row is 64, which is why the loop below indexes by rowBytes.
        EXPECT_EQ(rowBytes, 16u * 4);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const uint8_t* p = &bytes[size_t(y) * rowBytes + size_t(x) * 4];
                if (x < 4 && y < 4) {
                    const uint8_t* s = img.Row(uint32_t(y)) + x * 4;
                    // The source is RGBA and the image ARGB, so the colours move up one place
                    // behind a zero alpha. They must survive even though the pixel is fully
                    // transparent.
                    EXPECT_EQ(Bytes(p, p + 4), (Bytes{0, s[0], s[1], s[2]})) << x << "," << y;
                } else {
                    // Left alone: zero either way (keyed out with keep alpha, never drawn without).
                    EXPECT_EQ(Bytes(p, p + 4), Bytes(4, 0)) << x << "," << y;
                }
            }
    }
    ExpectMarkerCurrent();
    // A picture of nothing the layer draws: with keep alpha every pixel is keyed out.
    PicHandle empty = OpenPicture(&frame);
    ClosePicture();
    const AspectImage none = UQTUtils::CreateCGImageFromPicture(empty, true);
    ASSERT_FALSE(none.IsEmpty());
    const Bytes b = ProviderBytes(none);
    // Samples the top-left 3 x 3 pixels: 12 bytes in each of three rows, 64 bytes apart.
    for (size_t y = 0; y < 3; ++y)
        for (size_t i = 0; i < 12; ++i)
            ASSERT_EQ(b[y * 64 + i], 0) << y << "," << i;   // the row padding past the width does not count
    EXPECT_TRUE(UQTUtils::CreateCGImageFromPicture(nullptr, true).IsEmpty());
    KillPicture(empty);
    KillPicture(pic);
    DisposeHandle(desc);
    DisposeGWorld(scratch);
}

// Makes a 32-bit world and calls fill once per pixel with a pointer to its four bytes, alpha
// first. The caller owns the result and has to dispose of it. Both sizes are narrowed to SInt16
// for the Rect, so neither may exceed 32767; height comes first because bottom precedes right.
GWorldPtr WorldOf(int w, int h, const std::function<void(int x, int y, uint8_t* argb)>& fill)
{
    GWorldPtr world = UQTUtils::CreateGWorld(Rect{0, 0, SInt16(h), SInt16(w)}, 32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            fill(x, y, Base(world) + y * RowBytes(world) + x * 4);
    return world;
}

// The exact area average of each destination pixel, in doubles.
std::vector<double> AreaAverage(GWorldPtr src, int dw, int dh, int channel)
{
    // Reads four bytes per pixel, so the source has to be a 32-bit world. The channel is the byte
    // within the pixel, 0 being alpha.
    const int sw = UQTUtils::GetGWorldWidth(src), sh = UQTUtils::GetGWorldHeight(src);
    std::vector<double> out(size_t(dw) * dh, 0);
    for (int dy = 0; dy < dh; ++dy)
        for (int dx = 0; dx < dw; ++dx) {
            // The part of the source this destination pixel covers, as real coordinates. Going
            // from 3 columns to 2, pixel 0 covers 0 to 1.5 and pixel 1 covers 1.5 to 3.
            const double x0 = double(dx) * sw / dw, x1 = double(dx + 1) * sw / dw;
            const double y0 = double(dy) * sh / dh, y1 = double(dy + 1) * sh / dh;
            double sum = 0, area = 0;
            // Truncation finds the first source row touched, as y0 is never negative. The test
            // against sh stops a y1 rounded slightly too high from reading past the last row.
            for (int sy = int(y0); sy < sh && sy < y1; ++sy)
                for (int sx = int(x0); sx < sw && sx < x1; ++sx) {
                    // Overlap width times overlap height. In the 3 to 2 case source column 1 spans
                    // 1 to 2 and overlaps the first pixel by 1.5 - 1 = 0.5.
                    const double a = (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0)) *
                                     (std::min<double>(sy + 1, y1) - std::max<double>(sy, y0));
                    if (a <= 0)
                        continue;
                    sum += a * Base(src)[sy * RowBytes(src) + sx * 4 + channel];
                    area += a;
                }
            // Dividing by the area actually gathered, not the nominal one, keeps rounding in the
            // spans from brightening or darkening the result.
            out[size_t(dy) * dw + dx] = sum / area;
        }
    return out;
}

TEST_F(UQTUtilsConversionsTest, ScalingAveragesAreas)
{
    // 2 x 2 to 1 x 1: (W + 2S) / (2W) with W = 4 rounds halves up.
    GWorldPtr four = WorldOf(2, 2, [](int x, int y, uint8_t* p) {
        // Indexed by row and then column. Three of the four channels average to an exact half, so
        // truncating or rounding halves to even would fail.
        const uint8_t v[2][2][4] = {{{0, 1, 10, 255}, {1, 2, 11, 255}}, {{1, 2, 10, 254}, {0, 2, 11, 254}}};
        std::memcpy(p, v[y][x], 4);
    });
    // For the second channel the sum is 7, and (4 + 14) / 8 = 2 in integer division.
    GWorldPtr one = UQTUtils::ScaleGWorld(four, Rect{0, 0, 1, 1});
    ASSERT_NE(one, nullptr);
    // Sums 2, 7, 42, 1018 over 4 pixels: 0.5 -> 1, 1.75 -> 2, 10.5 -> 11, 254.5 -> 255.
    EXPECT_EQ(Bytes(Base(one), Base(one) + 4), (Bytes{1, 2, 11, 255}));
    DisposeGWorld(one);
    DisposeGWorld(four);

    // 3 columns to 2: the middle source column counts half in each.
    GWorldPtr three = WorldOf(3, 1, [](int x, int, uint8_t* p) {
        const uint8_t v[3] = {0, 100, 200};
        p[0] = 255;
        p[1] = p[2] = p[3] = v[x];
    });
    GWorldPtr two = UQTUtils::ScaleGWorld(three, Rect{0, 0, 1, 2});
    ASSERT_NE(two, nullptr);
    // (0 x 2 + 100) / 3 = 33.3 -> 33; (100 + 200 x 2) / 3 = 166.7 -> 167.
    EXPECT_EQ(Bytes(Base(two), Base(two) + 8), (Bytes{255, 33, 33, 33, 255, 167, 167, 167}));
    DisposeGWorld(two);
    DisposeGWorld(three);

    // The same size is the identity.
    GWorldPtr src = WorldOf(13, 7, [](int x, int y, uint8_t* p) {
        for (int c = 0; c < 4; ++c)
            p[c] = uint8_t(x * 19 + y * 37 + c * 61);
    });
    // These bounds are 13 wide and 7 high but start at 5, 5, so only their size may matter, not
    // their origin.
    GWorldPtr same = UQTUtils::ScaleGWorld(src, Rect{5, 5, 12, 18});
    ASSERT_NE(same, nullptr);
    // Rows are compared over their 52 used bytes, because padding is not part of the result.
    for (int y = 0; y < 7; ++y)
        EXPECT_EQ(std::memcmp(Base(same) + y * RowBytes(same), Base(src) + y * RowBytes(src), 13 * 4), 0) << y;
    DisposeGWorld(same);
    DisposeGWorld(src);

    // Only 32-bit sources.
    GWorldPtr deep16 = UQTUtils::CreateGWorld(Rect{0, 0, 2, 2}, 16);
    // ScaleGWorld reports an unsuitable source with null, not an exception.
    EXPECT_EQ(UQTUtils::ScaleGWorld(deep16, Rect{0, 0, 1, 1}), nullptr);
    DisposeGWorld(deep16);
    ExpectMarkerCurrent();
}

TEST_F(UQTUtilsConversionsTest, HighDefinitionDownscaleIsAnAreaAverage)
{
    // The first size is exactly 1.5 times the target in both directions. The second is not, so the
    // weights shift gradually across the picture and accumulated position errors would show.
    for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{1919, 1079}}) {
        SCOPED_TRACE(w);
        GWorldPtr src = WorldOf(w, h, [](int x, int y, uint8_t* p) {
            p[0] = 255;
            p[1] = uint8_t((x * 3 + y) & 0xFF);           // fine detail
            p[2] = uint8_t((x / 7 * 11) ^ (y / 5 * 3));   // blocks
            p[3] = uint8_t(x * 255 / 1919);               // a ramp
        });
        GWorldPtr dst = UQTUtils::ScaleGWorld(src, Rect{0, 0, 720, 1280});
        ASSERT_NE(dst, nullptr);
        // Alpha is 255 throughout, so only the colour channels are measured.
        for (int channel = 1; channel < 4; ++channel) {
            const std::vector<double> expected = AreaAverage(src, 1280, 720, channel);
            double worst = 0;
            for (int y = 0; y < 720; ++y)
                for (int x = 0; x < 1280; ++x)
                    worst = std::max(worst, std::fabs(Base(dst)[y * RowBytes(dst) + x * 4 + channel] -
                                                      expected[size_t(y) * 1280 + x]));
            // Rounding to a whole byte alone can be off by 0.5; the rest of the allowance is for
            // the scaler's own weight precision.
            EXPECT_LE(worst, 1.0) << channel;
        }
        DisposeGWorld(dst);
        DisposeGWorld(src);
    }
}

// Finds the colour table index closest to an 8-bit colour by squared distance, and gives the
// lowest index on a tie because only a smaller distance replaces the best.
int NearestEntry(CTabHandle t, const uint8_t* rgb)
{
    int best = 0;
    long long bestD = -1;
    // ctSize is the number of entries less one, hence the inclusive bound.
    for (int i = 0; i <= (**t).ctSize; ++i) {
        const RGBColor c = (**t).ctTable[i].rgb;
        // Multiplying by 257 spreads 8 bits over 16, so 255 becomes 65535. The LL suffix matters:
        // one squared difference can reach about 4.29 billion, past a 32-bit int.
        const long long dr = c.red - rgb[0] * 257LL, dg = c.green - rgb[1] * 257LL, db = c.blue - rgb[2] * 257LL;
        const long long d = dr * dr + dg * dg + db * db;
        if (bestD < 0 || d < bestD) {
            bestD = d;
            best = i;
        }
    }
    return best;
}

TEST_F(UQTUtilsConversionsTest, ResizeKeepsTheDepthFamily)
{
    struct Case {
        const char* name;
        int depth;   // 0: a '2vuy' world
        int resultPixelSize;
        SInt32 resultSeed;   // 0: direct
    };
    // Indexed worlds keep their depth and their own table, and 16 and 32 stay as they are. 24 and
    // '2vuy' become 32.
    const Case cases[] = {
        {"standard 8", 8, 8, 8}, {"grey 40", 40, 8, 40}, {"16", 16, 16, 0},
        {"24", 24, 32, 0},       {"32", 32, 32, 0},      {"2vuy", 0, 32, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GWorldPtr w = nullptr;
        const Rect bounds{0, 0, 6, 8};
        if (c.depth)
            w = UQTUtils::CreateGWorld(bounds, c.depth);
        else
            ASSERT_EQ(QTNewGWorld(&w, k2vuyPixelFormat, &bounds, nullptr, nullptr, 0), noErr);
        ASSERT_NE(w, nullptr);
        // Depth 40 means 8-bit grey, so its pixel is one byte; dividing by 8 would give 5 and run
        // past the row.
        FillPattern(w, c.depth == 0 ? 2 : std::max(1, c.depth == 40 ? 1 : c.depth / 8), false);
        // Remaps the 16 used bytes of each row into 16 to 215.
        if (c.depth == 0)   // studio-range luma and chroma
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 16; ++x)
                    Base(w)[y * RowBytes(w) + x] = uint8_t(16 + Base(w)[y * RowBytes(w) + x] % 200);
        GWorldPtr r = UQTUtils::ResizeGWorld(w, Rect{0, 0, 6, 8}, true);
        ASSERT_NE(r, nullptr);
        ExpectMarkerCurrent();
        PixMapHandle pm = GetGWorldPixMap(r);
        EXPECT_EQ((**pm).pixelSize, c.resultPixelSize);
        EXPECT_EQ(UQTUtils::GetGWorldWidth(r), 8);
        EXPECT_EQ(UQTUtils::GetGWorldHeight(r), 6);
        // Depth 16 and '2vuy' enter neither branch, so for them only the depth and size are
        // checked.
        if (c.resultSeed) {
            ASSERT_NE((**pm).pmTable, nullptr);
            EXPECT_EQ((**(**pm).pmTable).ctSeed, c.resultSeed);
            // Same size: each pixel is the table's nearest entry to the source's colour.
            CTabHandle srcTable = (**GetGWorldPixMap(w)).pmTable;
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 8; ++x) {
                    const RGBColor s = (**srcTable).ctTable[Base(w)[y * RowBytes(w) + x]].rgb;
                    // The table colour is reduced to 8 bits before the nearest entry is sought, so
                    // the expected index follows from the rounded colour and need not equal the
                    // source index.
                    const uint8_t rgb[3] = {uint8_t((s.red + 128) / 257), uint8_t((s.green + 128) / 257),
                                            uint8_t((s.blue + 128) / 257)};
                    EXPECT_EQ(Base(r)[y * GetPixRowBytes(pm) + x], NearestEntry((**pm).pmTable, rgb)) << x << "," << y;
                }
        } else if (c.depth == 32 || c.depth == 24) {
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 8; ++x) {
                    // 24-bit pixels have no alpha byte, so colour starts at 0 there and at 1 in
                    // 32-bit pixels.
                    const uint8_t* s = Base(w) + y * RowBytes(w) + x * (c.depth / 8) + (c.depth == 32 ? 1 : 0);
                    const uint8_t* d = Base(r) + y * RowBytes(r) + x * 4;
                    EXPECT_EQ(Bytes(d + 1, d + 4), Bytes(s, s + 3)) << x << "," << y;
                    EXPECT_EQ(d[0], 255);   // opaque: the source's alpha does not vary
                }
        }
        DisposeGWorld(r);
        DisposeGWorld(w);
    }
    // Varying alpha survives a 32-bit resize with keep alpha.
    GWorldPtr alpha = WorldOf(4, 4, [](int x, int y, uint8_t* p) {
        // The largest value is 3 x 60 + 3 x 5 = 195, so nothing wraps and the alpha truly varies.
        p[0] = uint8_t(x * 60 + y * 5);
        p[1] = p[2] = p[3] = 200;
    });
    GWorldPtr kept = UQTUtils::ResizeGWorld(alpha, Rect{0, 0, 4, 4}, true);
    GWorldPtr dropped = UQTUtils::ResizeGWorld(alpha, Rect{0, 0, 4, 4}, false);
    // Byte 12 is the alpha of the fourth pixel in row 0: 3 x 60 + 0 = 180 when kept, opaque when
    // dropped.
    EXPECT_EQ(Base(kept)[4 * 3], 180);
    EXPECT_EQ(Base(dropped)[4 * 3], 255);
    DisposeGWorld(kept);
    DisposeGWorld(dropped);
    DisposeGWorld(alpha);
    // A 1-bit world has no image form.
    GWorldPtr mono = UQTUtils::CreateGWorld(Rect{0, 0, 4, 4}, 1);
    try {
        GWorldPtr none = UQTUtils::ResizeGWorld(mono, Rect{0, 0, 2, 2}, true);
        // Reached only if the expected exception is missing; it keeps that failure from leaking a
        // world.
        DisposeGWorld(none);
        ADD_FAILURE() << "no exception";
    } catch (const LException& e) {
        EXPECT_EQ(e.GetCode(), -50);
    }
    DisposeGWorld(mono);
    ExpectMarkerCurrent();
}

TEST_F(UQTUtilsConversionsTest, NormalisedAspectHasSquarePixels)
{
    // Red depends only on the column and green only on the row, so one drawn pixel shows which
    // source position it came from.
    GWorldPtr w = WorldOf(720, 480, [](int x, int y, uint8_t* p) {
        p[0] = 255;
        p[1] = uint8_t(x / 3);
        p[2] = uint8_t(y / 2);
        p[3] = 77;
    });
    AspectImage image = UQTUtils::CreateCGImageFromGWorld(w, false);
    image.SetPixelAspectRatio(0.75);
    // 720 / 0.75 = 960. The height never changes; only the width takes up the ratio.
    EXPECT_EQ(image.GetSquarePixelWidth(), 960u);
    // The image is replaced through the argument, so the checks below read the new one and its
    // ratio is back to 1.
    ASSERT_EQ(UQTUtils::NormalizeImageAspect(image), noErr);
    EXPECT_EQ(CGImageGetWidth(image.GetImage()), 960u);
    EXPECT_EQ(CGImageGetHeight(image.GetImage()), 480u);
    EXPECT_EQ(image.GetPixelAspectRatio(), 1.0);
    // Stretched by 4/3: column 400 of the new image shows column 300 of the old.
    const Bytes drawn = Rendered(image.GetImage(), kCGImageAlphaFirst);
    const uint8_t* p = &drawn[size_t(100 * 960 + 400) * 4];
    EXPECT_EQ(p[0], 255);
    // Column 400 x 3 / 4 = 300, and 300 / 3 = 100. The tolerance of 1 allows for interpolation
    // between neighbouring columns.
    EXPECT_NEAR(p[1], 300 / 3, 1);
    EXPECT_NEAR(p[2], 100 / 2, 1);
    EXPECT_EQ(p[3], 77);
    AspectImage flat = UQTUtils::CreateCGImageFromGWorld(w, false);
    // A ratio of zero gives no usable width and is reported as -108, distinct from the -50 for an
    // empty image.
    flat.SetPixelAspectRatio(0);
    EXPECT_EQ(UQTUtils::NormalizeImageAspect(flat), -108);
    AspectImage empty;
    EXPECT_EQ(UQTUtils::NormalizeImageAspect(empty), -50);
    DisposeGWorld(w);
}

TEST_F(UQTUtilsConversionsTest, WorldsOfImagesAndPictures)
{
    GWorldPtr src = WorldOf(9, 5, [](int x, int y, uint8_t* p) {
        p[0] = 255;
        p[1] = uint8_t(x * 25);
        p[2] = uint8_t(y * 50);
        p[3] = 9;
    });
    AspectImage image = UQTUtils::CreateCGImageFromGWorld(src, false);
    GWorldPtr back = UQTUtils::CreateGWorldFromCGImage(image, nullptr);
    ASSERT_NE(back, nullptr);
    ExpectMarkerCurrent();
    EXPECT_EQ((**GetGWorldPixMap(back)).pixelSize, 32);
    // At the same size and with opaque alpha the round trip has to be exact, all four bytes of
    // each pixel included.
    for (int y = 0; y < 5; ++y)
        EXPECT_EQ(std::memcmp(Base(back) + y * RowBytes(back), Base(src) + y * RowBytes(src), 9 * 4), 0) << y;
    DisposeGWorld(back);
    // With a ratio the world is as wide as the square pixels.
    image.SetPixelAspectRatio(0.5);
    back = UQTUtils::CreateGWorldFromCGImage(image, nullptr);
    ASSERT_NE(back, nullptr);
    // 9 / 0.5 = 18.
    EXPECT_EQ(UQTUtils::GetGWorldWidth(back), 18);
    DisposeGWorld(back);
    // 4 wide and 3 high. Explicit bounds take precedence over the ratio, which is still 0.5 here.
    const Rect given{0, 0, 3, 4};
    back = UQTUtils::CreateGWorldFromCGImage(image, &given);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(UQTUtils::GetGWorldWidth(back), 4);
    EXPECT_EQ(UQTUtils::GetGWorldHeight(back), 3);
    DisposeGWorld(back);
    EXPECT_EQ(UQTUtils::CreateGWorldFromCGImage(AspectImage(), nullptr), nullptr);

    // A picture of nothing the layer draws gives an erased world, or a cleared one at depth 32.
    const Rect frame{0, 0, 3, 3};
    PicHandle empty = OpenPicture(&frame);
    ClosePicture();
    for (int depth : {32, 24}) {
        GWorldPtr pw = UQTUtils::CreateGWorldFromPicture(empty, depth, nullptr);
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(UQTUtils::GetGWorldWidth(pw), 3);
        // Depth 32 starts as zero, alpha included, while depth 24 has no alpha and starts white.
        EXPECT_EQ(Base(pw)[0], depth == 32 ? 0 : 255);
        DisposeGWorld(pw);
    }
    KillPicture(empty);
    DisposeGWorld(src);
    ExpectMarkerCurrent();
}

// The largest resident size this process has had.
long PeakKiB()
{
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return use.ru_maxrss;
}

// A picture handle's own frame can claim up to 65535 x 65535 pixels: past what a graphics world holds
// (8192 x 8192) the picture throws 'nilP' before any pixel memory is taken.
TEST_F(UQTUtilsConversionsTest, PictureFramesPastTheWorldBoundAreRefused)
{
    // The frame as a picture file holds it, big-endian, then the version 2 opcode and the end.
    const auto crafted = [](const Rect& frame) {
        Bytes b;
        AppendBE16(b, 0);
        for (SInt16 v : {frame.top, frame.left, frame.bottom, frame.right})
            AppendBE16(b, uint16_t(v));
        for (uint16_t v : {0x0011, 0x02FF, 0x00FF})
            AppendBE16(b, v);
        // The size word is patched last, when the length is known. Only its low byte is set, which
        // is enough while the picture stays under 256 bytes.
        b[1] = uint8_t(b.size());
        Handle h = nullptr;
        // PtrToHand copies the bytes, so the vector may go. The lambda returns a value and so
        // cannot use ASSERT; if this fails, h stays null and the caller's assertion stops the
        // test.
        EXPECT_EQ(PtrToHand(b.data(), &h, Size(b.size())), noErr);
        return reinterpret_cast<PicHandle>(h);
    };
    // The limit is on pixels as well as width: 8193 x 8192 is 67117056, just over the 67108864 of
    // the largest square. The two-row frames are tiny in area and isolate the width limit, 32768
    // passing and 32769 not.
    const struct {
        const char* name;
        Rect frame;
        bool made;
    } cases[] = {
        {"whole coordinate range", {-32768, -32768, 32767, 32767}, false},
        {"one row past the largest square", {0, 0, 8193, 8192}, false},
        {"one column past the largest square", {-4096, -4096, 4096, 4097}, false},
        {"widest frame, 1025 rows", {0, -32768, 1025, 32767}, false},
        {"widest image, two rows", {0, -16384, 2, 16384}, true},
        {"past the widest image, two rows", {0, -16385, 2, 16384}, false},
        {"small, off the origin", {-3, 5, 1, 12}, true},
    };
    // Read before the loop so that memory used by earlier tests is not counted. The largest frame
    // that is accepted has 32768 x 2 pixels, only 256 KiB at 4 bytes each.
    const long peak = PeakKiB();
    for (const auto& c : cases)
        for (bool keep : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (keep ? ", alpha kept" : ""));
            PicHandle pic = crafted(c.frame);
            ASSERT_NE(pic, nullptr);
            try {
                const AspectImage image = UQTUtils::CreateCGImageFromPicture(pic, keep);
                // Getting here means nothing was thrown, which is wrong for a refused frame; the
                // catch block makes the opposite check.
                EXPECT_TRUE(c.made);
                ASSERT_FALSE(image.IsEmpty());
                // The subtraction is done in int, so a frame with negative edges still gives its
                // true width.
                EXPECT_EQ(CGImageGetWidth(image.GetImage()), size_t(c.frame.right - c.frame.left));
                EXPECT_EQ(CGImageGetHeight(image.GetImage()), size_t(c.frame.bottom - c.frame.top));
            } catch (const LException& e) {
                EXPECT_FALSE(c.made);
                EXPECT_EQ(e.GetCode(), UQTUtils::kNilPointerError);
            }
            ExpectMarkerCurrent();
            KillPicture(pic);
        }
    // Nothing was drawn into: one 8193 x 8192 buffer alone would be 256 MiB.
    EXPECT_LT(PeakKiB() - peak, 64 * 1024);
}

// Bounds wider or taller than a coordinate reaches from 0 make no world rather than one of a size cut
// to 16 bits.
TEST_F(UQTUtilsConversionsTest, ScaledAndResizedWorldsPastTheCoordinatesAreRefused)
{
    GWorldPtr src = WorldOf(4, 4, [](int x, int y, uint8_t* p) {
        p[0] = 255;
        p[1] = p[2] = p[3] = uint8_t(x * 50 + y);
    });
    // What counts is the size, not the edges: -32768 to -1 is 32767 rows and passes, while -1 to
    // 32767 is 32768 columns and fails. Cut to 16 bits, 32768 would become -32768 and 65535 would
    // become -1.
    const struct {
        const char* name;
        Rect bounds;
        bool made;
    } cases[] = {
        {"widest from 0", {0, 0, 2, 32767}, true},
        {"highest from 0", {-32768, 0, -1, 2}, true},
        {"one column past", {0, -1, 2, 32767}, false},
        {"one row past", {-32768, 0, 0, 2}, false},
        {"whole coordinate range wide", {0, -32768, 1, 32767}, false},
        {"whole coordinate range high", {-32768, 0, 32767, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int width = c.bounds.right - c.bounds.left, height = c.bounds.bottom - c.bounds.top;
        GWorldPtr scaled = UQTUtils::ScaleGWorld(src, c.bounds);
        // The two functions refuse differently: ScaleGWorld returns null, and ResizeGWorld, below,
        // throws the nil pointer error.
        EXPECT_EQ(scaled != nullptr, c.made);
        if (scaled) {
            EXPECT_EQ(UQTUtils::GetGWorldWidth(scaled), width);
            EXPECT_EQ(UQTUtils::GetGWorldHeight(scaled), height);
            DisposeGWorld(scaled);
        }
        try {
            GWorldPtr resized = UQTUtils::ResizeGWorld(src, c.bounds, true);
            EXPECT_TRUE(c.made);
            ASSERT_NE(resized, nullptr);
            EXPECT_EQ(UQTUtils::GetGWorldWidth(resized), width);
            EXPECT_EQ(UQTUtils::GetGWorldHeight(resized), height);
            DisposeGWorld(resized);
        } catch (const LException& e) {
            EXPECT_FALSE(c.made);
            EXPECT_EQ(e.GetCode(), UQTUtils::kNilPointerError);
        }
        ExpectMarkerCurrent();
    }
    DisposeGWorld(src);
}

}   // namespace
