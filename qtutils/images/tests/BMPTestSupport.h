#pragma once
// Synthesised BMP files for the reader's tests: every header field can be set or broken.

#include "ImagesTestSupport.h"

#include <array>
#include <cstdint>
#include <vector>

namespace images_test {

struct BMP {
    int bits = 24;
    int32_t width = 4, height = 2;                 // negative height: rows stored top-down
    std::vector<std::array<uint8_t, 4>> palette;   // blue, green, red, reserved
    uint32_t colorsUsed = 0;
    std::vector<Bytes> rows;   // stored rows, in file order, each padded to the stride here
    // Fields a case may break.
    char signature[2] = {'B', 'M'};
    uint32_t infoSize = 40;
    int64_t dataOffset = -1;   // -1: right after the palette
    uint32_t compression = 0;
    uint16_t planes = 1;
    int64_t truncateBy = 0;   // bytes cut from the end

    // The stored stride; a width no file could hold writes rows of 16 bytes.
    static uint32_t Stride(int bits, int32_t width)
    {
        const int64_t s = ((int64_t(bits) * width + 7) / 8 + 3) & ~int64_t(3);
        return width > 0 && s <= (int64_t(1) << 20) ? uint32_t(s) : 16;
    }

    Bytes Build() const
    {
        const uint32_t stride = Stride(bits, width);
        const uint32_t paletteBytes = uint32_t(palette.size() * 4);
        // A huge information-header size is only announced: the bytes after it are not written.
        const uint32_t infoBytes = infoSize <= 4096 ? infoSize : 40;
        const uint32_t offset = dataOffset >= 0 ? uint32_t(dataOffset) : 14 + infoBytes + paletteBytes;
        Bytes b(14 + infoBytes + paletteBytes, 0);
        auto le32 = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                b[at + size_t(i)] = uint8_t(v >> (8 * i));
        };
        auto le16 = [&](size_t at, uint16_t v) {
            b[at] = uint8_t(v);
            b[at + 1] = uint8_t(v >> 8);
        };
        b[0] = uint8_t(signature[0]);
        b[1] = uint8_t(signature[1]);
        le32(10, offset);
        le32(14, infoSize);
        le32(18, uint32_t(width));
        le32(22, uint32_t(height));
        le16(26, planes);
        le16(28, uint16_t(bits));
        le32(30, compression);
        le32(46, colorsUsed);
        for (size_t i = 0; i < palette.size(); ++i)
            for (int k = 0; k < 4; ++k)
                b[14 + infoBytes + i * 4 + size_t(k)] = palette[i][size_t(k)];
        b.resize(std::max<size_t>(b.size(), offset), 0);
        for (const Bytes& r : rows) {
            Bytes row = r;
            row.resize(stride, 0);
            b.insert(b.end(), row.begin(), row.end());
        }
        b.resize(size_t(std::max<int64_t>(0, int64_t(b.size()) - truncateBy)));
        return b;
    }
};

}   // namespace images_test
