/*
 * Carries calls on the DivX settings, codec and exporter from the client's wire types to the
 * ordinary DivXUtils functions. Each adapter converts its arguments, makes one DivXUtils call and
 * hands back the result, adding no check, state or error handling of its own. The row table pairs
 * each adapter with its signature text, and a static initialiser passes the table to the method
 * registry. A new call therefore needs a declaration in the header, an adapter and a row.
 */
#include "divx/DivXUtils64.h"

#include "divx/DivXUtils.h"

namespace DivXUtils64 {

bool IsDivXCodecType(QT64OSType type) { return DivXUtils::IsDivXCodecType(type); }
QT64Component GetDivXCodec() { return QT64Component(DivXUtils::GetDivXCodec()); }
int GetCodecVersion() { return DivXUtils::GetCodecVersion(); }
int GetExporterVersion(bool& hasSettings) { return DivXUtils::GetExporterVersion(hasSettings); }
// The wire container converts to QTAtomContainer implicitly when passed in. The other direction is
// written as an explicit cast, as in GetVideoSettings.
int GetSettingsVersion(QT64AtomContainer settings) { return DivXUtils::GetSettingsVersion(settings); }
TCFString GetVersionString(int version) { return DivXUtils::GetVersionString(version); }
TCFString GetCodecName() { return DivXUtils::GetCodecName(); }
// The container returned is a new one, so ownership passes through the adapter to the caller. An
// LException from the conversion also passes through, since nothing here catches it.
QT64AtomContainer GetVideoSettings(QT64AtomContainer settings)
{
    return QT64AtomContainer(DivXUtils::GetVideoSettings(settings));
}
QT64AtomContainer GetAudioSettings(QT64AtomContainer settings)
{
    return QT64AtomContainer(DivXUtils::GetAudioSettings(settings));
}
QT64OSStatus SetComponentMultiPassMode(QT64ComponentInstance exporter, bool multiPass)
{
    return DivXUtils::SetComponentMultiPassMode(exporter, multiPass);
}
QT64OSStatus SetMultiPassMode(QT64AtomContainer settings, bool multiPass)
{
    return DivXUtils::SetMultiPassMode(settings, multiPass);
}
QT64OSStatus GetMultiPassMode(QT64AtomContainer settings, bool& multiPass)
{
    return DivXUtils::GetMultiPassMode(settings, multiPass);
}
QT64OSStatus GetVideoFrameRate(QT64AtomContainer settings, float& rate)
{
    return DivXUtils::GetVideoFrameRate(settings, rate);
}
QT64OSStatus SetBestVideoFrameRate(QT64AtomContainer settings, float rate)
{
    return DivXUtils::SetBestVideoFrameRate(settings, rate);
}
QT64OSStatus GetVideoDimensions(QT64AtomContainer settings, int& width, int& height)
{
    return DivXUtils::GetVideoDimensions(settings, width, height);
}
QT64OSStatus ConfigureSettings(QT64AtomContainer settings, const AVSourceInfo& source)
{
    return DivXUtils::ConfigureSettings(settings, source);
}
// The caller's record is handed on by reference and filled in place, with no copy or conversion
// here.
void GetProfileForIndex(int index, DivXProfile64& profile) { DivXUtils::GetProfileForIndex(index, profile); }
void GetBitrateSettingsForProfile(int index, int& first, int& second, int& third)
{
    DivXUtils::GetBitrateSettingsForProfile(index, first, second, third);
}
// Nothing is copied here: bytes still points into the container's own data, so a change to the
// settings or their disposal ends its use.
QT64OSStatus GetOutputSettingsXmlAtomPtr(QT64AtomContainer settings, char*& bytes, int& length)
{
    return DivXUtils::GetOutputSettingsXmlAtomPtr(settings, bytes, length);
}

namespace {

// In the braces the result type comes first, then the parameters in order: {"int", "bool &"} for
// GetExporterVersion is an int result and one output parameter. These texts are written by hand
// beside the function pointer, so a changed declaration needs its row changed too.
const MxMethodRow kRows[] = {
    MxServe<&IsDivXCodecType>(kMxStatic, "DivXUtils64::IsDivXCodecType", {"bool", "QT64OSType"}),
    MxServe<&GetDivXCodec>(kMxStatic, "DivXUtils64::GetDivXCodec", {"QT64Component"}),
    MxServe<&GetCodecVersion>(kMxStatic, "DivXUtils64::GetCodecVersion", {"int"}),
    MxServe<&GetExporterVersion>(kMxStatic, "DivXUtils64::GetExporterVersion", {"int", "bool &"}),
    MxServe<&GetSettingsVersion>(kMxStatic, "DivXUtils64::GetSettingsVersion", {"int", "QT64AtomContainer"}),
    MxServe<&GetVersionString>(kMxStatic, "DivXUtils64::GetVersionString", {"TCFString", "int"}),
    MxServe<&GetCodecName>(kMxStatic, "DivXUtils64::GetCodecName", {"TCFString"}),
    MxServe<&GetVideoSettings>(kMxStatic, "DivXUtils64::GetVideoSettings", {"QT64AtomContainer", "QT64AtomContainer"}),
    MxServe<&GetAudioSettings>(kMxStatic, "DivXUtils64::GetAudioSettings", {"QT64AtomContainer", "QT64AtomContainer"}),
    MxServe<&SetComponentMultiPassMode>(kMxStatic, "DivXUtils64::SetComponentMultiPassMode",
                                        {"QT64OSStatus", "QT64ComponentInstance", "bool"}),
    MxServe<&SetMultiPassMode>(kMxStatic, "DivXUtils64::SetMultiPassMode",
                               {"QT64OSStatus", "QT64AtomContainer", "bool"}),
    MxServe<&GetMultiPassMode>(kMxStatic, "DivXUtils64::GetMultiPassMode",
                               {"QT64OSStatus", "QT64AtomContainer", "bool &"}),
    MxServe<&GetVideoFrameRate>(kMxStatic, "DivXUtils64::GetVideoFrameRate",
                                {"QT64OSStatus", "QT64AtomContainer", "float &"}),
    MxServe<&SetBestVideoFrameRate>(kMxStatic, "DivXUtils64::SetBestVideoFrameRate",
                                    {"QT64OSStatus", "QT64AtomContainer", "float"}),
    MxServe<&GetVideoDimensions>(kMxStatic, "DivXUtils64::GetVideoDimensions",
                                 {"QT64OSStatus", "QT64AtomContainer", "int &", "int &"}),
    MxServe<&ConfigureSettings>(kMxStatic, "DivXUtils64::ConfigureSettings",
                                {"QT64OSStatus", "QT64AtomContainer", "const AVSourceInfo &"}),
    MxServe<&GetProfileForIndex>(kMxStatic, "DivXUtils64::GetProfileForIndex", {"void", "int", "DivXProfile64 &"}),
    MxServe<&GetBitrateSettingsForProfile>(kMxStatic, "DivXUtils64::GetBitrateSettingsForProfile",
                                           {"void", "int", "int &", "int &", "int &"}),
    MxServe<&GetOutputSettingsXmlAtomPtr>(kMxStatic, "DivXUtils64::GetOutputSettingsXmlAtomPtr",
                                          {"QT64OSStatus", "QT64AtomContainer", "char *&", "int &"}),
};

// Nothing reads the value; the initialiser is there for its call. It runs after kRows is
// initialised, because variables in one source file are initialised in order of definition.
[[maybe_unused]] const bool kRegistered = MxRegisterMethods(kRows);

}   // namespace

// The span views the static table itself, so it stays valid for the life of the program and must
// not be freed.
std::span<const MxMethodRow> MethodRows() { return kRows; }

}   // namespace DivXUtils64
