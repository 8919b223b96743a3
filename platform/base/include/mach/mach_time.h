/*
 * Pairs a 64-bit tick reading with the fraction, ticks * numer / denom, that turns it into
 * nanoseconds.
 */
#pragma once
// The monotonic clock in nanoseconds (numer/denom 1/1).

#include <cstdint>
#include <mach/kern_return.h>

struct mach_timebase_info_data_t {
    uint32_t numer;
    uint32_t denom;
};
typedef mach_timebase_info_data_t* mach_timebase_info_t;

uint64_t mach_absolute_time(void);
kern_return_t mach_timebase_info(mach_timebase_info_t info);
