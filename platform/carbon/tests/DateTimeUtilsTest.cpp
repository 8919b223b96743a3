/*
 * Checks the conversion of calendar fields to 32-bit seconds since 1904, with wrap-around and with
 * fields outside their usual range.
 */
#include <CarbonCore/DateTimeUtils.h>

#include <gtest/gtest.h>

namespace {

UInt32 Seconds(SInt16 year, SInt16 month, SInt16 day, SInt16 hour, SInt16 minute, SInt16 second)
{
    const DateTimeRec d{year, month, day, hour, minute, second, 0};
    // A start value other than 0 shows that the call wrote the result, even for the epoch, where 0
    // is expected.
    UInt32 s = 12345;
    DateToSeconds(&d, &s);
    return s;
}

}   // namespace

TEST(DateTimeUtilsTest, DateToSeconds)
{
    struct Case {
        const char* name;
        SInt16 y, mo, d, h, mi, s;
        UInt32 expected;
    };
    // For 2001-01-01, 97 years of 365 days plus 25 leap days make 35430 days, times 86400 is
    // 3061152000. Results are taken modulo 2^32, so 0xFFFFFFFF is followed by 0.
    const Case kCases[] = {
        {"the epoch", 1904, 1, 1, 0, 0, 0, 0},
        {"1904 is a leap year", 1904, 3, 1, 0, 0, 1, (31u + 29u) * 86400u + 1u},
        {"2001-01-01, the CF epoch", 2001, 1, 1, 0, 0, 0, 3061152000u},
        {"1970-01-01, the Unix epoch", 1970, 1, 1, 0, 0, 0, 2082844800u},
        {"last second of 2040-02-06 06:28:15", 2040, 2, 6, 6, 28, 15, 0xFFFFFFFFu},
        {"one second later wraps to 0", 2040, 2, 6, 6, 28, 16, 0},
        {"one second before the epoch wraps", 1903, 12, 31, 23, 59, 59, 0xFFFFFFFFu},
        {"month 13 is January of the next year", 2000, 13, 1, 0, 0, 0, 3061152000u},
        {"month 0 is December of the year before", 2001, 0, 1, 0, 0, 0, 3061152000u - 31u * 86400u},
        {"second 60 is the next minute", 2000, 12, 31, 23, 59, 60, 3061152000u},
        {"day 0 is the last day of the month before", 2001, 1, 0, 0, 0, 0, 3061152000u - 86400u},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Seconds(c.y, c.mo, c.d, c.h, c.mi, c.s), c.expected);
    }
    // A null date must leave the output as it was.
    UInt32 untouched = 7;
    DateToSeconds(nullptr, &untouched);
    EXPECT_EQ(untouched, 7u);
}
