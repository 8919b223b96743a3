#pragma once
// The settings record a caller fills for a video decoder or encoder (each copies it whole), and the planes
// of a 4:2:0 picture.

#include <MacTypes.h>

#include <cstddef>
#include <cstdint>

struct VideoCodecSettings {
    OSType magic;         // "h26d" for the H.264 decoder
    OSType codecType;     // encoder: "avc1" selects length-prefixed output
    OSType pixelFormat;   // "2vuy", "yuvs" or "y420"
    int32_t width;        // the decoders write the decoded size back
    int32_t height;
    int32_t rowBytes;     // of a packed output picture
    float pixelAspect;    // height over width of a pixel; 0 for square
    float frameRate;      // frames per second
    int32_t bitRate;      // bits per second
    int32_t keyFrameInterval;
    int32_t bFrameCount;
    int32_t keyFrameMode;
    // Written by the H.264 decoder for every picture.
    int32_t frameFlag;
    int32_t orderFlag;
    int32_t fieldMode;
    int32_t callerData[17];   // the caller's
};
static_assert(sizeof(VideoCodecSettings) == 128 && offsetof(VideoCodecSettings, frameFlag) == 48);

// Plane addresses are pointer-wide; a decode into this layout returns sizeof(PlanarPicture).
struct PlanarPicture {
    uint8_t* y;
    uint8_t* cb;
    uint8_t* cr;
    int32_t yStride;
    int32_t cbStride;
    int32_t crStride;
};

inline constexpr OSType kVideoDecoderMagicH264 = FourCC("h26d");
inline constexpr OSType kVideoPixelFormat2vuy = FourCC("2vuy");
inline constexpr OSType kVideoPixelFormatYuvs = FourCC("yuvs");
inline constexpr OSType kVideoPixelFormatY420 = FourCC("y420");
