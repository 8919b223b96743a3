#pragma once
// Adapters of the video-format methods of the utility interface: image descriptions and their extensions,
// colour conversions, codec configurations into atom buffers, codec names, compression settings, the
// lossless audio cookie and audio codec settings.
//
// A description argument names client memory: it is resolved for its 86-byte head, then for its declared
// size in either byte order, inside the chunk it lies in, and the library reads a private copy, so that a
// client changing the bytes during the call cannot move a read past them. Anything else is the protocol
// error.

#include "qtutils64/UQTUtils64Conventions.h"
#include "qtutils64/UQTUtils64Records.h"

#include "qt64/QT64Types.h"

#include "sharedpool/CRawPointerArg.h"

#include "foundation/TCFString.h"

#include <QuickTime/QTTypes.h>

#include <cstdint>

namespace UQTUtils64 {

QT64ImageDescriptionHandle CreateImageDescription(QT64OSType codecType, int width, int height, int rowBytes,
                                                  double pixelAspectRatio, unsigned char fieldCount,
                                                  unsigned char fieldOrdering);
double GetPixelAspectRatioFromImageDescriptionExtension(const CRawPointerArg& description);
bool GetNativeColorInfoFromImageDescriptionExtension(const CRawPointerArg& description,
                                                     QT64NCLCColorInfoImageDescriptionExtension& info);
bool GetFieldInfoFromImageDescriptionExtension(const CRawPointerArg& description,
                                               QT64FieldInfoImageDescriptionExtension2& info);
int GetRowBytesFromImageDescriptionExtension(const CRawPointerArg& description);
unsigned RGBToYUV422(unsigned rgb);
unsigned YUV422ToRGB(unsigned yuv);

/// The atom grows to the capacity (added bytes zero) and keeps its length; the result counts the
/// configuration's bytes in it.
int GetAVCVideoConfiguration(const CRawPointerArg& description, MxAtom& atom, int capacity, bool annexB,
                             int& nalLengthSize);
int GetMPEG4VideoConfiguration(const CRawPointerArg& description, MxAtom& atom, int capacity);
/// Only the 40 header bytes travel, so the library gets them with the length bounded to 40.
int GetMPEG4VideoConfigurationFromBitMapInfo(const QT64BitMapInfoHeader& header, int length, MxAtom& atom,
                                             int capacity);
int GetMPEG4VideoObjectType(const CRawPointerArg& description);
int GetWMVVideoConfiguration(const CRawPointerArg& description, MxAtom& atom, int capacity, bool addSequenceHeader,
                             ASFStreamMuxInfo& muxInfo);

TCFString GetCodecName(QT64OSType componentType, QT64OSType componentSubType, QT64OSType componentManufacturer);
TCFString GetVideoCodecName(QT64OSType codecType);

// Raw forms: the library's own arguments, passed on unchanged.
int GetAVCVideoConfiguration(const ImageDescription* description, uint8_t* buffer, int capacity, bool annexB,
                             int& nalLengthSize);
int GetMPEG4VideoConfiguration(const ImageDescription* description, uint8_t* buffer, int capacity);
int GetMPEG4VideoConfigurationFromBitMapInfo(const uint8_t* bitmapInfo, int length, uint8_t* buffer, int capacity);
int GetWMVVideoConfiguration(const ImageDescription* description, uint8_t* buffer, int capacity, bool addSequenceHeader,
                             ASFStreamMuxInfo& muxInfo);

// Compression settings, the lossless audio cookie and audio codec settings.
void GetVideoSizeAtomInfo(QT64AtomContainer settings, int& width, int& height, QT64OSType& scalingMode, int& mask);
QT64OSStatus SetVideoSizeAtomData(QT64AtomContainer settings, int width, int height, QT64OSType scalingMode);
/// The pairs are read from 8 x count bytes of the client's memory; the new container belongs to the client.
QT64AtomContainer CreateH264CompressorSettings(const CRawPointerArg& pairs, int count);
QT64OSType GetIntermediatePreset(QT64AtomContainer settings);
QT64OSType GetPreferredMPEG2CodecType();
int GetM4VBitrateForDimensions(QT64OSType codecType, int width, int height);
/// The cookie is written whole, whatever the request carried.
void GetLosslessCookie(QT64LosslessCookie& cookie, short bitDepth, short channels, int sampleRate);
QT64OSStatus AdjustCodecSettings(QT64Handle settings, int sampleRate, int channels, int bitDepth);

}   // namespace UQTUtils64
