#pragma once
// Property keys of image sources and destinations.

#include <CoreFoundation/CFString.h>

// Pixel size of an image (a CFNumber). A destination takes the image at its own size: these keys are not
// a resize request.
extern const CFStringRef& kCGImagePropertyPixelWidth;
extern const CFStringRef& kCGImagePropertyPixelHeight;
// A CFNumber 0..1 for JPEG destinations (0.75 when absent).
extern const CFStringRef& kCGImageDestinationLossyCompressionQuality;
// A dictionary of TIFF properties; in it, kCGImagePropertyTIFFCompression (a CFNumber: 1 none, 5 LZW,
// 8 Deflate, 32773 PackBits; none when absent).
extern const CFStringRef& kCGImagePropertyTIFFDictionary;
extern const CFStringRef& kCGImagePropertyTIFFCompression;
