#pragma once
// Standard-compression settings containers built from plain values. Any thread.

#include <QuickTime/QTAtomContainers.h>

namespace UQTUtils {

/// A new atom container with, per {type, value} pair in order, a root child of that type with ID 1 holding
/// the value as 4 big-endian bytes; null when no container can be made. The caller disposes of it.
QTAtomContainer CreateH264CompressorSettings(const unsigned* pairs, int count);

}   // namespace UQTUtils
