// Colour spaces, data providers and images, and the pixel layouts the rasteriser and encoders read.
#include "platform/imaging/ImagingInternal.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Implements the reference-counted colour spaces, data providers and images, plus the conversion
// of their pixels to RGBA rows. LayoutFor translates a bitmap description into byte offsets once,
// at creation, and ReadRow then follows that layout without looking at the flags again. An image
// retains its provider and colour space, and CGImageCreate checks that the provider holds enough
// bytes, so the row readers do no bounds checks on the source. Encoded pictures are decoded to
// RGBAImage first and become ordinary images through MakeImage. Helpers for file paths and for
// replacing a file in one step are here too.
const CGRect CGRectZero = {{0, 0}, {0, 0}};

// Turns negative sizes into positive ones over the same area: x 10 with width -4 becomes x 6 with
// width 4.
CGRect CGRectStandardize(CGRect r)
{
    if (r.size.width < 0) {
        r.origin.x += r.size.width;
        r.size.width = -r.size.width;
    }
    if (r.size.height < 0) {
        r.origin.y += r.size.height;
        r.size.height = -r.size.height;
    }
    return r;
}

// Negative sizes do not count as empty, since they still describe an area once standardised.
bool CGRectIsEmpty(CGRect r) { return !(r.size.width != 0 && r.size.height != 0); }

namespace imaging {
namespace {

const CGColorSpace* Space(CGColorSpaceRef s) { return cf::As<CGColorSpace>(s, kTypeColorSpace); }
CGDataProvider* Provider(CGDataProviderRef p)
{
    return const_cast<CGDataProvider*>(cf::As<CGDataProvider>(p, kTypeDataProvider));
}
const CGImage* Image(CGImageRef i) { return cf::As<CGImage>(i, kTypeImage); }

}   // namespace

// Accepts 8-bit indexed, 16-bit with 5 bits per channel, 24-bit and 32-bit pixels, and returns
// false for other combinations. l is reset once the colour space and the float flag have passed,
// so its contents mean nothing after a failure.
bool LayoutFor(size_t bpc, size_t bpp, CGBitmapInfo info, CGColorSpaceRef spaceRef, PixelLayout& l)
{
    const CGColorSpace* space = Space(spaceRef);
    if (!space || (info & kCGBitmapFloatComponents))
        return false;
    l = PixelLayout();
    const uint32_t alpha = info & kCGBitmapAlphaInfoMask;
    const uint32_t order = info & kCGBitmapByteOrderMask;
    if (space->model == kCGColorSpaceModelIndexed) {
        if (bpc != 8 || bpp != 8 || alpha != kCGImageAlphaNone)
            return false;
        l.kind = PixelLayout::kIndexed8;
        l.bytesPerPixel = 1;
        l.alpha = -1;
        // Borrowed from the colour space, which must live as long as the layout is used. The table
        // has 3 bytes per entry.
        l.palette = space->table.data();
        l.paletteCount = space->table.size() / 3;
        return true;
    }
    if (bpc == 5 && bpp == 16) {
        if (alpha != kCGImageAlphaNoneSkipFirst && alpha != kCGImageAlphaNone)
            return false;
        if (order != kCGBitmapByteOrderDefault && order != kCGBitmapByteOrder16Big &&
            order != kCGBitmapByteOrder16Little)
            return false;
        l.kind = PixelLayout::kWord16;
        l.bytesPerPixel = 2;
        l.alpha = -1;
        // The default order is treated as big-endian.
        l.littleEndian16 = order == kCGBitmapByteOrder16Little;
        return true;
    }
    if (bpc != 8)
        return false;
    if (bpp == 24) {
        if (alpha != kCGImageAlphaNone || (order != kCGBitmapByteOrderDefault))
            return false;
        // The offsets for red, green and blue keep the defaults of PixelLayout, as just the pixel
        // size and the missing alpha differ.
        l.bytesPerPixel = 3;
        l.alpha = -1;
        return true;
    }
    if (bpp != 32 || alpha == kCGImageAlphaNone || alpha == kCGImageAlphaOnly)
        return false;
    if (order != kCGBitmapByteOrderDefault && order != kCGBitmapByteOrder32Big && order != kCGBitmapByteOrder32Little)
        return false;
    const bool first = alpha == kCGImageAlphaPremultipliedFirst || alpha == kCGImageAlphaFirst ||
                       alpha == kCGImageAlphaNoneSkipFirst;
    // Offsets in big-endian word order, mirrored for little-endian words.
    int a = first ? 0 : 3, r = first ? 1 : 0, g = first ? 2 : 1, b = first ? 3 : 2;
    // Alpha first gives a 0, r 1, g 2, b 3; mirrored, that is a 3, r 2, g 1, b 0, so blue comes
    // first in memory.
    if (order == kCGBitmapByteOrder32Little)
        a = 3 - a, r = 3 - r, g = 3 - g, b = 3 - b;
    l.red = r, l.green = g, l.blue = b;
    l.skipByte = alpha == kCGImageAlphaNoneSkipFirst || alpha == kCGImageAlphaNoneSkipLast;
    l.alpha = l.skipByte ? -1 : a;
    l.premultiplied = alpha == kCGImageAlphaPremultipliedFirst || alpha == kCGImageAlphaPremultipliedLast;
    // The skipped byte's offset is kept in a negative-free form for writers.
    if (l.skipByte)
        l.alpha = -1 - a;
    return true;
}

namespace {

// Writes width pixels as 4 bytes R, G, B, A whatever the source layout. kPremultiply selects the
// form of the output; colours are converted only where the source has alpha in the other form.
template <bool kPremultiply> void ReadRow(const PixelLayout& l, const uint8_t* src, size_t width, uint8_t* out)
{
    switch (l.kind) {
    case PixelLayout::kIndexed8:
        for (size_t x = 0; x < width; ++x, out += 4) {
            const size_t i = src[x];
            // Index bytes can exceed the palette, since CGColorSpaceCreateIndexed accepts short
            // tables. Such pixels become opaque black instead of reading past the table.
            if (i < l.paletteCount)
                std::memcpy(out, l.palette + 3 * i, 3);
            else
                out[0] = out[1] = out[2] = 0;
            out[3] = 255;
        }
        return;
    case PixelLayout::kWord16:
        for (size_t x = 0; x < width; ++x, out += 4) {
            const uint8_t* p = src + 2 * x;
            // Bytes 0x7C 0x00 in big-endian order form 0x7C00, which is red 31 with green and blue
            // 0.
            const unsigned v = l.littleEndian16 ? (p[0] | p[1] << 8) : (p[0] << 8 | p[1]);
            const unsigned c[3] = {(v >> 10) & 31, (v >> 5) & 31, v & 31};
            for (int k = 0; k < 3; ++k)
                out[k] = uint8_t(c[k] << 3 | c[k] >> 2);
            out[3] = 255;
        }
        return;
    case PixelLayout::kBytes:
        break;
    }
    const size_t step = l.bytesPerPixel;
    // Covers both a missing alpha and a skipped byte, whose value is ignored.
    if (l.alpha < 0) {
        for (size_t x = 0; x < width; ++x, src += step, out += 4) {
            out[0] = src[l.red];
            out[1] = src[l.green];
            out[2] = src[l.blue];
            out[3] = 255;
        }
        return;
    }
    for (size_t x = 0; x < width; ++x, src += step, out += 4) {
        const uint8_t a = src[l.alpha];
        uint8_t r = src[l.red], g = src[l.green], b = src[l.blue];
        // At alpha 255 the straight and premultiplied forms are equal, so opaque pixels skip the
        // arithmetic.
        if (kPremultiply && !l.premultiplied && a != 255) {
            r = Premultiply(r, a), g = Premultiply(g, a), b = Premultiply(b, a);
        } else if (!kPremultiply && l.premultiplied && a != 255) {
            r = Unpremultiply(r, a), g = Unpremultiply(g, a), b = Unpremultiply(b, a);
        }
        out[0] = r, out[1] = g, out[2] = b, out[3] = a;
    }
}

}   // namespace

// The form the rasteriser filters and blends in.
void ReadRowPremultiplied(const PixelLayout& l, const uint8_t* row, size_t width, uint8_t* out)
{
    ReadRow<true>(l, row, width, out);
}

// The form ImageToStraightRGBA hands on, with colours independent of alpha.
void ReadRowStraight(const PixelLayout& l, const uint8_t* row, size_t width, uint8_t* out)
{
    ReadRow<false>(l, row, width, out);
}

// Produces tightly packed rows from the top, 4 bytes per pixel. It returns false and leaves both
// outputs untouched if ref is not an image.
bool ImageToStraightRGBA(CGImageRef ref, std::vector<uint8_t>& out, bool* hasAlpha)
{
    const CGImage* image = Image(ref);
    if (!image)
        return false;
    const CGDataProvider* p = Provider(image->provider);
    out.resize(image->width * image->height * 4);
    for (size_t y = 0; y < image->height; ++y)
        ReadRowStraight(image->layout, p->bytes + image->bytesPerRow * y, image->width, &out[image->width * 4 * y]);
    // hasAlpha reports transparency that is really present. An image with an alpha channel that
    // holds 255 throughout yields false, and the scan stops at the first other value.
    bool any = false;
    if (image->layout.alpha >= 0)
        for (size_t i = 3; i < out.size() && !any; i += 4)
            any = out[i] != 255;
    if (hasAlpha)
        *hasAlpha = any;
    return true;
}

// Returns an empty string for a null URL, or when the path cannot be produced or does not fit the
// 16384-byte buffer. Callers must treat empty as failure.
std::string PathOfURL(CFURLRef url)
{
    if (!url)
        return {};
    std::vector<UInt8> buffer(4096 * 4);
    if (!CFURLGetFileSystemRepresentation(url, true, buffer.data(), CFIndex(buffer.size())))
        return {};
    return std::string(reinterpret_cast<const char*>(buffer.data()));
}

// Writes to a temporary file beside the target and renames it at the end. Until the rename, a file
// already at path keeps its old contents, so a failed write does not damage it.
bool WriteFileAtomically(const std::string& path, const uint8_t* data, size_t size)
{
    if (path.empty())
        return false;
    // The same directory means the same file system, which rename needs. mkstemp replaces the X
    // characters in place, so temp then holds the real name.
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return false;
    bool ok = true;
    // write may take just part of the data, so the loop goes on from done. An interrupted call is
    // repeated, while another error or a result of 0 ends the loop with ok false.
    for (size_t done = 0; ok && done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n > 0)
            done += size_t(n);
        else
            ok = n < 0 && errno == EINTR;
    }
    // The final file gets the usual mode for new files, not mkstemp's private one.
    const mode_t mask = umask(0);
    // umask reveals the old mask only by setting a new one, so the mask is put back at once. A
    // mask of 022 gives the file mode 0644.
    umask(mask);
    ok = ok && fchmod(fd, 0666 & ~mask) == 0;
    // close stands before && ok so that it runs after a failure as well; its own error counts too.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(temp.c_str());
    return ok;
}

// Moves the decoded pixels into a new provider without copying them and wraps that in an image.
// The caller owns the result, and decoded is left empty.
CGImageRef MakeImage(RGBAImage&& decoded, bool interpolate, CGColorRenderingIntent intent)
{
    if (!decoded.pixels)
        return nullptr;
    auto* provider = new CGDataProvider;
    provider->size = decoded.ByteCount();
    provider->owned = std::move(decoded.pixels);
    provider->bytes = provider->owned.get();
    CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
    // An opaque image is marked as having a skipped byte, so readers take alpha as 255 and do no
    // conversion.
    const CGImageAlphaInfo alpha = decoded.alpha == Alpha::kOpaque      ? kCGImageAlphaNoneSkipLast
                                   : decoded.alpha == Alpha::kStraight ? kCGImageAlphaLast
                                                                        : kCGImageAlphaPremultipliedLast;
    CGImageRef image = CGImageCreate(decoded.width, decoded.height, 8, 32, size_t(decoded.width) * 4, space,
                                     alpha | kCGBitmapByteOrderDefault, provider, nullptr, interpolate, intent);
    // The image has retained what it needs. If CGImageCreate returned null, these releases free
    // the colour space and the pixels.
    CGColorSpaceRelease(space);
    CGDataProviderRelease(provider);
    // Clears the size and alpha fields as well, so that they do not describe pixels that have
    // moved away.
    decoded = RGBAImage();
    return image;
}

}   // namespace imaging

using namespace imaging;

CFTypeID CGColorSpaceGetTypeID(void) { return kTypeColorSpace; }

// A default-constructed CGColorSpace serves as device RGB. Each call makes a new object that the
// caller must release.
CGColorSpaceRef CGColorSpaceCreateDeviceRGB(void) { return new CGColorSpace; }

// lastIndex is inclusive: 255 means 256 entries and 768 bytes of table. The table is copied, so
// the caller may free its own; base is checked but not kept.
CGColorSpaceRef CGColorSpaceCreateIndexed(CGColorSpaceRef base, size_t lastIndex, const unsigned char* table)
{
    const CGColorSpace* b = Space(base);
    if (!b || b->model != kCGColorSpaceModelRGB || lastIndex > 255 || !table)
        return nullptr;
    auto* s = new CGColorSpace;
    s->model = kCGColorSpaceModelIndexed;
    s->table.assign(table, table + 3 * (lastIndex + 1));
    return s;
}

// Gives Unknown if space does not resolve to a colour space, which is how CGBitmapContextCreate
// turns such a value away.
CGColorSpaceModel CGColorSpaceGetModel(CGColorSpaceRef space)
{
    const CGColorSpace* s = Space(space);
    return s ? s->model : kCGColorSpaceModelUnknown;
}

// An indexed pixel has a single component, the index, even though its table holds RGB.
size_t CGColorSpaceGetNumberOfComponents(CGColorSpaceRef space)
{
    const CGColorSpace* s = Space(space);
    return !s ? 0 : s->model == kCGColorSpaceModelIndexed ? 1 : 3;
}

CGColorSpaceRef CGColorSpaceRetain(CGColorSpaceRef s)
{
    if (s)
        CFRetain(s);
    return s;
}

void CGColorSpaceRelease(CGColorSpaceRef s)
{
    if (s)
        CFRelease(s);
}

CGDataProvider::~CGDataProvider()
{
    // The callback gets back the same info, pointer and size that were passed at creation, so the
    // caller can free its memory. A provider with owned pixels frees them through that member.
    if (release)
        release(info, bytes, size);
    if (data)
        CFRelease(data);
}

CFTypeID CGDataProviderGetTypeID(void) { return kTypeDataProvider; }

// Does not copy the bytes: they must stay valid until releaseData is called from the destructor.
// If null is returned, the callback does not run and the memory remains the caller's. A null
// pointer is accepted for size 0.
CGDataProviderRef CGDataProviderCreateWithData(void* info, const void* data, size_t size,
                                               CGDataProviderReleaseDataCallback releaseData)
{
    if (!data && size)
        return nullptr;
    auto* p = new CGDataProvider;
    p->bytes = static_cast<const uint8_t*>(data);
    p->size = size;
    p->info = info;
    p->release = releaseData;
    return p;
}

CGDataProviderRef CGDataProviderCreateWithCFData(CFDataRef data)
{
    if (!data)
        return nullptr;
    auto* p = new CGDataProvider;
    // bytes points into the CFData, so the reference must be held for the life of the provider.
    p->data = static_cast<CFDataRef>(CFRetain(data));
    p->bytes = CFDataGetBytePtr(data);
    p->size = size_t(CFDataGetLength(data));
    return p;
}

// Reads the whole file at once, so later changes to the file do not affect the provider. It
// returns null if the file cannot be opened or read in full.
CGDataProviderRef CGDataProviderCreateWithURL(CFURLRef url)
{
    const std::string path = PathOfURL(url);
    if (path.empty())
        return nullptr;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    std::vector<UInt8> bytes;
    // The size from fstat determines the buffer, and that is meaningful for regular files, not for
    // pipes or devices.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        bytes.resize(size_t(st.st_size));
        size_t done = 0;
        // Short reads continue from done and interrupted ones are repeated. Reaching the end
        // before the expected size counts as failure, for instance when the file shrinks
        // meanwhile.
        while (ok && done < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += size_t(n);
            else
                ok = n < 0 && errno == EINTR;
        }
    }
    close(fd);
    if (!ok)
        return nullptr;
    // CFDataCreate copies the bytes and the provider retains that copy, so the local reference can
    // go.
    CFDataRef data = CFDataCreate(nullptr, bytes.data(), CFIndex(bytes.size()));
    CGDataProviderRef p = CGDataProviderCreateWithCFData(data);
    CFRelease(data);
    return p;
}

CFDataRef CGDataProviderCopyData(CGDataProviderRef provider)
{
    const CGDataProvider* p = Provider(provider);
    return p ? CFDataCreate(nullptr, p->bytes, CFIndex(p->size)) : nullptr;
}

CGDataProviderRef CGDataProviderRetain(CGDataProviderRef p)
{
    if (p)
        CFRetain(p);
    return p;
}

void CGDataProviderRelease(CGDataProviderRef p)
{
    if (p)
        CFRelease(p);
}

// Gives back the two references taken in CGImageCreate.
CGImage::~CGImage()
{
    CGColorSpaceRelease(space);
    CGDataProviderRelease(provider);
}

CFTypeID CGImageGetTypeID(void) { return kTypeImage; }

// Validates the description against the provider and retains the colour space and provider. Pixels
// are not copied. The unnamed array parameter is ignored.
CGImageRef CGImageCreate(size_t width, size_t height, size_t bpc, size_t bpp, size_t bytesPerRow, CGColorSpaceRef space,
                         CGBitmapInfo bitmapInfo, CGDataProviderRef provider, const CGFloat*, bool shouldInterpolate,
                         CGColorRenderingIntent intent)
{
    const CGDataProvider* p = Provider(provider);
    PixelLayout layout;
    if (!p || !DimensionsAllowed(width, height) || !LayoutFor(bpc, bpp, bitmapInfo, space, layout))
        return nullptr;
    // The last row may lack its padding: 3 by 2 pixels of 4 bytes with bytesPerRow 16 need 16 + 12
    // = 28 bytes. The cap on bytesPerRow limits the product in the size test.
    if (bytesPerRow < width * layout.bytesPerPixel || bytesPerRow > (size_t(1) << 31) ||
        p->size < bytesPerRow * (height - 1) + width * layout.bytesPerPixel)
        return nullptr;
    auto* image = new CGImage;
    image->width = width;
    image->height = height;
    image->bitsPerComponent = bpc;
    image->bitsPerPixel = bpp;
    image->bytesPerRow = bytesPerRow;
    image->bitmapInfo = bitmapInfo;
    image->space = CGColorSpaceRetain(space);
    image->provider = CGDataProviderRetain(provider);
    image->interpolate = shouldInterpolate;
    image->intent = intent;
    image->layout = layout;
    // The indexed layout points into the image's own retained colour space.
    return image;
}

namespace {
// Decodes straight away, so the resulting image has its own pixels and does not depend on the
// provider afterwards. format is handed to the decoder, and failure to decode gives null.
CGImageRef ImageFromProvider(CGDataProviderRef provider, ImageFormat format, bool interpolate,
                             CGColorRenderingIntent intent)
{
    const CGDataProvider* p = Provider(provider);
    if (!p)
        return nullptr;
    RGBAImage decoded;
    if (!DecodeImage(p->bytes, p->size, format, decoded))
        return nullptr;
    return MakeImage(std::move(decoded), interpolate, intent);
}
}   // namespace

// The decode array is ignored here, as in the JPEG variant.
CGImageRef CGImageCreateWithPNGDataProvider(CGDataProviderRef source, const CGFloat*, bool shouldInterpolate,
                                            CGColorRenderingIntent intent)
{
    return ImageFromProvider(source, ImageFormat::kPNG, shouldInterpolate, intent);
}

CGImageRef CGImageCreateWithJPEGDataProvider(CGDataProviderRef source, const CGFloat*, bool shouldInterpolate,
                                             CGColorRenderingIntent intent)
{
    return ImageFromProvider(source, ImageFormat::kJPEG, shouldInterpolate, intent);
}

CGImageRef CGImageRetain(CGImageRef image)
{
    if (image)
        CFRetain(image);
    return image;
}

void CGImageRelease(CGImageRef image)
{
    if (image)
        CFRelease(image);
}

// The getters answer 0, false or null if the reference does not resolve to an image.
size_t CGImageGetWidth(CGImageRef i) { return Image(i) ? Image(i)->width : 0; }
size_t CGImageGetHeight(CGImageRef i) { return Image(i) ? Image(i)->height : 0; }
size_t CGImageGetBitsPerComponent(CGImageRef i) { return Image(i) ? Image(i)->bitsPerComponent : 0; }
size_t CGImageGetBitsPerPixel(CGImageRef i) { return Image(i) ? Image(i)->bitsPerPixel : 0; }
size_t CGImageGetBytesPerRow(CGImageRef i) { return Image(i) ? Image(i)->bytesPerRow : 0; }
CGBitmapInfo CGImageGetBitmapInfo(CGImageRef i) { return Image(i) ? Image(i)->bitmapInfo : 0; }
// The alpha kind is the part of bitmapInfo under the alpha mask, as passed at creation.
CGImageAlphaInfo CGImageGetAlphaInfo(CGImageRef i) { return Image(i) ? Image(i)->bitmapInfo & kCGBitmapAlphaInfoMask : 0; }
// The colour space and provider are returned without a new reference. A caller that wants to keep
// them beyond the life of the image must retain them.
CGColorSpaceRef CGImageGetColorSpace(CGImageRef i) { return Image(i) ? Image(i)->space : nullptr; }
CGDataProviderRef CGImageGetDataProvider(CGImageRef i) { return Image(i) ? Image(i)->provider : nullptr; }
bool CGImageGetShouldInterpolate(CGImageRef i) { return Image(i) && Image(i)->interpolate; }
CGColorRenderingIntent CGImageGetRenderingIntent(CGImageRef i) { return Image(i) ? Image(i)->intent : 0; }
