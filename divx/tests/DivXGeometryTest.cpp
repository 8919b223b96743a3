// Display sizes, crop margins and export frame sizes over tables of sources.

#include "divx/DivXGeometry.h"

#include "DivXTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using divxtest::Source;

TEST(DivXGeometryTest, TimeScaleIs30000) { EXPECT_EQ(DivXExportTimeScale(), 30000); }

TEST(DivXGeometryTest, DisplaySizes)
{
    struct Case {
        int width, height;
        double pixelRatio, displayRatio;
        int maxWidth, maxHeight;
        int wantWidth, wantHeight;
        double wantAspect;
    };
    const Case cases[] = {
        {720, 576, 1.0, 0.5625, 0, 0, 720, 404, 16.0 / 9.0},   // 405 made even
        {720, 576, 1.0, 0, 0, 0, 720, 576, 1.25},
        {720, 576, 1.0, 0, 640, 0, 640, 512, 1.25},
        {720, 576, 1.0, 0, 0, 480, 600, 480, 1.25},
        {1920, 1080, 1.0, 0, 0, 0, 1920, 1080, 1920.0 / 1080.0},
        {720, 480, 0.9, 0, 0, 0, 720, 432, 720.0 / 480.0 / 0.9},   // 720 / 1.6667 = 432
        {640, 480, 1.0, 0.5625, 0, 0, 640, 360, 16.0 / 9.0},
        {480, 576, 1.0, 0.75, 0, 0, 480, 360, 4.0 / 3.0},
        {352, 576, 1.0, 0.5625, 0, 400, 352, 198, 16.0 / 9.0},   // round(352 / 1.7778) = 198
        {1440, 1080, 1.0, 0.5625, 1280, 0, 1280, 720, 16.0 / 9.0},
        {721, 577, 1.0, 0, 0, 0, 720, 576, 721.0 / 577.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " p " << c.pixelRatio << " d "
                                        << c.displayRatio << " max " << c.maxWidth << "x" << c.maxHeight);
        int w = -1, h = -1;
        const double aspect = ComputeDisplaySize(Source(c.width, c.height, 25, 0, c.displayRatio, c.pixelRatio),
                                                 c.maxWidth, c.maxHeight, &w, &h);
        EXPECT_DOUBLE_EQ(aspect, c.wantAspect);
        EXPECT_EQ(w, c.wantWidth);
        EXPECT_EQ(h, c.wantHeight);
    }
    // Null outputs are not written; the aspect still comes back.
    EXPECT_DOUBLE_EQ(ComputeDisplaySize(Source(720, 576, 25, 0, 0.5625), 0, 0, nullptr, nullptr), 16.0 / 9.0);
}

TEST(DivXGeometryTest, DegenerateSourcesSaturate)
{
    // A zero height or pixel ratio gives an infinite or undefined aspect: the sizes saturate or become 0.
    struct Case {
        int width, height;
        double pixelRatio;
        int wantWidth, wantHeight;
    };
    const Case cases[] = {
        {720, 0, 1.0, 0, 0},       // aspect inf: 0 x inf is NaN -> 0
        {720, 576, 0.0, 720, 0},   // aspect inf: w saturates past 720, h = round(720 / inf) = 0
        {0, 0, 1.0, 0, 0},         // NaN aspect
        {0, 576, 0.0, 0, 576},     // NaN aspect: the width rounds to 0, the height stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " p " << c.pixelRatio);
        int w = -1, h = -1;
        ComputeDisplaySize(Source(c.width, c.height, 25, 0, 0, c.pixelRatio), 0, 0, &w, &h);
        EXPECT_EQ(w, c.wantWidth);
        EXPECT_EQ(h, c.wantHeight);
    }
    // A tiny display ratio: height x aspect saturates, the width is kept and the limit still applies.
    int w = -1, h = -1;
    ComputeDisplaySize(Source(4, 0x7FFFFFFF, 25, 0, 1e-12), 0, 0, &w, &h);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 0);
    ComputeDisplaySize(Source(720, 576, 25, 0, 1e-12), 640, 0, &w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 0);
}

TEST(DivXGeometryTest, SaturatingConversions)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double in;
        int32_t round, truncate;
        uint32_t unsignedTruncate;
    };
    const Case cases[] = {
        {2.5, 3, 2, 2},
        {-2.5, -3, -2, 0},
        {0.49999999999999994, 0, 0, 0},
        {nan, 0, 0, 0},
        {inf, INT32_MAX, INT32_MAX, UINT32_MAX},
        {-inf, INT32_MIN, INT32_MIN, 0},
        {3e9, INT32_MAX, INT32_MAX, 3000000000u},
        {4294967296.0, INT32_MAX, INT32_MAX, UINT32_MAX},
        {4294967295.5, INT32_MAX, INT32_MAX, 4294967295u},
        {-3e9, INT32_MIN, INT32_MIN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(DivXMath::Round(c.in), c.round);
        EXPECT_EQ(DivXMath::Truncate(c.in), c.truncate);
        EXPECT_EQ(DivXMath::TruncateUnsigned(c.in), c.unsignedTruncate);
    }
    EXPECT_EQ(DivXMath::ToFloat(nan), 0.0f);
    EXPECT_EQ(DivXMath::ToFloat(1e300), std::numeric_limits<float>::max());
    EXPECT_EQ(DivXMath::ToFloat(-1e300), -std::numeric_limits<float>::max());
    EXPECT_EQ(DivXMath::ToFloat(29.97), 29.97f);
}

TEST(DivXGeometryTest, CropMargins)
{
    struct Case {
        int width, height;
        double pixelRatio, displayRatio;
        CropSettings crop;
        CropMargins want;
        double wantAspect;
    };
    const Case cases[] = {
        {720, 576, 1.0, 0.5625, {2}, {0, 85.5, 0, 85.5}, 16.0 / 9.0},
        {720, 576, 1.0, 0.5625, {kCropFixedInsetSD}, {16, 94.5, 16, 94.5}, 16.0 / 9.0},   // 16 x 405 / 720 = 9
        {720, 576, 1.0, 0.5625, {kCropFixedInset}, {16, 94.5, 16, 94.5}, 16.0 / 9.0},
        {1280, 720, 1.0, 0.5625, {kCropFixedInsetSD}, {0, 0, 0, 0}, 16.0 / 9.0},   // not a standard size
        {1280, 720, 1.0, 0.5625, {kCropFixedInset}, {16, 9, 16, 9}, 16.0 / 9.0},
        {720, 576, 1.0, 0.75, {2}, {0, 18, 0, 18}, 4.0 / 3.0},
        {720, 576, 1.0, 1.0, {2}, {72, 0, 72, 0}, 1.0},   // too wide: 576 wide kept
        {720, 576, 1.0, 0, {kCropFixedInsetSD}, {16, 12.8, 16, 12.8}, 1.25},
        {64, 48, 1.0, 0, {kCropFixedInset}, {0, 0, 0, 0}, 64.0 / 48.0},   // the inset needs more than 64
        {720, 576, 1.0, 0.5625, {kCropCustom, 500, -4, 3, 1000}, {344, 0, 3, 272}, 16.0 / 9.0},
        {100, 50, 2.0, 0, {kCropCustom, 10, 10, 40, 40}, {10, 9, 34, 9}, 1.0},
        {720, 576, 1.0, 0.5625, {kCropNone}, {0, 85.5, 0, 85.5}, 16.0 / 9.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " d " << c.displayRatio << " mode "
                                        << c.crop.mode);
        CropMargins m{-1, -1, -1, -1};
        EXPECT_DOUBLE_EQ(ComputeCropMargins(c.width, c.height, c.pixelRatio, c.displayRatio, c.crop, m), c.wantAspect);
        EXPECT_DOUBLE_EQ(m.left, c.want.left);
        EXPECT_DOUBLE_EQ(m.top, c.want.top);
        EXPECT_DOUBLE_EQ(m.right, c.want.right);
        EXPECT_DOUBLE_EQ(m.bottom, c.want.bottom);
    }
}

TEST(DivXGeometryTest, ExportFrameSizes)
{
    struct Case {
        AVSourceInfo source;
        bool fixed;
        CropSettings crop;
        int maxWidth, maxHeight;
        int wantWidth, wantHeight;
        double wantAspect;
        double wantScale;
        bool wantNonSquare;
    };
    const Case cases[] = {
        // Fixed size, cropped to 16:9: 720 x 404, aspect snapped, scale 720 / 718.
        {Source(720, 576, 25, 0, 0.5625), true, {2}, 720, 576, 720, 404, 16.0 / 9.0, 720.0 / 718.0, false},
        // 1 / 0.745 lies within 0.02 of 4/3: 536.4 high, scale 720 / trunc(4/3 x 536 = 714.67).
        {Source(720, 576, 25, 0, 0.745), true, {2}, 720, 576, 720, 536, 4.0 / 3.0, 720.0 / 714.0, false},
        // A narrower maximum squeezes the pixels: 640 / 718 is outside 0.99 to 1.01.
        {Source(720, 576, 25, 0, 0.5625), true, {2}, 640, 576, 640, 404, 16.0 / 9.0, 640.0 / 718.0, true},
        // No snap far from the three ratios: 1.5 stays.
        {Source(720, 480, 25, 0, 0), true, {2}, 720, 480, 720, 480, 1.5, 1.0, false},
        // 64/27 within 0.02.
        {Source(1920, 1080, 25, 0, 0.4225), true, {2}, 1920, 1080, 1920, 810, 64.0 / 27.0, 1920.0 / 1920.0, false},
        // Fit: too wide for the height, width kept.
        {Source(720, 576, 25, 0, 0.5625), false, {2}, 0, 0, 720, 404, 16.0 / 9.0, 1.0, false},
        {Source(720, 576, 25, 0, 0.5625), false, {2}, 640, 0, 640, 360, 16.0 / 9.0, 1.0, false},
        {Source(720, 576, 25, 0, 0.5625), false, {2}, 0, 300, 532, 300, 16.0 / 9.0, 1.0, false},
        // No crop and no display ratio: the stored size at its own aspect.
        {Source(720, 576, 25, 0, 0, 1.0), false, {kCropNone}, 0, 0, 720, 576, 1.25, 1.0, false},
        // Fixed without a scaling record is a fit.
        {Source(1, 1, 25, 0), false, {kCropNone}, 0, 0, 2, 2, 1.0, 1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source.width << "x" << c.source.height << " d " << c.source.displayRatio
                                        << " fixed " << c.fixed << " max " << c.maxWidth << "x" << c.maxHeight);
        int w = -1, h = -1;
        FrameScaling s{true, -1, -1, -1};
        EXPECT_DOUBLE_EQ(ComputeExportFrameSize(c.source, c.fixed, c.crop, c.maxWidth, c.maxHeight, &w, &h, &s),
                         c.wantAspect);
        EXPECT_EQ(w, c.wantWidth);
        EXPECT_EQ(h, c.wantHeight);
        EXPECT_EQ(s.width, c.wantWidth);
        EXPECT_EQ(s.height, c.wantHeight);
        EXPECT_DOUBLE_EQ(s.horizontalScale, c.wantScale);
        EXPECT_EQ(s.nonSquare, c.wantNonSquare);
    }
    // Fixed size needs the scaling record: without it the same source is fitted.
    int w = 0, h = 0;
    ComputeExportFrameSize(Source(720, 576, 25, 0, 0.5625), true, {2}, 640, 576, &w, &h, nullptr);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    // A degenerate source saturates instead of overflowing.
    FrameScaling s;
    ComputeExportFrameSize(Source(720, 0, 25, 0), false, {kCropNone}, 0, 0, &w, &h, &s);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
    ComputeExportFrameSize(Source(720, 576, 25, 0, 0, 0.0), false, {kCropNone}, 0, 0, &w, &h, &s);
    EXPECT_EQ(w, 720);
    EXPECT_EQ(h, 2);
}

}   // namespace
