/*
 * Tries denominators upward from 1, each with its nearest numerator, and keeps the fraction with
 * the smallest error; 1/1 is the starting candidate.
 */
#include "foundation/SmallFraction.h"

#include <cmath>

bool ApproximateSmallFraction(double value, int32_t* numerator, int32_t* denominator)
{
    if (!std::isfinite(value)) {
        *numerator = *denominator = 1;
        return false;
    }
    const double rounded = std::round(value);
    if (rounded >= -255 && rounded <= 255 && rounded == value) {
        *numerator = int32_t(rounded);
        *denominator = 1;
        return true;
    }
    int32_t bestN = 1, bestD = 1;
    double best = 1.0 - value;
    // No fraction with terms up to 255 lies near a value beyond them; this also keeps value x d finite.
    if (std::fabs(value) <= 512) {
        for (int32_t d = 1; d <= 255; d++) {
            const double n = std::round(value * d);
            // For a positive value the numerator does not shrink as d grows, so no later
            // denominator can fit either.
            if (n > 255)
                break;
            const double error = n / d - value;
            // Only a strictly smaller error replaces the best, so ties keep the smaller
            // denominator. For 1.5, d = 1 gives 2/1, no better than 1/1, and d = 2 gives 3/2 with
            // error 0, which ends the search.
            if (std::fabs(error) < std::fabs(best)) {
                bestN = int32_t(n);
                bestD = d;
                best = error;
                if (error == 0)
                    break;
            }
        }
    }
    *numerator = bestN;
    *denominator = bestD;
    return best == 0;
}
