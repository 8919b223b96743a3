#pragma once
// The records of the utility interface that travel under their own tags, one line per record type: the
// bytes as they lie in memory, tag and exact size checked on the way in.

#include "qtutils/support/UQTUtilsSoundDescription.h"
#include "qtutils/video/UQTUtilsCodecSettings.h"
#include "qtutils/video/UQTUtilsImageDescription.h"
#include "qtutils/video/UQTUtilsVideoCodecConfig.h"

#include "rpc/MxMethod.h"

#include <CoreAudio/CoreAudioTypes.h>
#include <QuickTime/QTTypes.h>

#include <cstdint>

/// The 40-byte bitmap information header of the Windows bitmap and AVI formats, little-endian.
struct QT64BitMapInfoHeader {
    uint32_t size;
    int32_t width;
    int32_t height;
    uint16_t planes;
    uint16_t bitCount;
    uint32_t compression;
    uint32_t imageSize;
    int32_t xPixelsPerMeter;
    int32_t yPixelsPerMeter;
    uint32_t coloursUsed;
    uint32_t coloursImportant;
};

using QT64TimeRecord = TimeRecord;
using QT64AudioStreamBasicDescription = AudioStreamBasicDescription;

static_assert(sizeof(TimeRecord) == 16);
template <> struct MxWire<TimeRecord> : MxWireRecord<TimeRecord, FourCC("qTiR")> {
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);
template <> struct MxWire<AudioStreamBasicDescription> : MxWireRecord<AudioStreamBasicDescription, FourCC("qABD")> {
};
static_assert(sizeof(QT64BitMapInfoHeader) == 40);
template <> struct MxWire<QT64BitMapInfoHeader> : MxWireRecord<QT64BitMapInfoHeader, FourCC("qBIH")> {
};
template <>
struct MxWire<QT64NCLCColorInfoImageDescriptionExtension>
    : MxWireRecord<QT64NCLCColorInfoImageDescriptionExtension, FourCC("qCDe")> {
};
template <>
struct MxWire<QT64FieldInfoImageDescriptionExtension2>
    : MxWireRecord<QT64FieldInfoImageDescriptionExtension2, FourCC("qFDe")> {
};
template <> struct MxWire<ASFStreamMuxInfo> : MxWireRecord<ASFStreamMuxInfo, FourCC("qAMI")> {
};
static_assert(sizeof(QT64LosslessCookie) == 56);
template <> struct MxWire<QT64LosslessCookie> : MxWireRecord<QT64LosslessCookie, FourCC("qLCk")> {
};
template <> struct MxWire<QTAC3Params> : MxWireRecord<QTAC3Params, FourCC("qACP")> {
};
