#include "qt64/QT64Registration.h"

#include "qt64/QT64Handles.h"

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
};

const bool kRegistered = MxRegisterMethods(kRows);

}   // namespace

std::span<const MxMethodRow> QT64MethodRows()
{
    (void)kRegistered;
    return kRows;
}
