#include "platform/imaging/StillImages.h"

#include <cstring>
#include <new>

namespace imaging {

bool RGBAImage::Allocate(uint32_t w, uint32_t h)
{
    pixels.reset();
    width = height = 0;
    if (!DimensionsAllowed(w, h))
        return false;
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
    for (ImageFormat f : {ImageFormat::kPNG, ImageFormat::kJPEG, ImageFormat::kTIFF, ImageFormat::kBMP,
                          ImageFormat::kGIF})
        if (uti == FormatTypeIdentifier(f))
            return f;
    return ImageFormat::kUnknown;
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
    if (!ok)
        out = RGBAImage();
    return ok;
}

}   // namespace imaging
