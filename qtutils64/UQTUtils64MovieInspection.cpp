#include "qtutils64/UQTUtils64MovieInspection.h"

#include "qtutils/support/UQTUtilsTiming.h"

namespace UQTUtils64 {

bool DoubleToRational(double value, int numeratorLimit, int denominatorLimit, int& numerator, int& denominator)
{
    return UQTUtils::DoubleToRational(value, numeratorLimit, denominatorLimit, numerator, denominator);
}

}   // namespace UQTUtils64
