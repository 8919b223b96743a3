#pragma once
// The owning holder of one date formatter for the user's current locale, a pair of formatters that write
// times ("HH:mm" in 24-hour locales), and two locale probes.

#include "foundation/TCFString.h"

#include <CoreFoundation/CoreFoundation.h>

class TCFDateFormatter {
public:
    // The current locale with the date style only when a date is requested, and the time style.
    TCFDateFormatter(bool dateRequested, CFDateFormatterStyle dateStyle, CFDateFormatterStyle timeStyle);
    // No date and no time style, then the format.
    explicit TCFDateFormatter(const TCFString& format);
    // Short date style and no time style, then the format.
    explicit TCFDateFormatter(CFStringRef format);
    // Retains the formatter.
    explicit TCFDateFormatter(CFDateFormatterRef formatter);
    TCFDateFormatter(const TCFDateFormatter& other);
    TCFDateFormatter& operator=(const TCFDateFormatter& other);
    virtual ~TCFDateFormatter();

    // Releases the held formatter and takes the given one without a retain.
    void Adopt(CFDateFormatterRef formatter);
    void Release();
    // The formatter with one more retain (null stays null).
    CFDateFormatterRef Get() const;
    void SetFormat(const TCFString& format);
    // The format pattern, or the empty string.
    TCFString CopyFormat() const;
    // Seconds since 2001; the empty string on failure.
    TCFString Format(CFAbsoluteTime time) const;
    // Unsigned seconds since 1904.
    TCFString FormatClassicSeconds(UInt32 seconds) const;
    // Signed seconds since 2001.
    TCFString FormatSeconds64(SInt64 seconds) const;

private:
    CFDateFormatterRef mFormatter;   // owned; may be null
    bool mDateRequested;
};

// Writes times, with their date when asked.
class TCFDateTimeFormatters {
public:
    TCFDateTimeFormatters(bool showDate, CFDateFormatterStyle dateStyle, CFDateFormatterStyle timeStyle);
    // Seconds since 2001, rounded to the minute when asked (halves up, negative times toward zero). In a
    // 24-hour locale "HH:mm", after the date and a blank when the date is shown; else the locale's styles.
    TCFString FormatTime(SInt64 seconds, bool rounding) const;

private:
    TCFDateFormatter mDateAndTime;
    TCFDateFormatter mDateOnly;
    bool mShowDate;
};

// Whether the current locale writes 18:00 as "18..." (asked once unless refresh).
bool Uses24HourClock(bool refresh = false);
// Whether the locale's medium date pattern has its month before its day; true until a probe finds both.
bool IsMonthBeforeDay(bool refresh = false);
// The process-wide current locale, taken on first use.
CFLocaleRef CopyCurrentLocale();
