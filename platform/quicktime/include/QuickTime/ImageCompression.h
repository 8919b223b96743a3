#pragma once
// Image Compression Manager declarations: image descriptions (QTTypes.h) and transformation matrices.
// Matrices are 16.16 in their first two columns and 2.30 in the last.

#include <QuickTime/QTTypes.h>

enum : UInt8 {
    identityMatrixType = 0x00,
    translateMatrixType = 0x01,
    scaleMatrixType = 0x02,
    scaleTranslateMatrixType = 0x03,
    linearMatrixType = 0x04,
    linearTranslateMatrixType = 0x05,
    perspectiveMatrixType = 0x06,
};

constexpr Fract kFract1 = 0x40000000;   // 1.0 in 2.30

void SetIdentityMatrix(MatrixRecord* matrix);
/// The kind of transform the matrix makes, from identity (0) to perspective (6).
SInt16 GetMatrixType(const MatrixRecord* m);
/// The inverse; false (and im untouched) for a singular matrix or one whose inverse does not fit.
Boolean InverseMatrix(const MatrixRecord* m, MatrixRecord* im);
/// Replaces r by the bounding box of its transformed corners, rounded to the nearest integers; points
/// (may be null) gets the four transformed corners (top left, top right, bottom right, bottom left).
/// True when the result is exactly the transformed rectangle (no rotation, skew or perspective).
Boolean TransformRect(const MatrixRecord* matrix, Rect* r, FixedPoint* points);
/// The scale-and-translate matrix that maps srcRect onto dstRect.
void RectMatrix(MatrixRecord* matrix, const Rect* srcRect, const Rect* dstRect);

/// 16.16 from a double, rounded to nearest and clamped to the representable range.
Fixed X2Fix(double x);
double Fix2X(Fixed x);
