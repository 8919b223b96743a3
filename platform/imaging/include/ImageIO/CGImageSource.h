#pragma once
// Image sources over bytes: PNG, JPEG, TIFF (first directory, oriented top-left), BMP and GIF (first
// image). Images come out as 8-bit RGBA (alpha last: none-skip, straight, or premultiplied for TIFF).

#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFURL.h>
#include <CoreGraphics/CGImage.h>

typedef struct CGImageSource* CGImageSourceRef;

CFTypeID CGImageSourceGetTypeID(void);
// Keeps a reference to the data. Null without data.
CGImageSourceRef CGImageSourceCreateWithData(CFDataRef data, CFDictionaryRef options);
CGImageSourceRef CGImageSourceCreateWithURL(CFURLRef url, CFDictionaryRef options);
// The uniform type identifier of the bytes' format ("public.png" ...), or null when none is recognised.
CFStringRef CGImageSourceGetType(CGImageSourceRef source);
// 1 for bytes of a recognised format, else 0.
size_t CGImageSourceGetCount(CGImageSourceRef source);
// Decodes the image at index 0; null for any other index or when decoding fails.
CGImageRef CGImageSourceCreateImageAtIndex(CGImageSourceRef source, size_t index, CFDictionaryRef options);
