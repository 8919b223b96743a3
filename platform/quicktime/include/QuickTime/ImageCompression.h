#pragma once
// Image Compression Manager declarations: image descriptions (QTTypes.h) and transformation matrices.
// Matrices are 16.16 in their first two columns and 2.30 in the last.

#include <QuickTime/Components.h>
#include <QuickTime/QTTypes.h>

enum : OSType {
    decompressorComponentType = FourCC("imdc"),
    compressorComponentType = FourCC("imco"),
};

// What an image codec says about itself.
struct CodecInfo {
    Str31 typeName;
    SInt16 version;
    SInt16 revisionLevel;
    SInt32 vendor;
    SInt32 decompressFlags;
    SInt32 compressFlags;
    SInt32 formatFlags;
    UInt8 compressionAccuracy;
    UInt8 decompressionAccuracy;
    UInt16 compressionSpeed;
    UInt16 decompressionSpeed;
    UInt8 compressionLevel;
    UInt8 resvd;
    SInt16 minimumHeight;
    SInt16 minimumWidth;
    SInt16 decompressPipelineLatency;
    SInt16 compressPipelineLatency;
    SInt32 privateData;
};
static_assert(sizeof(CodecInfo) == 72 && offsetof(CodecInfo, vendor) == 36 && offsetof(CodecInfo, privateData) == 68);

enum : SInt16 {
    kImageCodecGetCodecInfoSelect = 0x0000,
    kImageCodecGetSettingsSelect = 0x000C,
    kImageCodecSetSettingsSelect = 0x000D,
};

inline ComponentResult ImageCodecGetCodecInfo(ComponentInstance ci, CodecInfo* info)
{ return CallComponent(ci, kImageCodecGetCodecInfoSelect, info); }
inline ComponentResult ImageCodecGetSettings(ComponentInstance ci, Handle settings)
{ return CallComponent(ci, kImageCodecGetSettingsSelect, settings); }
inline ComponentResult ImageCodecSetSettings(ComponentInstance ci, Handle settings)
{ return CallComponent(ci, kImageCodecSetSettingsSelect, settings); }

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
