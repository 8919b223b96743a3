#pragma once
// Frame timing helpers: frame durations in 90 kHz ticks and rational approximations. Stateless; any thread.

namespace UQTUtils {

/// The duration of one frame in 90 kHz ticks; the NTSC-family rates (23.976, 29.97, 59.94) give their exact
/// durations.
double GetFrameDuration90000(double framesPerSecond);
/// The closest fraction num/den with den up to denominatorLimit and num up to numeratorLimit (1/1 when
/// nothing is closer); true when it equals the value. Both outputs are always written.
bool DoubleToRational(double value, int numeratorLimit, int denominatorLimit, int& numerator, int& denominator);

}   // namespace UQTUtils
