/*
 * Builds the table that ties each remote method key to the function or proxy method that serves
 * it, and registers it during static initialisation. A row's type list starts with the return type
 * and is spelled by hand, so it can differ from the C++ type: SCGetInfo takes a QT64InfoRecord &
 * but is listed with "MxAtom &". Overloads share a name and differ in their type lists, while a
 * static_cast picks the function. kRows must stay defined above kRegistered, since initialisation
 * follows definition order within a file. The && chain there stops at the first step that returns
 * false, so later steps depend on earlier ones.
 */
#include "qt64/QT64Registration.h"

#include "qt64/QT64AtomContainers.h"
#include "qt64/QT64Components.h"
#include "qt64/QT64ExportBridges.h"
#include "qt64/QT64Handles.h"
#include "qt64/QT64MovieExport.h"
#include "qt64/QT64MoviePropertyDataSourceObject.h"
#include "qt64/QT64MoviePropertyProgressObject.h"
#include "qt64/QT64Movies.h"
#include "qt64/QT64StandardCompression.h"

namespace {

// One row per method, in registration order; each type list is the method's key as clients spell it.
const MxMethodRow kRows[] = {
    MxServe<&QT64::NewHandle>(kMxStatic, "QT64::NewHandle", {"QT64Handle", "int"}),
    MxServe<&QT64::NewHandleClear>(kMxStatic, "QT64::NewHandleClear", {"QT64Handle", "int"}),
    MxServe<static_cast<QT64Handle (*)(const MxAtomRef&)>(&QT64::NewHandleFromData)>(
        kMxStatic, "QT64::NewHandleFromData", {"QT64Handle", "const MxAtomRef &"}),
    MxServe<&QT64::DisposeHandle>(kMxStatic, "QT64::DisposeHandle", {"void", "QT64Handle"}),
    MxServe<&QT64::DerefHandle>(kMxStatic, "QT64::DerefHandle", {"char *", "QT64Handle"}),
    MxServe<&QT64::SetHandleSize>(kMxStatic, "QT64::SetHandleSize", {"OSErr", "QT64Handle", "int"}),
    MxServe<&QT64::GetHandleSize>(kMxStatic, "QT64::GetHandleSize", {"int", "QT64Handle"}),
    MxServe<&QT64::HGetState>(kMxStatic, "QT64::HGetState", {"OSErr", "QT64Handle", "char &"}),
    MxServe<&QT64::HSetState>(kMxStatic, "QT64::HSetState", {"OSErr", "QT64Handle", "char"}),
    MxServe<&QT64::HLock>(kMxStatic, "QT64::HLock", {"OSErr", "QT64Handle"}),
    MxServe<&QT64::HUnlock>(kMxStatic, "QT64::HUnlock", {"OSErr", "QT64Handle"}),
    MxServe<static_cast<OSErr (*)(QT64Handle, const MxAtomRef&)>(&QT64::SetHandleData)>(
        kMxStatic, "QT64::SetHandleData", {"OSErr", "QT64Handle", "const MxAtomRef &"}),
    MxServe<static_cast<MxAtom (*)(QT64Handle)>(&QT64::GetHandleData)>(kMxStatic, "QT64::GetHandleData",
                                                                       {"MxAtom", "QT64Handle"}),
    MxServe<static_cast<int (*)(QT64Handle, const CRawPointerArg&, int)>(&QT64::GetHandleData)>(
        kMxStatic, "QT64::GetHandleData", {"int", "QT64Handle", "void *", "int"}),
    MxServe<&QT64::CFRetain>(kMxStatic, "QT64::CFRetain", {"QT64CFArrayRef", "QT64CFArrayRef"}),
    MxServe<&QT64::CFRelease>(kMxStatic, "QT64::CFRelease", {"void", "QT64CFArrayRef"}),
    MxServe<&QT64::FindNextComponent>(kMxStatic, "QT64::FindNextComponent",
                                      {"QT64Component", "QT64Component", "QT64ComponentDescription &"}),
    MxServe<&QT64::OpenComponent>(kMxStatic, "QT64::OpenComponent", {"QT64ComponentInstance", "QT64Component"}),
    MxServe<&QT64::OpenDefaultComponent>(kMxStatic, "QT64::OpenDefaultComponent",
                                         {"QT64ComponentInstance", "QT64OSType", "QT64OSType"}),
    MxServe<&QT64::CallComponentCanDo>(kMxStatic, "QT64::CallComponentCanDo",
                                       {"QT64ComponentResult", "QT64ComponentInstance", "short"}),
    MxServe<&QT64::CloseComponent>(kMxStatic, "QT64::CloseComponent", {"OSErr", "QT64ComponentInstance"}),
    MxServe<&QT64::GetComponentInfo>(
        kMxStatic, "QT64::GetComponentInfo",
        {"OSErr", "QT64Component", "QT64ComponentDescription &", "QT64Handle", "QT64Handle", "QT64Handle"}),
    MxServe<&QT64::NewMovie>(kMxStatic, "QT64::NewMovie", {"QT64Movie", "int"}),
    MxServe<&QT64::DisposeMovie>(kMxStatic, "QT64::DisposeMovie", {"void", "QT64Movie"}),
    MxServe<&QT64::GetMovieDuration>(kMxStatic, "QT64::GetMovieDuration", {"QT64TimeValue", "QT64Movie"}),
    MxServe<&QT64::GetMovieTimeScale>(kMxStatic, "QT64::GetMovieTimeScale", {"QT64TimeScale", "QT64Movie"}),
    MxServe<&QT64::SetMovieActive>(kMxStatic, "QT64::SetMovieActive", {"void", "QT64Movie", "bool"}),
    MxServe<&QT64::GetMovieActive>(kMxStatic, "QT64::GetMovieActive", {"bool", "QT64Movie"}),
    MxServe<&QT64::SetMovieGWorld>(kMxStatic, "QT64::SetMovieGWorld", {"void", "QT64Movie", "QT64GWorldPtr"}),
    MxServe<&QT64::DisposeGWorld>(kMxStatic, "QT64::DisposeGWorld", {"void", "QT64GWorldPtr"}),
    MxServe<&QT64::GetMovieBox>(kMxStatic, "QT64::GetMovieBox", {"void", "QT64Movie", "QT64Rect &"}),
    MxServe<&QT64::QTFindChildByID>(
        kMxStatic, "QT64::QTFindChildByID",
        {"QT64Atom", "QT64AtomContainer", "QT64Atom", "QT64AtomType", "QT64AtomID", "short &"}),
    MxServe<&QT64::QTCopyAtomDataToMxAtom>(kMxStatic, "QT64::QTCopyAtomDataToMxAtom",
                                           {"OSErr", "QT64AtomContainer", "QT64Atom", "bool", "int", "MxAtom &"}),
    MxServe<&QT64::QTCopyAtomDataToHandle>(kMxStatic, "QT64::QTCopyAtomDataToHandle",
                                           {"OSErr", "QT64AtomContainer", "QT64Atom", "QT64Handle"}),
    MxServe<&QT64::QTCopyAtom>(kMxStatic, "QT64::QTCopyAtom",
                               {"OSErr", "QT64AtomContainer", "QT64Atom", "QT64AtomContainer &"}),
    MxServe<&QT64::QTReplaceAtom>(kMxStatic, "QT64::QTReplaceAtom",
                                  {"OSErr", "QT64AtomContainer", "QT64Atom", "QT64AtomContainer", "QT64Atom"}),
    MxServe<static_cast<OSErr (*)(QT64AtomContainer, QT64Atom, QT64AtomType, QT64AtomID, short, const MxAtomRef&,
                                  QT64Atom&)>(&QT64::QTInsertChild)>(kMxStatic, "QT64::QTInsertChild",
                                                                     {"OSErr", "QT64AtomContainer", "QT64Atom",
                                                                      "QT64AtomType", "QT64AtomID", "short",
                                                                      "const MxAtomRef &", "QT64Atom &"}),
    MxServe<&QT64::QTNewAtomContainer>(kMxStatic, "QT64::QTNewAtomContainer", {"OSErr", "QT64AtomContainer &"}),
    MxServe<&QT64::QTDisposeAtomContainer>(kMxStatic, "QT64::QTDisposeAtomContainer", {"OSErr", "QT64AtomContainer"}),
    MxServe<&QT64::QTGetComponentPropertyInfo>(kMxStatic, "QT64::QTGetComponentPropertyInfo",
                                               {"QT64ComponentResult", "QT64ComponentInstance",
                                                "QT64ComponentPropertyClass", "QT64ComponentPropertyID",
                                                "QT64ComponentValueType &", "unsigned &", "unsigned &"}),
    MxServe<static_cast<QT64ComponentResult (*)(QT64ComponentInstance, QT64ComponentPropertyClass,
                                                QT64ComponentPropertyID, unsigned, QT64OutBlock&)>(
        &QT64::QTGetComponentProperty)>(kMxStatic, "QT64::QTGetComponentProperty",
                                        {"QT64ComponentResult", "QT64ComponentInstance", "QT64ComponentPropertyClass",
                                         "QT64ComponentPropertyID", "unsigned", "MxAtom &"}),
    MxServe<static_cast<QT64ComponentResult (*)(QT64ComponentInstance, QT64ComponentPropertyClass,
                                                QT64ComponentPropertyID, const MxAtomRef&)>(
        &QT64::QTSetComponentProperty)>(kMxStatic, "QT64::QTSetComponentProperty",
                                        {"QT64ComponentResult", "QT64ComponentInstance", "QT64ComponentPropertyClass",
                                         "QT64ComponentPropertyID", "const MxAtomRef &"}),

    MxServe<&QT64::MovieExportGetSettingsAsAtomContainer>(
        kMxStatic, "QT64::MovieExportGetSettingsAsAtomContainer",
        {"QT64ComponentResult", "QT64MovieExportComponent", "QT64AtomContainer &"}),
    MxServe<&QT64::MovieExportSetSettingsFromAtomContainer>(
        kMxStatic, "QT64::MovieExportSetSettingsFromAtomContainer",
        {"QT64ComponentResult", "QT64MovieExportComponent", "QT64AtomContainer"}),
    MxServe<&QT64::MovieExportAddDataSourceObject>(kMxStatic, "QT64::MovieExportAddDataSourceObject",
                                                   {"QT64ComponentResult", "QT64MovieExportComponent", "QT64OSType",
                                                    "QT64TimeScale", "int &", "QT64MoviePropertyDataSourceObject *"}),
    MxServe<&QT64::MovieExportSetGetMoviePropertyObject>(
        kMxStatic, "QT64::MovieExportSetGetMoviePropertyObject",
        {"QT64ComponentResult", "QT64MovieExportComponent", "QT64MoviePropertyDataSourceObject *"}),
    MxServe<&QT64::MovieExportSetProgressObject>(
        kMxStatic, "QT64::MovieExportSetProgressObject",
        {"QT64ComponentResult", "QT64MovieExportComponent", "QT64MoviePropertyProgressObject *"}),
    MxServe<&QT64::MovieExportToDataRef>(kMxStatic, "QT64::MovieExportToDataRef",
                                         {"QT64ComponentResult", "QT64MovieExportComponent", "QT64Handle",
                                          "QT64OSType", "QT64Movie", "QT64Track", "QT64TimeValue", "QT64TimeValue"}),
    MxServe<&QT64::MovieExportFromProceduresToDataRef>(
        kMxStatic, "QT64::MovieExportFromProceduresToDataRef",
        {"QT64ComponentResult", "QT64MovieExportComponent", "QT64Handle", "QT64OSType"}),

    MxServe<&QT64::ImageCodecGetSettings>(kMxStatic, "QT64::ImageCodecGetSettings",
                                          {"QT64ComponentResult", "QT64ComponentInstance", "QT64Handle"}),
    MxServe<&QT64::SCRequestImageSettings>(kMxStatic, "QT64::SCRequestImageSettings",
                                           {"QT64ComponentResult", "QT64ComponentInstance"}),
    MxServe<&QT64::SCGetInfo>(kMxStatic, "QT64::SCGetInfo",
                              {"QT64ComponentResult", "QT64ComponentInstance", "QT64OSType", "MxAtom &"}),
    MxServe<&QT64::SCSetInfo>(kMxStatic, "QT64::SCSetInfo",
                              {"QT64ComponentResult", "QT64ComponentInstance", "QT64OSType", "const MxAtomRef &"}),
    MxServe<&QT64::SCGetSettingsAsAtomContainer>(
        kMxStatic, "QT64::SCGetSettingsAsAtomContainer",
        {"QT64ComponentResult", "QT64ComponentInstance", "QT64AtomContainer &"}),
    MxServe<&QT64::SCSetSettingsFromAtomContainer>(
        kMxStatic, "QT64::SCSetSettingsFromAtomContainer",
        {"QT64ComponentResult", "QT64ComponentInstance", "QT64AtomContainer"}),

    MxServe<&QT64::NewMoviePropertyDataSourceObject>(
        kMxConstructor, "QT64MoviePropertyDataSourceObject::QT64MoviePropertyDataSourceObject", {}),
    MxServe<&QT64MoviePropertyDataSourceObject::GetTimeScale>(
        kMxMethod, "QT64MoviePropertyDataSourceObject::GetTimeScale", {"QT64TimeScale"}, true),
    MxServe<&QT64MoviePropertyDataSourceObject::GetProperty>(
        kMxMethod, "QT64MoviePropertyDataSourceObject::GetProperty", {"OSErr", "int", "QT64OSType", "QT64Handle"}),
    MxServe<&QT64MoviePropertyDataSourceObject::GetData>(kMxMethod, "QT64MoviePropertyDataSourceObject::GetData",
                                                         {"OSErr", "QT64MovieExportGetDataParams64 &"}),
    MxServe<&QT64::NewMoviePropertyProgressObject>(
        kMxConstructor, "QT64MoviePropertyProgressObject::QT64MoviePropertyProgressObject", {}),
    MxServe<&QT64MoviePropertyProgressObject::Progress>(
        kMxMethod, "QT64MoviePropertyProgressObject::Progress", {"OSErr", "QT64Movie", "short", "short", "QT64Fixed"}),
};

// The keys the proxies call in the client are declared before the methods that call them; the
// bridge procedures' slots are filled once everything is registered.
const bool kRegistered = QT64MoviePropertyDataSourceObject::RegisterPeer() &&
                         QT64MoviePropertyProgressObject::RegisterPeer() && MxRegisterMethods(kRows) &&
                         QT64InstallExportProcedures();

}   // namespace

// Gives callers the same array that MxRegisterMethods received, so a listing or test sees exactly
// the rows offered for registration. Registration happens in the initialiser of kRegistered, not
// here, so calling this repeatedly registers nothing twice. The array is filled during static
// initialisation, so a caller that runs from another file's static initialiser may come too early
// to see the rows; call it once main has started. The discarded read of kRegistered has no effect
// on the result.
std::span<const MxMethodRow> QT64MethodRows()
{
    (void)kRegistered;
    // The span refers to kRows itself, which has static storage, so it stays valid after the
    // return and callers need no copy. Its order matters to the fuzz target, which builds its
    // entry list from it and picks one by the first input byte modulo the list size: a row added
    // in the middle shifts the later entries, and any added row changes the modulus, so saved
    // inputs may then reach other methods. That target also leaves out two export rows by the
    // start of their key, name and "$" included, so renaming either one brings it into the run.
    return kRows;
}
