// The image operations against outside readers: ffprobe, ffmpeg, md5sum and friends.

#include "qtutils/images/UQTUtilsArtwork.h"
#include "qtutils/images/UQTUtilsBMP.h"
#include "qtutils/images/UQTUtilsCGImage.h"

#include "ImagesTestSupport.h"

#include "platform/quicktime/private/MovieFile.h"
#include "platform/quicktime/private/MovieModel.h"

#include <CoreGraphics/CoreGraphics.h>
#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

namespace {

using namespace images_test;

class UQTUtilsImagesOracleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EnterMovies(), noErr);
        mDir = TempFolder();
        ASSERT_FALSE(mDir.empty());
    }
    std::string Write(const std::string& name, const Bytes& bytes)
    {
        const std::string path = mDir + "/" + name;
        WriteFile(path, bytes);
        return path;
    }
    std::string mDir;
};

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
    for (const std::string& path : {png, itc}) {
        SCOPED_TRACE(path);
        Movie m = UQTUtils::NewMovieFromGraphicsFile(TFSSpec(path.c_str()), 6000);
        ASSERT_NE(m, nullptr);
        const std::string out = path + ".mov";
        WriteFile(out, {});
        Handle target = AliasOf(out);
        const MediaDataRef ref{FourCC("alis"),
                               Bytes(reinterpret_cast<UInt8*>(*target),
                                     reinterpret_cast<UInt8*>(*target) + GetHandleSize(target)),
                               0};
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
    constexpr int kW = 37, kH = 23;
    struct Case {
        const char* pixFmt;
        const char* filter;
        bool topDown;
    };
    const Case cases[] = {
        {"bgra", "", false},     {"bgr24", "", false}, {"rgb555le", "", false},
        {"pal8", "", false},     {"monob", "", false}, {"bgr24", "", true},
        // A white first pixel: the key takes every pure-white pixel out.
        {"bgr24", ",drawbox=x=0:y=0:w=6:h=23:color=white:t=fill,drawbox=x=30:y=3:w=4:h=4:color=white:t=fill", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pixFmt) + c.filter + (c.topDown ? " top-down" : ""));
        const std::string base = mDir + "/" + c.pixFmt + (c.topDown ? "_td" : "") + std::to_string(std::strlen(c.filter));
        const std::string bmp = base + ".bmp", raw = base + ".argb";
        const std::string vf = std::string("-vf format=rgb24") + c.filter;
        ASSERT_TRUE(MakeFixture(bmp, "-f lavfi -i testsrc=size=37x23:rate=1 -frames:v 1 " + vf + " -pix_fmt " + c.pixFmt));
        ASSERT_TRUE(MakeFixture(raw, "-i " + ShellQuote(bmp) + " -f rawvideo -pix_fmt argb"));
        Bytes expected = ReadFile(raw);
        ASSERT_EQ(expected.size(), size_t(kW * kH * 4));
        std::string read = bmp;
        if (c.topDown) {
            // The same pixels stored top-down: rows reversed, height negated.
            Bytes file = ReadFile(bmp);
            ASSERT_GE(file.size(), 54u);
            const uint32_t offset = uint32_t(file[10]) | uint32_t(file[11]) << 8 | uint32_t(file[12]) << 16;
            const size_t stride = (kW * 3 + 3) & ~size_t(3);
            ASSERT_GE(file.size(), offset + stride * kH);
            Bytes flipped = file;
            for (int y = 0; y < kH; ++y)
                std::memcpy(&flipped[offset + size_t(y) * stride], &file[offset + size_t(kH - 1 - y) * stride], stride);
            const int32_t negative = -kH;
            for (int i = 0; i < 4; ++i)
                flipped[22 + size_t(i)] = UInt8(uint32_t(negative) >> (8 * i));
            read = base + "_flipped.bmp";
            WriteFile(read, flipped);
        }
        const std::string pf = c.pixFmt;
        if (pf == "rgb555le") {
            for (size_t i = 0; i < expected.size(); ++i)
                if (i % 4 != 0)
                    expected[i] &= 0xF8;
        }
        if (pf == "bgr24") {
            // The first stored pixel is the bottom-left one.
            const UInt8* first = &expected[size_t((kH - 1) * kW) * 4];
            const bool black = (first[1] | first[2] | first[3]) == 0, white = (first[1] & first[2] & first[3]) == 255;
            const Bytes key(first + 1, first + 4);
            for (size_t i = 0; i < expected.size(); i += 4)
                expected[i] = (black || white) && Bytes(&expected[i + 1], &expected[i + 4]) == key ? 0 : 255;
            if (std::strlen(c.filter) > 0)
                ASSERT_TRUE(white);
        }
        if (pf == "bgra") {
            bool same = true;
            for (size_t i = 0; i < expected.size(); i += 4)
                same = same && expected[i] == expected[0];
            ASSERT_TRUE(same);   // testsrc is opaque: class 0
            for (size_t i = 0; i < expected.size(); i += 4)
                expected[i] = 255;
        }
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
                transparent += row[x * 4] == 0;
                ASSERT_EQ(Bytes(row + x * 4, row + x * 4 + 4), Bytes(e, e + 4)) << x << "," << y;
            }
        }
        if (std::strlen(c.filter) > 0)
            EXPECT_GE(transparent, 6 * kH + 16);   // the boxes, and testsrc's own white
        DisposeGWorld(w);
    }
}

// The image drawn 1:1 into straight-alpha R G B A rows.
Bytes RenderedRGBA(CGImageRef image)
{
    const size_t w = CGImageGetWidth(image), h = CGImageGetHeight(image);
    Bytes out(w * h * 4, 0);
    CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
    CGContextRef ctx = CGBitmapContextCreate(out.data(), w, h, 8, w * 4, rgb, kCGImageAlphaLast);
    CGColorSpaceRelease(rgb);
    EXPECT_NE(ctx, nullptr);
    if (ctx) {
        CGContextDrawImage(ctx, CGRectMake(0, 0, CGFloat(w), CGFloat(h)), image);
        CGContextRelease(ctx);
    }
    return out;
}

// A binary PPM's pixels as R G B A (opaque).
Bytes PPMAsRGBA(const Bytes& ppm, int& width, int& height)
{
    width = height = 0;
    int maxval = 0;
    size_t at = 0;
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
    ++at;   // one white-space byte before the pixels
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
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], want[i], i % 4 == 3 ? 0 : 1) << i;
    };
    expectNear(RenderedRGBA(fromData.GetImage()), ReadFile(rgba));
    const AspectImage fromFile = UQTUtils::CreateCGImageFromFile(TFSSpec(png.c_str()));
    ASSERT_FALSE(fromFile.IsEmpty());
    expectNear(RenderedRGBA(fromFile.GetImage()), ReadFile(rgba));

    if (!HaveProgram("djpeg"))
        GTEST_SKIP() << "needs djpeg";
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
    EXPECT_EQ(RenderedRGBA(jpeg.GetImage()), expected);
    // By name: a JPEG file; a PNG's bytes under a JPEG name are not read as PNG.
    const AspectImage named = UQTUtils::CreateCGImageFromFile(TFSSpec(jpg.c_str()));
    ASSERT_FALSE(named.IsEmpty());
    EXPECT_EQ(RenderedRGBA(named.GetImage()), expected);
    const std::string wrong = Write("png.jpeg", pngBytes);
    EXPECT_TRUE(UQTUtils::CreateCGImageFromFile(TFSSpec(wrong.c_str())).IsEmpty());
    // Other names give nothing here; the image-file path reads them through a graphics importer.
    const std::string other = Write("src.gif.bin", pngBytes);
    EXPECT_TRUE(UQTUtils::CreateCGImageFromFile(TFSSpec(other.c_str())).IsEmpty());
}

}   // namespace
