#include "UQTShims64Hooks.h"

#include <atomic>

namespace {

// Constant-initialised, so that a static initialiser of another library may fill it in any order.
constinit std::atomic<UQTShims64Hooks::DivXRegistrar> sDivXRegistrar{nullptr};

}   // namespace

namespace UQTShims64Hooks {

void SetDivXExportRegistrar(DivXRegistrar registrar) { sDivXRegistrar.store(registrar); }

DivXRegistrar GetDivXExportRegistrar() { return sDivXRegistrar.load(); }

Component RegisterDivXExportOverride()
{
    const DivXRegistrar registrar = sDivXRegistrar.load();
    return registrar ? registrar() : nullptr;
}

}   // namespace UQTShims64Hooks
