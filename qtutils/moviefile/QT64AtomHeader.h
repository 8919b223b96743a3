#pragma once
// The 8-byte header that begins every atom handed over whole: both fields big-endian as stored.

#include <MacTypes.h>

struct QT64AtomHeader {
    UInt32 size;
    OSType type;
};
static_assert(sizeof(QT64AtomHeader) == 8);
