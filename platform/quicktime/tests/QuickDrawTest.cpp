#include <QuickTime/ImageCompression.h>
#include <QuickTime/QuickDraw.h>

#include <CarbonCore/MacMemory.h>
#include <MacErrors.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr Fixed kOne = 0x10000;

MatrixRecord Make(Fixed a, Fixed b, Fixed u, Fixed c, Fixed d, Fixed v, Fixed tx, Fixed ty, Fract w)
{
    return MatrixRecord{{{a, b, u}, {c, d, v}, {tx, ty, w}}};
}

void MapPoint(const MatrixRecord& m, double x, double y, double& ox, double& oy)
{
    auto e = [&](int row, int col) { return m.matrix[row][col] / (col == 2 ? 1073741824.0 : 65536.0); };
    const double u = x * e(0, 0) + y * e(1, 0) + e(2, 0), v = x * e(0, 1) + y * e(1, 1) + e(2, 1),
                 w = x * e(0, 2) + y * e(1, 2) + e(2, 2);
    ox = u / w;
    oy = v / w;
}

TEST(MatrixTest, TypesAndInverses)
{
    struct Case {
        const char* name;
        MatrixRecord m;
        SInt16 type;
    };
    const Case cases[] = {
        {"identity", Make(kOne, 0, 0, 0, kOne, 0, 0, 0, kFract1), identityMatrixType},
        {"translate", Make(kOne, 0, 0, 0, kOne, 0, 5 * kOne, -3 * kOne, kFract1), translateMatrixType},
        {"scale", Make(2 * kOne, 0, 0, 0, kOne / 2, 0, 0, 0, kFract1), scaleMatrixType},
        {"scale and translate", Make(2 * kOne, 0, 0, 0, 3 * kOne, 0, kOne, kOne, kFract1), scaleTranslateMatrixType},
        {"rotation", Make(0, kOne, 0, -kOne, 0, 0, 0, 0, kFract1), linearMatrixType},
        {"rotation and translate", Make(0, kOne, 0, -kOne, 0, 0, 7 * kOne, 0, kFract1), linearTranslateMatrixType},
        {"perspective", Make(kOne, 0, kFract1 / 64, 0, kOne, 0, 0, 0, kFract1), perspectiveMatrixType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetMatrixType(&c.m), c.type);
        MatrixRecord inv;
        ASSERT_TRUE(InverseMatrix(&c.m, &inv));
        for (const auto& p : {std::pair{3.0, 4.0}, std::pair{-10.0, 25.0}}) {
            double x, y, bx, by;
            MapPoint(c.m, p.first, p.second, x, y);
            MapPoint(inv, x, y, bx, by);
            EXPECT_NEAR(bx, p.first, 1e-3);
            EXPECT_NEAR(by, p.second, 1e-3);
        }
    }
    MatrixRecord singular = Make(kOne, 2 * kOne, 0, 2 * kOne, 4 * kOne, 0, 0, 0, kFract1), untouched;
    SetIdentityMatrix(&untouched);
    MatrixRecord out = untouched;
    EXPECT_FALSE(InverseMatrix(&singular, &out));
    EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0);
}

TEST(MatrixTest, TransformAndRectMatrix)
{
    MatrixRecord m = Make(2 * kOne, 0, 0, 0, 2 * kOne, 0, 5 * kOne, 7 * kOne, kFract1);
    Rect r{0, 0, 20, 10};   // top, left, bottom, right
    FixedPoint corners[4];
    EXPECT_TRUE(TransformRect(&m, &r, corners));
    EXPECT_EQ(r.left, 5);
    EXPECT_EQ(r.top, 7);
    EXPECT_EQ(r.right, 25);
    EXPECT_EQ(r.bottom, 47);
    EXPECT_EQ(corners[2].x, 25 * kOne);
    EXPECT_EQ(corners[2].y, 47 * kOne);

    MatrixRecord rot = Make(0, kOne, 0, -kOne, 0, 0, 0, 0, kFract1);   // (x, y) -> (-y, x)
    Rect q{0, 0, 20, 10};
    EXPECT_FALSE(TransformRect(&rot, &q, nullptr));
    EXPECT_EQ(q.left, -20);
    EXPECT_EQ(q.right, 0);
    EXPECT_EQ(q.top, 0);
    EXPECT_EQ(q.bottom, 10);

    const Rect src{10, 20, 110, 220}, dst{0, 0, 50, 400};
    MatrixRecord fit;
    RectMatrix(&fit, &src, &dst);
    EXPECT_EQ(GetMatrixType(&fit), scaleTranslateMatrixType);
    Rect mapped = src;
    EXPECT_TRUE(TransformRect(&fit, &mapped, nullptr));
    EXPECT_EQ(std::memcmp(&mapped, &dst, sizeof dst), 0);

    EXPECT_EQ(X2Fix(1.5), 0x18000);
    EXPECT_EQ(X2Fix(-0.5), -0x8000);
    EXPECT_EQ(X2Fix(1e9), 0x7FFFFFFF);
    EXPECT_EQ(Fix2X(0x28000), 2.5);
}

TEST(GWorldTest, EveryDepth)
{
    struct Case {
        OSType format;
        SInt16 pixelSize;
        SInt32 rowBytes;   // for 10 pixels
        int tableEntries;  // 0: none
    };
    const Case cases[] = {
        {1, 1, 16, 2},      {2, 2, 16, 4},      {4, 4, 16, 16},           {8, 8, 16, 256},
        {16, 16, 32, 0},    {24, 24, 32, 0},    {32, 32, 48, 0},          {33, 1, 16, 2},
        {34, 2, 16, 4},     {36, 4, 16, 16},    {40, 8, 16, 256},         {k2vuyPixelFormat, 16, 32, 0},
        {kYUVSPixelFormat, 16, 32, 0}, {k32BGRAPixelFormat, 32, 48, 0},
    };
    const Rect bounds{5, 7, 9, 17};   // 10 wide, 4 high
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        GWorldPtr w = nullptr;
        ASSERT_EQ(QTNewGWorld(&w, c.format, &bounds, nullptr, nullptr, 0), noErr);
        PixMapHandle pm = GetGWorldPixMap(w);
        ASSERT_NE(pm, nullptr);
        EXPECT_TRUE(LockPixels(pm));
        EXPECT_EQ(GetPixRowBytes(pm), c.rowBytes);
        EXPECT_EQ((*pm)->rowBytes & 0x8000, 0x8000);
        EXPECT_EQ((*pm)->pixelSize, c.pixelSize);
        Rect b;
        GetPixBounds(pm, &b);
        EXPECT_EQ(std::memcmp(&b, &bounds, sizeof b), 0);
        const UInt8* p = reinterpret_cast<const UInt8*>(GetPixBaseAddr(pm));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::vector<UInt8>(p, p + 4 * c.rowBytes), std::vector<UInt8>(size_t(4 * c.rowBytes), 0));
        if (c.tableEntries) {
            ASSERT_NE((*pm)->pmTable, nullptr);
            const ColorTable& t = **(*pm)->pmTable;
            EXPECT_EQ(t.ctSize + 1, c.tableEntries);
            EXPECT_EQ(t.ctTable[0].rgb.red, 0xFFFF);   // white first
            EXPECT_EQ(t.ctTable[t.ctSize].rgb.blue, 0);   // black last
        } else {
            EXPECT_EQ((*pm)->pmTable, nullptr);
        }
        UnlockPixels(pm);
        DisposeGWorld(w);
        EXPECT_EQ(GetGWorldPixMap(w), nullptr);
        EXPECT_EQ(GetPixRowBytes(pm), 0);   // a dead pixel map answers nothing
    }
    GWorldPtr w = nullptr;
    EXPECT_EQ(NewGWorld(&w, 12, &bounds, nullptr, nullptr, 0), paramErr);
    const Rect empty{0, 0, 0, 5};
    EXPECT_EQ(NewGWorld(&w, 32, &empty, nullptr, nullptr, 0), paramErr);
    EXPECT_EQ(w, nullptr);
}

// Worlds of our own memory hold at most 8192 x 8192 pixels whatever the depth; larger ones fail with
// memFullErr before anything is allocated, empty and inverted rectangles with paramErr.
TEST(GWorldTest, SizeIsBoundedBeforeAnyPixelIsAllocated)
{
    struct Case {
        const char* name;
        OSType format;
        Rect bounds;   // top, left, bottom, right
        OSErr err;
        SInt32 rowBytes;   // when made
    };
    const Case cases[] = {
        {"normal", 32, {0, 0, 480, 640}, noErr, 2560},
        {"largest square", 32, {0, 0, 8192, 8192}, noErr, 32768},
        {"largest square, negative origin", 32, {-4096, -4096, 4096, 4096}, noErr, 32768},
        {"one row past", 32, {0, 0, 8193, 8192}, memFullErr, 0},
        {"one column past", 32, {0, 0, 8192, 8193}, memFullErr, 0},
        {"widest strip within the bound", 32, {0, 0, 2048, 32767}, noErr, 131072},
        {"widest strip, one row more", 32, {0, 0, 2049, 32767}, memFullErr, 0},
        {"whole coordinate range wide, one row", 32, {0, -32768, 1, 32767}, noErr, 262144},
        {"32767 square", 32, {0, 0, 32767, 32767}, memFullErr, 0},
        {"whole coordinate range square", 32, {-32768, -32768, 32767, 32767}, memFullErr, 0},
        {"1-bit largest square", 1, {0, 0, 8192, 8192}, noErr, 1024},
        {"1-bit one row past", 1, {0, 0, 8193, 8192}, memFullErr, 0},
        {"8-bit 32767 square", 8, {0, 0, 32767, 32767}, memFullErr, 0},
        {"grey 8-bit one column past", 40, {0, 0, 8192, 8193}, memFullErr, 0},
        {"16-bit one row past", 16, {0, 0, 8193, 8192}, memFullErr, 0},
        {"24-bit largest square", 24, {0, 0, 8192, 8192}, noErr, 24576},
        {"2vuy largest square", k2vuyPixelFormat, {0, 0, 8192, 8192}, noErr, 16384},
        {"2vuy 32767 square", k2vuyPixelFormat, {0, 0, 32767, 32767}, memFullErr, 0},
        {"empty height", 32, {0, 0, 0, 5}, paramErr, 0},
        {"empty width", 32, {3, 4, 9, 4}, paramErr, 0},
        {"bottom above top", 32, {10, 0, -5, 10}, paramErr, 0},
        {"right left of left", 32, {0, 10, 5, -32768}, paramErr, 0},
        {"inverted and huge", 32, {32767, 32767, -32768, -32768}, paramErr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GWorldPtr w = reinterpret_cast<GWorldPtr>(uintptr_t(1));   // must be cleared on failure
        ASSERT_EQ(QTNewGWorld(&w, c.format, &c.bounds, nullptr, nullptr, 0), c.err);
        if (c.err != noErr) {
            EXPECT_EQ(w, nullptr);
            continue;
        }
        ASSERT_NE(w, nullptr);
        PixMapHandle pm = GetGWorldPixMap(w);
        ASSERT_EQ(GetPixRowBytes(pm), c.rowBytes);
        // The last byte of the last row is there and zero, and takes a write.
        UInt8* base = reinterpret_cast<UInt8*>(GetPixBaseAddr(pm));
        ASSERT_NE(base, nullptr);
        const size_t last = size_t(c.bounds.bottom - c.bounds.top) * size_t(c.rowBytes) - 1;
        EXPECT_EQ(base[0], 0);
        EXPECT_EQ(base[last], 0);
        base[last] = 0xA5;
        EXPECT_EQ(base[last], 0xA5);
        DisposeGWorld(w);
    }
    // NewGWorld takes the same bound by depth.
    GWorldPtr w = nullptr;
    const Rect huge{0, 0, 32767, 32767}, largest{0, 0, 8192, 8192};
    EXPECT_EQ(NewGWorld(&w, 32, &huge, nullptr, nullptr, 0), memFullErr);
    EXPECT_EQ(w, nullptr);
    ASSERT_EQ(NewGWorld(&w, 32, &largest, nullptr, nullptr, 0), noErr);
    EXPECT_NE(w, nullptr);
    DisposeGWorld(w);
}

TEST(GWorldTest, StandardTables)
{
    for (SInt16 id : {34, 36, 40}) {
        SCOPED_TRACE(id);
        CTabHandle t = GetCTable(id);
        ASSERT_NE(t, nullptr);
        const int n = (*t)->ctSize + 1;
        EXPECT_EQ(n, 1 << (id - 32));
        for (int i = 0; i < n; ++i) {
            const UInt16 expected = UInt16(0xFFFF - 0xFFFF * i / (n - 1));
            EXPECT_EQ((*t)->ctTable[i].rgb.green, expected);
            EXPECT_EQ((*t)->ctTable[i].value, i);
        }
        DisposeCTable(t);
    }
    CTabHandle eight = GetCTable(8);
    ASSERT_NE(eight, nullptr);
    EXPECT_EQ((*eight)->ctTable[1].rgb.blue, 0xCCCC);   // the cube steps the blue last
    EXPECT_EQ((*eight)->ctTable[215].rgb.red, 0xEEEE);  // then the red ramp
    EXPECT_EQ((*eight)->ctTable[215].rgb.green, 0);
    EXPECT_EQ((*eight)->ctTable[254].rgb.green, 0x1111);   // the grey ramp ends at 11
    DisposeCTable(eight);
    EXPECT_EQ(GetCTable(35), nullptr);
}

std::vector<UInt8> Pixels(GWorldPtr w, size_t bytes)
{
    const UInt8* p = reinterpret_cast<const UInt8*>(GetPixBaseAddr(GetGWorldPixMap(w)));
    return std::vector<UInt8>(p, p + bytes);
}

TEST(GWorldTest, EraseAndInvertOnTheCurrentPort)
{
    CGrafPtr saved;
    GDHandle savedDevice;
    GetGWorld(&saved, &savedDevice);
    const Rect bounds{0, 0, 2, 4};   // 4 x 2
    GWorldPtr w = nullptr;
    ASSERT_EQ(QTNewGWorld(&w, k32ARGBPixelFormat, &bounds, nullptr, nullptr, 0), noErr);
    SetGWorld(w, nullptr);
    const Rect all = bounds, part{1, 1, 2, 3}, beyond{-5, 3, 9, 20};
    EraseRect(&all);
    InvertRect(&part);     // row 1, pixels 1 and 2
    InvertRect(&beyond);   // clipped: pixel 3 of both rows
    // A R G B per pixel, 16 bytes a row; inversion keeps alpha.
    const std::vector<UInt8> expected = {
        0xFF, 0xFF, 0xFF, 0xFF,  0xFF, 0xFF, 0xFF, 0xFF,  0xFF, 0xFF, 0xFF, 0xFF,  0xFF, 0x00, 0x00, 0x00,   // row 0
        0xFF, 0xFF, 0xFF, 0xFF,  0xFF, 0x00, 0x00, 0x00,  0xFF, 0x00, 0x00, 0x00,  0xFF, 0x00, 0x00, 0x00,   // row 1
    };
    EXPECT_EQ(Pixels(w, 32), expected);

    GWorldPtr mono = nullptr;
    ASSERT_EQ(NewGWorld(&mono, 1, &bounds, nullptr, nullptr, 0), noErr);
    SetGWorld(mono, nullptr);
    const Rect middle{0, 1, 2, 3};
    InvertRect(&middle);   // bits 1 and 2 of each row: 0110 in the high nibble
    std::vector<UInt8> bits(32, 0);
    bits[0] = 0x60;
    bits[16] = 0x60;
    EXPECT_EQ(Pixels(mono, 32), bits);
    EraseRect(&all);
    EXPECT_EQ(Pixels(mono, 32), std::vector<UInt8>(32, 0));   // white is index 0

    DisposeGWorld(mono);
    CGrafPtr now;
    GetGWorld(&now, nullptr);
    EXPECT_NE(now, mono);   // disposing the current world leaves a valid port current
    SetGWorld(saved, savedDevice);
    DisposeGWorld(w);
}

TEST(GWorldTest, TheCurrentPortIsPerThread)
{
    CGrafPtr initial;
    GetGWorld(&initial, nullptr);
    ASSERT_NE(initial, nullptr);
    Rect r;
    GetPortBounds(initial, &r);
    EXPECT_EQ(r.right - r.left, 1);
    EXPECT_EQ(r.bottom - r.top, 1);

    const Rect bounds{0, 0, 8, 8};
    GWorldPtr mine = nullptr;
    ASSERT_EQ(NewGWorld(&mine, 32, &bounds, nullptr, nullptr, 0), noErr);
    SetGWorld(mine, nullptr);
    CGrafPtr seenThere = nullptr;
    std::thread other([&] { GetGWorld(&seenThere, nullptr); });
    other.join();
    EXPECT_EQ(seenThere, initial);
    CGrafPtr seenHere;
    GetGWorld(&seenHere, nullptr);
    EXPECT_EQ(seenHere, mine);
    SetGWorld(initial, nullptr);
    DisposeGWorld(mine);
}

}  // namespace
