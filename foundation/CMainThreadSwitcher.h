#pragma once
// Runs one call on the main CoreFoundation run loop through a one-shot timer, waiting for its result
// (synchronous) or not (asynchronous). One switcher serves one call at a time.

#include <CoreFoundation/CoreFoundation.h>

#include <pthread.h>

class CMainThreadSwitcher {
public:
    explicit CMainThreadSwitcher(double delaySeconds = 0.0);
    virtual ~CMainThreadSwitcher();
    CMainThreadSwitcher(const CMainThreadSwitcher&) = delete;
    CMainThreadSwitcher& operator=(const CMainThreadSwitcher&) = delete;

    /// The work, run on the main run loop's thread in the default mode.
    virtual int Perform() = 0;

    /// Synchronous: Perform's result (-1 when it throws); on the main thread it runs at once. Asynchronous:
    /// 0 at once; the switcher (a heap object) deletes itself after Perform has run.
    int Run(bool asynchronous, double delaySeconds);
    int Run(bool asynchronous) { return Run(asynchronous, mDelay); }

    /// A run-loop source whose perform step runs this switcher (the switcher takes a reference).
    void SetRunLoopSource(CFRunLoopSourceRef source);
    /// The perform callback for such a source: removes the source from the main run loop, releases it,
    /// then runs Perform, ignoring any exception. info is the switcher.
    static void PerformFromSource(void* info);

private:
    static void TimerFired(CFRunLoopTimerRef timer, void* info);

    pthread_mutex_t mMutex;
    pthread_cond_t mCondition;
    int mBusy = 0;
    int mResult = -1;
    bool mDone = false;
    bool mAsynchronous = false;
    double mDelay;
    CFRunLoopSourceRef mSource = nullptr;
};
