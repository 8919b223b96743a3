#pragma once
// PDF 1.4 documents: each drawn image becomes an 8-bit RGB Flate image (with a soft mask when it has
// alpha) placed by a transformation matrix; filled rectangles become filled paths.

#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFURL.h>
#include <CoreGraphics/CGContext.h>

// Null when the file cannot be created. A null media box means US Letter (612 x 792 points).
CGContextRef CGPDFContextCreateWithURL(CFURLRef url, const CGRect* mediaBox, CFDictionaryRef auxiliaryInfo);
// Completes and writes the document; later drawing is ignored.
void CGPDFContextClose(CGContextRef c);
