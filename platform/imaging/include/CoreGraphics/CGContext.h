#pragma once
// Drawing contexts (bitmap and PDF). Drawing rules: premultiplied source-over; an image scaled down is
// filtered by an area-weighted box, scaled up bilinearly when interpolation is on and by nearest pixel
// otherwise; the origin is the bottom-left corner and images are drawn upright. A pixel belongs to a
// rectangle when its centre lies inside it.

#include <CoreGraphics/CGImage.h>

typedef struct CGContext* CGContextRef;

typedef int32_t CGInterpolationQuality;
enum : int32_t {
    kCGInterpolationDefault = 0,
    kCGInterpolationNone = 1,
    kCGInterpolationLow = 2,
    kCGInterpolationHigh = 3,
    kCGInterpolationMedium = 4,
};

CFTypeID CGContextGetTypeID(void);
CGContextRef CGContextRetain(CGContextRef c);
// A PDF context's document is completed and written when its last reference goes.
void CGContextRelease(CGContextRef c);
// Colour components 0..1, not premultiplied.
void CGContextSetRGBFillColor(CGContextRef c, CGFloat red, CGFloat green, CGFloat blue, CGFloat alpha);
void CGContextFillRect(CGContextRef c, CGRect rect);
// Sets the rectangle's pixels to transparent black (a PDF page has nothing to clear).
void CGContextClearRect(CGContextRef c, CGRect rect);
void CGContextDrawImage(CGContextRef c, CGRect rect, CGImageRef image);
void CGContextSetRenderingIntent(CGContextRef c, CGColorRenderingIntent intent);
// kCGInterpolationNone scales up by nearest pixel whatever the image asks for.
void CGContextSetInterpolationQuality(CGContextRef c, CGInterpolationQuality quality);
CGInterpolationQuality CGContextGetInterpolationQuality(CGContextRef c);
// Pages of a PDF context; a null box takes the context's own.
void CGContextBeginPage(CGContextRef c, const CGRect* mediaBox);
void CGContextEndPage(CGContextRef c);
