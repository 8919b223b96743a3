#pragma once
// Condition variable of the LX primitives, always waited on under the global LX lock.

#include "foundation/LXTime.h"

#include <pthread.h>

class LXCondition {
public:
    LXCondition();
    ~LXCondition();
    LXCondition(const LXCondition&) = delete;
    LXCondition& operator=(const LXCondition&) = delete;

    /// Wakes one waiter / every waiter.
    void Signal();
    void Broadcast();
    pthread_cond_t* Native() { return &mCondition; }

private:
    pthread_cond_t mCondition;
};

/// Waits once on the condition until the deadline; the caller holds the global lock and re-checks its own
/// condition and the clock afterwards. An LX thread waits through its scheduler (PrimWait) and may leave
/// through a stop's LException.
void LXWaitCondition(LXCondition& condition, LXTime deadline);
