// Remote methods of the test build of Kinoport only: the exporter double that stands in for the DivX
// exporter of another maker, so that the client's getter of the DivX exporter override finds one to
// install itself in front of.

#include "qt64/QT64Types.h"

#include "rpc/MxMethod.h"

#include <QuickTimeTesting/TRecordingExporter.h>

#include <mutex>

namespace {

// Never destroyed: once the override captures it, it lasts for the process.
TRecordingExporter* sDivX = nullptr;

/// Registers the recording exporter under the DivX exporter's description (once); its component.
QT64Component InstallDivXExporter()
{
    static std::once_flag once;
    std::call_once(once, [] { sDivX = new TRecordingExporter(DivXExporterOptions()); });
    return QT64Component(sDivX->Component());
}

const MxMethodRow kRows[] = {
    MxServe<&InstallDivXExporter>(kMxStatic, "KinoportTest::InstallDivXExporter", {"QT64Component"}),
};
const bool kRegistered = MxRegisterMethods(kRows);

}   // namespace
