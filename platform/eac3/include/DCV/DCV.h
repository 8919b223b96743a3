#pragma once
// The E-AC-3 decoder-converter kit: frame input, an instance in caller-provided memory, numbered
// parameters and one process call that writes decoded channels (and, when asked, converted AC-3).
// Calls return 0 on success.

#include <cstdint>

// A frame of 16-bit words in native order.
struct DCVFrameDescriptor {
    uint16_t* words;
    uint16_t wordCount;
    uint16_t wordsValid;
};

// Converted AC-3 output.
struct DCVBitstreamDescriptor {
    uint8_t* bytes;
    uint16_t capacityWords;
    uint16_t wordsWritten;
};

// One decoded channel: count doubles in -1 to 1, stride doubles apart.
struct DCVChannelDescriptor {
    double* samples;
    uint16_t count;
    uint16_t reserved;
    uint16_t stride;
};

struct DCVMemoryRequirement {
    uint32_t size;
};

// What the last processed frame carried.
struct DCVStreamInfo {
    int16_t acmod;
    int16_t lfeon;
    int16_t samples;
    int16_t preferredDownmix;  // 0 unknown, 1 Lo/Ro, 2 Lt/Rt
    double centerMixLevel, surroundMixLevel;          // Lo/Ro
    double centerMixLevelLtRt, surroundMixLevelLtRt;  // Lt/Rt
};

enum {
    kDCVParamOutputMode = 0,
    kDCVParamLfe = 1,
    kDCVParamCutScale = 5,
    kDCVParamBoostScale = 6,
    kDCVParamPcmScale = 7,
    // Converted AC-3: bit rate in kbit/s (an AC-3 rate) and the dialnorm code (1-31; 0 counts as 31).
    kDCVParamConvertedBitRate = 13,
    kDCVParamConvertedDialnorm = 14,
};
// Slots of the output list handed to DCVProcessFrame.
enum { kDCVOutputChannels = 6, kDCVOutputConverted = 8, kDCVOutputSlots = 9 };

struct DCVInstance;

int16_t DCVFrameInputSize(uint32_t* bytes);
int16_t DCVFrameInputOpen(void* frameInput);
int16_t DCVFrameInputClose(void* frameInput);
int16_t DCVQueryMemory(DCVMemoryRequirement* requirement);
// Opens an instance inside memory (DCVQueryMemory's size).
int16_t DCVOpen(void* memory, DCVInstance** instance);
int16_t DCVClose(DCVInstance* instance);
// value points at an int16_t for the mode and flags, at a double for the scales.
int16_t DCVSetParam(DCVInstance* instance, int16_t number, const void* value);
int16_t DCVAddFrameWords(void* frameInput, const DCVFrameDescriptor* frame);
// Sets *incomplete to 1 when the words handed in do not hold one whole frame.
int16_t DCVCompleteFrame(void* frameInput, const DCVFrameDescriptor* frame, int16_t flags, void* reserved,
                         int16_t* incomplete);
// Decodes the completed frame: every channel of the stream into the channel descriptor of its slot
// (L, C, R, Ls or S, Rs, LFE); absent channels become silence. outputs has kDCVOutputSlots entries.
// With a converted-AC-3 descriptor in its slot, the decoded audio is also queued for re-encoding as AC-3
// in the stream's sample rate and channel layout; each time 1536 samples are queued, one AC-3 sync frame
// is written there in stream byte order (sync word 0x0B, 0x77 first), else nothing (0 words). Sample
// rates other than 48, 44.1 and 32 kHz cannot be converted (the call fails).
int16_t DCVProcessFrame(DCVInstance* instance, void* frameInput, void* const* outputs);
int16_t DCVReleaseFrame(void* frameInput);
int16_t DCVGetStreamInfo(const DCVInstance* instance, DCVStreamInfo* info);
