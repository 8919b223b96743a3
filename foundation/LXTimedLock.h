#pragma once
// Recursive lock whose waiters sleep under the global LX lock with a deadline, and a condition bound to it.

#include "foundation/LXCondition.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

class LXTimedLock {
public:
    LXTimedLock();
    /// True when taken (or already held by the caller, which counts up); false when the deadline passed.
    bool Lock(LXTime deadline);
    /// The owner only: count - 1, at 0 frees it and wakes one waiter. Anyone else's unlock does nothing.
    void Unlock();
    bool IsOwner() const;

private:
    friend class LXLockCondition;
    LXCondition mCondition;
    pthread_t mOwner{};
    int32_t mCount = 0;
};

/// Condition variable used with an LXTimedLock.
class LXLockCondition {
public:
    LXLockCondition();
    /// Releases one level of the caller's hold, waits for a signal or the deadline, takes the lock back.
    /// Returns the result of taking the lock back; the caller checks its own condition.
    bool Wait(LXTimedLock& lock, LXTime deadline);
    bool WaitForever(LXTimedLock& lock);
    void Signal();
    void Broadcast();

private:
    int32_t mPendingSignals = 0;
    int32_t mWaiters = 0;
    LXCondition mCondition;
};

/// For a holder that begins with an LXTimedLock followed by a pointer slot: stores newPointer when the
/// slot is empty or holds expected; returns the slot's value afterwards.
struct LXGuardedPointer {
    LXTimedLock lock;
    void* pointer = nullptr;
};
void* LXGuardedPointerExchange(LXGuardedPointer* holder, void* newPointer, void* expected);
