/*
 * Formats dates and times through CFDateFormatter in the current locale, and finds out by probing
 * whether the clock runs to 24 hours and whether the month precedes the day. A TCFDateFormatter
 * holds one counted reference or null; copies share the formatter object, so SetFormat on one
 * shows in the others. TCFDateTimeFormatters asks Uses24HourClock on each call to choose between
 * the fixed "HH:mm" and the locale's own time style. Probe answers are kept until a refresh is
 * asked for.
 */
#include "TCFDateFormatter.h"

#include <Carbon/Carbon.h>

#include <atomic>
#include <mutex>

namespace {

// The caller owns the result, which may be null; the members of TCFDateFormatter allow for that.
CFDateFormatterRef Create(CFDateFormatterStyle dateStyle, CFDateFormatterStyle timeStyle)
{
    CFLocaleRef locale = CopyCurrentLocale();
    CFDateFormatterRef f = CFDateFormatterCreate(nullptr, locale, dateStyle, timeStyle);
    CFRelease(locale);
    return f;
}

// The "HH:mm" formatter, built before main.
const TCFDateFormatter sHoursMinutes(TCFString("HH:mm"));

// Held only while the answers are read or stored, not during a probe. Two threads may therefore
// probe at once, and the later one's answer stays.
std::mutex sProbeMutex;
bool s24HourKnown = false;    // guarded by sProbeMutex
bool s24Hour = false;         // guarded by sProbeMutex
bool sMonthBeforeDay = true;  // guarded by sProbeMutex
bool sMonthProbed = false;    // guarded by sProbeMutex

}   // namespace

CFLocaleRef CopyCurrentLocale()
{
    // A local static is built on first use, so it is ready even for sHoursMinutes, which is
    // constructed before main.
    static const CFLocaleRef locale = CFLocaleCopyCurrent();   // kept for the life of the process
    return static_cast<CFLocaleRef>(CFRetain(locale));
}

TCFDateFormatter::TCFDateFormatter(bool dateRequested, CFDateFormatterStyle dateStyle, CFDateFormatterStyle timeStyle)
    : mFormatter(Create(dateRequested ? dateStyle : kCFDateFormatterNoStyle, timeStyle)), mDateRequested(dateRequested)
{
}

TCFDateFormatter::TCFDateFormatter(const TCFString& format)
    : mFormatter(Create(kCFDateFormatterNoStyle, kCFDateFormatterNoStyle)), mDateRequested(false)
{
    SetFormat(format);
}

TCFDateFormatter::TCFDateFormatter(CFStringRef format)
    : mFormatter(Create(kCFDateFormatterShortStyle, kCFDateFormatterNoStyle)), mDateRequested(false)
{
    SetFormat(TCFString(format ? format : EmptyCFString(), kTCFRetain));
}

// Takes its own reference, so the caller keeps and must still release theirs; Adopt takes the
// caller's over instead.
TCFDateFormatter::TCFDateFormatter(CFDateFormatterRef formatter) : mFormatter(formatter), mDateRequested(false)
{
    if (mFormatter)
        CFRetain(mFormatter);
}

TCFDateFormatter::TCFDateFormatter(const TCFDateFormatter& other)
    : mFormatter(other.mFormatter), mDateRequested(other.mDateRequested)
{
    if (mFormatter)
        CFRetain(mFormatter);
}

TCFDateFormatter& TCFDateFormatter::operator=(const TCFDateFormatter& other)
{
    if (this != &other) {
        CFDateFormatterRef kept = other.mFormatter;
        if (kept)
            CFRetain(kept);
        Release();
        mFormatter = kept;
        mDateRequested = other.mDateRequested;
    }
    return *this;
}

TCFDateFormatter::~TCFDateFormatter() { Release(); }

// Null simply drops the current formatter. mDateRequested keeps its value.
void TCFDateFormatter::Adopt(CFDateFormatterRef formatter)
{
    if (formatter && formatter == mFormatter) {
        CFRelease(formatter);   // the caller's extra reference: keep ours only
        return;
    }
    Release();
    mFormatter = formatter;
}

void TCFDateFormatter::Release()
{
    if (mFormatter)
        CFRelease(mFormatter);
    mFormatter = nullptr;
}

// The result carries an extra reference, which the caller must release.
CFDateFormatterRef TCFDateFormatter::Get() const
{
    return mFormatter ? static_cast<CFDateFormatterRef>(const_cast<void*>(CFRetain(mFormatter))) : nullptr;
}

void TCFDateFormatter::SetFormat(const TCFString& format)
{
    if (mFormatter)
        CFDateFormatterSetFormat(mFormatter, format);
}

TCFString TCFDateFormatter::CopyFormat() const
{
    // The format is borrowed from the formatter, so it is retained for the returned string;
    // Format, by contrast, receives a newly created string that it already owns.
    CFStringRef f = mFormatter ? CFDateFormatterGetFormat(mFormatter) : nullptr;
    return f ? TCFString(f, kTCFRetain) : TCFString();
}

TCFString TCFDateFormatter::Format(CFAbsoluteTime time) const
{
    if (!mFormatter)
        return TCFString();
    return TCFString(CFDateFormatterCreateStringWithAbsoluteTime(nullptr, mFormatter, time));
}

TCFString TCFDateFormatter::FormatClassicSeconds(UInt32 seconds) const
{
    CFAbsoluteTime time = 0;
    UCConvertSecondsToCFAbsoluteTime(seconds, &time);
    return Format(time);
}

// Counts from the Core Foundation epoch, 1 January 2001 GMT, so these seconds are not
// interchangeable with those of FormatClassicSeconds.
TCFString TCFDateFormatter::FormatSeconds64(SInt64 seconds) const { return Format(double(seconds)); }

TCFDateTimeFormatters::TCFDateTimeFormatters(bool showDate, CFDateFormatterStyle dateStyle,
                                             CFDateFormatterStyle timeStyle)
    : mDateAndTime(showDate, dateStyle, timeStyle),
      mDateOnly(showDate, dateStyle, kCFDateFormatterNoStyle),
      mShowDate(showDate)
{
}

TCFString TCFDateTimeFormatters::FormatTime(SInt64 s, bool rounding) const
{
    if (rounding) {
        // Rounds to whole minutes: 89 gives 60 and 90 gives 120, while -90 has remainder -30 and
        // gives -60.
        const SInt64 r = s % 60;   // the sign of s
        if (r < 30)
            s = 60 * (s / 60);     // below half a minute, and every negative remainder: toward zero
        else
            s = 60 * (s / 60) + 60;
    }
    // The requested timeStyle plays no part in this branch; the date, if shown, is put before the
    // time with a space.
    if (Uses24HourClock()) {
        TCFString time = sHoursMinutes.FormatSeconds64(s);
        if (!mShowDate)
            return time;
        return TCFString(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@ %@"), mDateOnly.FormatSeconds64(s).Get(),
                                                  time.Get()));
    }
    return mDateAndTime.FormatSeconds64(s);
}

bool Uses24HourClock(bool refresh)
{
    {
        std::lock_guard<std::mutex> lock(sProbeMutex);
        if (s24HourKnown && !refresh)
            return s24Hour;
    }
    TCFType<CFDateFormatterRef> f(Create(kCFDateFormatterNoStyle, kCFDateFormatterShortStyle));
    bool answer = false;
    if (f) {
        // 18:00:00 of a fixed day in 2005, in the default time zone.
        TCFType<CFTimeZoneRef> zone(CFTimeZoneCopyDefault());
        // Uses the default zone, as the formatter does, so the hour printed is 18: "18:00" on a
        // 24-hour clock, "6:00 PM" on a 12-hour one.
        CFAbsoluteTime at = CFGregorianDateGetAbsoluteTime(CFGregorianDate{2005, 6, 1, 18, 0, 0}, zone);
        TCFString text(CFDateFormatterCreateStringWithAbsoluteTime(nullptr, f, at));
        answer = CFStringFind(text, CFSTR("18"), 0).location != kCFNotFound;
    }
    std::lock_guard<std::mutex> lock(sProbeMutex);
    s24Hour = answer;
    s24HourKnown = true;
    return answer;
}

bool IsMonthBeforeDay(bool refresh)
{
    {
        std::lock_guard<std::mutex> lock(sProbeMutex);
        if (sMonthProbed && !refresh)
            return sMonthBeforeDay;
    }
    TCFDateFormatter medium(true, kCFDateFormatterMediumStyle, kCFDateFormatterNoStyle);
    TCFString pattern = medium.CopyFormat();
    // Compares positions in the locale's medium pattern: "MMM d, y" has M at 0 and d at 4, so the
    // month comes first; "d MMM y" gives the reverse.
    CFRange m = CFStringFind(pattern, CFSTR("M"), 0);
    CFRange d = CFStringFind(pattern, CFSTR("d"), 0);
    std::lock_guard<std::mutex> lock(sProbeMutex);
    // If either letter is missing, the earlier answer stands, which is true at the start, and the
    // probe still counts as done.
    if (m.location != kCFNotFound && d.location != kCFNotFound)
        sMonthBeforeDay = m.location < d.location;
    sMonthProbed = true;
    return sMonthBeforeDay;
}
