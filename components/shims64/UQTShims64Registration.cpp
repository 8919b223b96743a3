/*
 * Publishes the twenty shim methods to the message layer, pairing each function with the signature
 * text that clients look it up by. The table is built first, in the order written, and is then
 * handed over in one go while the static objects here are initialised. The same table can be read
 * back as a span or registered a second time, and both work on the one array. Its order matters:
 * the keys test compares it with a stored list, and the fuzzer picks its own per-method data by
 * row position.
 */
#include "components/shims64/UQTShims64.h"

namespace {

// Registration order; each type list is spelled as clients spell the key.
const MxMethodRow kRows[] = {
    MxServe<&UQTShims64::GetVideoCompressorDataRate>(
        kMxStatic, "UQTShims64::GetVideoCompressorDataRate",
        {"int", "QT64OSType", "int", "int", "int", "QT64CodecQ", "double"}),
    MxServe<&UQTShims64::CreateGWorld>(kMxStatic, "UQTShims64::CreateGWorld",
                                       {"QT64GWorldPtr", "const QT64Rect &", "unsigned"}),
    MxServe<&UQTShims64::GetDVCodecType>(kMxStatic, "UQTShims64::GetDVCodecType", {"QT64OSType", "QT64OSType", "bool"}),
    MxServe<&UQTShims64::GetWMVideoDimensions>(kMxStatic, "UQTShims64::GetWMVideoDimensions",
                                               {"QT64OSStatus", "QT64AtomContainer", "int &", "int &"}),
    MxServe<&UQTShims64::ConfigureWMSettings>(kMxStatic, "UQTShims64::ConfigureWMSettings",
                                              {"QT64OSStatus", "QT64AtomContainer", "const AVSourceInfo &"}),
    MxServe<&UQTShims64::GetWMVideoSettings>(kMxStatic, "UQTShims64::GetWMVideoSettings",
                                             {"QT64AtomContainer", "QT64AtomContainer"}),
    MxServe<&UQTShims64::GetWMAudioSettings>(kMxStatic, "UQTShims64::GetWMAudioSettings",
                                             {"QT64AtomContainer", "QT64AtomContainer"}),
    MxServe<&UQTShims64::GetDHOverrideDataHandler>(kMxStatic, "UQTShims64::GetDHOverrideDataHandler",
                                                   {"QT64Component"}),
    MxServe<&UQTShims64::GetMovieExportOverrideExporter>(kMxStatic, "UQTShims64::GetMovieExportOverrideExporter",
                                                         {"QT64Component"}),
    MxServe<&UQTShims64::GetDivXExportOverrideExporter>(kMxStatic, "UQTShims64::GetDivXExportOverrideExporter",
                                                        {"QT64Component"}),
    MxServe<&UQTShims64::NewAliasMinimal>(kMxStatic, "UQTShims64::NewAliasMinimal",
                                          {"QT64OSStatus", "QT64Handle &", "const TFSSpec &"}),
    MxServe<&UQTShims64::AddResourceToFile>(
        kMxStatic, "UQTShims64::AddResourceToFile",
        {"QT64OSStatus", "const TFSSpec &", "QT64Handle", "QT64OSType", "short", "bool"}),
    MxServe<&UQTShims64::AddMovieConverterTracksAndMetaData>(
        kMxStatic, "UQTShims64::AddMovieConverterTracksAndMetaData",
        {"QT64OSStatus", "const TFSSpec &", "int", "bool", "const TCFString &", "const TCFString &",
         "const std::vector<ClosedCaptionSample> &", "const std::vector<ChapterMarkersSample> &",
         "const QT64AtomHeader *"}),
    MxServe<&UQTShims64::SavePreview>(kMxStatic, "UQTShims64::SavePreview",
                                      {"QT64OSStatus", "const TFSSpec &", "int", "int", "int", "int",
                                       "QT64ImageDescriptionHandle", "const void *", "int"}),
    MxServe<&UQTShims64::GetPatternDataHandler>(kMxStatic, "UQTShims64::GetPatternDataHandler", {"QT64Component"}),
    MxServe<&UQTShims64::GetTSDataHandler>(kMxStatic, "UQTShims64::GetTSDataHandler", {"QT64Component"}),
    MxServe<&UQTShims64::GetMPVDataHandler>(kMxStatic, "UQTShims64::GetMPVDataHandler", {"QT64Component"}),
    MxServe<&UQTShims64::GetMovieExportDataHandler>(kMxStatic, "UQTShims64::GetMovieExportDataHandler",
                                                    {"QT64Component"}),
    MxServe<&UQTShims64::GetAC3DataHandler>(kMxStatic, "UQTShims64::GetAC3DataHandler", {"QT64Component"}),
    MxServe<&UQTShims64::GetDTSDataHandler>(kMxStatic, "UQTShims64::GetDTSDataHandler", {"QT64Component"}),
};

// Must stay below kRows: within one source file objects are initialised from top to bottom, so the
// rows are complete when this call reads them.
const bool kRegistered = MxRegisterMethods(kRows);

}   // namespace

// The span points at the static array and copies nothing, so it stays valid until the program
// ends. A new or moved row shifts the positions that callers index by, such as 13 for SavePreview.
std::span<const MxMethodRow> UQTShims64MethodRows()
{
    (void)kRegistered;
    return kRows;
}

// A repeat call passes the identical entries, which the registry accepts; a different entry for a
// key already held would be refused with an LException.
void RegisterUQTShims64Methods() { MxRegisterMethods(kRows); }
