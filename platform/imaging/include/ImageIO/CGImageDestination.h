#pragma once
// Image destinations of type "public.tiff" (8-bit RGBA, associated alpha, uncompressed unless asked),
// "public.png" and "public.jpeg". The first image added is written, at its own size, by Finalize.

#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFURL.h>
#include <CoreGraphics/CGImage.h>

typedef struct CGImageDestination* CGImageDestinationRef;

CFTypeID CGImageDestinationGetTypeID(void);
// Null for another type or a URL that is not a file path. The file is written only by Finalize.
CGImageDestinationRef CGImageDestinationCreateWithURL(CFURLRef url, CFStringRef type, size_t count,
                                                      CFDictionaryRef options);
// Finalize replaces the data's bytes with the file's.
CGImageDestinationRef CGImageDestinationCreateWithData(CFMutableDataRef data, CFStringRef type, size_t count,
                                                       CFDictionaryRef options);
void CGImageDestinationAddImage(CGImageDestinationRef idst, CGImageRef image, CFDictionaryRef properties);
// Encodes and writes; a file is replaced whole (written beside it, then renamed), never left half written.
bool CGImageDestinationFinalize(CGImageDestinationRef idst);
