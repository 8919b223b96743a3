#pragma once
// Colour spaces: device RGB (taken as untagged sRGB) and indexed spaces over it. Colour management does
// not happen here: rendering intents are stored and have no effect.

#include <CoreGraphics/CGBase.h>

typedef struct CGColorSpace* CGColorSpaceRef;

typedef int32_t CGColorRenderingIntent;
enum : int32_t {
    kCGRenderingIntentDefault = 0,
    kCGRenderingIntentAbsoluteColorimetric = 1,
    kCGRenderingIntentRelativeColorimetric = 2,
    kCGRenderingIntentPerceptual = 3,
    kCGRenderingIntentSaturation = 4,
};

typedef int32_t CGColorSpaceModel;
enum : int32_t { kCGColorSpaceModelUnknown = -1, kCGColorSpaceModelRGB = 1, kCGColorSpaceModelIndexed = 5 };

CFTypeID CGColorSpaceGetTypeID(void);
CGColorSpaceRef CGColorSpaceCreateDeviceRGB(void);
// lastIndex + 1 entries of the base space's components, 8 bits each (3 bytes an entry over RGB). Null for a
// base other than RGB or a lastIndex above 255.
CGColorSpaceRef CGColorSpaceCreateIndexed(CGColorSpaceRef baseSpace, size_t lastIndex, const unsigned char* colorTable);
CGColorSpaceModel CGColorSpaceGetModel(CGColorSpaceRef space);
size_t CGColorSpaceGetNumberOfComponents(CGColorSpaceRef space);
CGColorSpaceRef CGColorSpaceRetain(CGColorSpaceRef space);
void CGColorSpaceRelease(CGColorSpaceRef space);
