#pragma once
// FLV codec tables, the video and audio configurations that the importer fills from the first frames and
// sequence headers of a file, the codec-header parsers, the Speex extension atom and the QuickTime image
// and sound description builders.

#include <MacTypes.h>

#include <cstdint>

struct FLVVideoConfiguration {
    OSType format;   // 0: none
    int32_t width;
    int32_t height;
    double frameRate;   // frames per second
    int32_t interlaced;   // AVC only
    int32_t extensionSize;
    uint8_t extension[1024];   // one atom: size, type, payload
};

struct FLVAudioConfiguration {
    OSType format;   // 0: none
    int32_t sampleRate;   // Hz
    int32_t channels;
    int32_t bitsPerSample;
    int32_t samplesPerPacket;
    int32_t bytesPerPacket;
    int32_t extensionSize;
    uint8_t extension[1024];   // one atom
};

struct FLVVideoCodec {
    int32_t codecID;
    OSType format;
    const char* name;   // of the image description
    int16_t depth;
};

struct FLVAudioCodec {
    int32_t soundFormat;
    OSType format;
};

// The codec of a video CodecID or an audio SoundFormat, null when the file gets no such track.
const FLVVideoCodec* GetFLVVideoCodec(int32_t codecID);
const FLVVideoCodec* GetFLVVideoCodecByFormat(OSType format);
const FLVAudioCodec* GetFLVAudioCodec(int32_t soundFormat);

// MPEG audio frame header: 0, -50 for fewer than 5 bytes, -208 for a header that is not one.
[[nodiscard]] int32_t ParseFLVMP3Header(const uint8_t* frame, int32_t count, FLVAudioConfiguration* config);
// AudioSpecificConfig of 2 to 16 bytes: 0 or -50; only its first two bytes are carried in the "esds".
[[nodiscard]] int32_t ParseFLVAACConfig(const uint8_t* config, int32_t count, FLVAudioConfiguration* audio);
// Sorenson H.263 picture header of the first frame: 0 or -50.
[[nodiscard]] int32_t ParseFLVH263Header(const uint8_t* frame, int32_t count, FLVVideoConfiguration* config);
// Screen-video frame header (CodecID 3 or 6): 0 or -50.
[[nodiscard]] int32_t ParseFLVScreenVideoHeader(const uint8_t* frame, int32_t count, int32_t codecID,
                                                FLVVideoConfiguration* config);
// "avcC" record of an AVC sequence header (16 to 1016 bytes): 0 (also without a readable SPS) or -50.
[[nodiscard]] int32_t ParseFLVAVCConfig(const uint8_t* record, int32_t count, FLVVideoConfiguration* config);
// A Speex "wave" atom (159 bytes) into output; its length.
int32_t MakeFLVSpeexAtom(uint8_t* output, int32_t sampleRate, int32_t channels, int32_t samplesPerPacket);
// Descriptions in new handles owned by the caller: 0, or -50 without a format (or -108 without memory).
[[nodiscard]] int32_t MakeFLVImageDescription(const FLVVideoConfiguration* config, Handle* description);
[[nodiscard]] int32_t MakeFLVSoundDescription(const FLVAudioConfiguration* config, Handle* description);
