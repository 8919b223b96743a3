#include <CarbonCore/DateTimeUtils.h>

#include <cstdint>

namespace {

// Days from 1970-01-01 to the proleptic Gregorian date; month already in 1..12.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day)
{
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

}   // namespace

void DateToSeconds(const DateTimeRec* date, UInt32* seconds)
{
    if (!date || !seconds)
        return;
    // Months carry into years first; days, hours, minutes and seconds carry through the plain sum.
    int64_t month = int64_t(date->month) - 1;
    int64_t year = int64_t(date->year) + (month >= 0 ? month / 12 : (month - 11) / 12);
    month = (month % 12 + 12) % 12 + 1;
    const int64_t days = DaysFromCivil(year, month, 1) - DaysFromCivil(1904, 1, 1) + int64_t(date->day) - 1;
    const int64_t total = days * 86400 + int64_t(date->hour) * 3600 + int64_t(date->minute) * 60 + date->second;
    *seconds = UInt32(uint64_t(total));
}
