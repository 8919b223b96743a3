/*
 * Converts a Modified Julian Date and a BCD time to a calendar date, then to 1904-based and
 * finally 2001-based seconds, with an hour shift chosen by the ISDB flags.
 */
#include "TSMJDTime.h"

#include "ts/core/TSSection.h"

#include <CarbonCore/DateTimeUtils.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cmath>

int64_t TSDecodeMJDUTCTime(const TSSectionEnvironmentRef& environment, const TSMJDUTCTimeRecord& record)
{
    const double mjd = record.mjd;
    const double yp = std::trunc((mjd - 15078.2) / 365.25);
    const double a = std::trunc(yp * 365.25);
    const double mp = std::trunc((mjd - 14956.1 - a) / 30.6001);
    // January and February come out as months 14 and 15 of the year before, which k corrects. For
    // mjd 51544, yp is 99, a 36159 and mp 14, so k = 1 gives 2000-01-01.
    const int k = (mp == 14 || mp == 15) ? 1 : 0;
    const int year = 1900 + int(yp) + k;
    const int month = int(mp) - 1 - 12 * k;
    const int day = int(mjd - 14956 - a - std::trunc(mp * 30.6001));
    const int hour = TSBCDToInt(uint8_t(record.bcdTime >> 16));
    const int minute = TSBCDToInt(uint8_t(record.bcdTime >> 8));
    const int second = TSBCDToInt(uint8_t(record.bcdTime));
    const DateTimeRec date{SInt16(year), SInt16(month), SInt16(day), SInt16(hour), SInt16(minute), SInt16(second), 0};
    UInt32 seconds = 0;
    DateToSeconds(&date, &seconds);
    const uint32_t flags = environment ? environment->flags : 0;
    // Tested first because kISDB can be set along with it.
    if (flags & TSSectionEnvironment::kISDBVariant)
        seconds += 10800;
    else if (flags & TSSectionEnvironment::kISDB)
        seconds -= 32400;
    return int64_t(double(seconds) - kCFAbsoluteTimeIntervalSince1904);
}
