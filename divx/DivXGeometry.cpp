/*
 * Works out the picture sizes and margins of an export from the stored size, the pixel ratio and
 * the display ratio. Those two ratios are height over width, while the aspect computed and
 * returned here is width over height. ComputeExportFrameSize takes its margins from
 * ComputeCropMargins and fits what is left, while ComputeDisplaySize shrinks the stored size
 * directly. Both turn doubles into sizes through the saturating DivXMath conversions and finish
 * with Even.
 */
#include "divx/DivXGeometry.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace DivXMath {

int32_t Round(double value)
{
    if (std::isnan(value))
        return 0;
    // Casting an out-of-range double to an integer is undefined, so the limits are tested on the
    // rounded value before the cast.
    const double r = std::round(value);
    if (r >= 2147483647.0)
        return INT32_MAX;
    if (r <= -2147483648.0)
        return INT32_MIN;
    return int32_t(r);
}

int32_t Truncate(double value)
{
    if (std::isnan(value))
        return 0;
    const double t = std::trunc(value);
    if (t >= 2147483647.0)
        return INT32_MAX;
    if (t <= -2147483648.0)
        return INT32_MIN;
    return int32_t(t);
}

uint32_t TruncateUnsigned(double value)
{
    if (std::isnan(value) || value <= 0)
        return 0;
    if (value >= 4294967296.0)
        return UINT32_MAX;
    return uint32_t(value);
}

float ToFloat(double value)
{
    if (std::isnan(value))
        return 0;
    return float(std::clamp(value, double(-FLT_MAX), double(FLT_MAX)));
}

}   // namespace DivXMath

using DivXMath::Even;
using DivXMath::Round;

int DivXExportTimeScale() { return 30000; }

double ComputeDisplaySize(const AVSourceInfo& source, int maxWidth, int maxHeight, int* width, int* height)
{
    const double W = source.width, H = source.height;
    const double aspect = source.displayRatio != 0 ? 1.0 / source.displayRatio : W / H / source.pixelRatio;
    // The full height is tried first. 720 by 480 with a display ratio of 0.5625 wants 853 columns,
    // more than are stored, so the width stays 720 and the height becomes 405, written as 404.
    int32_t w = Round(H * aspect), h = source.height;
    if (source.width < w) {
        h = Round(W / aspect);
        w = source.width;
    }
    if (maxWidth != 0 && w > maxWidth) {
        h = Round(maxWidth / aspect);
        w = maxWidth;
    }
    // Cutting the height can only narrow the width, so the width limit still holds.
    if (maxHeight != 0 && h > maxHeight) {
        w = Round(maxHeight * aspect);
        h = maxHeight;
    }
    if (width)
        *width = Even(w);
    if (height)
        *height = Even(h);
    return aspect;
}

namespace {

bool IsStandardDefinition(int width, int height)
{
    // Both sides must be listed: 640 by 480 fails on its width.
    const bool h = height == 240 || height == 288 || height == 480 || height == 576;
    const bool w =
        width == 352 || width == 400 || width == 480 || width == 528 || width == 544 || width == 704 || width == 720;
    return h && w;
}

}   // namespace

double ComputeCropMargins(int width, int height, double pixelRatio, double displayRatio, const CropSettings& crop,
                          CropMargins& out)
{
    const double W = width, H = height, p = pixelRatio, d = displayRatio;
    out = CropMargins{};
    double workW = W, workH = H, aspect;
    if (d > 0) {
        // The height over width of the whole stored picture as displayed. For 720 by 480 with
        // square pixels it is 0.667: a display ratio of 0.75 trims 40 columns from each side, one
        // of 0.5625 trims 37.5 rows from top and bottom.
        const double r = H / W * p;
        if (d > r) {
            workW = H / d * p;
            out.left = out.right = (W - workW) / 2;
        } else if (d < r) {
            workH = W * d / p;
            out.top = out.bottom = (H - workH) / 2;
        }
        aspect = 1.0 / d;
    } else {
        aspect = W / H / p;
    }
    const bool inset =
        crop.mode == kCropFixedInset || (crop.mode == kCropFixedInsetSD && IsStandardDefinition(width, height));
    // The vertical inset is scaled to keep the shape: 640 by 480 loses 16 and 12 on each side,
    // leaving 608 by 456.
    if (inset && workW > 64 && workH > 64) {
        out.left += 16;
        out.right += 16;
        out.top += 16 * workH / workW;
        out.bottom += 16 * workH / workW;
    }
    if (crop.mode == kCropCustom) {
        // Custom margins replace those computed above. The limit leaves at least 32 columns and
        // rows; where it is negative, the outer max gives 0.
        const int halfW = width / 2 - 16, halfH = height / 2 - 16;
        out.left = std::max(0, std::min(crop.left, halfW));
        out.right = std::max(0, std::min(crop.right, halfW));
        out.top = std::max(0, std::min(crop.top, halfH));
        out.bottom = std::max(0, std::min(crop.bottom, halfH));
    }
    return aspect;
}

namespace {

double Snap(double aspect)
{
    const double candidates[] = {4.0 / 3.0, 16.0 / 9.0, 64.0 / 27.0};
    for (const double c : candidates)
        if (std::fabs(aspect - c) < 0.02)
            return c;
    return aspect;
}

}   // namespace

double ComputeExportFrameSize(const AVSourceInfo& source, bool fixedSize, const CropSettings& crop, int maxWidth,
                              int maxHeight, int* width, int* height, FrameScaling* scaling)
{
    if (scaling) {
        scaling->nonSquare = false;
        scaling->horizontalScale = 1.0;
    }
    const double W = source.width, H = source.height;
    double workW = W, workH = H, aspect;
    if (source.displayRatio > 0 || crop.mode != kCropNone) {
        CropMargins m;
        aspect = ComputeCropMargins(source.width, source.height, source.pixelRatio, source.displayRatio, crop, m);
        workW = W - m.left - m.right;
        workH = H - m.top - m.bottom;
    } else {
        aspect = W / H / source.pixelRatio;
    }
    double sizeW, sizeH;
    // The fixed size keeps the pixels and reports their distortion: 720 by 480 at 4/3 gives 720 /
    // 640 = 1.125. Without scaling to report it in, the size is fitted instead.
    if (fixedSize && maxWidth > 0 && maxHeight > 0 && scaling) {
        sizeW = std::min(maxWidth, Even(Round(workW)));
        sizeH = std::min(maxHeight, Even(Round(workH)));
        aspect = Snap(aspect);
        scaling->horizontalScale = sizeW / double(Even(DivXMath::Truncate(aspect * sizeH)));
        scaling->nonSquare = !(scaling->horizontalScale >= 0.99 && scaling->horizontalScale <= 1.01);
    } else {
        if (Round(workH * aspect) > Round(workW)) {
            sizeW = workW;
            sizeH = workW / aspect;
        } else {
            sizeW = workH * aspect;
            sizeH = workH;
        }
        if (maxWidth != 0 && maxWidth < Round(sizeW)) {
            sizeW = maxWidth;
            sizeH = maxWidth / aspect;
        }
        if (maxHeight != 0 && maxHeight < Round(sizeH)) {
            sizeW = aspect * maxHeight;
            sizeH = maxHeight;
        }
    }
    // The floor of 2 keeps Even from giving 0, and std::max returns it for a NaN too.
    const int32_t w = Even(Round(std::max(2.0, sizeW))), h = Even(Round(std::max(2.0, sizeH)));
    if (scaling) {
        scaling->width = w;
        scaling->height = h;
    }
    if (width)
        *width = w;
    if (height)
        *height = h;
    return aspect;
}
