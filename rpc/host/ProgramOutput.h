#pragma once
// Line output of the host programs (kinoport-host, kinoport-job).

#include <cstdarg>
#include <cstdio>

namespace hostprogram {

/// Prints one whole line and flushes it. The link's threads report too, and a line split by another
/// is not found by the tests that read the output.
inline void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void Say(const char* format, ...)
{
    flockfile(stdout);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
    funlockfile(stdout);
}

}   // namespace hostprogram
