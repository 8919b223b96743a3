#pragma once
// Counting semaphore under the global LX lock.

#include "foundation/LXCondition.h"

#include <cstdint>

class LXSemaphore {
public:
    explicit LXSemaphore(int initialCount = 0);
    /// Count + 1 and a signal to one waiter.
    void Signal();
    /// Takes one count: 0, or 28021 when the deadline passed first.
    int Wait(LXTime deadline);
    int GetCount() const;

private:
    LXCondition mCondition;
    int32_t mCount;
};

/// Owns one heap LXSemaphore created with count 0.
class LXAutoSemaphore {
public:
    LXAutoSemaphore();
    ~LXAutoSemaphore();
    LXAutoSemaphore(const LXAutoSemaphore&) = delete;
    LXAutoSemaphore& operator=(const LXAutoSemaphore&) = delete;

    int Wait();
    /// True when a count was taken without waiting.
    bool TryWait();
    void Signal();

private:
    LXSemaphore* mSemaphore;
};
