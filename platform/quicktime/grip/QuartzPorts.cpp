// Quartz bitmap contexts over graphics worlds.

#include "GripInternal.h"

#include <CoreGraphics/CoreGraphics.h>

#include <map>
#include <mutex>
#include <vector>

namespace {

// A context drawing through a buffer: its pixels go back to the world when it ends.
struct Buffered {
    // The port the context was begun on. QDEndCGContext refuses another port, because the pixels
    // are to go back to this one.
    CGrafPtr port;
    std::vector<UInt8> pixels;   // premultiplied A R G B
    // The world's size when the context began, used at the end to notice that the world has
    // changed.
    int width, height;
};

// Guards sBuffered, since contexts may begin and end on different threads.
std::mutex sLock;
// Holds only contexts that draw through a buffer. One that draws straight into a world's memory
// has no entry, which is how QDEndCGContext tells them apart.
std::map<CGContextRef, Buffered> sBuffered;

}   // namespace

OSStatus QDBeginCGContext(CGrafPtr inPort, CGContextRef* outContext)
{
    if (!outContext)
        return paramErr;
    *outContext = nullptr;
    PixMapHandle pm = GetGWorldPixMap(inPort);
    if (!pm || !GetPixBaseAddr(pm))
        return paramErr;
    Rect b;
    GetPixBounds(pm, &b);
    const size_t w = size_t(b.right - b.left), h = size_t(b.bottom - b.top);
    CGColorSpaceRef rgb = CGColorSpaceCreateDeviceRGB();
    CGContextRef c = nullptr;
    const OSType format = (**pm).pixelFormat;
    void* base = GetPixBaseAddr(pm);
    const size_t rowBytes = size_t(GetPixRowBytes(pm));
    switch (format) {
    // The context uses the world's own memory and row bytes, so drawing shows up in the world
    // directly and nothing is copied at the end.
    case k32ARGBPixelFormat: c = CGBitmapContextCreate(base, w, h, 8, rowBytes, rgb, kCGImageAlphaPremultipliedFirst); break;
    case k32BGRAPixelFormat:
        c = CGBitmapContextCreate(base, w, h, 8, rowBytes, rgb, kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little);
        break;
    case k24RGBPixelFormat: c = CGBitmapContextCreate(base, w, h, 8, rowBytes, rgb, kCGImageAlphaNone); break;
    default: {
        // 16-bit, indexed and grey worlds draw through a 32-bit buffer, stored back when the context ends.
        if (!grip::PixMapFormatSupported(pm))
            break;
        Buffered buffered{inPort, std::vector<UInt8>(w * h * 4), int(w), int(h)};
        imaging::RGBAImage current;
        if (!grip::ReadPixMap(pm, b, current, nullptr))
            break;
        // The world's current pixels are loaded first, so that drawing blends with them and
        // untouched areas return unchanged. R G B A becomes A R G B, and with alpha forced to 255
        // the colours are already in premultiplied form.
        for (size_t i = 0; i < w * h; ++i) {
            const UInt8* p = current.pixels.get() + i * 4;
            UInt8* q = buffered.pixels.data() + i * 4;
            q[0] = 255;
            q[1] = p[0];
            q[2] = p[1];
            q[3] = p[2];
        }
        c = CGBitmapContextCreate(buffered.pixels.data(), w, h, 8, w * 4, rgb, kCGImageAlphaPremultipliedFirst);
        if (c) {
            std::lock_guard<std::mutex> hold(sLock);
            // The context keeps drawing into the address it was given. Moving a vector hands over
            // its storage without relocating it, so that address stays good; a copy would break
            // the link.
            sBuffered[c] = std::move(buffered);
        }
        break;
    }
    }
    CGColorSpaceRelease(rgb);
    if (!c)
        return paramErr;
    *outContext = c;
    return noErr;
}

OSStatus QDEndCGContext(CGrafPtr inPort, CGContextRef* inoutContext)
{
    if (!inoutContext || !*inoutContext)
        return paramErr;
    CGContextRef c = *inoutContext;
    // Declared at function level so that the pixel storage lasts until after CGContextRelease, as
    // the context still refers to it.
    Buffered buffered{};
    bool wasBuffered = false;
    {
        std::lock_guard<std::mutex> hold(sLock);
        auto it = sBuffered.find(c);
        if (it != sBuffered.end()) {
            // With the wrong port nothing is changed: the entry and the context survive, and the
            // call can be repeated with the right port.
            if (it->second.port != inPort)
                return paramErr;
            buffered = std::move(it->second);
            sBuffered.erase(it);
            wasBuffered = true;
        }
    }
    if (wasBuffered) {
        PixMapHandle pm = GetGWorldPixMap(inPort);
        Rect b;
        // The pixels are stored only if the world still has the size the buffer was made for.
        // Otherwise they are dropped, and the context is still released.
        if (pm && GetPixBaseAddr(pm) && GetPixBounds(pm, &b) && b.right - b.left == buffered.width &&
            b.bottom - b.top == buffered.height) {
            imaging::RGBAImage out;
            if (out.Allocate(uint32_t(buffered.width), uint32_t(buffered.height))) {
                for (size_t i = 0, n = size_t(buffered.width) * buffered.height; i < n; ++i) {
                    const UInt8* q = buffered.pixels.data() + i * 4;
                    UInt8* p = out.pixels.get() + i * 4;
                    // Premultiplied colours are divided by alpha again: a stored 64 at alpha 128
                    // stands for about 128. The result is written as opaque.
                    p[0] = imaging::Unpremultiply(q[1], q[0]);
                    p[1] = imaging::Unpremultiply(q[2], q[0]);
                    p[2] = imaging::Unpremultiply(q[3], q[0]);
                    p[3] = 255;
                }
                grip::DrawRGBA(out, Rect{0, 0, SInt16(buffered.height), SInt16(buffered.width)}, pm, b,
                               grip::Blend::kCopy);
            }
        }
    }
    CGContextRelease(c);
    *inoutContext = nullptr;
    return noErr;
}
