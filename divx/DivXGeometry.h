#pragma once
// The geometry of a DivX export: the display size written into the settings, crop margins and the export
// frame size with its pixel-aspect correction. Pure computations; any thread.

#include "qtutils/support/AVSourceInfo.h"

#include <MacTypes.h>

#include <cstdint>

/// The time scale of DivX frame durations and of the export's placeholder movie.
int DivXExportTimeScale();

/// Crop modes: 0 a fixed inset on standard-definition sizes, 1 on every size, 'Cust' the record's own
/// margins, -1 no cropping (export frame size only); any other value crops to the display ratio alone.
constexpr int kCropFixedInsetSD = 0;
constexpr int kCropFixedInset = 1;
constexpr int kCropCustom = int(FourCC("Cust"));
constexpr int kCropNone = -1;

struct CropSettings {
    int mode = kCropNone;
    int left = 0, top = 0, right = 0, bottom = 0;
};

struct CropMargins {
    double left = 0, top = 0, right = 0, bottom = 0;
};

struct FrameScaling {
    bool nonSquare = false;
    int32_t width = 0, height = 0;
    double horizontalScale = 1.0;
};

/// The largest picture of the display aspect inside the stored size, fitted to the maxima (0: no limit),
/// both even. Null pointers are not written. Returns the aspect.
double ComputeDisplaySize(const AVSourceInfo& source, int maxWidth, int maxHeight, int* width, int* height);
/// Margins of the stored picture for the display ratio and the crop mode. Returns the aspect.
double ComputeCropMargins(int width, int height, double pixelRatio, double displayRatio, const CropSettings& crop,
                          CropMargins& out);
/// The export frame size after cropping, fixed to the maxima or fitted into them. Returns the aspect (snapped
/// to 4/3, 16/9 or 64/27 in the fixed case).
double ComputeExportFrameSize(const AVSourceInfo& source, bool fixedSize, const CropSettings& crop, int maxWidth,
                              int maxHeight, int* width, int* height, FrameScaling* scaling);

namespace DivXMath {
/// Nearest integer, halves away from zero, saturated to the 32-bit range; NaN gives 0.
int32_t Round(double value);
/// Toward zero, saturated to the 32-bit range; NaN gives 0.
int32_t Truncate(double value);
/// Toward zero into an unsigned 32-bit value: negatives and NaN 0, 2^32 and above 4294967295.
uint32_t TruncateUnsigned(double value);
/// The nearest float, saturated to the float range; NaN gives 0.
float ToFloat(double value);
inline int32_t Even(int32_t value) { return value & ~1; }
}   // namespace DivXMath
