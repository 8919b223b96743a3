/*
 * Tests the image description helpers of UQTUtils: the extension readers, CreateImageDescription
 * and the two packed colour conversions. The reader tests build descriptions in a byte vector and
 * expect the same readings from its host-order and its big-endian form. The creation tests go the
 * other way, comparing the returned handle byte for byte with a head assembled here plus literal
 * atoms, then reading it back. The conversions are checked against fixed values and then, over a
 * coarse grid, against a second implementation of the formulas.
 */
#include "qtutils/video/UQTUtilsImageDescription.h"

#include <ByteOrder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

// Writes sizeof(T) bytes at an offset the caller keeps inside the vector, so the argument type
// decides the field width: int16_t(1) fills two bytes, a plain 1 would fill four and run into the
// next field.
template <class T> void PutHost(std::vector<uint8_t>& v, size_t at, T x) { std::memcpy(&v[at], &x, sizeof x); }

// A description in host order, extension atoms behind the 86-byte head; the size field follows the bytes
// unless Size() pins it.
struct Description {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(86, 0);
    int64_t pinnedSize = -1;
    // The value at offset 84 decides whether extensions are looked at: with -1 the readers find
    // them, with 0 NothingFound expects no result from the same atoms.
    Description(int16_t clutID = -1) { PutHost(bytes, 84, clutID); }
    // Appends one big-endian atom: size, type, payload. A declared size replaces only the number
    // written, not the bytes appended, so Ext("free", {}, 4) still adds eight bytes but claims
    // four.
    Description& Ext(const char* type, std::initializer_list<uint8_t> payload, int64_t declared = -1)
    {
        AppendBE32(bytes, declared >= 0 ? uint32_t(declared) : uint32_t(payload.size() + 8));
        // Copies four characters by count, not up to a terminator, which is what lets the all-zero
        // type through.
        bytes.insert(bytes.end(), type, type + 4);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return *this;
    }
    Description& Size(uint32_t size)
    {
        pinnedSize = size;
        return *this;
    }
    // Exactly as many bytes as there are, so that a read past them shows under the sanitizers.
    std::vector<uint8_t> Host() const
    {
        std::vector<uint8_t> b = bytes;
        // Written into the finished copy, so the value covers the atoms added so far. A pinned
        // size changes the field but not the buffer: AllFour().Size(86) still carries 142 bytes.
        PutHost(b, 0, uint32_t(pinnedSize >= 0 ? uint32_t(pinnedSize) : uint32_t(b.size())));
        return b;
    }
    // The same description as a movie file holds it: every head field big-endian.
    std::vector<uint8_t> File() const
    {
        // Starting from Host() keeps a pinned size in force. The atoms are big-endian in both
        // forms, so only head fields are turned round; bytes 50 to 81 hold a name string without
        // byte order.
        std::vector<uint8_t> b = Host();
        for (size_t at : {0, 4, 8, 20, 24, 28, 36, 40, 44})
            std::reverse(b.begin() + long(at), b.begin() + long(at) + 4);
        for (size_t at : {12, 14, 16, 18, 32, 34, 48, 82, 84})
            std::reverse(b.begin() + long(at), b.begin() + long(at) + 2);
        return b;
    }
};

// The pointer is good only as long as the vector. A temporary, as in Read(AsDesc(d.Host())), lives
// to the end of the full expression, and Read returns plain values.
const ImageDescription* AsDesc(const std::vector<uint8_t>& b)
{
    return reinterpret_cast<const ImageDescription*>(b.data());
}

struct Readings {
    double aspect;
    bool hasColor;
    QT64NCLCColorInfoImageDescriptionExtension color;
    bool hasFields;
    QT64FieldInfoImageDescriptionExtension2 fields;
    int rowBytes;
};

Readings Read(const ImageDescription* d)
{
    Readings r{};
    std::memset(&r.color, 0xAB, sizeof r.color);   // the readers must reset their outputs
    r.fields = {0xAB, 0xAB};
    r.aspect = UQTUtils::GetPixelAspectRatioFromImageDescriptionExtension(d);
    r.hasColor = UQTUtils::GetNativeColorInfoFromImageDescriptionExtension(d, r.color);
    r.hasFields = UQTUtils::GetFieldInfoFromImageDescriptionExtension(d, r.fields);
    r.rowBytes = UQTUtils::GetRowBytesFromImageDescriptionExtension(d);
    return r;
}

// The outputs that go with a failed read: zeros, except that the field count falls back to 1.
void ExpectNone(const Readings& r)
{
    EXPECT_EQ(r.aspect, 0.0);
    EXPECT_FALSE(r.hasColor);
    EXPECT_EQ(+r.color.colorParamType, 0u);
    EXPECT_EQ(+r.color.primaries, 0);
    EXPECT_EQ(+r.color.transferFunction, 0);
    EXPECT_EQ(+r.color.matrix, 0);
    EXPECT_FALSE(r.hasFields);
    EXPECT_EQ(r.fields.fields, 1);
    EXPECT_EQ(r.fields.detail, 0);
    EXPECT_EQ(r.rowBytes, 0);
}

// A swapped field would show: 0x0A00 is 2560 row bytes, and pasp holds horizontal 10 then vertical
// 11, read as 11 / 10 = 1.1. The size comes to 86 + 12 + 16 + 18 + 10 = 142.
Description AllFour(int16_t clutID = -1)
{
    return Description(clutID)
        .Ext("rowb", {0, 0, 0x0A, 0})
        .Ext("pasp", {0, 0, 0, 10, 0, 0, 0, 11})
        .Ext("colr", {'n', 'c', 'l', 'c', 0, 1, 0, 7, 0, 6})
        .Ext("fiel", {2, 9});
}

void ExpectAllFour(const Readings& r)
{
    EXPECT_DOUBLE_EQ(r.aspect, 1.1);
    ASSERT_TRUE(r.hasColor);
    EXPECT_EQ(+r.color.colorParamType, FourCC("nclc"));
    EXPECT_EQ(+r.color.primaries, 1);
    EXPECT_EQ(+r.color.transferFunction, 7);
    EXPECT_EQ(+r.color.matrix, 6);
    ASSERT_TRUE(r.hasFields);
    EXPECT_EQ(r.fields.fields, 2);
    EXPECT_EQ(r.fields.detail, 9);
    EXPECT_EQ(r.rowBytes, 0x0A00);
}

TEST(ImageDescriptionReaders, EveryReaderInBothByteOrders)
{
    const Description d = AllFour();
    ExpectAllFour(Read(AsDesc(d.Host())));
    ExpectAllFour(Read(AsDesc(d.File())));
    // An unknown extension in front is skipped.
    Description skipped = Description().Ext("gama", {0, 2, 0x33, 0x33}).Ext("pasp", {0, 0, 0, 3, 0, 0, 0, 4});
    EXPECT_DOUBLE_EQ(UQTUtils::GetPixelAspectRatioFromImageDescriptionExtension(AsDesc(skipped.File())), 4.0 / 3);
}

TEST(ImageDescriptionReaders, NothingFound)
{
    struct Case {
        const char* name;
        Description d;
    };
    // A lone rowb ends at 86 + 12 = 98, so a size field of 97 cuts it off by one byte. The free
    // atom claims 4, less than its own 8-byte header, and ends the walk before rowb. In the
    // wrong-sizes case the first atom of each type is too long, by two bytes for fiel and one for
    // the others, and settles the answer although a well-formed one follows.
    const Case cases[] = {
        {"colour-table id 0", AllFour(0)},
        {"head only", Description()},
        {"size field at the head", AllFour().Size(86)},
        {"type-0 atom hides the rest", Description()
                                           .Ext("\0\0\0\0", {})
                                           .Ext("rowb", {0, 0, 0, 1})
                                           .Ext("pasp", {0, 0, 0, 1, 0, 0, 0, 1})
                                           .Ext("colr", {'n', 'c', 'l', 'c', 0, 1, 0, 1, 0, 1})
                                           .Ext("fiel", {2, 1})},
        {"size below 8", Description().Ext("free", {}, 4).Ext("rowb", {0, 0, 0, 1})},
        {"extension past the size", Description().Ext("rowb", {0, 0, 0, 1}).Size(86 + 11)},
        {"wrong sizes, later ones not looked for", Description()
                                                       .Ext("rowb", {0, 0, 0, 1, 0})
                                                       .Ext("pasp", {0, 0, 0, 1, 0, 0, 0, 1, 0})
                                                       .Ext("colr", {'n', 'c', 'l', 'c', 0, 1, 0, 1, 0, 1, 0})
                                                       .Ext("fiel", {2, 1, 0, 0})
                                                       .Ext("rowb", {0, 0, 0, 1})
                                                       .Ext("pasp", {0, 0, 0, 1, 0, 0, 0, 1})
                                                       .Ext("colr", {'n', 'c', 'l', 'c', 0, 1, 0, 1, 0, 1})
                                                       .Ext("fiel", {2, 1})},
        {"colr of type prof", Description().Ext("colr", {'p', 'r', 'o', 'f', 0, 1, 0, 1, 0, 1})},
        {"zero spacing", Description().Ext("pasp", {0, 0, 0, 0, 0, 0, 0, 1})},
        {"negative spacing", Description().Ext("pasp", {0xFF, 0xFF, 0xFF, 0xF6, 0, 0, 0, 11})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectNone(Read(AsDesc(c.d.Host())));
        ExpectNone(Read(AsDesc(c.d.File())));
    }
    ExpectNone(Read(nullptr));
}

TEST(ImageDescriptionReaders, TypeZeroAtomSeenAfterTheWantedOne)
{
    // Only what comes after the type-0 atom is hidden.
    const Description d = Description().Ext("fiel", {1, 6}).Ext("\0\0\0\0", {}).Ext("rowb", {0, 0, 0, 9});
    QT64FieldInfoImageDescriptionExtension2 f{};
    EXPECT_TRUE(UQTUtils::GetFieldInfoFromImageDescriptionExtension(AsDesc(d.Host()), f));
    EXPECT_EQ(f.fields, 1);
    EXPECT_EQ(f.detail, 6);
    // rowb is well formed at 104, but the type-0 atom at 96 stops the search before it.
    EXPECT_EQ(UQTUtils::GetRowBytesFromImageDescriptionExtension(AsDesc(d.Host())), 0);
}

// Owns the handle a Create call returns and disposes of it at scope end. It must not be copied, as
// both copies would dispose of the same handle.
struct Handle_ {
    ImageDescriptionHandle h;
    ~Handle_() { DisposeHandle(reinterpret_cast<Handle>(h)); }
    std::vector<uint8_t> Bytes() const
    {
        const auto* p = reinterpret_cast<const uint8_t*>(*h);
        return {p, p + GetHandleSize(reinterpret_cast<Handle>(h))};
    }
};

// The head as built, host order.
std::vector<uint8_t> ExpectedHead(uint32_t size, OSType type, int16_t width, int16_t height, int16_t depth)
{
    std::vector<uint8_t> b(86, 0);
    PutHost(b, 0, size);
    PutHost(b, 4, type);
    PutHost(b, 14, int16_t(1));
    PutHost(b, 16, int16_t(1));
    PutHost(b, 24, uint32_t(0x400));
    PutHost(b, 28, uint32_t(0x400));
    PutHost(b, 32, width);
    PutHost(b, 34, height);
    PutHost(b, 36, int32_t(0x480000));
    PutHost(b, 40, int32_t(0x480000));
    PutHost(b, 48, int16_t(1));
    PutHost(b, 82, depth);
    PutHost(b, 84, int16_t(-1));
    return b;
}

TEST(CreateImageDescription, RawWithAspectIs102BytesByteForByte)
{
    // Row bytes 0 and field count 0 add no atom, so the single 16-byte pasp gives 86 + 16 = 102.
    // The ratio 0.9 becomes 9 / 10, stored as horizontal 10, vertical 9.
    const Handle_ h{UQTUtils::CreateImageDescription(FourCC("raw "), 640, 480, 0, 0.9, 0, 0)};
    std::vector<uint8_t> expected = ExpectedHead(102, FourCC("raw "), 640, 480, 32);
    for (uint8_t b : std::initializer_list<uint8_t>{0, 0, 0, 16, 'p', 'a', 's', 'p', 0, 0, 0, 10, 0, 0, 0, 9})
        expected.push_back(b);
    EXPECT_EQ(h.Bytes(), expected);
    EXPECT_DOUBLE_EQ(UQTUtils::GetPixelAspectRatioFromImageDescriptionExtension(*h.h), 0.9);
}

TEST(CreateImageDescription, HeadOnlyAndAllExtensionsInOrder)
{
    // The field detail 7 is dropped, since a field count of 0 writes no fiel atom; an aspect of 0
    // likewise writes no pasp.
    const Handle_ bare{UQTUtils::CreateImageDescription(FourCC("2vuy"), 64, 48, 0, 0, 0, 7)};
    EXPECT_EQ(bare.Bytes(), ExpectedHead(86, FourCC("2vuy"), 64, 48, 24));
    ExpectNone(Read(*bare.h));

    const Handle_ all{UQTUtils::CreateImageDescription(FourCC("2vuy"), 64, 48, 128, 1.1, 2, 6)};
    std::vector<uint8_t> expected = ExpectedHead(124, FourCC("2vuy"), 64, 48, 24);
    for (uint8_t b : std::initializer_list<uint8_t>{0, 0, 0, 12, 'r', 'o', 'w', 'b', 0, 0, 0, 128,                //
                                                    0, 0, 0, 16, 'p', 'a', 's', 'p', 0, 0, 0, 10,  0, 0, 0, 11,   //
                                                    0, 0, 0, 10, 'f', 'i', 'e', 'l', 2, 6})
        expected.push_back(b);
    EXPECT_EQ(all.Bytes(), expected);
    const Readings r = Read(*all.h);
    EXPECT_DOUBLE_EQ(r.aspect, 1.1);
    EXPECT_FALSE(r.hasColor);
    ASSERT_TRUE(r.hasFields);
    EXPECT_EQ(r.fields.fields, 2);
    EXPECT_EQ(r.fields.detail, 6);
    EXPECT_EQ(r.rowBytes, 128);
}

TEST(CreateImageDescription, AspectRatiosRoundTripThroughSmallFractions)
{
    struct Case {
        double ratio;
        uint32_t h, v;
    };
    // The spacings are reduced and the ratio is vertical over horizontal: 40.0 / 33 gives h 33, v
    // 40.
    const Case cases[] = {{1.0, 1, 1}, {4.0 / 3, 3, 4}, {10.0 / 11, 11, 10}, {40.0 / 33, 33, 40}, {0.5, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ratio);
        const Handle_ h{UQTUtils::CreateImageDescription(FourCC("yuv2"), 720, 576, 0, c.ratio, 0, 0)};
        const std::vector<uint8_t> b = h.Bytes();
        ASSERT_EQ(b.size(), 102u);
        // Each spacing is a big-endian 32-bit number behind the 8-byte atom header, so its low
        // byte sits at 8 + 3 = 11 or 12 + 3 = 15. The values here fit that one byte.
        EXPECT_EQ(b[86 + 11], c.h);
        EXPECT_EQ(b[86 + 15], c.v);
        EXPECT_DOUBLE_EQ(UQTUtils::GetPixelAspectRatioFromImageDescriptionExtension(*h.h), double(c.v) / c.h);
    }
}

// The conversions, written out plainly.
unsigned PlainRGBToYUV(int R, int G, int B)
{
    // Luma starts at 16, chroma is centred on 128, and fractions are cut off, not rounded. For
    // 0x0000C0, b = 192 / 255 = 0.753: y = 34.8 gives 0x22, cb = 212.3 gives 0xD4, cr = 114.3
    // gives 0x72, packed as 0xD4227222.
    const double r = R / 255.0, g = G / 255.0, b = B / 255.0;
    const int y = int(std::trunc((0.299 * r + 0.587 * g + 0.114 * b) * 219 + 16));
    const int cb = int(std::trunc((-0.169 * r - 0.331 * g + 0.5 * b) * 224 + 128));
    const int cr = int(std::trunc((0.5 * r - 0.419 * g - 0.081 * b) * 224 + 128));
    return unsigned(cb) << 24 | unsigned(y) << 16 | unsigned(cr) << 8 | unsigned(y);
}

int Clamped(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The lumas are averaged as integers before clamping, and the results are clamped again because
// strong chroma can push a channel below 0 or above 255. Luma 0xEA is 234, so (234 - 16) / 219 *
// 255 = 253.8 and white returns as 0xFD per channel.
unsigned PlainYUVToRGB(int cbByte, int y0, int crByte, int y1)
{
    const double y = (Clamped((y0 + y1) / 2, 16, 235) - 16) / 219.0;
    const double cb = (Clamped(cbByte, 16, 240) - 128) / 224.0, cr = (Clamped(crByte, 16, 240) - 128) / 224.0;
    const int r = Clamped(int(std::trunc((y + 1.402 * cr) * 255)), 0, 255);
    const int g = Clamped(int(std::trunc((y - 0.34414 * cb - 0.71414 * cr) * 255)), 0, 255);
    const int b = Clamped(int(std::trunc((y + 1.772 * cb) * 255)), 0, 255);
    return unsigned(r) << 16 | unsigned(g) << 8 | unsigned(b);
}

TEST(ColourConversion, KnownValues)
{
    struct Case {
        unsigned rgb, yuv;
    };
    const Case toYUV[] = {
        {0x000000, 0x80108010},
        {0xFFFFFF, 0x80EA80EA},
        {0x0000C0, 0xD4227222},
        {0xFF000000, 0x80108010},   // the top byte is ignored
    };
    for (const Case& c : toYUV)
        EXPECT_EQ(UQTUtils::RGBToYUV422(c.rgb), c.yuv) << std::hex << c.rgb;

    const Case toRGB[] = {
        {0xFDFDFD, 0x80EA80EA},
        {0x000000, 0x80108010},
    };
    for (const Case& c : toRGB)
        EXPECT_EQ(UQTUtils::YUV422ToRGB(c.yuv), c.rgb) << std::hex << c.yuv;
    struct Same {
        unsigned yuv, as;
    };
    const Same same[] = {
        {0x00800580, 0x10801080},   // Cb and Cr below 16 read as 16
        {0x80F080F0, 0x80EB80EB},   // luma above 235 reads as 235
        {0x80208040, 0x80308030},   // the two lumas averaged
        {0x80208021, 0x80208020},   // rounded down
    };
    for (const Same& c : same)
        EXPECT_EQ(UQTUtils::YUV422ToRGB(c.yuv), UQTUtils::YUV422ToRGB(c.as)) << std::hex << c.yuv;
    // Counterpart to the rounding case: 0x20 and 0x22 average to 0x21, so the second luma does
    // count.
    EXPECT_NE(UQTUtils::YUV422ToRGB(0x80208022), UQTUtils::YUV422ToRGB(0x80208020));
}

TEST(ColourConversion, SweepAgainstTheFormulas)
{
    // The steps 15, 17 and 5 divide 255, so each channel reaches both 0 and 255.
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 17)
            for (int b = 0; b < 256; b += 5) {
                const unsigned rgb = unsigned(r << 16 | g << 8 | b);
                const unsigned yuv = UQTUtils::RGBToYUV422(rgb);
                ASSERT_EQ(yuv, PlainRGBToYUV(r, g, b)) << std::hex << rgb;
                // Round trip stays near the colour: the truncations lose a few steps at most.
                const unsigned back = UQTUtils::YUV422ToRGB(yuv);
                for (int s = 0; s <= 16; s += 8)
                    ASSERT_NEAR(int((back >> s) & 0xFF), int((rgb >> s) & 0xFF), 6) << std::hex << rgb;
            }
    for (int cb = 0; cb < 256; cb += 7)
        for (int y0 = 0; y0 < 256; y0 += 11)
            for (int cr = 0; cr < 256; cr += 13) {
                // The pair sums to 255 and so averages to 127 throughout; the split between the
                // two lumas varies, and the chroma runs beyond the 16 to 240 clamp at both ends.
                const int y1 = 255 - y0;
                const unsigned yuv = unsigned(cb) << 24 | unsigned(y0) << 16 | unsigned(cr) << 8 | unsigned(y1);
                ASSERT_EQ(UQTUtils::YUV422ToRGB(yuv), PlainYUVToRGB(cb, y0, cr, y1)) << std::hex << yuv;
            }
}

}   // namespace
