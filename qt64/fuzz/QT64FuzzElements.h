#pragma once
// The input form the movie interface's fuzz targets share: a run of elements (tag, length, payload),
// host order, each length clamped to what is left.

#include "rpc/MxElement.h"

#include <cstdint>
#include <cstring>

/// The element at the cursor; false at the end.
inline bool QT64FuzzNextElement(const uint8_t*& at, const uint8_t* end, MxElement& out)
{
    if (end - at < 8)
        return false;
    uint32_t tag, length;
    std::memcpy(&tag, at, 4);
    std::memcpy(&length, at + 4, 4);
    at += 8;
    if (length > uint32_t(end - at))
        length = uint32_t(end - at);
    out = MxElement(tag, length, at);
    at += length;
    return true;
}
