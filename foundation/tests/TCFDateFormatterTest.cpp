#include "foundation/TCFDateFormatter.h"

#include "foundation/CFStringUtils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Utf8(const TCFString& s)
{
    std::string out;
    CFStringToStdString(s, out, kCFStringEncodingUTF8);
    return out;
}

// The current locale and time zone are taken once per process, some of it before main: each pinned case
// runs in a fresh copy of the test program started with that environment.
void PinEnvironment(const char* lang, const char* zone)
{
    setenv("XDG_CONFIG_HOME", "/nonexistent-kinoport-test", 1);   // no stored preferences
    setenv("LANG", lang, 1);
    setenv("TZ", zone, 1);
    unsetenv("LC_ALL");
    unsetenv("LC_TIME");
    unsetenv("LANGUAGE");
}

int failures = 0;
void Check(const std::string& got, const std::string& expected, const char* what)
{
    if (got != expected) {
        fprintf(stderr, "%s: got \"%s\", expected \"%s\"\n", what, got.c_str(), expected.c_str());
        ++failures;
    }
}

// 2005-06-01 09:05:40 in the pinned zone.
SInt64 MorningInPinnedZone()
{
    TCFType<CFTimeZoneRef> zone(CFTimeZoneCopyDefault());
    return SInt64(CFGregorianDateGetAbsoluteTime(CFGregorianDate{2005, 6, 1, 9, 5, 40}, zone));
}

void GermanChecks()
{
    const SInt64 t = MorningInPinnedZone();
    Check(Uses24HourClock() ? "24" : "12", "24", "clock");
    Check(IsMonthBeforeDay() ? "month first" : "day first", "day first", "order");
    TCFDateTimeFormatters timeOnly(false, kCFDateFormatterShortStyle, kCFDateFormatterShortStyle);
    TCFDateTimeFormatters withDate(true, kCFDateFormatterShortStyle, kCFDateFormatterShortStyle);
    Check(Utf8(timeOnly.FormatTime(t, true)), "09:06", "rounded time");
    Check(Utf8(timeOnly.FormatTime(t, false)), "09:05", "time");
    Check(Utf8(withDate.FormatTime(t, true)), "01.06.05 09:06", "date and rounded time");
    // -90 s is 2000-12-31 23:58:30 UTC; rounded toward zero to 23:59:00 UTC; Berlin is an hour ahead.
    Check(Utf8(timeOnly.FormatTime(-90, true)), "00:59", "negative rounded");
    Check(Utf8(timeOnly.FormatTime(-90, false)), "00:58", "negative");
    Check(Utf8(CreateDateTimeCFString(double(t), kCFDateFormatterShortStyle, kCFDateFormatterShortStyle)),
          "01.06.05, 09:05", "date-time string");
    TCFDateFormatter medium(true, kCFDateFormatterMediumStyle, kCFDateFormatterNoStyle);
    Check(Utf8(medium.Format(double(t))), "01.06.2005", "medium date");
    exit(failures == 0 ? 0 : 1);
}

void AmericanChecks()
{
    const SInt64 t = MorningInPinnedZone();
    Check(Uses24HourClock() ? "24" : "12", "12", "clock");
    Check(IsMonthBeforeDay() ? "month first" : "day first", "month first", "order");
    TCFDateTimeFormatters timeOnly(false, kCFDateFormatterShortStyle, kCFDateFormatterShortStyle);
    TCFDateTimeFormatters withDate(true, kCFDateFormatterShortStyle, kCFDateFormatterShortStyle);
    // The locale's own styles, not "HH:mm".
    Check(Utf8(timeOnly.FormatTime(t, true)), "9:06\xE2\x80\xAF" "AM", "rounded time");
    Check(Utf8(withDate.FormatTime(t, true)), "6/1/05, 9:06\xE2\x80\xAF" "AM", "date and rounded time");
    Check(Utf8(withDate.FormatTime(t + 60 * 60 * 9, false)), "6/1/05, 6:05\xE2\x80\xAF" "PM", "evening");
    exit(failures == 0 ? 0 : 1);
}

TEST(TCFDateFormatterTest, GermanLocaleInBerlin)
{
    PinEnvironment("de_DE.UTF-8", "Europe/Berlin");
    EXPECT_EXIT(GermanChecks(), testing::ExitedWithCode(0), "");
}

TEST(TCFDateFormatterTest, AmericanLocaleInNewYork)
{
    PinEnvironment("en_US.UTF-8", "America/New_York");
    EXPECT_EXIT(AmericanChecks(), testing::ExitedWithCode(0), "");
}

TEST(TCFDateFormatterTest, OwnershipAndFixedFormats)
{
    TCFDateFormatter year(TCFString("yyyy"));
    // Mid-2005 in any zone.
    EXPECT_EQ(Utf8(year.Format(139341600.0)), "2005");
    EXPECT_EQ(Utf8(year.FormatSeconds64(139341600)), "2005");
    EXPECT_EQ(Utf8(year.FormatClassicSeconds(3061152000u + 139341600u)), "2005");
    EXPECT_EQ(Utf8(year.CopyFormat()), "yyyy");
    year.SetFormat(TCFString("MM"));
    EXPECT_EQ(Utf8(year.Format(139341600.0)), "06");

    CFDateFormatterRef raw = year.Get();   // one more reference for us
    ASSERT_NE(raw, nullptr);
    const CFIndex held = CFGetRetainCount(raw);
    {
        TCFDateFormatter copy(year);
        EXPECT_EQ(CFGetRetainCount(raw), held + 1);
        TCFDateFormatter assigned(raw);
        EXPECT_EQ(CFGetRetainCount(raw), held + 2);
        assigned = copy;   // the same formatter
        EXPECT_EQ(CFGetRetainCount(raw), held + 2);
    }
    EXPECT_EQ(CFGetRetainCount(raw), held);
    TCFDateFormatter adopter(raw);   // retains
    adopter.Adopt(raw);              // our reference, handed over: counted once
    EXPECT_EQ(CFGetRetainCount(raw), held);
    adopter.Release();
    EXPECT_EQ(CFGetRetainCount(raw), held - 1);
    EXPECT_EQ(adopter.Get(), nullptr);
    EXPECT_TRUE(adopter.Format(0).IsEmpty());
    EXPECT_TRUE(adopter.CopyFormat().IsEmpty());

    // The CFString form starts from the short date style, then takes the format.
    TCFDateFormatter fromRef(CFSTR("dd"));
    EXPECT_EQ(Utf8(fromRef.CopyFormat()), "dd");
}

}   // namespace
