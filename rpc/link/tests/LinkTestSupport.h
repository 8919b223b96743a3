#pragma once
// Pieces shared by the two-process link tests and their peer programs: line output, link events and
// waiting on the main LX thread.

#include "rpc/link/CSmartLinkNotifier.h"

#include "foundation/LXThread.h"
#include "foundation/LXTime.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

/// Writes one line to standard output in one piece: the threads of a peer print side by side, and the
/// test reads whole lines.
inline void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void Say(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    std::strcat(line, "\n");
    static std::mutex mutex;
    std::lock_guard<std::mutex> hold(mutex);
    std::fputs(line, stdout);
    std::fflush(stdout);
}

/// The checks of a peer that failed; the peer reports the count as it exits.
inline std::atomic<int>& LinkTestFailures()
{
    static std::atomic<int> failures{0};
    return failures;
}

/// Counts and says a failed check.
inline void Check(bool ok, const char* what)
{
    if (!ok) {
        ++LinkTestFailures();
        Say("failed %s", what);
    }
}

/// Says and counts the link's state changes.
class LinkTestEvents : public CSmartLinkNotifier::Client {
public:
    void LinkChanged(bool up) override
    {
        Say(up ? "link up" : "link down");
        (up ? mUps : mDowns)++;
    }
    void TimedOut(bool passed) override
    {
        Say(passed ? "deadline passed" : "deadline cleared");
        if (passed)
            mPassed++;
    }
    std::atomic<int> mUps{0}, mDowns{0}, mPassed{0};
};

/// Sleeps (on the main LX thread, serving what is posted to it) until the condition holds or time is up.
template <class F>
bool WaitFor(F condition, int ms)
{
    const LXTime end = LXCurrentTime() + int64_t(ms) * 1000000;
    while (!condition()) {
        if (LXCurrentTime() > end)
            return false;
        LXSleepMilliseconds(2);
    }
    return true;
}
