#pragma once
// The LX thread system: one LXThread per thread the process runs (and one adopted for the main thread),
// scheduling groups, the global LX lock and the scheduler pass through which every thread changes state.
//
// Groups 0 and 1 run freely; group 2 admits one running thread at a time and holds the main thread. Each
// thread changes its own state only in its own scheduler pass; other threads post requests and wake it.

#include "foundation/LXTime.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>

class LXThreadRunner;
class LXThreadSet;

/// Thread states (the thread dump prints their names).
enum : int32_t {
    kLXThreadWaiting = 1,    // created, not yet through its first scheduler pass
    kLXThreadRunning = 2,    // running; holds its group when the group is exclusive
    kLXThreadBlocked = 3,    // waiting to enter its group
    kLXThreadPrimWait = 4,   // waiting on the condition of an LX primitive
    kLXThreadSleeping = 5,   // sleeping until its deadline or a new request
    kLXThreadStopped = 6,    // suspended until a new request
    kLXThreadDone = 7,       // finished; about to be removed
};

/// Priority as the runtime reports it: high (real-time) or a percentage of the thread's maximum.
struct LXThreadPriority {
    bool high;
    int percent;
};

/// What the thread dump prints of one thread; read without the global lock on the fatal path.
struct LXThreadDumpInfo {
    int32_t id;
    const void* object;
    pthread_t handle;
    int32_t state;
    int32_t group, nominalGroup, lockedGroup;
    int32_t groupStackDepth;
    uint8_t groupStack[64];
    int32_t ioLevel;
    int32_t exitCode;
    bool stopPending, stopThrown, highPriority;
    int32_t outstandingExceptions;
    int32_t priority;
    int32_t schedulerPasses, transitions;
};

class LXThread {
public:
    /// Takes an id, enters the thread table and the all-threads set and creates the POSIX thread, which
    /// waits Stopped until started. Called by LXThreadRunner's constructor.
    explicit LXThread(LXThreadRunner* runner);
    virtual ~LXThread();
    LXThread(const LXThread&) = delete;
    LXThread& operator=(const LXThread&) = delete;

    int GetID() const { return mID; }
    /// State and group, read under the global lock.
    int GetState() const;
    int GetGroup() const;
    int GetExitCode() const;
    void SetExitCode(int code);
    /// Weight of the thread when group 2 chooses its next thread (100).
    int GetWeight() const;
    void SetWeight(int weight);
    /// Whether the address lies in this thread's stack.
    bool IsOnStack(const void* p) const;
    LXThreadRunner* GetRunner() const { return mRunner; }
    pthread_t GetHandle() const;
    bool IsMainThread() const { return mMainThread; }

    /// Posts {Running}: a new thread leaves Stopped and enters its group. -619 on the calling thread.
    int Start();
    /// Another (or a Waiting) thread: posts {Stopped}. The caller: waits Stopped until a later request.
    int Suspend(LXThread* handOff = nullptr);
    /// Another thread: posts {Sleeping, deadline}. The caller: sleeps until the deadline or a new request.
    int SleepUntil(LXTime deadline, LXThread* handOff = nullptr);
    /// The caller only, when it does not hold the global lock: leaves and re-enters its group.
    int Yield(LXThread* handOff = nullptr);
    /// Stops the thread with an exit code (1 when 0); with wait, returns once it is Done. 0, -619 or -1.
    int Stop(int exitCode, bool wait);

    /// Group stack: moves the thread to group 1 (free) or 2 (exclusive) and back.
    int PushGroup(int group);
    int PopGroup();
    void LockGroup();
    int UnlockGroup();

    /// Marks the start and end of a blocking call (a stop point each).
    void EnterIO();
    void LeaveIO();

    int EnterExceptionMode();
    int LeaveExceptionMode();
    int ClearStop();

    LXThreadPriority GetPriority() const;
    int SetPriority(LXThreadPriority priority);
    int SetHighPriority(bool high);

    /// Posts a request into the pending fields and wakes the thread if it waits. Under the global lock.
    int PostRequest(int state, int group, LXTime deadline);

    /// Snapshot for the thread dump (no lock taken).
    void GetDumpInfo(LXThreadDumpInfo& info) const;
    /// Next record in the same bucket of the thread table.
    LXThread* NextInBucket() const { return mNextInBucket; }

private:
    friend struct LXRuntime;
    friend void LXInitThreads();
    friend bool LXIsUnwinding();
    friend void LXCheckStop();
    friend void LXNoteExceptionRaised();
    friend void LXNoteExceptionHandled(int64_t);
    explicit LXThread(bool mainThread);

    pthread_cond_t mCondition;   // Sleeping and Stopped waits
    pthread_t mHandle{};
    int32_t mState = kLXThreadWaiting;
    int32_t mGroup = 1, mNominalGroup = 1, mLockedGroup = 0;
    pthread_cond_t* mWaitCondition = nullptr;
    struct {
        int32_t state = kLXThreadStopped;
        int32_t group = 1;
        LXTime deadline = 0;
        pthread_cond_t* condition = nullptr;
    } mPending;
    int32_t mExitCode = 0;
    int32_t mIOLevel = 0;
    int32_t mExceptionCount = 0;
    int32_t mCurrentPriority = 0, mMaximumPriority = 0;
    bool mMainThread = false, mHighPriority = false, mStopPending = false, mStopThrown = false,
         mExceptionMode = false;
    LXThread* mStopper = nullptr;
    LXThread* mStopping = nullptr;
    LXThread* mNextInBucket = nullptr;
    LXThreadRunner* mRunner = nullptr;
    int32_t mID = 0;
    int32_t mGroupStackDepth = 0;
    uint8_t mGroupStack[64] = {};
    LXTime mLastStart = 0;
    LXThread* mNextWaiter = nullptr;
    LXThread* mPreviousWaiter = nullptr;
    LXTime mWaitStart = 0;
    int32_t mWeight = 100;
    size_t mStackSize = 0;
    char* mStackAddress = nullptr;
    int32_t mSchedulerPasses = 0, mTransitions = 0;
};

/// Once per process, from the main thread: 0 (also when already done), -108, or the failure's code.
int LXInitialize();
/// Sets up the global state; called by LXInitialize.
void LXInitThreads();
/// Frees the global state. Returns 0.
int LXTerminate();
/// Joins the threads that have finished (waiting up to a second for those finishing), as process exit
/// does; for a program that ends with _exit while threads of its own still run.
void LXJoinFinishedThreads();
/// How many finished threads are still to be joined (diagnostics). Creating a thread and ending one join
/// those that have exited; the main thread's scheduler passes and process exit join the rest.
int LXThreadsAwaitingJoin();

void LXLockGlobal();
void LXUnlockGlobal();
/// How often the caller holds the global LX lock; -50 when it does not hold it.
int LXGlobalLockDepth();
/// The lock rule of operations that run a scheduler pass: afterwards the caller holds the global lock
/// exactly once (taking it when it held none). False, changing nothing, when it held it more than once.
bool LXEnterLockRule();

/// The caller's record; null outside the system or before LXInitialize.
LXThread* LXGetCurrentThread();
LXThread* LXGetMainThread();
/// True on the main LX thread, and when the runtime is not initialised.
bool LXIsMainThread();
/// The caller's id; 0 outside the system.
int LXGetCurrentThreadID();
LXThread* LXFindThread(int id);
LXThreadSet* LXGetAllThreads();
/// True while an exception is in flight or the calling LX thread is in exception mode.
bool LXIsUnwinding();
/// 1 or 0 for the calling LX thread's stack, -1 outside the system.
int LXIsOnCurrentStack(const void* p);
/// The start function of every LX thread.
void* LXThreadEntry(void* thread);

/// Runs the scheduler pass for the calling thread (which holds the global lock once). -619 for a request
/// other than 2, 4, 5, 6 or 7.
int LXSchedule(LXThread* thread, int request, LXThread* handOff, int group, LXTime deadline,
               pthread_cond_t* condition, bool noThrow);

int LXSuspendCurrentThread();
void LXSleepUntil(LXTime deadline);
void LXSleepMilliseconds(uint32_t milliseconds);
/// -2 before LXInitialize, -1 outside the system.
int LXYieldTo(LXThread* handOff);
int LXYield();
/// For an LX caller with a stop pending: throws the stop unless the caller is unwinding.
void LXCheckStop();
void LXLockCurrentGroup();
int LXUnlockCurrentGroup();
int LXPushFreeGroup();
int LXPushExclusiveGroup();
int LXPopGroup();
/// Marks a blocking system call of the caller. Workers move to group 1; the main thread, which may push
/// no free group, lends its exclusive group for the call instead and takes it back in LXEndBlockingCall.
void LXBeginBlockingCall();
int LXEndBlockingCall();
/// A wait outside the LX scheduler (a contended plain mutex, a Mach receive) must not keep group 2 from
/// the threads that need it meanwhile, a thread raising an LException among them. On the main LX thread,
/// when it does not hold the global lock and is not locked in its group, LXLendMainGroup releases group 2
/// and returns true; LXRetakeMainGroup(true) enters it again, waiting while another thread has it.
/// Neither is a stop point nor drains main-thread work; on any other thread both do nothing.
bool LXLendMainGroup();
void LXRetakeMainGroup(bool lent);

/// Lends the main thread's group for the life of the holder.
class LXMainGroupLoan {
public:
    LXMainGroupLoan() : mLent(LXLendMainGroup()) {}
    ~LXMainGroupLoan() { LXRetakeMainGroup(mLent); }
    LXMainGroupLoan(const LXMainGroupLoan&) = delete;
    LXMainGroupLoan& operator=(const LXMainGroupLoan&) = delete;

private:
    bool mLent;
};
void LXNoteExceptionRaised();
void LXNoteExceptionHandled(int64_t exceptionID);
/// For a high-priority thread: releases the global lock for 5 ms.
int LXHighPriorityPause(LXThread* thread);

/// Thread-table traversal for the dump: the first record of a bucket (0..1008), read without the lock.
LXThread* LXThreadTableBucket(int bucket);
constexpr int kLXThreadTableBuckets = 1009;
