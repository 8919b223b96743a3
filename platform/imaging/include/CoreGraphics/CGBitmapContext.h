#pragma once
// Bitmap contexts: 8 bits per component, RGB with the alpha kinds None (24-bit pixels), NoneSkipFirst/Last,
// First/Last and PremultipliedFirst/Last (32-bit pixels, big- or little-endian words).

#include <CoreGraphics/CGContext.h>

// Null data: the context allocates zeroed pixels of its own. bytesPerRow 0: the minimum. Null for a zero
// size, another component size or colour space, or rows too short for the pixels.
CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent,
                                   size_t bytesPerRow, CGColorSpaceRef space, uint32_t bitmapInfo);
// An image holding a copy of the context's pixels, with the context's layout.
CGImageRef CGBitmapContextCreateImage(CGContextRef c);
void* CGBitmapContextGetData(CGContextRef c);
size_t CGBitmapContextGetWidth(CGContextRef c);
size_t CGBitmapContextGetHeight(CGContextRef c);
size_t CGBitmapContextGetBytesPerRow(CGContextRef c);
CGBitmapInfo CGBitmapContextGetBitmapInfo(CGContextRef c);
