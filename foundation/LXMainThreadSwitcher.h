#pragma once
// Work queued for the main LX thread, which runs it whenever it passes through the LX scheduler. The most
// recently posted item runs first; each drain runs at least one item and up to 50 ms of work.

#include <atomic>
#include <cstdint>

class LXThread;
class LXSemaphore;

class LXMainThreadSwitcher {
public:
    /// The work; implementations do not let exceptions escape.
    virtual int Perform() = 0;
    /// Records the posting thread; a poster outside the LX system gets a semaphore to wait on.
    LXMainThreadSwitcher();
    /// A synchronous item still queued (its poster was stopped while waiting) is taken off the queue; one
    /// that the main thread is running is waited for.
    virtual ~LXMainThreadSwitcher();
    LXMainThreadSwitcher(const LXMainThreadSwitcher&) = delete;
    LXMainThreadSwitcher& operator=(const LXMainThreadSwitcher&) = delete;

    /// Synchronous: Perform's result, once it has run on the main thread. Asynchronous: 0 at once; the
    /// item (a heap object) deletes itself after it has run.
    int Run(bool asynchronous);
    int GetResult() const { return mResult; }

private:
    friend struct LXMainQueue;
    /// Called holding the global lock once; true when the item ended meanwhile (the lock is held again).
    bool SpinFor(LXThread* main, LXThread* me);
    LXMainThreadSwitcher* mNext = nullptr;
    LXThread* mPoster;
    LXSemaphore* mSemaphore = nullptr;
    int32_t mResult = 0;
    std::atomic<bool> mDone{false};   // set under the global lock; a spinning poster reads it without
    bool mAsynchronous = false;
    bool mQueued = false;
    bool mRunning = false;
    bool mSpinning = false;   // the poster polls mDone instead of waiting: nobody to wake
};

/// Called each time another thread posts work for the main thread, or waits for the exclusive group
/// (which the main thread keeps while it waits outside the LX scheduler, in a run loop), so that the main
/// thread is woken to pass through the scheduler at once. It runs under the global lock, so it only
/// signals (it neither blocks nor takes that lock). One hook per process; null (the default) removes it.
using LXMainThreadWakeHook = void (*)();
void LXSetMainThreadWakeHook(LXMainThreadWakeHook hook);
/// Calls the hook, if one is set; the caller holds the global lock.
void LXWakeMainThread();

/// Runs queued items; called from the main thread's scheduler pass.
void LXDrainMainThreadQueue();
/// Whether items are queued (under the global lock).
bool LXMainThreadWorkQueued();
/// Whether items are queued and no drain block keeps the main thread from running them; the caller holds
/// the global lock.
bool LXMainThreadDrainDue();
/// Takes the synchronous items posted by a finishing thread off the queue.
void LXRemoveMainThreadItemsPostedBy(LXThread* thread);

/// While one is active on the main LX thread, the main thread does not drain.
class LXMainThreadDrainBlock {
public:
    explicit LXMainThreadDrainBlock(bool active = true);
    ~LXMainThreadDrainBlock();
    LXMainThreadDrainBlock(const LXMainThreadDrainBlock&) = delete;
    LXMainThreadDrainBlock& operator=(const LXMainThreadDrainBlock&) = delete;

private:
    bool mActive;
};
