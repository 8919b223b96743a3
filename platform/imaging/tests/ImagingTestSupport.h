#pragma once
// Helpers of the imaging tests: a private temporary folder, tools run through the shell, and images
// taken out of CGImage references as bytes.

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <ImageIO/ImageIO.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace imaging_test {

using Bytes = std::vector<uint8_t>;

inline bool HaveTool(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool RunQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Standard output of a command.
inline std::string Capture(const std::string& command)
{
    std::string out;
    if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// Standard output of a command with every run of blanks made one space, for matching report lines.
inline std::string CaptureSpaced(const std::string& command)
{
    std::string out;
    for (char c : Capture(command)) {
        if (c == ' ' || c == '\t') {
            if (!out.empty() && out.back() == ' ')
                continue;
            c = ' ';
        }
        out += c;
    }
    return out;
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A folder removed with everything in it when the test ends.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/imaging-test-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + mPath + "'").c_str()); }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }
    const std::string& Path() const { return mPath; }

private:
    std::string mPath;
};

inline CFURLRef FileURL(const std::string& path)
{
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.c_str()),
                                                   CFIndex(path.size()), false);
}

inline CFDataRef MakeData(const Bytes& b) { return CFDataCreate(nullptr, b.data(), CFIndex(b.size())); }

// The image's bytes, rows packed to width x 4 (only 32-bit images).
inline Bytes ImageBytes(CGImageRef image)
{
    Bytes out;
    if (!image || CGImageGetBitsPerPixel(image) != 32)
        return out;
    CFDataRef data = CGDataProviderCopyData(CGImageGetDataProvider(image));
    const size_t w = CGImageGetWidth(image), h = CGImageGetHeight(image), row = CGImageGetBytesPerRow(image);
    const UInt8* p = CFDataGetBytePtr(data);
    for (size_t y = 0; y < h; ++y)
        out.insert(out.end(), p + row * y, p + row * y + w * 4);
    CFRelease(data);
    return out;
}

// Decodes bytes through ImageIO; null when the source gives no image.
inline CGImageRef DecodeWithImageIO(const Bytes& bytes)
{
    CFDataRef data = MakeData(bytes);
    CGImageSourceRef source = CGImageSourceCreateWithData(data, nullptr);
    CFRelease(data);
    if (!source)
        return nullptr;
    CGImageRef image = CGImageSourceCreateImageAtIndex(source, 0, nullptr);
    CFRelease(source);
    return image;
}

// A deterministic RGBA pattern: gradients, a few hard edges, and alpha varying over the image.
inline Bytes Pattern(size_t w, size_t h, bool withAlpha)
{
    Bytes p(w * h * 4);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            uint8_t* q = &p[(y * w + x) * 4];
            q[0] = uint8_t(x * 255 / (w > 1 ? w - 1 : 1));
            q[1] = uint8_t(y * 255 / (h > 1 ? h - 1 : 1));
            q[2] = uint8_t(((x / 4 + y / 4) % 2) ? 200 : 30);
            q[3] = withAlpha ? uint8_t((x * 7 + y * 13) % 256) : 255;
        }
    return p;
}

// count copies of one pixel.
inline Bytes Solid(size_t count, std::initializer_list<uint8_t> px)
{
    Bytes b;
    for (size_t i = 0; i < count; ++i)
        b.insert(b.end(), px);
    return b;
}

// Mean-square-error PSNR over the colour bytes of two RGBA buffers.
inline double PSNR(const Bytes& a, const Bytes& b)
{
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (i % 4 == 3)
            continue;
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
        ++n;
    }
    if (n == 0 || a.size() != b.size())
        return 0;
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// Reads a binary PPM (P6) or PGM (P5) as RGBA.
inline bool ReadPNM(const Bytes& file, size_t& w, size_t& h, Bytes& rgba)
{
    std::string header(file.begin(), file.begin() + std::min<size_t>(file.size(), 64));
    std::istringstream in(header);
    std::string magic;
    int maxValue = 0;
    in >> magic >> w >> h >> maxValue;
    if ((magic != "P6" && magic != "P5") || maxValue != 255)
        return false;
    const size_t at = size_t(in.tellg()) + 1;
    const size_t channels = magic == "P6" ? 3 : 1;
    if (file.size() < at + w * h * channels)
        return false;
    rgba.resize(w * h * 4);
    for (size_t i = 0; i < w * h; ++i) {
        for (size_t c = 0; c < 3; ++c)
            rgba[4 * i + c] = file[at + i * channels + (channels == 3 ? c : 0)];
        rgba[4 * i + 3] = 255;
    }
    return true;
}

}   // namespace imaging_test
