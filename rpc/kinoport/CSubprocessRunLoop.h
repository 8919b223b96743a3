#pragma once
// The loop the main thread of a subprocess sits in for the whole run, and its two forms: one that waits
// in a CoreFoundation run loop (so timers, QuickTime and main-thread work keep running) and one that
// waits on a semaphore.

#include "foundation/LXSemaphore.h"
#include "foundation/TCFString.h"

#include <CoreFoundation/CFRunLoop.h>

class CSubprocessRunLoop {
public:
    /// Returns once woken.
    virtual void RunLoop() = 0;
    /// Makes a pending or the next RunLoop return.
    virtual void WakeRunLoop() = 0;
    virtual ~CSubprocessRunLoop() = default;
};

class CSubprocessCFRunLoop : public CSubprocessRunLoop {
public:
    /// Serves the given run loop (not retained), or the calling thread's when null. A repeating 0.1 s
    /// timer on it lets the current LX thread yield, which is where queued main-thread work runs. Built
    /// on the main LX thread for its own loop, it also wakes that loop as soon as work is posted for the
    /// main thread, so such work does not wait for the timer.
    explicit CSubprocessCFRunLoop(CFRunLoopRef runLoop = nullptr);
    ~CSubprocessCFRunLoop() override;
    CSubprocessCFRunLoop(const CSubprocessCFRunLoop&) = delete;
    CSubprocessCFRunLoop& operator=(const CSubprocessCFRunLoop&) = delete;

    /// Runs the run loop until it is stopped; LException -50 on any other thread than its own.
    void RunLoop() override;
    /// Stops the run loop from the main LX thread and waits until that is done.
    void WakeRunLoop() override;
    virtual void TimerFired();

    static void TimerCallback(CFRunLoopTimerRef timer, void* info);
    CFRunLoopRef GetRunLoop() const { return mRunLoop; }
    CFRunLoopTimerRef GetTimer() const { return mTimer.Get(); }
    /// The source signalled when main-thread work is posted; null when this loop is not the main thread's.
    CFRunLoopSourceRef GetWakeSource() const { return mWakeSource.Get(); }

private:
    static void WakeHook();
    static void WakeSourcePerform(void* info);

    CFRunLoopRef mRunLoop;
    TCFType<CFRunLoopTimerRef> mTimer;
    TCFType<CFRunLoopSourceRef> mWakeSource;
};

class CSubprocessAnyThreadRunLoop : public CSubprocessRunLoop {
public:
    CSubprocessAnyThreadRunLoop() = default;
    /// Waits on the semaphore without limit; a wake that came first is remembered by its count.
    void RunLoop() override;
    void WakeRunLoop() override;

private:
    LXSemaphore mSemaphore{0};
};
