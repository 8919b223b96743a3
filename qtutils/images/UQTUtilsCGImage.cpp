/*
 * Makes Quartz images from worlds, raw pixel buffers, PNG and JPEG data, files, importers and
 * pictures. Sources without a Quartz decoder are drawn into a 32-bit world, and
 * CreateCGImageFromGWorld turns that into an image. Pixels from worlds and buffers are copied or
 * converted into memory from CallocOrThrow, which then belongs to the image's data provider and is
 * freed with it. Layout checks come before that allocation, because a throw between the two would
 * lose the buffer.
 */
#include "UQTUtilsCGImage.h"

#include "UQTUtilsGWorld.h"
#include "UQTUtilsImageWorlds.h"

#include "foundation/CFStringUtils.h"
#include "foundation/LException.h"
#include "foundation/TCFString.h"
#include "parsers/video/PixelConversion.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <CoreGraphics/CoreGraphics.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace UQTUtils {
namespace {

constexpr size_t kSpareBytes = 4096;
// What a graphics world of our own memory holds.
constexpr size_t kMaxPicturePixels = size_t(8192) * 8192;

// Release callback of the data providers. It uses free(), so the buffers given to it must come
// from the C allocator.
void FreeData(void*, const void* data, size_t) { std::free(const_cast<void*>(data)); }

// Releases a colour space on every path out.
struct Space {
    explicit Space(CGColorSpaceRef s) : space(s) {}
    ~Space()
    {
        if (space)
            CGColorSpaceRelease(space);
    }
    // A copy would release the same colour space twice.
    Space(const Space&) = delete;
    Space& operator=(const Space&) = delete;
    CGColorSpaceRef space;
};

// An image over a buffer of CallocOrThrow, which its provider frees; throws 'nilP' (the buffer freed).
CGImageRef ImageOver(void* buffer, size_t bytes, size_t width, size_t height, size_t bpc, size_t bpp, size_t rowBytes,
                     CGColorSpaceRef space, CGBitmapInfo info)
{
    // Once the provider exists it owns the buffer, and its last release calls FreeData. Only the
    // branch without a provider frees by hand.
    CGDataProviderRef provider = CGDataProviderCreateWithData(nullptr, buffer, bytes, FreeData);
    if (!provider) {
        std::free(buffer);
        ThrowLException(kNilPointerError);
    }
    // A missing colour space takes the same path as a failed image, so callers may pass the result
    // of a create call unchecked.
    CGImageRef image = space ? CGImageCreate(width, height, bpc, bpp, rowBytes, space, info, provider, nullptr, true,
                                             kCGRenderingIntentPerceptual)
                             : nullptr;
    // The image keeps its own reference to the provider. If no image was made, this release is the
    // last one and frees the buffer.
    CGDataProviderRelease(provider);
    if (!image)
        ThrowLException(kNilPointerError);
    return image;
}

// The image retains the colour space, so the local reference can go on return.
CGImageRef ImageOverRGB(void* buffer, size_t bytes, size_t width, size_t height, size_t bpc, size_t bpp,
                        size_t rowBytes, CGBitmapInfo info)
{
    const Space rgb(CGColorSpaceCreateDeviceRGB());
    return ImageOver(buffer, bytes, width, height, bpc, bpp, rowBytes, rgb.space, info);
}

bool IsIndexed8(OSType format) { return format == k8IndexedPixelFormat || format == k8IndexedGrayPixelFormat; }

bool EndsWith(const TCFString& name, const char* suffix) { return CFStringEndsWithNoCase(name, TCFString(suffix)); }

}   // namespace

void* CallocOrThrow(size_t count, size_t size)
{
    // Dividing instead of multiplying finds a product that would wrap.
    if (size != 0 && count > SIZE_MAX / size)
        ThrowLException(kNilPointerError);
    // Zero counts become one byte, because calloc may return null for an empty request and that
    // would look like a failure.
    void* p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p)
        ThrowLException(kNilPointerError);
    return p;
}

// Byte 0 is the alpha of a big-endian ARGB pixel. The scan stops at the first difference; a
// picture of one pixel never varies.
bool HasVaryingAlpha(const void* pixels, int width, int height, int rowBytes)
{
    if (!pixels || width <= 0 || height <= 0)
        return false;
    const uint8_t* base = static_cast<const uint8_t*>(pixels);
    const uint8_t first = base[0];
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = base + ptrdiff_t(y) * rowBytes;
        for (int x = 0; x < width; ++x)
            if (row[x * 4] != first)
                return true;
    }
    return false;
}

// The pixel format chooses the branch, and the other fields of the map must agree with it before
// the bytes are described to Quartz. The image holds a copy, so the world may change or be
// disposed of afterwards.
AspectImage CreateCGImageFromGWorld(GWorldPtr world, bool keepAlpha)
{
    PixMapHandle pm = GetGWorldPixMap(world);
    if (!pm)
        ThrowLException(-50);
    LockPixels(pm);
    // The record is copied out of its handle, so its fields stay put if the block moves. The row
    // bytes come from the accessor because the field in the record also carries flag bits.
    const PixMap m = **pm;
    const size_t width = size_t(std::max(0, m.bounds.right - m.bounds.left));
    const size_t height = size_t(std::max(0, m.bounds.bottom - m.bounds.top));
    const size_t rowBytes = size_t(GetPixRowBytes(pm));
    const uint8_t* base = reinterpret_cast<const uint8_t*>(GetPixBaseAddr(pm));
    if (!width || !height || !base)
        ThrowLException(-50);
    if (m.pixelFormat == k2vuyPixelFormat) {
        if (m.pixelSize != 16)
            ThrowLException(-50);
        // Two bytes per pixel become four, so the output row is twice the source row: 1280 bytes
        // give 2560.
        const size_t outRow = 2 * rowBytes, bytes = outRow * height;
        uint8_t* out = static_cast<uint8_t*>(CallocOrThrow(bytes, 1));
        Convert2vuyToARGB(base, out, int32_t(width), int32_t(height), int32_t(rowBytes), int32_t(outRow));
        return AspectImage(ImageOverRGB(out, bytes, width, height, 8, 32, outRow, kCGImageAlphaNoneSkipFirst));
    }
    const size_t bytes = rowBytes * height;
    // Call this only after the checks of a branch have passed. The result must go straight to
    // ImageOver, which takes charge of it even on failure.
    auto copyPixels = [&] {
        uint8_t* out = static_cast<uint8_t*>(CallocOrThrow(bytes, 1));
        std::memcpy(out, base, bytes);
        return out;
    };
    if (IsIndexed8(m.pixelFormat)) {
        CTabHandle t = m.pmTable;
        // ctSize is the index of the last entry, not a count. The table needs 8 bytes of header
        // and 8 per entry: for ctSize 255 that is 2056 bytes.
        if (m.pixelSize != 8 || m.pixelType != 0 || m.cmpCount != 1 || m.cmpSize != 8 || !t ||
            !IsHandleValid(reinterpret_cast<Handle>(t)) || (*t)->ctSize < 0 ||
            GetHandleSize(reinterpret_cast<Handle>(t)) < Size(8 + 8 * (SInt32((*t)->ctSize) + 1)))
            ThrowLException(-50);
        // An 8-bit pixel cannot reach past entry 255, so longer tables are cut there.
        const size_t last = size_t(std::min<int>((*t)->ctSize, 255));
        std::vector<unsigned char> table(3 * (last + 1));
        for (size_t i = 0; i <= last; ++i) {
            const RGBColor& c = (*t)->ctTable[i].rgb;
            // Rounds 16 bits to 8, since 65535 / 255 is 257: 65535 gives 255 and 0x8080 gives 128.
            table[3 * i] = (unsigned char)((unsigned(c.red) + 128) / 257);
            table[3 * i + 1] = (unsigned char)((unsigned(c.green) + 128) / 257);
            table[3 * i + 2] = (unsigned char)((unsigned(c.blue) + 128) / 257);
        }
        const Space rgb(CGColorSpaceCreateDeviceRGB());
        // Without an RGB space there is no indexed one either, so the single test below covers
        // both.
        const Space indexed(rgb.space ? CGColorSpaceCreateIndexed(rgb.space, last, table.data()) : nullptr);
        if (!indexed.space)
            ThrowLException(kNilPointerError);
        // Copied only now, because the throw above would otherwise leak the buffer.
        uint8_t* out = copyPixels();
        return AspectImage(ImageOver(out, bytes, width, height, 8, 8, rowBytes, indexed.space, kCGImageAlphaNone));
    }
    switch (m.pixelFormat) {
    case k16BE555PixelFormat:
        if (m.pixelSize != 16 || m.pixelType != 16 || m.cmpCount != 3 || m.cmpSize != 5)
            ThrowLException(-50);
        return AspectImage(ImageOverRGB(copyPixels(), bytes, width, height, 5, 16, rowBytes, kCGImageAlphaNone));
    case k24RGBPixelFormat:
        if (m.pixelSize != 24 || m.pixelType != 16 || m.cmpCount != 3 || m.cmpSize != 8)
            ThrowLException(-50);
        return AspectImage(ImageOverRGB(copyPixels(), bytes, width, height, 8, 24, rowBytes, kCGImageAlphaNone));
    case k32ARGBPixelFormat: {
        if (m.pixelSize != 32 || m.pixelType != 16 || m.cmpSize != 8 || (m.cmpCount != 3 && m.cmpCount != 4))
            ThrowLException(-50);
        // An alpha that is the same everywhere is ignored. A world whose alpha bytes are all 0
        // would otherwise give an invisible image.
        const bool alpha =
            keepAlpha && m.cmpCount == 4 && HasVaryingAlpha(base, int(width), int(height), int(rowBytes));
        return AspectImage(ImageOverRGB(copyPixels(), bytes, width, height, 8, 32, rowBytes,
                                        alpha ? kCGImageAlphaFirst : kCGImageAlphaNoneSkipFirst));
    }
    default: ThrowLException(-50);
    }
}

// Unusable arguments and unknown formats give an empty image, while a failed allocation throws.
// The pixels are copied or converted, so the caller's buffer is needed only during the call.
AspectImage CreateCGImageFromPixels(const void* pixels, OSType format, int width, int height, int rowBytes,
                                    double pixelAspectRatio)
{
    if (!pixels || width <= 0 || height <= 0 || rowBytes <= 0)
        return AspectImage();
    const uint8_t* in = static_cast<const uint8_t*>(pixels);
    const size_t h = size_t(height);
    if (format == k32ARGBPixelFormat) {
        // Division keeps the test from overflowing: a width of 640 needs at least 2560 row bytes.
        if (rowBytes / 4 < width)
            return AspectImage();
        const size_t bytes = size_t(rowBytes) * h;
        uint8_t* out = static_cast<uint8_t*>(CallocOrThrow(bytes + kSpareBytes, 1));
        std::memcpy(out, in, bytes);
        return AspectImage(ImageOverRGB(out, bytes + kSpareBytes, size_t(width), h, 8, 32, size_t(rowBytes),
                                        kCGImageAlphaNoneSkipFirst),
                           pixelAspectRatio);
    }
    if (format == k2vuyPixelFormat) {
        // The upper limit keeps the doubled row within the int32_t that the converter takes.
        if (rowBytes / 2 < width || rowBytes > INT_MAX / 2)
            return AspectImage();
        const size_t outRow = 2 * size_t(rowBytes), bytes = outRow * h;
        uint8_t* out = static_cast<uint8_t*>(CallocOrThrow(bytes + kSpareBytes, 1));
        Convert2vuyToARGB(in, out, width, height, rowBytes, int32_t(outRow));
        return AspectImage(
            ImageOverRGB(out, bytes + kSpareBytes, size_t(width), h, 8, 32, outRow, kCGImageAlphaNoneSkipFirst),
            pixelAspectRatio);
    }
    if (format == FourCC("y420")) {
        // Here an output row is four times rowBytes, hence the limit of INT_MAX / 4.
        if (rowBytes < width || rowBytes > INT_MAX / 4)
            return AspectImage();
        const uint8_t* y = in + LoadBE32(in);
        const uint8_t* cb = in + LoadBE32(in + 8);
        const uint8_t* cr = in + LoadBE32(in + 16);
        const int32_t yStride = int32_t(LoadBE32(in + 4)), cbStride = int32_t(LoadBE32(in + 12)),
                      crStride = int32_t(LoadBE32(in + 20));
        // The output row follows from the rowBytes argument, not from the plane strides in the
        // header: 720 gives 2880.
        const size_t outRow = 4 * size_t(rowBytes), bytes = outRow * h;
        uint8_t* out = static_cast<uint8_t*>(CallocOrThrow(bytes + kSpareBytes, 1));
        ConvertYUV420ToARGB(y, cb, cr, out, width, height, yStride, cbStride, crStride, int32_t(outRow));
        return AspectImage(
            ImageOverRGB(out, bytes + kSpareBytes, size_t(width), h, 8, 32, outRow, kCGImageAlphaNoneSkipFirst),
            pixelAspectRatio);
    }
    return AspectImage();
}

AspectImage CreateCGImageFromPNGData(const void* bytes, size_t count)
{
    if (!bytes || !count)
        return AspectImage();
    // With no release callback the bytes stay the caller's, and the provider only points at them.
    CGDataProviderRef provider = CGDataProviderCreateWithData(nullptr, bytes, count, nullptr);
    if (!provider)
        return AspectImage();
    CGImageRef image = CGImageCreateWithPNGDataProvider(provider, nullptr, true, kCGRenderingIntentPerceptual);
    CGDataProviderRelease(provider);
    return AspectImage(image);
}

AspectImage CreateCGImageFromJPEGData(const void* bytes, size_t count)
{
    if (!bytes || !count)
        return AspectImage();
    // As for PNG, the provider refers to the caller's bytes and will not free them.
    CGDataProviderRef provider = CGDataProviderCreateWithData(nullptr, bytes, count, nullptr);
    if (!provider)
        return AspectImage();
    CGImageRef image = CGImageCreateWithJPEGDataProvider(provider, nullptr, true, kCGRenderingIntentPerceptual);
    CGDataProviderRelease(provider);
    return AspectImage(image);
}

AspectImage CreateCGImageFromFile(const TFSSpec& file)
{
    if (!file.Exists())
        return AspectImage();
    const TCFString name = file.GetName();
    const OSType type = file.GetFileType();
    // JPEG is tested first and wins a conflict: a file named ".png" with the Finder type 'JPEG'
    // goes to the JPEG decoder.
    const bool jpeg = EndsWith(name, ".jpg") || EndsWith(name, ".jpeg") || type == FourCC("JPEG");
    const bool png = !jpeg && (EndsWith(name, ".png") || type == FourCC("PNGf"));
    if (!jpeg && !png)
        return AspectImage();
    const TCFString path = file.CopyPath();
    const TCFType<CFURLRef> url(CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, false));
    if (!url.Get())
        return AspectImage();
    CGDataProviderRef provider = CGDataProviderCreateWithURL(url.Get());
    if (!provider)
        return AspectImage();
    CGImageRef image = jpeg ? CGImageCreateWithJPEGDataProvider(provider, nullptr, true, kCGRenderingIntentPerceptual)
                            : CGImageCreateWithPNGDataProvider(provider, nullptr, true, kCGRenderingIntentPerceptual);
    CGDataProviderRelease(provider);
    return AspectImage(image);
}

AspectImage CreateCGImageFromImageFile(const TFSSpec& file)
{
    AspectImage image = CreateCGImageFromFile(file);
    if (!image.IsEmpty())
        return image;
    // Reached for files that are neither JPEG nor PNG, and also for those that Quartz could not
    // decode.
    CGWorldOwner world(CreateGWorldFromImageFile(file));
    if (!world.Get())
        return AspectImage();
    return CreateCGImageFromGWorld(world.Get(), true);
}

// The importer's picture is drawn into a temporary world and copied from there, so the image does
// not depend on the importer.
AspectImage CreateCGImageFromGraphicsImporter(GraphicsImportComponent importer, bool keepAlpha)
{
    CGWorldOwner world(CreateGWorldFromGraphicsImporter(importer));
    if (!world.Get())
        return AspectImage();
    return CreateCGImageFromGWorld(world.Get(), keepAlpha);
}

// Draws into a buffer of its own rather than one that QuickTime allocates, so that the pixels can
// be inspected and refilled between two drawings. Bad handles and empty frames give an empty
// image; a frame that is too large, or a world that cannot be made, throws.
AspectImage CreateCGImageFromPicture(PicHandle picture, bool keepAlpha)
{
    Handle h = reinterpret_cast<Handle>(picture);
    // The handle must hold the whole fixed record before the frame in it is read.
    if (!picture || !IsHandleValid(h) || GetHandleSize(h) < Size(sizeof(Picture)))
        return AspectImage();
    Rect frame{};
    QDGetPictureBounds(picture, &frame);
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    if (width <= 0 || height <= 0)
        return AspectImage();
    // The frame is the picture's own word, up to 65535 x 65535: no more pixels than a graphics world holds.
    size_t bytes = 0;
    // Rows are rounded up to 16 pixels: a width of 100 becomes 112 pixels, or 448 bytes.
    const size_t rowBytes = size_t((width + 15) & ~15) * 4;
    // The limit is 67108864 pixels, so a frame of 65535 x 1024 passes and one of 65535 x 65535
    // does not.
    if (size_t(width) > kMaxPicturePixels / size_t(height) || __builtin_mul_overflow(rowBytes, size_t(height), &bytes))
        ThrowLException(kNilPointerError);
    uint8_t* buffer = static_cast<uint8_t*>(CallocOrThrow(bytes + kSpareBytes, 1));
    GWorldPtr made = nullptr;
    if (QTNewGWorldFromPtr(&made, k32ARGBPixelFormat, &frame, nullptr, nullptr, 0, buffer, SInt32(rowBytes)) != noErr ||
        !made) {
        std::free(buffer);
        ThrowLException(kNilPointerError);
    }
    // Covers every way out from here on, including a throw from the vector below or from the final
    // conversion.
    struct Owned {
        GWorldPtr world;
        uint8_t* buffer;
        ~Owned()
        {
            DisposeGWorld(world);   // before the pixels it draws on
            std::free(buffer);
        }
    } owned{made, buffer};
    {
        // The saver's block ends before the conversion, so the previous port is current again
        // before this world is disposed of.
        CGWorldSaver saver;
        SetGWorld(made, nullptr);
        DrawPicture(picture, &frame);
        // A drawing whose alpha already varies is kept as it is. The second drawing happens only
        // when the first gives no usable alpha.
        if (keepAlpha && !HasVaryingAlpha(buffer, width, height, int(rowBytes))) {
            // What the picture leaves untouched shows black over black and white over white.
            const std::vector<uint8_t> first(buffer, buffer + bytes);
            std::memset(buffer, 0xFF, bytes);
            DrawPicture(picture, &frame);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const size_t at = size_t(y) * rowBytes + size_t(x) * 4;
                    // An untouched pixel reads 0, 0, 0 in the first drawing and 255, 255, 255 in
                    // the second. One drawn black reads 0 both times, one drawn white 255 both
                    // times, so neither is cleared.
                    const bool black = (first[at + 1] | first[at + 2] | first[at + 3]) == 0;
                    const bool white = (buffer[at + 1] & buffer[at + 2] & buffer[at + 3]) == 0xFF;
                    if (black && white)
                        std::memset(buffer + at, 0, 4);
                }
        }
    }
    // The pixels are copied here, before the destructor of owned frees them.
    return CreateCGImageFromGWorld(made, keepAlpha);
}

// The resized world is only a stage on the way: its pixels are copied into the image before it
// goes out of scope.
AspectImage ResizeGWorldToCGImage(GWorldPtr world, const Rect& bounds, bool keepAlpha)
{
    CGWorldOwner resized(ResizeGWorld(world, bounds, keepAlpha));
    return CreateCGImageFromGWorld(resized.Get(), keepAlpha);
}

// Errors come back as codes, so the exception of CallocOrThrow is caught inside. The caller's
// image is not changed until the new one exists.
OSStatus NormalizeImageAspect(AspectImage& image)
{
    if (image.IsEmpty())
        return -50;
    const size_t width = image.GetSquarePixelWidth(), height = image.GetHeight();
    // Guards width * 4; CallocOrThrow then guards the product with the height.
    if (!width || !height || width > SIZE_MAX / 4)
        return -108;
    void* buffer = nullptr;
    try {
        buffer = CallocOrThrow(width * 4, height);
    } catch (const LException&) {
        return -108;
    }
    const Space rgb(CGColorSpaceCreateDeviceRGB());
    // Quartz bitmap contexts with alpha work only on premultiplied colours.
    CGContextRef ctx =
        CGBitmapContextCreate(buffer, width, height, 8, width * 4, rgb.space, kCGImageAlphaPremultipliedFirst);
    if (!ctx) {
        std::free(buffer);
        return -108;
    }
    CGContextClearRect(ctx, CGRectMake(0, 0, CGFloat(width), CGFloat(height)));
    // Filling the whole rectangle does the stretching: the width changes to the square-pixel width
    // and the height stays.
    CGContextDrawImage(ctx, CGRectMake(0, 0, CGFloat(width), CGFloat(height)), image.GetImage());
    // The context does not own the buffer it was given, so the pixels survive this release and
    // pass to the provider below.
    CGContextRelease(ctx);
    // The bytes are premultiplied, and the new image says so.
    CGDataProviderRef provider = CGDataProviderCreateWithData(nullptr, buffer, width * 4 * height, FreeData);
    if (!provider) {
        std::free(buffer);
        return -108;
    }
    CGImageRef square = CGImageCreate(width, height, 8, 32, width * 4, rgb.space, kCGImageAlphaPremultipliedFirst,
                                      provider, nullptr, true, kCGRenderingIntentPerceptual);
    // If no image was made, this frees the buffer as well.
    CGDataProviderRelease(provider);
    if (!square)
        return -108;
    image.SetImage(square);
    image.SetPixelAspectRatio(1.0);
    return noErr;
}

}   // namespace UQTUtils
