/*
 * Implements dates, calendar conversion and time zones on top of seconds counted from 2001-01-01
 * 00:00 GMT. Calendar fields are turned into day numbers and back by integer arithmetic, while
 * offsets of named zones come from ICU through OffsetAt. Conversions add the zone's offset to get
 * local time and subtract it to get back to GMT. The system and default zones are cached in two
 * globals that share one mutex, and each global owns a reference to its zone.
 */
#include "CFInternal.h"

#include <CoreFoundation/CFDate.h>

#include <unicode/ucal.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace cf {
namespace {

}   // namespace
}   // namespace cf

struct __CFDate : cf::CFObject {
    explicit __CFDate(CFAbsoluteTime t) : CFObject(cf::kTypeDate), mTime(t) {}
    bool Equal(const CFObject& o) const override { return mTime == static_cast<const __CFDate&>(o).mTime; }
    // Drops the fraction, so equal times hash alike and times within the same second collide
    // harmlessly.
    CFHashCode Hash() const override { return CFHashCode(int64_t(mTime)); }
    std::u16string Description() const override
    {
        // Rounds down rather than toward zero, so that half a second before midnight prints as
        // 23:59:59 of the earlier day. A time of 0 prints as 2001-01-01 00:00:00 +0000.
        time_t t = time_t(std::floor(mTime + kCFAbsoluteTimeIntervalSince1970));
        struct tm g;
        gmtime_r(&t, &g);
        char text[64];
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &g);
        return cf::Ascii(text);
    }
    CFAbsoluteTime mTime;
};

namespace cf {
namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d)
{
    // January and February count as the end of the previous year. The year then starts in March
    // and a leap day is its last day, so it shifts no other month.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are moved down first: year -1 gives era -1
    // and year-of-era 399, never a negative remainder.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // The day within the March-based year; the fraction 153/5 reproduces the run of 31 and 30 day
    // months. For 2001-01-01, y is 2000, era 5 and doy 306, and the result is 5 * 146097 + 306 -
    // 719468 = 11323.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, with the same March-based year and 400-year eras of 146097 days. Day
// 11323 gives era 5, day 306 of the era and month index 10, which is January 1 and moves the year
// from 2000 on to 2001.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. The last term matters only on the final day
    // of an era: 146096 gives 145999 / 365 = 399, where without it the quotient would be 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y += m <= 2;
}

}   // namespace
}   // namespace cf

struct __CFTimeZone : cf::CFObject {
    __CFTimeZone(std::u16string name, bool fixed, double offset)
        : CFObject(cf::kTypeTimeZone), mName(std::move(name)), mFixed(fixed), mOffset(offset)
    {
    }
    bool Equal(const CFObject& o) const override { return mName == static_cast<const __CFTimeZone&>(o).mName; }
    std::u16string Description() const override { return mName; }
    // Seconds to add to GMT at the given moment. A fixed zone answers from its stored offset. Any
    // other opens an ICU calendar on each call, sets it to the moment in milliseconds since 1970
    // and adds the standard and daylight offsets. Failure in ICU counts as offset 0.
    CFTimeInterval OffsetAt(CFAbsoluteTime at) const
    {
        if (mFixed)
            return mOffset;
        using namespace cf;
        UErrorCode status = U_ZERO_ERROR;
        UCalendar* cal = ucal_open(reinterpret_cast<const UChar*>(mName.data()), int32_t(mName.size()), "",
                                   UCAL_GREGORIAN, &status);
        if (U_FAILURE(status))
            return 0;
        ucal_setMillis(cal, (at + kCFAbsoluteTimeIntervalSince1970) * 1000.0, &status);
        int32_t offset = ucal_get(cal, UCAL_ZONE_OFFSET, &status) + ucal_get(cal, UCAL_DST_OFFSET, &status);
        ucal_close(cal);
        return U_FAILURE(status) ? 0 : offset / 1000.0;
    }
    std::u16string mName;
    bool mFixed;
    double mOffset;
};

namespace cf {
namespace {

std::mutex& ZoneMutex()
{
    static std::mutex m;
    return m;
}
CFTimeZoneRef sDefaultZone = nullptr;   // guarded by ZoneMutex
CFTimeZoneRef sSystemZone = nullptr;    // guarded by ZoneMutex

// Success alone is not enough: ICU also accepts custom offset names such as GMT+5, for which it
// leaves the system flag false.
bool KnownZone(const std::u16string& name)
{
    UErrorCode status = U_ZERO_ERROR;
    UChar canonical[128];
    UBool system = false;
    ucal_getCanonicalTimeZoneID(reinterpret_cast<const UChar*>(name.data()), int32_t(name.size()), canonical, 128,
                                &system, &status);
    return U_SUCCESS(status) && system;
}

// Tries the TZ variable, the target of the /etc/localtime link, the first word of /etc/timezone,
// then UTC. Paths are cut after "zoneinfo/", 9 characters long, so
// :/usr/share/zoneinfo/Europe/Paris becomes Europe/Paris.
std::string SystemZoneName()
{
    if (const char* tz = getenv("TZ"); tz && *tz) {
        std::string name = tz[0] == ':' ? tz + 1 : tz;
        if (size_t at = name.find("zoneinfo/"); at != std::string::npos)
            name = name.substr(at + 9);
        return name;
    }
    char link[512];
    // readlink does not terminate its result, hence the byte kept free for the zero written below.
    ssize_t n = readlink("/etc/localtime", link, sizeof link - 1);
    if (n > 0) {
        link[n] = 0;
        std::string path = link;
        if (size_t at = path.find("zoneinfo/"); at != std::string::npos)
            return path.substr(at + 9);
    }
    std::ifstream f("/etc/timezone");
    std::string name;
    if (f >> name && !name.empty())
        return name;
    return "UTC";
}

}   // namespace

CFTimeZoneRef MakeZone(const std::u16string& name)
{
    // These names never reach ICU, so making the UTC zone cannot fail on a lookup;
    // CFTimeZoneCopySystem relies on that for its fallback.
    if (name == u"UTC" || name == u"GMT" || name == u"Etc/UTC" || name == u"Etc/GMT")
        return new __CFTimeZone(name, true, 0);
    if (!KnownZone(name))
        return nullptr;
    return new __CFTimeZone(name, false, 0);
}

}   // namespace cf

using namespace cf;

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) - kCFAbsoluteTimeIntervalSince1970 + ts.tv_nsec * 1e-9;
}

CFTypeID CFDateGetTypeID(void) { return kTypeDate; }

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) { return new __CFDate(at); }

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef theDate)
{
    const __CFDate* d = As<__CFDate>(theDate, kTypeDate);
    // A null or wrongly typed reference reads as time 0, so the difference and comparison below
    // treat it as the start of 2001.
    return d ? d->mTime : 0;
}

CFTimeInterval CFDateGetTimeIntervalSinceDate(CFDateRef theDate, CFDateRef otherDate)
{
    return CFDateGetAbsoluteTime(theDate) - CFDateGetAbsoluteTime(otherDate);
}

CFComparisonResult CFDateCompare(CFDateRef theDate, CFDateRef otherDate, void*)
{
    CFAbsoluteTime a = CFDateGetAbsoluteTime(theDate), b = CFDateGetAbsoluteTime(otherDate);
    return a < b ? kCFCompareLessThan : a > b ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

// Checks only the units whose bit is set in unitFlags; the year is not looked at.
Boolean CFGregorianDateIsValid(CFGregorianDate g, CFOptionFlags unitFlags)
{
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if ((unitFlags & 2) && (g.month < 1 || g.month > 12))
        return false;
    // The month is tested again before it indexes the table, because its own check above is
    // skipped when its bit is clear.
    if ((unitFlags & 4) && (g.day < 1 || g.day > 31 || (g.month >= 1 && g.month <= 12 && g.day > kDays[g.month - 1])))
        return false;
    if ((unitFlags & 8) && (g.hour < 0 || g.hour > 23))
        return false;
    if ((unitFlags & 16) && (g.minute < 0 || g.minute > 59))
        return false;
    if ((unitFlags & 32) && (g.second < 0 || g.second >= 60))
        return false;
    return true;
}

CFAbsoluteTime CFGregorianDateGetAbsoluteTime(CFGregorianDate g, CFTimeZoneRef tz)
{
    // Counts days from 2001-01-01, so 2001-01-02 01:00:00 without a zone gives 86400 + 3600 =
    // 90000.
    int64_t days = DaysFromCivil(g.year, g.month, g.day) - DaysFromCivil(2001, 1, 1);
    CFAbsoluteTime local = double(days) * 86400.0 + g.hour * 3600.0 + g.minute * 60.0 + g.second;
    if (!tz)
        return local;
    // The offset at the local time, corrected once for a change of offset in between.
    CFTimeInterval offset = CFTimeZoneGetSecondsFromGMT(tz, local);
    // Say a zone goes from -5 to -4 hours at 07:00 GMT and the local time is 04:00. The first
    // lookup treats 04:00 as GMT and finds -5. This one looks at 09:00 and finds -4, so the result
    // is 08:00 GMT.
    offset = CFTimeZoneGetSecondsFromGMT(tz, local - offset);
    return local - offset;
}

CFGregorianDate CFAbsoluteTimeGetGregorianDate(CFAbsoluteTime at, CFTimeZoneRef tz)
{
    CFAbsoluteTime local = at + (tz ? CFTimeZoneGetSecondsFromGMT(tz, at) : 0);
    // Rounding down keeps the time within the day non-negative before 2001: local -1 gives day -1
    // and 86399 seconds, which is 23:59:59 on 2000-12-31. Any fraction ends up in the second
    // field.
    double dayStart = std::floor(local / 86400.0);
    double inDay = local - dayStart * 86400.0;
    int64_t y;
    int m, d;
    CivilFromDays(int64_t(dayStart) + DaysFromCivil(2001, 1, 1), y, m, d);
    CFGregorianDate g;
    g.year = SInt32(y);
    g.month = SInt8(m);
    g.day = SInt8(d);
    g.hour = SInt8(int(inDay / 3600));
    g.minute = SInt8(int(inDay / 60) % 60);
    g.second = inDay - g.hour * 3600.0 - g.minute * 60.0;
    return g;
}

SInt32 CFAbsoluteTimeGetDayOfWeek(CFAbsoluteTime at, CFTimeZoneRef tz)
{
    CFAbsoluteTime local = at + (tz ? CFTimeZoneGetSecondsFromGMT(tz, at) : 0);
    int64_t days = int64_t(std::floor(local / 86400.0));   // 2001-01-01 was a Monday
    // Monday is 1 and Sunday 7. The remainder of a negative day number is negative, so 7 is added
    // first: day -1 gives 6, then 7, a Sunday.
    return SInt32(((days % 7) + 7) % 7 + 1);
}

CFTypeID CFTimeZoneGetTypeID(void) { return kTypeTimeZone; }

CFTimeZoneRef CFTimeZoneCopySystem(void)
{
    // The zone is looked up once and kept until CFTimeZoneResetSystem, so later changes to the
    // system setting are not noticed before that. The cache holds its own reference, and the
    // caller gets a further one to release.
    std::lock_guard<std::mutex> lock(ZoneMutex());
    if (!sSystemZone) {
        sSystemZone = MakeZone(Utf8ToUtf16(SystemZoneName()));
        if (!sSystemZone)
            sSystemZone = MakeZone(u"UTC");
    }
    return static_cast<CFTimeZoneRef>(CFRetain(sSystemZone));
}

CFTimeZoneRef CFTimeZoneCopyDefault(void)
{
    {
        // The inner block ends the lock before CFTimeZoneCopySystem takes the same mutex, which is
        // not recursive and would deadlock.
        std::lock_guard<std::mutex> lock(ZoneMutex());
        if (sDefaultZone)
            return static_cast<CFTimeZoneRef>(CFRetain(sDefaultZone));
    }
    return CFTimeZoneCopySystem();
}

void CFTimeZoneSetDefault(CFTimeZoneRef tz)
{
    std::lock_guard<std::mutex> lock(ZoneMutex());
    // Retained before the old zone is released, so setting the current default again cannot
    // destroy it. Null clears the default, and CFTimeZoneCopyDefault then falls back to the system
    // zone.
    if (tz)
        CFRetain(tz);
    if (sDefaultZone)
        CFRelease(sDefaultZone);
    sDefaultZone = tz;
}

void CFTimeZoneResetSystem(void)
{
    std::lock_guard<std::mutex> lock(ZoneMutex());
    if (sSystemZone)
        CFRelease(sSystemZone);
    sSystemZone = nullptr;
}

CFTimeZoneRef CFTimeZoneCreateWithName(CFAllocatorRef, CFStringRef name, Boolean)
{
    if (!Str(name))
        return nullptr;
    return MakeZone(Text(name));
}

CFTimeZoneRef CFTimeZoneCreateWithTimeIntervalFromGMT(CFAllocatorRef, CFTimeInterval ti)
{
    // Only the name is rounded to minutes; the zone keeps the exact offset. The sign is printed
    // apart from the digits: -12600 seconds is -210 minutes and gives GMT-0330.
    int minutes = int(std::lround(ti / 60));
    char name[32];
    snprintf(name, sizeof name, "GMT%c%02d%02d", minutes < 0 ? '-' : '+', std::abs(minutes) / 60, std::abs(minutes) % 60);
    return new __CFTimeZone(Ascii(name), true, ti);
}

CFStringRef CFTimeZoneGetName(CFTimeZoneRef tz)
{
    const __CFTimeZone* z = As<__CFTimeZone>(tz, kTypeTimeZone);
    // Handed out as a constant string, so the caller has nothing to release.
    return z ? __CFStringMakeConstantString(Utf16ToUtf8(z->mName).c_str()) : nullptr;
}

CFTimeInterval CFTimeZoneGetSecondsFromGMT(CFTimeZoneRef tz, CFAbsoluteTime at)
{
    const __CFTimeZone* z = As<__CFTimeZone>(tz, kTypeTimeZone);
    return z ? z->OffsetAt(at) : 0;
}
