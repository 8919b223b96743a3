/*
 * Tests pixel format conversions, line blends, interlace helpers and plane copies against
 * references worked out here in plain scalar code. Most tests build randomly filled planes for a
 * range of sizes, strides and misalignments, work out the expected bytes, run the routine and
 * compare whole planes. An expected plane usually starts as a copy of the destination taken before
 * the call, so row padding and samples that must stay unwritten are compared too. Guard bytes
 * around the planes catch writes past either end. Alignment matters to the results as well as to
 * speed: the averaging routines are expected to round up on 16-byte aligned data and truncate
 * otherwise.
 */
#include "parsers/video/PixelConversion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kGuard = 32;
constexpr uint8_t kGuardByte = 0xA5;

// A plane of `bytes` bytes at a chosen misalignment from a 64-byte boundary, with guard bytes both sides.
class Buffer {
public:
    // The extra 64 bytes pay for rounding the start up to a 64-byte boundary, which can skip up to
    // 63. In that worst case the plane starts 95 + offset bytes in, which still leaves 33 guard
    // bytes after it. The whole storage is filled with the guard value first, so the skipped bytes
    // act as guards too.
    Buffer(size_t bytes, size_t offset, std::mt19937& random) : mStorage(bytes + offset + 2 * kGuard + 64, kGuardByte)
    {
        uintptr_t base = reinterpret_cast<uintptr_t>(mStorage.data()) + kGuard;
        // Rounds up to the next multiple of 64 and leaves an exact multiple alone: 100 becomes
        // 128, and 128 stays 128. The offset is added afterwards, so it is the exact misalignment
        // of the plane.
        base = (base + 63) & ~uintptr_t(63);
        mData = reinterpret_cast<uint8_t*>(base) + offset;
        mBytes = bytes;
        for (size_t i = 0; i < bytes; ++i)
            mData[i] = uint8_t(random());
    }
    uint8_t* Data() { return mData; }
    // Takes the full plane, row padding included but guards excluded, so comparing two copies also
    // shows stray writes between rows.
    std::vector<uint8_t> Copy() const { return std::vector<uint8_t>(mData, mData + mBytes); }
    // Scans everything outside the plane, from the start of the storage to its end, so it also
    // covers the slack left by the alignment step. It cannot see damage inside the plane; the
    // comparisons with Copy do that.
    bool GuardsIntact() const
    {
        for (const uint8_t* p = mStorage.data(); p < mData; ++p)
            if (*p != kGuardByte)
                return false;
        for (const uint8_t* p = mData + mBytes; p < mStorage.data() + mStorage.size(); ++p)
            if (*p != kGuardByte)
                return false;
        return true;
    }

private:
    std::vector<uint8_t> mStorage;
    // Points into mStorage, so a copied Buffer would still refer to the storage of the original.
    uint8_t* mData;
    size_t mBytes;
};

int32_t Clamp(int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
// Arithmetic shift written as a floor division, so the reference does not lean on the same operator.
int32_t FloorShift16(int64_t v) { return int32_t(v >= 0 ? v / 65536 : -((-v + 65535) / 65536)); }

// Writes one pixel in the byte order A, R, G, B with A set to 0. The factors are scaled by 65536,
// and adding 32768 rounds to nearest before the shift. For Y = 16 and Cr = 240, red is (104597 *
// 112 + 32768) / 65536 = 179, while green comes out negative and clamps to 0.
void RefRGB(int Y, int Cb, int Cr, uint8_t* out)
{
    const int64_t y = Y - 16, u = Cb - 128, v = Cr - 128;
    out[0] = 0;
    out[1] = uint8_t(Clamp(FloorShift16(76309 * y + 104597 * v + 32768)));
    out[2] = uint8_t(Clamp(FloorShift16(76309 * y - 25675 * u - 53279 * v + 32768)));
    out[3] = uint8_t(Clamp(FloorShift16(76309 * y + 132201 * u + 32768)));
}
// Reads R, G and B from bytes 1 to 3 and ignores byte 0. White gives (56284 * 255 + 32768) / 65536
// = 219, plus 16 makes 235; black gives 16. The result therefore stays within 16 to 235 and needs
// no clamp.
int RefY(const uint8_t* p) { return FloorShift16(16829 * p[1] + 33039 * p[2] + 6416 * p[3] + 32768) + 16; }
// Returns the signed chroma, from -112 to 112, without the bias of 128. Callers add the bias once
// they have summed several pixels, so that the average is rounded only once. The three factors
// cancel out, which makes every grey give 0.
int RefCb(const uint8_t* p) { return FloorShift16(28784 * p[3] - 9729 * p[1] - 19055 * p[2] + 32768); }
int RefCr(const uint8_t* p) { return FloorShift16(28784 * p[1] - 24121 * p[2] - 4663 * p[3] + 32768); }

// Covers a single pixel, a single pair, odd sizes, one below and one above a group of 16 pixels,
// and two groups with one pixel left over.
const int kSizes[] = {1, 2, 3, 15, 16, 17, 33};

// Geometry of one test picture: aligned gives 16-byte aligned planes and strides, else odd offsets and
// strides that break every alignment.
struct Layout {
    bool aligned;
    int w, h;
    // Gives each plane of a test its own odd offset: 1, 3, 5, 7 and 9 for planes 0 to 4.
    size_t Offset(int which) const { return aligned ? 0 : size_t(1 + 2 * which); }
    // Both forms leave padding after the row, so writes beyond the width show up in the
    // comparison. For w = 17 the stride is 32 + 16 = 48 when aligned and 20 when not.
    int LumaStride() const { return aligned ? (w + 15) / 16 * 16 + 16 : w + 3; }
    // Rounds to 8 instead of 16 bytes, because a chroma row holds half as many samples as luma.
    // For w = 17 there are 9 samples, giving 16 + 8 = 24.
    int ChromaStride() const { return aligned ? ((w + 1) / 2 + 7) / 8 * 8 + 8 : (w + 1) / 2 + 5; }
    // An odd width still needs a whole four-byte group for its last pixel, so the pair count is
    // rounded up: w = 17 takes 9 groups, or 36 bytes.
    int PackedStride() const { return aligned ? (4 * ((w + 1) / 2) + 15) / 16 * 16 + 16 : 4 * ((w + 1) / 2) + 7; }
    int ArgbStride() const { return aligned ? 4 * w + 16 : 4 * w + 5; }
    // Rounds up so that an odd last line has its own chroma row: h = 3 gives 2 rows, and h = 1
    // gives 1.
    int ChromaRows() const { return (h + 1) / 2; }
};

// Two alignments times 7 widths times 7 heights make 98 pictures.
std::vector<Layout> AllLayouts()
{
    std::vector<Layout> all;
    for (bool aligned : {true, false})
        for (int w : kSizes)
            for (int h : kSizes)
                all.push_back({aligned, w, h});
    return all;
}

// This has to be a macro: SCOPED_TRACE lasts until the end of the enclosing scope, so inside a
// function the trace would be gone on return.
#define LAYOUT_TRACE(l) SCOPED_TRACE(testing::Message() << (l.aligned ? "aligned " : "misaligned ") << l.w << "x" << l.h)

TEST(PixelConversionTest, ValueTable)
{
    uint8_t rgb[4];
    const uint8_t black2vuy[4] = {128, 16, 128, 16};
    Convert2vuyToARGB(black2vuy, rgb, 1, 1, 4, 4);
    EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    const uint8_t white2vuy[4] = {128, 235, 128, 235};
    Convert2vuyToARGB(white2vuy, rgb, 1, 1, 4, 4);
    EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 4), (std::vector<uint8_t>{0, 255, 255, 255}));
    // Luma at black level with chroma only in Cr singles out the red term and forces green below
    // zero, so the lower clamp is exercised as well.
    const uint8_t y = 16, cb = 128, cr = 240;
    ConvertYUV420ToARGB(&y, &cb, &cr, rgb, 1, 1, 1, 1, 1, 4);
    EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 4), (std::vector<uint8_t>{0, 179, 0, 0}));

    uint8_t out[4];
    const uint8_t white[8] = {0, 255, 255, 255, 0, 255, 255, 255};
    ConvertARGBTo2vuy(white, out, 2, 1, 8, 4);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{128, 235, 128, 235}));
    const uint8_t black[8] = {};
    ConvertARGBTo2vuy(black, out, 2, 1, 8, 4);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{128, 16, 128, 16}));
    // Holds a 2x2 picture: four luma samples, then one Cb and one Cr.
    uint8_t planes[6];
    const uint8_t white4[16] = {0, 255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255};
    ConvertARGBToYUV420(white4, planes, planes + 4, planes + 5, 2, 2, 8, 2, 1, 1);
    EXPECT_EQ(std::vector<uint8_t>(planes, planes + 6), (std::vector<uint8_t>{235, 235, 235, 235, 128, 128}));
}

// For y420 the 12 bytes split into 8 of luma and 4 of chroma. The two packed formats carry the
// same values in opposite byte order, and BGRA black is zero in all four channels.
TEST(PixelConversionTest, FillBlackByFormat)
{
    struct Case {
        const char* name;
        OSType format;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"y420", FourCC("y420"), {16, 16, 16, 16, 16, 16, 16, 16, 128, 128, 128, 128}},
        {"2vuy", FourCC("2vuy"), {0x80, 0x10, 0x80, 0x10, 0x80, 0x10, 0x80, 0x10, 0x80, 0x10, 0x80, 0x10}},
        {"yuvs", FourCC("yuvs"), {0x10, 0x80, 0x10, 0x80, 0x10, 0x80, 0x10, 0x80, 0x10, 0x80, 0x10, 0x80}},
        {"BGRA", FourCC("BGRA"), std::vector<uint8_t>(12, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two spare bytes follow the 12 that are filled, and the first of them must keep its 0xEE,
        // which shows that the length is respected.
        std::vector<uint8_t> buffer(14, 0xEE);
        FillBlack(buffer.data(), 12, c.format);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 12), c.expected);
        EXPECT_EQ(buffer[12], 0xEE);
    }
}

TEST(PixelConversionTest, AveragingRoundsByPath)
{
    // Bytes 1 and 2 on two lines: the byte path truncates to 1, the vector path rounds up to 2.
    for (bool aligned : {false, true}) {
        SCOPED_TRACE(aligned ? "vector" : "bytes");
        alignas(16) uint8_t storage[16 * 2 + 16];
        uint8_t* base = aligned ? storage : storage + 1;
        std::memset(base, 1, 16);
        std::memset(base + 16, 2, 16);
        // A width of 8 means 8 units of two bytes, the full 16-byte line. The first line has no
        // predecessor and must keep its value.
        BlendLinesWithPrevious(base, 8, 2, 16);
        EXPECT_EQ(base[16], aligned ? 2 : 1);
        EXPECT_EQ(base[0], 1);

        alignas(16) uint8_t packed[64 * 2 + 16];
        uint8_t* in = aligned ? packed : packed + 1;
        const int stride = aligned ? 64 : 64;   // 16 pixels per line
        for (int i = 0; i < 64; ++i) {
            // Odd bytes are luma and even bytes are chroma. Only chroma is averaged over the two
            // lines; the luma values 50 and 60 must arrive unchanged.
            in[i] = (i & 1) ? 50 : 1;
            in[stride + i] = (i & 1) ? 60 : 2;
        }
        alignas(16) uint8_t planes[16 * 2 + 8 + 8 + 16];
        uint8_t* y = aligned ? planes : planes + 1;
        // In the aligned case cb starts 32 bytes and cr 40 bytes into the array. The chroma planes
        // thus need only 8-byte alignment for the result that rounds up.
        uint8_t* cb = y + 32 + (aligned ? 0 : 1);
        uint8_t* cr = cb + 8;
        Convert2vuyToYUV420(in, y, cb, cr, 16, 2, stride, 16, 8, 8);
        // The first Cb and the last Cr sample are checked, so both ends of the group of 8 pairs
        // must take the same path.
        EXPECT_EQ(cb[0], aligned ? 2 : 1);
        EXPECT_EQ(cr[7], aligned ? 2 : 1);
        EXPECT_EQ(y[0], 50);
        EXPECT_EQ(y[16], 60);
    }
}

// Each converter on every layout against a reference from the formulas, guards untouched.
TEST(PixelConversionTest, YUV420To2vuyMatchesReference)
{
    // A fixed seed makes the planes the same on every run, so a failing layout can be reproduced.
    std::mt19937 random(1);
    for (const Layout& l : AllLayouts()) {
        LAYOUT_TRACE(l);
        for (bool interlaced : {false, true}) {
            SCOPED_TRACE(interlaced ? "interlaced" : "progressive");
            const int ys = l.LumaStride(), cs = l.ChromaStride(), ps = l.PackedStride();
            Buffer y(size_t(ys) * l.h, l.Offset(0), random), cb(size_t(cs) * l.ChromaRows(), l.Offset(1), random),
                cr(size_t(cs) * l.ChromaRows(), l.Offset(2), random), out(size_t(ps) * l.h, l.Offset(3), random);
            std::vector<uint8_t> expected = out.Copy();
            for (int line = 0; line < l.h; ++line) {
                int row = line / 2;
                if (interlaced) {
                    const int k = line / 2;
                    row = (k % 2 == 0) ? ((line % 2 == 0 || line + 1 >= l.h) ? k : k + 1) : ((line % 2 == 0) ? k - 1 : k);
                }
                // Only whole pairs are converted. With an odd width the last pixel of the output
                // must keep its old bytes, and with w = 1 nothing is written at all.
                for (int j = 0; j < l.w / 2; ++j) {
                    uint8_t* o = &expected[size_t(line) * ps + 4 * j];
                    o[0] = cb.Data()[row * cs + j];
                    o[1] = y.Data()[line * ys + 2 * j];
                    o[2] = cr.Data()[row * cs + j];
                    o[3] = y.Data()[line * ys + 2 * j + 1];
                }
            }
            if (interlaced)
                ConvertYUV420To2vuyInterlaced(y.Data(), cb.Data(), cr.Data(), out.Data(), l.w, l.h, ys, cs, cs, ps);
            else
                ConvertYUV420To2vuy(y.Data(), cb.Data(), cr.Data(), out.Data(), l.w, l.h, ys, cs, cs, ps);
            EXPECT_EQ(out.Copy(), expected);
            EXPECT_TRUE(out.GuardsIntact() && y.GuardsIntact() && cb.GuardsIntact() && cr.GuardsIntact());
        }
    }
}

TEST(PixelConversionTest, TwoVuyToYUV420MatchesReference)
{
    std::mt19937 random(2);
    for (const Layout& l : AllLayouts()) {
        LAYOUT_TRACE(l);
        for (bool interlaced : {false, true}) {
            SCOPED_TRACE(interlaced ? "interlaced" : "progressive");
            const int ys = l.LumaStride(), cs = l.ChromaStride(), ps = l.PackedStride();
            Buffer in(size_t(ps) * l.h, l.Offset(0), random), y(size_t(ys) * l.h, l.Offset(1), random),
                cb(size_t(cs) * l.ChromaRows(), l.Offset(2), random), cr(size_t(cs) * l.ChromaRows(), l.Offset(3), random);
            std::vector<uint8_t> ey = y.Copy(), ecb = cb.Copy(), ecr = cr.Copy();
            const uint8_t* p = in.Data();
            const int pairs = l.w / 2;
            // The vector path covers whole groups of 8 pairs and rounds up; the rest truncates.
            const int vectorPairs = l.aligned ? pairs / 8 * 8 : 0;
            for (int line = 0; line < l.h; ++line)
                for (int j = 0; j < pairs; ++j) {
                    ey[size_t(line) * ys + 2 * j] = p[line * ps + 4 * j + 1];
                    ey[size_t(line) * ys + 2 * j + 1] = p[line * ps + 4 * j + 3];
                }
            for (int k = 0; k < l.ChromaRows(); ++k) {
                // A value of -1 marks an odd last line without a partner. Progressive conversion
                // then takes its chroma as it is, without averaging.
                const int a = 2 * k, b = 2 * k + 1 < l.h ? 2 * k + 1 : -1;
                for (int j = 0; j < pairs; ++j)
                    for (int c = 0; c < 2; ++c) {
                        const int va = p[a * ps + 4 * j + 2 * c];
                        int v;
                        if (interlaced) {
                            const int from = k % 2 == 0 ? a : (b >= 0 ? b : a - 1);
                            v = p[from * ps + 4 * j + 2 * c];
                        } else if (b < 0) {
                            v = va;
                        } else {
                            const int vb = p[b * ps + 4 * j + 2 * c];
                            v = j < vectorPairs ? (va + vb + 1) / 2 : (va + vb) / 2;
                        }
                        (c == 0 ? ecb : ecr)[size_t(k) * cs + j] = uint8_t(v);
                    }
            }
            if (interlaced)
                Convert2vuyToYUV420Interlaced(in.Data(), y.Data(), cb.Data(), cr.Data(), l.w, l.h, ps, ys, cs, cs);
            else
                Convert2vuyToYUV420(in.Data(), y.Data(), cb.Data(), cr.Data(), l.w, l.h, ps, ys, cs, cs);
            EXPECT_EQ(y.Copy(), ey);
            EXPECT_EQ(cb.Copy(), ecb);
            EXPECT_EQ(cr.Copy(), ecr);
            EXPECT_TRUE(in.GuardsIntact() && y.GuardsIntact() && cb.GuardsIntact() && cr.GuardsIntact());
        }
    }
}

TEST(PixelConversionTest, ToARGBMatchesReference)
{
    std::mt19937 random(3);
    for (const Layout& l : AllLayouts()) {
        LAYOUT_TRACE(l);
        const int ys = l.LumaStride(), cs = l.ChromaStride(), ps = l.PackedStride(), as = l.ArgbStride();
        Buffer packed(size_t(ps) * l.h, l.Offset(0), random), y(size_t(ys) * l.h, l.Offset(1), random),
            cb(size_t(cs) * l.ChromaRows(), l.Offset(2), random), cr(size_t(cs) * l.ChromaRows(), l.Offset(3), random),
            out(size_t(as) * l.h, l.Offset(4), random);
        std::vector<uint8_t> expected = out.Copy();
        for (int line = 0; line < l.h; ++line)
            for (int x = 0; x < l.w; ++x) {
                // Both pixels of a pair share its chroma, and luma sits at byte 1 or 3. An odd
                // last pixel is converted too, unlike in the conversions between 2vuy and planar.
                const uint8_t* pair = packed.Data() + line * ps + 4 * (x / 2);
                RefRGB(pair[1 + 2 * (x % 2)], pair[0], pair[2], &expected[size_t(line) * as + 4 * x]);
            }
        Convert2vuyToARGB(packed.Data(), out.Data(), l.w, l.h, ps, as);
        EXPECT_EQ(out.Copy(), expected);
        EXPECT_TRUE(out.GuardsIntact() && packed.GuardsIntact());

        // The second conversion reuses out and expected. This works because every pixel is
        // overwritten and the padding still holds the same bytes in both.
        for (int line = 0; line < l.h; ++line)
            for (int x = 0; x < l.w; ++x)
                RefRGB(y.Data()[line * ys + x], cb.Data()[line / 2 * cs + x / 2], cr.Data()[line / 2 * cs + x / 2],
                       &expected[size_t(line) * as + 4 * x]);
        ConvertYUV420ToARGB(y.Data(), cb.Data(), cr.Data(), out.Data(), l.w, l.h, ys, cs, cs, as);
        EXPECT_EQ(out.Copy(), expected);
        EXPECT_TRUE(out.GuardsIntact() && y.GuardsIntact() && cb.GuardsIntact() && cr.GuardsIntact());
    }
}

// Every luma and chroma combination through both RGB converters, whose groups of 8 pixels take the vector
// path, against the formulas.
TEST(PixelConversionTest, EveryYCbCrConvertsExactly)
{
    std::vector<uint8_t> packed(512), luma(256), argb(1024), expected(1024);
    for (int i = 0; i < 256; ++i)
        luma[size_t(i)] = uint8_t(i);
    // Each of the 65536 chroma pairs is combined with all 256 luma values in one line of 256
    // pixels, a multiple of 8.
    for (int cb = 0; cb < 256; ++cb)
        for (int cr = 0; cr < 256; ++cr) {
            for (int j = 0; j < 128; ++j) {
                packed[4 * size_t(j)] = uint8_t(cb);
                packed[4 * size_t(j) + 1] = uint8_t(2 * j);
                packed[4 * size_t(j) + 2] = uint8_t(cr);
                packed[4 * size_t(j) + 3] = uint8_t(2 * j + 1);
            }
            for (int x = 0; x < 256; ++x)
                RefRGB(x, cb, cr, &expected[4 * size_t(x)]);
            Convert2vuyToARGB(packed.data(), argb.data(), 256, 1, 512, 1024);
            // ASSERT ends the test at the first mismatch; EXPECT could report a failure for each
            // of the 65536 chroma pairs.
            ASSERT_EQ(argb, expected) << "Cb " << cb << " Cr " << cr;
            const std::vector<uint8_t> u(128, uint8_t(cb)), v(128, uint8_t(cr));
            // Wipes the result of the first converter, which would otherwise satisfy the second
            // comparison even if nothing were written.
            std::fill(argb.begin(), argb.end(), 0xEE);
            ConvertYUV420ToARGB(luma.data(), u.data(), v.data(), argb.data(), 256, 1, 256, 128, 128, 1024);
            ASSERT_EQ(argb, expected) << "Cb " << cb << " Cr " << cr;
        }
}

TEST(PixelConversionTest, FromARGBMatchesReference)
{
    std::mt19937 random(4);
    for (const Layout& l : AllLayouts()) {
        LAYOUT_TRACE(l);
        const int ys = l.LumaStride(), cs = l.ChromaStride(), ps = l.PackedStride(), as = l.ArgbStride();
        Buffer in(size_t(as) * l.h, l.Offset(0), random), packed(size_t(ps) * l.h, l.Offset(1), random),
            y(size_t(ys) * l.h, l.Offset(2), random), cb(size_t(cs) * l.ChromaRows(), l.Offset(3), random),
            cr(size_t(cs) * l.ChromaRows(), l.Offset(4), random);
        // Repeats the last column and line for positions beyond the picture. An odd width or
        // height therefore averages the edge pixel with itself instead of reading padding.
        auto px = [&](int line, int x) {
            return in.Data() + std::min(line, l.h - 1) * as + 4 * std::min(x, l.w - 1);
        };
        std::vector<uint8_t> ep = packed.Copy();
        for (int line = 0; line < l.h; ++line)
            for (int j = 0; j < (l.w + 1) / 2; ++j) {
                const uint8_t *a = px(line, 2 * j), *b = px(line, 2 * j + 1);
                uint8_t* o = &ep[size_t(line) * ps + 4 * j];
                // The 256 is the bias of 128 for each of the two pixels. It also keeps the sum
                // positive, so the division rounds down: chroma -1 and 0 give 255 / 2 = 127.
                o[0] = uint8_t((RefCb(a) + RefCb(b) + 256) / 2);
                o[1] = uint8_t(RefY(a));
                o[2] = uint8_t((RefCr(a) + RefCr(b) + 256) / 2);
                o[3] = uint8_t(RefY(b));
            }
        ConvertARGBTo2vuy(in.Data(), packed.Data(), l.w, l.h, as, ps);
        EXPECT_EQ(packed.Copy(), ep);

        std::vector<uint8_t> ey = y.Copy(), ecb = cb.Copy(), ecr = cr.Copy();
        for (int line = 0; line < l.h; ++line)
            for (int x = 0; x < l.w; ++x)
                ey[size_t(line) * ys + x] = uint8_t(RefY(px(line, x)));
        for (int k = 0; k < l.ChromaRows(); ++k)
            for (int j = 0; j < (l.w + 1) / 2; ++j) {
                const uint8_t* q[4] = {px(2 * k, 2 * j), px(2 * k, 2 * j + 1), px(2 * k + 1, 2 * j), px(2 * k + 1, 2 * j + 1)};
                // Same scheme for a 2x2 block, with 512 as four times the bias. Rounding down
                // happens once over all four pixels, not once per line.
                ecb[size_t(k) * cs + j] = uint8_t((RefCb(q[0]) + RefCb(q[1]) + RefCb(q[2]) + RefCb(q[3]) + 512) / 4);
                ecr[size_t(k) * cs + j] = uint8_t((RefCr(q[0]) + RefCr(q[1]) + RefCr(q[2]) + RefCr(q[3]) + 512) / 4);
            }
        ConvertARGBToYUV420(in.Data(), y.Data(), cb.Data(), cr.Data(), l.w, l.h, as, ys, cs, cs);
        EXPECT_EQ(y.Copy(), ey);
        EXPECT_EQ(cb.Copy(), ecb);
        EXPECT_EQ(cr.Copy(), ecr);
        EXPECT_TRUE(in.GuardsIntact() && packed.GuardsIntact() && y.GuardsIntact() && cb.GuardsIntact() &&
                    cr.GuardsIntact());
    }
}

TEST(PixelConversionTest, BlendsMatchReference)
{
    std::mt19937 random(5);
    for (const Layout& l : AllLayouts()) {
        LAYOUT_TRACE(l);
        // Widths in 16-bit units; the stride sometimes cuts the rounded-up line.
        const int stride = l.aligned ? (2 * ((l.w + 7) / 8 * 8) + 15) / 16 * 16 : 2 * l.w + 1;
        // The blend covers the width rounded up to 8 units, but only as many whole two-byte units
        // as fit in the stride. For w = 17 that is 48 bytes when aligned; misaligned, the stride
        // of 35 cuts it to 34.
        const int bytes = std::min(2 * ((l.w + 7) / 8 * 8), stride / 2 * 2);
        const bool vector = l.aligned;
        for (bool interlaced : {false, true}) {
            SCOPED_TRACE(interlaced ? "2vuy interlaced" : "previous line");
            Buffer b(size_t(stride) * l.h, l.Offset(0), random);
            std::vector<uint8_t> e = b.Copy();
            // Runs from the bottom up so that each line is averaged with lines above it that are
            // not yet changed. Going down would carry blended values from line to line.
            for (int line = l.h - 1; line >= (interlaced ? 2 : 1); --line)
                for (int i = 0; i < bytes; ++i) {
                    const int other = (interlaced && i % 2 == 0) ? line - 2 : line - 1;
                    const int s = e[size_t(line) * stride + i] + e[size_t(other) * stride + i];
                    e[size_t(line) * stride + i] = uint8_t(vector ? (s + 1) / 2 : s / 2);
                }
            if (interlaced)
                Blend2vuyLinesInterlaced(b.Data(), l.w, l.h, stride);
            else
                BlendLinesWithPrevious(b.Data(), l.w, l.h, stride);
            EXPECT_EQ(b.Copy(), e);
            EXPECT_TRUE(b.GuardsIntact());
        }
    }
}

TEST(PixelConversionTest, BlendYUV420UsesEachPlaneGeometry)
{
    std::mt19937 random(6);
    const int w = 32, h = 4;
    // Odd offsets select the truncating average, which the expected values below use.
    Buffer y(size_t(w) * h, 1, random), cb(16 * 2, 3, random), cr(16 * 2, 5, random);
    std::vector<uint8_t> ey = y.Copy(), ecb = cb.Copy(), ecr = cr.Copy();
    for (int line = h - 1; line >= 1; --line)
        for (int i = 0; i < w; ++i)
            ey[line * w + i] = uint8_t((ey[line * w + i] + ey[(line - 1) * w + i]) / 2);
    for (auto* e : {&ecb, &ecr})
        for (int i = 0; i < 16; ++i)
            (*e)[16 + i] = uint8_t(((*e)[16 + i] + (*e)[i]) / 2);
    BlendYUV420Lines(y.Data(), cb.Data(), cr.Data(), w, h, 0, 0, 0);   // default strides: w and w / 2
    EXPECT_EQ(y.Copy(), ey);
    EXPECT_EQ(cb.Copy(), ecb);
    EXPECT_EQ(cr.Copy(), ecr);
    EXPECT_TRUE(y.GuardsIntact() && cb.GuardsIntact() && cr.GuardsIntact());
}

TEST(PixelConversionTest, ZeroAndNegativeStridesTakeDefaults)
{
    std::mt19937 random(7);
    const int w = 6, h = 4;
    for (int bad : {0, -5}) {
        SCOPED_TRACE(bad);
        // Every plane has the same offset, so both calls take the same rounding path. The two
        // outputs begin with different random bytes and have no padding, so they can match only if
        // every byte was written.
        Buffer y(w * h, 1, random), cb(3 * 2, 1, random), cr(3 * 2, 1, random), out(2 * w * h, 1, random);
        Buffer out2(2 * w * h, 1, random);
        ConvertYUV420To2vuy(y.Data(), cb.Data(), cr.Data(), out.Data(), w, h, bad, bad, bad, bad);
        ConvertYUV420To2vuy(y.Data(), cb.Data(), cr.Data(), out2.Data(), w, h, w, w / 2, w / 2, 2 * w);
        EXPECT_EQ(out.Copy(), out2.Copy());
        EXPECT_TRUE(out.GuardsIntact());

        Buffer y2(w * h, 1, random), cb2(6, 1, random), cr2(6, 1, random);
        Buffer y3(w * h, 1, random), cb3(6, 1, random), cr3(6, 1, random);
        Convert2vuyToYUV420(out.Data(), y2.Data(), cb2.Data(), cr2.Data(), w, h, bad, bad, bad, bad);
        Convert2vuyToYUV420(out.Data(), y3.Data(), cb3.Data(), cr3.Data(), w, h, 2 * w, w, w / 2, w / 2);
        EXPECT_EQ(y2.Copy(), y3.Copy());
        EXPECT_EQ(cb2.Copy(), cb3.Copy());
        EXPECT_EQ(cr2.Copy(), cr3.Copy());
        Convert2vuyToYUV420Interlaced(out.Data(), y2.Data(), cb2.Data(), cr2.Data(), w, h, bad, bad, bad, bad);
        Convert2vuyToYUV420Interlaced(out.Data(), y3.Data(), cb3.Data(), cr3.Data(), w, h, 2 * w, w, w / 2, w / 2);
        EXPECT_EQ(cb2.Copy(), cb3.Copy());
        EXPECT_TRUE(y2.GuardsIntact() && cb2.GuardsIntact() && cr2.GuardsIntact());

        Buffer b1(2 * w * h, 1, random);
        // Blending works in place, so both runs need the same starting bytes, saved before the
        // first call changes them.
        std::vector<uint8_t> saved = b1.Copy();
        BlendLinesWithPrevious(b1.Data(), w, h, bad);
        Buffer b2(2 * w * h, 1, random);
        std::memcpy(b2.Data(), saved.data(), saved.size());
        BlendLinesWithPrevious(b2.Data(), w, h, 2 * w);
        EXPECT_EQ(b1.Copy(), b2.Copy());
        std::memcpy(b1.Data(), saved.data(), saved.size());
        std::memcpy(b2.Data(), saved.data(), saved.size());
        Blend2vuyLinesInterlaced(b1.Data(), w, h, bad);
        Blend2vuyLinesInterlaced(b2.Data(), w, h, 2 * w);
        EXPECT_EQ(b1.Copy(), b2.Copy());
        EXPECT_TRUE(b1.GuardsIntact());
    }
}

// A 2vuy picture whose every byte holds its line number (chroma bytes the line number + 100).
std::vector<uint8_t> IndexedPicture(int w, int h, int stride)
{
    // Row padding and the tail hold the guard value, which lets the tests detect copies that go
    // past 2 * w bytes.
    std::vector<uint8_t> p(size_t(stride) * h + kGuard, kGuardByte);
    for (int line = 0; line < h; ++line)
        for (int i = 0; i < 2 * w; ++i)
            p[size_t(line) * stride + i] = uint8_t(i % 2 ? line : line + 100);
    return p;
}
// Samples only the first pair of the line, which is enough because all pairs in an indexed line
// are alike.
uint8_t Luma(const std::vector<uint8_t>& p, int stride, int line) { return p[size_t(line) * stride + 1]; }
uint8_t Chroma(const std::vector<uint8_t>& p, int stride, int line) { return p[size_t(line) * stride]; }

TEST(PixelConversionTest, InterlaceHelpersOnIndexedLines)
{
    const int w = 4, stride = 2 * w + 4;
    {
        const int h = 5;
        std::vector<uint8_t> p = IndexedPicture(w, h, stride);
        DuplicateEvenLines(p.data(), w, h, stride);
        const int lumaOf[] = {0, 0, 2, 2, 4};
        for (int line = 0; line < h; ++line)
            EXPECT_EQ(Luma(p, stride, line), lumaOf[line]) << line;
        EXPECT_EQ(p[size_t(1) * stride + 2 * w], kGuardByte) << "only 2 x width bytes are copied";
    }
    // Chroma of line n is n + 100; four-line groups, then 2 or 3 lines left.
    for (int h : {6, 7, 8, 4}) {
        SCOPED_TRACE(h);
        std::vector<uint8_t> p = IndexedPicture(w, h, stride);
        // The helper works in place, so expected chroma is read from this copy; source lines in p
        // may already have changed.
        const std::vector<uint8_t> before = p;
        KeepTopField2vuy(p.data(), w, h, stride);
        for (int g = 0; g + 4 <= h; g += 4) {
            const int next = g + 4 < h ? g + 4 : g;
            EXPECT_EQ(Luma(p, stride, g + 1), g);
            EXPECT_EQ(Luma(p, stride, g + 2), g + 2) << "luma of line 4k + 2 stays";
            EXPECT_EQ(Chroma(p, stride, g + 2), (Chroma(before, stride, g) + Chroma(before, stride, next)) / 2);
            EXPECT_EQ(Luma(p, stride, g + 3), g + 2);
            EXPECT_EQ(Chroma(p, stride, g + 3), Chroma(p, stride, g + 2));
        }
        const int first = h / 4 * 4, left = h - first;
        if (left >= 2) {
            EXPECT_EQ(Luma(p, stride, first + 1), first);
            EXPECT_EQ(Chroma(p, stride, first + 1), Chroma(before, stride, first));
        }
        if (left == 3) {
            EXPECT_EQ(Luma(p, stride, first + 2), first + 2);
            EXPECT_EQ(Chroma(p, stride, first + 2), Chroma(before, stride, first));
        }
        for (int line = 0; line < h; ++line)
            EXPECT_EQ(std::memcmp(&p[size_t(line) * stride + 2 * w], &before[size_t(line) * stride + 2 * w], 4), 0);
    }
}

TEST(PixelConversionTest, PlaneCopies)
{
    std::mt19937 random(8);
    for (auto [s, d] : {std::pair{12, 12}, std::pair{12, 16}, std::pair{16, 12}}) {
        SCOPED_TRACE(testing::Message() << s << " -> " << d);
        const int rows = 5;
        Buffer src(size_t(s) * rows, 1, random), dst(size_t(d) * rows, 3, random);
        std::vector<uint8_t> e = dst.Copy();
        // A row is expected to be copied up to the smaller stride, not just the width of 7 passed
        // to the call, so bytes after the visible pixels travel along.
        for (int r = 0; r < rows; ++r)
            std::memcpy(&e[size_t(r) * d], src.Data() + r * s, size_t(std::min(s, d)));
        CopyPlaneRows(src.Data(), dst.Data(), 7, rows, s, d);
        EXPECT_EQ(dst.Copy(), e);
        EXPECT_TRUE(dst.GuardsIntact());

        // Three planes of 5 lines: chroma planes of 3 rows at half the stride.
        const int cs = s / 2, cd = d / 2;
        Buffer ys(size_t(s) * rows, 0, random), cbs(size_t(cs) * 3, 1, random), crs(size_t(cs) * 3, 2, random);
        Buffer yd(size_t(d) * rows, 3, random), cbd(size_t(cd) * 3, 4, random), crd(size_t(cd) * 3, 5, random);
        std::vector<uint8_t> ey = yd.Copy(), ecb = cbd.Copy(), ecr = crd.Copy();
        if (s == d) {
            std::memcpy(ey.data(), ys.Data(), size_t(s) * rows);
            // With equal strides the expected chroma is one block of rows * cs / 2 bytes: 5 * 6 /
            // 2 = 15, or two and a half rows. The last 3 bytes of the destination plane keep their
            // old values.
            std::memcpy(ecb.data(), cbs.Data(), size_t(rows) * cs / 2);
            std::memcpy(ecr.data(), crs.Data(), size_t(rows) * cs / 2);
        } else {
            for (int r = 0; r < rows; ++r)
                std::memcpy(&ey[size_t(r) * d], ys.Data() + r * s, size_t(std::min(s, d)));
            // With unequal strides all three chroma rows are expected, each cut to the smaller
            // chroma stride.
            for (int k = 0; k < 3; ++k) {
                std::memcpy(&ecb[size_t(k) * cd], cbs.Data() + k * cs, size_t(std::min(cs, cd)));
                std::memcpy(&ecr[size_t(k) * cd], crs.Data() + k * cs, size_t(std::min(cs, cd)));
            }
        }
        CopyYUV420Planes(ys.Data(), cbs.Data(), crs.Data(), yd.Data(), cbd.Data(), crd.Data(), 9, rows, s, cs, cs, d,
                         cd, cd);
        EXPECT_EQ(yd.Copy(), ey);
        EXPECT_EQ(cbd.Copy(), ecb);
        EXPECT_EQ(crd.Copy(), ecr);
        EXPECT_TRUE(yd.GuardsIntact() && cbd.GuardsIntact() && crd.GuardsIntact());
    }
}

}  // namespace
