// The image operations against outside readers: ffprobe, ffmpeg, md5sum and friends.

#include "qtutils/images/UQTUtilsArtwork.h"
#include "qtutils/images/UQTUtilsBMP.h"
#include "qtutils/images/UQTUtilsCGImage.h"
#include "qtutils/images/UQTUtilsGWorld.h"
#include "qtutils/images/UQTUtilsImageFiles.h"
#include "qtutils/images/UQTUtilsImageWorlds.h"
#include "qtutils/images/UQTUtilsPoster.h"

#include "ImagesTestSupport.h"

#include "platform/quicktime/private/MovieFile.h"
#include "platform/quicktime/private/MovieModel.h"

#include <CoreGraphics/CoreGraphics.h>
#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace images_test;

// Tests here skip rather than fail when a tool is absent, so each asks for its programs before
// making the fixtures that need them.
class UQTUtilsImagesOracleTest : public TempFolderTest {};

// Whether the shell finds the program (tools without a version option included).
bool OnPath(const std::string& name)
{
    // Starts as a failure, so a run that never sets the status does not count as finding the
    // program.
    int status = -1;
    RunCapture("command -v " + ShellQuote(name) + " >/dev/null 2>&1", &status);
    return status == 0;
}

// Flattened copies hold the picture's bytes as their one packet.
TEST_F(UQTUtilsImagesOracleTest, FlattenedGraphicsFileMoviesAgainstFFprobe)
{
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe") || !HaveProgram("md5sum"))
        GTEST_SKIP() << "needs ffmpeg, ffprobe and md5sum";
    const std::string png = mDir + "/lavfi.png";
    ASSERT_TRUE(MakeFixture(png, "-f lavfi -i testsrc=size=48x36:rate=1 -frames:v 1"));
    const Bytes pngBytes = ReadFile(png);
    const std::string itc = Write("lavfi.itc", Embed(pngBytes));
    const std::string md5 = FileMD5(png);
    ASSERT_EQ(md5.size(), 32u);
    // The itc file wraps the very same PNG bytes, so both paths must lead to one packet with the
    // same size and hash.
    for (const std::string& path : {png, itc}) {
        SCOPED_TRACE(path);
        Movie m = UQTUtils::NewMovieFromGraphicsFile(TFSSpec(path.c_str()), 6000);
        ASSERT_NE(m, nullptr);
        const std::string out = path + ".mov";
        WriteFile(out, {});
        Handle target = AliasOf(out);
        // The alias bytes are copied out of the handle into the reference, which therefore does
        // not depend on the handle staying alive.
        const MediaDataRef ref{
            FourCC("alis"),
            Bytes(reinterpret_cast<UInt8*>(*target), reinterpret_cast<UInt8*>(*target) + GetHandleSize(target)), 0};
        // The record stands for the open movie, so flattening has to finish before DisposeMovie.
        MovieRecord* record = LookUpMovie(m);
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(QTFlattenMovieToDataRef(*record, ref, FourCC("TVOD"), QTFlattenOptions{}), noErr);
        DisposeHandle(target);
        DisposeMovie(m);
        TJsonValue probe;
        ASSERT_TRUE(FFprobe(out, TProbeOptions{}, &probe));
        const auto& streams = probe["streams"].items;
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0]["codec_name"].text, "png");
        EXPECT_EQ(streams[0]["width"].Int(), 48);
        EXPECT_EQ(streams[0]["height"].Int(), 36);
        ASSERT_EQ(probe["packets"].items.size(), 1u);
        EXPECT_EQ(probe["packets"].items[0]["size"].Int(), (long long)pngBytes.size());
        const auto lines = FrameMD5(out);
        ASSERT_EQ(lines.size(), 1u);
        // Finding the PNG file's own hash in the single frame line shows that its bytes went into
        // the movie unchanged, where the size check alone would accept altered content.
        EXPECT_NE(lines[0].find(md5), std::string::npos) << lines[0];
    }
}

// ffmpeg's BMP files read pixel for pixel as ffmpeg decodes them, with the reader's own rules applied to
// ffmpeg's pixels: 16-bit channels keep their five bits shifted by 3, a 24-bit first pixel of pure black or
// white keys out its colour, 32-bit alpha follows its class.
TEST_F(UQTUtilsImagesOracleTest, FFmpegBMPFilesMatchFFmpegsDecode)
{
    if (!HaveProgram("ffmpeg"))
        GTEST_SKIP() << "needs ffmpeg";
    // With 37 pixels a 24-bit row has 111 bytes, which the format pads to 112, so padding is
    // exercised too.
    constexpr int kW = 37, kH = 23;
    struct Case {
        const char* pixFmt;
        const char* filter;
        bool topDown;
    };
    const Case cases[] = {
        {"bgra", "", false},
        {"bgr24", "", false},
        {"rgb555le", "", false},
        {"pal8", "", false},
        {"monob", "", false},
        {"bgr24", "", true},
        // A white first pixel: the key takes every pure-white pixel out.
        {"bgr24", ",drawbox=x=0:y=0:w=6:h=23:color=white:t=fill,drawbox=x=30:y=3:w=4:h=4:color=white:t=fill", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pixFmt) + c.filter + (c.topDown ? " top-down" : ""));
        // Three cases share bgr24, so the direction and the filter's length go into the name: the
        // plain one becomes "bgr240" and the top-down one "bgr24_td0".
        const std::string base =
            mDir + "/" + c.pixFmt + (c.topDown ? "_td" : "") + std::to_string(std::strlen(c.filter));
        const std::string bmp = base + ".bmp", raw = base + ".argb";
        const std::string vf = std::string("-vf format=rgb24") + c.filter;
        ASSERT_TRUE(
            MakeFixture(bmp, "-f lavfi -i testsrc=size=37x23:rate=1 -frames:v 1 " + vf + " -pix_fmt " + c.pixFmt));
        // The reference is decoded from the BMP, not from testsrc, so colours lost in writing pal8
        // or rgb555le are missing on both sides. The argb order matches the byte order of a 32-bit
        // world.
        ASSERT_TRUE(MakeFixture(raw, "-i " + ShellQuote(bmp) + " -f rawvideo -pix_fmt argb"));
        Bytes expected = ReadFile(raw);
        ASSERT_EQ(expected.size(), size_t(kW * kH * 4));
        std::string read = bmp;
        if (c.topDown) {
            // The same pixels stored top-down: rows reversed, height negated.
            Bytes file = ReadFile(bmp);
            ASSERT_GE(file.size(), 54u);
            // The offset of the pixel data sits little-endian at byte 10. Its fourth byte is left
            // out, which is enough for a file this small.
            const uint32_t offset = uint32_t(file[10]) | uint32_t(file[11]) << 8 | uint32_t(file[12]) << 16;
            // Rounds up to a multiple of 4: 111 + 3 is 114, and clearing the low two bits gives
            // 112.
            const size_t stride = (kW * 3 + 3) & ~size_t(3);
            ASSERT_GE(file.size(), offset + stride * kH);
            Bytes flipped = file;
            // Rows are copied whole with their padding, from an untouched copy of the file: row 0
            // takes stored row 22, and row 22 takes stored row 0.
            for (int y = 0; y < kH; ++y)
                std::memcpy(&flipped[offset + size_t(y) * stride], &file[offset + size_t(kH - 1 - y) * stride], stride);
            // The height field is the four little-endian bytes at offset 22. For -23, or
            // 0xFFFFFFE9, they become E9 FF FF FF, and the shifts work on the unsigned value.
            const int32_t negative = -kH;
            for (int i = 0; i < 4; ++i)
                flipped[22 + size_t(i)] = UInt8(uint32_t(negative) >> (8 * i));
            read = base + "_flipped.bmp";
            WriteFile(read, flipped);
        }
        const std::string pf = c.pixFmt;
        // ffmpeg widens five bits to the full range, so 31 becomes 255, while the reader gives
        // 248. Masking with 0xF8 turns the first into the second. Every fourth byte from 0 is
        // alpha and stays.
        if (pf == "rgb555le") {
            for (size_t i = 0; i < expected.size(); ++i)
                if (i % 4 != 0)
                    expected[i] &= 0xF8;
        }
        if (pf == "bgr24") {
            // The first stored pixel is the bottom-left one.
            const UInt8* first = &expected[size_t((kH - 1) * kW) * 4];
            // The OR is 0 only if all three channels are 0, and the AND is 255 only if all three
            // are 255, so a single saturated channel does not set a key.
            const bool black = (first[1] | first[2] | first[3]) == 0, white = (first[1] & first[2] & first[3]) == 255;
            const Bytes key(first + 1, first + 4);
            // Sets alpha for every pixel: 0 where a key applies and the colour equals it, 255
            // otherwise. Without a key the whole picture is expected opaque.
            for (size_t i = 0; i < expected.size(); i += 4)
                expected[i] = (black || white) && Bytes(&expected[i + 1], &expected[i + 4]) == key ? 0 : 255;
            if (std::strlen(c.filter) > 0) {
                // The first box is as high as the picture, so the bottom-left pixel must be white.
                // Otherwise this case would pass without testing the key.
                ASSERT_TRUE(white);
            }
        }
        if (pf == "bgra") {
            bool same = true;
            for (size_t i = 0; i < expected.size(); i += 4)
                same = same && expected[i] == expected[0];
            // The overwriting below is right only for alpha that is uniform, so that is
            // established first.
            ASSERT_TRUE(same);   // testsrc is opaque: class 0
            for (size_t i = 0; i < expected.size(); i += 4)
                expected[i] = 255;
        }
        // Palette and one-bit pictures are expected fully opaque, whatever their first pixel is.
        if (pf == "pal8" || pf == "monob")
            for (size_t i = 0; i < expected.size(); i += 4)
                expected[i] = 255;
        GWorldPtr w = UQTUtils::ReadBMPFile(TFSSpec(read.c_str()));
        ASSERT_NE(w, nullptr);
        PixMapHandle pm = GetGWorldPixMap(w);
        int transparent = 0;
        for (int y = 0; y < kH; ++y) {
            const UInt8* row = reinterpret_cast<const UInt8*>(GetPixBaseAddr(pm)) + ptrdiff_t(y) * GetPixRowBytes(pm);
            for (int x = 0; x < kW; ++x) {
                const UInt8* e = &expected[size_t(y * kW + x) * 4];
                // Byte 0 of a world pixel is its alpha, so this counts the pixels that were keyed
                // out.
                transparent += row[x * 4] == 0;
                ASSERT_EQ(Bytes(row + x * 4, row + x * 4 + 4), Bytes(e, e + 4)) << x << "," << y;
            }
        }
        if (std::strlen(c.filter) > 0) {
            // The boxes do not overlap: 6 * 23 = 138 pixels and 4 * 4 = 16 make at least 154. It
            // is a lower bound because white elsewhere in the pattern is keyed out as well.
            EXPECT_GE(transparent, 6 * kH + 16);   // the boxes, and testsrc's own white
        }
        DisposeGWorld(w);
    }
}

// A binary PPM's pixels as R G B A (opaque).
Bytes PPMAsRGBA(const Bytes& ppm, int& width, int& height)
{
    // Cleared first, so a file without the P6 mark leaves both sizes at 0.
    width = height = 0;
    int maxval = 0;
    size_t at = 0;
    // Skips white space, then reads decimal digits and stops at the first other byte. On anything
    // else it gives 0 and does not move past it, so a header broken before its last number ends
    // with maxval 0 and is refused below.
    auto number = [&] {
        while (at < ppm.size() && std::isspace(ppm[at]))
            ++at;
        int v = 0;
        while (at < ppm.size() && std::isdigit(ppm[at]))
            v = v * 10 + (ppm[at++] - '0');
        return v;
    };
    if (ppm.size() < 2 || ppm[0] != 'P' || ppm[1] != '6')
        return {};
    at = 2;
    width = number();
    height = number();
    maxval = number();
    // Exactly one byte is skipped, not a run of white space, because the first pixel value may
    // itself equal a white-space character.
    ++at;   // one white-space byte before the pixels
    // A maxval of 255 means one byte per channel. The size is worked out in size_t, and the check
    // keeps the loop below from reading past the end of a short file.
    if (maxval != 255 || ppm.size() < at + size_t(width) * height * 3)
        return {};
    Bytes out;
    for (size_t i = 0; i < size_t(width) * height; ++i)
        out.insert(out.end(), {ppm[at + i * 3], ppm[at + i * 3 + 1], ppm[at + i * 3 + 2], 255});
    return out;
}

TEST_F(UQTUtilsImagesOracleTest, PNGAndJPEGDecodesMatchTheOutsideDecoders)
{
    if (!HaveProgram("ffmpeg"))
        GTEST_SKIP() << "needs ffmpeg";
    const std::string png = mDir + "/src.png", rgba = mDir + "/src.rgba", jpg = mDir + "/src.jpg";
    // Alpha climbs from 120 at the left to 240 at x = 60, so no pixel is opaque or fully
    // transparent and the value never wraps.
    ASSERT_TRUE(MakeFixture(png, "-f lavfi -i testsrc2=size=61x35:rate=1 -frames:v 1 -vf \"format=rgba,"
                                 "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='120+X*2'\" -pix_fmt rgba"));
    ASSERT_TRUE(MakeFixture(rgba, "-i " + ShellQuote(png) + " -f rawvideo -pix_fmt rgba"));
    const Bytes pngBytes = ReadFile(png);
    const AspectImage fromData = UQTUtils::CreateCGImageFromPNGData(pngBytes.data(), pngBytes.size());
    ASSERT_FALSE(fromData.IsEmpty());
    EXPECT_EQ(CGImageGetRenderingIntent(fromData.GetImage()), kCGRenderingIntentPerceptual);
    // Drawing composites premultiplied: colours within 1 of ffmpeg's, alpha exact.
    auto expectNear = [](const Bytes& got, const Bytes& want) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_NEAR(got[i], want[i], i % 4 == 3 ? 0 : 1) << i;
        }
    };
    expectNear(Rendered(fromData.GetImage(), kCGImageAlphaLast), ReadFile(rgba));
    const AspectImage fromFile = UQTUtils::CreateCGImageFromFile(TFSSpec(png.c_str()));
    ASSERT_FALSE(fromFile.IsEmpty());
    expectNear(Rendered(fromFile.GetImage(), kCGImageAlphaLast), ReadFile(rgba));

    // Only the JPEG half needs djpeg, so the PNG checks above have already run when this skips.
    if (!OnPath("djpeg"))
        GTEST_SKIP() << "needs djpeg";
    // Both sides are even, so the chroma planes, halved each way by 4:2:0, come out whole.
    ASSERT_TRUE(MakeFixture(jpg, "-f lavfi -i testsrc2=size=62x36:rate=1 -frames:v 1 -q:v 3 -pix_fmt yuvj420p"));
    int status = 0;
    const std::string ppmPath = mDir + "/src.ppm";
    RunCapture("djpeg -ppm -outfile " + ShellQuote(ppmPath) + " " + ShellQuote(jpg), &status);
    ASSERT_EQ(status, 0);
    int w = 0, h = 0;
    const Bytes expected = PPMAsRGBA(ReadFile(ppmPath), w, h);
    ASSERT_EQ(w, 62);
    ASSERT_EQ(h, 36);
    const Bytes jpgBytes = ReadFile(jpg);
    const AspectImage jpeg = UQTUtils::CreateCGImageFromJPEGData(jpgBytes.data(), jpgBytes.size());
    ASSERT_FALSE(jpeg.IsEmpty());
    // A JPEG has no alpha, so drawing it brings no premultiplied rounding and the bytes must agree
    // with djpeg exactly, unlike the PNG above.
    EXPECT_EQ(Rendered(jpeg.GetImage(), kCGImageAlphaLast), expected);
    // By name: a JPEG file; a PNG's bytes under a JPEG name are not read as PNG.
    const AspectImage named = UQTUtils::CreateCGImageFromFile(TFSSpec(jpg.c_str()));
    ASSERT_FALSE(named.IsEmpty());
    EXPECT_EQ(Rendered(named.GetImage(), kCGImageAlphaLast), expected);
    const std::string wrong = Write("png.jpeg", pngBytes);
    EXPECT_TRUE(UQTUtils::CreateCGImageFromFile(TFSSpec(wrong.c_str())).IsEmpty());
    // Other names give nothing here; the image-file path reads them through a graphics importer.
    const std::string other = Write("src.gif.bin", pngBytes);
    EXPECT_TRUE(UQTUtils::CreateCGImageFromFile(TFSSpec(other.c_str())).IsEmpty());
}

uint8_t* Base(GWorldPtr w) { return reinterpret_cast<uint8_t*>(GetPixBaseAddr(GetGWorldPixMap(w))); }
int RowBytes(GWorldPtr w) { return int(GetPixRowBytes(GetGWorldPixMap(w))); }

// An opaque gradient world of w x h.
GWorldPtr GradientWorld(int w, int h)
{
    // Rect takes top, left, bottom, right, so the height comes before the width.
    GWorldPtr world = UQTUtils::CreateGWorld(Rect{0, 0, SInt16(h), SInt16(w)}, 32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = Base(world) + y * RowBytes(world) + x * 4;
            p[0] = 255;
            // Dividing by w - 1 and h - 1 makes the ramps end exactly at 255, so both sides must
            // be at least 2. At a width of 67, x = 33 gives 127 and x = 66 gives 255.
            p[1] = uint8_t(x * 255 / (w - 1));
            p[2] = uint8_t(y * 255 / (h - 1));
            // Blue varies along the diagonal and stays clear of wrapping: in a 67 x 41 world it
            // runs from 108 to 161.
            p[3] = uint8_t(128 + (x - y) / 2);
        }
    return world;
}

// The world's pixels as R G B A rows.
Bytes WorldRGBA(GWorldPtr w)
{
    Bytes out;
    for (int y = 0; y < UQTUtils::GetGWorldHeight(w); ++y)
        for (int x = 0; x < UQTUtils::GetGWorldWidth(w); ++x) {
            const uint8_t* p = Base(w) + y * RowBytes(w) + x * 4;
            // Moves alpha from the front to the back, so worlds can be compared with ffmpeg's rgba
            // output. Row padding is left out.
            out.insert(out.end(), {p[1], p[2], p[3], p[0]});
        }
    return out;
}

// Peak signal-to-noise ratio in decibels over the colour channels, where higher means closer. A
// mean squared error of 1 gives about 48, and the limit of 35 used by the tests allows about 20.6.
double PSNR(const Bytes& a, const Bytes& b)
{
    // Buffers that cannot be compared score 0, which fails each lower limit set in the tests.
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3)
            continue;
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
        ++n;
    }
    // Identical pixels would divide by zero, so they get a fixed high score instead.
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// ffmpeg's decode of a picture file as R G B A.
Bytes DecodedByFFmpeg(const std::string& path)
{
    const std::string raw = path + ".rgba";
    // The raw file's name depends only on the picture's, so an earlier decode is removed and can
    // never be taken for this one. A failed run gives an empty result, which the callers' size
    // checks catch.
    std::remove(raw.c_str());
    if (!MakeFixture(raw, "-i " + ShellQuote(path) + " -f rawvideo -pix_fmt rgba"))
        return {};
    return ReadFile(raw);
}

TEST_F(UQTUtilsImagesOracleTest, CompressedImageFilesReadBackByOutsideTools)
{
    if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
        GTEST_SKIP() << "needs ffmpeg and ffprobe";
    constexpr int kW = 67, kH = 41;
    GWorldPtr w = GradientWorld(kW, kH);
    const Bytes original = WorldRGBA(w);
    struct Case {
        const char* codec;
        CodecType type;
        const char* probed;
        OSType fileType;
        bool exact;
    };
    // ffprobe reports a JPEG picture as mjpeg. PNG and TIFF must return the exact colours, while
    // lossy JPEG is held to a noise limit.
    const Case cases[] = {{"png", FourCC("png "), "png", FourCC("PNGf"), true},
                          {"jpeg", FourCC("jpeg"), "mjpeg", FourCC("JPEG"), false},
                          {"tiff", FourCC("tiff"), "tiff", FourCC("TIFF"), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        const std::string path = mDir + "/out." + c.codec;
        // Even uncompressed, 67 x 41 pixels of four bytes take only 10988, so a result of 100000
        // bytes or more would mean that the old tail survived.
        WriteFile(path, Bytes(100000, 0x33));   // an older, longer file is replaced
        const TFSSpec spec(path.c_str());
        ASSERT_EQ(UQTUtils::WriteCompressedImageFile(w, c.type, spec), noErr);
        OSType creator = 0, type = 0;
        TFSSpec(path.c_str()).GetCreatorAndType(&creator, &type);
        EXPECT_EQ(creator, FourCC("prvw"));
        EXPECT_EQ(type, c.fileType);
        EXPECT_LT(ReadFile(path).size(), 100000u);
        TJsonValue probe;
        ASSERT_TRUE(FFprobe(path, TProbeOptions{}, &probe));
        ASSERT_EQ(probe["streams"].items.size(), 1u);
        EXPECT_EQ(probe["streams"].items[0]["codec_name"].text, c.probed);
        EXPECT_EQ(probe["streams"].items[0]["width"].Int(), kW);
        EXPECT_EQ(probe["streams"].items[0]["height"].Int(), kH);
        const Bytes decoded = DecodedByFFmpeg(path);
        ASSERT_EQ(decoded.size(), original.size());
        if (c.exact) {
            // Alpha is left out of the comparison, so only the colours have to survive exactly.
            for (size_t i = 0; i < decoded.size(); ++i)
                if (i % 4 != 3) {
                    ASSERT_EQ(decoded[i], original[i]) << i;
                }
        } else {
            EXPECT_GE(PSNR(decoded, original), 35.0);
        }
        if (c.type == FourCC("tiff") && OnPath("tiffinfo")) {
            const std::string info = RunCapture("tiffinfo " + ShellQuote(path) + " 2>&1");
            EXPECT_NE(info.find("Image Width: 67 Image Length: 41"), std::string::npos) << info;
            EXPECT_NE(info.find("Bits/Sample: 8"), std::string::npos) << info;
            EXPECT_NE(info.find("Samples/Pixel: 4"), std::string::npos) << info;
        }
    }

    // The picture and image forms write the same pixels.
    ImageDescriptionHandle desc = nullptr;
    PicHandle pic = UQTUtils::CreatePNGPictureFromGWorld(w, nullptr, &desc);
    ASSERT_NE(pic, nullptr);
    const std::string fromPicture = mDir + "/picture.png";
    // The picture was itself made by PNG compression of the same world, so two lossless passes
    // must still give the original colours.
    ASSERT_EQ(UQTUtils::WritePictureAsImageFile(pic, nullptr, FourCC("png "), TFSSpec(fromPicture.c_str())), noErr);
    Bytes decoded = DecodedByFFmpeg(fromPicture);
    ASSERT_EQ(decoded.size(), original.size());
    for (size_t i = 0; i < decoded.size(); ++i)
        if (i % 4 != 3) {
            ASSERT_EQ(decoded[i], original[i]) << i;
        }
    KillPicture(pic);
    DisposeHandle(reinterpret_cast<Handle>(desc));
    // The image is taken from the same world, so the original pixels serve as the reference here
    // too.
    AspectImage image = UQTUtils::CreateCGImageFromGWorld(w, false);
    const std::string fromImage = mDir + "/image.png";
    ASSERT_EQ(UQTUtils::WriteCGImageAsImageFile(image, nullptr, FourCC("png "), TFSSpec(fromImage.c_str())), noErr);
    decoded = DecodedByFFmpeg(fromImage);
    ASSERT_EQ(decoded.size(), original.size());
    for (size_t i = 0; i < decoded.size(); ++i)
        if (i % 4 != 3) {
            ASSERT_EQ(decoded[i], original[i]) << i;
        }
    // With half-wide pixels the file is twice as wide.
    image.SetPixelAspectRatio(0.5);
    const std::string wide = mDir + "/wide.png";
    ASSERT_EQ(UQTUtils::WriteCGImageAsImageFile(image, nullptr, FourCC("png "), TFSSpec(wide.c_str())), noErr);
    TJsonValue probe;
    ASSERT_TRUE(FFprobe(wide, TProbeOptions{}, &probe));
    // At a pixel aspect ratio of 0.5 the 67 columns become 134.
    EXPECT_EQ(probe["streams"].items[0]["width"].Int(), 2 * kW);
    DisposeGWorld(w);
}

// The rest of the line after a pdfinfo field name, trimmed.
std::string InfoField(const std::string& info, const std::string& name)
{
    // Finds the first occurrence, so callers pass the name with its colon. A missing field gives
    // an empty string, which fails the comparison and prints the whole output.
    const size_t at = info.find(name);
    if (at == std::string::npos)
        return {};
    size_t from = at + name.size();
    while (from < info.size() && info[from] == ' ')
        ++from;
    // Without a final newline find returns npos. The length is then still larger than what is
    // left, and substr stops at the end of the text.
    return info.substr(from, info.find('\n', from) - from);
}

TEST_F(UQTUtilsImagesOracleTest, OnePagePDFs)
{
    if (!OnPath("pdfinfo") || !OnPath("pdftoppm"))
        GTEST_SKIP() << "needs poppler-utils";
    constexpr int kW = 60, kH = 40;
    // Four blocks of colour, so that orientation and colours show away from the block edges.
    const uint8_t colours[4][3] = {{200, 30, 40}, {20, 180, 60}, {30, 40, 220}, {250, 240, 10}};
    GWorldPtr w = UQTUtils::CreateGWorld(Rect{0, 0, kH, kW}, 32);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            uint8_t* p = Base(w) + y * RowBytes(w) + x * 4;
            // The comparisons count as 0 or 1, so the index runs top left 0, top right 1, bottom
            // left 2, bottom right 3. A flipped or mirrored page would show the wrong block.
            const uint8_t* c = colours[(y >= kH / 2) * 2 + (x >= kW / 2)];
            p[0] = 255;
            std::memcpy(p + 1, c, 3);
        }
    const AspectImage image = UQTUtils::CreateCGImageFromGWorld(w, false);
    const std::string path = mDir + "/page.pdf";
    WriteFile(path, Bytes(10, 1));   // replaced
    ASSERT_EQ(UQTUtils::WriteCGImageAsPDF(image, nullptr, TFSSpec(path.c_str())), noErr);
    const std::string info = RunCapture("pdfinfo " + ShellQuote(path) + " 2>&1");
    EXPECT_EQ(InfoField(info, "Pages:"), "1") << info;
    // Without a box one pixel becomes one point, so the page has the image's own 60 by 40.
    EXPECT_EQ(InfoField(info, "Page size:"), "60 x 40 pts") << info;
    int status = 0;
    // At 72 dots an inch one point is one pixel, so the rendering can be compared with the source
    // position by position. With -singlefile no page number is added and the output is page.ppm.
    RunCapture("pdftoppm -r 72 -singlefile " + ShellQuote(path) + " " + ShellQuote(mDir + "/page"), &status);
    ASSERT_EQ(status, 0);
    int pw = 0, ph = 0;
    const Bytes rendered = PPMAsRGBA(ReadFile(mDir + "/page.ppm"), pw, ph);
    ASSERT_EQ(pw, kW);
    ASSERT_EQ(ph, kH);
    int worst = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            // Twice the distance from a pixel's centre to the edge keeps the arithmetic in
            // integers. For the height of 40, rows 18 to 21 give 3, 1, 1, 3 and are skipped, while
            // 17 and 22 give 5 and are checked.
            if (std::abs(2 * y + 1 - kH) <= 4 || std::abs(2 * x + 1 - kW) <= 4)
                continue;   // two pixels either side of a block edge
            const uint8_t* c = colours[(y >= kH / 2) * 2 + (x >= kW / 2)];
            for (int k = 0; k < 3; ++k)
                worst = std::max(worst, std::abs(int(rendered[size_t(y * kW + x) * 4 + size_t(k)]) - int(c[k])));
        }
    EXPECT_LE(worst, 2);
    // The media box asked for.
    const Rect box{0, 0, 100, 150};
    ASSERT_EQ(UQTUtils::WriteCGImageAsPDF(image, &box, TFSSpec(path.c_str())), noErr);
    const std::string boxed = RunCapture("pdfinfo " + ShellQuote(path) + " 2>&1");
    EXPECT_EQ(InfoField(boxed, "Pages:"), "1") << boxed;
    EXPECT_EQ(InfoField(boxed, "Page size:"), "150 x 100 pts") << boxed;
    DisposeGWorld(w);
}

// Adds movie opening and frame splitting to the fixture. The tests compare a poster with the very
// frame ffmpeg decodes at that position.
class PosterOracleTest : public UQTUtilsImagesOracleTest {
protected:
    Movie Open(const std::string& path)
    {
        Handle alias = AliasOf(path);
        Movie m = nullptr;
        // A function that returns a value cannot use ASSERT, so a failure is only recorded here
        // and callers check for null. The alias is no longer needed once the movie is open, but
        // the caller has to dispose the movie.
        EXPECT_EQ(NewMovieFromDataRef(&m, 0, nullptr, alias, FourCC("alis")), noErr) << path;
        DisposeHandle(alias);
        return m;
    }
    // ffmpeg's frames of the movie, each w x h R G B A.
    std::vector<Bytes> Frames(const std::string& path, int w, int h)
    {
        const Bytes raw = DecodedByFFmpeg(path);
        std::vector<Bytes> frames;
        const size_t size = size_t(w) * h * 4;
        // The raw output is a plain run of frames, cut every w * h * 4 bytes: 24576 for 96 x 64.
        // An incomplete last piece is dropped, and a failed decode gives no frames.
        for (size_t at = 0; at + size <= raw.size(); at += size)
            frames.emplace_back(raw.begin() + ptrdiff_t(at), raw.begin() + ptrdiff_t(at + size));
        return frames;
    }
    // The image's pixels as R G B A.
    static Bytes ImageRGBA(const AspectImage& image) { return Rendered(image.GetImage(), kCGImageAlphaLast); }
};

TEST_F(PosterOracleTest, FirstBrightFrameAndTheEnd)
{
    if (!HaveProgram("ffmpeg"))
        GTEST_SKIP() << "needs ffmpeg";
    const std::string movie = mDir + "/poster.mov";
    // Fifty black frames come before fifty of testsrc, so the first bright one has index 50. The
    // option -g 25 keeps key frames no more than a second apart.
    ASSERT_TRUE(MakeFixture(movie, "-f lavfi -i color=black:size=96x64:rate=25:duration=2 -f lavfi -i "
                                   "testsrc=size=96x64:rate=25:duration=2 -filter_complex \"[0:v][1:v]concat=n=2:v=1\" "
                                   "-c:v libx264 -g 25 -pix_fmt yuv420p"));
    const std::vector<Bytes> frames = Frames(movie, 96, 64);
    ASSERT_EQ(frames.size(), 100u);
    Movie m = Open(movie);
    ASSERT_NE(m, nullptr);
    const TimeScale scale = GetMovieTimeScale(m);
    // The current port is noted so that the check after the call can tell whether drawing the
    // poster put it back.
    CGrafPtr before = nullptr;
    GetGWorld(&before, nullptr);
    int64_t time = 0;
    // The time goes both ways: it comes in as the position asked for and goes out as the position
    // of the picture chosen.
    AspectImage poster = UQTUtils::CreateMoviePosterImage(m, time);
    ASSERT_FALSE(poster.IsEmpty());
    EXPECT_EQ(time, 2 * int64_t(scale));   // the key frame where testsrc starts
    EXPECT_GE(PSNR(ImageRGBA(poster), frames[50]), 35.0);
    CGrafPtr after = nullptr;
    GetGWorld(&after, nullptr);
    EXPECT_EQ(after, before);
    // The movie was opened without being made active, so it must be inactive again. The all-black
    // test checks the opposite state.
    EXPECT_FALSE(GetMovieActive(m));   // given back as it was

    // At or past the end, and within a second of it: the last frame.
    for (int64_t ticks : {int64_t(4) * 90000, int64_t(9) * 90000, int64_t(3.5 * 90000)}) {
        SCOPED_TRACE(ticks);
        time = ticks;
        poster = UQTUtils::CreateMoviePosterImage(m, time);
        ASSERT_FALSE(poster.IsEmpty());
        // For the last frame the reported time is the movie's duration, not the moment at which
        // that frame starts.
        EXPECT_EQ(time, GetMovieDuration(m));
        EXPECT_GE(PSNR(ImageRGBA(poster), frames[99]), 35.0);
        // Neighbouring testsrc frames look much alike and might both pass the limit, so the poster
        // must also be closer to the last frame than to one two frames earlier.
        EXPECT_GT(PSNR(ImageRGBA(poster), frames[99]), PSNR(ImageRGBA(poster), frames[97]));
    }
    DisposeMovie(m);

    // A movie shorter than a second asked at 0.
    const std::string shortMovie = mDir + "/short.mov";
    // At 25 frames a second, 0.6 s gives 15 frames. The first is already bright, yet time 0 lies
    // within a second of the end, so the last one, index 14, is expected.
    ASSERT_TRUE(MakeFixture(shortMovie, "-f lavfi -i testsrc=size=96x64:rate=25:duration=0.6 -c:v libx264 -g 25 "
                                        "-pix_fmt yuv420p"));
    const std::vector<Bytes> shortFrames = Frames(shortMovie, 96, 64);
    ASSERT_EQ(shortFrames.size(), 15u);
    m = Open(shortMovie);
    ASSERT_NE(m, nullptr);
    time = 0;
    poster = UQTUtils::CreateMoviePosterImage(m, time);
    ASSERT_FALSE(poster.IsEmpty());
    EXPECT_EQ(time, GetMovieDuration(m));
    EXPECT_GE(PSNR(ImageRGBA(poster), shortFrames[14]), 35.0);
    DisposeMovie(m);
}

TEST_F(PosterOracleTest, AllBlackMovieStillGivesAnImage)
{
    if (!HaveProgram("ffmpeg"))
        GTEST_SKIP() << "needs ffmpeg";
    const std::string movie = mDir + "/black.mov";
    // Key frames come at least every five frames, which is once a second. The 20 seconds outlast
    // the search, so it ends by its own limit and not at the end of the movie.
    ASSERT_TRUE(MakeFixture(movie, "-f lavfi -i color=black:size=64x48:rate=5:duration=20 -c:v libx264 -g 5 "
                                   "-pix_fmt yuv420p"));
    Movie m = Open(movie);
    ASSERT_NE(m, nullptr);
    // Made active on purpose, so the check at the end shows that the poster code gives back the
    // state it found and does not simply switch the movie off.
    SetMovieActive(m, true);
    const TimeScale scale = GetMovieTimeScale(m);
    int64_t time = 0;
    const AspectImage poster = UQTUtils::CreateMoviePosterImage(m, time);
    ASSERT_FALSE(poster.IsEmpty());
    // Fifteen key frames a second apart were looked at: the last at 14 s.
    EXPECT_EQ(time, 14 * int64_t(scale));
    const Bytes pixels = ImageRGBA(poster);
    for (size_t i = 0; i < pixels.size(); ++i)
        if (i % 4 != 3) {
            // The image has to be dark as well as present. Alpha is skipped because it is not part
            // of the colour.
            ASSERT_LE(pixels[i], 95) << i;
        }
    EXPECT_TRUE(GetMovieActive(m));
    DisposeMovie(m);
}

}   // namespace
