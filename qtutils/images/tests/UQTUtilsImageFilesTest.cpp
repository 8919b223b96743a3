/*
 * Checks conversions between off-screen worlds, QuickDraw pictures, Core Graphics images and image
 * files without calling outside tools. Pixels come from arithmetic on their coordinates or from a
 * shared gradient, so what returns can be compared byte for byte with what went in. The 32-bit
 * worlds hold alpha, red, green, blue in that order, while the gradient holds red, green, blue,
 * alpha, so comparisons between the two reorder the bytes. Files go below mDir, and the tests
 * dispose the worlds, pictures and handles they are given.
 */
#include "qtutils/images/UQTUtilsImageFiles.h"
#include "qtutils/images/UQTUtilsCGImage.h"
#include "qtutils/images/UQTUtilsGWorld.h"
#include "qtutils/images/UQTUtilsImageWorlds.h"

#include "BMPTestSupport.h"
#include "ImagesTestSupport.h"

#include "qtutils/images/UQTUtilsArtwork.h"
#include "qtutils/images/UQTUtilsBMP.h"

#include "foundation/CFStringUtils.h"

#include <CoreGraphics/CoreGraphics.h>
#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

using namespace images_test;

class UQTUtilsImageFilesTest : public TempFolderTest {};

uint8_t* Base(GWorldPtr w) { return reinterpret_cast<uint8_t*>(GetPixBaseAddr(GetGWorldPixMap(w))); }
// A row may be longer than its visible pixels, so addresses are built from this stride and never
// from the width.
int RowBytes(GWorldPtr w) { return int(GetPixRowBytes(GetGWorldPixMap(w))); }

TEST_F(UQTUtilsImageFilesTest, FileTypesAndExtensions)
{
    struct Case {
        const char* codec;
        OSType type;
        const char* extension;
    };
    // Codec strings need all four characters, so "png " keeps its space. "PNGf" is a file type
    // rather than a codec and must give 0 and an empty extension, like the other unsupported
    // entries.
    const Case cases[] = {{"jpeg", FourCC("JPEG"), ".jpg"},
                          {"png ", FourCC("PNGf"), ".png"},
                          {"tiff", FourCC("TIFF"), ".tif"},
                          {"gif ", 0, ""},
                          {"PNGf", 0, ""},
                          {"raw ", 0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        // The first character lands in the high byte: "png " becomes 0x706E6720. The UInt8 casts
        // keep a negative char from spreading its sign bits over the others.
        const CodecType codec = OSType(UInt8(c.codec[0])) << 24 | OSType(UInt8(c.codec[1])) << 16 |
                                OSType(UInt8(c.codec[2])) << 8 | UInt8(c.codec[3]);
        EXPECT_EQ(UQTUtils::GetGraphicsFileType(codec), c.type);
        char text[16] = {};
        CFStringToUTF8(UQTUtils::GetImageFileExtension(codec), sizeof text, text);
        EXPECT_STREQ(text, c.extension);
    }
}

TEST_F(UQTUtilsImageFilesTest, PNGPicturesDrawBackTheSamePixels)
{
    GWorldPtr w = UQTUtils::CreateGWorld(Rect{0, 0, 9, 14}, 32);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 14; ++x) {
            // Rect runs top, left, bottom, right, so the world is 14 wide and 9 high. Red reaches
            // 234 and green 224, while blue wraps: at x 13, y 8 the product 312 is stored as 56.
            uint8_t* p = Base(w) + y * RowBytes(w) + x * 4;
            p[0] = 255;
            p[1] = uint8_t(x * 18);
            p[2] = uint8_t(y * 28);
            p[3] = uint8_t((x * y) * 3);
        }
    ImageDescriptionHandle desc = nullptr;
    PicHandle pic = UQTUtils::CreatePNGPictureFromGWorld(w, nullptr, &desc);
    ASSERT_NE(pic, nullptr);
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ((**desc).cType, FourCC("png "));
    Rect frame{};
    QDGetPictureBounds(pic, &frame);
    EXPECT_EQ(frame.right, 14);
    EXPECT_EQ(frame.bottom, 9);
    GWorldPtr back = UQTUtils::CreateGWorldFromPicture(pic, 32, nullptr);
    ASSERT_NE(back, nullptr);
    // Only the 56 visible bytes of each row are compared, since the two worlds may differ in
    // stride and in what lies past the pixels.
    for (int y = 0; y < 9; ++y)
        EXPECT_EQ(std::memcmp(Base(back) + y * RowBytes(back), Base(w) + y * RowBytes(w), 14 * 4), 0) << y;
    DisposeGWorld(back);
    KillPicture(pic);
    DisposeHandle(reinterpret_cast<Handle>(desc));

    // Framed by another rectangle: drawn scaled to it.
    const Rect wide{0, 0, 9, 28};
    // The frame is twice the width of the 14-pixel world, so the world drawn from the picture must
    // be 28 wide.
    pic = UQTUtils::CreatePNGPictureFromGWorld(w, &wide, nullptr);
    ASSERT_NE(pic, nullptr);
    back = UQTUtils::CreateGWorldFromPicture(pic, 32, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(UQTUtils::GetGWorldWidth(back), 28);
    DisposeGWorld(back);
    KillPicture(pic);

    // Through an image.
    const AspectImage image = UQTUtils::CreateCGImageFromGWorld(w, false);
    pic = UQTUtils::CreatePNGPictureFromCGImage(image, nullptr);
    ASSERT_NE(pic, nullptr);
    back = UQTUtils::CreateGWorldFromPicture(pic, 32, nullptr);
    for (int y = 0; y < 9; ++y)
        EXPECT_EQ(std::memcmp(Base(back) + y * RowBytes(back), Base(w) + y * RowBytes(w), 14 * 4), 0) << y;
    DisposeGWorld(back);
    KillPicture(pic);
    DisposeGWorld(w);
}

TEST_F(UQTUtilsImageFilesTest, CompressionFailuresAndMissingWorlds)
{
    GWorldPtr w = UQTUtils::CreateGWorld(Rect{0, 0, 4, 4}, 32);
    const TFSSpec out((mDir + "/x.bin").c_str());
    EXPECT_EQ(UQTUtils::WriteCompressedImageFile(w, FourCC("zzzz"), out), -50);
    EXPECT_FALSE(out.Exists());
    // Starts at a value other than 0, so that the failing call is seen to reset it.
    long count = 7;
    EXPECT_EQ(UQTUtils::CompressGWorld(w, FourCC("zzzz"), count, nullptr, nullptr), nullptr);
    EXPECT_EQ(count, 0);
    void* data = UQTUtils::CompressGWorld(w, FourCC("png "), count, nullptr, nullptr);
    ASSERT_NE(data, nullptr);
    // A PNG signature alone takes 8 bytes, so a larger count means that chunks follow it.
    EXPECT_GT(count, 8);
    EXPECT_EQ(std::memcmp(data, "\x89PNG", 4), 0);
    // The caller owns the compressed buffer and releases it with free.
    std::free(data);
    // An empty image gets a different error from the image-file writer than from the PDF writer.
    EXPECT_EQ(UQTUtils::WriteCGImageAsImageFile(AspectImage(), nullptr, FourCC("png "), out), -208);
    EXPECT_EQ(UQTUtils::WriteCGImageAsPDF(AspectImage(), nullptr, out), -50);
    const Rect none{0, 0, 0, 0};
    EXPECT_EQ(UQTUtils::WritePictureAsImageFile(nullptr, &none, FourCC("png "), out), -208);
    DisposeGWorld(w);
}

TEST_F(UQTUtilsImageFilesTest, WorldsAndImagesOfImageFiles)
{
    const imaging::RGBAImage img = Gradient(23, 11, true);
    const std::string png = mDir + "/a.png";
    WriteFile(png, EncodePNG(img));
    // A BMP read here: 32 bits with varying alpha.
    BMP bmp;
    bmp.bits = 32;
    bmp.width = 23;
    // A negative height marks a BMP as stored top-down, so the rows are appended in the gradient's
    // own order.
    bmp.height = -11;
    for (uint32_t y = 0; y < 11; ++y) {
        Bytes row;
        for (uint32_t x = 0; x < 23; ++x) {
            const uint8_t* p = img.Row(y) + x * 4;
            // BMP pixels are stored blue, green, red, alpha. Four bytes a pixel make 92-byte rows,
            // which need no padding.
            row.insert(row.end(), {p[2], p[1], p[0], p[3]});
        }
        bmp.rows.push_back(row);
    }
    const std::string bmpPath = mDir + "/a.bmp";
    WriteFile(bmpPath, bmp.Build());
    for (const std::string& path : {png, bmpPath}) {
        SCOPED_TRACE(path);
        GWorldPtr w = UQTUtils::CreateGWorldFromImageFile(TFSSpec(path.c_str()));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ((**GetGWorldPixMap(w)).pixelSize, 32);
        ASSERT_EQ(UQTUtils::GetGWorldWidth(w), 23);
        ASSERT_EQ(UQTUtils::GetGWorldHeight(w), 11);
        for (uint32_t y = 0; y < 11; ++y)
            for (uint32_t x = 0; x < 23; ++x) {
                const uint8_t* p = Base(w) + int(y) * RowBytes(w) + int(x) * 4;
                const uint8_t* e = img.Row(y) + x * 4;
                // The extra parentheses keep the commas inside the braces from splitting the
                // macro's arguments.
                ASSERT_EQ((Bytes{p[1], p[2], p[3], p[0]}), (Bytes{e[0], e[1], e[2], e[3]})) << x << "," << y;
            }
        DisposeGWorld(w);
        // As an image, with the alpha kept.
        const AspectImage image = UQTUtils::CreateCGImageFromImageFile(TFSSpec(path.c_str()));
        ASSERT_FALSE(image.IsEmpty());
        EXPECT_EQ(CGImageGetWidth(image.GetImage()), 23u);
        EXPECT_NE(CGImageGetAlphaInfo(image.GetImage()), kCGImageAlphaNone);
        EXPECT_NE(CGImageGetAlphaInfo(image.GetImage()), kCGImageAlphaNoneSkipFirst);
    }
    // A file named BMP that this reader refuses (PNG bytes) is read by the importer that takes its content.
    const std::string odd = mDir + "/odd.bmp";
    WriteFile(odd, EncodePNG(img));
    EXPECT_EQ(UQTUtils::ReadBMPFile(TFSSpec(odd.c_str())), nullptr);
    GWorldPtr fallback = UQTUtils::CreateGWorldFromImageFile(TFSSpec(odd.c_str()));
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(UQTUtils::GetGWorldWidth(fallback), 23);
    // Byte 1 of a world pixel and byte 0 of a gradient pixel are both red.
    EXPECT_EQ(Base(fallback)[1], img.Row(0)[0]);
    DisposeGWorld(fallback);
    GraphicsImportComponent gi = nullptr;
    // Importers give their images too.
    ASSERT_EQ(UQTUtils::OpenGraphicsImporter(TFSSpec(png.c_str()), gi), noErr);
    GWorldPtr w = UQTUtils::CreateGWorldFromGraphicsImporter(gi);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(Base(w)[0], img.Row(0)[3]);   // alpha of the first pixel
    DisposeGWorld(w);
    // The importer serves a second read after giving a world, so it is closed only after both.
    const AspectImage fromImporter = UQTUtils::CreateCGImageFromGraphicsImporter(gi, true);
    EXPECT_EQ(CGImageGetAlphaInfo(fromImporter.GetImage()), kCGImageAlphaFirst);
    CloseComponent(gi);
    // Names of other files, and missing files, give nothing.
    const std::string text = mDir + "/a.txt";
    // The bytes are a valid PNG, so the refusal can come only from the name.
    WriteFile(text, EncodePNG(img));
    EXPECT_EQ(UQTUtils::CreateGWorldFromImageFile(TFSSpec(text.c_str())), nullptr);
    EXPECT_TRUE(UQTUtils::CreateCGImageFromImageFile(TFSSpec(text.c_str())).IsEmpty());
    EXPECT_EQ(UQTUtils::CreateGWorldFromImageFile(TFSSpec((mDir + "/none.png").c_str())), nullptr);
    EXPECT_EQ(UQTUtils::CreateGWorldFromGraphicsImporter(nullptr), nullptr);
}

}   // namespace
