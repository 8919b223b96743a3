// Bitmap contexts and the rasteriser. Drawing works on premultiplied RGBA in floating point (0..255):
// each destination axis gets a list of source taps (area-weighted box when scaling down, bilinear or
// nearest when scaling up), rows are filtered across and then down, and the result is composited
// source-over onto the destination pixels.
#include "platform/imaging/ImagingInternal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace imaging {
namespace {

// Creates bitmap contexts over caller memory or their own buffer, and fills, clears and draws
// images into them. The public functions resolve the reference to a context and do nothing, or
// return null, 0 or a default, when that fails. A drawing call turns its user-space rectangle into
// a span of device pixels, flipping y because rows are stored from the top. Images then go through
// two lists of taps, one for columns and one for rows, before Blend combines the result with the
// destination. Fill colour, interpolation and intent are state of the context, so they must be set
// before the call that uses them.
struct Tap {
    int32_t index;
    // The weights of one destination pixel add up to 1 apart from rounding, so filtering keeps the
    // brightness.
    float weight;
};

// Taps of one axis: for destination pixel i (0 .. count-1, starting at device coordinate `first`) the
// source pixels and weights. `origin` and `extent` place the image on the device axis.
struct AxisTaps {
    std::vector<uint32_t> start;   // offsets into taps, count + 1 entries
    std::vector<Tap> taps;
    // Lowest and highest source index used by the taps. DrawImage reads just this range of the
    // source; maxIndex below minIndex means there are no taps.
    int32_t minIndex = 0, maxIndex = -1;
};

// Picks the filter from the scale. Four source pixels on an extent of 2 give scale 2, and
// destination pixel 0 takes source pixels 0 and 1 at 0.5 each. extent must be above zero, which
// Span has checked for the caller.
AxisTaps MakeTaps(int32_t first, int32_t count, double origin, double extent, int32_t sourceCount, bool smooth)
{
    AxisTaps axis;
    axis.start.reserve(size_t(count) + 1);
    const double scale = double(sourceCount) / extent;   // source pixels per device unit
    axis.minIndex = sourceCount;
    for (int32_t k = 0; k < count; ++k) {
        axis.start.push_back(uint32_t(axis.taps.size()));
        const double d = double(first + k);
        if (scale > 1.0) {
            // Area-weighted box over the pixel's footprint in the source.
            double a = (d - origin) * scale, b = (d + 1 - origin) * scale;
            a = std::max(a, 0.0);
            b = std::min(b, double(sourceCount));
            // If clamping to the source leaves no width, the nearest source pixel counts in full,
            // and the division by total below is not reached with zero.
            if (b <= a) {
                const int32_t s = std::clamp(int32_t(std::floor(a)), 0, sourceCount - 1);
                axis.taps.push_back({s, 1.0f});
            } else {
                const int32_t s0 = int32_t(std::floor(a));
                const int32_t s1 = std::min(int32_t(std::ceil(b)), sourceCount);
                const double total = b - a;
                for (int32_t s = s0; s < s1; ++s) {
                    // Overlap of source pixel s with the footprint. Three source pixels on an
                    // extent of 2 give scale 1.5: destination pixel 0 covers 0 to 1.5, so pixel 0
                    // weighs 1 / 1.5 = 0.667 and pixel 1 weighs 0.5 / 1.5 = 0.333.
                    const double w = std::min(b, double(s + 1)) - std::max(a, double(s));
                    if (w > 0)
                        axis.taps.push_back({s, float(w / total)});
                }
            }
        } else if (smooth) {
            // Pixel centres lie at half units, hence + 0.5 on the device side and - 0.5 back to a
            // source index. Two source pixels on an extent of 4 give scale 0.5: d = 1 yields u =
            // 0.25, so pixel 0 weighs 0.75 and pixel 1 weighs 0.25.
            const double u = (d + 0.5 - origin) * scale - 0.5;
            const double f0 = std::floor(u);
            const double f = u - f0;
            const int32_t s0 = std::clamp(int32_t(f0), 0, sourceCount - 1);
            const int32_t s1 = std::clamp(int32_t(f0) + 1, 0, sourceCount - 1);
            // One tap is enough on an exact hit and at the edges, where both neighbours clamp to
            // the same pixel. An unscaled image at a whole-number origin takes this path
            // throughout and is copied without blurring.
            if (f == 0 || s0 == s1)
                axis.taps.push_back({s0, 1.0f});
            else {
                axis.taps.push_back({s0, float(1 - f)});
                axis.taps.push_back({s1, float(f)});
            }
        } else {
            const int32_t s = std::clamp(int32_t(std::floor((d + 0.5 - origin) * scale)), 0, sourceCount - 1);
            axis.taps.push_back({s, 1.0f});
        }
    }
    // The closing entry lets the taps of the last pixel be read as start[i] to start[i + 1] like
    // the others.
    axis.start.push_back(uint32_t(axis.taps.size()));
    for (const Tap& t : axis.taps) {
        axis.minIndex = std::min(axis.minIndex, t.index);
        axis.maxIndex = std::max(axis.maxIndex, t.index);
    }
    return axis;
}

// The device pixels [begin, end) whose centres lie in [low, high).
void PixelSpan(double low, double high, int32_t limit, int32_t& begin, int32_t& end)
{
    // A centre on the low edge counts and one on the high edge does not: 1.5 to 3.5 gives pixels 1
    // and 2. Two rectangles that share an edge therefore do not both paint the pixels along it.
    begin = int32_t(std::max(0.0, std::ceil(low - 0.5)));
    end = int32_t(std::min(double(limit), std::ceil(high - 0.5)));
    if (end < begin)
        end = begin;
}

// Clamps to 0..255 and rounds to nearest, so 127.5 becomes 128.
inline uint8_t ToByte(float v)
{
    return v <= 0 ? 0 : v >= 255 ? 255 : uint8_t(v + 0.5f);
}

// A context whose pixels lie in memory, with row 0 at the top. CGBitmapContextCreate fills in the
// fields and guarantees that bytesPerRow holds a full row of pixels, which Pixel and the loops
// rely on.
struct BitmapContext : CGContext {
    ~BitmapContext() override { CGColorSpaceRelease(space); }

    size_t width = 0, height = 0, bytesPerRow = 0;
    CGBitmapInfo info = 0;
    PixelLayout layout;
    uint8_t* data = nullptr;
    // Holds the buffer when the context allocated it, and data points into it. It stays empty for
    // caller memory, which must then outlive the drawing calls.
    std::unique_ptr<uint8_t[]> owned;
    CGColorSpaceRef space = nullptr;

    // Premultiplied source-over of one pixel (components 0..255) onto the destination.
    void Blend(uint8_t* p, const float* s) const
    {
        const PixelLayout& l = layout;
        // Share of the destination that shows through. Half-covered red {127.5, 0, 0, 127.5} has
        // keep 0.5; over opaque white it gives red 255, green and blue 127.5, which is stored as
        // 128, and alpha 255.
        const float keep = 1.0f - s[3] / 255.0f;
        float d[4];
        // An opaque source replaces the pixel, so the destination need not be read.
        if (keep == 0) {
            d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = s[3];
        } else {
            float da = 255, dr = p[l.red], dg = p[l.green], db = p[l.blue];
            if (l.alpha >= 0) {
                da = p[l.alpha];
                // The sum below needs premultiplied colours, so a straight destination is
                // converted first and converted back when stored.
                if (!l.premultiplied) {
                    dr = dr * da / 255, dg = dg * da / 255, db = db * da / 255;
                }
            }
            d[0] = s[0] + dr * keep, d[1] = s[1] + dg * keep, d[2] = s[2] + db * keep, d[3] = s[3] + da * keep;
        }
        if (l.alpha < 0) {
            // Without alpha the result is taken as opaque.
            p[l.red] = ToByte(d[0]), p[l.green] = ToByte(d[1]), p[l.blue] = ToByte(d[2]);
            // For a skipped byte, LayoutFor stores alpha as -1 - offset. An alpha of -4 leads back
            // to byte 3.
            if (l.skipByte)
                p[-1 - l.alpha] = 255;
            return;
        }
        const uint8_t a = ToByte(d[3]);
        p[l.alpha] = a;
        if (l.premultiplied) {
            // Premultiplied colours must not exceed their alpha, and rounding could push them past
            // it; the cap keeps that rule.
            p[l.red] = ToByte(std::min(d[0], float(a))), p[l.green] = ToByte(std::min(d[1], float(a)));
            p[l.blue] = ToByte(std::min(d[2], float(a)));
        } else if (a == 0) {
            // A straight pixel without alpha has no colour to recover, and leaving here also
            // avoids dividing by a d[3] of zero.
            p[l.red] = p[l.green] = p[l.blue] = 0;
        } else {
            // Divides by the unrounded alpha to lose less precision: colour 64 at alpha 127.5 is
            // doubled to 128.
            const float k = 255.0f / d[3];
            p[l.red] = ToByte(d[0] * k), p[l.green] = ToByte(d[1] * k), p[l.blue] = ToByte(d[2] * k);
        }
    }

    uint8_t* Pixel(int32_t x, int32_t row) const { return data + bytesPerRow * size_t(row) + layout.bytesPerPixel * size_t(x); }

    // Device span of a user-space rectangle (rows counted from the top).
    bool Span(CGRect r, int32_t& x0, int32_t& x1, int32_t& y0, int32_t& y1) const
    {
        r = CGRectStandardize(r);
        // NaN and infinite values must be turned away before PixelSpan converts the edges to
        // integers.
        if (!std::isfinite(r.origin.x) || !std::isfinite(r.origin.y) || !std::isfinite(r.size.width) ||
            !std::isfinite(r.size.height) || r.size.width <= 0 || r.size.height <= 0)
            return false;
        PixelSpan(r.origin.x, r.origin.x + r.size.width, int32_t(width), x0, x1);
        // User space counts y upwards while rows count downwards. In a context 100 high, a
        // rectangle at y 10 with height 20 covers rows 70 to 89.
        const double top = double(height) - (r.origin.y + r.size.height), bottom = double(height) - r.origin.y;
        PixelSpan(top, bottom, int32_t(height), y0, y1);
        return x0 < x1 && y0 < y1;
    }

    void FillRect(CGRect rect) override
    {
        int32_t x0, x1, y0, y1;
        if (!Span(rect, x0, x1, y0, y1))
            return;
        // The fill colour is stored as the caller gave it, so it is clamped here and then
        // premultiplied. Red at alpha 0.5 becomes {127.5, 0, 0, 127.5}.
        const float a = float(std::clamp(fill[3], 0.0, 1.0));
        const float s[4] = {float(std::clamp(fill[0], 0.0, 1.0)) * a * 255, float(std::clamp(fill[1], 0.0, 1.0)) * a * 255,
                            float(std::clamp(fill[2], 0.0, 1.0)) * a * 255, a * 255};
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = x0; x < x1; ++x)
                Blend(Pixel(x, y), s);
    }

    // Writes zero bytes directly instead of blending, because source-over with a transparent
    // colour would change nothing. The result is transparent black, or black where the layout has
    // no alpha.
    void ClearRect(CGRect rect) override
    {
        int32_t x0, x1, y0, y1;
        if (!Span(rect, x0, x1, y0, y1))
            return;
        for (int32_t y = y0; y < y1; ++y)
            std::memset(Pixel(x0, y), 0, size_t(x1 - x0) * layout.bytesPerPixel);
    }

    // Filters across into a buffer with one line per source row, then combines those lines down
    // into one destination row at a time. The source is read completely before the first
    // destination pixel is written.
    void DrawImage(CGRect rect, const CGImage& image) override
    {
        int32_t x0, x1, y0, y1;
        if (!Span(rect, x0, x1, y0, y1))
            return;
        // Span standardised its own copy, so the rectangle has to be put in order again for the
        // tap positions.
        rect = CGRectStandardize(rect);
        const bool smooth = image.interpolate && interpolation != kCGInterpolationNone;
        const double top = double(height) - (rect.origin.y + rect.size.height);
        // The start and count are clipped to the context, but origin and extent describe the whole
        // rectangle. Clipping therefore cuts the image without moving or rescaling it.
        const AxisTaps across = MakeTaps(x0, x1 - x0, rect.origin.x, rect.size.width, int32_t(image.width), smooth);
        const AxisTaps down = MakeTaps(y0, y1 - y0, top, rect.size.height, int32_t(image.height), smooth);
        const size_t outWidth = size_t(x1 - x0);
        const int32_t firstRow = down.minIndex, rowCount = down.maxIndex - down.minIndex + 1;
        if (rowCount <= 0)
            return;

        // Every source row the vertical taps use, filtered across.
        const CGDataProvider* provider = cf::As<CGDataProvider>(image.provider, kTypeDataProvider);
        std::vector<float> filtered(size_t(rowCount) * outWidth * 4);
        const size_t sourceFirst = size_t(across.minIndex), sourceCount = size_t(across.maxIndex - across.minIndex + 1);
        std::vector<uint8_t> row(sourceCount * 4);
        for (int32_t r = 0; r < rowCount; ++r) {
            const uint8_t* src = provider->bytes + image.bytesPerRow * size_t(firstRow + r) +
                                 image.layout.bytesPerPixel * sourceFirst;
            // Colours are premultiplied before they are averaged, so the hidden colour of
            // transparent pixels does not bleed into their neighbours.
            ReadRowPremultiplied(image.layout, src, sourceCount, row.data());
            float* out = &filtered[size_t(r) * outWidth * 4];
            for (size_t i = 0; i < outWidth; ++i, out += 4) {
                float acc[4] = {0, 0, 0, 0};
                for (uint32_t t = across.start[i]; t < across.start[i + 1]; ++t) {
                    // Tap indices count from the left edge of the image, while row begins at
                    // sourceFirst.
                    const uint8_t* p = &row[(size_t(across.taps[t].index) - sourceFirst) * 4];
                    const float w = across.taps[t].weight;
                    acc[0] += p[0] * w, acc[1] += p[1] * w, acc[2] += p[2] * w, acc[3] += p[3] * w;
                }
                out[0] = acc[0], out[1] = acc[1], out[2] = acc[2], out[3] = acc[3];
            }
        }
        std::vector<float> line(outWidth * 4);
        for (int32_t j = 0; j < y1 - y0; ++j) {
            std::fill(line.begin(), line.end(), 0.0f);
            for (uint32_t t = down.start[size_t(j)]; t < down.start[size_t(j) + 1]; ++t) {
                const float* in = &filtered[size_t(down.taps[t].index - firstRow) * outWidth * 4];
                const float w = down.taps[t].weight;
                for (size_t k = 0; k < outWidth * 4; ++k)
                    line[k] += in[k] * w;
            }
            for (size_t i = 0; i < outWidth; ++i) {
                float* s = &line[i * 4];
                // Rounding in the weights can lift alpha slightly above 255, which would make keep
                // in Blend negative.
                s[3] = std::min(s[3], 255.0f);
                if (s[3] <= 0 && s[0] <= 0 && s[1] <= 0 && s[2] <= 0)
                    continue;   // nothing to add over the destination
                Blend(Pixel(x0 + int32_t(i), y0 + j), s);
            }
        }
    }
};

// The cast yields null for a context that is not a BitmapContext, so the bitmap functions below
// can tell the two apart.
BitmapContext* Bitmap(CGContextRef c)
{
    return dynamic_cast<BitmapContext*>(const_cast<CGContext*>(cf::As<CGContext>(c, kTypeContext)));
}

CGContext* Context(CGContextRef c) { return const_cast<CGContext*>(cf::As<CGContext>(c, kTypeContext)); }

}   // namespace
}   // namespace imaging

using namespace imaging;

CFTypeID CGContextGetTypeID(void) { return kTypeContext; }

CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bpc, size_t bytesPerRow,
                                   CGColorSpaceRef space, uint32_t bitmapInfo)
{
    // Without an alpha field pixels take 3 bytes; with alpha or a skipped byte they take 4.
    const size_t bpp = (bitmapInfo & kCGBitmapAlphaInfoMask) == kCGImageAlphaNone ? 24 : 32;
    PixelLayout layout;
    if (bpc != 8 || !DimensionsAllowed(width, height) || CGColorSpaceGetModel(space) != kCGColorSpaceModelRGB ||
        !LayoutFor(bpc, bpp, bitmapInfo, space, layout))
        return nullptr;
    const size_t minimum = width * layout.bytesPerPixel;
    // Zero lets the function choose the row length. Caller memory is taken as tightly packed,
    // while an own buffer is rounded up to 16 bytes: width 5 at 4 bytes needs 20 and gets 32.
    if (bytesPerRow == 0)
        bytesPerRow = data ? minimum : (minimum + 15) & ~size_t(15);
    if (bytesPerRow < minimum)
        return nullptr;
    auto* c = new BitmapContext;
    c->width = width;
    c->height = height;
    c->bytesPerRow = bytesPerRow;
    c->info = bitmapInfo;
    c->layout = layout;
    c->space = CGColorSpaceRetain(space);
    if (data) {
        c->data = static_cast<uint8_t*>(data);
    } else {
        // The trailing parentheses zero the buffer, so a new context starts out transparent black.
        c->owned.reset(new uint8_t[bytesPerRow * height]());
        c->data = c->owned.get();
    }
    return c;
}

// Takes a snapshot: CFDataCreate copies the pixels, so later drawing does not alter the image. The
// caller owns the result.
CGImageRef CGBitmapContextCreateImage(CGContextRef ref)
{
    const BitmapContext* c = Bitmap(ref);
    if (!c)
        return nullptr;
    const size_t size = c->bytesPerRow * c->height;
    CFDataRef bytes = CFDataCreate(nullptr, c->data, CFIndex(size));
    CGDataProviderRef provider = CGDataProviderCreateWithCFData(bytes);
    // The provider holds its own reference to the data, and the image one to the provider, so the
    // local references are dropped.
    CFRelease(bytes);
    CGImageRef image = CGImageCreate(c->width, c->height, 8, c->layout.bytesPerPixel * 8, c->bytesPerRow, c->space,
                                     c->info, provider, nullptr, true, c->intent);
    CGDataProviderRelease(provider);
    return image;
}

// Hands out the live pixels, not a copy. If the context allocated them, the pointer is good for
// the lifetime of the context.
void* CGBitmapContextGetData(CGContextRef c) { return Bitmap(c) ? Bitmap(c)->data : nullptr; }
size_t CGBitmapContextGetWidth(CGContextRef c) { return Bitmap(c) ? Bitmap(c)->width : 0; }
size_t CGBitmapContextGetHeight(CGContextRef c) { return Bitmap(c) ? Bitmap(c)->height : 0; }
size_t CGBitmapContextGetBytesPerRow(CGContextRef c) { return Bitmap(c) ? Bitmap(c)->bytesPerRow : 0; }
CGBitmapInfo CGBitmapContextGetBitmapInfo(CGContextRef c) { return Bitmap(c) ? Bitmap(c)->info : 0; }

CGContextRef CGContextRetain(CGContextRef c)
{
    if (c)
        CFRetain(c);
    return c;
}

void CGContextRelease(CGContextRef c)
{
    if (c)
        CFRelease(c);
}

// Values are kept unclamped and straight; FillRect clamps and premultiplies them.
void CGContextSetRGBFillColor(CGContextRef ref, CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha)
{
    if (CGContext* c = Context(ref)) {
        c->fill[0] = red, c->fill[1] = green, c->fill[2] = blue, c->fill[3] = alpha;
    }
}

void CGContextFillRect(CGContextRef ref, CGRect rect)
{
    if (CGContext* c = Context(ref))
        c->FillRect(rect);
}

void CGContextClearRect(CGContextRef ref, CGRect rect)
{
    if (CGContext* c = Context(ref))
        c->ClearRect(rect);
}

void CGContextDrawImage(CGContextRef ref, CGRect rect, CGImageRef image)
{
    CGContext* c = Context(ref);
    const CGImage* i = cf::As<CGImage>(image, kTypeImage);
    if (c && i)
        c->DrawImage(rect, *i);
}

// Bitmap drawing does not consult the intent; CGBitmapContextCreateImage passes it on to the image
// it makes.
void CGContextSetRenderingIntent(CGContextRef ref, CGColorRenderingIntent intent)
{
    if (CGContext* c = Context(ref))
        c->intent = intent;
}

// DrawImage distinguishes just kCGInterpolationNone from the rest. None selects nearest pixels
// when scaling up, while scaling down uses the box filter either way.
void CGContextSetInterpolationQuality(CGContextRef ref, CGInterpolationQuality quality)
{
    if (CGContext* c = Context(ref))
        c->interpolation = quality;
}

CGInterpolationQuality CGContextGetInterpolationQuality(CGContextRef ref)
{
    CGContext* c = Context(ref);
    return c ? c->interpolation : kCGInterpolationDefault;
}

// BitmapContext defines neither this nor EndPage, so a bitmap context runs what CGContext
// supplies.
void CGContextBeginPage(CGContextRef ref, const CGRect* mediaBox)
{
    if (CGContext* c = Context(ref))
        c->BeginPage(mediaBox);
}

void CGContextEndPage(CGContextRef ref)
{
    if (CGContext* c = Context(ref))
        c->EndPage();
}
