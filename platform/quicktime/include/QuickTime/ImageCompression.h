#pragma once
// Image Compression Manager declarations: image descriptions (QTTypes.h) and transformation matrices.
// Matrices are 16.16 in their first two columns and 2.30 in the last.

#include <QuickTime/Components.h>
#include <QuickTime/QTTypes.h>
#include <QuickTime/QuickDraw.h>

enum : OSType {
    decompressorComponentType = FourCC("imdc"),
    compressorComponentType = FourCC("imco"),
};

typedef Component CompressorComponent;
typedef Component DecompressorComponent;
typedef UInt16 CodecFlags;
struct OpaqueRgnHandle;
typedef OpaqueRgnHandle** RgnHandle;
struct ImageSequenceRecord;
typedef ImageSequenceRecord* ImageSequence;   // a live object named by a 32-bit value
typedef MatrixRecord* MatrixRecordPtr;

enum : OSErr {
    noCodecErr = -8961,
    codecErr = -8960,
    codecSpoolErr = -8966,   // the output would exceed the announced maximum size
    codecAbortErr = -8967,
};

// Out flags of DecompressSequenceFrameS.
enum : CodecFlags {
    codecFlagUsedNewImageBuffer = 0x4000,   // the call drew a new frame
};

enum : CodecQ {
    codecMinQuality = 0x000,
    codecLowQuality = 0x100,
    codecNormalQuality = 0x200,
    codecHighQuality = 0x300,
    codecMaxQuality = 0x3FF,
    codecLosslessQuality = 0x400,
};

// What an image codec says about itself.
struct CodecInfo {
    Str31 typeName;
    SInt16 version;
    SInt16 revisionLevel;
    SInt32 vendor;
    SInt32 decompressFlags;
    SInt32 compressFlags;
    SInt32 formatFlags;
    UInt8 compressionAccuracy;
    UInt8 decompressionAccuracy;
    UInt16 compressionSpeed;
    UInt16 decompressionSpeed;
    UInt8 compressionLevel;
    UInt8 resvd;
    SInt16 minimumHeight;
    SInt16 minimumWidth;
    SInt16 decompressPipelineLatency;
    SInt16 compressPipelineLatency;
    SInt32 privateData;
};
static_assert(sizeof(CodecInfo) == 72 && offsetof(CodecInfo, vendor) == 36 && offsetof(CodecInfo, privateData) == 68);

enum : SInt16 {
    kImageCodecGetCodecInfoSelect = 0x0000,
    kImageCodecGetSettingsSelect = 0x000C,
    kImageCodecSetSettingsSelect = 0x000D,
};

inline ComponentResult ImageCodecGetCodecInfo(ComponentInstance ci, CodecInfo* info)
{ return CallComponent(ci, kImageCodecGetCodecInfoSelect, info); }
inline ComponentResult ImageCodecGetSettings(ComponentInstance ci, Handle settings)
{ return CallComponent(ci, kImageCodecGetSettingsSelect, settings); }
inline ComponentResult ImageCodecSetSettings(ComponentInstance ci, Handle settings)
{ return CallComponent(ci, kImageCodecSetSettingsSelect, settings); }

enum : UInt8 {
    identityMatrixType = 0x00,
    translateMatrixType = 0x01,
    scaleMatrixType = 0x02,
    scaleTranslateMatrixType = 0x03,
    linearMatrixType = 0x04,
    linearTranslateMatrixType = 0x05,
    perspectiveMatrixType = 0x06,
};

constexpr Fract kFract1 = 0x40000000;   // 1.0 in 2.30

void SetIdentityMatrix(MatrixRecord* matrix);
/// The kind of transform the matrix makes, from identity (0) to perspective (6).
SInt16 GetMatrixType(const MatrixRecord* m);
/// The inverse; false (and im untouched) for a singular matrix or one whose inverse does not fit.
Boolean InverseMatrix(const MatrixRecord* m, MatrixRecord* im);
/// Replaces r by the bounding box of its transformed corners, rounded to the nearest integers; points
/// (may be null) gets the four transformed corners (top left, top right, bottom right, bottom left).
/// True when the result is exactly the transformed rectangle (no rotation, skew or perspective).
Boolean TransformRect(const MatrixRecord* matrix, Rect* r, FixedPoint* points);
/// The scale-and-translate matrix that maps srcRect onto dstRect.
void RectMatrix(MatrixRecord* matrix, const Rect* srcRect, const Rect* dstRect);

/// 16.16 from a double, rounded to nearest and clamped to the representable range.
Fixed X2Fix(double x);
double Fix2X(Fixed x);

// Image decompression and compression. Codecs are 'imdc'/'imco' components of the codec type; an
// unknown type gives noCodecErr. Pictures larger than 8192 pixels on a side are refused before anything
// is allocated.

/// What a decompressor other than the built-in ones is told when a sequence (or a DecompressImage)
/// starts: the caller's arguments as they were given.
struct ICMDecompressorBegin {
    ImageDescriptionHandle desc;
    PixMapHandle destination;   // what the frames are drawn into
    const Rect* srcRect;        // null: the whole image
    const MatrixRecord* matrix; // null: identity
    SInt16 mode;
    RgnHandle mask;
    CodecFlags flags;
    CodecQ accuracy;
};

// The calls the ICM makes on such a decompressor, found by FindNextComponent('imdc', type) or named by the
// caller: each sequence opens an instance of it, sends Begin, Frame for every frame (the decompressor
// draws into the destination and sets *outFlags), Flags for SetDSequenceFlags, End, and closes it.
enum : SInt16 {
    kICMDecompressorBeginSelect = 0x0200,   // (const ICMDecompressorBegin* begin), valid during the call
    kICMDecompressorFrameSelect = 0x0201,   // (Ptr data, long dataSize, PixMapHandle destination,
                                            //  CodecFlags* outFlags)
    kICMDecompressorFlagsSelect = 0x0202,   // (SInt32 flags, SInt32 flagsMask)
    kICMDecompressorEndSelect = 0x0203,     // ()
};

/// Begins a sequence drawing into port (a graphics world): srcRect (null: the whole image) is mapped by
/// matrix (null: identity; scale and translation only, else paramErr) and drawing is clipped to the
/// world's bounds. data may be null.
OSErr DecompressSequenceBeginS(ImageSequence* seqID, ImageDescriptionHandle desc, Ptr data, long dataSize,
                               CGrafPtr port, GDHandle gdh, const Rect* srcRect, MatrixRecordPtr matrix,
                               short mode, RgnHandle mask, CodecFlags flags, CodecQ accuracy,
                               DecompressorComponent codec);
/// Decodes one frame and draws what the decoder gives out; a decoder with delay draws nothing for its
/// first frames. Without data (dataSize 0) it draws the next frame the decoder still holds, one per call,
/// and outFlags says whether there was one; data given after that starts the decoder over. asyncCompletionProc
/// must be null (there is no asynchronous decoding).
OSErr DecompressSequenceFrameS(ImageSequence seqID, Ptr data, long dataSize, CodecFlags inFlags,
                               CodecFlags* outFlags, void* asyncCompletionProc);
/// Stored (and given to a decompressor that is not built in); no flag changes the built-in decoding.
OSErr SetDSequenceFlags(ImageSequence seqID, SInt32 flags, SInt32 flagsMask);
/// Drains the decoder, draws the frame it still held, and ends the sequence.
OSErr CDSequenceEnd(ImageSequence seqID);

/// Decodes one image of desc->dataSize bytes (draining the decoder) into dst, srcRect mapped onto dstRect (null: the image's
/// rectangle and dst's bounds).
OSErr DecompressImage(Ptr data, ImageDescriptionHandle desc, PixMapHandle dst, const Rect* srcRect,
                      const Rect* dstRect, short mode, RgnHandle mask);

/// The most bytes CompressImage writes for the same arguments ('raw ': one unpadded row of the depth, 32 or
/// 24 bits, per line of srcRect).
OSErr GetMaxCompressionSize(PixMapHandle src, const Rect* srcRect, short colorDepth, CodecQ quality, CodecType cType,
                            CompressorComponent codec, long* size);
/// Compresses srcRect of src into data, which must hold GetMaxCompressionSize bytes; desc (resized) gets the
/// image's description. Output that would not fit is codecSpoolErr, with nothing written past the bound.
OSErr CompressImage(PixMapHandle src, const Rect* srcRect, CodecQ quality, CodecType cType,
                    ImageDescriptionHandle desc, Ptr data);

// Compression sessions: pictures in CoreVideo pixel buffers become counted encoded frames, handed to the
// client's callback inside EncodeFrame and CompleteFrames. 'avc1' sessions run libx264, 'mp4v' sessions
// libavcodec's MPEG-4 Part 2 encoder (Simple Profile).

#include <CoreFoundation/CFBase.h>

// The CoreVideo buffers sessions take (<CoreVideo/CVPixelBuffer.h> declares what they do).
typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CVPixelBuffer* CVPixelBufferRef;
typedef struct __CVPixelBufferPool* CVPixelBufferPoolRef;

typedef struct OpaqueICMCompressionSession* ICMCompressionSessionRef;
typedef struct OpaqueICMCompressionSessionOptions* ICMCompressionSessionOptionsRef;
typedef struct OpaqueICMEncodedFrame* ICMEncodedFrameRef;
typedef struct OpaqueICMCompressionFrameOptions* ICMCompressionFrameOptionsRef;
typedef SInt32 MediaSampleFlags;

enum : MediaSampleFlags {
    mediaSampleDroppable = 0x0008,   // no other frame refers to this one
};

typedef UInt32 ICMValidTimeFlags;
enum : ICMValidTimeFlags {
    kICMValidTime_DisplayTimeStampIsValid = 1u << 0,
    kICMValidTime_DisplayDurationIsValid = 1u << 1,
    kICMValidTime_DecodeTimeStampIsValid = 1u << 2,
    kICMValidTime_DecodeDurationIsValid = 1u << 3,
    kICMValidTime_DisplayOffsetIsValid = 1u << 4,
};

typedef UInt16 ICMFrameType;
enum : ICMFrameType {
    kICMFrameType_I = 'I',
    kICMFrameType_P = 'P',
    kICMFrameType_B = 'B',
    kICMFrameType_Unknown = 0,
};

// Session options as properties of the class 'icso'. Every property is kept by its id; the ones the
// encoder can honour are applied (see ICMCompressionSessionCreate).
enum : OSType {
    kQTPropertyClass_ICMCompressionSessionOptions = FourCC("icso"),
    kICMCompressionSessionOptionsPropertyID_PreferredSyncFrameInterval = FourCC("psfr"),   // SInt32
    kICMCompressionSessionOptionsPropertyID_AllowFrameTimeChanges = FourCC("+ftc"),        // Boolean
    kICMCompressionSessionOptionsPropertyID_Depth = FourCC("deep"),                        // SInt32
    kICMCompressionSessionOptionsPropertyID_Quality = FourCC("qual"),                      // CodecQ
    kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate = FourCC("fran"),            // Fixed
    kICMCompressionSessionOptionsPropertyID_AverageDataRate = FourCC("aver"),              // SInt32 bytes/s
    kICMCompressionSessionOptionsPropertyID_Ends = FourCC("ends"),                         // kept only
    kICMCompressionSessionOptionsPropertyID_FrameCounts = FourCC("frco"),                  // kept only
    kICMCompressionSessionOptionsPropertyID_ReorderWindow = FourCC("cwin"),                // SInt32
    kICMCompressionSessionOptionsPropertyID_CompressorSettings = FourCC("cost"),           // QTAtomContainer
    kICMCompressionSessionOptionsPropertyID_CompressorComponent = FourCC("imco"),          // Component
};

// Keys of the compressor settings container ('cost'): root atoms of id 1, 4 bytes big-endian each.
enum : OSType {
    kH264CompressorSetting_Profile = FourCC("sprf"),   // 1 Baseline, 2 Main, 3 High
    kH264CompressorSetting_Level = FourCC("slev"),     // level_idc (30 for 3.0)
    kH264CompressorSetting_AspectRatioIdc = FourCC("spar"),   // 1-16 of the H.264 table; 255: 'arwd'/'arht'
    kH264CompressorSetting_SampleAspectWidth = FourCC("arwd"),
    kH264CompressorSetting_SampleAspectHeight = FourCC("arht"),
    kH264CompressorSetting_BFrames = FourCC("snrn"),   // frames between reference frames
};

OSStatus ICMCompressionSessionOptionsCreate(CFAllocatorRef allocator, ICMCompressionSessionOptionsRef* options);
ICMCompressionSessionOptionsRef ICMCompressionSessionOptionsRetain(ICMCompressionSessionOptionsRef options);
void ICMCompressionSessionOptionsRelease(ICMCompressionSessionOptionsRef options);
/// Off unless allowed: without it every frame is a key frame.
OSStatus ICMCompressionSessionOptionsSetAllowTemporalCompression(ICMCompressionSessionOptionsRef options,
                                                                 Boolean allowTemporalCompression);
/// Off unless allowed: without it there are no B frames.
OSStatus ICMCompressionSessionOptionsSetAllowFrameReordering(ICMCompressionSessionOptionsRef options,
                                                             Boolean allowFrameReordering);
OSStatus ICMCompressionSessionOptionsSetDurationsNeeded(ICMCompressionSessionOptionsRef options, Boolean durationsNeeded);
/// 0: the encoder's own interval. 2147483647 hands the interval to 'psfr'.
OSStatus ICMCompressionSessionOptionsSetMaxKeyFrameInterval(ICMCompressionSessionOptionsRef options,
                                                            SInt32 maxKeyFrameInterval);
/// Stores a copy of the value ('cost': the container's settings are read now). An unknown class, or a size
/// that does not fit the id's type, is paramErr.
OSStatus ICMCompressionSessionOptionsSetProperty(ICMCompressionSessionOptionsRef options,
                                                 ComponentPropertyClass inPropClass, ComponentPropertyID inPropID,
                                                 ByteCount inPropValueSize, ConstComponentValuePtr inPropValueAddress);
/// Copies at most inPropValueSize bytes of a stored value; paramErr for one never set.
OSStatus ICMCompressionSessionOptionsGetProperty(ICMCompressionSessionOptionsRef options,
                                                 ComponentPropertyClass inPropClass, ComponentPropertyID inPropID,
                                                 ByteCount inPropValueSize, ComponentValuePtr outPropValueAddress,
                                                 ByteCount* outPropValueSizeUsed);

typedef OSStatus (*ICMEncodedFrameOutputCallback)(void* encodedFrameOutputRefCon, ICMCompressionSessionRef session,
                                                 OSStatus error, ICMEncodedFrameRef frame, void* reserved);
struct ICMEncodedFrameOutputRecord {
    ICMEncodedFrameOutputCallback encodedFrameOutputCallback;
    void* encodedFrameOutputRefCon;
    CFAllocatorRef frameDataAllocator;
};

typedef UInt32 ICMSourceTrackingFlags;
enum : ICMSourceTrackingFlags {
    kICMSourceTracking_LastCall = 1u << 0,
    kICMSourceTracking_ReleasedPixelBuffer = 1u << 1,
    kICMSourceTracking_FrameWasEncoded = 1u << 2,
    kICMSourceTracking_CopiedPixelBuffer = 1u << 6,
};
typedef void (*ICMSourceTrackingCallback)(void* sourceTrackingRefCon, ICMSourceTrackingFlags sourceTrackingFlags,
                                          void* sourceFrameRefCon, void* reserved);
struct ICMSourceTrackingCallbackRecord {
    ICMSourceTrackingCallback sourceTrackingCallback;
    void* sourceTrackingRefCon;
};

/// A session for width x height pictures of codec cType ('avc1' or 'mp4v', else noCodecErr) with time stamps
/// in timescale units. sourcePixelBufferAttributes (may be null: '2vuy' of the session's size) make the pool.
/// With libx264: average data rate as the bit rate (else the quality), frame rate, key-frame interval
/// (exact, no scene-cut key frames), B frames when reordering is allowed (the settings' count, else 2),
/// profile, level and sample aspect ratio from 'cost'. 'mp4v': data rate (else quality), frame rate and
/// key-frame interval; never B frames.
OSStatus ICMCompressionSessionCreate(CFAllocatorRef allocator, int width, int height, CodecType cType,
                                     TimeScale timescale, ICMCompressionSessionOptionsRef compressionOptions,
                                     CFDictionaryRef sourcePixelBufferAttributes,
                                     ICMEncodedFrameOutputRecord* encodedFrameOutputRecord,
                                     ICMCompressionSessionRef* compressionSessionOut);
ICMCompressionSessionRef ICMCompressionSessionRetain(ICMCompressionSessionRef session);
/// The last release drops the frames still in the encoder without calling back.
void ICMCompressionSessionRelease(ICMCompressionSessionRef session);
/// Owned by the session.
CVPixelBufferPoolRef ICMCompressionSessionGetPixelBufferPool(ICMCompressionSessionRef session);
/// Encodes one picture (32 ARGB or '2vuy' of the session's size). Frames the encoder completes are handed
/// to the callback before this returns; a display time stamp that is not valid follows the previous one.
/// frameOptions must be null.
OSStatus ICMCompressionSessionEncodeFrame(ICMCompressionSessionRef session, CVPixelBufferRef pixelBuffer,
                                          TimeValue64 displayTimeStamp, TimeValue64 displayDuration,
                                          ICMValidTimeFlags validTimeFlags, ICMCompressionFrameOptionsRef frameOptions,
                                          ICMSourceTrackingCallbackRecord* sourceTrackingCallback,
                                          void* sourceFrameRefCon);
/// completeAllFrames drains the encoder (the next EncodeFrame starts again with a key frame); otherwise
/// frames come out as the encoder gives them and this does nothing.
OSStatus ICMCompressionSessionCompleteFrames(ICMCompressionSessionRef session, Boolean completeAllFrames,
                                             TimeValue64 completeUntilDisplayTimeStamp,
                                             TimeValue64 nextDisplayTimeStamp);
/// 'avc1' with 'avcC' (and 'pasp' for a non-square sample aspect), or 'mp4v' with 'esds'; owned by the session. Known once the
/// session exists.
OSStatus ICMCompressionSessionGetImageDescription(ICMCompressionSessionRef session,
                                                  ImageDescriptionHandle* imageDescOut);
TimeScale ICMCompressionSessionGetTimeScale(ICMCompressionSessionRef session);

ICMEncodedFrameRef ICMEncodedFrameRetain(ICMEncodedFrameRef frame);
void ICMEncodedFrameRelease(ICMEncodedFrameRef frame);
/// 'avc1': 4-byte length-prefixed NAL units; 'mp4v': one VOP.
UInt8* ICMEncodedFrameGetDataPtr(ICMEncodedFrameRef frame);
ByteCount ICMEncodedFrameGetDataSize(ICMEncodedFrameRef frame);
ICMFrameType ICMEncodedFrameGetFrameType(ICMEncodedFrameRef frame);
TimeValue64 ICMEncodedFrameGetDisplayTimeStamp(ICMEncodedFrameRef frame);
TimeValue64 ICMEncodedFrameGetDecodeTimeStamp(ICMEncodedFrameRef frame);
TimeValue64 ICMEncodedFrameGetDisplayDuration(ICMEncodedFrameRef frame);
TimeValue64 ICMEncodedFrameGetDisplayOffset(ICMEncodedFrameRef frame);
TimeScale ICMEncodedFrameGetTimeScale(ICMEncodedFrameRef frame);
ICMValidTimeFlags ICMEncodedFrameGetValidTimeFlags(ICMEncodedFrameRef frame);
/// mediaSampleNotSync for frames other than key frames, mediaSampleDroppable for frames nothing refers to.
MediaSampleFlags ICMEncodedFrameGetMediaSampleFlags(ICMEncodedFrameRef frame);
/// The session's description (owned by the session).
OSStatus ICMEncodedFrameGetImageDescription(ICMEncodedFrameRef frame, ImageDescriptionHandle* imageDescOut);
