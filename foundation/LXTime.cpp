/*
 * Reads the wall clock as nanoseconds, splits such values into the system's time structures,
 * sleeps through select and formats duration fields. Sleeps take absolute deadlines, so LXSleepFor
 * first adds its duration to the current time.
 */
#include "LXTime.h"
#include "LXThread.h"

#include <cstdio>
#include <cstring>
#include <sys/select.h>

const LXTime kLXDeadlineForever = INT64_MAX;
const LXTime kLXDeadlineImmediate = INT64_MIN;

LXTime LXCurrentTime()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t(tv.tv_sec) * 1000000 + tv.tv_usec) * 1000;
}

struct timeval LXTimeToTimeval(LXTime t)
{
    const int64_t seconds = int64_t(t) / 1000000000;
    struct timeval tv;
    tv.tv_sec = time_t(seconds);
    // The remainder keeps the sign: -1.5 s gives -1 second and -500000 microseconds.
    tv.tv_usec = suseconds_t((int64_t(t) - seconds * 1000000000) / 1000);
    return tv;
}

struct timespec LXTimeToTimespec(LXTime t)
{
    const int64_t seconds = int64_t(t) / 1000000000;
    struct timespec ts;
    ts.tv_sec = time_t(seconds);
    ts.tv_nsec = long(int64_t(t) - seconds * 1000000000);
    return ts;
}

void LXSleepFor(int64_t nanoseconds) { LXSleepUntil(LXCurrentTime() + nanoseconds); }

int LXLowSleepUntil(LXTime deadline)
{
    int64_t remaining = int64_t(deadline) - int64_t(LXCurrentTime());
    // A passed deadline would give a negative timeout, which select rejects. The minimum of 300 ns
    // turns into 0 microseconds in the timeval, so select then returns at once.
    if (remaining < 300)
        remaining = 300;
    struct timeval tv = LXTimeToTimeval(remaining);
    select(0, nullptr, nullptr, nullptr, &tv);
    return 0;
}

void LXAppendTimeField(char*& cursor, int32_t& room, int32_t reference, int32_t value, bool& separatorPending,
                       bool& started, bool suffixMode, char suffix)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", reference);
    // With reference 59, a value of 5 is written as "5" when it is the first field and as "05"
    // after that.
    const int width = started ? int(std::strlen(digits)) : 0;
    char field[48];
    int n = 0;
    if (!suffixMode && separatorPending)
        field[n++] = ':';
    n += std::snprintf(field + n, sizeof field - n - 1, "%0*d", width, value);
    if (suffixMode)
        field[n++] = suffix;
    // The separator and suffix count against room too, so a field may be cut in the middle.
    int take = n < room ? n : (room > 0 ? room : 0);
    std::memcpy(cursor, field, size_t(take));
    cursor += take;
    room -= take;
    *cursor = 0;
    separatorPending = true;
    started = true;
}
