#pragma once
// Helpers the video probes share.

// 90000 over a frame duration in 90 kHz ticks; 0 for a duration that is not finite and positive.
double QSXFrameRateFromDuration(double duration90k);
