#pragma once
// The client's description of an export source: one 136-byte record, host byte order, as it arrives. Only
// the fields below are read here; the other bytes are the client's and are kept as they came.

#include <cstddef>
#include <cstdint>

struct AVSourceInfo {
    uint8_t reserved0[8];
    int32_t width;       // stored picture width in pixels
    int32_t height;      // stored picture height in pixels
    double pixelRatio;   // turns width / height into the display aspect (1.0: square pixels)
    double frameRate;    // frames per second
    uint8_t reserved1[56];
    int16_t channelCount;   // audio channels
    uint8_t reserved2[2];
    int32_t sampleRate;   // Hz; 0 means no audio
    uint8_t reserved3[16];
    double displayRatio;   // display height / display width; 0 when not given
    uint8_t reserved4[16];
};
static_assert(sizeof(AVSourceInfo) == 136);
static_assert(offsetof(AVSourceInfo, width) == 8 && offsetof(AVSourceInfo, height) == 12);
static_assert(offsetof(AVSourceInfo, pixelRatio) == 16 && offsetof(AVSourceInfo, frameRate) == 24);
static_assert(offsetof(AVSourceInfo, channelCount) == 88 && offsetof(AVSourceInfo, sampleRate) == 92);
static_assert(offsetof(AVSourceInfo, displayRatio) == 112);
