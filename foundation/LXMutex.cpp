/*
 * Wraps POSIX mutexes as one plain lock and two recursive ones, and implements the condition wait
 * beneath them. The recursive kinds lock the POSIX mutex for the first hold only; an owner mark
 * and a count, both changed while it is held, carry the further holds. LXLowMutex lends its POSIX
 * mutex to the condition wait and so drops and rebuilds that bookkeeping around it. Threads
 * outside the LX system wait in one-second slices, so a caller with a finite deadline tests its
 * condition and the time in a loop.
 */
#include "LXMutex.h"
#include "LXAtomic.h"
#include "LXThread.h"

#include <DarwinPthread.h>
#include <MacErrors.h>

#include <cerrno>
#include <new>

namespace {

// A free LXLowMutex has a null owner, so nulls are compared here and pthread_equal only gets two
// real handles.
bool SameThread(pthread_t a, pthread_t b)
{
    if (!a || !b)
        return !a && !b;
    return pthread_equal(a, b) != 0;
}

}   // namespace

// ---- LXMutex ----

LXMutex::LXMutex() : mMutex(new pthread_mutex_t) { pthread_mutex_init(mMutex, nullptr); }

LXMutex::~LXMutex()
{
    pthread_mutex_destroy(mMutex);
    delete mMutex;
}

// A contended lock is a wait outside the scheduler: the main thread lends its group meanwhile, so that the
// holder can raise an LException (which needs group 2) and get on to the unlock.
int LXMutex::Lock()
{
    // Trying first keeps the loan for the case where the thread has to wait.
    if (pthread_mutex_trylock(mMutex) == 0)
        return 0;
    LXMainGroupLoan loan;
    return pthread_mutex_lock(mMutex);
}
int LXMutex::Unlock() { return pthread_mutex_unlock(mMutex); }
bool LXMutex::TryLock() { return pthread_mutex_trylock(mMutex) == 0; }

// ---- LXRecursiveMutex ----

LXRecursiveMutex::LXRecursiveMutex() : mRecord(new Record)
{
    pthread_mutex_init(&mRecord->mutex, nullptr);
    mRecord->count = 0;
    mRecord->owner.store(~uint64_t(0), std::memory_order_relaxed);
}

LXRecursiveMutex::~LXRecursiveMutex()
{
    pthread_mutex_destroy(&mRecord->mutex);
    delete mRecord;
}

void LXRecursiveMutex::Lock()
{
    const uint64_t self = LXCurrentThreadID();
    // When the holder itself fails the try, it only adds a hold; waiting there would deadlock. The
    // relaxed read is enough because only this thread stores its own ID, so a stale value cannot
    // be mistaken for it. Two nested locks give count 2 with the POSIX mutex locked once.
    if (pthread_mutex_trylock(&mRecord->mutex) != 0 && mRecord->owner.load(std::memory_order_relaxed) != self) {
        LXMainGroupLoan loan;   // as in LXMutex::Lock
        pthread_mutex_lock(&mRecord->mutex);
    }
    ++mRecord->count;
    mRecord->owner.store(self, std::memory_order_relaxed);
}

bool LXRecursiveMutex::TryLock()
{
    const uint64_t self = LXCurrentThreadID();
    if (pthread_mutex_trylock(&mRecord->mutex) != 0 && mRecord->owner.load(std::memory_order_relaxed) != self)
        return false;
    ++mRecord->count;
    mRecord->owner.store(self, std::memory_order_relaxed);
    return true;
}

void LXRecursiveMutex::Unlock()
{
    if (mRecord->owner.load(std::memory_order_relaxed) != LXCurrentThreadID() || mRecord->count <= 0)
        return;
    if (--mRecord->count == 0) {
        // The mark is cleared while the mutex is still held; after the unlock, this store could
        // wipe out the ID of the next holder.
        mRecord->owner.store(~uint64_t(0), std::memory_order_relaxed);
        pthread_mutex_unlock(&mRecord->mutex);
    }
}

// ---- LXLowMutex ----

LXLowMutex::LXLowMutex() : mOwner(pthread_t()), mCount(0) { pthread_mutex_init(&mMutex, nullptr); }

LXLowMutex::~LXLowMutex() { pthread_mutex_destroy(&mMutex); }

bool LXLowMutex::IsOwner() const { return SameThread(mOwner.load(std::memory_order_relaxed), pthread_self()); }

int LXLowMutex::Lock()
{
    if (IsOwner()) {
        ++mCount;
        return 0;
    }
    pthread_mutex_lock(&mMutex);
    mOwner.store(pthread_self(), std::memory_order_relaxed);
    mCount = 1;
    return 0;
}

bool LXLowMutex::TryLock()
{
    if (IsOwner()) {
        ++mCount;
        return true;
    }
    if (pthread_mutex_trylock(&mMutex) != 0)
        return false;
    mOwner.store(pthread_self(), std::memory_order_relaxed);
    mCount = 1;
    return true;
}

int LXLowMutex::Unlock()
{
    if (!IsOwner() || mCount <= 0)
        return paramErr;
    if (--mCount == 0) {
        mOwner.store(pthread_t(), std::memory_order_relaxed);
        pthread_mutex_unlock(&mMutex);
    }
    return 0;
}

int LXLowMutex::GetLockCount() const { return IsOwner() ? mCount : int(paramErr); }

int LXLowMutex::WaitCondition(pthread_cond_t* condition, LXTime deadline)
{
    bool signalled = false;
    return WaitCondition(condition, deadline, signalled);
}

int LXLowMutex::WaitCondition(pthread_cond_t* condition, LXTime deadline, bool& signalled)
{
    if (!IsOwner())
        return paramErr;
    const int32_t saved = mCount;
    // A caller with 3 holds saves the 3 and marks the mutex free, since the wait unlocks the POSIX
    // mutex and others may take it. The wait returns with it locked again, so the owner and the 3
    // holds are restored without another lock.
    mOwner.store(pthread_t(), std::memory_order_relaxed);
    mCount = 0;
    signalled = LXLowWaitUntil(condition, &mMutex, deadline);
    mOwner.store(pthread_self(), std::memory_order_relaxed);
    mCount = saved;
    return 0;
}

// ---- Condition waits ----

bool LXLowWaitUntil(pthread_cond_t* condition, pthread_mutex_t* mutex, LXTime deadline)
{
    // An immediate deadline reports a timeout without giving up the mutex.
    if (deadline == kLXDeadlineImmediate)
        return false;
    const bool lxThread = LXGetCurrentThread() != nullptr;
    if (deadline == kLXDeadlineForever) {
        if (lxThread) {
            while (DarwinCondWait(condition, mutex) == EINTR) {
            }
            return true;
        }
        // Outside the LX system: one-second slices, so that the thread is a cancellation point.
        for (;;) {
            pthread_testcancel();
            struct timespec slice = LXTimeToTimespec(LXCurrentTime() + 1000000000);
            int rc = DarwinCondTimedWait(condition, mutex, &slice);
            if (rc != EINTR && rc != ETIMEDOUT)
                return true;
        }
    }
    for (;;) {
        int rc;
        if (lxThread) {
            struct timespec until = LXTimeToTimespec(deadline);
            rc = DarwinCondTimedWait(condition, mutex, &until);
        } else {
            pthread_testcancel();
            LXTime sliceEnd = LXCurrentTime() + 1000000000;
            // With 2.5 s left, the slice ends after 1 s and a timeout returns false before the
            // deadline; with 0.4 s left, the deadline itself ends the slice.
            if (sliceEnd > deadline)
                sliceEnd = deadline;
            struct timespec until = LXTimeToTimespec(sliceEnd);
            rc = DarwinCondTimedWait(condition, mutex, &until);
        }
        if (rc == EINTR) {
            if (LXCurrentTime() < deadline)
                continue;
            return false;
        }
        // Any result but a timeout counts as a wake-up, so the caller must test its own condition
        // again.
        return rc != ETIMEDOUT;
    }
}

int LXSignalThread(pthread_cond_t* condition, pthread_t thread)
{
    return pthread_cond_signal_thread_np(condition, thread) == 0 ? 0 : int(paramErr);
}

int LXConditionInit(pthread_cond_t* condition) { return pthread_cond_init(condition, nullptr); }
int LXConditionDestroy(pthread_cond_t* condition) { return pthread_cond_destroy(condition); }
int LXConditionSignal(pthread_cond_t* condition) { return DarwinCondSignal(condition); }
int LXConditionBroadcast(pthread_cond_t* condition) { return DarwinCondBroadcast(condition); }
