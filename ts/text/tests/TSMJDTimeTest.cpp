/*
 * Checks that TSDecodeMJDUTCTime turns a day number and BCD time into seconds relative to
 * 2001-01-01, first for one example under different environment flags, then for a long run of days
 * against std::chrono. The last cases pin the 32-bit wrap for times before 1904.
 */
#include "ts/text/TSMJDTime.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TSSectionEnvironmentRef Environment(uint32_t flags)
{
    TSSectionEnvironmentRef e(new TSSectionEnvironment);
    e->flags = flags;
    return e;
}

TEST(TSMJDTimeTest, ExampleAndZones)
{
    const TSMJDUTCTimeRecord example{0xC079, 0x124500};   // 1993-10-13 12:45:00
    EXPECT_EQ(TSDecodeMJDUTCTime(nullptr, example), -227790900);
    // A null environment and one without flags give the same unshifted result.
    EXPECT_EQ(TSDecodeMJDUTCTime(Environment(0), example), -227790900);
    EXPECT_EQ(TSDecodeMJDUTCTime(Environment(TSSectionEnvironment::kISDB), example), -227790900 - 32400);
    EXPECT_EQ(TSDecodeMJDUTCTime(Environment(TSSectionEnvironment::kISDBVariant), example), -227790900 + 10800);
    // With both flags set the variant's three hours forward win; the nine hours back are not added
    // to them.
    EXPECT_EQ(TSDecodeMJDUTCTime(Environment(TSSectionEnvironment::kISDB | TSSectionEnvironment::kISDBVariant),
                                 example),
              -227790900 + 10800);
    EXPECT_EQ(TSDecodeMJDUTCTime(nullptr, {0xC079, 0x235959}), -227790900 + 11 * 3600 + 14 * 60 + 59);
}

TEST(TSMJDTimeTest, EveryDayAgainstCalendarArithmetic)
{
    using namespace std::chrono;
    const sys_days mjdZero = sys_days{1858y / 11 / 17};
    const sys_days absoluteZero = sys_days{2001y / 1 / 1};
    // 1950-01-01 to the last day a 16-bit MJD holds, 2038-04-22.
    for (int mjd = 33282; mjd <= 65535; mjd++) {
        const int64_t expected = duration_cast<seconds>(mjdZero + days{mjd} - absoluteZero).count() + 86399;
        // No day here wraps: even the last ends 4238438399 seconds after the start of 1904, below
        // 2^32.
        ASSERT_EQ(TSDecodeMJDUTCTime(nullptr, {uint16_t(mjd), 0x235959}), expected) << "MJD " << mjd;
    }
    // Before 1904 the seconds wrap in 32 bits: the last second of 1903 reads as 2040-02-06 06:28:15.
    const int64_t before1904 = duration_cast<seconds>(mjdZero + days{16479} - absoluteZero).count() + 86399;
    EXPECT_EQ(TSDecodeMJDUTCTime(nullptr, {16479, 0x235959}), before1904 + (int64_t(1) << 32));
    EXPECT_EQ(TSDecodeMJDUTCTime(nullptr, {16479, 0x235959}),
              duration_cast<seconds>(sys_days{2040y / 2 / 6} + 6h + 28min + 15s - absoluteZero).count());
    // The ISDB shift wraps likewise: 1904-01-01 00:00 less 9 hours.
    EXPECT_EQ(TSDecodeMJDUTCTime(Environment(TSSectionEnvironment::kISDB), {16480, 0x000000}),
              int64_t(4294967296 - 32400) - 3061152000);
}

}   // namespace
