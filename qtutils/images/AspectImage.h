#pragma once
// A Quartz image with the aspect ratio of its pixels.

#include <CoreGraphics/CGImage.h>

#include <cstdint>

/// Owns one reference to its image (copies retain); the pixel aspect ratio starts at 1.0.
class AspectImage {
public:
    AspectImage() = default;
    /// Takes the reference over.
    explicit AspectImage(CGImageRef adopted, double pixelAspectRatio = 1.0);
    AspectImage(const AspectImage& other);
    AspectImage(AspectImage&& other) noexcept;
    AspectImage& operator=(const AspectImage& other);
    AspectImage& operator=(AspectImage&& other) noexcept;
    ~AspectImage();

    CGImageRef GetImage() const { return mImage; }
    /// Replaces the image, taking the new reference over and releasing the old one.
    void SetImage(CGImageRef adopted);
    bool IsEmpty() const { return mImage == nullptr; }
    double GetPixelAspectRatio() const { return mPixelAspectRatio; }
    void SetPixelAspectRatio(double ratio) { mPixelAspectRatio = ratio; }
    uint32_t GetHeight() const;
    /// The width in square pixels: the image width divided by the ratio, truncated and saturated to
    /// 0 .. 4294967295 (a ratio of 0 or one that is not a number gives 0).
    uint32_t GetSquarePixelWidth() const;

private:
    CGImageRef mImage = nullptr;
    double mPixelAspectRatio = 1.0;
};
