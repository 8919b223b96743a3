#pragma once
// The three mutex kinds of the runtime and the timed condition wait that every LX wait ends in.

#include "foundation/LXThreadAnnotations.h"
#include "foundation/LXTime.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

/// A plain (non-recursive) POSIX mutex on the heap, owned by the object. Never throws.
class LX_CAPABILITY("mutex") LXMutex {
public:
    LXMutex();
    ~LXMutex();
    LXMutex(const LXMutex&) = delete;
    LXMutex& operator=(const LXMutex&) = delete;

    /// The POSIX error code (0 when locked).
    int Lock() LX_ACQUIRE();
    int Unlock() LX_RELEASE();
    bool TryLock() LX_TRY_ACQUIRE(true);
    pthread_mutex_t* Native() { return mMutex; }

private:
    pthread_mutex_t* mMutex;
};

/// Scoped holder of an LXMutex.
class LX_SCOPED_CAPABILITY LXMutexHolder {
public:
    explicit LXMutexHolder(LXMutex& m) LX_ACQUIRE(m) : mMutex(m) { (void)mMutex.Lock(); }
    ~LXMutexHolder() LX_RELEASE() { (void)mMutex.Unlock(); }
    LXMutexHolder(const LXMutexHolder&) = delete;
    LXMutexHolder& operator=(const LXMutexHolder&) = delete;

private:
    LXMutex& mMutex;
};

/// Recursive mutex that counts recursion itself; the POSIX mutex is locked once per holder. Re-entry is
/// its purpose, which the static thread-safety analysis cannot follow, so it carries no annotations.
class LXRecursiveMutex {
public:
    LXRecursiveMutex();
    ~LXRecursiveMutex();
    LXRecursiveMutex(const LXRecursiveMutex&) = delete;
    LXRecursiveMutex& operator=(const LXRecursiveMutex&) = delete;

    void Lock();
    bool TryLock();
    /// Only the holder unlocks; anyone else's unlock, or the unlock of a free mutex, does nothing.
    void Unlock();

private:
    struct Record {
        pthread_mutex_t mutex;
        int32_t count;
        std::atomic<uint64_t> owner;   // LXCurrentThreadID of the holder, all ones when free
    };
    Record* mRecord;
};

/// Scoped holder of an LXRecursiveMutex.
class LXRecursiveMutexHolder {
public:
    explicit LXRecursiveMutexHolder(LXRecursiveMutex& m) : mMutex(m) { mMutex.Lock(); }
    ~LXRecursiveMutexHolder() { mMutex.Unlock(); }
    LXRecursiveMutexHolder(const LXRecursiveMutexHolder&) = delete;
    LXRecursiveMutexHolder& operator=(const LXRecursiveMutexHolder&) = delete;

private:
    LXRecursiveMutex& mMutex;
};

/// In-place recursive mutex of the pthread layer; the global LX lock is one. Its holds are counted at run
/// time (operations take, keep or give up holds by the caller's depth), so it carries no static
/// thread-safety annotations.
class LXLowMutex {
public:
    LXLowMutex();
    ~LXLowMutex();
    LXLowMutex(const LXLowMutex&) = delete;
    LXLowMutex& operator=(const LXLowMutex&) = delete;

    int Lock();
    bool TryLock();
    /// -50 when the caller is not the owner.
    int Unlock();
    /// The caller's hold count, -50 when the caller does not hold it.
    int GetLockCount() const;
    bool IsOwner() const;
    /// Releases every hold, waits with LXLowWaitUntil, then takes the mutex back at the same depth.
    /// -50 when the caller is not the owner; else 0 (whether signalled or timed out).
    int WaitCondition(pthread_cond_t* condition, LXTime deadline);
    /// As WaitCondition, also telling whether the wait was signalled.
    int WaitCondition(pthread_cond_t* condition, LXTime deadline, bool& signalled);

private:
    pthread_mutex_t mMutex;
    std::atomic<pthread_t> mOwner;   // null when free; written by the holder only
    int32_t mCount;
};

/// The timed wait that every LX wait ends in; the caller holds mutex. True when woken by a signal, false
/// when the deadline or (for a thread outside the LX system) a one-second slice passed.
bool LXLowWaitUntil(pthread_cond_t* condition, pthread_mutex_t* mutex, LXTime deadline);
/// Wakes that thread if it waits on the condition; -50 when that fails.
int LXSignalThread(pthread_cond_t* condition, pthread_t thread);

int LXConditionInit(pthread_cond_t* condition);
int LXConditionDestroy(pthread_cond_t* condition);
/// Wakes one waiter of an LX wait on the condition.
int LXConditionSignal(pthread_cond_t* condition);
int LXConditionBroadcast(pthread_cond_t* condition);
