#pragma once
// CoreVideo stand-in: counted pixel buffers and the pools that make them. A buffer is a CoreFoundation
// object (CFRetain and CFRelease work on it); its pixels are one block of rows, each row padded to the
// requested alignment and framed by the requested extended pixels, with the base address at the first
// visible pixel. Planar buffers hold one such block per plane. Every block has kCVPixelBufferSlackBytes
// behind its last row that no pixel uses, so vector code that runs past a row's end stays inside it.

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>

typedef SInt32 CVReturn;
enum : CVReturn {
    kCVReturnSuccess = 0,
    kCVReturnError = -6660,
    kCVReturnInvalidArgument = -6661,
    kCVReturnAllocationFailed = -6662,
    kCVReturnInvalidPixelFormat = -6680,
    kCVReturnInvalidSize = -6681,
    kCVReturnPixelBufferNotOpenGLCompatible = -6683,
    kCVReturnPoolAllocationFailed = -6690,
};

typedef UInt64 CVOptionFlags;
enum : CVOptionFlags { kCVPixelBufferLock_ReadOnly = 1 };

// The pixel formats buffers are made in: 32-bit A R G B, 4:2:2 Cb Y0 Cr Y1, and planar 4:2:0 (a luma
// plane, then Cb and Cr planes of half the width and height, rounded up; extended pixels halve alike).
enum : OSType {
    kCVPixelFormatType_32ARGB = 0x00000020,
    kCVPixelFormatType_422YpCbCr8 = FourCC("2vuy"),
    kCVPixelFormatType_420YpCbCr8Planar = FourCC("y420"),
};

enum : size_t { kCVPixelBufferSlackBytes = 256 };

typedef struct __CVPixelBuffer* CVPixelBufferRef;
typedef CVPixelBufferRef CVImageBufferRef;
typedef CVPixelBufferRef CVBufferRef;
typedef struct __CVPixelBufferPool* CVPixelBufferPoolRef;

// Attribute keys (CFNumber values; the format may also be a CFArray whose first element is taken).
extern const CFStringRef& kCVPixelBufferPixelFormatTypeKey;
extern const CFStringRef& kCVPixelBufferWidthKey;
extern const CFStringRef& kCVPixelBufferHeightKey;
extern const CFStringRef& kCVPixelBufferExtendedPixelsLeftKey;
extern const CFStringRef& kCVPixelBufferExtendedPixelsTopKey;
extern const CFStringRef& kCVPixelBufferExtendedPixelsRightKey;
extern const CFStringRef& kCVPixelBufferExtendedPixelsBottomKey;
extern const CFStringRef& kCVPixelBufferBytesPerRowAlignmentKey;
// Colour attributes of the source pictures: accepted (buffers carry no colour conversion of their own;
// 4:2:2 pictures are taken as ITU-R BT.601 whatever the matrix says).
extern const CFStringRef& kCVImageBufferGammaLevelKey;      // CFNumber
extern const CFStringRef& kCVImageBufferYCbCrMatrixKey;     // one of the matrix strings
extern const CFStringRef& kCVImageBufferYCbCrMatrix_ITU_R_601_4;
extern const CFStringRef& kCVImageBufferYCbCrMatrix_ITU_R_709_2;
// Pool attribute: accepted and ignored (buffers are made on demand and reused once released).
extern const CFStringRef& kCVPixelBufferPoolMinimumBufferCountKey;

CFTypeID CVPixelBufferGetTypeID(void);
CFTypeID CVPixelBufferPoolGetTypeID(void);

/// A new buffer; attributes (may be null) add extended pixels and a row alignment (a power of two, at
/// least 16). Sizes above 16384 on a side are refused (kCVReturnInvalidSize).
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, size_t width, size_t height, OSType pixelFormatType,
                             CFDictionaryRef pixelBufferAttributes, CVPixelBufferRef* pixelBufferOut);
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
void CVPixelBufferRelease(CVPixelBufferRef buffer);
/// For a planar buffer the base address, row bytes and data size are those of the luma plane.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef pixelBuffer, CVOptionFlags lockFlags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef pixelBuffer, CVOptionFlags unlockFlags);
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetDataSize(CVPixelBufferRef pixelBuffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef pixelBuffer);
void CVPixelBufferGetExtendedPixels(CVPixelBufferRef pixelBuffer, size_t* extraColumnsOnLeft,
                                    size_t* extraColumnsOnRight, size_t* extraRowsOnTop, size_t* extraRowsOnBottom);
/// Planes: none for the packed formats (the plane calls then give null and 0), three for 4:2:0.
Boolean CVPixelBufferIsPlanar(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef pixelBuffer);
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef pixelBuffer, size_t planeIndex);

/// A pool making buffers of pixelBufferAttributes, which must give the format, width and height.
CVReturn CVPixelBufferPoolCreate(CFAllocatorRef allocator, CFDictionaryRef poolAttributes,
                                 CFDictionaryRef pixelBufferAttributes, CVPixelBufferPoolRef* poolOut);
CVPixelBufferPoolRef CVPixelBufferPoolRetain(CVPixelBufferPoolRef pool);
void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pool);
/// The pool's buffer attributes (owned by the pool).
CFDictionaryRef CVPixelBufferPoolGetPixelBufferAttributes(CVPixelBufferPoolRef pool);
CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef allocator, CVPixelBufferPoolRef pixelBufferPool,
                                            CVPixelBufferRef* pixelBufferOut);
