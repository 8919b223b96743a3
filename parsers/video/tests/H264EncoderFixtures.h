/*
 * Draws a picture from its frame number alone, so the packed and planar inputs show the same scene
 * without any stored image. A test turns an EncodeCase into settings with SettingsFor, opens a
 * context with them, and hands both to EncodeAll. That function draws and submits pictures, then
 * keeps calling the encoder with no picture until nothing more comes out. Each Unit owns a copy of
 * its bytes, so the result outlives the context. AnnexBStream then joins the units for readers
 * that want start codes.
 */
#pragma once
// Synthetic pictures for the encoder tests (a moving gradient and a box whose position shows the frame
// number) and a runner that feeds them through an encoder and keeps every unit with its recorded times.

#include "parsers/video/H264Encoder.h"
#include "parsers/h264/AVCFraming.h"

#include <QuickTime/Movies.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace h264_encoder_test {

// Luma and chroma of pixel (x, y) of frame n.
inline uint8_t Luma(int x, int y, int n)
{
    // The box wraps round: frame 40 puts it at x = 280 % 256 = 24 and y = 120.
    const int boxX = (n * 7) % 256, boxY = (n * 3) % 128;
    if (x >= boxX && x < boxX + 48 && y >= boxY && y < boxY + 48)
        return uint8_t(n % 2 ? 235 : 16);
    // The remainder keeps the gradient within 16 to 234.
    return uint8_t(16 + ((x + 2 * y + 4 * n) / 3) % 219);
}
inline uint8_t Cb(int x, int y, int n) { return uint8_t(128 + ((x / 4 + n) % 64) - 32 + (y % 2)); }
inline uint8_t Cr(int x, int y, int n) { return uint8_t(128 + ((y / 4 + x / 64 + 2 * n) % 64) - 32); }

inline void Draw2vuy(uint8_t* rows, int32_t rowBytes, int w, int h, int n)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x += 2) {
            // Two pixels share four bytes in the order Cb, Y, Cr, Y. The second pixel is written
            // unconditionally, so w must be even.
            uint8_t* p = rows + size_t(y) * size_t(rowBytes) + size_t(x) * 2;
            p[0] = Cb(x, y, n);
            p[1] = Luma(x, y, n);
            p[2] = Cr(x, y, n);
            p[3] = Luma(x + 1, y, n);
        }
}

inline void DrawPlanes(const EncoderSourcePicture& p, int n)
{
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++)
            p.plane[size_t(y) * size_t(p.stride) + size_t(x)] = Luma(x, y, n);
    for (int y = 0; y < p.height / 2; y++)
        for (int x = 0; x < p.width / 2; x++) {
            // Chroma is sampled at the even luma positions and its rows are half the luma stride
            // apart.
            p.cbPlane[size_t(y) * size_t(p.stride / 2) + size_t(x)] = Cb(2 * x, 2 * y, n);
            p.crPlane[size_t(y) * size_t(p.stride / 2) + size_t(x)] = Cr(2 * x, 2 * y, n);
        }
}

struct Unit {
    std::vector<uint8_t> bytes;
    int32_t frameNumber;
    int32_t frameType;
    // Both times count 27 MHz ticks, which is 300 for each tick of the 90 kHz clock.
    int64_t displayTime;
    int64_t decodeTime;
};

struct EncodeCase {
    const char* name;
    int32_t width, height;
    float frameRate;
    int32_t bitRate;
    bool planarInput;
    bool annexB;
};

inline VideoCodecSettings SettingsFor(const EncodeCase& c)
{
    VideoCodecSettings s{};
    s.codecType = c.annexB ? FourCC("h264") : FourCC("avc1");
    s.pixelFormat = c.planarInput ? kVideoPixelFormatY420 : kVideoPixelFormat2vuy;
    s.width = c.width;
    s.height = c.height;
    s.rowBytes = c.width * 2;
    s.pixelAspect = 1.0f;
    s.frameRate = c.frameRate;
    s.bitRate = c.bitRate;
    s.keyFrameInterval = 0;
    // -1 leaves the number of B frames to the encoder, as interval 0 leaves the key frame distance
    // to it.
    s.bFrameCount = -1;
    s.keyFrameMode = 0;
    return s;
}

inline Unit Snapshot(const H264EncoderContext& ctx, const uint8_t* out, int32_t n)
{
    // The unit just handed out is still at the front of readyUnits, so this must run before the
    // next encode call.
    const EncodedUnitBuffer* b = ctx.readyUnits.front();
    return Unit{std::vector<uint8_t>(out, out + n), b->frameNumber, b->frameType, b->displayTime, b->decodeTime};
}

// Encodes `count` pictures of the case and drains; the context is left open for inspection.
inline std::vector<Unit> EncodeAll(H264EncoderContext& ctx, const EncodeCase& c, int count)
{
    std::vector<Unit> units;
    std::vector<uint8_t> out(size_t(c.width) * size_t(c.height) * 4 + 65536);
    const int32_t capacity = int32_t(out.size());
    EncoderSourcePicture source{};
    std::vector<uint8_t> packed;
    if (c.planarInput)
        AllocateSourcePicture(&source, 1, c.width, c.height);
    else
        packed.resize(size_t(c.width) * 2 * size_t(c.height));
    for (int i = 0; i < count; i++) {
        int32_t n;
        if (c.planarInput) {
            DrawPlanes(source, i);
            PlanarPicture planes{source.plane, source.cbPlane, source.crPlane, source.stride, source.stride / 2,
                                 source.stride / 2};
            n = H264EncoderEncode(&ctx, &planes, out.data(), capacity);
        } else {
            Draw2vuy(packed.data(), c.width * 2, c.width, c.height, i);
            n = H264EncoderEncode(&ctx, packed.data(), out.data(), capacity);
        }
        // Zero is normal here: with reordering the encoder holds pictures back.
        if (n > 0)
            units.push_back(Snapshot(ctx, out.data(), n));
    }
    // A null picture asks for what is still held; the bound stops a drain that never ends.
    for (int guard = 0; guard < 1000; guard++) {
        const int32_t n = H264EncoderEncode(&ctx, nullptr, out.data(), capacity);
        if (n <= 0)
            break;
        units.push_back(Snapshot(ctx, out.data(), n));
    }
    ReleaseSourcePicture(&source);
    return units;
}

// The units in Annex B form, concatenated; empty when a length-prefixed unit does not convert whole.
inline std::vector<uint8_t> AnnexBStream(const std::vector<Unit>& units, bool annexB)
{
    std::vector<uint8_t> stream;
    for (const Unit& u : units) {
        std::vector<uint8_t> b = u.bytes;
        // Converting in place works because a four-byte length gives way to a four-byte start
        // code, leaving the size unchanged.
        if (!annexB && ConvertAVCLengthPrefixedToAnnexB(b.data(), b.data(), int32_t(b.size())) != int32_t(b.size()))
            return {};
        stream.insert(stream.end(), b.begin(), b.end());
    }
    return stream;
}

}   // namespace h264_encoder_test
