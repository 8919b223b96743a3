/*
 * Decodes an uncompressed or bit-field BMP file into a new 32-bit world whose pixels are stored as
 * alpha, red, green, blue. The whole file is read into memory first; the header is then parsed and
 * checked, and the extent of the rows and palette is compared with the file size before a pixel is
 * touched. Only then is the world made, so the pixel loop needs no bounds checks. For 32-bit files
 * a separate pass over the pixels decides what the fourth byte means before the loop converts
 * them.
 */
#include "UQTUtilsBMP.h"

#include "UQTUtilsGWorld.h"

#include "foundation/CBigFile.h"
#include "foundation/LException.h"

#include <ByteOrder.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <vector>

namespace UQTUtils {
namespace {

// A 14-byte file header, a 40-byte info header and one byte of pixels. ReadHeader reads as far as
// byte 49 without checking the length, so it depends on this minimum.
constexpr int64_t kSmallestFile = 55;
// 16 MiB plus 4096 bytes, which also keeps the size within the SInt32 that ReadAt is given.
constexpr int64_t kLargestFile = 0x1001000;
constexpr int64_t kLargestSide = 32767;   // what a QuickDraw rectangle holds
constexpr const char* kBMPExtension[] = {".bmp"};

// The sizes are held in 64 bits so that sums and products such as dataOffset + rows * stride
// cannot wrap.
struct Header {
    int64_t infoSize, dataOffset, width, height;
    uint32_t compression, colorsUsed;
    int bits, planes;
};

// The vector must hold at least 50 bytes. On false, h may be partly filled and must not be used.
bool ReadHeader(const std::vector<uint8_t>& f, Header& h)
{
    if (f[0] != 'B' || f[1] != 'M')
        return false;
    h.dataOffset = LoadLE32(&f[10]);
    h.infoSize = LoadLE32(&f[14]);
    h.width = int32_t(LoadLE32(&f[18]));
    // Read as signed: a negative height marks a file whose rows run from top to bottom.
    h.height = int32_t(LoadLE32(&f[22]));
    h.planes = LoadLE16(&f[26]);
    h.bits = LoadLE16(&f[28]);
    h.compression = LoadLE32(&f[30]);
    h.colorsUsed = LoadLE32(&f[46]);
    const int64_t size = int64_t(f.size());
    // Pixels may not begin inside the headers, and at least one byte must follow the data offset.
    if (h.infoSize < 40 || h.dataOffset < h.infoSize + 14 || h.dataOffset >= size)
        return false;
    if (h.compression != 0 && h.compression != 3)   // bit-field masks are not read
        return false;
    if (h.bits != 1 && h.bits != 4 && h.bits != 8 && h.bits != 16 && h.bits != 24 && h.bits != 32)
        return false;
    // The height is already 64 bits wide here, so llabs is defined even for the most negative
    // 32-bit value.
    return h.width > 0 && h.height != 0 && h.planes == 1 && h.width <= kLargestSide &&
           std::llabs(h.height) <= kLargestSide;
}

// Alpha, red, green, blue.
using Colour = std::array<uint8_t, 4>;

}   // namespace

// One pass notes whether the fourth byte changes and how far the colours spread where it is 0 and
// where it is 255. If the 0 pixels range from 0 to 200 while the 255 pixels are all 0, the spreads
// are 200 and 0 and the result is -1: the picture lies under 0, and 255 covers a flat background.
int ClassifyBMPAlpha(const uint8_t* pixels, int width, int height, int stride)
{
    if (!pixels || width <= 0 || height <= 0)
        return 0;
    const uint8_t first = pixels[3];
    bool varies = false;
    // Starting values outside the byte range mark an empty group; a high mark still at -1 means
    // that no pixel fell into it.
    int lo0 = 256, hi0 = -1, lo255 = 256, hi255 = -1;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = pixels + ptrdiff_t(y) * stride;
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = row + x * 4;
            varies = varies || p[3] != first;
            // The OR of the channels is a rough brightness that is 0 only for pure black.
            const int colour = p[0] | p[1] | p[2];
            if (p[3] == 0) {
                lo0 = std::min(lo0, colour);
                hi0 = std::max(hi0, colour);
            } else if (p[3] == 255) {
                lo255 = std::min(lo255, colour);
                hi255 = std::max(hi255, colour);
            }
        }
    }
    if (!varies)
        return 0;
    if (hi0 >= 0 && hi255 >= 0 && hi255 - lo255 < hi0 - lo0)
        return -1;
    return 1;
}

GWorldPtr ReadBMPFile(const TFSSpec& file)
{
    if (!file.Exists() || !HasExtensionNoCase(file.GetName(), kBMPExtension, 1))
        return nullptr;
    std::vector<uint8_t> f;
    try {
        CBigFile in(file);
        in.Open(1);
        const int64_t size = in.GetSize();
        // Checked before the resize, so a huge file costs no memory.
        if (size < kSmallestFile || size > kLargestFile)
            return nullptr;
        f.resize(size_t(size));
        in.ReadAt(f.data(), SInt32(size), 0);
        in.Close();
    } catch (const LException&) {
        return nullptr;
    }
    Header h{};
    if (!ReadHeader(f, h))
        return nullptr;
    const int64_t fileSize = int64_t(f.size());
    const int64_t rows = std::llabs(h.height);
    // Rows are padded to four bytes: 3 pixels of 24 bits take 9 bytes, and the stride is 12.
    const int64_t stride = ((int64_t(h.bits) * h.width + 7) / 8 + 3) & ~int64_t(3);
    // The last row must be present with its padding. This check is what lets the loop below read
    // without further tests.
    if (h.dataOffset + rows * stride > fileSize)
        return nullptr;
    // The palette keeps 2^bits opaque entries, so an index past the used colours reads black.
    std::vector<Colour> palette;
    if (h.bits <= 8) {
        const int64_t entries = int64_t(1) << h.bits;
        // A count of 0, or one above 2^bits, means a full table: 16 entries for 4-bit pixels.
        const int64_t used = h.colorsUsed >= 1 && h.colorsUsed <= uint32_t(entries) ? int64_t(h.colorsUsed) : entries;
        const int64_t at = h.infoSize + 14;
        if (at + used * 4 > fileSize)
            return nullptr;
        palette.assign(size_t(entries), Colour{255, 0, 0, 0});
        for (int64_t i = 0; i < used; ++i) {
            const uint8_t* e = &f[size_t(at + i * 4)];
            // Entries are stored blue, green, red and a fourth byte, which is ignored.
            palette[size_t(i)] = Colour{255, e[2], e[1], e[0]};
        }
    }
    const int width = int(h.width), height = int(rows);
    // The casts to SInt16 lose nothing because ReadHeader limits both sides to 32767.
    GWorldPtr world = CreateGWorld(Rect{0, 0, SInt16(height), SInt16(width)}, 32);
    if (!world)
        return nullptr;
    // CreateGWorld returns the world with its pixels locked, so the base address holds through the
    // loop. The world's row bytes may exceed width * 4 and are used for the output only.
    PixMapHandle pm = GetGWorldPixMap(world);
    uint8_t* out = reinterpret_cast<uint8_t*>(GetPixBaseAddr(pm));
    const ptrdiff_t outRowBytes = GetPixRowBytes(pm);
    const uint8_t* data = &f[size_t(h.dataOffset)];
    int alphaClass = 0;
    if (h.bits == 32)
        alphaClass = ClassifyBMPAlpha(data, width, height, int(stride));
    // A 24-bit picture whose first pixel is pure black or white uses that colour as its background.
    bool keyed = false;
    if (h.bits == 24) {
        // This is the first pixel stored, which is the bottom left one when the height is
        // positive.
        const bool black = (data[0] | data[1] | data[2]) == 0, white = (data[0] & data[1] & data[2]) == 255;
        keyed = black || white;
    }
    for (int y = 0; y < height; ++y) {
        // With a positive height the bottom row is stored first: for 10 rows, y = 0 reads stored
        // row 9.
        const int stored = h.height < 0 ? y : height - 1 - y;
        const uint8_t* in = data + ptrdiff_t(stored) * ptrdiff_t(stride);
        uint8_t* o = out + ptrdiff_t(y) * outRowBytes;
        for (int x = 0; x < width; ++x, o += 4) {
            Colour c{};
            switch (h.bits) {
            // The leftmost pixel is the highest bit, so x = 0 shifts by 7.
            case 1: c = palette[(in[x / 8] >> (7 - x % 8)) & 1]; break;
            case 4: c = palette[x % 2 == 0 ? in[x / 2] >> 4 : in[x / 2] & 0x0F]; break;
            case 8: c = palette[in[x]]; break;
            case 16: {
                // Five bits per channel, moved up by three: 0x7FFF gives 248 for each colour. The
                // top bit is ignored.
                const unsigned v = LoadLE16(in + x * 2);
                c = Colour{255, uint8_t(((v >> 10) & 31) << 3), uint8_t(((v >> 5) & 31) << 3), uint8_t((v & 31) << 3)};
                break;
            }
            case 24: {
                const uint8_t* p = in + x * 3;
                // Any pixel of the background colour becomes transparent, wherever it lies in the
                // picture.
                const bool clear = keyed && p[0] == data[0] && p[1] == data[1] && p[2] == data[2];
                c = Colour{uint8_t(clear ? 0 : 255), p[2], p[1], p[0]};
                break;
            }
            default: {
                const uint8_t* p = in + x * 4;
                const uint8_t a = alphaClass == 0 ? 255 : alphaClass < 0 ? uint8_t(255 - p[3]) : p[3];
                c = Colour{a, p[2], p[1], p[0]};
            }
            }
            o[0] = c[0];
            o[1] = c[1];
            o[2] = c[2];
            o[3] = c[3];
        }
    }
    return world;
}

}   // namespace UQTUtils
