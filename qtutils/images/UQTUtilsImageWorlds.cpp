/*
 * Makes new worlds out of other worlds, pictures, importers, Quartz images and files. Each maker
 * settles a size and depth, gets a world from CreateGWorld and draws into it, and the caller then
 * owns the result. Resizing and Quartz images share DrawThroughQuartz, while ScaleGWorld averages
 * the pixels itself without any drawing context. Some makers report a missing world as null and
 * others throw, so callers have to know which one they use.
 */
#include "UQTUtilsImageWorlds.h"

#include "UQTUtilsArtwork.h"
#include "UQTUtilsBMP.h"
#include "UQTUtilsCGImage.h"
#include "UQTUtilsGWorld.h"

#include "foundation/CFStringUtils.h"
#include "foundation/LException.h"
#include "qtutils/support/UQTUtilsText.h"

#include <CoreGraphics/CoreGraphics.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace UQTUtils {
namespace {

// Draws the image over the whole of the world through a Quartz context on its port.
void DrawThroughQuartz(GWorldPtr world, CGImageRef image, bool clear)
{
    // The saver puts the port back even when the throw below leaves the function.
    CGWorldSaver saver;
    SetGWorld(world, nullptr);
    CGContextRef ctx = nullptr;
    if (QDBeginCGContext(world, &ctx) != noErr || !ctx)
        ThrowLException(kNilPointerError);
    const CGRect all = CGRectMake(0, 0, GetGWorldWidth(world), GetGWorldHeight(world));
    CGContextSetRenderingIntent(ctx, kCGRenderingIntentPerceptual);
    // Clearing gives transparent parts of the image a known background instead of whatever the
    // world held.
    if (clear)
        CGContextClearRect(ctx, all);
    CGContextDrawImage(ctx, all, image);
    (void)QDEndCGContext(world, &ctx);   // the pixels are in place once the context ends
}

// Values of 8 and below are indexed depths, and those from 33 on are grey ones, the depth plus 32:
// 40 is 8-bit grey.
bool IsIndexedOrGrey(OSType format)
{
    switch (format) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 33:
    case 34:
    case 36:
    case 40: return true;
    default: return false;
    }
}

}   // namespace

// Works on whole numbers by laying both images on a common grid. Going from 3 columns to 2, the
// grid has 6: a source pixel spans 2 and a destination pixel 3, so the first destination pixel
// takes source 0 with weight 2 and source 1 with weight 1. The four bytes of a pixel are averaged
// independently, alpha like the rest. The buffers must not overlap, since source pixels are read
// again after output has been written.
void ScaleARGBPixels(const uint8_t* src, int srcWidth, int srcHeight, int srcRowBytes, uint8_t* dst, int dstWidth,
                     int dstHeight, int dstRowBytes)
{
    if (!src || !dst || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0)
        return;
    // A grid both sizes divide: lcm columns by lcm rows.
    const int64_t g = LCM(srcWidth, dstWidth), h = LCM(srcHeight, dstHeight);
    const int64_t srcCol = g / srcWidth, srcRow = h / srcHeight, dstCol = g / dstWidth, dstRow = h / dstHeight;
    for (int dy = 0; dy < dstHeight; ++dy) {
        const int64_t y0 = dy * dstRow, y1 = y0 + dstRow;
        uint8_t* out = dst + ptrdiff_t(dy) * dstRowBytes;
        for (int dx = 0; dx < dstWidth; ++dx) {
            const int64_t x0 = dx * dstCol, x1 = x0 + dstCol;
            // The sums need 64 bits: 4096 by 4096 grid cells under one pixel, times 255, already
            // exceed 32 bits.
            int64_t sum[4] = {0, 0, 0, 0}, weight = 0;
            // Each source pixel under the destination pixel, weighted by the part of it that lies inside.
            for (int64_t y = y0; y < y1;) {
                // The step ends at the edge of the source row or of the destination pixel,
                // whichever comes first, so y always advances and no cell is counted twice.
                const int64_t sy = y / srcRow, yEnd = std::min((sy + 1) * srcRow, y1);
                const uint8_t* row = src + ptrdiff_t(sy) * srcRowBytes;
                for (int64_t x = x0; x < x1;) {
                    const int64_t sx = x / srcCol, xEnd = std::min((sx + 1) * srcCol, x1);
                    const int64_t w = (yEnd - y) * (xEnd - x);
                    const uint8_t* p = row + sx * 4;
                    for (int c = 0; c < 4; ++c)
                        sum[c] += w * p[c];
                    weight += w;
                    x = xEnd;
                }
                y = yEnd;
            }
            // Adding half the weight rounds to nearest: bytes 10 and 20 with weights 2 and 1 give
            // sum 40 and weight 3, so (3 + 80) / 6 = 13. The weight is never 0, as a destination
            // pixel covers at least one cell.
            for (int c = 0; c < 4; ++c)
                out[dx * 4 + c] = uint8_t((weight + 2 * sum[c]) / (2 * weight));
        }
    }
}

GWorldPtr ScaleGWorld(GWorldPtr world, const Rect& bounds)
{
    PixMapHandle pm = GetGWorldPixMap(world);
    if (!pm || (**pm).pixelFormat != k32ARGBPixelFormat)
        return nullptr;
    // Only the size of the bounds is used; their origin is dropped.
    const int dw = bounds.right - bounds.left, dh = bounds.bottom - bounds.top;
    // The new world starts at 0: a side past SHRT_MAX has no coordinate there.
    if (dw <= 0 || dh <= 0 || dw > SHRT_MAX || dh > SHRT_MAX)
        return nullptr;
    GWorldPtr scaled = CreateGWorld(Rect{0, 0, SInt16(dh), SInt16(dw)}, 32);
    if (!scaled)
        return nullptr;
    PixMapHandle out = GetGWorldPixMap(scaled);
    ScaleARGBPixels(reinterpret_cast<const uint8_t*>(GetPixBaseAddr(pm)), GetGWorldWidth(world), GetGWorldHeight(world),
                    int(GetPixRowBytes(pm)), reinterpret_cast<uint8_t*>(GetPixBaseAddr(out)), dw, dh,
                    int(GetPixRowBytes(out)));
    return scaled;
}

GWorldPtr ResizeGWorld(GWorldPtr world, const Rect& bounds, bool keepAlpha)
{
    PixMapHandle pm = GetGWorldPixMap(world);
    if (!pm)
        ThrowLException(-50);
    const OSType format = (**pm).pixelFormat;
    int depth = 32;
    if (IsIndexedOrGrey(format)) {
        const CTabHandle t = (**pm).pmTable;
        // The table handle is checked before its seed is read; without a usable table the world is
        // treated as indexed. Depth 40 makes CreateGWorld choose an 8-bit grey table.
        depth = t && IsHandleValid(reinterpret_cast<Handle>(t)) && (*t)->ctSeed > 32 ? 40 : 8;
        keepAlpha = false;
    } else if (format == k16BE555PixelFormat) {
        depth = 16;
        keepAlpha = false;
    } else if (format == k24RGBPixelFormat) {
        keepAlpha = false;
    }
    const AspectImage image = CreateCGImageFromGWorld(world, keepAlpha);
    if (image.IsEmpty())
        ThrowLException(kAssertionError);
    const int w = bounds.right - bounds.left, h = bounds.bottom - bounds.top;
    const bool fits = w > 0 && h > 0 && w <= SHRT_MAX && h <= SHRT_MAX;   // from 0, as above
    // A size that does not fit takes the same path as a failed creation and ends in the same
    // exception.
    CGWorldOwner resized(fits ? CreateGWorld(Rect{0, 0, SInt16(h), SInt16(w)}, depth) : nullptr);
    if (!resized.Get())
        ThrowLException(kNilPointerError);
    // No clearing is needed, because CreateGWorld has just cleared or erased the world.
    DrawThroughQuartz(resized.Get(), image.GetImage(), false);
    return resized.Release();
}

GWorldPtr CreateGWorldFromPicture(PicHandle picture, int depth, const Rect* bounds)
{
    Rect r{};
    if (bounds)
        r = *bounds;
    else if (picture)
        QDGetPictureBounds(picture, &r);
    // The world keeps the origin of the rectangle, so the same rectangle serves as the drawing
    // destination below, and the picture is scaled when it differs from its frame.
    GWorldPtr world = CreateGWorld(r, depth);
    if (!world)
        return nullptr;
    CGWorldSaver saver;
    SetGWorld(world, nullptr);
    if (picture)
        DrawPicture(picture, &r);   // a picture drawn nowhere leaves the world erased
    return world;
}

GWorldPtr CreateGWorldFromGraphicsImporter(GraphicsImportComponent importer)
{
    Rect natural{};
    if (!importer || GraphicsImportGetNaturalBounds(importer, &natural) != noErr)
        return nullptr;
    CGWorldOwner world(CreateGWorld(natural, 32));
    if (!world.Get())
        return nullptr;
    // The importer gets its old world back before this function returns, whether or not the
    // drawing worked, so it does not keep pointing at a world that is disposed of here or later by
    // the caller.
    CGrafPtr oldPort = nullptr;
    GDHandle oldDevice = nullptr;
    (void)GraphicsImportGetGWorld(importer, &oldPort, &oldDevice);   // none: it gets null back
    OSErr err = OSErr(GraphicsImportSetGWorld(importer, world.Get(), nullptr));
    if (err == noErr)
        err = OSErr(GraphicsImportDraw(importer));
    (void)GraphicsImportSetGWorld(importer, oldPort, oldDevice);
    return err == noErr ? world.Release() : nullptr;
}

GWorldPtr CreateGWorldFromCGImage(const AspectImage& image, const Rect* bounds)
{
    if (image.IsEmpty())
        return nullptr;
    Rect r{};
    if (bounds) {
        r = *bounds;
    } else {
        const uint32_t w = image.GetSquarePixelWidth(), h = image.GetHeight();
        // Tested while still unsigned: a width of 40000 cast to SInt16 would become -25536.
        if (w > uint32_t(SHRT_MAX) || h > uint32_t(SHRT_MAX))
            ThrowLException(kNilPointerError);
        r = Rect{0, 0, SInt16(h), SInt16(w)};
    }
    CGWorldOwner world(CreateGWorld(r, int(CGImageGetBitsPerPixel(image.GetImage()))));
    if (!world.Get())
        ThrowLException(kNilPointerError);
    DrawThroughQuartz(world.Get(), image.GetImage(), true);
    return world.Release();
}

GWorldPtr CreateGWorldFromImageFile(const TFSSpec& file)
{
    if (!IsImageFileName(file))
        return nullptr;
    // A BMP file that ReadBMPFile gives up on is not a failure yet; it falls through to the
    // importer.
    if (CFStringEndsWithNoCase(file.GetName(), TCFString(".bmp")))
        if (GWorldPtr bmp = ReadBMPFile(file))
            return bmp;
    GraphicsImportComponent importer = nullptr;
    if (OpenGraphicsImporter(file, importer) != noErr || !importer)
        return nullptr;
    Rect source{};
    GWorldPtr result = nullptr;
    if (GraphicsImportGetSourceRect(importer, &source) == noErr) {
        CGWorldOwner world(CreateGWorld(source, 32));
        if (world.Get() && GraphicsImportSetGWorld(importer, world.Get(), nullptr) == noErr &&
            GraphicsImportDraw(importer) == noErr)
            result = world.Release();
    }
    (void)CloseComponent(importer);   // the world is drawn
    return result;
}

}   // namespace UQTUtils
