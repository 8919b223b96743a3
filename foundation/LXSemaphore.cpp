/*
 * Keeps a count under the global LX lock: Signal raises it and wakes a waiter, Wait lowers it by
 * one or times out.
 */
#include "LXSemaphore.h"
#include "LXThread.h"

#include <MacErrors.h>

LXSemaphore::LXSemaphore(int initialCount) : mCount(initialCount) {}

void LXSemaphore::Signal()
{
    LXLockGlobal();
    ++mCount;
    mCondition.Signal();
    LXUnlockGlobal();
}

int LXSemaphore::Wait(LXTime deadline)
{
    LXLockGlobal();
    if (mCount <= 0 && deadline != kLXDeadlineImmediate) {
        // A wake-up alone grants nothing: another thread may have taken the count first, so it is
        // tested again. With an initial count of -1, a wait gets through only after the second
        // signal.
        do
            LXWaitCondition(mCondition, deadline);   // a stop leaves here with the lock released
        while (mCount <= 0 && LXCurrentTime() < deadline);
    } else {
        LXCheckStop();
    }
    int result = kLXWaitTimedOut;
    if (mCount > 0) {
        --mCount;
        result = 0;
    }
    LXUnlockGlobal();
    return result;
}

int LXSemaphore::GetCount() const
{
    LXLockGlobal();
    const int n = mCount;
    LXUnlockGlobal();
    return n;
}

LXAutoSemaphore::LXAutoSemaphore() : mSemaphore(new LXSemaphore(0)) {}
LXAutoSemaphore::~LXAutoSemaphore() { delete mSemaphore; }
int LXAutoSemaphore::Wait() { return mSemaphore->Wait(kLXDeadlineForever); }
bool LXAutoSemaphore::TryWait() { return mSemaphore->Wait(kLXDeadlineImmediate) == 0; }
void LXAutoSemaphore::Signal() { mSemaphore->Signal(); }
