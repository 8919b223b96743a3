/*
 * Checks calendar arithmetic, date formatting and parsing, and locale queries against fixed
 * instants. Absolute times count seconds from 2001-01-01 00:00 GMT, and kJune2005 is the common
 * instant for most date checks. Locales and time zones are named explicitly, so that the expected
 * text does not follow the machine's own settings. Take consumes the string it is given, so
 * borrowed strings are copied before they reach it.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Releases s after copying its text, which lets Create and Copy calls be nested in an expectation.
// A null result becomes visible text and needs no release.
std::string Take(CFStringRef s)
{
    if (!s)
        return "<null>";
    char b[512];
    EXPECT_TRUE(CFStringGetCString(s, b, sizeof b, kCFStringEncodingUTF8));
    CFRelease(s);
    return b;
}

// 2005-06-01 16:00:00 UTC.
constexpr CFAbsoluteTime kJune2005 = 139341600.0 - 2 * 3600;

TEST(CFDateTest, GregorianFieldsInTimeZones)
{
    CFTimeZoneRef paris = CFTimeZoneCreateWithName(nullptr, CFSTR("Europe/Paris"), true);
    ASSERT_NE(paris, nullptr);
    // The offset depends on the instant: two hours in June turn 16:00 UTC into hour 18 below,
    // while time 0 falls in winter and gives one hour.
    EXPECT_EQ(CFTimeZoneGetSecondsFromGMT(paris, kJune2005), 7200);   // summer time
    EXPECT_EQ(CFTimeZoneGetSecondsFromGMT(paris, 0), 3600);           // 2001-01-01
    CFGregorianDate g = CFAbsoluteTimeGetGregorianDate(kJune2005, paris);
    EXPECT_EQ(g.year, 2005);
    EXPECT_EQ(g.month, 6);
    EXPECT_EQ(g.day, 1);
    EXPECT_EQ(g.hour, 18);
    EXPECT_EQ(g.minute, 0);
    EXPECT_EQ(CFGregorianDateGetAbsoluteTime(g, paris), kJune2005);
    CFGregorianDate leap{2004, 2, 29, 23, 59, 30.5};
    // 0x3F sets six bits, one for each field from year to second, so all of them are checked. 29
    // February is valid because 2004 is a leap year.
    EXPECT_TRUE(CFGregorianDateIsValid(leap, 0x3F));
    // A null zone means GMT, so the round trip involves no offset.
    CFAbsoluteTime t = CFGregorianDateGetAbsoluteTime(leap, nullptr);
    CFGregorianDate back = CFAbsoluteTimeGetGregorianDate(t, nullptr);
    EXPECT_EQ(back.day, 29);
    EXPECT_DOUBLE_EQ(back.second, 30.5);
    // Days count from Monday as 1, which makes Wednesday 3.
    EXPECT_EQ(CFAbsoluteTimeGetDayOfWeek(kJune2005, nullptr), 3);   // a Wednesday
    // The date lies before the 2001 reference point, so its absolute time is negative.
    EXPECT_EQ(CFGregorianDateGetAbsoluteTime(CFGregorianDate{1904, 1, 1, 0, 0, 0}, nullptr),
              -kCFAbsoluteTimeIntervalSince1904);
    EXPECT_EQ(CFTimeZoneCreateWithName(nullptr, CFSTR("Nowhere/Atlantis"), true), nullptr);
    CFRelease(paris);
}

TEST(CFDateFormatterTest, StylesAndPatternsInPinnedLocalesAndZones)
{
    struct Case {
        const char* name;
        const char* locale;
        const char* zone;
        CFDateFormatterStyle date, time;
        const char* expected;
    };
    // One instant gives 18:00 in Berlin and 12:00 in New York, two hours ahead of and four behind
    // 16:00 UTC. The bytes E2 80 AF are a narrow no-break space in UTF-8; an ordinary space before
    // PM would not match. With neither a date nor a time style the result is an empty string.
    const Case kCases[] = {
        {"German short", "de_DE", "Europe/Berlin", kCFDateFormatterShortStyle, kCFDateFormatterShortStyle,
         "01.06.05, 18:00"},
        {"German medium date", "de_DE", "Europe/Berlin", kCFDateFormatterMediumStyle, kCFDateFormatterNoStyle,
         "01.06.2005"},
        {"US short", "en_US", "America/New_York", kCFDateFormatterShortStyle, kCFDateFormatterShortStyle,
         "6/1/05, 12:00\xE2\x80\xAFPM"},
        {"US time only", "en_US", "America/New_York", kCFDateFormatterNoStyle, kCFDateFormatterShortStyle,
         "12:00\xE2\x80\xAFPM"},
        {"no styles", "en_US", "UTC", kCFDateFormatterNoStyle, kCFDateFormatterNoStyle, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CFStringRef id = CFStringCreateWithCString(nullptr, c.locale, kCFStringEncodingASCII);
        CFStringRef zoneName = CFStringCreateWithCString(nullptr, c.zone, kCFStringEncodingASCII);
        CFLocaleRef locale = CFLocaleCreate(nullptr, id);
        CFTimeZoneRef zone = CFTimeZoneCreateWithName(nullptr, zoneName, true);
        CFDateFormatterRef f = CFDateFormatterCreate(nullptr, locale, c.date, c.time);
        ASSERT_NE(f, nullptr);
        // The zone has to be set before formatting, or the formatter would use the default time
        // zone and the expected hours would vary by machine.
        CFDateFormatterSetProperty(f, kCFDateFormatterTimeZone, zone);
        EXPECT_EQ(Take(CFDateFormatterCreateStringWithAbsoluteTime(nullptr, f, kJune2005)), c.expected);
        CFRelease(f);
        CFRelease(zone);
        CFRelease(locale);
        CFRelease(zoneName);
        CFRelease(id);
    }
}

TEST(CFDateFormatterTest, FixedFormatParsesBack)
{
    CFLocaleRef locale = CFLocaleCreate(nullptr, CFSTR("en_US_POSIX"));
    CFDateFormatterRef f = CFDateFormatterCreate(nullptr, locale, kCFDateFormatterNoStyle, kCFDateFormatterNoStyle);
    CFTimeZoneRef utc = CFTimeZoneCreateWithName(nullptr, CFSTR("UTC"), true);
    CFDateFormatterSetProperty(f, kCFDateFormatterTimeZone, utc);
    // The formatter was created without styles, so this pattern alone decides both the output and
    // what the parser accepts.
    CFDateFormatterSetFormat(f, CFSTR("yyyy-MM-dd HH:mm:ss"));
    // The formatter keeps ownership of its format string; the copy gives Take a reference it may
    // release.
    EXPECT_EQ(Take(CFStringCreateCopy(nullptr, CFDateFormatterGetFormat(f))), "yyyy-MM-dd HH:mm:ss");
    EXPECT_EQ(Take(CFDateFormatterCreateStringWithAbsoluteTime(nullptr, f, kJune2005)), "2005-06-01 16:00:00");
    CFAbsoluteTime at = 0;
    // A null range makes the parser work on the whole string. The pattern carries no zone, so the
    // UTC setting above is what makes the result equal kJune2005.
    ASSERT_TRUE(CFDateFormatterGetAbsoluteTimeFromString(f, CFSTR("2005-06-01 16:00:00"), nullptr, &at));
    EXPECT_EQ(at, kJune2005);
    EXPECT_FALSE(CFDateFormatterGetAbsoluteTimeFromString(f, CFSTR("not a date"), nullptr, &at));
    CFRelease(utc);
    CFRelease(f);
    CFRelease(locale);
}

TEST(CFLocaleTest, CodesAndDisplayNames)
{
    // The hyphenated form is accepted, but the identifier comes back with an underscore.
    CFLocaleRef de = CFLocaleCreate(nullptr, CFSTR("de-DE"));
    EXPECT_EQ(Take(CFStringCreateCopy(nullptr, CFLocaleGetIdentifier(de))), "de_DE");
    EXPECT_EQ(Take(CFStringCreateCopy(nullptr, static_cast<CFStringRef>(CFLocaleGetValue(de, kCFLocaleLanguageCode)))),
              "de");
    EXPECT_EQ(Take(CFStringCreateCopy(nullptr, static_cast<CFStringRef>(CFLocaleGetValue(de, kCFLocaleCountryCode)))),
              "DE");
    EXPECT_EQ(CFLocaleGetValue(de, kCFLocaleUsesMetricSystem), kCFBooleanTrue);
    EXPECT_EQ(Take(CFStringCreateCopy(nullptr, static_cast<CFStringRef>(CFLocaleGetValue(de, kCFLocaleDecimalSeparator)))),
              ",");
    // The name is written in the language of the asking locale: German for French here, English
    // for Japanese below.
    EXPECT_EQ(Take(CFLocaleCopyDisplayNameForPropertyValue(de, kCFLocaleLanguageCode, CFSTR("fr"))), "Franz\xC3\xB6sisch");
    CFLocaleRef en = CFLocaleCreate(nullptr, CFSTR("en_US"));
    EXPECT_EQ(Take(CFLocaleCopyDisplayNameForPropertyValue(en, kCFLocaleLanguageCode, CFSTR("ja"))), "Japanese");
    EXPECT_EQ(Take(CFLocaleCopyDisplayNameForPropertyValue(en, kCFLocaleCountryCode, CFSTR("JP"))), "Japan");
    EXPECT_EQ(CFLocaleGetValue(en, kCFLocaleUsesMetricSystem), kCFBooleanFalse);
    // The letter j asks for the locale's preferred hour form, which for German is the 24-hour HH.
    EXPECT_EQ(Take(CFDateFormatterCreateDateFormatFromTemplate(nullptr, CFSTR("jmm"), 0, de)), "HH:mm");
    CFRelease(en);
    CFRelease(de);
}

}   // namespace
