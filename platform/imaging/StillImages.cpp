/*
 * Routes still-image bytes to the codec for their format, and reads sizes and type identifiers
 * without decoding. Both DecodeImage and ReadImageSize take an explicit format or, for kUnknown,
 * ask SniffFormat. PNG, BMP and GIF sizes are picked straight out of fixed header offsets here,
 * while JPEG and TIFF sizes come from their own readers. Results are reset on entry and filled
 * only on success, and DimensionsAllowed bounds both the reported sizes and the buffers that
 * Allocate makes.
 */
#include "platform/imaging/StillImages.h"

#include <ByteOrder.h>

#include <climits>
#include <cstring>
#include <new>

namespace imaging {

bool RGBAImage::Allocate(uint32_t w, uint32_t h)
{
    // The old pixels go first, so two large buffers are not held at once, and width and height
    // stay 0 unless the allocation succeeds. The alpha field is left as it was.
    pixels.reset();
    width = height = 0;
    if (!DimensionsAllowed(w, h))
        return false;
    // The pixel cap keeps this product at 2^28 bytes or less; nothrow turns exhaustion into a
    // false result.
    pixels.reset(new (std::nothrow) uint8_t[size_t(w) * h * 4]);
    if (!pixels)
        return false;
    width = w;
    height = h;
    return true;
}

ImageFormat SniffFormat(const uint8_t* d, size_t n)
{
    if (n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0)
        return ImageFormat::kPNG;
    if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF)
        return ImageFormat::kJPEG;
    if (n >= 4 && (std::memcmp(d, "II*\0", 4) == 0 || std::memcmp(d, "MM\0*", 4) == 0))
        return ImageFormat::kTIFF;
    if (n >= 6 && (std::memcmp(d, "GIF87a", 6) == 0 || std::memcmp(d, "GIF89a", 6) == 0))
        return ImageFormat::kGIF;
    // Two bytes make the weakest signature, so it is tried last. Each length test in this function
    // guards the reads after it.
    if (n >= 2 && d[0] == 'B' && d[1] == 'M')
        return ImageFormat::kBMP;
    return ImageFormat::kUnknown;
}

const char* FormatTypeIdentifier(ImageFormat format)
{
    switch (format) {
    case ImageFormat::kPNG: return "public.png";
    case ImageFormat::kJPEG: return "public.jpeg";
    case ImageFormat::kTIFF: return "public.tiff";
    case ImageFormat::kBMP: return "com.microsoft.bmp";
    case ImageFormat::kGIF: return "com.compuserve.gif";
    case ImageFormat::kUnknown: break;
    }
    return "";
}

ImageFormat FormatForTypeIdentifier(const std::string& uti)
{
    // Searching through FormatTypeIdentifier keeps both directions in step; the match is exact,
    // including case.
    for (ImageFormat f : {ImageFormat::kPNG, ImageFormat::kJPEG, ImageFormat::kTIFF, ImageFormat::kBMP,
                          ImageFormat::kGIF})
        if (uti == FormatTypeIdentifier(f))
            return f;
    return ImageFormat::kUnknown;
}

bool ReadImageSize(const uint8_t* d, size_t n, ImageFormat format, uint32_t& width, uint32_t& height)
{
    width = height = 0;
    if (!d || n == 0)
        return false;
    if (format == ImageFormat::kUnknown)
        format = SniffFormat(d, n);
    uint64_t w = 0, h = 0;
    switch (format) {
    case ImageFormat::kPNG:
        // The IHDR chunk comes first, right after the signature.
        if (n < 24 || SniffFormat(d, n) != ImageFormat::kPNG || LoadBE32(d + 8) != 13 ||
            std::memcmp(d + 12, "IHDR", 4) != 0)
            return false;
        // Width fills bytes 16 to 19 and height 20 to 23, hence the 24-byte minimum above.
        w = LoadBE32(d + 16), h = LoadBE32(d + 20);
        break;
    case ImageFormat::kJPEG: {
        uint32_t jw, jh;
        if (!ReadJPEGSize(d, n, jw, jh))
            return false;
        w = jw, h = jh;
        break;
    }
    case ImageFormat::kTIFF: {
        uint32_t tw, th;
        if (!ReadTIFFSize(d, n, tw, th))
            return false;
        w = tw, h = th;
        break;
    }
    case ImageFormat::kBMP: {
        if (n < 26 || d[0] != 'B' || d[1] != 'M')
            return false;
        const uint32_t header = LoadLE32(d + 14);
        // The 12-byte header stores 16-bit sizes; the longer ones store signed 32-bit sizes.
        if (header == 12) {
            w = LoadLE16(d + 18), h = LoadLE16(d + 20);
        } else {
            if (header < 40 || n < 14 + 12)
                return false;
            const int32_t sw = int32_t(LoadLE32(d + 18)), sh = int32_t(LoadLE32(d + 22));
            // A negative height marks rows stored top to bottom, so -480 is reported as 480.
            // INT32_MIN is refused, having no positive int32_t counterpart.
            if (sw <= 0 || sh == 0 || sh == INT32_MIN)
                return false;
            w = uint64_t(sw), h = uint64_t(sh < 0 ? -int64_t(sh) : sh);
        }
        break;
    }
    case ImageFormat::kGIF:
        if (n < 10 || SniffFormat(d, n) != ImageFormat::kGIF)
            return false;
        // This is the logical screen, the same area DecodeGIF fills, not the first frame's own
        // rectangle.
        w = LoadLE16(d + 6), h = LoadLE16(d + 8);
        break;
    case ImageFormat::kUnknown:
        return false;
    }
    // The size readers need not apply the cap themselves: ReadTIFFSize returns the raw tag values,
    // which are checked here.
    if (!DimensionsAllowed(w, h))
        return false;
    width = uint32_t(w), height = uint32_t(h);
    return true;
}

bool DecodeImage(const uint8_t* data, size_t size, ImageFormat format, RGBAImage& out)
{
    out = RGBAImage();
    if (!data || size == 0)
        return false;
    if (format == ImageFormat::kUnknown)
        format = SniffFormat(data, size);
    bool ok = false;
    switch (format) {
    case ImageFormat::kPNG: ok = DecodePNG(data, size, out); break;
    case ImageFormat::kJPEG: ok = DecodeJPEG(data, size, out); break;
    case ImageFormat::kTIFF: ok = DecodeTIFF(data, size, out); break;
    case ImageFormat::kBMP: ok = DecodeBMP(data, size, out); break;
    case ImageFormat::kGIF: ok = DecodeGIF(data, size, out); break;
    case ImageFormat::kUnknown: break;
    }
    // Repeats the reset so that a decoder failing halfway leaves nothing behind.
    if (!ok)
        out = RGBAImage();
    return ok;
}

}   // namespace imaging
