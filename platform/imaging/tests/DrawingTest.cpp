// The rasteriser's rules: premultiplied source-over, box filter down, bilinear or nearest up, bottom-left
// origin with images upright, and every alpha kind of bitmap context.
#include "ImagingTestSupport.h"

using namespace imaging_test;

namespace {

// An image over a copy of straight RGBA bytes (alpha last, or opaque with the fourth byte skipped).
CGImageRef MakeImage(size_t w, size_t h, const Bytes& rgba, CGBitmapInfo info = kCGImageAlphaLast,
                     bool interpolate = true)
{
    // Ownership runs from the bytes to the provider to the image. The local references are dropped
    // once the image exists, which keeps what it needs alive, and the caller releases just the
    // image.
    CFDataRef data = MakeData(rgba);
    CGDataProviderRef provider = CGDataProviderCreateWithCFData(data);
    CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
    // Rows are tightly packed at w * 4 bytes, so rgba must hold at least w * h * 4 bytes or no
    // image is made.
    CGImageRef image = CGImageCreate(w, h, 8, 32, w * 4, space, info, provider, nullptr, interpolate,
                                     kCGRenderingIntentDefault);
    CGColorSpaceRelease(space);
    CGDataProviderRelease(provider);
    CFRelease(data);
    return image;
}

// A context that draws straight into memory the test can inspect. The context points into the
// pixels vector, so a canvas must not be copied and its vector must not be resized while it is in
// use.
struct Canvas {
    Canvas(size_t width, size_t height, CGBitmapInfo info = kCGImageAlphaPremultipliedLast)
        : w(width), h(height), pixels(width * height * 4)
    {
        CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
        context = CGBitmapContextCreate(pixels.data(), w, h, 8, w * 4, space, info);
        CGColorSpaceRelease(space);
    }
    // The context is released before the members are destroyed, so its memory outlives it.
    ~Canvas() { CGContextRelease(context); }
    // Counts rows from the top of memory, while drawing coordinates count from the bottom. On an 8
    // x 6 canvas, At(2, 1) is byte (8 + 2) * 4 = 40, a pixel whose drawing coordinates run from y
    // = 4 to 5.
    const uint8_t* At(size_t x, size_t rowFromTop) const { return &pixels[(rowFromTop * w + x) * 4]; }

    size_t w, h;
    // Zero-initialised, so a new canvas starts as transparent black.
    Bytes pixels;
    CGContextRef context;
};


TEST(Drawing, TwoByTwoToOneAverages)
{
    struct Case {
        const char* name;
        Bytes source;       // straight RGBA, 4 pixels
        Bytes expected;     // premultiplied RGBA
    };
    // In the opaque case red is (0 + 40 + 80 + 120) / 4 = 60. In the other, alpha is 510 / 4 =
    // 127.5, rounded to 128, and red is (200 + 200) / 4 = 100; the colour stored in the
    // transparent white pixel must add nothing.
    const Case cases[] = {
        {"opaque", {0, 40, 80, 255, 40, 80, 120, 255, 80, 120, 160, 255, 120, 160, 200, 255}, {60, 100, 140, 255}},
        // Premultiplied first: two transparent pixels do not darken the opaque ones' colour beyond their share.
        {"half transparent", {200, 100, 0, 255, 0, 0, 0, 0, 200, 100, 0, 255, 255, 255, 255, 0}, {100, 50, 0, 128}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Canvas canvas(1, 1);
        CGImageRef image = MakeImage(2, 2, c.source);
        CGContextDrawImage(canvas.context, CGRectMake(0, 0, 1, 1), image);
        CGImageRelease(image);
        // One step of tolerance allows for rounding both when premultiplying and when averaging.
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(canvas.pixels[k], c.expected[k], 1) << k;
    }
}

TEST(Drawing, IdentityCopiesExactly)
{
    const size_t w = 13, h = 7;
    const Bytes source = Pattern(w, h, true);
    CGImageRef image = MakeImage(w, h, source);
    Canvas canvas(w, h);
    // The rectangle matches the image's size exactly, so each source pixel lands on one canvas
    // pixel and scaling must not blur anything.
    CGContextDrawImage(canvas.context, CGRectMake(0, 0, w, h), image);
    CGImageRelease(image);
    for (size_t i = 0; i < source.size(); i += 4) {
        // The expected colour is premultiplied with rounding to nearest: 200 at alpha 128 gives
        // (25600 + 127) / 255 = 100. The canvas began transparent, so compositing adds nothing to
        // it.
        const unsigned a = source[i + 3];
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(canvas.pixels[i + k], (source[i + k] * a + 127) / 255) << "pixel " << i / 4;
        ASSERT_EQ(canvas.pixels[i + 3], a);
    }
}

TEST(Drawing, TransparentOverOpaqueBlackStaysBlack)
{
    Canvas canvas(4, 4);
    CGContextSetRGBFillColor(canvas.context, 0, 0, 0, 1);
    CGContextFillRect(canvas.context, CGRectMake(0, 0, 4, 4));
    // A source that is transparent everywhere but carries colour in its straight bytes.
    CGImageRef image = MakeImage(2, 2, Solid(4, {255, 255, 255, 0}));
    // Going from 2 x 2 to 4 x 4 brings in the scaler as well. White at alpha 0 must become zero
    // before it is added; blending the straight bytes would lighten the black.
    CGContextDrawImage(canvas.context, CGRectMake(0, 0, 4, 4), image);
    CGImageRelease(image);
    EXPECT_EQ(canvas.pixels, Solid(16, {0, 0, 0, 255}));
}

// One half-transparent pixel (200, 100, 50, 128 straight) drawn over a cleared context of each kind, then the
// context's image drawn back into a premultiplied-last one.
TEST(Drawing, EveryAlphaKindOfBitmapContext)
{
    struct Case {
        const char* name;
        CGBitmapInfo info;
        // Checks the layout written to memory, separately from the drawing back, so that matching
        // mistakes in writing and reading cannot cancel out.
        std::vector<int> bytes;   // expected bytes of the one pixel in memory; -1 any
        std::vector<int> back;    // premultiplied RGBA after drawing the context's image
    };
    // Alpha 128 turns 200, 100, 50 into 100, 50, 25. Little-endian kinds reverse the four bytes of
    // the word, so 128, 100, 50, 25 is stored as 25, 50, 100, 128. The straight kinds store the
    // colour divided by alpha again.
    const Case cases[] = {
        {"premultiplied last", kCGImageAlphaPremultipliedLast, {100, 50, 25, 128}, {100, 50, 25, 128}},
        {"premultiplied first", kCGImageAlphaPremultipliedFirst, {128, 100, 50, 25}, {100, 50, 25, 128}},
        {"premultiplied first little", kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little,
         {25, 50, 100, 128}, {100, 50, 25, 128}},
        {"premultiplied last little", kCGImageAlphaPremultipliedLast | kCGBitmapByteOrder32Little,
         {128, 25, 50, 100}, {100, 50, 25, 128}},
        {"last", kCGImageAlphaLast, {200, 100, 50, 128}, {100, 50, 25, 128}},
        {"first", kCGImageAlphaFirst, {128, 200, 100, 50}, {100, 50, 25, 128}},
        // Without alpha the context is opaque black under the image.
        {"none skip last", kCGImageAlphaNoneSkipLast, {100, 50, 25, 255}, {100, 50, 25, 255}},
        {"none skip first", kCGImageAlphaNoneSkipFirst, {255, 100, 50, 25}, {100, 50, 25, 255}},
        {"none skip first little", kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Little, {25, 50, 100, 255},
         {100, 50, 25, 255}},
        {"none (24-bit)", kCGImageAlphaNone, {100, 50, 25, -1}, {100, 50, 25, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes pixels(16, 0);
        CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
        // A row length of 0 leaves the stride to the context. The 16-byte buffer holds more than
        // the single pixel needs.
        CGContextRef context = CGBitmapContextCreate(pixels.data(), 1, 1, 8, 0, space, c.info);
        CGColorSpaceRelease(space);
        ASSERT_NE(context, nullptr);
        CGImageRef image = MakeImage(1, 1, {200, 100, 50, 128});
        CGContextDrawImage(context, CGRectMake(0, 0, 1, 1), image);
        CGImageRelease(image);
        for (int k = 0; k < 4; ++k) {
            // The 24-bit pixel ends after three bytes, so the fourth is outside it and is not
            // checked.
            if (c.bytes[size_t(k)] >= 0) {
                EXPECT_NEAR(pixels[size_t(k)], c.bytes[size_t(k)], 1) << "byte " << k;
            }
        }
        CGImageRef copy = CGBitmapContextCreateImage(context);
        ASSERT_NE(copy, nullptr);
        // The image has to carry the context's own layout, or the drawing below would read its
        // bytes in the wrong order.
        EXPECT_EQ(CGImageGetBitmapInfo(copy), c.info);
        Canvas back(1, 1);
        CGContextDrawImage(back.context, CGRectMake(0, 0, 1, 1), copy);
        CGImageRelease(copy);
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(back.pixels[size_t(k)], c.back[size_t(k)], 1) << "back " << k;
        CGContextRelease(context);
    }
}

// Each refused call breaks one condition: zero width, zero height, 16-bit components, a stride one
// byte short of 4 * 4 = 16, and no colour space.
TEST(Drawing, ContextsRefuseWhatTheyCannotHold)
{
    CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
    Bytes pixels(64);
    EXPECT_EQ(CGBitmapContextCreate(pixels.data(), 0, 150, 8, 0, space, kCGImageAlphaPremultipliedLast), nullptr);
    EXPECT_EQ(CGBitmapContextCreate(pixels.data(), 4, 0, 8, 0, space, kCGImageAlphaPremultipliedLast), nullptr);
    EXPECT_EQ(CGBitmapContextCreate(pixels.data(), 4, 1, 16, 0, space, kCGImageAlphaPremultipliedLast), nullptr);
    EXPECT_EQ(CGBitmapContextCreate(pixels.data(), 4, 1, 8, 15, space, kCGImageAlphaPremultipliedLast), nullptr);
    EXPECT_EQ(CGBitmapContextCreate(pixels.data(), 4, 1, 8, 16, nullptr, kCGImageAlphaPremultipliedLast), nullptr);
    // The same 4 x 1 request with nothing wrong is accepted, which ties the refusals above to the
    // argument that differs.
    CGContextRef ok = CGBitmapContextCreate(pixels.data(), 4, 1, 8, 16, space, kCGImageAlphaPremultipliedLast);
    EXPECT_NE(ok, nullptr);
    CGContextRelease(ok);
    CGColorSpaceRelease(space);
}

// A red band along the top stays at the top of memory whatever the scale (rows in memory run from the top).
TEST(Drawing, MarkedTopRowStaysOnTop)
{
    const size_t w = 6, h = 6;
    // The image starts all blue, then its first 2 * 6 = 12 pixels, the top two rows, turn red. Two
    // rows are needed because shrinking to 3 x 3 averages rows in pairs; a single red row would
    // mix with blue.
    Bytes source = Solid(w * h, {0, 0, 255, 255});
    for (size_t x = 0; x < 2 * w; ++x)
        source[x * 4] = 255, source[x * 4 + 2] = 0;
    CGImageRef image = MakeImage(w, h, source);
    // Half, equal and double size, so shrinking, copying and enlarging are each checked for
    // orientation.
    for (size_t size : {size_t(3), size_t(6), size_t(12)}) {
        SCOPED_TRACE(size);
        Canvas canvas(size, size);
        CGContextDrawImage(canvas.context, CGRectMake(0, 0, double(size), double(size)), image);
        EXPECT_EQ(canvas.At(0, 0)[0], 255);
        EXPECT_EQ(canvas.At(0, 0)[2], 0);
        EXPECT_EQ(canvas.At(0, size - 1)[0], 0);
        EXPECT_EQ(canvas.At(0, size - 1)[2], 255);
    }
    // Drawn into the bottom half of a taller context, the image lands in the lower rows of memory.
    Canvas canvas(6, 12);
    // Drawing coordinates y = 0 to 6 are the lower half of a 12-high context, which is rows 6 to
    // 11 in memory. Row 5 must stay untouched, row 6 takes the image's red top and row 11 its blue
    // bottom.
    CGContextDrawImage(canvas.context, CGRectMake(0, 0, 6, 6), image);
    EXPECT_EQ(canvas.At(0, 5)[3], 0);
    EXPECT_EQ(canvas.At(0, 6)[0], 255);
    EXPECT_EQ(canvas.At(0, 11)[2], 255);
    CGImageRelease(image);
}

TEST(Drawing, ScalingUpIsBilinearWhenInterpolatingElseNearest)
{
    const Bytes source = {0, 0, 0, 255, 200, 100, 40, 255};
    struct Case {
        bool interpolate;
        CGInterpolationQuality quality;
        std::vector<int> reds;
    };
    // Output centres fall at source positions -0.25, 0.25, 0.75 and 1.25. Clamped to the two
    // pixels and blended between 0 and 200, they give 0, 50, 150 and 200. Either the image's flag
    // or the context's quality can turn blending off.
    const Case cases[] = {
        {true, kCGInterpolationDefault, {0, 50, 150, 200}},
        {false, kCGInterpolationDefault, {0, 0, 200, 200}},
        {true, kCGInterpolationNone, {0, 0, 200, 200}},
    };
    for (const Case& c : cases) {
        CGImageRef image = MakeImage(2, 1, source, kCGImageAlphaLast, c.interpolate);
        Canvas canvas(4, 1);
        // The quality is context state, so it has to be set before the image is drawn.
        CGContextSetInterpolationQuality(canvas.context, c.quality);
        CGContextDrawImage(canvas.context, CGRectMake(0, 0, 4, 1), image);
        CGImageRelease(image);
        for (size_t x = 0; x < 4; ++x)
            EXPECT_EQ(canvas.At(x, 0)[0], c.reds[x]) << "x " << x << " interpolate " << c.interpolate;
    }
}

TEST(Drawing, FillAndClearRectangles)
{
    struct Case {
        const char* name;
        CGRect rect;
        // Half-open ranges: x1 and top1 are the first column and row outside. Equal ends describe
        // a rectangle that touches nothing.
        int x0, x1, top0, top1;   // expected pixel span, rows counted from the top of memory
    };
    // A pixel is filled when its centre is inside. For x from 1.4 to 3.6 the centres 1.5, 2.5 and
    // 3.5 qualify; for y from 1.6 to 2.6 only 2.5 does, which is row 6 - 1 - 2 = 3 from the top.
    // The negative size covers 2 to 4 on both axes.
    const Case cases[] = {
        {"whole", CGRectMake(0, 0, 8, 6), 0, 8, 0, 6},
        {"bottom-left corner", CGRectMake(0, 0, 3, 2), 0, 3, 4, 6},
        {"top-right corner", CGRectMake(5, 4, 3, 2), 5, 8, 0, 2},
        {"centres decide", CGRectMake(1.4, 1.6, 2.2, 1.0), 1, 4, 3, 4},
        {"negative size", CGRectMake(4, 4, -2, -2), 2, 4, 2, 4},
        {"outside", CGRectMake(20, 20, 4, 4), 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Canvas canvas(8, 6);
        // Green 0.5 is 127.5 in 8 bits and must round up to 128, which is compared exactly.
        CGContextSetRGBFillColor(canvas.context, 1, 0.5, 0, 1);
        CGContextFillRect(canvas.context, c.rect);
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x) {
                const bool inside = x >= c.x0 && x < c.x1 && y >= c.top0 && y < c.top1;
                const uint8_t* p = canvas.At(size_t(x), size_t(y));
                ASSERT_EQ(p[0], inside ? 255 : 0) << x << "," << y;
                ASSERT_EQ(p[1], inside ? 128 : 0) << x << "," << y;
                ASSERT_EQ(p[3], inside ? 255 : 0) << x << "," << y;
            }
        // Clearing the same rectangle of an opaque canvas leaves transparent black there only.
        CGContextSetRGBFillColor(canvas.context, 0.2, 0.4, 0.6, 1);
        CGContextFillRect(canvas.context, CGRectMake(0, 0, 8, 6));
        // Clearing replaces the pixels. Compositing transparent black over them would leave the
        // opaque canvas unchanged.
        CGContextClearRect(canvas.context, c.rect);
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x) {
                const bool inside = x >= c.x0 && x < c.x1 && y >= c.top0 && y < c.top1;
                ASSERT_EQ(canvas.At(size_t(x), size_t(y))[3], inside ? 0 : 255) << x << "," << y;
            }
    }
    // A half-transparent fill is composited over what is there.
    Canvas canvas(1, 1);
    // Opaque blue first, then red at half alpha: red becomes about 128, blue keeps about half of
    // 255, and the alpha has to stay exactly 255.
    CGContextSetRGBFillColor(canvas.context, 0, 0, 1, 1);
    CGContextFillRect(canvas.context, CGRectMake(0, 0, 1, 1));
    CGContextSetRGBFillColor(canvas.context, 1, 0, 0, 0.5);
    CGContextFillRect(canvas.context, CGRectMake(0, 0, 1, 1));
    EXPECT_NEAR(canvas.pixels[0], 128, 1);
    EXPECT_NEAR(canvas.pixels[2], 127, 1);
    EXPECT_EQ(canvas.pixels[3], 255);
}

// 1920 x 1080 to 266 x 150 against an area-weighted average computed here pixel by pixel in two dimensions.
TEST(Drawing, ThumbnailScaleMatchesAreaAverage)
{
    // The ratios are about 7.22 and 7.2, not whole numbers, so most output pixels cover fractions
    // of source pixels at their edges and the weights matter.
    const size_t sw = 1920, sh = 1080, dw = 266, dh = 150;
    Bytes source(sw * sh * 4);
    // A fixed seed and unsigned arithmetic that wraps give the same noise on every run. Noise
    // makes a misplaced or wrongly weighted box visible where a smooth picture would hide it.
    uint32_t x = 12345;
    for (size_t i = 0; i < source.size(); ++i) {
        x = x * 1103515245u + 12345u;
        source[i] = i % 4 == 3 ? 255 : uint8_t((x >> 16) ^ (i / 4 % sw));
    }
    CGImageRef image = MakeImage(sw, sh, source, kCGImageAlphaNoneSkipLast);
    Canvas canvas(dw, dh);
    // The canvas is opaque black beforehand, so an output pixel that the image did not fully cover
    // would come out too dark.
    CGContextSetRGBFillColor(canvas.context, 0, 0, 0, 1);
    CGContextFillRect(canvas.context, CGRectMake(0, 0, dw, dh));
    CGContextDrawImage(canvas.context, CGRectMake(0, 0, dw, dh), image);
    CGImageRelease(image);
    const double fx = double(sw) / dw, fy = double(sh) / dh;
    int worst = 0;
    // Only every seventh row and third column is checked, which keeps the slow reference
    // calculation short.
    for (size_t j = 0; j < dh; j += 7)
        for (size_t i = 0; i < dw; i += 3) {
            // The output pixel's box in source coordinates: column 1 covers about 7.22 to 14.44.
            // Both pictures count rows from the top, so j needs no flipping.
            const double ax = i * fx, bx = (i + 1) * fx, ay = j * fy, by = (j + 1) * fy;
            double sum[3] = {0, 0, 0}, area = 0;
            for (size_t sy = size_t(ay); sy < sh && double(sy) < by; ++sy)
                for (size_t sx = size_t(ax); sx < sw && double(sx) < bx; ++sx) {
                    // The weight is the overlap of the source pixel with the box. Source column 7
                    // counts for 8 - 7.22 = 0.78 in output column 1, and columns 8 to 13 count
                    // fully.
                    const double wgt = (std::min(bx, sx + 1.0) - std::max(ax, double(sx))) *
                                       (std::min(by, sy + 1.0) - std::max(ay, double(sy)));
                    for (int k = 0; k < 3; ++k)
                        sum[k] += wgt * source[(sy * sw + sx) * 4 + size_t(k)];
                    area += wgt;
                }
            // Dividing by the summed weights makes it an average, and worst keeps the largest
            // difference so that a failure shows how far off the result was.
            for (int k = 0; k < 3; ++k)
                worst = std::max(worst, std::abs(int(canvas.At(i, j)[k]) - int(std::lround(sum[k] / area))));
            ASSERT_EQ(canvas.At(i, j)[3], 255);
        }
    EXPECT_LE(worst, 1);
}

TEST(Drawing, SourceLayoutsReadAsTheirColours)
{
    // The same colour (0xF8, 0x80, 0x08) in each layout CGImageCreate takes.
    const uint8_t table[6] = {0, 0, 0, 0xF8, 0x80, 0x08};
    CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
    // The 1 is the highest index, not the number of entries: the table holds two RGB triples,
    // black at index 0 and the test colour at index 1.
    CGColorSpaceRef indexed = CGColorSpaceCreateIndexed(rgb, 1, table);
    // 31, 16 and 1 in five bits each make 0x7E01. Widened to 8 bits they become 255, 132 and 8,
    // which is why the 16-bit cases expect slightly different values from the others.
    const unsigned x555 = (31u << 10) | (16u << 5) | 1u;
    struct Case {
        const char* name;
        size_t bpc, bpp;
        CGColorSpaceRef space;
        CGBitmapInfo info;
        Bytes bytes;
        int red, green, blue;
    };
    const Case cases[] = {
        {"24-bit", 8, 24, rgb, kCGImageAlphaNone, {0xF8, 0x80, 0x08}, 0xF8, 0x80, 0x08},
        {"x555 big-endian", 5, 16, rgb, kCGImageAlphaNoneSkipFirst, {uint8_t(x555 >> 8), uint8_t(x555)}, 255, 132, 8},
        {"x555 little-endian", 5, 16, rgb, kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder16Little,
         {uint8_t(x555), uint8_t(x555 >> 8)}, 255, 132, 8},
        {"indexed", 8, 8, indexed, kCGImageAlphaNone, {1}, 0xF8, 0x80, 0x08},
        {"ARGB", 8, 32, rgb, kCGImageAlphaFirst, {255, 0xF8, 0x80, 0x08}, 0xF8, 0x80, 0x08},
        {"BGRA", 8, 32, rgb, kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little, {0x08, 0x80, 0xF8, 255},
         0xF8, 0x80, 0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFDataRef data = MakeData(c.bytes);
        CGDataProviderRef provider = CGDataProviderCreateWithCFData(data);
        // The image is one row high, so the number of bytes in the case serves as its stride.
        CGImageRef image = CGImageCreate(1, 1, c.bpc, c.bpp, c.bytes.size(), c.space, c.info, provider, nullptr,
                                         true, kCGRenderingIntentPerceptual);
        ASSERT_NE(image, nullptr);
        Canvas canvas(1, 1);
        CGContextDrawImage(canvas.context, CGRectMake(0, 0, 1, 1), image);
        EXPECT_EQ(canvas.pixels[0], c.red);
        EXPECT_EQ(canvas.pixels[1], c.green);
        EXPECT_EQ(canvas.pixels[2], c.blue);
        EXPECT_EQ(canvas.pixels[3], 255);
        CGImageRelease(image);
        CGDataProviderRelease(provider);
        CFRelease(data);
    }
    // Too few bytes for the rows, or an unknown layout: no image.
    CFDataRef data = MakeData(Bytes(7));
    CGDataProviderRef provider = CGDataProviderCreateWithCFData(data);
    // Two 32-bit pixels need 8 bytes and the provider has 7, so this one is refused for its
    // length.
    EXPECT_EQ(CGImageCreate(2, 1, 8, 32, 8, rgb, kCGImageAlphaLast, provider, nullptr, true, 0), nullptr);
    // Four bytes would be enough here; the refusal comes from the layout, since a 32-bit pixel
    // needs an alpha kind that says what its fourth byte is.
    EXPECT_EQ(CGImageCreate(1, 1, 8, 32, 4, rgb, kCGImageAlphaNone, provider, nullptr, true, 0), nullptr);
    EXPECT_EQ(CGImageCreate(1, 1, 16, 64, 8, rgb, kCGImageAlphaLast, provider, nullptr, true, 0), nullptr);
    CGDataProviderRelease(provider);
    CFRelease(data);
    CGColorSpaceRelease(indexed);
    CGColorSpaceRelease(rgb);
}

}   // namespace
