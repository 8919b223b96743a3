// Decoding through ImageIO against third-party decoders of the same files: ffmpeg's rgba output for PNG,
// TIFF, BMP and GIF, tiff2rgba for RGBA TIFFs, and djpeg for JPEG (exact).
#include "ImagingTestSupport.h"

#include "platform/imaging/StillImages.h"

#include <tiffio.h>
#include <zlib.h>

#include <memory>

using namespace imaging_test;

namespace {

// Both sides are odd so that rows need padding and chroma blocks are cut short: a 24-bit BMP row
// is 37 * 3 = 111 bytes, stored as 112.
constexpr size_t kW = 37, kH = 23;

// The tests share one temporary directory. Each test writes the encoded files it reads, so tests
// can run alone, but file names must not clash between tests that expect different contents.
class DecodeTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The two sources are bare RGBA bytes without a
    // header, so whoever reads them has to be told the size and pixel format.
    static void SetUpTestSuite()
    {
        sDir = new TempDir;
        WriteFile(*sDir / "opaque.rgba", Pattern(kW, kH, false));
        WriteFile(*sDir / "alpha.rgba", Pattern(kW, kH, true));
    }
    static void TearDownTestSuite()
    {
        delete sDir;
        sDir = nullptr;
    }
    // Skipping here keeps the test body from running at all. The suite set-up has already run by
    // then, since it needs no tool.
    void SetUp() override
    {
        if (!HaveTool("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed";
    }

    // Encodes one of the source patterns with ffmpeg; false when ffmpeg refuses.
    static bool Encode(const std::string& source, const std::string& args, const std::string& out)
    {
        // The options before -i describe the headerless input, and those in args apply to the
        // output, whose container ffmpeg picks from the file extension. args is pasted in without
        // quotes, so a filter containing brackets or semicolons has to bring its own.
        return RunQuiet("ffmpeg -y -v error -f rawvideo -pix_fmt rgba -s " + std::to_string(kW) + "x" + std::to_string(kH) +
                   " -i '" + *sDir / source + "' " + args + " '" + *sDir / out + "'");
    }

    // ffmpeg's own decode of a file as packed RGBA.
    static Bytes FfmpegRGBA(const std::string& file)
    {
        // The name is derived from the file's, for example "rgb24.png.ref.rgba", so references for
        // different files do not overwrite each other. A failed run gives empty bytes, which the
        // callers catch as a size mismatch.
        const std::string raw = *sDir / (file + ".ref.rgba");
        if (!RunQuiet("ffmpeg -y -v error -i '" + *sDir / file + "' -frames:v 1 -f rawvideo -pix_fmt rgba '" + raw + "'"))
            return {};
        return ReadFile(raw);
    }

    // Held by pointer so that the directory is made and destroyed by the suite hooks and not
    // during static initialisation.
    static TempDir* sDir;
};

TempDir* DecodeTest::sDir = nullptr;

// The palette writer decides whether a palette PNG carries transparency.
constexpr CGImageAlphaInfo kAnyAlpha = 99;

// How far a decode may differ from the reference. kWithinOne leaves room for rounding when 16-bit
// samples are reduced to 8; kAlphaThenVisibleColour demands exact alpha everywhere but exact
// colour only where the reference is not fully transparent.
enum class Compare { kExact, kWithinOne, kAlphaThenVisibleColour };

struct FfmpegCase {
    const char* name;
    const char* source;   // "opaque.rgba" or "alpha.rgba"
    const char* args;     // ffmpeg output options
    const char* file;
    Compare compare;
    // The alpha kind the decoded image must report; kAnyAlpha turns the check off.
    CGImageAlphaInfo alpha;
};

// Conversions that lose colour (pal8, gray, rgb565) can still demand exact equality, because both
// decoders read the same finished file and the original pattern is never compared.
const FfmpegCase kFfmpegCases[] = {
    {"png_rgb24", "opaque.rgba", "-pix_fmt rgb24", "rgb24.png", Compare::kExact, kCGImageAlphaNoneSkipLast},
    {"png_rgba", "alpha.rgba", "-pix_fmt rgba", "rgba.png", Compare::kExact, kCGImageAlphaLast},
    {"png_pal8", "opaque.rgba", "-pix_fmt pal8", "pal8.png", Compare::kExact, kAnyAlpha},
    {"png_gray", "opaque.rgba", "-pix_fmt gray", "gray.png", Compare::kExact, kCGImageAlphaNoneSkipLast},
    {"png_ya8", "alpha.rgba", "-pix_fmt ya8", "ya8.png", Compare::kExact, kCGImageAlphaLast},
    {"png_rgb48be", "opaque.rgba", "-pix_fmt rgb48be", "rgb48.png", Compare::kWithinOne, kCGImageAlphaNoneSkipLast},
    {"tiff_rgb_none", "opaque.rgba", "-pix_fmt rgb24 -compression_algo raw", "rgb-none.tif", Compare::kExact,
     kCGImageAlphaNoneSkipLast},
    {"tiff_rgb_lzw", "opaque.rgba", "-pix_fmt rgb24 -compression_algo lzw", "rgb-lzw.tif", Compare::kExact,
     kCGImageAlphaNoneSkipLast},
    {"tiff_rgb_deflate", "opaque.rgba", "-pix_fmt rgb24 -compression_algo deflate", "rgb-deflate.tif",
     Compare::kExact, kCGImageAlphaNoneSkipLast},
    {"tiff_rgb_packbits", "opaque.rgba", "-pix_fmt rgb24 -compression_algo packbits", "rgb-packbits.tif",
     Compare::kExact, kCGImageAlphaNoneSkipLast},
    {"tiff_gray", "opaque.rgba", "-pix_fmt gray -compression_algo lzw", "gray.tif", Compare::kExact,
     kCGImageAlphaNoneSkipLast},
    {"tiff_pal8", "opaque.rgba", "-pix_fmt pal8 -compression_algo packbits", "pal8.tif", Compare::kExact,
     kCGImageAlphaNoneSkipLast},
    {"bmp_bgra", "alpha.rgba", "-pix_fmt bgra", "bgra.bmp", Compare::kExact, kCGImageAlphaLast},
    {"bmp_bgr24", "opaque.rgba", "-pix_fmt bgr24", "bgr24.bmp", Compare::kExact, kCGImageAlphaNoneSkipLast},
    {"bmp_rgb555le", "opaque.rgba", "-pix_fmt rgb555le", "rgb555.bmp", Compare::kExact, kCGImageAlphaNoneSkipLast},
    {"bmp_rgb565le", "opaque.rgba", "-pix_fmt rgb565le", "rgb565.bmp", Compare::kExact, kCGImageAlphaNoneSkipLast},
    {"bmp_pal8", "opaque.rgba", "-pix_fmt pal8", "pal8.bmp", Compare::kExact, kCGImageAlphaNoneSkipLast},
    {"bmp_monob", "opaque.rgba", "-pix_fmt monob", "monob.bmp", Compare::kExact, kCGImageAlphaNoneSkipLast},
    {"gif_transparent", "alpha.rgba",
     "-vf 'split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse=alpha_threshold=128'", "t.gif",
     Compare::kAlphaThenVisibleColour, kCGImageAlphaLast},
};

// Takes two packed four-byte-per-pixel buffers. A size mismatch ends only this helper, since
// ASSERT returns from the function it stands in; the calling test carries on and still releases
// its image.
void ExpectSame(const Bytes& ours, const Bytes& reference, Compare compare, const std::string& name)
{
    ASSERT_EQ(ours.size(), reference.size()) << name;
    size_t bad = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        int d = std::abs(int(ours[i]) - int(reference[i]));
        // i - i % 4 + 3 is the alpha byte of the same pixel: byte 6 belongs to pixel 1, whose
        // alpha is byte 7. Alpha bytes themselves are excluded, so a wrong alpha is still
        // reported.
        if (compare == Compare::kAlphaThenVisibleColour && i % 4 != 3 && reference[i - i % 4 + 3] == 0)
            d = 0;   // ffmpeg writes transparent pixels white, giflib leaves them as they are
        // The tolerance is tested first, so bad counts just the differing bytes. The first five
        // are listed in detail and the rest only add to the total checked at the end.
        if (d > (compare == Compare::kWithinOne ? 1 : 0) && bad++ < 5)
            ADD_FAILURE() << name << ": byte " << i << " (pixel " << i / 4 << ") is " << int(ours[i]) << ", expected "
                          << int(reference[i]);
    }
    EXPECT_EQ(bad, 0u) << name;
}

// For each case ffmpeg writes a file and decodes it again, and the same file then goes through the
// size reader and the ImageIO decoder.
TEST_F(DecodeTest, ImageIOMatchesFfmpeg)
{
    for (const FfmpegCase& c : kFfmpegCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Encode(c.source, c.args, c.file)) << "ffmpeg could not write " << c.file;
        const Bytes reference = FfmpegRGBA(c.file);
        // An empty reference from a failed ffmpeg run stops the test here, before anything is
        // compared with it.
        ASSERT_EQ(reference.size(), kW * kH * 4);
        const Bytes file = ReadFile(*sDir / c.file);
        uint32_t w = 0, h = 0;
        // kUnknown leaves the format to be found from the bytes, so this covers recognising the
        // format as well as reading the size.
        EXPECT_TRUE(imaging::ReadImageSize(file.data(), file.size(), imaging::ImageFormat::kUnknown, w, h));
        EXPECT_EQ(w, kW);
        EXPECT_EQ(h, kH);
        CGImageRef image = DecodeWithImageIO(file);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(CGImageGetWidth(image), kW);
        EXPECT_EQ(CGImageGetHeight(image), kH);
        // Palette, grey and 16-bit files must come out as 32-bit pixels too, whatever depth they
        // were stored in.
        EXPECT_EQ(CGImageGetBitsPerPixel(image), 32u);
        if (c.alpha != kAnyAlpha) {
            EXPECT_EQ(CGImageGetAlphaInfo(image), c.alpha);
        }
        ExpectSame(ImageBytes(image), reference, c.compare, c.name);
        CGImageRelease(image);
    }
}

// A BMP stored top-down: the same file with its height negated and its rows in reverse order.
TEST_F(DecodeTest, TopDownBMPMatchesBottomUp)
{
    // The three depths have different row padding: 37 pixels take 112, 40 and 8 bytes at 24, 8 and
    // 1 bits. The two lower depths also put a palette between the headers and the rows.
    for (const char* fmt : {"bgr24", "pal8", "monob"}) {
        SCOPED_TRACE(fmt);
        const std::string name = std::string("td-") + fmt + ".bmp";
        ASSERT_TRUE(Encode("opaque.rgba", std::string("-pix_fmt ") + fmt, name));
        Bytes file = ReadFile(*sDir / name);
        // 54 bytes are the 14-byte file header plus a 40-byte information header, which makes the
        // fixed offsets below valid to read.
        ASSERT_GE(file.size(), 54u);
        // The position of the pixel data, stored little-endian at byte 10. The top byte is widened
        // to unsigned first so that shifting it by 24 cannot reach the sign bit of an int.
        const uint32_t offset = file[10] | file[11] << 8 | file[12] << 16 | uint32_t(file[13]) << 24;
        int32_t height;
        std::memcpy(&height, &file[22], 4);
        // A positive height means the rows are stored bottom-up. The reversal below relies on
        // that, as a file already top-down would be turned the wrong way.
        ASSERT_EQ(height, int32_t(kH));
        // Taken from the file's length, so the row padding is included without being computed for
        // each depth.
        const size_t stride = (file.size() - offset) / kH;
        // Headers and palette are copied unchanged; only the rows after them are reordered.
        Bytes flipped(file.begin(), file.begin() + offset);
        // For r = 0 this appends stored row 22, the last in the file and the top of the picture;
        // for r = 22 it appends stored row 0.
        for (size_t r = 0; r < kH; ++r)
            flipped.insert(flipped.end(), file.begin() + offset + (kH - 1 - r) * stride,
                           file.begin() + offset + (kH - r) * stride);
        // The negative height is what marks the rows as top-down. Together with the reversed rows
        // it describes the same picture as before.
        height = -height;
        std::memcpy(&flipped[22], &height, 4);
        CGImageRef image = DecodeWithImageIO(flipped);
        ASSERT_NE(image, nullptr);
        // The reference is decoded from the untouched bottom-up file, so a decoder that ignored
        // the sign of the height would produce an upside-down image and fail.
        ExpectSame(ImageBytes(image), FfmpegRGBA(name), Compare::kExact, name);
        CGImageRelease(image);
    }
}

// RGBA TIFFs in several compressions (ffmpeg's, recompressed by tiffcp) against tiff2rgba's output.
TEST_F(DecodeTest, RGBATIFFMatchesTiff2rgba)
{
    if (!HaveTool("tiffcp") || !HaveTool("tiff2rgba"))
        GTEST_SKIP() << "libtiff-tools is not installed";
    // Encoded once without compression; each pass of the loop makes its own recompressed copy from
    // it, so the pixels are the same in all four.
    ASSERT_TRUE(Encode("alpha.rgba", "-pix_fmt rgba -compression_algo raw", "rgba.tif"));
    for (const char* compression : {"none", "lzw", "zip", "packbits"}) {
        SCOPED_TRACE(compression);
        const std::string name = std::string("rgba-") + compression + ".tif";
        ASSERT_TRUE(RunQuiet("tiffcp -c " + std::string(compression) + " '" + *sDir / "rgba.tif" + "' '" + *sDir / name + "'"));
        // The reference is written uncompressed to a second TIFF, which libtiff then reads back a
        // row at a time.
        ASSERT_TRUE(RunQuiet("tiff2rgba -c none '" + *sDir / name + "' '" + *sDir / (name + ".ref.tif") + "'"));
        TIFF* ref = TIFFOpen((*sDir / (name + ".ref.tif")).c_str(), "r");
        ASSERT_NE(ref, nullptr);
        // Sized for packed RGBA: each scanline fills 37 * 4 = 148 bytes, and row y starts at y *
        // 148.
        Bytes expected(kW * kH * 4);
        for (uint32_t y = 0; y < kH; ++y)
            ASSERT_EQ(TIFFReadScanline(ref, &expected[y * kW * 4], y, 0), 1);
        TIFFClose(ref);
        CGImageRef image = DecodeWithImageIO(ReadFile(*sDir / name));
        ASSERT_NE(image, nullptr);
        // libtiff's RGBA conversion multiplies colour by alpha, so the image has to be labelled
        // premultiplied for its bytes to agree with tiff2rgba's.
        EXPECT_EQ(CGImageGetAlphaInfo(image), kCGImageAlphaPremultipliedLast);
        ExpectSame(ImageBytes(image), expected, Compare::kExact, name);
        CGImageRelease(image);
    }
}

// JPEG decodes equal djpeg's output byte for byte.
TEST_F(DecodeTest, JPEGMatchesDjpeg)
{
    if (!HaveTool("djpeg") || !HaveTool("jpegtran"))
        GTEST_SKIP() << "libjpeg-turbo-progs is not installed";
    ASSERT_TRUE(Encode("opaque.rgba", "-pix_fmt yuvj420p -q:v 3", "420.jpg"));
    ASSERT_TRUE(Encode("opaque.rgba", "-pix_fmt yuvj444p -q:v 3", "444.jpg"));
    // jpegtran rearranges the coefficients without decoding them, so the progressive file holds
    // the same picture as 420.jpg and only the scan order differs.
    ASSERT_TRUE(RunQuiet("jpegtran -progressive -outfile '" + *sDir / "prog.jpg" + "' '" + *sDir / "420.jpg" + "'"));
    // Dropping the chroma planes leaves a file with a single component, which covers the greyscale
    // path.
    ASSERT_TRUE(RunQuiet("jpegtran -grayscale -outfile '" + *sDir / "grey.jpg" + "' '" + *sDir / "444.jpg" + "'"));
    for (const char* name : {"420.jpg", "444.jpg", "prog.jpg", "grey.jpg"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(RunQuiet("djpeg -outfile '" + *sDir / (std::string(name) + ".pnm") + "' '" + *sDir / name + "'"));
        size_t w = 0, h = 0;
        Bytes expected;
        // The result is compared with the image's 32-bit pixels below, so expected has to hold
        // four bytes per pixel even for the grey file.
        ASSERT_TRUE(ReadPNM(ReadFile(*sDir / (std::string(name) + ".pnm")), w, h, expected));
        const Bytes file = ReadFile(*sDir / name);
        uint32_t sw = 0, sh = 0;
        // The format is named here instead of being left as kUnknown, which covers the call with a
        // known format.
        EXPECT_TRUE(imaging::ReadImageSize(file.data(), file.size(), imaging::ImageFormat::kJPEG, sw, sh));
        EXPECT_EQ(sw, w);
        EXPECT_EQ(sh, h);
        CGImageRef image = DecodeWithImageIO(file);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(CGImageGetWidth(image), w);
        EXPECT_EQ(CGImageGetHeight(image), h);
        EXPECT_EQ(CGImageGetAlphaInfo(image), kCGImageAlphaNoneSkipLast);
        ExpectSame(ImageBytes(image), expected, Compare::kExact, name);
        CGImageRelease(image);
    }
}

// Damaged input is a failure, never a partial image: every prefix of a good file and bad headers.
TEST_F(DecodeTest, TruncatedAndOversizedFilesGiveNoImage)
{
    struct Case {
        const char* file;
        const char* args;
    };
    const Case cases[] = {{"cut.png", "-pix_fmt rgba"}, {"cut.jpg", "-pix_fmt yuvj420p"},
                          {"cut.tif", "-pix_fmt rgb24 -compression_algo lzw"}, {"cut.bmp", "-pix_fmt bgr24"},
                          {"cut.gif", "-pix_fmt rgb8"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(Encode("opaque.rgba", c.args, c.file));
        const Bytes whole = ReadFile(*sDir / c.file);
        // Decoding the whole file first shows that the encoder's output is readable, so a null
        // result further down comes from the cut alone.
        CGImageRef good = DecodeWithImageIO(whole);
        ASSERT_NE(good, nullptr);
        CGImageRelease(good);
        // Cutting off the last third removes pixel data in every format.
        for (size_t keep : {size_t(0), size_t(1), size_t(8), whole.size() / 3, whole.size() * 2 / 3}) {
            // A single byte is shorter than any of the signatures, while 8 bytes hold the full PNG
            // signature and nothing after it. The two longer cuts keep the headers but lose pixel
            // data.
            const Bytes cut(whole.begin(), whole.begin() + keep);
            CGImageRef image = DecodeWithImageIO(cut);
            EXPECT_EQ(image, nullptr) << "kept " << keep << " of " << whole.size();
            CGImageRelease(image);
        }
    }
}

// Written as a plain TEST because the files are built by hand, so it runs even without ffmpeg.
TEST(StillImageLimits, HeadersClaimingHugeSizesAreRefused)
{
    // A BMP header for 40000 x 40000 pixels followed by no data, and one within limits but short of data.
    Bytes bmp(54, 0);
    bmp[0] = 'B', bmp[1] = 'M';
    // Pixel data at byte 54, a 40-byte information header, one plane and 24 bits per pixel. All
    // other fields stay zero, which means uncompressed.
    bmp[10] = 54, bmp[14] = 40, bmp[26] = 1, bmp[28] = 24;
    const int32_t big = 40000;
    std::memcpy(&bmp[18], &big, 4);
    std::memcpy(&bmp[22], &big, 4);
    imaging::RGBAImage out;
    EXPECT_FALSE(imaging::DecodeImage(bmp.data(), bmp.size(), imaging::ImageFormat::kUnknown, out));
    // At 4 x 4 the size is acceptable, so the missing pixel data is the only reason left to
    // refuse.
    const int32_t small = 4;
    std::memcpy(&bmp[18], &small, 4);
    std::memcpy(&bmp[22], &small, 4);
    EXPECT_FALSE(imaging::DecodeImage(bmp.data(), bmp.size(), imaging::ImageFormat::kUnknown, out));
    // A row of four 24-bit pixels is 12 bytes, already a multiple of 4 and so without padding;
    // four rows need 48 bytes. Success now proves that the header itself was valid in the refusals
    // above.
    bmp.resize(54 + 4 * 12, 0x7F);
    ASSERT_TRUE(imaging::DecodeImage(bmp.data(), bmp.size(), imaging::ImageFormat::kUnknown, out));
    EXPECT_EQ(out.width, 4u);
    // Every pixel byte has the same value, so the check does not depend on channel order.
    EXPECT_EQ(out.Row(0)[0], 0x7F);

    // A PNG IHDR for 40000 x 40000 (the CRC is right, so only the size check refuses it).
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                 0, 0, 0x9c, 0x40, 0, 0, 0x9c, 0x40, 8, 6, 0, 0, 0};
    // A PNG chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes from byte
    // 12. It is appended most significant byte first.
    const uLong crc = crc32(0, &png[12], 17);
    for (int i = 3; i >= 0; --i)
        png.push_back(uint8_t(crc >> (8 * i)));
    EXPECT_FALSE(imaging::DecodeImage(png.data(), png.size(), imaging::ImageFormat::kUnknown, out));
    // out still held the 4 x 4 picture from the successful decode, so a refusal has to clear the
    // old result too.
    EXPECT_EQ(out.pixels, nullptr);
    // Starting from 1 makes the zero checked below proof that the failed call wrote to its output.
    uint32_t w = 1, h = 1;
    EXPECT_FALSE(imaging::ReadImageSize(png.data(), png.size(), imaging::ImageFormat::kUnknown, w, h));
    EXPECT_EQ(w, 0u);
    // Width sits big-endian in bytes 16 to 19 and height in 20 to 23. The CRC still belongs to the
    // old header, so reading the size must not depend on it.
    png[18] = 0, png[19] = 0x10, png[22] = 0, png[23] = 0x20;   // 16 x 32: the headers alone give the size
    EXPECT_TRUE(imaging::ReadImageSize(png.data(), png.size(), imaging::ImageFormat::kUnknown, w, h));
    EXPECT_EQ(w, 16u);
    EXPECT_EQ(h, 32u);
}

// 4-bit BMPs (which ffmpeg does not write), in both header forms: index nibbles high first, rows padded to
// 32 bits, palette entries of 4 bytes (Windows) or 3 (OS/2).
TEST(StillImageBMP, FourBitPixelsInBothHeaderForms)
{
    // Five pixels at 4 bits fill two and a half bytes, so each row has an unused nibble and then
    // one padding byte to reach 4.
    const uint32_t w = 5, h = 3, stride = 4;
    for (const uint32_t header : {40u, 12u}) {
        SCOPED_TRACE(header);
        // The pixels start at 14 + 40 + 16 * 4 = 118 for the Windows header and at 14 + 12 + 16 *
        // 3 = 74 for the OS/2 one.
        const uint32_t entry = header == 12 ? 3 : 4, offset = 14 + header + 16 * entry;
        // The buffer has to start zeroed, because the nibbles are or'ed into it below.
        Bytes f(offset + stride * h, 0);
        f[0] = 'B', f[1] = 'M';
        std::memcpy(&f[10], &offset, 4);
        std::memcpy(&f[14], &header, 4);
        if (header == 12) {
            // The 12-byte header has 16-bit width and height, which moves the plane count and
            // depth to bytes 22 and 24. Writing only the low byte is enough for these small
            // values.
            f[18] = uint8_t(w), f[20] = uint8_t(h), f[22] = 1, f[24] = 4;
        } else {
            f[18] = uint8_t(w), f[22] = uint8_t(h), f[26] = 1, f[28] = 4;
        }
        for (uint32_t i = 0; i < 16; ++i) {   // blue, green, red
            // Each channel follows its own formula so that swapped channels show up: entry 3 is
            // blue 48, green 252, red 9.
            f[14 + header + i * entry] = uint8_t(i * 16);
            f[14 + header + i * entry + 1] = uint8_t(255 - i);
            f[14 + header + i * entry + 2] = uint8_t(i * 3);
        }
        // Stored bottom row first; pixel (x, y from the top) holds index (x + 4 y) % 16.
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t index = uint8_t((x + 4 * y) % 16);
                // Pixel (3, 1) has index 7. It goes into stored row 3 - 1 - 1 = 1, byte 3 / 2 = 1,
                // and the low nibble because x is odd.
                uint8_t& b = f[offset + stride * (h - 1 - y) + x / 2];
                b |= x % 2 ? index : uint8_t(index << 4);
            }
        imaging::RGBAImage out;
        ASSERT_TRUE(imaging::DecodeImage(f.data(), f.size(), imaging::ImageFormat::kUnknown, out));
        ASSERT_EQ(out.width, w);
        ASSERT_EQ(out.height, h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t i = (x + 4 * y) % 16;
                const uint8_t* p = out.Row(y) + 4 * x;
                // The palette's blue, green, red order has to come out as red, green, blue, with
                // opaque alpha added.
                EXPECT_EQ(Bytes(p, p + 4), (Bytes{uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 16), 255}))
                    << x << "," << y;
            }
        // One byte short of the last row's pixels: refused.
        const Bytes cut(f.begin(), f.end() - (stride - (w + 1) / 2) - 1);
        // The cut removes the one padding byte and one more, so the last stored row, which is the
        // top of the picture, keeps two of its three pixel bytes.
        EXPECT_FALSE(imaging::DecodeImage(cut.data(), cut.size(), imaging::ImageFormat::kUnknown, out));
    }
}

TEST(StillImageSniffing, SignaturesChooseTheDecoder)
{
    struct Case {
        Bytes bytes;
        imaging::ImageFormat format;
        const char* uti;
    };
    // The last two entries are one byte away from a valid GIF or TIFF signature, so matching only
    // the leading letters would be caught.
    const Case cases[] = {
        {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, imaging::ImageFormat::kPNG, "public.png"},
        {{0xFF, 0xD8, 0xFF, 0xE0}, imaging::ImageFormat::kJPEG, "public.jpeg"},
        {{'I', 'I', 42, 0}, imaging::ImageFormat::kTIFF, "public.tiff"},
        {{'M', 'M', 0, 42}, imaging::ImageFormat::kTIFF, "public.tiff"},
        {{'B', 'M', 0, 0}, imaging::ImageFormat::kBMP, "com.microsoft.bmp"},
        {{'G', 'I', 'F', '8', '9', 'a'}, imaging::ImageFormat::kGIF, "com.compuserve.gif"},
        {{'G', 'I', 'F', '8', '8', 'a'}, imaging::ImageFormat::kUnknown, ""},
        {{'I', 'I', 43, 0}, imaging::ImageFormat::kUnknown, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(imaging::SniffFormat(c.bytes.data(), c.bytes.size()), c.format);
        EXPECT_STREQ(imaging::FormatTypeIdentifier(c.format), c.uti);
        CFDataRef data = MakeData(c.bytes);
        // A source is created even for unrecognised bytes; the failure shows as a count of 0 and a
        // null type.
        CGImageSourceRef source = CGImageSourceCreateWithData(data, nullptr);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(CGImageSourceGetCount(source), c.format == imaging::ImageFormat::kUnknown ? 0u : 1u);
        // Follows the Core Foundation Get rule: the type is not owned by the caller, so unlike the
        // string created for comparison it is not released.
        CFStringRef type = CGImageSourceGetType(source);
        if (*c.uti) {
            ASSERT_NE(type, nullptr);
            CFStringRef want = CFStringCreateWithCString(nullptr, c.uti, kCFStringEncodingUTF8);
            // Compared by content, since the two strings need not be the same object.
            EXPECT_TRUE(CFEqual(type, want));
            CFRelease(want);
        } else {
            EXPECT_EQ(type, nullptr);
        }
        CFRelease(source);
        CFRelease(data);
    }
}

}   // namespace
