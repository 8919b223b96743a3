#pragma once
// Time base of the LX runtime: nanoseconds since 1970-01-01 00:00 UTC from the wall clock.

#include <cstdint>
#include <sys/time.h>
#include <time.h>

/// A point in time or a duration, in nanoseconds. Deadlines are absolute values. Converts freely to and
/// from int64_t, so arithmetic and comparisons are those of the count.
class LXTime {
public:
    constexpr LXTime(int64_t nanoseconds = 0) : mValue(nanoseconds) {}
    constexpr operator int64_t() const { return mValue; }
    LXTime& operator+=(int64_t d) { mValue += d; return *this; }
    LXTime& operator-=(int64_t d) { mValue -= d; return *this; }
    /// The wall clock, inline (the same as LXCurrentTime).
    static LXTime Now()
    {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return (int64_t(tv.tv_sec) * 1000000 + tv.tv_usec) * 1000;
    }

private:
    int64_t mValue;
};

/// Waits with this deadline never time out.
extern const LXTime kLXDeadlineForever;
/// Waits with this deadline never wait.
extern const LXTime kLXDeadlineImmediate;

/// The wall clock through gettimeofday, in nanoseconds.
LXTime LXCurrentTime();

/// Seconds truncated toward zero; the remainder in microseconds (same sign).
struct timeval LXTimeToTimeval(LXTime t);
/// Seconds truncated toward zero; the remainder in nanoseconds (same sign).
struct timespec LXTimeToTimespec(LXTime t);

/// Sleeps for the duration: LX threads through their scheduler, other threads through LXLowSleepUntil.
void LXSleepFor(int64_t nanoseconds);
/// Sleep of a thread outside the LX thread system (select on no descriptors); at least 300 ns. Returns 0.
int LXLowSleepUntil(LXTime deadline);

/// Appends one decimal field of a duration text ("1:05:07", "1h05m"). The field is zero-padded to the
/// digits of reference once a field was written (started), else uses its own digits; without suffix mode a
/// ':' precedes it when a field came before (separatorPending); in suffix mode the suffix follows. At most
/// room characters are written (the buffer has room + 1 bytes: a NUL follows); room is reduced accordingly.
void LXAppendTimeField(char*& cursor, int32_t& room, int32_t reference, int32_t value, bool& separatorPending,
                       bool& started, bool suffixMode, char suffix);
