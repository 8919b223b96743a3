/*
 * Checks ApproximateSmallFraction against a table of values, comparing both terms and the
 * exactness it reports.
 */
#include "foundation/SmallFraction.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(SmallFractionTest, NearestFractionWithByteTerms)
{
    struct Case {
        double value;
        int32_t numerator, denominator;
        bool exact;
    };
    // 3.14159 gives 245/78, about 3.14103, and is not exact. 300, 1e300, NaN and infinity fall
    // back to 1/1 and false.
    const Case kCases[] = {
        {0.9375, 15, 16, true},  {3.0, 3, 1, true},     {-4.0, -4, 1, true},   {1.0 / 3, 1, 3, true},
        {3.14159, 245, 78, false}, {255.0, 255, 1, true}, {300.0, 1, 1, false},  {1e300, 1, 1, false},
        {NAN, 1, 1, false},      {INFINITY, 1, 1, false}, {0.0, 0, 1, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        int32_t n = -99, d = -99;
        EXPECT_EQ(ApproximateSmallFraction(c.value, &n, &d), c.exact);
        EXPECT_EQ(n, c.numerator);
        EXPECT_EQ(d, c.denominator);
    }
}

}   // namespace
