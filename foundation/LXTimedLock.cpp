/*
 * Implements a recursive lock, a condition variable and a guarded pointer swap on top of the
 * global LX lock, which protects the owner, the hold count and the signal counters. Blocked
 * threads sleep in LXWaitCondition and test the state again on waking, since another thread may
 * have been faster.
 */
#include "LXTimedLock.h"
#include "LXThread.h"

namespace {

bool IsSelf(pthread_t owner) { return owner && pthread_equal(owner, pthread_self()); }

}   // namespace

LXTimedLock::LXTimedLock() = default;

bool LXTimedLock::IsOwner() const
{
    LXLockGlobal();
    const bool r = IsSelf(mOwner);
    LXUnlockGlobal();
    return r;
}

bool LXTimedLock::Lock(LXTime deadline)
{
    LXLockGlobal();
    if (IsSelf(mOwner)) {
        LXCheckStop();
        ++mCount;
        LXUnlockGlobal();
        return true;
    }
    if (!mOwner || deadline == kLXDeadlineImmediate) {
        LXCheckStop();
    } else {
        // Waits at least once, then repeats while someone still owns the lock and time remains.
        // Ownership is tested after the loop, so a lock freed right at the deadline is still
        // taken.
        do
            LXWaitCondition(mCondition, deadline);
        while (mOwner && LXCurrentTime() < deadline);
    }
    if (mOwner) {
        LXUnlockGlobal();
        return false;
    }
    mOwner = pthread_self();
    ++mCount;
    LXUnlockGlobal();
    return true;
}

void LXTimedLock::Unlock()
{
    LXLockGlobal();
    // With a count of 2 the first unlock only lowers it to 1; the second clears the owner and
    // signals.
    if (IsSelf(mOwner) && mCount > 0 && --mCount == 0) {
        mOwner = pthread_t();
        mCondition.Signal();
    }
    LXUnlockGlobal();
}

LXLockCondition::LXLockCondition() = default;

bool LXLockCondition::Wait(LXTimedLock& lock, LXTime deadline)
{
    LXLockGlobal();
    // The lock is released and the waiter counted under one global hold, so a Signal cannot fall
    // between the two and be lost.
    lock.Unlock();
    ++mWaiters;
    try {
        while (mPendingSignals == 0 && LXCurrentTime() < deadline)
            LXWaitCondition(mCondition, deadline);
    } catch (...) {
        // A stop: the pass gave up the lock; keep the waiter count right before passing the stop on.
        LXLockGlobal();
        --mWaiters;
        LXUnlockGlobal();
        throw;
    }
    --mWaiters;
    if (mPendingSignals > 0)
        --mPendingSignals;
    LXUnlockGlobal();
    return lock.Lock(kLXDeadlineForever);
}

bool LXLockCondition::WaitForever(LXTimedLock& lock) { return Wait(lock, kLXDeadlineForever); }

void LXLockCondition::Signal()
{
    LXLockGlobal();
    if (mWaiters > 0) {
        // Pending signals never exceed the waiters here, so with nobody waiting a signal is
        // dropped, and two signals to one waiter count as one.
        if (mPendingSignals < mWaiters)
            ++mPendingSignals;
        mCondition.Signal();
    }
    LXUnlockGlobal();
}

void LXLockCondition::Broadcast()
{
    LXLockGlobal();
    if (mWaiters > 0) {
        mPendingSignals = mWaiters;
        mCondition.Broadcast();
    }
    LXUnlockGlobal();
}

void* LXGuardedPointerExchange(LXGuardedPointer* holder, void* newPointer, void* expected)
{
    holder->lock.Lock(kLXDeadlineForever);
    // An occupied slot with another value stays as it is, and the caller learns the winner from
    // the returned value.
    if (!holder->pointer || holder->pointer == expected)
        holder->pointer = newPointer;
    void* value = holder->pointer;
    holder->lock.Unlock();
    return value;
}
