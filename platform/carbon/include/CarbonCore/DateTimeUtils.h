#pragma once
// Calendar dates in the toolbox's clock: seconds since midnight, 1 January 1904, in local time, as an
// unsigned 32-bit count that wraps.

#include <MacTypes.h>

struct DateTimeRec {
    SInt16 year;
    SInt16 month;   // 1..12
    SInt16 day;     // 1..31
    SInt16 hour;
    SInt16 minute;
    SInt16 second;
    SInt16 dayOfWeek;   // 1 = Sunday; not read by DateToSeconds
};
static_assert(sizeof(DateTimeRec) == 14, "DateTimeRec is seven 16-bit fields");

/// Seconds from 1904-01-01 00:00:00 to the date. Fields out of their range carry into the next larger
/// one (month 13 is January of the next year, second 60 the next minute); the count wraps modulo 2^32.
void DateToSeconds(const DateTimeRec* date, UInt32* seconds);
