#pragma once
// The objects behind the Quartz and ImageIO references, and the pixel layouts they share.

#include <CoreGraphics/CoreGraphics.h>
#include <ImageIO/ImageIO.h>

#include "platform/corefoundation/CFInternal.h"
#include "platform/imaging/StillImages.h"

#include <cstdio>
#include <string>
#include <vector>

namespace imaging {

enum : CFTypeID {
    kTypeColorSpace = 130,
    kTypeDataProvider = 131,
    kTypeImage = 132,
    kTypeContext = 133,
    kTypeImageSource = 134,
    kTypeImageDestination = 135,
};

// Where each component of a pixel sits, read from an image's or context's parameters.
struct PixelLayout {
    enum Kind { kBytes, kWord16, kIndexed8 } kind = kBytes;
    size_t bytesPerPixel = 4;
    int red = 0, green = 1, blue = 2, alpha = 3;   // byte offsets; alpha -1 when there is none
    bool premultiplied = false;
    bool skipByte = false;        // 32-bit pixels whose fourth byte is unused
    bool littleEndian16 = false;  // kWord16 only
    const uint8_t* palette = nullptr;   // kIndexed8: 3 bytes an entry
    size_t paletteCount = 0;
};

// False for a layout this layer does not handle.
bool LayoutFor(size_t bitsPerComponent, size_t bitsPerPixel, CGBitmapInfo info, CGColorSpaceRef space,
               PixelLayout& layout);
// Converts width pixels of a row to R G B A bytes, colour premultiplied (or straight) by alpha.
void ReadRowPremultiplied(const PixelLayout& layout, const uint8_t* row, size_t width, uint8_t* out);
void ReadRowStraight(const PixelLayout& layout, const uint8_t* row, size_t width, uint8_t* out);

// Rows of an image as straight RGBA, for the encoders and the PDF writer. False when the image's layout
// cannot be read.
bool ImageToStraightRGBA(CGImageRef image, std::vector<uint8_t>& out, bool* hasAlpha);

// A file written beside its final path and renamed over it when complete.
bool WriteFileAtomically(const std::string& path, const uint8_t* data, size_t size);
// The file-system path of a file URL; empty when there is none.
std::string PathOfURL(CFURLRef url);

}   // namespace imaging

struct CGColorSpace : cf::CFObject {
    CGColorSpace() : CFObject(imaging::kTypeColorSpace) {}
    CGColorSpaceModel model = kCGColorSpaceModelRGB;
    std::vector<uint8_t> table;   // indexed: 3 bytes an entry
};

struct CGDataProvider : cf::CFObject {
    CGDataProvider() : CFObject(imaging::kTypeDataProvider) {}
    ~CGDataProvider() override;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    std::unique_ptr<uint8_t[]> owned;
    CFDataRef data = nullptr;
    void* info = nullptr;
    CGDataProviderReleaseDataCallback release = nullptr;
};

struct CGImage : cf::CFObject {
    CGImage() : CFObject(imaging::kTypeImage) {}
    ~CGImage() override;
    size_t width = 0, height = 0, bitsPerComponent = 8, bitsPerPixel = 32, bytesPerRow = 0;
    CGBitmapInfo bitmapInfo = 0;
    CGColorSpaceRef space = nullptr;
    CGDataProviderRef provider = nullptr;
    bool interpolate = true;
    CGColorRenderingIntent intent = kCGRenderingIntentDefault;
    imaging::PixelLayout layout;
};

namespace imaging {
// An image that owns the decoded pixels, RGBA with alpha last.
CGImageRef MakeImage(RGBAImage&& decoded, bool interpolate, CGColorRenderingIntent intent);
}   // namespace imaging

struct CGContext : cf::CFObject {
    CGContext() : CFObject(imaging::kTypeContext) {}
    virtual void FillRect(CGRect rect) = 0;
    virtual void ClearRect(CGRect rect) = 0;
    virtual void DrawImage(CGRect rect, const CGImage& image) = 0;
    virtual void BeginPage(const CGRect*) {}
    virtual void EndPage() {}

    CGFloat fill[4] = {0, 0, 0, 1};   // straight RGBA 0..1
    CGColorRenderingIntent intent = kCGRenderingIntentDefault;
    CGInterpolationQuality interpolation = kCGInterpolationDefault;
};

namespace imaging {
// The PDF writer behind CGPDFContextCreateWithURL; null when the file cannot be created.
CGContext* MakePDFContext(const std::string& path, const CGRect* mediaBox);
void ClosePDFContext(CGContext* context);
}   // namespace imaging
