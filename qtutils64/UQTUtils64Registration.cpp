/*
 * Binds the movie utility functions to the names and type lists by which clients call them. Each
 * row takes a function pointer as a template argument, then the text name, then a list whose first
 * entry is the result type and whose remaining entries are the parameters in order. Where a name
 * has overloads, a static_cast picks the one the row serves. The rows are built first, then a
 * constant defined below them registers the whole table during static initialisation, so no
 * explicit call is needed at startup. A changed signature needs its row's cast and type list
 * changed with it.
 */
#include "qtutils64/UQTUtils64Registration.h"

#include "qtutils64/UQTUtils64Atoms.h"
#include "qtutils64/UQTUtils64AudioFormats.h"
#include "qtutils64/UQTUtils64Chapters.h"
#include "qtutils64/UQTUtils64Conventions.h"
#include "qtutils64/UQTUtils64MovieBuilding.h"
#include "qtutils64/UQTUtils64MovieFiles.h"
#include "qtutils64/UQTUtils64MovieInspection.h"
#include "qtutils64/UQTUtils64MovieRewriting.h"
#include "qtutils64/UQTUtils64Pictures.h"
#include "qtutils64/UQTUtils64Records.h"
#include "qtutils64/UQTUtils64VideoFormats.h"

namespace {

// One row per method, grouped by subject; each type list is spelled as clients spell the key.
const MxMethodRow kRows[] = {
    // Building, opening and copying movies.
    MxServe<&UQTUtils64::MakeBlankMovieWithAtoms>(
        kMxStatic, "UQTUtils64::MakeBlankMovieWithAtoms",
        {"QT64Movie", "int", "int", "double", "double", "int", "short", "int", "bool", "bool"}),
    MxServe<&UQTUtils64::MakeBlankMovieWithDataHandler>(kMxStatic, "UQTUtils64::MakeBlankMovieWithDataHandler",
                                                        {"QT64Movie", "int", "int", "double", "double", "int", "short",
                                                         "int", "bool", "bool", "QT64OSType", "QT64Handle",
                                                         "QT64OSType", "QT64Handle"}),
    MxServe<&UQTUtils64::SaveMovieWithDependencies>(kMxStatic, "UQTUtils64::SaveMovieWithDependencies",
                                                    {"QT64OSStatus", "QT64Movie", "const TFSSpec &"}),
    MxServe<&UQTUtils64::DuplicateMovie>(kMxStatic, "UQTUtils64::DuplicateMovie",
                                         {"QT64OSStatus", "QT64Movie", "QT64Movie &"}),

    // Rewriting movie files.
    MxServe<&UQTUtils64::GetMovieFileDuration>(kMxStatic, "UQTUtils64::GetMovieFileDuration",
                                               {"Int64", "const TFSSpec &"}),
    MxServe<&UQTUtils64::FixupMediaDataAtom>(kMxStatic, "UQTUtils64::FixupMediaDataAtom",
                                             {"QT64OSStatus", "const TFSSpec &"}),
    MxServe<&UQTUtils64::RemoveDuplicateMovieAtom>(kMxStatic, "UQTUtils64::RemoveDuplicateMovieAtom",
                                                   {"QT64OSStatus", "const TFSSpec &"}),
    MxServe<&UQTUtils64::PlaceMovieAtomInFront>(kMxStatic, "UQTUtils64::PlaceMovieAtomInFront",
                                                {"QT64OSStatus", "const TFSSpec &", "bool"}),
    MxServe<&UQTUtils64::EnforceMovieAtomInFront>(kMxStatic, "UQTUtils64::EnforceMovieAtomInFront",
                                                  {"QT64OSStatus", "const TFSSpec &", "bool", "int"}),
    MxServe<&UQTUtils64::ApplyQTDisplayAspectRatioToMovieAtom>(
        kMxStatic, "UQTUtils64::ApplyQTDisplayAspectRatioToMovieAtom", {"QT64OSStatus", "unsigned char *", "double"}),
    MxServe<&UQTUtils64::ApplyQTDisplayAspectRatio>(kMxStatic, "UQTUtils64::ApplyQTDisplayAspectRatio",
                                                    {"QT64OSStatus", "const TFSSpec &", "double"}),
    MxServe<&UQTUtils64::PatchAVCProfile>(kMxStatic, "UQTUtils64::PatchAVCProfile",
                                          {"QT64OSStatus", "const TFSSpec &"}),
    MxServe<&UQTUtils64::ApplyAVCPixelAspectRatio>(kMxStatic, "UQTUtils64::ApplyAVCPixelAspectRatio",
                                                   {"QT64OSStatus", "const TFSSpec &", "double"}),
    MxServe<&UQTUtils64::ApplyCleanAperture>(kMxStatic, "UQTUtils64::ApplyCleanAperture",
                                             {"QT64OSStatus", "const TFSSpec &", "int", "int"}),
    MxServe<&UQTUtils64::AddMetaData>(kMxStatic, "UQTUtils64::AddMetaData",
                                      {"QT64OSStatus", "const TFSSpec &", "const QT64AtomHeader *"}),
    MxServe<&UQTUtils64::GetAndAddMetaDataIfAny>(kMxStatic, "UQTUtils64::GetAndAddMetaDataIfAny",
                                                 {"QT64OSStatus", "const TFSSpec &", "const TFSSpec &"}),
    MxServe<&UQTUtils64::ConvertFileToM4A>(kMxStatic, "UQTUtils64::ConvertFileToM4A",
                                           {"QT64OSStatus", "const TFSSpec &"}),

    // Chapters and captions.
    MxServe<&UQTUtils64::AddChapterTrack>(
        kMxStatic, "UQTUtils64::AddChapterTrack",
        {"QT64OSStatus", "const TFSSpec &", "const std::vector<ChapterMarkersSample> &"}),
    MxServe<&UQTUtils64::AddClosedCaptionTrack>(
        kMxStatic, "UQTUtils64::AddClosedCaptionTrack",
        {"QT64OSStatus", "const TFSSpec &", "const std::vector<ClosedCaptionSample> &"}),
    MxServe<&UQTUtils64::ImportChapterMarkers>(
        kMxStatic, "UQTUtils64::ImportChapterMarkers",
        {"QT64OSStatus", "const TFSSpec &", "std::vector<ChapterMarkersSample> &"}),
    MxServe<&UQTUtils64::ImportChapterMarkersFromMovie>(
        kMxStatic, "UQTUtils64::ImportChapterMarkersFromMovie",
        {"QT64OSStatus", "QT64Movie", "std::vector<ChapterMarkersSample> &"}),
    MxServe<&UQTUtils64::GetChapterTracks>(kMxStatic, "UQTUtils64::GetChapterTracks",
                                           {"int", "QT64Movie", "std::set<QT64Track> &"}),
    MxServe<&UQTUtils64::CreateTextSampleDescription>(
        kMxStatic, "UQTUtils64::CreateTextSampleDescription",
        {"QT64SampleDescriptionHandle", "QT64OSType", "int", "int"}),

    // Audio formats.
    MxServe<&UQTUtils64::GetClassicPCMFormat>(kMxStatic, "UQTUtils64::GetClassicPCMFormat",
                                              {"QT64OSType", "int", "int"}),
    MxServe<&UQTUtils64::GetClassicAudioFormat>(kMxStatic, "UQTUtils64::GetClassicAudioFormat",
                                                {"QT64OSType", "const QT64AudioStreamBasicDescription &"}),
    MxServe<&UQTUtils64::GetAudioChannelBitmap>(kMxStatic, "UQTUtils64::GetAudioChannelBitmap",
                                                {"unsigned", "const QT64AudioChannelLayout *"}),
    MxServe<&UQTUtils64::GetDefaultAudioLayoutTag>(kMxStatic, "UQTUtils64::GetDefaultAudioLayoutTag",
                                                   {"unsigned", "int"}),
    MxServe<&UQTUtils64::GetM4AChannelConfiguration>(kMxStatic, "UQTUtils64::GetM4AChannelConfiguration",
                                                     {"unsigned", "QT64AudioChannelLayoutTag", "bool"}),
    MxServe<&UQTUtils64::GetM4ASampleRateIndex>(kMxStatic, "UQTUtils64::GetM4ASampleRateIndex",
                                                {"unsigned", "int", "bool"}),
    MxServe<&UQTUtils64::AudioChannelLayout_BN>(
        kMxStatic, "UQTUtils64::AudioChannelLayout_BN",
        {"void", "const QT64AudioChannelLayout *", "QT64AudioChannelLayout *", "int"}),
    MxServe<&UQTUtils64::ConvertShortSamplesToFloats>(kMxStatic, "UQTUtils64::ConvertShortSamplesToFloats",
                                                      {"void", "const short *", "float *", "int"}),
    MxServe<&UQTUtils64::ConvertFloatSamplesToShorts>(kMxStatic, "UQTUtils64::ConvertFloatSamplesToShorts",
                                                      {"void", "const float *", "short *", "int"}),
    MxServe<&UQTUtils64::CreateAC3SoundDescription>(kMxStatic, "UQTUtils64::CreateAC3SoundDescription",
                                                    {"QT64SoundDescriptionHandle", "const QTAC3Params &"}),
    MxServe<&UQTUtils64::CreatePCMSoundDescription>(kMxStatic, "UQTUtils64::CreatePCMSoundDescription",
                                                    {"QT64SoundDescriptionHandle", "int", "int", "int", "int"}),
    MxServe<&UQTUtils64::ConvertSoundDescriptionForM4A>(kMxStatic, "UQTUtils64::ConvertSoundDescriptionForM4A",
                                                        {"QT64OSStatus", "QT64SoundDescription *"}),
    MxServe<&UQTUtils64::MakeM4ADescriptor>(
        kMxStatic, "UQTUtils64::MakeM4ADescriptor",
        {"QT64Handle", "int", "QT64AudioChannelLayoutTag", "int", "bool", "unsigned char"}),
    MxServe<&UQTUtils64::GetMPEG4AudioObjectType>(kMxStatic, "UQTUtils64::GetMPEG4AudioObjectType",
                                                  {"int", "const QT64SoundDescription *"}),
    MxServe<static_cast<int (*)(CRawPointerArg, MxAtom&, int)>(&UQTUtils64::GetMPEG4AudioConfiguration)>(
        kMxStatic, "UQTUtils64::GetMPEG4AudioConfiguration",
        {"int", "const QT64SoundDescription *", "MxAtom &", "int"}),
    MxServe<&UQTUtils64::GetHiResAudioAtomPtr>(kMxStatic, "UQTUtils64::GetHiResAudioAtomPtr",
                                               {"QT64OSStatus", "QT64AtomContainer", "QT64OSType", "char *&", "int &"}),
    MxServe<&UQTUtils64::GetHiResAudioDescription>(
        kMxStatic, "UQTUtils64::GetHiResAudioDescription",
        {"QT64OSStatus", "QT64AtomContainer", "QT64AudioStreamBasicDescription &"}),
    MxServe<&UQTUtils64::GetHiResAudioChannelLayout>(kMxStatic, "UQTUtils64::GetHiResAudioChannelLayout",
                                                     {"QT64OSStatus", "QT64AtomContainer", "QT64AudioChannelLayout *"}),
    MxServe<&UQTUtils64::GetHiResAudioSettingsArray>(kMxStatic, "UQTUtils64::GetHiResAudioSettingsArray",
                                                     {"TCFType<CFArrayRef>", "QT64AtomContainer"}),
    MxServe<&UQTUtils64::GetHiResAudioSettingsArrayNative>(kMxStatic, "UQTUtils64::GetHiResAudioSettingsArrayNative",
                                                           {"QT64CFArrayRef", "QT64AtomContainer"}),
    MxServe<&UQTUtils64::GetHiResAudioConverterQuality>(kMxStatic, "UQTUtils64::GetHiResAudioConverterQuality",
                                                        {"QT64OSStatus", "QT64AtomContainer", "unsigned &"}),
    MxServe<&UQTUtils64::GetHiResAudioParameter>(
        kMxStatic, "UQTUtils64::GetHiResAudioParameter",
        {"TCFString", "const TCFType<CFArrayRef> &", "const TCFString &", "TCFString &", "int &"}),
    MxServe<&UQTUtils64::GetHiResAudioDataRateRange>(kMxStatic, "UQTUtils64::GetHiResAudioDataRateRange",
                                                     {"void", "const TCFString &", "int &", "int &"}),
    MxServe<&UQTUtils64::GetHiResAudioUnit>(kMxStatic, "UQTUtils64::GetHiResAudioUnit", {"int", "const TCFString &"}),
    MxServe<&UQTUtils64::GetHiResAudioDataRateFromSettingsArray>(
        kMxStatic, "UQTUtils64::GetHiResAudioDataRateFromSettingsArray", {"int", "const TCFType<CFArrayRef> &", "int"}),
    MxServe<&UQTUtils64::GetHiResAudioDataRate>(kMxStatic, "UQTUtils64::GetHiResAudioDataRate",
                                                {"int", "QT64AtomContainer"}),

    // Atoms, components, audio codecs and file probes.
    MxServe<&UQTUtils64::ResetTimeRecord>(kMxStatic, "UQTUtils64::ResetTimeRecord", {"void", "QT64TimeRecord &"}),
    MxServe<static_cast<QT64OSStatus (*)(QT64AtomContainer, QT64AtomType, QT64AtomType, const MxAtomRef&, int)>(
        &UQTUtils64::FindAndSetAtomData)>(
        kMxStatic, "UQTUtils64::FindAndSetAtomData",
        {"QT64OSStatus", "QT64AtomContainer", "QT64AtomType", "QT64AtomType", "const MxAtomRef &", "int"}),
    MxServe<&UQTUtils64::FindAndSetAtomDataFromHandle>(
        kMxStatic, "UQTUtils64::FindAndSetAtomDataFromHandle",
        {"QT64OSStatus", "QT64AtomContainer", "QT64AtomType", "QT64AtomType", "QT64Handle"}),
    MxServe<static_cast<QT64OSStatus (*)(QT64AtomContainer, QT64AtomType, QT64AtomType, int, MxAtom&, int)>(
        &UQTUtils64::GetAtomData)>(
        kMxStatic, "UQTUtils64::GetAtomData",
        {"QT64OSStatus", "QT64AtomContainer", "QT64AtomType", "QT64AtomType", "int", "MxAtom &", "int"}),
    MxServe<&UQTUtils64::GetAtomDataAsHandle>(kMxStatic, "UQTUtils64::GetAtomDataAsHandle",
                                              {"QT64Handle", "QT64AtomContainer", "QT64AtomType", "QT64AtomType"}),
    MxServe<&UQTUtils64::GetComponentVersionFromComponentResource>(
        kMxStatic, "UQTUtils64::GetComponentVersionFromComponentResource",
        {"QT64OSStatus", "QT64Component", "short", "int &"}),
    MxServe<&UQTUtils64::GetComponentPropertyInfo>(kMxStatic, "UQTUtils64::GetComponentPropertyInfo",
                                                   {"QT64ComponentResult", "QT64ComponentInstance", "QT64OSType",
                                                    "QT64OSType", "QT64OSType &", "int &", "unsigned &"}),
    MxServe<static_cast<QT64ComponentResult (*)(QT64ComponentInstance, QT64OSType, QT64OSType, int, MxAtom&)>(
        &UQTUtils64::GetComponentProperty)>(
        kMxStatic, "UQTUtils64::GetComponentProperty",
        {"QT64ComponentResult", "QT64ComponentInstance", "QT64OSType", "QT64OSType", "int", "MxAtom &"}),
    MxServe<static_cast<QT64ComponentResult (*)(QT64ComponentInstance, QT64OSType, QT64OSType, const MxAtomRef&)>(
        &UQTUtils64::SetComponentProperty)>(
        kMxStatic, "UQTUtils64::SetComponentProperty",
        {"QT64ComponentResult", "QT64ComponentInstance", "QT64OSType", "QT64OSType", "const MxAtomRef &"}),
    MxServe<&UQTUtils64::FindDecoderForCoreAudioFormat>(kMxStatic, "UQTUtils64::FindDecoderForCoreAudioFormat",
                                                        {"QT64Component", "QT64OSType"}),
    MxServe<&UQTUtils64::GetCoreAudioFormatForSoundMedia>(kMxStatic, "UQTUtils64::GetCoreAudioFormatForSoundMedia",
                                                          {"QT64OSType", "QT64Movie"}),
    MxServe<&UQTUtils64::AudioCodecSupports16BitPCM>(kMxStatic, "UQTUtils64::AudioCodecSupports16BitPCM",
                                                     {"bool", "QT64OSType", "QT64OSType"}),
    MxServe<&UQTUtils64::PrintAudioCodecCapabilities>(kMxStatic, "UQTUtils64::PrintAudioCodecCapabilities",
                                                      {"void", "QT64OSType", "QT64OSType"}),
    MxServe<&UQTUtils64::PlaySoundFile>(kMxStatic, "UQTUtils64::PlaySoundFile",
                                        {"QT64OSStatus", "const TFSSpec &", "bool"}),
    MxServe<&UQTUtils64::GetMPEG4AudioDataRate>(kMxStatic, "UQTUtils64::GetMPEG4AudioDataRate", {"int", "QT64Handle"}),
    MxServe<&UQTUtils64::GetSoundDataRate>(kMxStatic, "UQTUtils64::GetSoundDataRate",
                                           {"int", "QT64AtomContainer", "QT64OSType"}),
    MxServe<&UQTUtils64::GetAudioCodecName>(kMxStatic, "UQTUtils64::GetAudioCodecName", {"TCFString", "QT64OSType"}),
    MxServe<&UQTUtils64::GetNumChannelsDescription>(kMxStatic, "UQTUtils64::GetNumChannelsDescription",
                                                    {"TCFString", "short"}),
    MxServe<&UQTUtils64::GetLanguageExtensionString>(kMxStatic, "UQTUtils64::GetLanguageExtensionString",
                                                     {"TCFString", "unsigned char"}),
    MxServe<&UQTUtils64::IsElementaryStream>(kMxStatic, "UQTUtils64::IsElementaryStream",
                                             {"bool", "const TFSSpec &", "QT64OSType &"}),
    MxServe<&UQTUtils64::IsMPEGPS>(kMxStatic, "UQTUtils64::IsMPEGPS", {"bool", "const TFSSpec &", "bool &", "bool &"}),
    MxServe<&UQTUtils64::IsMPEGTS>(kMxStatic, "UQTUtils64::IsMPEGTS", {"bool", "const TFSSpec &", "bool &"}),

    // Video formats.
    // Image descriptions, colours, codec configurations and codec names.
    MxServe<&UQTUtils64::CreateImageDescription>(
        kMxStatic, "UQTUtils64::CreateImageDescription",
        {"QT64ImageDescriptionHandle", "QT64OSType", "int", "int", "int", "double", "unsigned char", "unsigned char"}),
    MxServe<&UQTUtils64::GetPixelAspectRatioFromImageDescriptionExtension>(
        kMxStatic, "UQTUtils64::GetPixelAspectRatioFromImageDescriptionExtension",
        {"double", "const QT64ImageDescription *"}),
    MxServe<&UQTUtils64::GetNativeColorInfoFromImageDescriptionExtension>(
        kMxStatic, "UQTUtils64::GetNativeColorInfoFromImageDescriptionExtension",
        {"bool", "const QT64ImageDescription *", "QT64NCLCColorInfoImageDescriptionExtension &"}),
    MxServe<&UQTUtils64::GetFieldInfoFromImageDescriptionExtension>(
        kMxStatic, "UQTUtils64::GetFieldInfoFromImageDescriptionExtension",
        {"bool", "const QT64ImageDescription *", "QT64FieldInfoImageDescriptionExtension2 &"}),
    MxServe<&UQTUtils64::GetRowBytesFromImageDescriptionExtension>(
        kMxStatic, "UQTUtils64::GetRowBytesFromImageDescriptionExtension", {"int", "const QT64ImageDescription *"}),
    MxServe<&UQTUtils64::RGBToYUV422>(kMxStatic, "UQTUtils64::RGBToYUV422", {"unsigned", "unsigned"}),
    MxServe<&UQTUtils64::YUV422ToRGB>(kMxStatic, "UQTUtils64::YUV422ToRGB", {"unsigned", "unsigned"}),
    MxServe<static_cast<int (*)(const CRawPointerArg&, MxAtom&, int, bool, int&)>(
        &UQTUtils64::GetAVCVideoConfiguration)>(
        kMxStatic, "UQTUtils64::GetAVCVideoConfiguration",
        {"int", "const QT64ImageDescription *", "MxAtom &", "int", "bool", "int &"}),
    MxServe<static_cast<int (*)(const CRawPointerArg&, MxAtom&, int)>(&UQTUtils64::GetMPEG4VideoConfiguration)>(
        kMxStatic, "UQTUtils64::GetMPEG4VideoConfiguration",
        {"int", "const QT64ImageDescription *", "MxAtom &", "int"}),
    MxServe<static_cast<int (*)(const QT64BitMapInfoHeader&, int, MxAtom&, int)>(
        &UQTUtils64::GetMPEG4VideoConfigurationFromBitMapInfo)>(
        kMxStatic, "UQTUtils64::GetMPEG4VideoConfigurationFromBitMapInfo",
        {"int", "const QT64BitMapInfoHeader &", "int", "MxAtom &", "int"}),
    MxServe<&UQTUtils64::GetMPEG4VideoObjectType>(kMxStatic, "UQTUtils64::GetMPEG4VideoObjectType",
                                                  {"int", "const QT64ImageDescription *"}),
    MxServe<static_cast<int (*)(const CRawPointerArg&, MxAtom&, int, bool, ASFStreamMuxInfo&)>(
        &UQTUtils64::GetWMVVideoConfiguration)>(
        kMxStatic, "UQTUtils64::GetWMVVideoConfiguration",
        {"int", "const QT64ImageDescription *", "MxAtom &", "int", "bool", "ASFStreamMuxInfo &"}),
    MxServe<&UQTUtils64::GetCodecName>(kMxStatic, "UQTUtils64::GetCodecName",
                                       {"TCFString", "QT64OSType", "QT64OSType", "QT64OSType"}),
    MxServe<&UQTUtils64::GetVideoCodecName>(kMxStatic, "UQTUtils64::GetVideoCodecName", {"TCFString", "QT64OSType"}),
    // Compression settings, the lossless cookie and codec settings.
    MxServe<&UQTUtils64::GetVideoSizeAtomInfo>(
        kMxStatic, "UQTUtils64::GetVideoSizeAtomInfo",
        {"void", "QT64AtomContainer", "int &", "int &", "QT64OSType &", "int &"}),
    MxServe<&UQTUtils64::SetVideoSizeAtomData>(kMxStatic, "UQTUtils64::SetVideoSizeAtomData",
                                               {"QT64OSStatus", "QT64AtomContainer", "int", "int", "QT64OSType"}),
    MxServe<&UQTUtils64::CreateH264CompressorSettings>(kMxStatic, "UQTUtils64::CreateH264CompressorSettings",
                                                       {"QT64AtomContainer", "const unsigned *", "int"}),
    MxServe<&UQTUtils64::GetIntermediatePreset>(kMxStatic, "UQTUtils64::GetIntermediatePreset",
                                                {"QT64OSType", "QT64AtomContainer"}),
    MxServe<&UQTUtils64::GetPreferredMPEG2CodecType>(kMxStatic, "UQTUtils64::GetPreferredMPEG2CodecType",
                                                     {"QT64OSType"}),
    MxServe<&UQTUtils64::GetM4VBitrateForDimensions>(kMxStatic, "UQTUtils64::GetM4VBitrateForDimensions",
                                                     {"int", "QT64OSType", "int", "int"}),
    MxServe<&UQTUtils64::GetLosslessCookie>(kMxStatic, "UQTUtils64::GetLosslessCookie",
                                            {"void", "QT64LosslessCookie &", "short", "short", "int"}),
    MxServe<&UQTUtils64::AdjustCodecSettings>(kMxStatic, "UQTUtils64::AdjustCodecSettings",
                                              {"QT64OSStatus", "QT64Handle", "int", "int", "int"}),

    // Movie opening and inspection.
    MxServe<&UQTUtils64::DoubleToRational>(kMxStatic, "UQTUtils64::DoubleToRational",
                                           {"bool", "double", "int", "int", "int &", "int &"}),
    MxServe<&UQTUtils64::NewMovieExtended>(kMxStatic, "UQTUtils64::NewMovieExtended",
                                           {"QT64OSStatus", "const TFSSpec &", "short", "QT64Movie &"}),
    MxServe<&UQTUtils64::GetBasicMovieInfo>(kMxStatic, "UQTUtils64::GetBasicMovieInfo",
                                            {"QT64OSStatus", "QT64Movie", "BasicMovieInfo &", "bool"}),
    MxServe<&UQTUtils64::GetDefaultDimensions>(
        kMxStatic, "UQTUtils64::GetDefaultDimensions",
        {"double", "const BasicMovieInfo &", "double", "int", "int", "int &", "int &"}),
    MxServe<&UQTUtils64::GetMovieTimeCodeReference>(kMxStatic, "UQTUtils64::GetMovieTimeCodeReference",
                                                    {"double", "QT64Movie"}),
    MxServe<&UQTUtils64::SetMovieCleanApertureMode>(kMxStatic, "UQTUtils64::SetMovieCleanApertureMode",
                                                    {"QT64OSStatus", "QT64Movie", "QT64OSType &"}),
    MxServe<&UQTUtils64::DisableNonAudioTracks>(kMxStatic, "UQTUtils64::DisableNonAudioTracks",
                                                {"void", "QT64Movie"}),
    MxServe<&UQTUtils64::GetFirstEnabledSoundTrack>(kMxStatic, "UQTUtils64::GetFirstEnabledSoundTrack",
                                                    {"QT64Track", "QT64Movie"}),
    MxServe<&UQTUtils64::GetTrackSourceFile>(kMxStatic, "UQTUtils64::GetTrackSourceFile",
                                             {"QT64OSStatus", "QT64Track", "TFSSpec &"}),
    MxServe<&UQTUtils64::GetMovieSourceFile>(kMxStatic, "UQTUtils64::GetMovieSourceFile",
                                             {"QT64OSStatus", "QT64Movie", "int", "TFSSpec &"}),
    MxServe<&UQTUtils64::MovieHasRotation>(kMxStatic, "UQTUtils64::MovieHasRotation", {"bool", "QT64Movie"}),
    MxServe<&UQTUtils64::GetIndMediaSampleDescription>(kMxStatic, "UQTUtils64::GetIndMediaSampleDescription",
                                                       {"QT64SampleDescriptionHandle", "QT64Media", "int"}),
    MxServe<&UQTUtils64::GetMediaFrameRate>(kMxStatic, "UQTUtils64::GetMediaFrameRate", {"QT64Fixed", "QT64Media"}),
    MxServe<&UQTUtils64::GetMovieFrameRate>(kMxStatic, "UQTUtils64::GetMovieFrameRate", {"QT64Fixed", "QT64Movie"}),
    MxServe<&UQTUtils64::GetMovieNormalSize>(kMxStatic, "UQTUtils64::GetMovieNormalSize",
                                             {"void", "QT64Movie", "int &", "int &"}),
    MxServe<&UQTUtils64::GetMovieDataRate>(kMxStatic, "UQTUtils64::GetMovieDataRate", {"int", "QT64Movie"}),
    MxServe<&UQTUtils64::GetFrameDuration90000>(kMxStatic, "UQTUtils64::GetFrameDuration90000",
                                                {"double", "double"}),
    MxServe<&UQTUtils64::GetDefaultLanguageCode>(kMxStatic, "UQTUtils64::GetDefaultLanguageCode", {"int"}),
    MxServe<&UQTUtils64::GetLanguageCodes>(kMxStatic, "UQTUtils64::GetLanguageCodes",
                                           {"int", "std::vector<int> &"}),
    MxServe<&UQTUtils64::GetLanguageStringFromISO639Code>(kMxStatic, "UQTUtils64::GetLanguageStringFromISO639Code",
                                                          {"TCFString", "int"}),
    MxServe<&UQTUtils64::GetMediaName>(kMxStatic, "UQTUtils64::GetMediaName", {"TCFString", "QT64OSType"}),

    // Pictures, data references and data sources.
    MxServe<&UQTUtils64::MakeSilentMovieWithImageData>(
        kMxStatic, "UQTUtils64::MakeSilentMovieWithImageData",
        {"QT64Movie", "const MxAtomRef &", "QT64ImageDescriptionHandle", "int", "int", "double", "double", "int",
         "short", "int", "bool", "bool"}),
    MxServe<&UQTUtils64::MakeSilentMovieWithPicHandle>(
        kMxStatic, "UQTUtils64::MakeSilentMovieWithPicHandle",
        {"QT64Movie", "QT64PicHandle", "int", "int", "double", "double", "int", "short", "int", "bool", "bool"}),
    MxServe<static_cast<QT64Movie (*)(QT64Movie, const MxAtomRef&, unsigned)>(
        &UQTUtils64::BuildMovieFromAudioMovieAndImageData)>(
        kMxStatic, "UQTUtils64::BuildMovieFromAudioMovieAndImageData",
        {"QT64Movie", "QT64Movie", "const MxAtomRef &", "unsigned"}),
    MxServe<&UQTUtils64::BuildMovieFromAudioMovieAndGraphicsFile>(
        kMxStatic, "UQTUtils64::BuildMovieFromAudioMovieAndGraphicsFile",
        {"QT64Movie", "QT64Movie", "const TFSSpec &"}),
    MxServe<static_cast<QT64Handle (*)(QT64Handle, const TCFString&, QT64OSType, const TCFString&, const MxAtomRef&)>(
        &UQTUtils64::CreateHandleDataRef)>(
        kMxStatic, "UQTUtils64::CreateHandleDataRef",
        {"QT64Handle", "QT64Handle", "const TCFString &", "QT64OSType", "const TCFString &", "const MxAtomRef &"}),
    MxServe<&UQTUtils64::CreateURLDataRef>(kMxStatic, "UQTUtils64::CreateURLDataRef",
                                           {"QT64OSStatus", "const TFSSpec &", "QT64Handle &", "QT64OSType &"}),
    MxServe<&UQTUtils64::GetCodecManufacturerAndVersion>(kMxStatic, "UQTUtils64::GetCodecManufacturerAndVersion",
                                                         {"QT64OSStatus", "QT64Component", "QT64OSType &", "int &"}),
    MxServe<static_cast<QT64OSStatus (*)(QT64Movie, QT64MoviePropertyDataSourceObject*,
                                         QT64MoviePropertyDataSourceObject*)>(
        &UQTUtils64::SetMovieDataSourceProperties)>(
        kMxStatic, "UQTUtils64::SetMovieDataSourceProperties",
        {"QT64OSStatus", "QT64Movie", "QT64MoviePropertyDataSourceObject *", "QT64MoviePropertyDataSourceObject *"}),
    MxServe<&UQTUtils64::B64Decode>(kMxStatic, "UQTUtils64::B64Decode",
                                    {"int", "const char *", "int", "unsigned char *"}),
};

}   // namespace

// Hands over the whole array, so a row added to the table is registered without any edit here. The
// function has external linkage and sits outside the unnamed namespace, which lets other code
// request registration explicitly. It reads kRows, so the table must have been initialised first.
// Inside this file the order of definitions guarantees that, but C++ fixes no order between the
// static initialisers of different translation units, so an initialiser elsewhere should not rely
// on the table being ready. From main onwards in an ordinary program the question no longer
// arises.
void RegisterUQTUtils64Methods() { MxRegisterMethods(kRows); }

namespace {
// Exists for the side effect of its initialiser. The comma operator runs the registration,
// discards its void result and yields true, so the value says only that the call returned, not how
// many rows were accepted. Objects at namespace scope in one translation unit are initialised in
// the order of their definitions, so this constant must stay below kRows; moved above it,
// registration could read rows that are not yet constructed. An exception leaving this initialiser
// would end the program through std::terminate, because no caller exists to catch it.
const bool kRegistered = (RegisterUQTUtils64Methods(), true);
}   // namespace

// Gives read access to the same array that registration uses, so a listing cannot drift from what
// was passed to MxRegisterMethods. The cast to void counts as a use of kRegistered, which
// otherwise is named nowhere after its definition and could draw an unused-variable warning; it
// does not run registration again. When this code is linked from a static library, a reference to
// this function or to RegisterUQTUtils64Methods also makes the linker take in the object file, and
// with it the static initialiser.
std::span<const MxMethodRow> UQTUtils64MethodRows()
{
    (void)kRegistered;
    // The span is built from the array itself, so its length follows the number of rows and no
    // separate count has to be maintained. It copies nothing: it refers to kRows, which has static
    // storage duration, so callers may keep the span while the program runs and must not try to
    // free it. The element type is const, so the rows cannot be altered through it. Index 0 is the
    // MakeBlankMovieWithAtoms row and the last element is the B64Decode row.
    return kRows;
}
