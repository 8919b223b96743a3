#pragma once
// H.264 access units to pictures through the decoder framework that our bundle carries, loaded at run time.
// Input the decoder has not taken waits in a pool of 16 entries and is fed first on the next call; every
// picture is tagged with the number of the access unit it started in. One thread at a time per context.

#include "VideoCodecSettings.h"

#include "platform/frameworks/MCDecoderAVC.h"

#include <MacTypes.h>

#include <cstdint>

struct H264InputEntry {
    uint8_t* data;      // owned, capacity + 4096 bytes
    int32_t unitId;
    int32_t offset;     // of the kept bytes within their access unit
    int32_t position;   // read position
    int32_t length;
    int32_t capacity;
};

inline constexpr int kH264InputPoolSize = 16;

struct H264DecoderContext {
    VideoCodecSettings settings;
    MCDecoderObject* decoder;              // null when closed
    uint32_t closeArgument;
    const MCAVCSequenceInfo* sequenceInfo; // the decoder's: coded width and height
    const int32_t* pictureInfo;            // the decoder's description of the picture being output
    MCAVCFrameRecord frameRecord;
    int32_t nextUnitId;                    // the last access unit received, counting from 1
    int32_t pictureCount;
    H264InputEntry pool[kH264InputPoolSize];
    int32_t droppedRests;                  // unfed rests that found no free entry
    int32_t destinationRows;               // the height given at open: packed output never writes more rows
};

/// Clears the context and loads the framework: the loader's result.
OSErr H264DecoderInit(H264DecoderContext* context);
/// -50 without the framework, without settings, for a magic other than "h26d", for a pixel format other than
/// "2vuy", "yuvs" and "y420", or when no decoder object comes; else 0. Closes first.
OSErr H264DecoderOpen(H264DecoderContext* context, const VideoCodecSettings* settings);
/// One access unit (null: drain); the bytes of the delivered picture (height x rowBytes packed,
/// sizeof(PlanarPicture) planar), or 0. Packed output goes to destination's memory; planar output fills the
/// PlanarPicture at destination with the decoder's own planes (valid until the next call). Pool growth
/// throws LException -50 above 268435456 bytes and 'nilP' when memory runs out.
int32_t H264DecoderDecode(H264DecoderContext* context, const uint8_t* unit, int32_t length, void* destination);
/// Flushes the decoder and empties the input pool.
void H264DecoderFlush(H264DecoderContext* context);
/// Ends the decoder object and clears the context, keeping the pool's buffers.
void H264DecoderClose(H264DecoderContext* context);
/// Closes and frees the pool's buffers.
void H264DecoderDispose(H264DecoderContext* context);
/// The current picture's planes, as a 4:2:0 view (4:2:2 and 4:4:4 chroma strides doubled); true when all three
/// planes are set with positive strides.
bool H264DecoderGetPlanes(MCDecoderObject* decoder, PlanarPicture* planes);

/// A free entry holding at least bytes: the smallest that fits, else the largest, grown; null when all are
/// pending. Throws LException -50 above 268435456 bytes (before allocating) and 'nilP' without memory.
H264InputEntry* GetFreeInputBuffer(H264DecoderContext* context, int32_t bytes);
/// Clears every entry's unit id, offset, position and length; the buffers stay.
void ResetInputPool(H264DecoderContext* context);
/// The resource lookup handed to the decoder.
void* GetDecoderResource(const char* name);

OSErr LoadMCAVCDecoderFramework();
OSErr GetMCAVCDecoderFrameworkPath(char* path);   // 1024 bytes
bool IsMCAVCDecoderAvailable();
