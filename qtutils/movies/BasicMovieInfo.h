#pragma once
// The summary of an open movie the client reads before it offers an export: 292 bytes in host order with
// 4-byte packing, carried across the link as they lie.

#include <MacTypes.h>

#include <cstddef>
#include <cstdint>

#pragma pack(push, 4)
struct BasicMovieAudioTrack {
    OSType format;
    int32_t trackID;
    int32_t sampleRate;   // Hz
    int32_t channels;
    int32_t bitsPerSample;
    uint32_t language;   // ISO 639-2 entry as stored ('eng' is 0x20656E67), 0 when unknown
    int32_t reserved;
};

struct BasicMovieInfo {
    static constexpr int kMaxAudioTracks = 8;

    double duration;        // seconds
    double timeCodeStart;   // seconds
    int32_t reserved0;
    OSType containerFormat;   // always 'qt  '
    OSType videoCodec;        // 0 without video
    int32_t width;            // stored pixels
    int32_t height;
    double pixelAspect;   // pixel height / pixel width
    double frameRate;     // 0 when unknown
    uint8_t interlaced;
    uint8_t reserved1;
    uint8_t hasColorInfo;
    uint8_t colorPrimaries;
    uint8_t transferFunction;
    uint8_t colorMatrix;
    uint8_t padding[2];
    int32_t audioTrackCount;
    int32_t defaultAudioTrack;
    BasicMovieAudioTrack audioTracks[kMaxAudioTracks];
};
#pragma pack(pop)

static_assert(sizeof(BasicMovieAudioTrack) == 28);
static_assert(sizeof(BasicMovieInfo) == 292);
static_assert(offsetof(BasicMovieInfo, timeCodeStart) == 8 && offsetof(BasicMovieInfo, containerFormat) == 20 &&
              offsetof(BasicMovieInfo, videoCodec) == 24 && offsetof(BasicMovieInfo, width) == 28 &&
              offsetof(BasicMovieInfo, pixelAspect) == 36 && offsetof(BasicMovieInfo, frameRate) == 44 &&
              offsetof(BasicMovieInfo, interlaced) == 52 && offsetof(BasicMovieInfo, hasColorInfo) == 54 &&
              offsetof(BasicMovieInfo, colorMatrix) == 57 && offsetof(BasicMovieInfo, audioTrackCount) == 60 &&
              offsetof(BasicMovieInfo, defaultAudioTrack) == 64 && offsetof(BasicMovieInfo, audioTracks) == 68);
