#pragma once
// What a run-time-loaded decoder framework and its users share: the object layout (a table of entry
// points at the object's start) and the control commands. Both sides include this header; the
// framework links none of our code.

#include <cstdint>

extern "C" {

struct MCDecoderObject;

// Slots used by callers, counting from 0: 3 decode, 5 control, 7 close, 8 release, 13 the frame object.
// Slots are pointer-wide: modules stay position-independent and nothing stores their addresses in 32 bits.
struct MCDecoderTable {
    void* reserved0[3];
    // Feeds bytes; the bytes consumed.
    int32_t (*decode)(MCDecoderObject* object, const uint8_t* data, int32_t count);
    void* reserved4;
    // A command with its data; a result word.
    int32_t (*control)(MCDecoderObject* object, int32_t value, int32_t command, void* data, int32_t size);
    void* reserved6;
    void (*close)(MCDecoderObject* object, uint32_t value);
    void (*release)(MCDecoderObject* object);
    void* reserved9[4];
    void* frameObject;
};

struct MCDecoderObject {
    const MCDecoderTable* table;
};

// The output area handed over before each decoding call; the decoder sets size to the bytes it wrote
// (0 when nothing came out).
struct MCDecoderOutputBuffer {
    uint8_t* data;
    int32_t size;
};

enum : int32_t {
    kMCDecoderReset = 69631,            // no data: forget the configuration
    kMCDecoderSetParameters = 66050,    // 32 signed 32-bit words, 128 bytes
    kMCDecoderSetOutputBuffer = 65537,  // an MCDecoderOutputBuffer
    kMCDecoderGetStatus = 65539,        // no data; bit 0 of the result: a decoded frame is ready
    kMCDecoderGetFrameDescription = 65542,  // the address of a pointer to the frame's 32-bit words
};

enum : uint32_t { kMCDecoderFrameReady = 1 };

// Words of the parameter record and of the frame description.
enum : int {
    kMCParamObjectType = 1,
    kMCParamSampleRate = 2,
    kMCParamChannels = 3,
    kMCParamUpsample2x = 18,
    kMCFrameSampleRate = 1,
    kMCFrameChannels = 2,
    kMCFrameCount = 3,
};

// The entry function of the AAC framework: a new decoder object, or null.
typedef MCDecoderObject* (*MCOpenAACStreamFunction)(void);

}   // extern "C"
