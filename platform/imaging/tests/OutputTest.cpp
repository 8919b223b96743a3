// What the destinations and the PDF writer produce, read back by third-party tools and libtiff.
#include "ImagingTestSupport.h"

#include <tiffio.h>

#include <sys/stat.h>

using namespace imaging_test;

namespace {

// Wraps tightly packed 8-bit RGBA rows, so rgba must hold w x h x 4 bytes. info decides whether
// the fourth byte is straight alpha or ignored. The local references are dropped here, which
// leaves the image holding what it needs, and the caller releases the image.
CGImageRef MakeImage(size_t w, size_t h, const Bytes& rgba, CGBitmapInfo info)
{
    CFDataRef data = MakeData(rgba);
    CGDataProviderRef provider = CGDataProviderCreateWithCFData(data);
    CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
    CGImageRef image = CGImageCreate(w, h, 8, 32, w * 4, space, info, provider, nullptr, true, 0);
    CGColorSpaceRelease(space);
    CGDataProviderRelease(provider);
    CFRelease(data);
    return image;
}

// Writes a one-image file and returns what finalizing reports; a refused type or path also gives
// false. The same properties, which may be null, go to both the destination and the image.
bool WriteWithImageIO(CGImageRef image, const std::string& path, const char* type, CFDictionaryRef properties)
{
    CFURLRef url = FileURL(path);
    CFStringRef uti = CFStringCreateWithCString(nullptr, type, kCFStringEncodingUTF8);
    CGImageDestinationRef destination = CGImageDestinationCreateWithURL(url, uti, 1, properties);
    CFRelease(uti);
    CFRelease(url);
    if (!destination)
        return false;
    CGImageDestinationAddImage(destination, image, properties);
    const bool ok = CGImageDestinationFinalize(destination);
    CFRelease(destination);
    return ok;
}

// The RGBA scanlines of a TIFF as libtiff reads them.
Bytes TIFFScanlines(const std::string& path, uint32_t& w, uint32_t& h, uint16_t& samples)
{
    // When the file cannot be opened this stays empty and w, h and samples are left untouched, so
    // callers start them at zero for their size checks to fail.
    Bytes out;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
        return out;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    // libtiff gives the row size in bytes: for 21 pixels of four 8-bit samples it is 84, so nine
    // rows take 756.
    out.resize(size_t(TIFFScanlineSize(tif)) * h);
    for (uint32_t y = 0; y < h; ++y)
        TIFFReadScanline(tif, &out[size_t(TIFFScanlineSize(tif)) * y], y, 0);
    TIFFClose(tif);
    return out;
}

TEST(Output, TIFFHoldsPremultipliedRGBAAndTiffinfoAgrees)
{
    TempDir dir;
    const size_t w = 21, h = 9;
    const Bytes straight = Pattern(w, h, true);
    // The image carries straight alpha, so the multiplication checked below has to happen while
    // the TIFF is written.
    CGImageRef image = MakeImage(w, h, straight, kCGImageAlphaLast);
    // The size properties are not a resize request.
    int32_t half = 5;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &half);
    // Both properties say 5 while the image is 21 x 9, and the file must still come out as 21 x 9.
    const void* keys[] = {kCGImagePropertyPixelWidth, kCGImagePropertyPixelHeight};
    const void* values[] = {n, n};
    CFDictionaryRef props = CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks);
    ASSERT_TRUE(WriteWithImageIO(image, dir / "out.tiff", "public.tiff", props));
    CFRelease(props);
    CFRelease(n);
    CGImageRelease(image);
    uint32_t tw = 0, th = 0;
    uint16_t samples = 0;
    const Bytes lines = TIFFScanlines(dir / "out.tiff", tw, th, samples);
    // These are assertions that stop the test, because the loop below indexes both buffers on the
    // strength of them.
    ASSERT_EQ(tw, w);
    ASSERT_EQ(th, h);
    ASSERT_EQ(samples, 4);
    ASSERT_EQ(lines.size(), w * h * 4);
    // Adding 127 before dividing rounds to the nearest value. At x 10, y 0 red is 127 and alpha
    // 70: 8890 + 127 = 9017, and 9017 / 255 gives 35, where plain truncation would give 34. Alpha
    // itself is stored unchanged.
    for (size_t i = 0; i < lines.size(); i += 4) {
        const unsigned a = straight[i + 3];
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(lines[i + k], (straight[i + k] * a + 127) / 255) << i / 4;
        ASSERT_EQ(lines[i + 3], a);
    }
    struct stat st;
    ASSERT_EQ(stat((dir / "out.tiff").c_str(), &st), 0);
    EXPECT_EQ(ReadFile(dir / "out.tiff").size(), size_t(st.st_size));
    // The skip comes this late so that the libtiff checks above run even where the tool is absent.
    if (!HaveTool("tiffinfo"))
        GTEST_SKIP() << "libtiff-tools is not installed";
    // The / operator binds tighter than +, so the full path is built first and the quotes then go
    // around it.
    const std::string info = CaptureSpaced("tiffinfo '" + dir / "out.tiff" + "'");
    EXPECT_NE(info.find("Image Width: 21 Image Length: 9"), std::string::npos) << info;
    EXPECT_NE(info.find("Bits/Sample: 8"), std::string::npos) << info;
    EXPECT_NE(info.find("Samples/Pixel: 4"), std::string::npos) << info;
    // Associated alpha is TIFF's term for premultiplied colour, so the tag has to agree with the
    // pixels checked above.
    EXPECT_NE(info.find("Extra Samples: 1<assoc-alpha>"), std::string::npos) << info;
    EXPECT_NE(info.find("Compression Scheme: None"), std::string::npos) << info;
}

TEST(Output, PNGDecodesWithFfmpegToTheSamePixels)
{
    if (!HaveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    TempDir dir;
    const size_t w = 19, h = 11;
    // PNG stores straight alpha, so even fully transparent pixels must keep their colour. The
    // first pixel has alpha 0 and blue 30; a detour through premultiplied values would turn that
    // blue into 0.
    const Bytes straight = Pattern(w, h, true);
    CGImageRef image = MakeImage(w, h, straight, kCGImageAlphaLast);
    ASSERT_TRUE(WriteWithImageIO(image, dir / "out.png", "public.png", nullptr));
    CGImageRelease(image);
    // The raw output has no header or row padding, so it compares directly with the 19 x 11 x 4 =
    // 836 source bytes.
    ASSERT_TRUE(RunQuiet("ffmpeg -y -v error -i '" + dir / "out.png" + "' -f rawvideo -pix_fmt rgba '" + dir / "out.raw" + "'"));
    EXPECT_EQ(ReadFile(dir / "out.raw"), straight);
}

TEST(Output, JPEGAtNormalQualityKeepsThePicture)
{
    TempDir dir;
    const size_t w = 64, h = 48;
    Bytes smooth(w * h * 4);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            // Gentle ramps without hard edges suit lossy coding. None of them wraps around a byte:
            // the peaks are 63 x 4 = 252, 47 x 5 = 235 and 128 + 63 + 47 = 238.
            uint8_t* p = &smooth[(y * w + x) * 4];
            p[0] = uint8_t(x * 4), p[1] = uint8_t(y * 5), p[2] = uint8_t(128 + (x + y)), p[3] = 255;
        }
    CGImageRef image = MakeImage(w, h, smooth, kCGImageAlphaNoneSkipLast);
    // A capacity of 0 means no limit, so the data grows with the encoded file.
    CFMutableDataRef data = CFDataCreateMutable(nullptr, 0);
    CGImageDestinationRef destination = CGImageDestinationCreateWithData(data, CFSTR("public.jpeg"), 1, nullptr);
    ASSERT_NE(destination, nullptr);
    CGImageDestinationAddImage(destination, image, nullptr);
    ASSERT_TRUE(CGImageDestinationFinalize(destination));
    CFRelease(destination);
    CGImageRelease(image);
    const Bytes jpeg(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
    CFRelease(data);
    ASSERT_GT(jpeg.size(), 100u);
    // FF D8 is the marker that starts every JPEG stream.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    CGImageRef back = DecodeWithImageIO(jpeg);
    ASSERT_NE(back, nullptr);
    // PSNR skips the alpha bytes and returns 0 when the sizes differ, so a wrong size fails here
    // too. 35 dB allows a mean square error of about 20.6, or roughly 4.5 levels per colour byte.
    EXPECT_GE(PSNR(ImageBytes(back), smooth), 35.0);
    CGImageRelease(back);
}

TEST(Output, DestinationsRefuseUnknownTypesAndWriteNothingWithoutAnImage)
{
    TempDir dir;
    CFURLRef url = FileURL(dir / "x.bmp");
    EXPECT_EQ(CGImageDestinationCreateWithURL(url, CFSTR("com.microsoft.bmp"), 1, nullptr), nullptr);
    // A destination for zero images is refused even though the type is supported.
    EXPECT_EQ(CGImageDestinationCreateWithURL(url, CFSTR("public.tiff"), 0, nullptr), nullptr);
    CGImageDestinationRef d = CGImageDestinationCreateWithURL(url, CFSTR("public.tiff"), 1, nullptr);
    ASSERT_NE(d, nullptr);
    // One image was announced and none added, so finalizing has to fail.
    EXPECT_FALSE(CGImageDestinationFinalize(d));
    CFRelease(d);
    CFRelease(url);
    struct stat st;
    // All three attempts used this path, so one look after the release shows that neither
    // creating, finalizing nor releasing left a file behind.
    EXPECT_NE(stat((dir / "x.bmp").c_str(), &st), 0);
}

// The PDF writer: pages, media boxes and the rendered colours.
TEST(Output, PDFPagesAndImagesRenderWhereTheyWereDrawn)
{
    if (!HaveTool("pdfinfo") || !HaveTool("pdftoppm"))
        GTEST_SKIP() << "poppler-utils is not installed";
    TempDir dir;
    const std::string path = dir / "doc.pdf";
    CFURLRef url = FileURL(path);
    // The default media box, used by pages begun with a null box.
    const CGRect box = CGRectMake(0, 0, 200, 100);
    CGContextRef pdf = CGPDFContextCreateWithURL(url, &box, nullptr);
    CFRelease(url);
    ASSERT_NE(pdf, nullptr);
    // Page 1: a 2 x 2 four-colour image in the left square; red top-left, green top-right, blue bottom-left,
    // white bottom-right.
    const Bytes four = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    CGImageRef image = MakeImage(2, 2, four, kCGImageAlphaNoneSkipLast);
    CGContextBeginPage(pdf, nullptr);
    // PDF coordinates start at the bottom left with y upwards, yet the image's first row has to
    // land at the top of the rectangle.
    CGContextDrawImage(pdf, CGRectMake(0, 0, 100, 100), image);
    CGContextEndPage(pdf);
    // The document is still open here, so the writer cannot count on the caller's reference to the
    // image when it finishes the file.
    CGImageRelease(image);
    // Page 2: a black image whose right half is half transparent and whose left half is opaque, on a
    // smaller page.
    const CGRect small = CGRectMake(0, 0, 100, 50);
    const Bytes halves = {0, 0, 0, 255, 0, 0, 0, 128};
    image = MakeImage(2, 1, halves, kCGImageAlphaLast);
    // This box holds for the one page; page 3 goes back to the default.
    CGContextBeginPage(pdf, &small);
    CGContextDrawImage(pdf, CGRectMake(0, 0, 100, 50), image);
    CGContextEndPage(pdf);
    CGImageRelease(image);
    // Page 3: a filled rectangle.
    CGContextBeginPage(pdf, nullptr);
    CGContextSetRGBFillColor(pdf, 0, 0, 1, 1);
    CGContextFillRect(pdf, CGRectMake(100, 0, 100, 50));
    CGContextEndPage(pdf);
    // Nothing closes the document explicitly, so this release has to complete the file before the
    // tools below open it.
    CGContextRelease(pdf);

    // The page range makes pdfinfo print a size for each page instead of one for the document.
    const std::string info = CaptureSpaced("pdfinfo -f 1 -l 3 '" + path + "'");
    EXPECT_NE(info.find("Pages: 3"), std::string::npos) << info;
    EXPECT_NE(info.find("Page 1 size: 200 x 100 pts"), std::string::npos) << info;
    EXPECT_NE(info.find("Page 2 size: 100 x 50 pts"), std::string::npos) << info;
    EXPECT_NE(info.find("PDF version: 1.4"), std::string::npos) << info;

    // 72 dpi: one pixel a point, rows from the top.
    ASSERT_TRUE(RunQuiet("pdftoppm -r 72 -aa no -aaVector no '" + path + "' '" + dir / "page" + "'"));
    struct Probe {
        const char* file;
        size_t x, y;
        int r, g, b;
    };
    // Probe rows count down from the top while drawing counts up from the bottom. The page 3
    // rectangle spans y 0 to 50, which is rows 50 to 99, so row 75 is blue and row 25 white. On
    // page 2 black at alpha 128 over white leaves 255 - 128 = 127.
    const Probe probes[] = {
        {"page-1.ppm", 25, 25, 255, 0, 0},     {"page-1.ppm", 75, 25, 0, 255, 0},
        {"page-1.ppm", 25, 75, 0, 0, 255},     {"page-1.ppm", 75, 75, 255, 255, 255},
        {"page-1.ppm", 150, 50, 255, 255, 255},   // outside the image: the white page
        {"page-2.ppm", 25, 25, 0, 0, 0},       {"page-2.ppm", 75, 25, 127, 127, 127},
        {"page-3.ppm", 150, 75, 0, 0, 255},    {"page-3.ppm", 150, 25, 255, 255, 255},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(std::string(p.file) + " " + std::to_string(p.x) + "," + std::to_string(p.y));
        size_t w = 0, h = 0;
        Bytes rgba;
        ASSERT_TRUE(ReadPNM(ReadFile(dir / p.file), w, h, rgba));
        // The bounds are asserted before the pixel is addressed, so a page of the wrong size fails
        // cleanly instead of reading past the buffer.
        ASSERT_LT(p.x, w);
        ASSERT_LT(p.y, h);
        const uint8_t* px = &rgba[(p.y * w + p.x) * 4];
        // The margin of 2 absorbs rounding in the renderer's blending.
        EXPECT_NEAR(px[0], p.r, 2);
        EXPECT_NEAR(px[1], p.g, 2);
        EXPECT_NEAR(px[2], p.b, 2);
    }
}

// The thumbnail sequence: a 1920 x 1080 TIFF with a transparent corner becomes a 266 x 150 TIFF over black.
TEST(Output, ThumbnailPathGivesA266By150TIFFWithABlackCorner)
{
    TempDir dir;
    const size_t sw = 1920, sh = 1080;
    Bytes source = Solid(sw * sh, {0, 200, 100, 255});
    for (size_t y = 0; y < 200; ++y)
        for (size_t x = 0; x < 300; ++x)
            source[(y * sw + x) * 4 + 3] = 0;   // top-left corner transparent
    CGImageRef big = MakeImage(sw, sh, source, kCGImageAlphaLast);
    ASSERT_TRUE(WriteWithImageIO(big, dir / "big.tiff", "public.tiff", nullptr));
    CGImageRelease(big);

    CFDataRef bytes = MakeData(ReadFile(dir / "big.tiff"));
    CGImageSourceRef src = CGImageSourceCreateWithData(bytes, nullptr);
    CFRelease(bytes);
    CGImageRef image = CGImageSourceCreateImageAtIndex(src, 0, nullptr);
    CFRelease(src);
    ASSERT_NE(image, nullptr);
    // The width follows from the aspect ratio and is truncated: 1080 / 1920 = 0.5625, and 150 /
    // 0.5625 = 266.67 becomes 266.
    const size_t W = size_t(150.0 / (double(CGImageGetHeight(image)) / double(CGImageGetWidth(image)))), H = 150;
    ASSERT_EQ(W, 266u);
    // The bitmap needs 4 x 266 x 150 = 159600 bytes. The other 2250 + 3990 + 100 = 6340 start as
    // zeros and serve as a guard area that is checked after drawing.
    Bytes buffer(4 * W * H + 15 * H + 15 * W + 100);
    CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
    CGContextRef context = CGBitmapContextCreate(buffer.data(), W, H, 8, 4 * W, space, kCGImageAlphaPremultipliedLast);
    ASSERT_NE(context, nullptr);
    CGContextSetRGBFillColor(context, 0, 0, 0, 1);
    // The black has to go down before the image; drawn onto the zeroed buffer alone, the
    // transparent corner would keep alpha 0 instead of becoming opaque black.
    CGContextFillRect(context, CGRectMake(0, 0, double(W), double(H)));
    CGContextDrawImage(context, CGRectMake(0, 0, double(W), double(H)), image);
    CGImageRef thumb = CGBitmapContextCreateImage(context);
    int32_t w32 = int32_t(W), h32 = int32_t(H);
    CFNumberRef nw = CFNumberCreate(nullptr, kCFNumberSInt32Type, &w32), nh = CFNumberCreate(nullptr, kCFNumberSInt32Type, &h32);
    const void* keys[] = {kCGImagePropertyPixelWidth, kCGImagePropertyPixelHeight};
    const void* values[] = {nw, nh};
    CFDictionaryRef props = CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks);
    // A failure here does not stop the test, so the releases below still run.
    EXPECT_TRUE(WriteWithImageIO(thumb, dir / "big.thumbnail.tiff", "public.tiff", props));
    CFRelease(props);
    CFRelease(nw);
    CFRelease(nh);
    CGImageRelease(thumb);
    CGContextRelease(context);
    CGColorSpaceRelease(space);
    CGImageRelease(image);
    // Nothing past the bitmap's 4 x W x H bytes was touched.
    for (size_t i = 4 * W * H; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0) << i;

    uint32_t tw = 0, th = 0;
    uint16_t samples = 0;
    const Bytes lines = TIFFScanlines(dir / "big.thumbnail.tiff", tw, th, samples);
    ASSERT_EQ(tw, 266u);
    ASSERT_EQ(th, 150u);
    ASSERT_EQ(samples, 4);
    // Scaled down, the transparent corner covers about 41 x 27 pixels, so the first pixel lies
    // well inside it and shows only the black fill.
    const uint8_t* corner = &lines[0];
    EXPECT_EQ(Bytes(corner, corner + 4), (Bytes{0, 0, 0, 255}));
    // Row 149, column 265 is the last pixel. Its surroundings are one opaque colour, so neither
    // scaling nor premultiplying may change it.
    const uint8_t* far = &lines[(149 * 266 + 265) * 4];
    EXPECT_EQ(Bytes(far, far + 4), (Bytes{0, 200, 100, 255}));
    if (!HaveTool("tiffinfo"))
        GTEST_SKIP() << "libtiff-tools is not installed";
    const std::string info = CaptureSpaced("tiffinfo '" + dir / "big.thumbnail.tiff" + "'");
    EXPECT_NE(info.find("Image Width: 266 Image Length: 150"), std::string::npos) << info;
    EXPECT_NE(info.find("Samples/Pixel: 4"), std::string::npos) << info;
    EXPECT_NE(info.find("Extra Samples: 1<assoc-alpha>"), std::string::npos) << info;
}

}   // namespace
