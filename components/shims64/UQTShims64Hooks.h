#pragma once
// The DivX exporter override lives above the system's components, so its getter reaches it through this
// table, filled in by the DivX library at start-up. With nothing filled in the getter answers 0.

#include <QuickTime/Components.h>

namespace UQTShims64Hooks {

/// Registers the DivX exporter override on its first call and answers the same component (or 0) after.
using DivXRegistrar = Component (*)();

/// A null registrar empties the entry again (for tests).
void SetDivXExportRegistrar(DivXRegistrar registrar);
DivXRegistrar GetDivXExportRegistrar();

/// The registrar's answer, or 0 when none is set.
Component RegisterDivXExportOverride();

}   // namespace UQTShims64Hooks
