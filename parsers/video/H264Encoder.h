#pragma once
// H.264 encoder over an "avc1" compression session: pictures ("y420" planes or "2vuy" rows) go in one at a
// time, complete access units come out, each with an access unit delimiter, the parameter sets on key
// frames, buffering-period and picture-timing SEI messages, in Annex B or 4-byte length-prefixed form.
// One caller thread drives a context; the session may deliver frames on its own thread.

#include "VideoCodecSettings.h"

#include "parsers/h264/AVCStreamInfo.h"

#include <CoreFoundation/CFDictionary.h>
#include <QuickTime/ImageCompression.h>
#include <libkern/OSAtomic.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

/// One output access unit; recycled through the context's free list, freed only by dispose.
struct EncodedUnitBuffer {
    std::unique_ptr<uint8_t[]> data;   // zero-filled, 4096 bytes beyond capacity
    int32_t capacity;
    int32_t state;   // 0 free, 1 filled or holding a first field, 2 and up handed to the caller
    int32_t length;
    int32_t frameNumber;
    int32_t frameType;      // 1 I, 2 P, 3 B
    int64_t displayTime;    // 27 MHz, from the first unit's display time
    int64_t decodeTime;     // 27 MHz
};

/// An encoded frame the session handed over, waiting to be post-processed.
struct EncoderFrameSlot {
    bool inUse;
    OSStatus status;
    ICMEncodedFrameRef frame;   // retained
};

inline constexpr int kH264EncoderSlotCount = 4;

struct H264EncoderContext {
    VideoCodecSettings settings;
    ICMCompressionSessionRef session;
    EncoderFrameSlot slots[kH264EncoderSlotCount];
    int32_t slotHighWater;   // the most frames ever waiting at once, the overflow included
    // Frames beyond the slots, in arrival order: a session may hand over many frames in one call.
    std::deque<EncoderFrameSlot> overflowFrames;
    int64_t displayTime;   // of the next picture, 90 kHz
    int32_t inputKind;     // 1 "y420", 2 "2vuy"
    int32_t outputKind;    // 1 length-prefixed, 2 Annex B
    uint8_t decoderConfig[1024];   // "avcC"
    int32_t decoderConfigLength;
    uint8_t parameterSets[1024];   // SPS and PPS, length-prefixed
    int32_t parameterSetsLength;
    std::unique_ptr<AVCStreamInfo> stream;
    int64_t lastIDRDecodeTime;   // 27 MHz, -1 when none
    uint8_t reordering;
    uint8_t addBufferingPeriodSEI;
    uint8_t addPictureTimingSEI;
    uint8_t stripCompressorSEI;
    int32_t inputCount;
    int32_t outputCount;
    int32_t frameType;
    int64_t frameDisplayTime;   // 27 MHz
    int64_t frameDecodeTime;    // 27 MHz
    int64_t baseDisplayTime;
    int64_t previousDecodeTime;
    OSSpinLock listLock;
    std::deque<EncodedUnitBuffer*> readyUnits;   // oldest first
    std::deque<EncodedUnitBuffer*> freeUnits;
    std::vector<std::unique_ptr<EncodedUnitBuffer>> allUnits;
    uint8_t pairFields;
    std::unique_ptr<EncodedUnitBuffer> pendingField;
    OSSpinLock slotLock;
    uint8_t sessionActive;   // under slotLock
};

/// The input record of a picture.
struct EncoderSourcePicture {
    uint64_t reserved0;
    int64_t displayTime;
    int64_t duration;
    int32_t timeScale;
    int32_t reserved1;
    int32_t kind;   // 1 "y420", 2 "2vuy", other: 32-bit pixels
    int32_t width;
    int32_t height;
    int32_t stride;
    uint8_t* plane;   // Y plane or packed pixels
    uint8_t* cbPlane;
    uint8_t* crPlane;
    int32_t reserved2;
};

/// What the session is configured with for a set of settings, decided without a session.
struct H264SessionConfiguration {
    int32_t sizeClass;   // 1 A, 2 B, 3 C, 0 none
    double frameRate;    // the NTSC-family rates made exact
    int32_t keyFrameInterval;
    int32_t maxKeyFrameInterval;
    int32_t preferredSyncInterval;   // "psfr", 0 unless the interval goes there
    int32_t profile;                 // 1 Baseline, 2 Main
    int32_t level;
    bool temporalCompression;
    int32_t bFrameCount;
    bool reordering;
    int32_t aspectRatioIdc;
    int32_t sarWidth;
    int32_t sarHeight;
    unsigned pairs[2 * 13];   // {key, value} pairs of the compressor settings, in order
    int32_t pairCount;
    CFMutableDictionaryRef attributes;   // the source pixel buffer attributes; owned
    H264SessionConfiguration() = default;
    H264SessionConfiguration(const H264SessionConfiguration&) = delete;
    H264SessionConfiguration& operator=(const H264SessionConfiguration&) = delete;
    ~H264SessionConfiguration();
};

/// Fills the configuration for the settings; attributes is null when no dictionary could be made.
void MakeH264SessionConfiguration(const VideoCodecSettings& settings, H264SessionConfiguration* configuration);

/// Clears the context (value-initialised, or disposed) and sets the start values; false when a buffer
/// cannot be had.
bool H264EncoderInit(H264EncoderContext* context);
/// Copies the settings and creates the session: -50 without settings or for unusable kinds, else the
/// session's creation status.
OSStatus H264EncoderOpen(H264EncoderContext* context, const VideoCodecSettings* settings);
/// -50 unless both kinds are 1 or 2.
OSStatus ValidateEncoderKinds(const H264EncoderContext* context);
OSStatus CreateCompressionSession(H264EncoderContext* context);
/// Encodes a picture (a PlanarPicture for "y420", packed rows of settings.rowBytes for "2vuy"), or drains
/// without one, and copies at most one complete access unit into output: its length, or 0.
int32_t H264EncoderEncode(H264EncoderContext* context, const void* picture, uint8_t* output, int32_t capacity);
/// The session's callback: stores the frame while the session is active.
OSStatus EncodedFrameOutput(void* refCon, ICMCompressionSessionRef session, OSStatus error, ICMEncodedFrameRef frame,
                            void* reserved);
/// The "avcC" and parameter sets of the session's description, with the timing and HRD rewritten.
void PrepareParameterSets(H264EncoderContext* context);
/// A free or new unit buffer holding at least bytes, state 1 and length 0; null when none can be had.
EncodedUnitBuffer* GetUnitBuffer(H264EncoderContext* context, int32_t bytes);
void StopCompressionSession(H264EncoderContext* context);
void H264EncoderDispose(H264EncoderContext* context);

/// The installed H.264 compressor ("imco", "avc1", "appl"), looked up once.
Component FindH264Compressor();
bool IsH264CompressorAvailable();

/// Clears the record and lays out a picture of the kind; kind 1 gets its three planes in one zero-filled
/// block. False when the block cannot be had.
bool AllocateSourcePicture(EncoderSourcePicture* picture, int32_t kind, int32_t width, int32_t height);
void ReleaseSourcePicture(EncoderSourcePicture* picture);
