/*
 * Declares the calls a client can make on DivX settings and components. Two records that travel as
 * arguments, AVSourceInfo and DivXProfile64, first get their wire form as tagged records. The
 * functions then use only wire types, plain values and those records, and MethodRows exposes the
 * table behind them.
 */
#pragma once
// The DivX remote interface: one thin adapter per DivXUtils function, in the client's wire types, and
// the table that registers them at static initialisation.

#include "divx/DivXProfiles.h"

#include "qt64/QT64Types.h"

#include "qtutils/support/AVSourceInfo.h"

#include "rpc/MxMethod.h"

#include "foundation/TCFString.h"

#include <span>

using QT64OSStatus = int32_t;

// C++ needs an explicit specialisation declared before the first use that would instantiate the
// general template, so both stand ahead of the functions that carry these records. Each record has
// its own tag.
template <> struct MxWire<AVSourceInfo> : MxWireRecord<AVSourceInfo, FourCC("qAsi")> {
};
template <> struct MxWire<DivXProfile64> : MxWireRecord<DivXProfile64, FourCC("qDP6")> {
};

namespace DivXUtils64 {

bool IsDivXCodecType(QT64OSType type);
QT64Component GetDivXCodec();
int GetCodecVersion();
int GetExporterVersion(bool& hasSettings);
int GetSettingsVersion(QT64AtomContainer settings);
TCFString GetVersionString(int version);
TCFString GetCodecName();
QT64AtomContainer GetVideoSettings(QT64AtomContainer settings);
QT64AtomContainer GetAudioSettings(QT64AtomContainer settings);
QT64OSStatus SetComponentMultiPassMode(QT64ComponentInstance exporter, bool multiPass);
QT64OSStatus SetMultiPassMode(QT64AtomContainer settings, bool multiPass);
QT64OSStatus GetMultiPassMode(QT64AtomContainer settings, bool& multiPass);
QT64OSStatus GetVideoFrameRate(QT64AtomContainer settings, float& rate);
QT64OSStatus SetBestVideoFrameRate(QT64AtomContainer settings, float rate);
QT64OSStatus GetVideoDimensions(QT64AtomContainer settings, int& width, int& height);
QT64OSStatus ConfigureSettings(QT64AtomContainer settings, const AVSourceInfo& source);
void GetProfileForIndex(int index, DivXProfile64& profile);
void GetBitrateSettingsForProfile(int index, int& first, int& second, int& third);
QT64OSStatus GetOutputSettingsXmlAtomPtr(QT64AtomContainer settings, char*& bytes, int& length);

/// The rows in registration order.
std::span<const MxMethodRow> MethodRows();

}   // namespace DivXUtils64
