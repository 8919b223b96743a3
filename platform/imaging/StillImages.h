#pragma once
// The still-image codecs shared by ImageIO, the graphics importers and the image codec components: whole
// images to and from 8-bit RGBA, rows top to bottom. Every input is treated as hostile: sizes are checked
// against the bytes present and capped before any pixel buffer is allocated, and a library error is a
// failed result, never a crash or a half-filled image.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace imaging {

enum class ImageFormat { kUnknown, kPNG, kJPEG, kTIFF, kBMP, kGIF };

// Largest width or height accepted, and largest pixel count (width x height), for every format.
constexpr uint32_t kMaxDimension = 32768;
constexpr uint64_t kMaxPixels = uint64_t(1) << 26;

// True when a width x height RGBA image may be allocated.
inline bool DimensionsAllowed(uint64_t width, uint64_t height)
{
    return width > 0 && height > 0 && width <= kMaxDimension && height <= kMaxDimension &&
           width * height <= kMaxPixels;
}

// How the fourth byte of each pixel is to be read.
enum class Alpha {
    kOpaque,          // always 255
    kStraight,        // colour not multiplied by alpha
    kPremultiplied,   // colour already multiplied by alpha (TIFF's associated alpha)
};

struct RGBAImage {
    uint32_t width = 0;
    uint32_t height = 0;
    Alpha alpha = Alpha::kOpaque;
    // width x height x 4 bytes, R G B A, no row padding.
    std::unique_ptr<uint8_t[]> pixels;

    size_t RowBytes() const { return size_t(width) * 4; }
    size_t ByteCount() const { return RowBytes() * height; }
    uint8_t* Row(uint32_t y) { return pixels.get() + RowBytes() * y; }
    const uint8_t* Row(uint32_t y) const { return pixels.get() + RowBytes() * y; }
    // Allocates uninitialised pixels; false (and nothing allocated) when the size is not allowed.
    bool Allocate(uint32_t w, uint32_t h);
};

// The format the leading bytes announce (signature only).
ImageFormat SniffFormat(const uint8_t* data, size_t size);
// The uniform type identifier ("public.png" ...) of a format; empty for kUnknown.
const char* FormatTypeIdentifier(ImageFormat format);
ImageFormat FormatForTypeIdentifier(const std::string& uti);

// Decodes the first image of data in the given format (kUnknown: sniffed). False on any fault; out is then
// left empty.
bool DecodeImage(const uint8_t* data, size_t size, ImageFormat format, RGBAImage& out);

// The pixel size of the first image from its headers, without decoding pixels (natural bounds). False when
// the headers cannot be read or the size is not allowed.
bool ReadImageSize(const uint8_t* data, size_t size, ImageFormat format, uint32_t& width, uint32_t& height);
bool ReadJPEGSize(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height);
bool ReadTIFFSize(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height);

bool DecodePNG(const uint8_t* data, size_t size, RGBAImage& out);
// Baseline, progressive and greyscale; fancy upsampling and the accurate integer transform.
bool DecodeJPEG(const uint8_t* data, size_t size, RGBAImage& out);
// The first directory through libtiff's RGBA interface, oriented top-left, alpha premultiplied.
bool DecodeTIFF(const uint8_t* data, size_t size, RGBAImage& out);
// 1, 4, 8, 16, 24 and 32 bits, either row order, compression none or bit fields.
bool DecodeBMP(const uint8_t* data, size_t size, RGBAImage& out);
// The first image over the logical screen, transparent elsewhere.
bool DecodeGIF(const uint8_t* data, size_t size, RGBAImage& out);

// Encoders take straight (not premultiplied) RGBA rows of rowBytes bytes each.
struct EncodeSource {
    uint32_t width = 0;
    uint32_t height = 0;
    size_t rowBytes = 0;
    const uint8_t* pixels = nullptr;
    bool hasAlpha = true;   // false: the fourth byte is ignored
};

bool EncodePNG(const EncodeSource& source, std::vector<uint8_t>& out);
// quality 1..100.
bool EncodeJPEG(const EncodeSource& source, int quality, std::vector<uint8_t>& out);
// TIFF compression codes: 1 none, 5 LZW, 8 Deflate, 32773 PackBits.
enum : uint16_t { kTIFFCompressionNone = 1, kTIFFCompressionLZW = 5, kTIFFCompressionDeflate = 8,
                  kTIFFCompressionPackBits = 32773 };
// 8-bit RGBA with associated alpha: the colour is premultiplied while writing.
bool EncodeTIFF(const EncodeSource& source, uint16_t compression, std::vector<uint8_t>& out);

// Alpha arithmetic used wherever the two forms meet.
inline uint8_t Premultiply(uint8_t c, uint8_t a) { return uint8_t((c * a + 127) / 255); }
inline uint8_t Unpremultiply(uint8_t c, uint8_t a)
{
    if (a == 0)
        return 0;
    const unsigned v = (c * 255u + a / 2) / a;
    return uint8_t(v > 255 ? 255 : v);
}

}   // namespace imaging
