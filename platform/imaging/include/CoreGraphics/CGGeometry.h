#pragma once
// Points, sizes and rectangles. Quartz's origin is the bottom-left corner, y growing upwards.

#include <CoreGraphics/CGBase.h>

struct CGPoint {
    CGFloat x;
    CGFloat y;
};
struct CGSize {
    CGFloat width;
    CGFloat height;
};
struct CGRect {
    CGPoint origin;
    CGSize size;
};

extern const CGRect CGRectZero;

inline CGPoint CGPointMake(CGFloat x, CGFloat y) { return CGPoint{x, y}; }
inline CGSize CGSizeMake(CGFloat width, CGFloat height) { return CGSize{width, height}; }
inline CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat width, CGFloat height)
{
    return CGRect{{x, y}, {width, height}};
}
// The rectangle with a non-negative width and height covering the same area.
CGRect CGRectStandardize(CGRect rect);
bool CGRectIsEmpty(CGRect rect);
