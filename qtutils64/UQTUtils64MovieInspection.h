#pragma once
// Adapters of the movie opening and inspection methods of the utility interface.

namespace UQTUtils64 {

/// The fraction the library finds for the value within the limits; both outputs are always written.
bool DoubleToRational(double value, int numeratorLimit, int denominatorLimit, int& numerator, int& denominator);

}   // namespace UQTUtils64
