/*
 * Opens a 1920 by 1080 compression session and draws test pictures that depend on nothing but the
 * frame number, so repeated runs get the same input. OpenSession gathers options, a nested
 * settings container and pixel buffer attributes, creates the session from them and drops its own
 * references; the caller must check for null and release the session. Encoded frames come back
 * through the caller's record, whose target must stay valid while frames are encoded. Callers fill
 * buffers from the session's pool with DrawPicture and submit them kDuration apart. A baseline
 * built from the same constants stays in step.
 */
#pragma once
// A 1080p H.264 session as the system's encoder sets one up (Main, B frames, the key-frame interval in
// 'psfr'), and the moving '2vuy' pictures both benchmarks feed it.

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <CoreVideo/CVPixelBuffer.h>
#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QTAtomContainers.h>

#include <climits>
#include <cstring>
#include <vector>

namespace bench_h264 {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kFrameRate = 25;
constexpr SInt32 kBitRate = 8000000;
constexpr int kInterval = 25, kBFrames = 2;
// 90000 / 25 = 3600 units a picture. The division is in integers, so a frame rate that doesn't
// divide 90000 would make the time stamps drift.
constexpr TimeValue64 kDuration = 90000 / kFrameRate;

// A '2vuy' picture of the frame: moving bars and a gradient, so that motion search has work to do.
inline void DrawPicture(UInt8* base, size_t rowBytes, int frame)
{
    for (int y = 0; y < kHeight; ++y) {
        UInt8* row = base + size_t(y) * rowBytes;
        // Each pass writes two pixels as four bytes, Cb Y Cr Y; x = 2 starts at byte 4.
        for (int x = 0; x < kWidth; x += 2) {
            // Shifting the coordinates moves the pattern 6 pixels left and 3 rows up with each
            // frame.
            const int X = x + frame * 6, Y = y + frame * 3;
            row[x * 2 + 0] = UInt8(128 + ((X / 64 + Y / 48) % 2 ? 50 : -50));
            // The remainder is 0 to 218, so luma stays within 16 to 234. For X = 800, Y = 0: 2400
            // / 8 = 300, 300 % 219 = 81, and the byte is 97.
            row[x * 2 + 1] = UInt8(16 + (X * 3 + Y) / 8 % 219);
            row[x * 2 + 2] = UInt8(128 + (Y / 32 % 2 ? 30 : -30));
            row[x * 2 + 3] = UInt8(16 + (X * 3 + Y + 5) / 8 % 219);
        }
    }
}

inline void SetProperty(ICMCompressionSessionOptionsRef o, OSType id, ByteCount size, const void* value)
{
    ICMCompressionSessionOptionsSetProperty(o, kQTPropertyClass_ICMCompressionSessionOptions, id, size, value);
}

inline ICMCompressionSessionRef OpenSession(ICMEncodedFrameOutputRecord* record)
{
    ICMCompressionSessionOptionsRef options = nullptr;
    if (ICMCompressionSessionOptionsCreate(nullptr, &options) != noErr)
        return nullptr;
    ICMCompressionSessionOptionsSetAllowTemporalCompression(options, true);
    ICMCompressionSessionOptionsSetAllowFrameReordering(options, true);
    ICMCompressionSessionOptionsSetDurationsNeeded(options, false);
    // Takes the limit out of this option, so that 'psfr' alone sets the interval of 25.
    ICMCompressionSessionOptionsSetMaxKeyFrameInterval(options, INT_MAX);
    // The data rate is passed in bytes: 8000000 / 8 = 1000000 a second.
    const SInt32 psfr = kInterval, depth = 24, bytesPerSecond = kBitRate / 8, window = kBFrames;
    const CodecQ quality = codecHighQuality;
    // 16.16 fixed point: 25 becomes 25 * 65536 = 1638400.
    const Fixed rate = X2Fix(kFrameRate);
    SetProperty(options, FourCC("psfr"), 4, &psfr);
    SetProperty(options, FourCC("deep"), 4, &depth);
    SetProperty(options, FourCC("qual"), 4, &quality);
    SetProperty(options, FourCC("fran"), 4, &rate);
    SetProperty(options, FourCC("aver"), 4, &bytesPerSecond);
    SetProperty(options, FourCC("cwin"), 4, &window);
    QTAtomContainer settings = nullptr;
    QTNewAtomContainer(&settings);
    const std::pair<OSType, UInt32> pairs[] = {{FourCC("sprf"), 2}, {FourCC("slev"), 31}, {FourCC("arwd"), 1},
                                               {FourCC("arht"), 1}, {FourCC("snrn"), kBFrames}};
    for (const auto& [key, value] : pairs) {
        // Atom data is big-endian whatever the host's order; 31 is stored as 0, 0, 0, 31.
        const UInt8 be[4] = {UInt8(value >> 24), UInt8(value >> 16), UInt8(value >> 8), UInt8(value)};
        QTInsertChild(settings, kParentAtomIsContainer, QTAtomType(key), 1, 0, 4, be, nullptr);
    }
    // The value passed is the container handle itself, hence the size of a pointer. The container
    // is disposed of only after the session has been created.
    SetProperty(options, FourCC("cost"), sizeof settings, &settings);
    SInt32 format = SInt32(kCVPixelFormatType_422YpCbCr8), w = kWidth, h = kHeight, align = 16;
    CFNumberRef f = CFNumberCreate(nullptr, kCFNumberSInt32Type, &format);
    CFNumberRef wn = CFNumberCreate(nullptr, kCFNumberSInt32Type, &w);
    CFNumberRef hn = CFNumberCreate(nullptr, kCFNumberSInt32Type, &h);
    CFNumberRef an = CFNumberCreate(nullptr, kCFNumberSInt32Type, &align);
    const void* keys[] = {kCVPixelBufferPixelFormatTypeKey, kCVPixelBufferWidthKey, kCVPixelBufferHeightKey,
                          kCVPixelBufferBytesPerRowAlignmentKey};
    const void* values[] = {f, wn, hn, an};
    CFDictionaryRef attributes = CFDictionaryCreate(nullptr, keys, values, 4, &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks);
    ICMCompressionSessionRef session = nullptr;
    ICMCompressionSessionCreate(nullptr, kWidth, kHeight, FourCC("avc1"), 90000, options, attributes, record, &session);
    // The dictionary retained its values through the CFType callbacks, so these releases drop just
    // the references made here.
    for (CFTypeRef r : {CFTypeRef(f), CFTypeRef(wn), CFTypeRef(hn), CFTypeRef(an), CFTypeRef(attributes)})
        CFRelease(r);
    QTDisposeAtomContainer(settings);
    ICMCompressionSessionOptionsRelease(options);
    return session;
}

}   // namespace bench_h264
