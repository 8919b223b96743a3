// Toolbox clocks over the monotonic clock.

#include <DriverServices.h>
#include <mach/mach_time.h>

#include <time.h>

namespace {

// Nanoseconds from an arbitrary start, unaffected by changes to the wall clock.
UInt64 MonotonicNanoseconds()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return UInt64(ts.tv_sec) * 1000000000ull + UInt64(ts.tv_nsec);
}

}   // namespace

AbsoluteTime UpTime(void) { return UInt64ToUnsignedWide(MonotonicNanoseconds()); }

// UpTime already counts nanoseconds, so nothing is converted.
UnsignedWide AbsoluteToNanoseconds(AbsoluteTime time) { return time; }

void Microseconds(UnsignedWide* microTickCount)
{
    if (microTickCount)
        *microTickCount = UInt64ToUnsignedWide(MonotonicNanoseconds() / 1000);
}

// Sixty ticks a second: 2.5 seconds give 150.
UInt32 TickCount(void) { return UInt32(MonotonicNanoseconds() * 60 / 1000000000ull); }

uint64_t mach_absolute_time(void) { return MonotonicNanoseconds(); }

kern_return_t mach_timebase_info(mach_timebase_info_t info)
{
    if (!info)
        return KERN_INVALID_ARGUMENT;
    // A ratio of 1/1, because mach_absolute_time already returns nanoseconds.
    info->numer = 1;
    info->denom = 1;
    return KERN_SUCCESS;
}
