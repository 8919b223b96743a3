#pragma once
// Boot-relative clocks of the toolbox. All run from the monotonic clock, so they never step back.

#include <MacTypes.h>

// Nanoseconds since boot, as the toolbox's AbsoluteTime record.
AbsoluteTime UpTime(void);
// Converts an AbsoluteTime to nanoseconds (the unit is already nanoseconds here).
UnsignedWide AbsoluteToNanoseconds(AbsoluteTime time);
// Microseconds since boot.
void Microseconds(UnsignedWide* microTickCount);
// Sixtieths of a second since boot.
UInt32 TickCount(void);
// The 64-bit value of an UnsignedWide/AbsoluteTime.
constexpr UInt64 UnsignedWideToUInt64(UnsignedWide w) { return (UInt64(w.hi) << 32) | w.lo; }
constexpr UnsignedWide UInt64ToUnsignedWide(UInt64 v) { return UnsignedWide{UInt32(v >> 32), UInt32(v)}; }
