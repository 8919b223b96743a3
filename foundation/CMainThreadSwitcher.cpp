/*
 * Carries a call to the main run loop in a timer whose info pointer is the switcher itself. Run
 * records the request under mMutex, adds the timer and, if synchronous, sleeps on mCondition.
 * TimerFired runs Perform, stores the result, then either wakes the waiter or deletes the
 * switcher. PerformFromSource is a separate way in that uses neither the mutex nor the result.
 */
#include "CMainThreadSwitcher.h"

#include <DarwinPthread.h>

CMainThreadSwitcher::CMainThreadSwitcher(double delaySeconds) : mDelay(delaySeconds)
{
    pthread_mutex_init(&mMutex, nullptr);
    pthread_cond_init(&mCondition, nullptr);
}

CMainThreadSwitcher::~CMainThreadSwitcher()
{
    pthread_cond_destroy(&mCondition);
    pthread_mutex_destroy(&mMutex);
    if (mSource)
        CFRelease(mSource);
}

int CMainThreadSwitcher::Run(bool asynchronous, double delaySeconds)
{
    pthread_mutex_lock(&mMutex);
    mAsynchronous = asynchronous;
    mDelay = delaySeconds;
    mResult = -1;
    pthread_mutex_unlock(&mMutex);

    // Waiting here would deadlock: the main thread would sleep and its run loop could not fire the
    // timer.
    if (!asynchronous && pthread_main_np())
        return Perform();

    if (!asynchronous) {
        pthread_mutex_lock(&mMutex);
        while (mBusy)
            pthread_cond_wait(&mCondition, &mMutex);
        mBusy = 1;
        mDone = false;
        pthread_mutex_unlock(&mMutex);
    }

    CFRunLoopTimerContext context{0, this, nullptr, nullptr, nullptr};
    // The interval of 0 makes the timer fire once only.
    CFRunLoopTimerRef timer = CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + delaySeconds,
                                                   0, 0, 0, &CMainThreadSwitcher::TimerFired, &context);
    if (!timer) {
        // An asynchronous switcher owns itself, so it must be deleted here too, as no timer will
        // do it.
        if (asynchronous) {
            delete this;
            return 0;
        }
        pthread_mutex_lock(&mMutex);
        mBusy = 0;
        pthread_cond_broadcast(&mCondition);
        pthread_mutex_unlock(&mMutex);
        return -1;
    }
    CFRunLoopRef mainLoop = CFRunLoopGetMain();
    CFRunLoopAddTimer(mainLoop, timer, kCFRunLoopDefaultMode);
    CFRelease(timer);   // the run loop owns it
    CFRunLoopWakeUp(mainLoop);
    if (asynchronous)
        return 0;   // the switcher may already be gone

    pthread_mutex_lock(&mMutex);
    // The flags decide, not the wake-up, so a spurious wake-up or a timer that fired before this
    // wait began is handled correctly.
    while (!mDone || mBusy)
        pthread_cond_wait(&mCondition, &mMutex);
    mBusy = 1;
    const int result = mResult;
    mBusy = 0;
    pthread_cond_broadcast(&mCondition);
    pthread_mutex_unlock(&mMutex);
    return result;
}

void CMainThreadSwitcher::TimerFired(CFRunLoopTimerRef, void* info)
{
    auto* self = static_cast<CMainThreadSwitcher*>(info);
    int result;
    try {
        result = self->Perform();
    } catch (...) {
        // The exception must not travel up through the run loop's C frames.
        result = -1;
    }
    pthread_mutex_lock(&self->mMutex);
    // Copied under the lock because, after the unlock, a synchronous waiter may return and destroy
    // the switcher.
    const bool asynchronous = self->mAsynchronous;
    self->mResult = result;
    self->mDone = true;
    if (!asynchronous) {
        self->mBusy = 0;
        pthread_cond_broadcast(&self->mCondition);
    }
    pthread_mutex_unlock(&self->mMutex);
    if (asynchronous)
        delete self;
}

void CMainThreadSwitcher::SetRunLoopSource(CFRunLoopSourceRef source)
{
    // Retaining first keeps the source alive when the same one is set again.
    if (source)
        CFRetain(source);
    if (mSource)
        CFRelease(mSource);
    mSource = source;
}

void CMainThreadSwitcher::PerformFromSource(void* info)
{
    auto* self = static_cast<CMainThreadSwitcher*>(info);
    if (CFRunLoopSourceRef source = self->mSource) {
        // Cleared before Perform runs, so the destructor cannot release the same reference a
        // second time.
        self->mSource = nullptr;
        CFRunLoopRemoveSource(CFRunLoopGetMain(), source, kCFRunLoopDefaultMode);
        CFRelease(source);
    }
    try {
        (void)self->Perform();
    } catch (...) {
    }
}
