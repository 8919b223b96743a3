#pragma once
// Helpers of the image tests: a private temporary folder, files written and read whole, synthesised
// pictures and the outside tools' answers.

#include <CarbonCore/Aliases.h>
#include <CarbonCore/MacMemory.h>
#include <CoreGraphics/CoreGraphics.h>
#include <QuickTime/Movies.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include "platform/imaging/StillImages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <filesystem>

namespace images_test {

using Bytes = std::vector<UInt8>;

/// A new folder of this test process, removed with everything in it when the process ends.
inline std::string TempFolder()
{
    struct Made {
        ~Made()
        {
            std::error_code ignored;
            for (const std::string& f : folders)
                std::filesystem::remove_all(f, ignored);
        }
        std::vector<std::string> folders;
    };
    static Made made;
    std::string pattern = ::testing::TempDir() + "qtutils_images_XXXXXX";
    const char* folder = mkdtemp(pattern.data());
    EXPECT_NE(folder, nullptr);
    if (!folder)
        return std::string();
    made.folders.push_back(pattern);
    return pattern;
}

inline void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// A w x h picture whose pixels all differ from their neighbours (straight RGBA).
inline imaging::RGBAImage Gradient(uint32_t w, uint32_t h, bool alpha = false)
{
    imaging::RGBAImage img;
    img.Allocate(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            UInt8* p = img.Row(y) + x * 4;
            p[0] = UInt8(x * 255 / (w > 1 ? w - 1 : 1));
            p[1] = UInt8(y * 255 / (h > 1 ? h - 1 : 1));
            p[2] = UInt8((x * 7 + y * 13) & 0xFF);
            p[3] = alpha ? UInt8(30 + (x * 11 + y * 3) % 200) : 255;
        }
    img.alpha = alpha ? imaging::Alpha::kStraight : imaging::Alpha::kOpaque;
    return img;
}

inline Bytes EncodePNG(const imaging::RGBAImage& img)
{
    Bytes out;
    const imaging::EncodeSource s{img.width, img.height, img.RowBytes(), img.pixels.get(),
                                  img.alpha != imaging::Alpha::kOpaque};
    EXPECT_TRUE(imaging::EncodePNG(s, out));
    return out;
}

inline Handle AliasOf(const std::string& path)
{
    FSRef ref;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr) << path;
    AliasHandle alias = nullptr;
    EXPECT_EQ(FSNewAlias(nullptr, &ref, &alias), noErr);
    return reinterpret_cast<Handle>(alias);
}

/// The MD5 of a file as md5sum prints it; empty without the tool.
inline std::string FileMD5(const std::string& path)
{
    int status = 0;
    const std::string out = RunCapture("md5sum " + ShellQuote(path), &status);
    return status == 0 && out.size() >= 32 ? out.substr(0, 32) : std::string();
}

/// A test with the movie toolbox entered and a marker port of its own current, so that a call that leaves
/// another port current shows.
class MarkerPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EnterMovies(), noErr);
        const Rect r{0, 0, 3, 5};
        ASSERT_EQ(NewGWorld(&mMarker, 32, &r, nullptr, nullptr, 0), noErr);
        SetGWorld(mMarker, nullptr);
    }
    void TearDown() override { DisposeGWorld(mMarker); }
    void ExpectMarkerCurrent()
    {
        CGrafPtr port = nullptr;
        GetGWorld(&port, nullptr);
        EXPECT_EQ(port, mMarker);
    }
    GWorldPtr mMarker = nullptr;
};

/// A test with the movie toolbox entered and a temporary folder to write its files in.
class TempFolderTest : public ::testing::Test {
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

/// The image drawn 1:1 into straight-alpha rows of the layout (kCGImageAlphaFirst: A R G B, Last: R G B A).
inline Bytes Rendered(CGImageRef image, CGImageAlphaInfo layout)
{
    const size_t w = CGImageGetWidth(image), h = CGImageGetHeight(image);
    Bytes out(w * h * 4, 0);
    CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
    CGContextRef ctx = CGBitmapContextCreate(out.data(), w, h, 8, w * 4, rgb, layout);
    CGColorSpaceRelease(rgb);
    EXPECT_NE(ctx, nullptr);
    if (ctx) {
        CGContextDrawImage(ctx, CGRectMake(0, 0, CGFloat(w), CGFloat(h)), image);
        CGContextRelease(ctx);
    }
    return out;
}

inline constexpr UInt8 kPngSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// The parts of an artwork-cache file that its reader checks.
struct Itc {
    int64_t fileSize = 4096;
    uint32_t headerSize = 284;   // H
    uint32_t itemSize = 0;       // S; 0: to the end of the file
    uint32_t itemHeader = 208;   // D
    const char* itch = "itch";
    const char* artw = "artw";
    const char* item = "item";
    Bytes image = Bytes(std::begin(kPngSignature), std::end(kPngSignature));
};

inline void PutBE32(Bytes& b, uint64_t at, uint32_t v)
{
    if (at + 4 > b.size())
        return;
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = UInt8(v >> (24 - 8 * i));
}

inline void PutType(Bytes& b, uint64_t at, const char* t)
{
    if (at + 4 <= b.size())
        std::memcpy(&b[at], t, 4);
}

inline Bytes Build(const Itc& c)
{
    Bytes b(size_t(c.fileSize), 0x5A);
    const uint64_t h = c.headerSize, d = c.itemHeader;
    const uint32_t s = c.itemSize ? c.itemSize : uint32_t(uint64_t(c.fileSize) - h);
    PutBE32(b, 0, c.headerSize);
    PutType(b, 4, c.itch);
    PutType(b, 24, c.artw);
    PutBE32(b, h, s);
    PutType(b, h + 4, c.item);
    PutBE32(b, h + 8, c.itemHeader);
    if (h + d + c.image.size() <= b.size())
        std::memcpy(&b[h + d], c.image.data(), c.image.size());
    return b;
}

// An artwork file embedding the image bytes, as the cache writes them.
inline Bytes Embed(const Bytes& image)
{
    EXPECT_GE(image.size(), 100u);   // the smallest item the reader takes
    Itc c;
    c.image = image;
    c.fileSize = int64_t(284 + 208 + image.size() + 37);   // some bytes after the item
    if (c.fileSize < 4096)
        c.fileSize = 4096;
    c.itemSize = uint32_t(208 + image.size());
    return Build(c);
}

}   // namespace images_test
