#pragma once
// The DivX functions the client reaches: settings configuration and accessors over the exporter's settings
// container, and discovery of the DivX codec and exporter. Statuses are QuickTime's (-50 for anything
// unrecognised); nothing throws but the Memory Manager error of the two container conversions.

#include "divx/DivXProfiles.h"
#include "divx/DivXSettings.h"

#include "qtutils/support/AVSourceInfo.h"

#include "foundation/TCFString.h"

#include <QuickTime/Components.h>
#include <QuickTime/QTAtomContainers.h>

#include <string>

namespace DivXUtils {

/// Fills the settings for the source: profile, size, frame rate, bit rates and audio. Every check runs
/// before anything is written.
OSStatus ConfigureSettings(QTAtomContainer settings, const AVSourceInfo& source);
OSStatus GetVideoFrameRate(QTAtomContainer settings, float& rate);
/// Halves the rate until it fits the profile's cap and stores it.
OSStatus SetBestVideoFrameRate(QTAtomContainer settings, float rate);
OSStatus GetVideoDimensions(QTAtomContainer settings, int& width, int& height);
OSStatus GetMultiPassMode(QTAtomContainer settings, bool& multiPass);
OSStatus SetMultiPassMode(QTAtomContainer settings, bool multiPass);
/// The same on the DivX exporter's own settings; -50 for any other component.
OSStatus SetComponentMultiPassMode(ComponentInstance exporter, bool multiPass);
/// New standard-compression containers ('vide' or 'soun') owned by the caller; empty when the settings
/// are not readable, null when none can be made. Throws LException when the handle's state cannot be read.
QTAtomContainer GetVideoSettings(QTAtomContainer settings);
QTAtomContainer GetAudioSettings(QTAtomContainer settings);
/// The first 'D64O' atom's bytes in place (valid while the container is unchanged).
OSStatus GetOutputSettingsXmlAtomPtr(QTAtomContainer settings, char*& bytes, int& length);

/// True exactly for the fourteen DivX codec types.
bool IsDivXCodecType(OSType type);
/// A component version as a decimal version number (0x06800000 is 680; small values stay).
int DecodeComponentVersion(int32_t version);
/// "6.8", "5.2.1".
std::string VersionText(int version);
/// The highest version among the DivX codecs of the maker 'DARC'; 0 when none.
int GetCodecVersion();
/// The lowest-versioned DivX codec at 520 or above, chosen once per process; null when none.
Component GetDivXCodec();
/// The DivX exporter's version (0 without one) and whether its settings are DivX settings.
int GetExporterVersion(bool& hasSettings);
TCFString GetVersionString(int version);
/// "DivX Video" without a codec, else "DivX " and its version.
TCFString GetCodecName();

}   // namespace DivXUtils
