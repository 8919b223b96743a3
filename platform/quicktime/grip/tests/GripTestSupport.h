/*
 * Makes images with computable pixels, encodes them, wraps the bytes as data references and reads
 * graphics worlds back for comparison. A typical test runs Pattern through an encoder, then
 * through HandleRef, or WriteFile and URLRef, and hands the ToHandle result to an importer. What
 * the importer draws into a World comes back as RGBA rows, in the same layout that ToBytes gives
 * for the source image. The caller disposes of handles from ToHandle, while a World releases its
 * own graphics world.
 */
#pragma once
// Helpers of the still-image tests: synthesised images, worlds, data references and files.

#include <ByteOrder.h>
#include <QuickTime/GraphicsImport.h>

#include <CarbonCore/MacMemory.h>

#include "platform/imaging/StillImages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace grip_test {

using Bytes = std::vector<UInt8>;

// A w x h straight RGBA pattern; with alpha, every pixel's alpha differs from its neighbours'.
inline imaging::RGBAImage Pattern(uint32_t w, uint32_t h, bool alpha)
{
    imaging::RGBAImage img;
    img.Allocate(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            UInt8* p = img.Row(y) + x * 4;
            // The casts wrap modulo 256, so wide images still vary. Pixel (1, 2) is R 59, G 113, B
            // 87 and, with alpha, A 67.
            p[0] = UInt8(x * 37 + y * 11);
            p[1] = UInt8(y * 53 + 7);
            p[2] = UInt8((x ^ y) * 29);
            // Alpha stays between 40 and 239, so no pixel is fully transparent and its colour
            // still matters.
            p[3] = alpha ? UInt8(40 + (x * 13 + y * 7) % 200) : 255;
        }
    img.alpha = alpha ? imaging::Alpha::kStraight : imaging::Alpha::kOpaque;
    return img;
}

inline Bytes EncodePNG(const imaging::RGBAImage& img)
{
    Bytes out;
    imaging::EncodeSource s{img.width, img.height, img.RowBytes(), img.pixels.get(),
                            img.alpha != imaging::Alpha::kOpaque};
    EXPECT_TRUE(imaging::EncodePNG(s, out));
    return out;
}

// A bottom-up 24-bit BMP of the opaque image.
inline Bytes EncodeBMP24(const imaging::RGBAImage& img)
{
    // BMP rows are padded to a multiple of 4 bytes: a width of 13 gives 39, rounded up to 40, and
    // a width of 4 stays at 12.
    const uint32_t stride = (img.width * 3 + 3) & ~3u;
    const uint32_t dataSize = stride * img.height;
    Bytes b(54 + dataSize, 0);
    auto le32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = UInt8(v >> (8 * i)); };
    b[0] = 'B';
    b[1] = 'M';
    le32(2, uint32_t(b.size()));
    // Pixels start after the 14-byte file header and the 40-byte info header. Header fields not
    // set here stay zero, which for the compression field means uncompressed.
    le32(10, 54);
    le32(14, 40);
    le32(18, img.width);
    le32(22, img.height);
    b[26] = 1;
    b[28] = 24;
    le32(34, dataSize);
    for (uint32_t y = 0; y < img.height; ++y) {
        // The first row in the file is the image's last, and each pixel is stored as B, G, R.
        const UInt8* src = img.Row(img.height - 1 - y);
        UInt8* row = &b[54 + y * stride];
        for (uint32_t x = 0; x < img.width; ++x) {
            row[x * 3] = src[x * 4 + 2];
            row[x * 3 + 1] = src[x * 4 + 1];
            row[x * 3 + 2] = src[x * 4];
        }
    }
    return b;
}

// A 32-bit ARGB world of w x h, cleared to 0.
struct World {
    World(int w, int h, OSType format = k32ARGBPixelFormat)
    {
        const Rect r{0, 0, SInt16(h), SInt16(w)};
        // gtest's ASSERT macros cannot be used in a constructor, so a failure is recorded and the
        // test goes on.
        EXPECT_EQ(QTNewGWorld(&gw, format, &r, nullptr, nullptr, 0), noErr);
    }
    ~World() { DisposeGWorld(gw); }
    PixMapHandle pm() const { return GetGWorldPixMap(gw); }
    UInt8* At(int x, int y) const
    {
        // Steps by the pixel map's row bytes, since rows may be padded beyond the width. The pixel
        // size must be a whole number of bytes.
        return reinterpret_cast<UInt8*>(GetPixBaseAddr(pm())) + ptrdiff_t(y) * GetPixRowBytes(pm()) +
               ptrdiff_t(x) * ((**pm()).pixelSize / 8);
    }
    // The world's pixels as straight RGBA rows.
    Bytes RGBA() const
    {
        Rect b;
        GetPixBounds(pm(), &b);
        Bytes out;
        for (int y = 0; y < b.bottom; ++y)
            for (int x = 0; x < b.right; ++x) {
                const UInt8* p = At(x, y);
                // Moves alpha from first to last. This relies on the default 32-bit ARGB format
                // and on bounds that start at 0,0.
                out.insert(out.end(), {p[1], p[2], p[3], p[0]});
            }
        return out;
    }
    // The inverse of RGBA. The image must fit inside the world, as At does not check its
    // coordinates.
    void Fill(const imaging::RGBAImage& img) const
    {
        for (uint32_t y = 0; y < img.height; ++y)
            for (uint32_t x = 0; x < img.width; ++x) {
                const UInt8* s = img.Row(y) + x * 4;
                UInt8* p = At(int(x), int(y));
                p[0] = s[3];
                p[1] = s[0];
                p[2] = s[1];
                p[3] = s[2];
            }
    }
    GWorldPtr gw = nullptr;
};

inline Bytes ToBytes(const imaging::RGBAImage& img) { return Bytes(img.pixels.get(), img.pixels.get() + img.ByteCount()); }

inline Handle ToHandle(const Bytes& b)
{
    Handle h = nullptr;
    PtrToHand(b.data(), &h, Size(b.size()));
    return h;
}

// A 'hndl' reference: a null handle word, a name, then the 'ftyp', 'mime' and 'data' extensions.
inline Bytes HandleRef(const std::string& name, OSType fileType, const std::string& mime, const Bytes& data)
{
    Bytes r(4, 0);
    // The name's length is a single byte, so names are limited to 255 bytes.
    r.push_back(UInt8(name.size()));
    r.insert(r.end(), name.begin(), name.end());
    // An empty argument leaves its extension out altogether, so tests can offer a single hint.
    if (fileType) {
        AppendBE32(r, 12);
        AppendBE32(r, FourCC("ftyp"));
        AppendBE32(r, fileType);
    }
    if (!mime.empty()) {
        // 9 is the 8-byte atom header plus the string's length byte: "image/png" gives an atom of
        // 18.
        AppendBE32(r, uint32_t(9 + mime.size()));
        AppendBE32(r, FourCC("mime"));
        r.push_back(UInt8(mime.size()));
        r.insert(r.end(), mime.begin(), mime.end());
    }
    if (!data.empty()) {
        AppendBE32(r, uint32_t(8 + data.size()));
        AppendBE32(r, FourCC("data"));
        r.insert(r.end(), data.begin(), data.end());
    }
    return r;
}

inline Bytes URLRef(const std::string& path)
{
    // The path is inserted without escaping and must be absolute to give the usual three slashes.
    const std::string url = "file://" + path;
    return Bytes(url.begin(), url.end());
}

inline void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline Bytes ReadFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty buffer.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string TempDir()
{
    // mkdtemp replaces the six X characters in place, so the string itself becomes the directory's
    // path. The caller removes the directory.
    std::string tmpl = testing::TempDir() + "grip.XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return {};
    return tmpl;
}

inline bool HaveTool(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Peak signal-to-noise ratio in decibels: if every compared byte is off by 1, the result is about
// 48.1. Buffers that are empty or differ in length score 0.
inline double PSNR(const Bytes& a, const Bytes& b, bool skipAlpha)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (skipAlpha && i % 4 == 3)
            continue;
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
        // Counts just the compared bytes, so skipped alpha does not dilute the mean.
        ++n;
    }
    // Identical buffers would divide by zero below, so they score a fixed 99.
    if (sum == 0)
        return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

}   // namespace grip_test
