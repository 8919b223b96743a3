#pragma once
// Byte and time helpers shared by the chapter, caption and finisher code: big-endian and host-order
// fields, and time conversions that neither overflow nor divide by zero.

#include <ByteOrder.h>
#include <MacTypes.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace chapter_bytes {

/// Descriptions keep their fixed fields in host order in memory.
inline void PutHost16(void* p, UInt16 v) { std::memcpy(p, &v, 2); }
inline void PutHost32(void* p, UInt32 v) { std::memcpy(p, &v, 4); }

/// value × multiplier / divisor, truncated toward zero, saturated to 64 bits; value × multiplier when the
/// divisor is 0.
inline SInt64 ScaleTime(SInt64 value, SInt64 multiplier, SInt64 divisor)
{
    __int128 product = __int128(value) * multiplier;
    if (divisor != 0)
        product /= divisor;
    if (product > std::numeric_limits<SInt64>::max())
        return std::numeric_limits<SInt64>::max();
    if (product < std::numeric_limits<SInt64>::min())
        return std::numeric_limits<SInt64>::min();
    return SInt64(product);
}

/// A time in scale S as 90 kHz ticks.
inline SInt64 Ticks(SInt64 value, SInt64 scale) { return ScaleTime(value, 90000, scale); }

/// a + b, saturated.
inline SInt64 AddTime(SInt64 a, SInt64 b)
{
    SInt64 sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<SInt64>::max() : std::numeric_limits<SInt64>::min();
    return sum;
}

}   // namespace chapter_bytes
