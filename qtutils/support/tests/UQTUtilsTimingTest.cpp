/*
 * Checks two timing helpers against tables of inputs and expected results: the length of a frame
 * in ticks of 1/90000 second, and the approximation of a double by a fraction with bounded terms.
 */
#include "qtutils/support/UQTUtilsTiming.h"

#include <gtest/gtest.h>

namespace {

TEST(UQTUtilsTimingTest, FrameDurations)
{
    // Rates close to an NTSC rate are expected to snap to it: 23.976 and 23.9764 both give 90000 *
    // 1001 / 24000 = 3753.75, while 23.9745 lies too far off and is divided as it stands.
    const std::pair<double, double> kCases[] = {
        {23.976, 3753.75}, {23.9764, 3753.75}, {24000.0 / 1001, 3753.75}, {29.97, 3003}, {59.94, 1501.5},
        {25, 3600},        {30, 3000},         {23.9745, 90000 / 23.9745}, {50, 1800},
    };
    for (const auto& [fps, ticks] : kCases) {
        SCOPED_TRACE(fps);
        EXPECT_DOUBLE_EQ(UQTUtils::GetFrameDuration90000(fps), ticks);
    }
}

TEST(UQTUtilsTimingTest, Rationals)
{
    struct Case {
        const char* name;
        double value;
        int maxN, maxD;
        int n, d;
        bool exact;
    };
    const Case kCases[] = {
        {"1.5", 1.5, 255, 255, 3, 2, true},
        {"a third", 0.3333333, 255, 255, 1, 3, false},
        {"integer beyond the numerator limit", 1000, 255, 255, 1, 1, false},
        {"integer at once", 2.0, 10, 10, 2, 1, true},
        {"0.9", 0.9, 255, 255, 9, 10, true},
        {"negative half", -0.5, 255, 255, -1, 2, true},
        {"denominator limit bounds the search", 0.3333333, 255, 2, 1, 2, false},
        {"zero denominators keep 1/1", 0.75, 255, 0, 1, 1, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The odd start values show that both outputs are written even when the result is false.
        int n = -77, d = -77;
        EXPECT_EQ(UQTUtils::DoubleToRational(c.value, c.maxN, c.maxD, n, d), c.exact);
        EXPECT_EQ(n, c.n);
        EXPECT_EQ(d, c.d);
    }
}

}   // namespace
