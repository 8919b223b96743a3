// Fuzzes ImageIO sources of every format: the bytes go through CGImageSourceCreateWithData (sniffed), and
// the same bytes through each decoder directly, so that every reader sees every input. A decoded image is
// drawn scaled into a small bitmap context; each format's size reader sees the bytes too.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <ImageIO/ImageIO.h>

#include "platform/imaging/StillImages.h"

#include <cstddef>
#include <cstdint>

namespace {

void Draw(CGImageRef image)
{
    if (!image)
        return;
    static uint8_t pixels[16 * 12 * 4];
    CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
    CGContextRef context = CGBitmapContextCreate(pixels, 16, 12, 8, 64, space, kCGImageAlphaPremultipliedLast);
    CGContextDrawImage(context, CGRectMake(0, 0, 16, 12), image);
    CGContextRelease(context);
    CGColorSpaceRelease(space);
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFDataRef bytes = CFDataCreate(nullptr, data, CFIndex(size));
    if (CGImageSourceRef source = CGImageSourceCreateWithData(bytes, nullptr)) {
        CGImageRef image = CGImageSourceCreateImageAtIndex(source, 0, nullptr);
        Draw(image);
        CGImageRelease(image);
        CFRelease(source);
    }
    CFRelease(bytes);
    for (imaging::ImageFormat format : {imaging::ImageFormat::kPNG, imaging::ImageFormat::kJPEG,
                                        imaging::ImageFormat::kTIFF, imaging::ImageFormat::kBMP,
                                        imaging::ImageFormat::kGIF}) {
        imaging::RGBAImage out;
        if (imaging::DecodeImage(data, size, format, out) && (out.width == 0 || !out.pixels))
            __builtin_trap();   // success must mean a whole image
        uint32_t w, h;
        if (imaging::ReadImageSize(data, size, format, w, h) && !imaging::DimensionsAllowed(w, h))
            __builtin_trap();
    }
    return 0;
}
