#pragma once
// The nearest fraction whose terms fit a byte, as pixel aspect ratios are stored.

#include <cstdint>

/// Numerator and denominator up to 255 nearest to value (1/1 when not finite); true when the fraction
/// equals the value exactly.
bool ApproximateSmallFraction(double value, int32_t* numerator, int32_t* denominator);
