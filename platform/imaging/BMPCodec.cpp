// Our own BMP reader: Windows headers of 40 bytes and more, and the 12-byte OS/2 header. Every size and
// offset is checked against the bytes present before it is used.
#include "platform/imaging/StillImages.h"

#include <ByteOrder.h>

#include <cstring>

namespace imaging {
namespace {

// One channel of a bit-field pixel: the masked bits widened to 8 by repeating them (5 bits: 31 -> 255).
struct Channel {
    uint32_t mask = 0;
    // Position of the lowest set bit; bits is the length of the run of ones above it. Mask 0x07E0
    // gives shift 5 and bits 6.
    int shift = 0;
    int bits = 0;

    explicit Channel(uint32_t m = 0) : mask(m)
    {
        // A zero mask has to leave here, because the loop that looks for the lowest set bit would
        // not end on it. bits then stays 0 and Get answers 0.
        if (!m)
            return;
        while (!(m & 1)) {
            m >>= 1;
            ++shift;
        }
        while (m & 1) {
            m >>= 1;
            ++bits;
        }
    }
    uint8_t Get(uint32_t pixel) const
    {
        if (!bits)
            return 0;
        uint32_t v = (pixel & mask) >> shift;
        // Channels of 8 bits and more keep their top 8: a 10-bit 1023 becomes 1023 >> 2 = 255.
        if (bits >= 8)
            return uint8_t(v >> (bits - 8));
        uint32_t out = 0;
        int filled = 0;
        // Copies of v are appended until at least 8 bits are filled, and the surplus low bits are
        // dropped afterwards. For 5 bits and v = 16 this gives 16, then 16 << 5 | 16 = 528 with 10
        // bits filled, and 528 >> 2 = 132.
        while (filled < 8) {
            out = (out << bits) | v;
            filled += bits;
        }
        return uint8_t(out >> (filled - 8));
    }
};

}   // namespace

bool DecodeBMP(const uint8_t* d, size_t n, RGBAImage& out)
{
    // 26 bytes are the 14-byte file header plus the smallest header of 12. The test also keeps n -
    // 14 below from wrapping.
    if (n < 26 || d[0] != 'B' || d[1] != 'M')
        return false;
    const uint32_t pixelOffset = LoadLE32(d + 10);
    const uint32_t headerSize = LoadLE32(d + 14);
    if (headerSize < 12 || headerSize > n - 14)
        return false;
    const uint8_t* h = d + 14;
    int64_t width, height;
    uint32_t bpp, compression = 0, colorsUsed = 0;
    size_t paletteEntrySize = 4;
    if (headerSize == 12) {
        width = LoadLE16(h + 4);
        height = int16_t(LoadLE16(h + 6));
        bpp = LoadLE16(h + 10);
        paletteEntrySize = 3;
    } else {
        if (headerSize < 40)
            return false;
        width = int32_t(LoadLE32(h + 4));
        height = int32_t(LoadLE32(h + 8));
        bpp = LoadLE16(h + 14);
        compression = LoadLE32(h + 16);
        colorsUsed = LoadLE32(h + 32);
    }
    if (LoadLE16(h + (headerSize == 12 ? 8 : 12)) != 1)   // planes
        return false;
    const bool topDown = height < 0;
    // A negative height marks rows stored from the top down. It is held in 64 bits, so even the
    // lowest 32-bit value can be negated.
    if (topDown)
        height = -height;
    if (width <= 0 || height <= 0 || !DimensionsAllowed(uint64_t(width), uint64_t(height)))
        return false;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return false;
    const bool bitFields = compression == 3 || compression == 6;
    if (compression != 0 && !bitFields)
        return false;
    if (bitFields && bpp != 16 && bpp != 32)
        return false;

    // Masks: inside headers of 52 bytes and more, else in the 12 (or 16) bytes after a 40-byte header.
    uint32_t masks[4] = {0, 0, 0, 0};
    size_t tableAt = 14 + headerSize;
    if (bitFields) {
        // Value 6 brings a fourth mask, for alpha; with value 3 a short header is followed by
        // three.
        const int count = compression == 6 ? 4 : 3;
        if (headerSize >= 52) {
            // The fourth mask occupies bytes 52 to 55 of the header, so a header of 52 bytes
            // yields three masks and one of 56 yields four.
            for (int i = 0; i < 4 && 40 + 4 * i + 4 <= int(headerSize); ++i)
                masks[i] = LoadLE32(h + 40 + 4 * i);
        } else {
            if (tableAt + 4 * count > n)
                return false;
            for (int i = 0; i < count; ++i)
                masks[i] = LoadLE32(d + tableAt + 4 * i);
            tableAt += 4 * count;
        }
    } else if (bpp == 16) {
        // masks[3] stays 0, so the top bit of a 16-bit pixel is ignored and the image comes out
        // opaque.
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else if (bpp == 32) {
        masks[0] = 0x00FF0000, masks[1] = 0x0000FF00, masks[2] = 0x000000FF, masks[3] = 0xFF000000;
    }

    uint8_t palette[256][3] = {};
    if (bpp <= 8) {
        const uint32_t maxColors = 1u << bpp;
        // A colour count of 0, or one too large for the depth, means the full table. count
        // therefore stays within the 256 entries of palette.
        const uint32_t count = colorsUsed >= 1 && colorsUsed <= maxColors ? colorsUsed : maxColors;
        // A palette cut short by the pixel data keeps what is there; missing entries stay black.
        const size_t end = pixelOffset > tableAt ? pixelOffset : n;
        for (uint32_t i = 0; i < count; ++i) {
            const size_t at = tableAt + i * paletteEntrySize;
            if (at + 3 > end || at + 3 > n)
                break;
            // Entries are stored as blue, green, red and turned round here.
            palette[i][0] = d[at + 2];
            palette[i][1] = d[at + 1];
            palette[i][2] = d[at];
        }
    }

    // Stored rows are padded to a multiple of 4 bytes, but the last one may end without its
    // padding. Three 24-bit pixels give stride 12 and lastRow 9, so two rows need 21 bytes.
    const uint64_t stride = ((uint64_t(width) * bpp + 31) / 32) * 4;
    const uint64_t lastRow = (uint64_t(width) * bpp + 7) / 8;
    // pixelOffset > n is tested before n - pixelOffset is computed, as the subtraction would wrap
    // otherwise.
    if (pixelOffset < 14 + headerSize || pixelOffset > n ||
        stride * uint64_t(height - 1) + lastRow > n - pixelOffset)
        return false;
    if (!out.Allocate(uint32_t(width), uint32_t(height)))
        return false;

    const Channel r(masks[0]), g(masks[1]), b(masks[2]), a(masks[3]);
    const bool alphaChannel = masks[3] != 0;
    bool anyAlpha = false;
    for (uint32_t y = 0; y < out.height; ++y) {
        // Bottom-up files store the lowest row first: with height 3, output row 0 comes from
        // stored row 2.
        const uint32_t stored = topDown ? y : out.height - 1 - y;
        const uint8_t* src = d + pixelOffset + stride * stored;
        uint8_t* dst = out.Row(y);
        for (uint32_t x = 0; x < out.width; ++x, dst += 4) {
            if (bpp <= 8) {
                unsigned index;
                // The leftmost pixel sits in the highest bits of its byte: at 4 bits, 0x3A gives
                // index 3 and then 10; at 1 bit, pixel 0 is bit 7.
                if (bpp == 8)
                    index = src[x];
                else if (bpp == 4)
                    index = (src[x / 2] >> (x % 2 ? 0 : 4)) & 0x0F;
                else
                    index = (src[x / 8] >> (7 - x % 8)) & 1;
                std::memcpy(dst, palette[index], 3);
                dst[3] = 255;
            } else if (bpp == 24) {
                dst[0] = src[3 * x + 2];
                dst[1] = src[3 * x + 1];
                dst[2] = src[3 * x];
                dst[3] = 255;
            } else {
                const uint32_t p = bpp == 16 ? LoadLE16(src + 2 * x) : LoadLE32(src + 4 * x);
                dst[0] = r.Get(p);
                dst[1] = g.Get(p);
                dst[2] = b.Get(p);
                dst[3] = alphaChannel ? a.Get(p) : 255;
                anyAlpha = anyAlpha || dst[3] != 0;
            }
        }
    }
    // Writers that leave the fourth byte of 32-bit pixels at zero mean an opaque image.
    if (alphaChannel && !anyAlpha)
        for (uint32_t y = 0; y < out.height; ++y)
            for (uint32_t x = 0; x < out.width; ++x)
                out.Row(y)[4 * x + 3] = 255;
    // Without an alpha mask, or with alpha zero throughout, the pixels hold alpha 255 by now,
    // hence kOpaque.
    out.alpha = alphaChannel && anyAlpha ? Alpha::kStraight : Alpha::kOpaque;
    return true;
}

}   // namespace imaging
