#pragma once
// Image Compression Manager declarations: image descriptions (QTTypes.h) and transformation matrices.
// Matrices are 16.16 in their first two columns and 2.30 in the last.

#include <QuickTime/Components.h>
#include <QuickTime/QTTypes.h>
#include <QuickTime/QuickDraw.h>

enum : OSType {
    decompressorComponentType = FourCC("imdc"),
    compressorComponentType = FourCC("imco"),
};

typedef Component CompressorComponent;
typedef Component DecompressorComponent;
typedef UInt16 CodecFlags;
struct OpaqueRgnHandle;
typedef OpaqueRgnHandle** RgnHandle;
struct ImageSequenceRecord;
typedef ImageSequenceRecord* ImageSequence;   // a live object named by a 32-bit value
typedef MatrixRecord* MatrixRecordPtr;

enum : OSErr {
    noCodecErr = -8961,
    codecErr = -8960,
    codecSpoolErr = -8966,   // the output would exceed the announced maximum size
    codecAbortErr = -8967,
};

// Out flags of DecompressSequenceFrameS.
enum : CodecFlags {
    codecFlagUsedNewImageBuffer = 0x4000,   // the call drew a new frame
};

enum : CodecQ {
    codecMinQuality = 0x000,
    codecLowQuality = 0x100,
    codecNormalQuality = 0x200,
    codecHighQuality = 0x300,
    codecMaxQuality = 0x3FF,
    codecLosslessQuality = 0x400,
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

// Image decompression and compression. Codecs are 'imdc'/'imco' components of the codec type; an
// unknown type gives noCodecErr. Pictures larger than 8192 pixels on a side are refused before anything
// is allocated.

/// Begins a sequence drawing into port (a graphics world): srcRect (null: the whole image) is mapped by
/// matrix (null: identity; scale and translation only, else paramErr) and drawing is clipped to the
/// world's bounds. data may be null.
OSErr DecompressSequenceBeginS(ImageSequence* seqID, ImageDescriptionHandle desc, Ptr data, long dataSize,
                               CGrafPtr port, GDHandle gdh, const Rect* srcRect, MatrixRecordPtr matrix,
                               short mode, RgnHandle mask, CodecFlags flags, CodecQ accuracy,
                               DecompressorComponent codec);
/// Decodes one frame and draws what the decoder gives out; a decoder with delay draws nothing for its
/// first frames. asyncCompletionProc must be null (there is no asynchronous decoding).
OSErr DecompressSequenceFrameS(ImageSequence seqID, Ptr data, long dataSize, CodecFlags inFlags,
                               CodecFlags* outFlags, void* asyncCompletionProc);
/// Stored; no flag changes the decoding.
OSErr SetDSequenceFlags(ImageSequence seqID, SInt32 flags, SInt32 flagsMask);
/// Drains the decoder, draws the frame it still held, and ends the sequence.
OSErr CDSequenceEnd(ImageSequence seqID);

/// Decodes one image of desc->dataSize bytes (draining the decoder) into dst, srcRect mapped onto dstRect (null: the image's
/// rectangle and dst's bounds).
OSErr DecompressImage(Ptr data, ImageDescriptionHandle desc, PixMapHandle dst, const Rect* srcRect,
                      const Rect* dstRect, short mode, RgnHandle mask);

/// The most bytes CompressImage writes for the same arguments ('raw ': one unpadded row of the depth, 32 or
/// 24 bits, per line of srcRect).
OSErr GetMaxCompressionSize(PixMapHandle src, const Rect* srcRect, short colorDepth, CodecQ quality, CodecType cType,
                            CompressorComponent codec, long* size);
/// Compresses srcRect of src into data, which must hold GetMaxCompressionSize bytes; desc (resized) gets the
/// image's description. Output that would not fit is codecSpoolErr, with nothing written past the bound.
OSErr CompressImage(PixMapHandle src, const Rect* srcRect, CodecQ quality, CodecType cType,
                    ImageDescriptionHandle desc, Ptr data);
