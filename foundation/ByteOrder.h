#pragma once
// The byte-order helpers now sit below every folder, in the platform's base; include <ByteOrder.h>.
// This name stays only for branches that still include it.

#include <ByteOrder.h>
