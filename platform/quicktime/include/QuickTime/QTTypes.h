#pragma once
// Fixed-layout records of the Movie Toolbox and the Image Compression Manager. Their sizes and field
// offsets are those of the published interfaces, so descriptions built by hand at byte offsets, read
// from files or handed to a client keep their meaning; every size is checked at compile time.
// Sample descriptions live in handles in host byte order; only their extension atoms are big-endian.

#include <MacTypes.h>

#include <cstddef>

typedef OSType CodecType;
typedef UInt32 CodecQ;

// An image (video sample) description: 86 bytes, followed by extension atoms up to idSize.
#pragma pack(push, 2)
struct ImageDescription {
    SInt32 idSize;          // whole description, extensions included
    CodecType cType;
    SInt32 resvd1;
    SInt16 resvd2;
    SInt16 dataRefIndex;    // 1-based data reference of the media
    SInt16 version;
    SInt16 revisionLevel;
    SInt32 vendor;
    CodecQ temporalQuality;
    CodecQ spatialQuality;
    SInt16 width;
    SInt16 height;
    Fixed hRes;             // 16.16, 72.0 by default
    Fixed vRes;
    SInt32 dataSize;
    SInt16 frameCount;
    Str31 name;             // length-prefixed compressor name
    SInt16 depth;
    SInt16 clutID;          // -1: no colour table
};
#pragma pack(pop)
typedef ImageDescription* ImageDescriptionPtr;
typedef ImageDescriptionPtr* ImageDescriptionHandle;

// A sound sample description, version 0: 36 bytes, followed by extension atoms up to descSize.
struct SoundDescription {
    SInt32 descSize;
    OSType dataFormat;
    SInt32 resvd1;
    SInt16 resvd2;
    SInt16 dataRefIndex;
    SInt16 version;         // 0, 1 or 2: selects the layout below
    SInt16 revlevel;
    SInt32 vendor;
    SInt16 numChannels;
    SInt16 sampleSize;
    SInt16 compressionID;
    SInt16 packetSize;
    UnsignedFixed sampleRate;   // 16.16
};
typedef SoundDescription* SoundDescriptionPtr;
typedef SoundDescriptionPtr* SoundDescriptionHandle;

// Version 1: the version 0 fields and four packet fields, 52 bytes.
struct SoundDescriptionV1 {
    SoundDescription desc;
    UInt32 samplesPerPacket;
    UInt32 bytesPerPacket;
    UInt32 bytesPerFrame;
    UInt32 bytesPerSample;
};
typedef SoundDescriptionV1* SoundDescriptionV1Ptr;
typedef SoundDescriptionV1Ptr* SoundDescriptionV1Handle;

// Version 2: the version 0 fields from 24 on hold fixed values; the real format follows, 72 bytes.
struct SoundDescriptionV2 {
    SInt32 descSize;
    OSType dataFormat;
    SInt32 resvd1;
    SInt16 resvd2;
    SInt16 dataRefIndex;
    SInt16 version;
    SInt16 revlevel;
    SInt32 vendor;
    SInt16 always3;
    SInt16 always16;
    SInt16 alwaysMinus2;
    SInt16 always0;
    UInt32 always65536;
    UInt32 sizeOfStructOnly;    // 72
    Float64 audioSampleRate;
    UInt32 numAudioChannels;
    SInt32 always7F000000;
    UInt32 constBitsPerChannel;
    UInt32 formatSpecificFlags;
    UInt32 constBytesPerAudioPacket;
    UInt32 constLPCMFramesPerAudioPacket;
};
typedef SoundDescriptionV2* SoundDescriptionV2Ptr;
typedef SoundDescriptionV2Ptr* SoundDescriptionV2Handle;

enum : SInt16 {
    kQTSoundDescriptionV0Size = 36,   // our names for the three base sizes
    kQTSoundDescriptionV1Size = 52,
    kQTSoundDescriptionV2Size = 72,
    kQTImageDescriptionSize = 86,
};

static_assert(sizeof(ImageDescription) == 86);
static_assert(offsetof(ImageDescription, cType) == 4 && offsetof(ImageDescription, dataRefIndex) == 14 &&
              offsetof(ImageDescription, version) == 16 && offsetof(ImageDescription, vendor) == 20 &&
              offsetof(ImageDescription, temporalQuality) == 24 && offsetof(ImageDescription, width) == 32 &&
              offsetof(ImageDescription, height) == 34 && offsetof(ImageDescription, hRes) == 36 &&
              offsetof(ImageDescription, vRes) == 40 && offsetof(ImageDescription, dataSize) == 44 &&
              offsetof(ImageDescription, frameCount) == 48 && offsetof(ImageDescription, name) == 50 &&
              offsetof(ImageDescription, depth) == 82 && offsetof(ImageDescription, clutID) == 84);
static_assert(sizeof(SoundDescription) == 36);
static_assert(offsetof(SoundDescription, dataRefIndex) == 14 && offsetof(SoundDescription, version) == 16 &&
              offsetof(SoundDescription, vendor) == 20 && offsetof(SoundDescription, numChannels) == 24 &&
              offsetof(SoundDescription, sampleSize) == 26 && offsetof(SoundDescription, compressionID) == 28 &&
              offsetof(SoundDescription, packetSize) == 30 && offsetof(SoundDescription, sampleRate) == 32);
static_assert(sizeof(SoundDescriptionV1) == 52);
static_assert(offsetof(SoundDescriptionV1, samplesPerPacket) == 36 &&
              offsetof(SoundDescriptionV1, bytesPerPacket) == 40 && offsetof(SoundDescriptionV1, bytesPerFrame) == 44 &&
              offsetof(SoundDescriptionV1, bytesPerSample) == 48);
static_assert(sizeof(SoundDescriptionV2) == 72);
static_assert(offsetof(SoundDescriptionV2, always3) == 24 && offsetof(SoundDescriptionV2, always65536) == 32 &&
              offsetof(SoundDescriptionV2, sizeOfStructOnly) == 36 &&
              offsetof(SoundDescriptionV2, audioSampleRate) == 40 &&
              offsetof(SoundDescriptionV2, numAudioChannels) == 48 &&
              offsetof(SoundDescriptionV2, always7F000000) == 52 &&
              offsetof(SoundDescriptionV2, constBitsPerChannel) == 56 &&
              offsetof(SoundDescriptionV2, formatSpecificFlags) == 60 &&
              offsetof(SoundDescriptionV2, constBytesPerAudioPacket) == 64 &&
              offsetof(SoundDescriptionV2, constLPCMFramesPerAudioPacket) == 68);
