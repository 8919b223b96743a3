#pragma once
// Audio codec calls: selector calls on instances of 'adec' (decoder) and 'aenc' (encoder) components,
// so that real codecs and test doubles are reached the same way.
//
// Decoders take one packet per packet description (or, without descriptions, bytes a parser splits) and
// give linear PCM exactly in the output description's format, rate and channel count; every packet yields
// its frames at the output rate, the first ones taking up a resampler's delay as leading silence (reported
// by 'prim'). Encoders take linear PCM; appending zero bytes ends the input, so the last partial packet
// and the encoder's delay come out. An encoder's cookie ('kuki') is ready after AudioCodecInitialize.

#include <CoreAudio/CoreAudioTypes.h>
#include <QuickTime/Components.h>

typedef ComponentInstance AudioCodec;
typedef UInt32 AudioCodecPropertyID;

enum : OSType {
    kAudioDecoderComponentType = FourCC("adec"),
    kAudioEncoderComponentType = FourCC("aenc"),
};

enum : SInt16 {
    kAudioCodecGetPropertyInfoSelect = 0x0001,
    kAudioCodecGetPropertySelect = 0x0002,
    kAudioCodecSetPropertySelect = 0x0003,
    kAudioCodecInitializeSelect = 0x0004,
    kAudioCodecUninitializeSelect = 0x0005,
    kAudioCodecAppendInputDataSelect = 0x0006,
    kAudioCodecProduceOutputDataSelect = 0x0007,
    kAudioCodecResetSelect = 0x0008,
};

enum : AudioCodecPropertyID {
    kAudioCodecPropertySupportedInputFormats = FourCC("ifm#"),    // an array of ASBDs
    kAudioCodecPropertySupportedOutputFormats = FourCC("ofm#"),   // an array of ASBDs
    kAudioCodecPropertyCurrentInputFormat = FourCC("ifmt"),
    kAudioCodecPropertyCurrentOutputFormat = FourCC("ofmt"),
    kAudioCodecPropertyMagicCookie = FourCC("kuki"),
    kAudioCodecPropertyInputBufferSize = FourCC("tbuf"),
    kAudioCodecPropertyPacketFrameSize = FourCC("pakf"),
    kAudioCodecPropertyMaximumPacketByteSize = FourCC("pakb"),
    kAudioCodecPropertySettings = FourCC("acs "),                 // a CFArray of settings dictionaries
    kAudioCodecPropertyNameCFString = FourCC("lnam"),
    kAudioCodecPropertyPrimeInfo = FourCC("prim"),                // an AudioCodecPrimeInfo
    kAudioCodecPropertyCurrentTargetBitRate = FourCC("brat"),     // UInt32 bits per second (encoders)
};

// Frames at the start (priming, resampler delay) and at the end that are not part of the signal.
struct AudioCodecPrimeInfo {
    UInt32 leadingFrames;
    UInt32 trailingFrames;
};

// The status ProduceOutputPackets reports beside its result.
enum : UInt32 {
    kAudioCodecProduceOutputPacketFailure = 1,
    kAudioCodecProduceOutputPacketSuccess = 2,
    kAudioCodecProduceOutputPacketSuccessHasMore = 3,
    kAudioCodecProduceOutputPacketNeedsMoreInputData = 4,
    kAudioCodecProduceOutputPacketAtEOF = 5,
};

enum : OSStatus {
    kAudioCodecNoError = 0,
    kAudioCodecUnspecifiedError = FourCC("what"),
    kAudioCodecUnknownPropertyError = FourCC("who?"),
    kAudioCodecBadPropertySizeError = FourCC("!siz"),
    kAudioCodecIllegalOperationError = FourCC("nope"),
    kAudioCodecUnsupportedFormatError = FourCC("!dat"),
    kAudioCodecStateError = FourCC("!stt"),
    kAudioCodecNotEnoughBufferSpaceError = FourCC("!buf"),
};

inline ComponentResult AudioCodecGetPropertyInfo(AudioCodec inCodec, AudioCodecPropertyID inPropertyID,
                                                 UInt32* outSize, Boolean* outWritable)
{
    return CallComponent(inCodec, kAudioCodecGetPropertyInfoSelect, inPropertyID, outSize, outWritable);
}
inline ComponentResult AudioCodecGetProperty(AudioCodec inCodec, AudioCodecPropertyID inPropertyID,
                                             UInt32* ioPropertyDataSize, void* outPropertyData)
{
    return CallComponent(inCodec, kAudioCodecGetPropertySelect, inPropertyID, ioPropertyDataSize, outPropertyData);
}
inline ComponentResult AudioCodecSetProperty(AudioCodec inCodec, AudioCodecPropertyID inPropertyID,
                                             UInt32 inPropertyDataSize, const void* inPropertyData)
{
    return CallComponent(inCodec, kAudioCodecSetPropertySelect, inPropertyID, inPropertyDataSize, inPropertyData);
}
inline ComponentResult AudioCodecInitialize(AudioCodec inCodec, const AudioStreamBasicDescription* inInputFormat,
                                            const AudioStreamBasicDescription* inOutputFormat,
                                            const void* inMagicCookie, UInt32 inMagicCookieByteSize)
{
    return CallComponent(inCodec, kAudioCodecInitializeSelect, inInputFormat, inOutputFormat, inMagicCookie,
                         inMagicCookieByteSize);
}
inline ComponentResult AudioCodecUninitialize(AudioCodec inCodec)
{
    return CallComponent(inCodec, kAudioCodecUninitializeSelect);
}
inline ComponentResult AudioCodecAppendInputData(AudioCodec inCodec, const void* inInputData,
                                                 UInt32* ioInputDataByteSize, UInt32* ioNumberPackets,
                                                 const AudioStreamPacketDescription* inPacketDescription)
{
    return CallComponent(inCodec, kAudioCodecAppendInputDataSelect, inInputData, ioInputDataByteSize,
                         ioNumberPackets, inPacketDescription);
}
inline ComponentResult AudioCodecProduceOutputPackets(AudioCodec inCodec, void* outOutputData,
                                                      UInt32* ioOutputDataByteSize, UInt32* ioNumberPackets,
                                                      AudioStreamPacketDescription* outPacketDescription,
                                                      UInt32* outStatus)
{
    return CallComponent(inCodec, kAudioCodecProduceOutputDataSelect, outOutputData, ioOutputDataByteSize,
                         ioNumberPackets, outPacketDescription, outStatus);
}
inline ComponentResult AudioCodecReset(AudioCodec inCodec)
{
    return CallComponent(inCodec, kAudioCodecResetSelect);
}
