#pragma once
// What the H.264 decoder framework and its user share beyond the common object layout: the entry function,
// the resource lookup it is given, its control commands and the records those commands pass.

#include "MCDecoderFramework.h"

#include <cstddef>
#include <cstdint>

extern "C" {

// The lookup handed to the entry function: a function by name ("malloc", "free", "err_printf",
// "prg_printf", "wrn_printf", "inf_printf"), or null.
typedef void* (*MCResourceLookup)(const char* name);
typedef void* (*MCAllocateFunction)(size_t size);
typedef void (*MCReleaseFunction)(void* block);
typedef int (*MCPrintFunction)(const char* format, ...);

// The entry function: a new decoder object taking its own memory through the lookup, or null.
typedef MCDecoderObject* (*MCOpenH264StreamFunction)(MCResourceLookup lookup, int32_t reserved1, int32_t reserved2);

enum : int32_t {
    kMCAVCConfigureBegin = 65536,      // stored
    kMCAVCConfigureStart = 65537,      // stored; sent before the first decode and after opening
    kMCAVCConfigureMode = 65538,       // stored
    kMCAVCConfigureDelay = 65667,      // stored
    kMCAVCConfigureThreads = 65668,    // value: the number of decoding threads
    kMCAVCConfigureOutput = 65669,     // stored
    kMCAVCConfigureExtra = 65971,      // stored
    kMCAVCOpen = 66050,                // opens the decoder; 0 or an error
    kMCAVCGetSequenceInfo = 65556,     // data: address of a pointer to {coded width, coded height}
    kMCAVCTagUnit = 65544,             // data: a 32-bit unit id for the picture that starts next
    kMCAVCGetStatus = 65552,           // the status word below
    kMCAVCGetPictureInfo = 65551,      // data: address of a pointer to the picture description's words
    kMCAVCDeliver = 65543,             // data: an MCAVCFrameRecord; 0 or an error
    kMCAVCPreparePlanes = 65545,       // data: a 32-bit result; refreshes the frame object's answers
    kMCAVCFlush = 65548,               // forgets the parser's and the decoder's state
    kMCAVCCapConsumed = 69900,         // value: most bytes one decode call takes (0: no cap); for tests
};

// Status word bits.
enum : uint32_t {
    kMCAVCStatusPicture = 1u << 0,     // together with kMCAVCStatusReady: a picture can be delivered
    kMCAVCStatusDrained = 1u << 13,    // nothing more will come out
    kMCAVCStatusReady = 1u << 21,
};

// The sequence description: the coded size of the first sequence parameter set.
struct MCAVCSequenceInfo {
    int32_t codedWidth;
    int32_t codedHeight;
};

// Words of the picture description (32-bit each).
enum : int {
    kMCAVCPictureUnitId = 0,
    kMCAVCPictureStructure = 13,       // 3 for an interlaced frame, else 0
    kMCAVCPictureTopFieldFirst = 14,
    kMCAVCPictureInterlaced = 20,
    kMCAVCPictureRepeat = 22,
    kMCAVCPictureWords = 24,
};

// The delivery record: 16 pointer-wide words. Packed FourCCs write into plane 0 with stride 0; FourCC 0
// asks for the decoder's own planes, and the decoder names their order in the FourCC word.
enum : int {
    kMCAVCFrameWidth = 0,
    kMCAVCFrameHeight = 1,
    kMCAVCFrameFourCC = 2,
    kMCAVCFramePlane0 = 4,
    kMCAVCFrameStride0 = 8,
    kMCAVCFrameWords = 16,
};
struct MCAVCFrameRecord {
    intptr_t words[kMCAVCFrameWords];
};

constexpr uint32_t MCAVCFourCC(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}

// The frame object (slot 13) points at a table whose entry 1 is the accessor object; the accessor's own table
// entry 1 answers an index into the result's address: 0 to 2 the Y, Cb and Cr planes (pointers), 3 to 5
// their strides (32-bit), 13 a pointer to the format record below. 0 or an error.
struct MCAVCAccessor;
struct MCAVCAccessorTable {
    void* reserved0;
    int32_t (*lookup)(MCAVCAccessor* accessor, int32_t index, void* result, int32_t reserved);
};
struct MCAVCAccessor {
    const MCAVCAccessorTable* table;
};
struct MCAVCFrameObject {
    void* reserved0;
    MCAVCAccessor* accessor;
};
enum : int32_t {
    kMCAVCPlaneY = 0,
    kMCAVCPlaneCb = 1,
    kMCAVCPlaneCr = 2,
    kMCAVCStrideY = 3,
    kMCAVCStrideCb = 4,
    kMCAVCStrideCr = 5,
    kMCAVCFormatRecord = 13,
};
// Words of the format record (32-bit each).
enum : int { kMCAVCFormatChroma = 8, kMCAVCFormatWords = 16 };   // chroma_format_idc

}   // extern "C"
