#include "TSMJDTime.h"

#include "ts/core/TSSection.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cmath>

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date; months outside 1-12 carry into the year.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d)
{
    y += (m - 1) >= 0 ? (m - 1) / 12 : -((12 - m) / 12);
    m = ((m - 1) % 12 + 12) % 12 + 1;
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}   // namespace

uint32_t TSDateToSeconds1904(int year, int month, int day, int hour, int minute, int second)
{
    const int64_t days = DaysFromCivil(year, month, day) - DaysFromCivil(1904, 1, 1);
    const int64_t seconds = days * 86400 + int64_t(hour) * 3600 + int64_t(minute) * 60 + second;
    return uint32_t(uint64_t(seconds));
}

int64_t TSDecodeMJDUTCTime(const TSSectionEnvironmentRef& environment, const TSMJDUTCTimeRecord& record)
{
    const double mjd = record.mjd;
    const double yp = std::trunc((mjd - 15078.2) / 365.25);
    const double a = std::trunc(yp * 365.25);
    const double mp = std::trunc((mjd - 14956.1 - a) / 30.6001);
    const int k = (mp == 14 || mp == 15) ? 1 : 0;
    const int year = 1900 + int(yp) + k;
    const int month = int(mp) - 1 - 12 * k;
    const int day = int(mjd - 14956 - a - std::trunc(mp * 30.6001));
    const int hour = TSBCDToInt(uint8_t(record.bcdTime >> 16));
    const int minute = TSBCDToInt(uint8_t(record.bcdTime >> 8));
    const int second = TSBCDToInt(uint8_t(record.bcdTime));
    uint32_t seconds = TSDateToSeconds1904(year, month, day, hour, minute, second);
    const uint32_t flags = environment ? environment->flags : 0;
    if (flags & TSSectionEnvironment::kISDBVariant)
        seconds += 10800;
    else if (flags & TSSectionEnvironment::kISDB)
        seconds -= 32400;
    return int64_t(double(seconds) - kCFAbsoluteTimeIntervalSince1904);
}
