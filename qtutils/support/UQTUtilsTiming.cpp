/*
 * Turns frame rates into tick durations and real numbers into fractions, by a small table of
 * special rates and a search over denominators.
 */
#include "UQTUtilsTiming.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace UQTUtils {

double GetFrameDuration90000(double fps)
{
    // Rounding to thousandths lets both 29.97 and 30000/1001 match 29970 and give 3003.
    const double milli = std::round(fps * 1000.0);   // half away from zero
    if (milli == 23976.0)
        return 3753.75;
    if (milli == 29970.0)
        return 3003.0;
    if (milli == 59940.0)
        return 1501.5;
    return 90000.0 / fps;
}

bool DoubleToRational(double x, int numeratorLimit, int denominatorLimit, int& numerator, int& denominator)
{
    const double r = std::round(x);
    if (double(numeratorLimit) >= std::fabs(r) && r == x) {
        numerator = int(r);
        denominator = 1;
        return true;
    }
    int bestN = 1, bestD = 1;
    double bestError = 1.0 - x;
    const int64_t limit = std::llabs(int64_t(denominatorLimit));
    // For 0.75 the search passes 1/1 and 2/3 and stops at 3/4 with no error left. The strict
    // comparison keeps the smallest denominator among equally close fractions.
    for (int64_t d = 1; d <= limit && bestError != 0.0; ++d) {
        const double n = std::round(x * double(d));
        // A numerator that no int can hold ends the search too.
        if (!(n <= double(numeratorLimit)) || n < double(INT_MIN))
            break;
        const double error = n / double(d) - x;
        if (std::fabs(error) < std::fabs(bestError)) {
            bestN = int(n);
            bestD = int(d);
            bestError = error;
        }
    }
    numerator = bestN;
    denominator = bestD;
    return bestError == 0.0;
}

}   // namespace UQTUtils
