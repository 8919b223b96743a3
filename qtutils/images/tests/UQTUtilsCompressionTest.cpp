/*
 * Tests the estimate of a codec's data rate, the compression of a blank picture and the lookup of
 * a codec's maker and version. Expected rates come from asking the Image Compression Manager
 * directly for the maximum size, then multiplying by 8 bits and the frame rate. The blank picture
 * is judged by decompressing it, and versions by opening the component. The rate and blank-picture
 * tests also check that the marker port is still current, since that work may switch graphics
 * ports.
 */
#include "qtutils/images/UQTUtilsCompression.h"
#include "qtutils/images/UQTUtilsGWorld.h"
#include "qtutils/support/UQTUtilsComponents.h"

#include "ImagesTestSupport.h"

#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

using namespace images_test;

class UQTUtilsCompressionTest : public MarkerPortTest {};

// The maximum compression size of a fresh world of that depth, asked directly.
long MaxSize(CodecType codec, int width, int height, int depth)
{
    // A Rect lists top, left, bottom, right, so the height comes before the width.
    const Rect r{0, 0, SInt16(height), SInt16(width)};
    GWorldPtr w = nullptr;
    if (NewGWorld(&w, SInt16(depth), &r, nullptr, nullptr, 0) != noErr)
        return -1;
    // A failure gives -1, which cannot be mistaken for a size.
    long size = -1;
    if (GetMaxCompressionSize(GetGWorldPixMap(w), &r, SInt16(depth), codecNormalQuality, codec, nullptr, &size) !=
        noErr)
        size = -1;
    DisposeGWorld(w);
    return size;
}

TEST_F(UQTUtilsCompressionTest, RawRateIsTheMaximumSizeAtTheUsedDepth)
{
    struct Case {
        int depth, used;
    };
    // 16, 24 and 32 are used as given; the other two depths, 7 and 40, fall back to 32.
    const Case cases[] = {{16, 16}, {24, 24}, {32, 32}, {7, 32}, {40, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        const long size = MaxSize(FourCC("raw "), 64, 48, c.used);
        ASSERT_GT(size, 0);
        // Bytes a frame times 8 bits times 25 frames a second.
        EXPECT_EQ(UQTUtils::GetVideoCompressorDataRate(FourCC("raw "), 64, 48, c.depth, codecNormalQuality, 25.0),
                  int(size * 8 * 25));
        ExpectMarkerCurrent();
    }
    // 8-bit pixels have no 'raw ' form: no maximum size, so the size counts 0.
    EXPECT_EQ(MaxSize(FourCC("raw "), 64, 48, 8), -1);
    EXPECT_EQ(UQTUtils::GetVideoCompressorDataRate(FourCC("raw "), 64, 48, 8, codecNormalQuality, 25.0), 0);
    // 24-bit rows are shorter than 32-bit ones: the depth reaches the size.
    EXPECT_LT(MaxSize(FourCC("raw "), 64, 48, 24), MaxSize(FourCC("raw "), 64, 48, 32));
    // A fractional rate truncates the product.
    const long size = MaxSize(FourCC("raw "), 10, 10, 32);
    // The fraction is kept until after the multiplication; cutting 29.97 to 29 first would give a
    // lower rate.
    EXPECT_EQ(UQTUtils::GetVideoCompressorDataRate(FourCC("raw "), 10, 10, 32, codecNormalQuality, 29.97),
              int(std::trunc(double(size) * 8 * 29.97)));
}

TEST_F(UQTUtilsCompressionTest, CompressedRatesArePositiveAndBelowRaw)
{
    const int raw = UQTUtils::GetVideoCompressorDataRate(FourCC("raw "), 320, 240, 32, codecNormalQuality, 30.0);
    for (const char* codec : {"png ", "jpeg", "avc1"}) {
        SCOPED_TRACE(codec);
        // FourCC takes an array of four characters and a terminator, but the loop variable is only
        // a pointer. The cast holds because each name in the list is exactly four characters long.
        const CodecType type = FourCC(reinterpret_cast<const char(&)[5]>(*codec));
        const int rate = UQTUtils::GetVideoCompressorDataRate(type, 320, 240, 32, codecNormalQuality, 30.0);
        // A refusal would give 0, so a positive rate shows that the codec was found and did its
        // work.
        EXPECT_GT(rate, 0);
        EXPECT_LT(rate, raw);
        // The blank picture was compressed: less than the announced maximum.
        EXPECT_LT(double(rate), double(MaxSize(type, 320, 240, 32)) * 8 * 30);
        ExpectMarkerCurrent();
    }
}

TEST_F(UQTUtilsCompressionTest, RateRefusalsAndSaturation)
{
    const CodecType raw = FourCC("raw ");
    EXPECT_EQ(UQTUtils::GetVideoCompressorDataRate(raw, 0, 10, 32, codecNormalQuality, 30), 0);
    EXPECT_EQ(UQTUtils::GetVideoCompressorDataRate(raw, 10, -1, 32, codecNormalQuality, 30), 0);
    EXPECT_EQ(UQTUtils::GetVideoCompressorDataRate(raw, 10, 10, 32, codecNormalQuality, 0), 0);
    EXPECT_EQ(UQTUtils::GetVideoCompressorDataRate(raw, 10, 10, 32, codecNormalQuality, -5), 0);
    // NaN compares false with everything, so a check for rates of 0 or less does not catch it by
    // itself.
    EXPECT_EQ(UQTUtils::GetVideoCompressorDataRate(raw, 10, 10, 32, codecNormalQuality, std::nan("")), 0);
    // 40000 does not fit the 16-bit coordinates of a Rect, whose limit is 32767.
    EXPECT_EQ(UQTUtils::GetVideoCompressorDataRate(raw, 40000, 10, 32, codecNormalQuality, 30), 0);
    // An unknown codec has no maximum size: the size counts 0.
    EXPECT_EQ(UQTUtils::GetVideoCompressorDataRate(FourCC("zzzz"), 10, 10, 32, codecNormalQuality, 30), 0);
    // 1920 x 1080 x 32 bits at 60 frames a second is past 2^31.
    EXPECT_EQ(UQTUtils::GetVideoCompressorDataRate(raw, 1920, 1080, 32, codecNormalQuality, 60), INT_MAX);
    // An infinite rate is positive, so it saturates and is not refused like NaN.
    EXPECT_EQ(UQTUtils::GetVideoCompressorDataRate(raw, 10, 10, 32, codecNormalQuality, INFINITY), INT_MAX);
    ExpectMarkerCurrent();
}

TEST_F(UQTUtilsCompressionTest, BlankImageDecodesToWhite)
{
    // The caller supplies the description handle, empty at first, and disposes it; the compressed
    // data comes back as a separate block released with free.
    Handle desc = NewHandle(0);
    void* data = UQTUtils::CompressBlankImage(33, 17, FourCC("png "), reinterpret_cast<ImageDescriptionHandle>(desc));
    ASSERT_NE(data, nullptr);
    ExpectMarkerCurrent();
    auto idh = reinterpret_cast<ImageDescriptionHandle>(desc);
    EXPECT_EQ((**idh).cType, FourCC("png "));
    EXPECT_EQ((**idh).width, 33);
    EXPECT_EQ((**idh).height, 17);
    ASSERT_GT((**idh).dataSize, 0);
    // Starting from black means that white can only come from the decompression below.
    GWorldPtr w = UQTUtils::CreateGWorld(Rect{0, 0, 17, 33}, 32);   // all zero: black, transparent
    ASSERT_NE(w, nullptr);
    PixMapHandle pm = GetGWorldPixMap(w);
    ASSERT_EQ(DecompressImage(static_cast<Ptr>(data), idh, pm, nullptr, nullptr, 0, nullptr), noErr);
    for (int y = 0; y < 17; ++y) {
        const UInt8* row = reinterpret_cast<UInt8*>(GetPixBaseAddr(pm)) + y * GetPixRowBytes(pm);
        // The AND of the three colour bytes is 0xFF only if each of them is. The alpha byte at x *
        // 4 is left out, so its value does not matter.
        for (int x = 0; x < 33; ++x)
            ASSERT_EQ(row[x * 4 + 1] & row[x * 4 + 2] & row[x * 4 + 3], 0xFF) << x << "," << y;
    }
    DisposeGWorld(w);
    std::free(data);
    DisposeHandle(desc);
    EXPECT_EQ(UQTUtils::CompressBlankImage(0, 17, FourCC("png "), idh), nullptr);
    EXPECT_EQ(UQTUtils::CompressBlankImage(3, 3, FourCC("png "), nullptr), nullptr);
}

TEST_F(UQTUtilsCompressionTest, CodecMakerAndVersion)
{
    for (OSType kind : {compressorComponentType, decompressorComponentType}) {
        // Zero fields match anything in the component search, so only the kind and subtype narrow
        // it.
        ComponentDescription looking{kind, FourCC("png "), 0, 0, 0};
        Component png = FindNextComponent(nullptr, &looking);
        ASSERT_NE(png, nullptr);
        ComponentInstance ci = OpenComponent(png);
        ASSERT_NE(ci, nullptr);
        // The version is read from an open instance, which is closed again before the tested call
        // gets the bare component.
        const int expectedVersion = int(GetComponentVersion(ci));
        CloseComponent(ci);
        EXPECT_NE(expectedVersion, 0);
        OSType maker = 0;
        int version = 0;
        EXPECT_EQ(UQTUtils::GetCodecManufacturerAndVersion(png, maker, version), noErr);
        EXPECT_EQ(maker, FourCC("appl"));
        EXPECT_EQ(version, expectedVersion);
    }
    // A sound decoder is no image codec.
    ComponentDescription sound{FourCC("adec"), 0, 0, 0, 0};
    Component adec = FindNextComponent(nullptr, &sound);
    ASSERT_NE(adec, nullptr);
    // Starting at 1 shows that the refusal sets both outputs to 0.
    OSType maker = 1;
    int version = 1;
    EXPECT_EQ(UQTUtils::GetCodecManufacturerAndVersion(adec, maker, version), noCodecErr);
    EXPECT_EQ(maker, 0u);
    EXPECT_EQ(version, 0);
}

}   // namespace
