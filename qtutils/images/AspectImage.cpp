/*
 * Keeps the reference count of a Quartz image right through copies, moves and replacement, and
 * works out its size for display. Both assignments pass a reference they own to SetImage, which
 * drops the old one.
 */
#include "AspectImage.h"

#include <utility>

AspectImage::AspectImage(CGImageRef adopted, double pixelAspectRatio)
    : mImage(adopted), mPixelAspectRatio(pixelAspectRatio)
{
}

AspectImage::AspectImage(const AspectImage& other)
    : mImage(other.mImage ? CGImageRetain(other.mImage) : nullptr), mPixelAspectRatio(other.mPixelAspectRatio)
{
}

AspectImage::AspectImage(AspectImage&& other) noexcept
    : mImage(std::exchange(other.mImage, nullptr)), mPixelAspectRatio(other.mPixelAspectRatio)
{
}

AspectImage& AspectImage::operator=(const AspectImage& other)
{
    if (this != &other) {
        // The retain comes before the release inside SetImage, so an image shared by both objects
        // never drops to zero references.
        SetImage(other.mImage ? CGImageRetain(other.mImage) : nullptr);
        mPixelAspectRatio = other.mPixelAspectRatio;
    }
    return *this;
}

AspectImage& AspectImage::operator=(AspectImage&& other) noexcept
{
    if (this != &other) {
        SetImage(std::exchange(other.mImage, nullptr));
        mPixelAspectRatio = other.mPixelAspectRatio;
    }
    return *this;
}

AspectImage::~AspectImage()
{
    if (mImage)
        CGImageRelease(mImage);
}

void AspectImage::SetImage(CGImageRef adopted)
{
    CGImageRef old = std::exchange(mImage, adopted);
    if (old)
        CGImageRelease(old);
}

uint32_t AspectImage::GetHeight() const { return mImage ? uint32_t(CGImageGetHeight(mImage)) : 0; }

uint32_t AspectImage::GetSquarePixelWidth() const
{
    if (!mImage || mPixelAspectRatio == 0)
        return 0;
    // A width of 1440 with a ratio of 0.75 gives 1920. The range checks come before the cast,
    // since converting an out-of-range double is undefined.
    const double w = double(CGImageGetWidth(mImage)) / mPixelAspectRatio;
    if (!(w > 0))   // NaN, 0 and negative ratios
        return 0;
    if (w >= 4294967295.0)
        return 4294967295u;
    return uint32_t(w);
}
