// Drawing straight RGBA into graphics worlds and reading it back, for the codecs and importers. Indexed and
// grey worlds take the nearest entry of their colour table (no dithering).

#include "GripInternal.h"

#include <CarbonCore/MacMemory.h>
#include <CoreGraphics/CoreGraphics.h>

#include "platform/imaging/ImagingInternal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace grip {
namespace {

// Pixel access by format: straight R G B A to and from the map's bytes. Indexed and grey maps (1 to 8
// bits a pixel) read their colour table and store the nearest entry of it.
struct Format {
    OSType format;
    int bytes;   // 0: an indexed map of `bits` bits a pixel
    int bits;
    // The map's own table, not a copy; null for direct colour formats.
    CTabHandle table;
};

bool IsIndexed(OSType format)
{
    switch (format) {
    case k1MonochromePixelFormat:
    case k2IndexedPixelFormat:
    case k4IndexedPixelFormat:
    case k8IndexedPixelFormat:
    case k1IndexedGrayPixelFormat:
    case k2IndexedGrayPixelFormat:
    case k4IndexedGrayPixelFormat:
    case k8IndexedGrayPixelFormat: return true;
    default: return false;
    }
}

// Decides which maps can be drawn to or read, and checks once what the pixel code later takes for
// granted: a base address, a known format and, for indexed maps, a complete colour table.
bool FormatOf(PixMapHandle pm, Format& f)
{
    if (!pm || !GetPixBaseAddr(pm))
        return false;
    f.format = (**pm).pixelFormat;
    f.table = nullptr;
    f.bits = (**pm).pixelSize;
    switch (f.format) {
    case k32ARGBPixelFormat:
    case k32BGRAPixelFormat: f.bytes = 4; return true;
    case k24RGBPixelFormat: f.bytes = 3; return true;
    case k16BE555PixelFormat: f.bytes = 2; return true;
    default: break;
    }
    if (!IsIndexed(f.format))
        return false;
    CTabHandle t = (**pm).pmTable;
    // ctSize is the index of the last entry, not the count. A table with ctSize 255 therefore
    // needs 8 + 8 * 256 = 2056 bytes, and with that checked any index up to ctSize may be read.
    if (!t || !IsHandleValid(reinterpret_cast<Handle>(t)) ||
        GetHandleSize(reinterpret_cast<Handle>(t)) < Size(8 + 8 * (SInt32((*t)->ctSize) + 1)) || (*t)->ctSize < 0)
        return false;
    f.bytes = 0;
    f.table = t;
    return true;
}

// Repeats the top bits in the low ones so that the range is filled: 31 becomes 255, where a plain
// shift would stop at 248.
inline UInt8 Expand5(unsigned v) { return UInt8((v << 3) | (v >> 2)); }
// Rounds to the nearest 8-bit value and undoes a multiplication by 257 exactly: 51400 gives 200,
// and 65535 gives 255.
inline UInt8 Narrow16(UInt16 c) { return UInt8((unsigned(c) + 128) / 257); }

// The entry of the table nearest to a colour (squared distance in 16-bit components; the first of equals).
// Drawings repeat colours, so each drawing keeps the answers it found.
class NearestEntry {
public:
    // Keeps the handle and remembers answers, so the table must not change during the life of this
    // object.
    explicit NearestEntry(CTabHandle table) : mTable(table) {}
    UInt8 Find(const UInt8* rgba)
    {
        // Alpha is left out of the key because it plays no part in the match.
        const uint32_t key = uint32_t(rgba[0]) << 16 | uint32_t(rgba[1]) << 8 | rgba[2];
        if (auto it = mFound.find(key); it != mFound.end())
            return it->second;
        const ColorTable& t = **mTable;
        // Capped at 256 so that the index found fits in the UInt8 that is returned.
        const int count = std::min<int>(t.ctSize + 1, 256);
        int best = 0;
        int64_t bestDistance = INT64_MAX;
        for (int i = 0; i < count; ++i) {
            const RGBColor& c = t.ctTable[i].rgb;
            // Multiplying by 257 stretches 8 bits over the 16-bit range, so 255 meets 65535
            // exactly. One squared difference can reach 4294836225, hence the 64-bit sums.
            const int64_t dr = int64_t(c.red) - rgba[0] * 257, dg = int64_t(c.green) - rgba[1] * 257,
                          db = int64_t(c.blue) - rgba[2] * 257;
            const int64_t d = dr * dr + dg * dg + db * db;
            if (d < bestDistance) {
                bestDistance = d;
                best = i;
            }
        }
        mFound.emplace(key, UInt8(best));
        return UInt8(best);
    }

private:
    CTabHandle mTable;
    std::unordered_map<uint32_t, UInt8> mFound;
};

// Where the pixels of a map lie, looked up once per drawing: the map's accessors validate the handle on
// every call, which is too dear per pixel.
struct PixelPlane {
    // Needs a map that FormatOf has accepted. For a direct format nearest holds a null table,
    // which does no harm because Store calls Find only for indexed maps.
    PixelPlane(PixMapHandle pm, const Format& f)
        : base(reinterpret_cast<UInt8*>(GetPixBaseAddr(pm))),
          rowBytes(GetPixRowBytes(pm)),
          left((**pm).bounds.left),
          top((**pm).bounds.top),
          format(f),
          nearest(f.table)
    {
    }
    // Coordinates are those of the map's bounds, whose top left need not be 0, 0. Nothing is
    // checked here or in Load and Store, so callers clip first. For indexed maps, where bytes is
    // 0, Load and Store work out the byte themselves.
    UInt8* At(int x, int y) const { return base + ptrdiff_t(y - top) * rowBytes + ptrdiff_t(x - left) * format.bytes; }
    void Load(int x, int y, UInt8* rgba) const;
    void Store(int x, int y, const UInt8* rgba);

    UInt8* base;
    ptrdiff_t rowBytes;
    int left, top;
    Format format;
    NearestEntry nearest;
};

void PixelPlane::Load(int x, int y, UInt8* rgba) const
{
    if (format.bytes == 0) {
        // The leftmost pixel sits in the highest bits of a byte. At 4 bits a pixel, the pixel 3
        // from the left starts at bit 12: byte 1, shift 8 - 4 - 4 = 0, so the low half.
        const size_t bit = size_t(x - left) * size_t(format.bits);
        const UInt8 byte = base[ptrdiff_t(y - top) * rowBytes + ptrdiff_t(bit / 8)];
        const int index = (byte >> (8 - format.bits - int(bit % 8))) & ((1 << format.bits) - 1);
        const ColorTable& t = **format.table;
        if (index <= t.ctSize) {
            rgba[0] = Narrow16(t.ctTable[index].rgb.red);
            rgba[1] = Narrow16(t.ctTable[index].rgb.green);
            rgba[2] = Narrow16(t.ctTable[index].rgb.blue);
        } else {
            rgba[0] = rgba[1] = rgba[2] = 0;   // an index past the table reads black
        }
        rgba[3] = 255;
        return;
    }
    const UInt8* p = At(x, y);
    switch (format.format) {
    case k32ARGBPixelFormat: rgba[0] = p[1]; rgba[1] = p[2]; rgba[2] = p[3]; rgba[3] = p[0]; break;
    case k32BGRAPixelFormat: rgba[0] = p[2]; rgba[1] = p[1]; rgba[2] = p[0]; rgba[3] = p[3]; break;
    case k24RGBPixelFormat: rgba[0] = p[0]; rgba[1] = p[1]; rgba[2] = p[2]; rgba[3] = 255; break;
    // Only the 16-bit 555 format is left, since FormatOf admits no other: big-endian, red highest,
    // with the top bit ignored.
    default: {
        const unsigned v = unsigned(p[0]) << 8 | p[1];
        rgba[0] = Expand5((v >> 10) & 31);
        rgba[1] = Expand5((v >> 5) & 31);
        rgba[2] = Expand5(v & 31);
        rgba[3] = 255;
    }
    }
}

void PixelPlane::Store(int x, int y, const UInt8* rgba)
{
    if (format.bytes == 0) {
        const UInt8 index = nearest.Find(rgba);
        const size_t bit = size_t(x - left) * size_t(format.bits);
        UInt8& byte = base[ptrdiff_t(y - top) * rowBytes + ptrdiff_t(bit / 8)];
        const int shift = 8 - format.bits - int(bit % 8);
        // Several pixels may share the byte, so only the bits under the mask change. At 1 bit a
        // pixel, the third pixel has shift 5 and mask 0x20.
        const UInt8 mask = UInt8(((1 << format.bits) - 1) << shift);
        byte = UInt8((byte & ~mask) | ((index << shift) & mask));
        return;
    }
    UInt8* p = At(x, y);
    switch (format.format) {
    case k32ARGBPixelFormat: p[0] = rgba[3]; p[1] = rgba[0]; p[2] = rgba[1]; p[3] = rgba[2]; break;
    case k32BGRAPixelFormat: p[0] = rgba[2]; p[1] = rgba[1]; p[2] = rgba[0]; p[3] = rgba[3]; break;
    case k24RGBPixelFormat: p[0] = rgba[0]; p[1] = rgba[1]; p[2] = rgba[2]; break;
    default: {
        // Drops the low three bits of each component, so a colour may come back changed: 200 is
        // stored as 25 and loads as 206.
        const unsigned v = (unsigned(rgba[0]) >> 3) << 10 | (unsigned(rgba[1]) >> 3) << 5 | (rgba[2] >> 3);
        p[0] = UInt8(v >> 8);
        p[1] = UInt8(v);
    }
    }
}

// Straight source-over of one pixel.
void Over(const UInt8* s, UInt8* d)
{
    const unsigned sa = s[3];
    if (sa == 255) {
        std::memcpy(d, s, 4);
        return;
    }
    if (sa == 0)
        return;
    const unsigned da = d[3];
    // Keeping the factor of 255 puts off the rounding until the divisions below. Source alpha 128
    // over destination alpha 128 gives 32640 + 16256 = 48896, which ends as 192.
    const unsigned outA255 = sa * 255 + da * (255 - sa);   // alpha x 255
    if (outA255 == 0) {
        std::memset(d, 0, 4);
        return;
    }
    for (int c = 0; c < 3; ++c) {
        // Weights each colour by its alpha and divides by the resulting alpha, because the pixels
        // are not premultiplied. Source 200 at alpha 128 over an opaque 100 gives 9766500 / 65025,
        // rounded to 150.
        const unsigned num = s[c] * sa * 255 + d[c] * da * (255 - sa);
        d[c] = UInt8((num + outA255 / 2) / outA255);
    }
    d[3] = UInt8((outA255 + 127) / 255);
}

}   // namespace

bool PixMapFormatSupported(PixMapHandle pm)
{
    Format f;
    return FormatOf(pm, f);
}

// Clips to the image and to the map, then takes one of two ways: equal sizes are copied or blended
// pixel by pixel, others are scaled by CoreGraphics in a buffer and stored from there. Having
// nothing to draw is a success, not an error.
OSErr DrawRGBA(const imaging::RGBAImage& image, const Rect& srcRect, PixMapHandle dst, const Rect& dstRect,
               Blend blend)
{
    Format f;
    if (!FormatOf(dst, f) || !image.pixels)
        return paramErr;
    // The part of the image drawn.
    Rect s = srcRect;
    // Only the source is cut here; dstRect stays as given, so what remains of the source is fitted
    // to the whole of it.
    s.left = std::max<SInt16>(s.left, 0);
    s.top = std::max<SInt16>(s.top, 0);
    s.right = SInt16(std::min<int>(s.right, int(image.width)));
    s.bottom = SInt16(std::min<int>(s.bottom, int(image.height)));
    if (s.right <= s.left || s.bottom <= s.top || dstRect.right <= dstRect.left || dstRect.bottom <= dstRect.top)
        return noErr;
    const Rect& b = (**dst).bounds;
    // The visible part of the destination, in the map's coordinates. Every Load and Store below
    // stays inside it.
    const int cl = std::max<int>(dstRect.left, b.left), ct = std::max<int>(dstRect.top, b.top);
    const int cr = std::min<int>(dstRect.right, b.right), cb = std::min<int>(dstRect.bottom, b.bottom);
    if (cl >= cr || ct >= cb)
        return noErr;
    const int sw = s.right - s.left, sh = s.bottom - s.top;
    const int dw = dstRect.right - dstRect.left, dh = dstRect.bottom - dstRect.top;
    UInt8 px[4];
    PixelPlane plane(dst, f);
    if (sw == dw && sh == dh) {
        for (int y = ct; y < cb; ++y) {
            // Skips the source pixels that fall outside the map: with dstRect.left at -10 and
            // bounds starting at 0, the row begins 10 pixels in.
            const UInt8* srow = image.Row(uint32_t(s.top + y - dstRect.top)) + size_t(s.left + cl - dstRect.left) * 4;
            for (int x = cl; x < cr; ++x, srow += 4) {
                if (blend == Blend::kCopy) {
                    plane.Store(x, y, srow);
                } else {
                    plane.Load(x, y, px);
                    Over(srow, px);
                    plane.Store(x, y, px);
                }
            }
        }
        return noErr;
    }
    // Scaled: the visible part of the destination as straight RGBA, drawn on by the rasteriser.
    imaging::RGBAImage crop;
    if (!crop.Allocate(uint32_t(sw), uint32_t(sh)))
        return paramErr;
    // The whole source part is copied, not just what will show, because the scale is that of the
    // full rectangles.
    for (int y = 0; y < sh; ++y)
        std::memcpy(crop.Row(uint32_t(y)), image.Row(uint32_t(s.top + y)) + size_t(s.left) * 4, size_t(sw) * 4);
    crop.alpha = imaging::Alpha::kStraight;
    CGImageRef cg = imaging::MakeImage(std::move(crop), true, kCGRenderingIntentDefault);
    if (!cg)
        return memFullErr;
    const int vw = cr - cl, vh = cb - ct;
    // Starts out transparent. Only kOver loads the pixels already there; with kCopy they are
    // replaced by the scaled image alone.
    std::vector<UInt8> area(size_t(vw) * vh * 4, 0);
    if (blend == Blend::kOver)
        for (int y = 0; y < vh; ++y)
            for (int x = 0; x < vw; ++x)
                plane.Load(cl + x, ct + y, &area[(size_t(y) * vw + x) * 4]);
    CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
    // The context draws into the memory of area, so the vector must not be resized or freed before
    // the context is released.
    CGContextRef ctx = CGBitmapContextCreate(area.data(), size_t(vw), size_t(vh), 8, size_t(vw) * 4, rgb,
                                             kCGImageAlphaLast);
    CGColorSpaceRelease(rgb);
    if (!ctx) {
        CGImageRelease(cg);
        return memFullErr;
    }
    // Quartz puts its origin at the bottom left of the visible area.
    const CGRect where = CGRectMake(dstRect.left - cl, cb - dstRect.bottom, dw, dh);
    CGContextDrawImage(ctx, where, cg);
    CGContextRelease(ctx);
    CGImageRelease(cg);
    for (int y = 0; y < vh; ++y)
        for (int x = 0; x < vw; ++x)
            plane.Store(cl + x, ct + y, &area[(size_t(y) * vw + x) * 4]);
    return noErr;
}

// Copies an area of the map into straight RGBA and works out whether its alpha means anything. The
// area is in the map's coordinates and has to lie inside its bounds, as it is not clipped here.
bool ReadPixMap(PixMapHandle src, const Rect& area, imaging::RGBAImage& out, bool* hasAlpha)
{
    Format f;
    if (!FormatOf(src, f))
        return false;
    const int w = area.right - area.left, h = area.bottom - area.top;
    if (w <= 0 || h <= 0 || !out.Allocate(uint32_t(w), uint32_t(h)))
        return false;
    bool varies = false;
    // Alpha of the first pixel, against which all the others are compared.
    UInt8 first = 0;
    const PixelPlane plane(src, f);
    for (int y = 0; y < h; ++y) {
        UInt8* row = out.Row(uint32_t(y));
        for (int x = 0; x < w; ++x) {
            plane.Load(area.left + x, area.top + y, row + size_t(x) * 4);
            if (x == 0 && y == 0)
                first = row[3];
            else if (row[size_t(x) * 4 + 3] != first)
                varies = true;
        }
    }
    // One alpha for every pixel, 0 or 255, is a world that does not use alpha.
    const bool alpha = varies || (first != 0 && first != 255);
    // A uniform alpha of 128 still counts as alpha. Formats without an alpha channel load as 255
    // throughout and so come out opaque. Only the label is set: the alpha bytes stay as they were
    // read, even if all are 0.
    out.alpha = alpha ? imaging::Alpha::kStraight : imaging::Alpha::kOpaque;
    if (hasAlpha)
        *hasAlpha = alpha;
    return true;
}

}   // namespace grip
