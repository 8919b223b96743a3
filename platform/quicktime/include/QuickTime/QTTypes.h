#pragma once
// Fixed-layout records of the Movie Toolbox and the Image Compression Manager. Their sizes and field
// offsets are those of the published interfaces, so descriptions built by hand at byte offsets, read
// from files or handed to a client keep their meaning; every size is checked at compile time.
// Sample descriptions live in handles in host byte order; only their extension atoms are big-endian.

#include <QuickTime/Components.h>

#include <CarbonCore/MacMemory.h>
#include <LiveObjectRegistry.h>
#include <LowArena.h>
#include <MacTypes.h>

#include <cassert>
#include <cstddef>
#include <type_traits>

// Whether a value still names a live object of its kind. Handles and components are checked by their
// managers; the other kinds by the registry of their record class.
template <class P>
struct TRef32Kind {
    static bool IsLive(P p) { return TLiveObjectRegistry<std::remove_pointer_t<P>>::Find(uintptr_t(p)) != nullptr; }
};
template <>
struct TRef32Kind<Handle> {
    static bool IsLive(Handle h) { return IsHandleValid(h); }
};
template <>
struct TRef32Kind<Component> {
    static bool IsLive(Component c) { return IsComponentValid(c); }
};
template <>
struct TRef32Kind<ComponentInstance> {
    static bool IsLive(ComponentInstance ci) { return IsComponentInstanceValid(ci); }
};

// A 32-bit record field naming an object of the low arena (records keep their published sizes). Reading
// it checks the object is still live: a stale, freed or made-up value reads as null.
template <class P>
class Ref32 {
    static_assert(std::is_pointer_v<P>);

public:
    Ref32() = default;
    Ref32(P object) : mWord(LowAddressWord(object))
    {
        assert(IsLowAddress(object) && "object named in a 32-bit field must live in the low arena");
    }
    static Ref32 FromWord(UInt32 word)
    {
        Ref32 r;
        r.mWord = word;
        return r;
    }
    P Get() const
    {
        const P p = reinterpret_cast<P>(uintptr_t(mWord));
        return mWord && TRef32Kind<P>::IsLive(p) ? p : nullptr;
    }
    UInt32 Word() const { return mWord; }

private:
    UInt32 mWord = 0;
};
static_assert(sizeof(Ref32<Handle>) == 4);

typedef void* SRefCon;

// Objects of the movie model: records of the layer in the low arena, named in 32 bits.
struct MovieRecord;
struct TrackRecord;
struct MediaRecord;
struct TimeBaseRecord;
typedef MovieRecord* Movie;
typedef TrackRecord* Track;
typedef MediaRecord* Media;
typedef TimeBaseRecord* TimeBase;
typedef SInt64 CompTimeValue;
struct UserDataRecord;
typedef UserDataRecord* UserData;

// A time in a time scale. The base is written 0 and not used.
struct TimeRecord {
    CompTimeValue value;
    TimeScale scale;
    Ref32<TimeBase> base;
};
static_assert(sizeof(TimeRecord) == 16 && offsetof(TimeRecord, scale) == 8 && offsetof(TimeRecord, base) == 12);

// A 3 x 3 transform: 16.16 in the first two columns, 2.30 in the last.
struct MatrixRecord {
    Fixed matrix[3][3];
};
typedef MatrixRecord* MatrixRecordPtr;
static_assert(sizeof(MatrixRecord) == 36);

// Sample references, packed with no gaps.
#pragma pack(push, 2)
struct SampleReferenceRecord {
    SInt32 dataOffset;
    SInt32 dataSize;
    TimeValue durationPerSample;
    SInt32 numberOfSamples;
    SInt16 sampleFlags;
};
struct SampleReference64Record {
    wide dataOffset;
    UInt32 dataSize;
    TimeValue durationPerSample;
    UInt32 numberOfSamples;
    SInt16 sampleFlags;
};
#pragma pack(pop)
typedef SampleReferenceRecord* SampleReferencePtr;
typedef SampleReference64Record* SampleReference64Ptr;
static_assert(sizeof(SampleReferenceRecord) == 18 && offsetof(SampleReferenceRecord, dataSize) == 4 &&
              offsetof(SampleReferenceRecord, durationPerSample) == 8 &&
              offsetof(SampleReferenceRecord, numberOfSamples) == 12 && offsetof(SampleReferenceRecord, sampleFlags) == 16);
static_assert(sizeof(SampleReference64Record) == 22 && offsetof(SampleReference64Record, dataSize) == 8 &&
              offsetof(SampleReference64Record, durationPerSample) == 12 &&
              offsetof(SampleReference64Record, numberOfSamples) == 16 &&
              offsetof(SampleReference64Record, sampleFlags) == 20);

enum : SInt16 {
    mediaSampleNotSync = 0x0001,
    mediaSampleShadowSync = 0x0002,
};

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

typedef Handle SampleDescriptionHandle;
typedef Component CodecComponent;

// Standard compression settings: spatial 14 bytes, temporal 12, data rate 16.
#pragma pack(push, 2)
struct SCSpatialSettings {
    CodecType codecType;
    Ref32<CodecComponent> codec;
    SInt16 depth;
    CodecQ spatialQuality;
};
#pragma pack(pop)
struct SCTemporalSettings {
    CodecQ temporalQuality;
    Fixed frameRate;
    SInt32 keyFrameRate;
};
struct SCDataRateSettings {
    SInt32 dataRate;
    SInt32 frameDuration;
    CodecQ minSpatialQuality;
    CodecQ minTemporalQuality;
};
static_assert(sizeof(SCSpatialSettings) == 14 && offsetof(SCSpatialSettings, codec) == 4 &&
              offsetof(SCSpatialSettings, depth) == 8 && offsetof(SCSpatialSettings, spatialQuality) == 10);
static_assert(sizeof(SCTemporalSettings) == 12 && sizeof(SCDataRateSettings) == 16);

// What an exporter asks a data source for, and what the source answers. In-process only: the pointer
// fields are native (72 bytes); bridges that carry it across a process convert it to their own 32-bit
// form. recordSize is written as sizeof by whoever fills it and is not looked at on input.
struct MovieExportGetDataParams {
    SInt32 recordSize;
    SInt32 trackID;
    TimeScale sourceTimeScale;
    TimeValue requestedTime;
    TimeValue actualTime;
    Ptr dataPtr;
    SInt32 dataSize;
    SampleDescriptionHandle desc;
    OSType descType;
    SInt32 descSeed;
    SInt32 requestedSampleCount;
    SInt32 actualSampleCount;
    TimeValue durationPerSample;
    SInt32 sampleFlags;
};
static_assert(sizeof(MovieExportGetDataParams) == 72 && offsetof(MovieExportGetDataParams, actualTime) == 16 &&
              offsetof(MovieExportGetDataParams, dataPtr) == 24 && offsetof(MovieExportGetDataParams, dataSize) == 32 &&
              offsetof(MovieExportGetDataParams, desc) == 40 && offsetof(MovieExportGetDataParams, descType) == 48 &&
              offsetof(MovieExportGetDataParams, sampleFlags) == 68);
