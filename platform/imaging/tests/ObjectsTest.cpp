// Data providers, the format-specific image makers and counted ownership between the objects.
#include "ImagingTestSupport.h"

#include "platform/imaging/StillImages.h"

using namespace imaging_test;

namespace {

// Counts provider release callbacks. Its address also serves as the callback's info pointer, and
// because it is file-wide a test has to zero it before making a provider.
int gReleases = 0;
const void* gReleasedBytes = nullptr;

// Records which buffer was handed back and checks that info and size come through as given at
// creation. The fixed 16 is 2 x 2 pixels x 4 bytes, so this callback fits only a buffer of that
// size.
void CountRelease(void* info, const void* data, size_t size)
{
    ++gReleases;
    gReleasedBytes = data;
    EXPECT_EQ(info, &gReleases);
    EXPECT_EQ(size, 16u);
}

TEST(Objects, CallerBytesAreReleasedOnceWhenTheLastOwnerGoes)
{
    gReleases = 0;
    static uint8_t pixels[16] = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255};
    CGDataProviderRef provider = CGDataProviderCreateWithData(&gReleases, pixels, sizeof pixels, CountRelease);
    ASSERT_NE(provider, nullptr);
    CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
    CGImageRef image = CGImageCreate(2, 2, 8, 32, 8, space, kCGImageAlphaNoneSkipLast, provider, nullptr, true, 0);
    ASSERT_NE(image, nullptr);
    CGColorSpaceRelease(space);
    CGDataProviderRelease(provider);
    EXPECT_EQ(gReleases, 0);   // the image still holds the provider
    EXPECT_EQ(ImageBytes(image), Bytes(pixels, pixels + 16));
    // This drops the last reference to the provider, so the callback has to run before the call
    // returns for the count to be 1 on the next line.
    CGImageRelease(image);
    EXPECT_EQ(gReleases, 1);
    EXPECT_EQ(gReleasedBytes, pixels);
}

TEST(Objects, FormatSpecificMakersDecodeOnlyTheirFormat)
{
    TempDir dir;
    const Bytes rgba = Pattern(9, 5, false);
    // 36 is the row length in bytes, 9 pixels x 4.
    imaging::EncodeSource s{9, 5, 36, rgba.data(), false};
    Bytes png, jpeg;
    ASSERT_TRUE(imaging::EncodePNG(s, png));
    ASSERT_TRUE(imaging::EncodeJPEG(s, 90, jpeg));
    WriteFile(dir / "a.png", png);
    WriteFile(dir / "a.jpg", jpeg);
    struct Case {
        const char* file;
        bool asPNG;
        bool decodes;
    };
    // Each file goes through both makers, so a refused file is also shown to be readable by the
    // maker that matches it.
    for (const Case& c : {Case{"a.png", true, true}, Case{"a.jpg", false, true}, Case{"a.png", false, false},
                          Case{"a.jpg", true, false}}) {
        SCOPED_TRACE(std::string(c.file) + (c.asPNG ? " as PNG" : " as JPEG"));
        CFURLRef url = FileURL(dir / c.file);
        // The provider only carries bytes and is expected for every case, so a mismatch has to be
        // refused by the maker.
        CGDataProviderRef provider = CGDataProviderCreateWithURL(url);
        CFRelease(url);
        ASSERT_NE(provider, nullptr);
        CGImageRef image = c.asPNG ? CGImageCreateWithPNGDataProvider(provider, nullptr, false, kCGRenderingIntentPerceptual)
                                   : CGImageCreateWithJPEGDataProvider(provider, nullptr, false, kCGRenderingIntentPerceptual);
        CGDataProviderRelease(provider);
        EXPECT_EQ(image != nullptr, c.decodes);
        if (image) {
            EXPECT_EQ(CGImageGetWidth(image), 9u);
            EXPECT_EQ(CGImageGetHeight(image), 5u);
            EXPECT_FALSE(CGImageGetShouldInterpolate(image));
            EXPECT_EQ(CGImageGetRenderingIntent(image), kCGRenderingIntentPerceptual);
            // JPEG is lossy, so its pixels are not compared; PNG has to give back the exact bytes.
            if (c.asPNG) {
                EXPECT_EQ(ImageBytes(image), rgba);
            }
        }
        // CGImageRelease accepts null, so the refused cases need no branch.
        CGImageRelease(image);
    }
    CFURLRef missing = FileURL(dir / "none.png");
    EXPECT_EQ(CGDataProviderCreateWithURL(missing), nullptr);
    EXPECT_EQ(CGImageSourceCreateWithURL(missing, nullptr), nullptr);
    CFRelease(missing);
    CFURLRef url = FileURL(dir / "a.png");
    CGImageSourceRef source = CGImageSourceCreateWithURL(url, nullptr);
    CFRelease(url);
    ASSERT_NE(source, nullptr);
    // The file holds one image, so index 1 is past the end; the failed request must leave the
    // source usable for index 0.
    EXPECT_EQ(CGImageSourceCreateImageAtIndex(source, 1, nullptr), nullptr);
    CGImageRef image = CGImageSourceCreateImageAtIndex(source, 0, nullptr);
    CFRelease(source);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(ImageBytes(image), rgba);
    CGImageRelease(image);
}

TEST(Objects, IndexedSpacesHoldTheirTable)
{
    CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
    const uint8_t table[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The second argument is the last valid index, not a count, and 255 is the highest allowed.
    EXPECT_EQ(CGColorSpaceCreateIndexed(rgb, 256, table), nullptr);
    // Last index 2 means three entries of three bytes, exactly the nine in the table.
    CGColorSpaceRef indexed = CGColorSpaceCreateIndexed(rgb, 2, table);
    ASSERT_NE(indexed, nullptr);
    EXPECT_EQ(CGColorSpaceGetModel(indexed), kCGColorSpaceModelIndexed);
    // An indexed space cannot be the base of another one.
    EXPECT_EQ(CGColorSpaceCreateIndexed(indexed, 0, table), nullptr);
    EXPECT_EQ(CGColorSpaceGetNumberOfComponents(rgb), 3u);
    EXPECT_EQ(CGColorSpaceGetNumberOfComponents(indexed), 1u);
    // Indices past the table read as black.
    const Bytes indices = {2, 0, 1, 200};
    CFDataRef data = MakeData(indices);
    CGDataProviderRef provider = CGDataProviderCreateWithCFData(data);
    CFRelease(data);
    CGImageRef image = CGImageCreate(4, 1, 8, 8, 4, indexed, kCGImageAlphaNone, provider, nullptr, false, 0);
    CGDataProviderRelease(provider);
    CGColorSpaceRelease(indexed);   // the image keeps the space and so the table
    ASSERT_NE(image, nullptr);
    // The 0xAA filling shows up in the comparison if the draw leaves any byte unwritten, alpha
    // included.
    Bytes out(16, 0xAA);
    CGContextRef context = CGBitmapContextCreate(out.data(), 4, 1, 8, 16, rgb, kCGImageAlphaPremultipliedLast);
    CGContextDrawImage(context, CGRectMake(0, 0, 4, 1), image);
    CGContextRelease(context);
    CGImageRelease(image);
    CGColorSpaceRelease(rgb);
    // Index 2 picks 7, 8, 9, index 0 picks 1, 2, 3 and index 1 picks 4, 5, 6; index 200 is past
    // the last entry.
    EXPECT_EQ(out, (Bytes{7, 8, 9, 255, 1, 2, 3, 255, 4, 5, 6, 255, 0, 0, 0, 255}));
}

}   // namespace
