#pragma once
// The movie interface's method table, registered at static initialisation.

#include "rpc/MxMethod.h"

#include <span>

/// The rows in registration order (for listings and tests).
std::span<const MxMethodRow> QT64MethodRows();
