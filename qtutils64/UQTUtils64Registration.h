#pragma once
// The utility interface's method table, registered at static initialisation.

#include "rpc/MxMethod.h"

#include <span>

/// The rows in registration order (for listings and tests).
std::span<const MxMethodRow> UQTUtils64MethodRows();
/// Registers every row; the table does so at static initialisation, so a second call changes nothing.
void RegisterUQTUtils64Methods();
