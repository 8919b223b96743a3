#pragma once
// What the stream prober reports about one video or audio elementary stream of a recording. The codec
// header probes fill the codec fields; the prober adds the PID and the PES stream id.

#include <cstddef>
#include <cstdint>

struct QSXVideoInfo {
    uint32_t fourcc;   // 'mpv ', 'mp4v', 'h264' or 'WVC1'; 0 when empty
    int32_t PID;       // -1 when empty
    int32_t streamId;  // the PES stream_id byte
    int32_t width;
    int32_t height;
    double pixelAspect;   // height-to-width ratio of a pixel
    double frameRate;     // frames per second; 0 when the header gives no usable rate
    int32_t bitRate;      // bits per second; 0 when the header carries none
    uint8_t hasSequenceExtension;
    uint8_t progressiveSequence;
    uint8_t chromaFormat;
    uint8_t overscanInappropriate;
    uint8_t fullRange;
    uint8_t hasColourDescription;
    uint8_t colourPrimaries;
    uint8_t transferCharacteristics;
    uint8_t matrixCoefficients;
    uint8_t hasPictureCodingExtension;
    uint8_t pictureStructure;
    uint8_t topFieldFirst;
    uint8_t repeatFirstField;
    uint8_t progressiveFrame;
};
static_assert(offsetof(QSXVideoInfo, pixelAspect) == 24 && offsetof(QSXVideoInfo, bitRate) == 40 &&
              offsetof(QSXVideoInfo, progressiveFrame) == 57 && sizeof(QSXVideoInfo) == 64);

struct QSXAudioInfo {
    uint32_t fourcc;   // 'mpa ', 'ac-3', 'ec-3', 'dts ', 'aac ', 'loas' or 'lpcm'; 0 when empty
    int32_t PID;       // -1 when empty
    int32_t streamId;
    int32_t channels;
    int32_t sampleRate;   // Hz
    int32_t bitRate;      // bits per second
    int32_t frameSize;    // bytes
    int32_t samplesPerFrame;
    uint32_t language;   // ISO 639 code from the private table, else 0
};
static_assert(offsetof(QSXAudioInfo, language) == 32 && sizeof(QSXAudioInfo) == 36);
