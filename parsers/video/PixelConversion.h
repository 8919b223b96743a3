#pragma once
// Moves 8-bit video samples between packed 4:2:2 "2vuy" (Cb Y0 Cr Y1) and "yuvs" (Y0 Cb Y1 Cr), planar
// 4:2:0 "y420" and 32-bit A R G B (A written as 0), blends and doubles lines of interlaced material, copies
// planes and fills black. Everything works in place on caller-owned memory and allocates nothing.
//
// Strides are bytes from one row to the next. Where a stride has a default (named per function), 0 or a
// negative value takes it. The 2vuy/4:2:0 conversions and the blends take a 128-bit vector path when their
// buffers and strides are aligned as stated; its averages round up, those of the byte path truncate.
// The conversions to RGB take 128-bit steps at any alignment, with exactly the byte loop's results.
// The 4:2:0 conversions to and from "2vuy" handle width / 2 pixel pairs per row (a 2vuy row of odd width
// has no room for the last pixel's pair); a picture of odd height has a last line of its own, which takes
// the last chroma row.

#include <MacTypes.h>

#include <cstdint>

/// Each line from the bottom up becomes the byte-wise average of itself and the line above; line 0 stays.
/// A line is 2 x (width rounded up to 8) bytes, at most the stride. Stride default 2 x width.
void BlendLinesWithPrevious(uint8_t* base, int32_t width16, int32_t height, int32_t stride);
/// "2vuy": luma averaged with the line above, chroma with the line two above; lines 0 and 1 stay.
void Blend2vuyLinesInterlaced(uint8_t* base, int32_t width16, int32_t height, int32_t stride);
/// BlendLinesWithPrevious on the three planes of a 4:2:0 picture (chroma at half width and height).
void BlendYUV420Lines(uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t width, int32_t height, int32_t yStride,
                      int32_t cbStride, int32_t crStride);

/// Progressive 4:2:0 to "2vuy". Defaults: Y stride width, Cb and Cr width / 2, out 2 x width. Vector path:
/// Y, out and their strides multiples of 16, Cb, Cr and their strides multiples of 8.
void ConvertYUV420To2vuy(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out, int32_t width,
                         int32_t height, int32_t yStride, int32_t cbStride, int32_t crStride, int32_t outStride);
/// Interlaced 4:2:0 to "2vuy": each field repeats its own chroma rows. No stride defaults.
void ConvertYUV420To2vuyInterlaced(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out,
                                   int32_t width, int32_t height, int32_t yStride, int32_t cbStride,
                                   int32_t crStride, int32_t outStride);
/// "2vuy" to progressive 4:2:0, chroma rows the average of the two lines. Defaults: in 2 x width, Y width,
/// Cb and Cr width / 2. Vector path: in, Y and their strides multiples of 16, Cb, Cr and theirs of 8.
void Convert2vuyToYUV420(const uint8_t* in, uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t width, int32_t height,
                         int32_t inStride, int32_t yStride, int32_t cbStride, int32_t crStride);
/// "2vuy" to interlaced 4:2:0: chroma row k copied from line 2k (k even) or 2k + 1 (k odd). Defaults and
/// vector path as Convert2vuyToYUV420.
void Convert2vuyToYUV420Interlaced(const uint8_t* in, uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t width,
                                   int32_t height, int32_t inStride, int32_t yStride, int32_t cbStride,
                                   int32_t crStride);

/// "2vuy" (width rounded up to pairs) to A R G B, BT.601 studio range; exactly width pixels are written.
void Convert2vuyToARGB(const uint8_t* in, uint8_t* out, int32_t width, int32_t height, int32_t inStride,
                       int32_t outStride);
/// Progressive 4:2:0 (chroma (width + 1) / 2 by (height + 1) / 2) to A R G B.
void ConvertYUV420ToARGB(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* out, int32_t width,
                         int32_t height, int32_t yStride, int32_t cbStride, int32_t crStride, int32_t outStride);
/// A R G B to "2vuy"; a last lone pixel of an odd width makes a pair with itself.
void ConvertARGBTo2vuy(const uint8_t* in, uint8_t* out, int32_t width, int32_t height, int32_t inStride,
                       int32_t outStride);
/// A R G B to progressive 4:2:0; blocks cut by an odd width or height repeat their last pixel or line.
void ConvertARGBToYUV420(const uint8_t* in, uint8_t* y, uint8_t* cb, uint8_t* cr, int32_t width, int32_t height,
                         int32_t inStride, int32_t yStride, int32_t cbStride, int32_t crStride);

/// Copies rows: one copy when the strides are equal, else the smaller stride per row. Width is not used.
void CopyPlaneRows(const uint8_t* source, uint8_t* destination, int32_t width, int32_t rows, int32_t sourceStride,
                   int32_t destinationStride);
/// Copies the three planes of a 4:2:0 picture of `rows` lines. Width is not used.
void CopyYUV420Planes(const uint8_t* ySource, const uint8_t* cbSource, const uint8_t* crSource, uint8_t* yDest,
                      uint8_t* cbDest, uint8_t* crDest, int32_t width, int32_t rows, int32_t ySourceStride,
                      int32_t cbSourceStride, int32_t crSourceStride, int32_t yDestStride, int32_t cbDestStride,
                      int32_t crDestStride);
/// Black in the pixel format: "2vuy", "yuvs", "y420" (two thirds luma, one third chroma), else zeros.
void FillBlack(uint8_t* buffer, int32_t byteCount, OSType pixelFormat);
/// Each odd line becomes a copy of the first 2 x width bytes of the line above.
void DuplicateEvenLines(uint8_t* base, int32_t width, int32_t height, int32_t stride);
/// "2vuy": keeps the top field, doubling its lines; the chroma of the doubled pairs is interpolated.
void KeepTopField2vuy(uint8_t* base, int32_t width, int32_t height, int32_t stride);
