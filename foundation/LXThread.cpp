/*
 * Schedules threads on top of pthreads, with one recursive global lock guarding the thread records
 * and the scheduler's state. A thread changes state by running a pass on itself: it leaves its
 * group, takes the caller's request or the one posted in mPending, waits or enters a group, and
 * repeats until nothing is pending. Other threads steer it by posting a request and waking it, and
 * the request takes effect in the target's own pass. Group 2 admits one thread at a time, while
 * the other groups admit without waiting. A finishing thread deletes its own record and leaves a
 * join record for others to reap. LXInitialize must come first; without it most calls do nothing
 * and return a neutral value or an error.
 */
#include "LXThread.h"
#include "LException.h"
#include "LXAtomic.h"
#include "LXCondition.h"
#include "LXFatalError.h"
#include "LXMainThreadSwitcher.h"
#include "LXMutex.h"
#include "LXThreadRunner.h"
#include "LXThreadSet.h"

#include <DarwinPthread.h>
#include <MacErrors.h>
#include <mach/thread_policy.h>
#include <sys/sysctl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace {

// The fields are read and changed under the global lock. EnterGroup and ReleaseGroup work on group
// 2 alone, so the other entries never become busy and never gather waiters.
struct LXGroup {
    pthread_cond_t condition;
    int32_t index = 0;
    bool busy = false;
    LXThread* waiters = nullptr;   // most recent first
    // Length of the waiters list. A waiter stays counted until it is about to enter, so a newcomer
    // that finds the group free but this above zero queues up instead of overtaking.
    int32_t waiting = 0;
    // The waiter a release handed the group to: until it has entered, nobody else may, not even the
    // releasing thread coming straight back (a yield would otherwise never let anyone in).
    LXThread* grantee = nullptr;
};

// Keeps the pthread handle after the LXThread record is deleted, so that the thread can still be
// joined. It comes from malloc and must go back through free.
struct LXJoinRecord {
    LXJoinRecord* next;
    pthread_t handle;
};

// The whole shared state, published as one object through sGlobals. Once it is published, the
// lists, counters and groups are changed only while the lock is held.
struct LXGlobals {
    // Numbers below 10 are not handed out by the LXThread constructor; the main thread has ID 1.
    int32_t nextID = 10;
    pthread_key_t key{};
    LXLowMutex lock;
    LXGroup groups[3];
    LXThread* mainThread = nullptr;
    LXThreadSet* allThreads = nullptr;
    // Chains linked through mNextInBucket, indexed by ID modulo the number of buckets.
    LXThread* table[kLXThreadTableBuckets] = {};
    LXJoinRecord* joinList = nullptr;
    int32_t finishing = 0;   // threads past their body and not yet on the join list
};

// Null before LXInitThreads and after LXTerminate. The release store follows the filling of the
// object, so a thread that loads the pointer with acquire also sees its contents.
std::atomic<LXGlobals*> sGlobals{nullptr};

LXGlobals* G() { return sGlobals.load(std::memory_order_acquire); }

// How often the caller holds the global lock (0 when not at all).
int HeldCount(LXGlobals* g)
{
    // A negative count is folded into 0, so callers can use the result as a loop limit.
    const int n = g->lock.GetLockCount();
    return n < 0 ? 0 : n;
}

// Lock rule: the caller ends up holding the global lock exactly once; false when it held it more often.
bool EnterLockRule(LXGlobals* g)
{
    // A hold the caller brings along is adopted, not added to: 0 becomes 1 and 1 stays 1. The
    // single Unlock that follows in the callers therefore leaves the lock free in both cases.
    const int held = HeldCount(g);
    if (held > 1)
        return false;
    if (held == 0)
        g->lock.Lock();
    return true;
}

// Runs f with every hold of the global lock released, then takes the holds back.
template <class F> void WithoutGlobalLock(LXGlobals* g, F f)
{
    // The count is read once before unlocking, because afterwards it would read 0. With two holds
    // this makes two Unlock calls, runs f, then makes two Lock calls.
    const int held = HeldCount(g);
    for (int i = 0; i < held; ++i)
        g->lock.Unlock();
    f();
    for (int i = 0; i < held; ++i)
        g->lock.Lock();
}

// A field of a thread record, read or written under the global lock.
template <class T> T ReadLocked(const T& field)
{
    // LXLockGlobal does nothing without globals, so the accessors built on this also work then.
    // The result is a copy and may be out of date as soon as the lock is dropped.
    LXLockGlobal();
    const T value = field;
    LXUnlockGlobal();
    return value;
}

template <class T> void WriteLocked(T& field, T value)
{
    LXLockGlobal();
    field = value;
    LXUnlockGlobal();
}

// A caller that gets this value must not touch the record again, and no longer holds the lock.
constexpr int kPassDone = 1;   // the Done pass: the record is gone and the thread ends

}   // namespace

// Everything that touches LXThread records from outside the class.
struct LXRuntime {
    static LXThread* MakeMain() { return new LXThread(true); }
    static void ReleaseGroup(LXGlobals* g, LXThread* t, LXThread* handOff);
    static void EnterGroup(LXGlobals* g, LXThread* t, int group);
    static int Pass(LXThread* t, int request, LXThread* handOff, int group, LXTime deadline,
                    pthread_cond_t* condition, bool noThrow);
    static void Done(LXGlobals* g, LXThread* t);
    static void Finish(LXThread* t);
    static void* Entry(LXThread* t);
    static void JoinFinished(LXGlobals* g);
    static void JoinExited(LXGlobals* g);
    static void JoinFinishedAtExit();
    static int PushGroupSelf(LXGlobals* g, LXThread* t, int group, bool noThrow);
    static int PopGroupSelf(LXGlobals* g, LXThread* t, bool noThrow);
    static void EnterExceptionModeLocked(LXThread* t);
    static void LeaveExceptionModeLocked(LXThread* t);
    static int SwitchExceptionMode(LXThread* t, bool enter);
    static bool LendMainGroup(LXThread* t);
    static void RetakeMainGroup(LXThread* t);
    static void BeginBlockingCall(LXThread* t);
    static int EndBlockingCall(LXThread* t);
    static void StepIO(LXThread* t, bool enter);
    static int PassUnderLockRule(LXThread* t, int request, LXThread* handOff, int group, LXTime deadline);
    static void Unlist(LXGlobals* g, LXThread* t, bool notify);
    static int StepGroupStackOf(LXGlobals* g, LXThread* t, int push);
    static LXThread* Find(LXGlobals* g, int id)
    {
        // The caller holds the global lock. Unlist takes a finishing thread out of the table, so
        // the ID of a finished thread gives null.
        for (LXThread* t = g->table[id % kLXThreadTableBuckets]; t; t = t->mNextInBucket)
            if (t->mID == id)
                return t;
        return nullptr;
    }
};

// ---- Groups ----

void LXRuntime::ReleaseGroup(LXGlobals* g, LXThread* t, LXThread* handOff)
{
    // Only group 2 is exclusive; for any other group there is nothing to give up.
    if (t->mGroup != 2)
        return;
    LXGroup& group = g->groups[2];
    if (!group.busy)
        return;
    group.busy = false;
    if (!group.waiting)
        return;
    // The hand-off thread counts only while it is still in the wait list.
    LXThread* chosen = nullptr;
    LXThread* oldest = nullptr;
    for (LXThread* w = group.waiters; w; w = w->mNextWaiter) {
        if (w == handOff)
            chosen = w;
        // New waiters go in at the front, so the last one visited is the oldest.
        oldest = w;
    }
    if (!chosen) {
        const LXTime now = LXCurrentTime();
        int64_t best = 0;
        for (LXThread* w = group.waiters; w; w = w->mNextWaiter) {
            // With weights of 1 the longest wait wins: waits of 40 and then 100 give 40 > 0 and
            // 100 > 40, so the second is chosen. A weight of zero or less counts as 1, which also
            // keeps the division defined.
            const int64_t waited = int64_t(now) - int64_t(w->mWaitStart);
            if (waited > best / (w->mWeight > 0 ? w->mWeight : 1)) {
                chosen = w;
                best = waited;
            }
        }
    }
    // Waits too short for the clock to tell apart: the oldest waiter.
    if (!chosen)
        chosen = oldest;
    // The group is no longer busy, yet nobody has entered. The grantee field closes that gap,
    // because the wait loop in EnterGroup lets no other waiter through while it is set. The chosen
    // thread is not null here, since a nonzero waiting count means the list has entries.
    group.grantee = chosen;
    // A plain signal could wake a waiter that is not the grantee; then every waiter looks again.
    if (LXSignalThread(&group.condition, chosen->mHandle) != 0)
        LXConditionBroadcast(&group.condition);
}

void LXRuntime::EnterGroup(LXGlobals* g, LXThread* t, int index)
{
    // The caller holds the global lock and must already have released the group if it was in it;
    // otherwise it would wait for itself.
    if (index != 2)
        return;
    LXGroup& group = g->groups[2];
    if (group.busy || group.waiting) {
        // A main thread idle in a run loop keeps the group until its next pass through the scheduler:
        // ask for that pass now rather than at the loop's next timer.
        if (!t->mMainThread)
            LXWakeMainThread();
        t->mWaitStart = LXCurrentTime();
        t->mPreviousWaiter = nullptr;
        t->mNextWaiter = group.waiters;
        if (group.waiters)
            group.waiters->mPreviousWaiter = t;
        group.waiters = t;
        ++group.waiting;
        // WaitCondition gives up the global lock while it blocks. After a broadcast every waiter
        // tests this again, and those that are not the grantee go back to waiting.
        while (group.busy || (group.grantee && group.grantee != t))
            g->lock.WaitCondition(&group.condition, kLXDeadlineForever);
        // The waiter may stand anywhere in the list, because hand-off and waiting time decide who
        // is chosen. That is why the list is doubly linked.
        if (t->mPreviousWaiter)
            t->mPreviousWaiter->mNextWaiter = t->mNextWaiter;
        else
            group.waiters = t->mNextWaiter;
        if (t->mNextWaiter)
            t->mNextWaiter->mPreviousWaiter = t->mPreviousWaiter;
        t->mNextWaiter = t->mPreviousWaiter = nullptr;
        --group.waiting;
    }
    // Clearing the grant and setting busy happen under the same hold of the lock, so no other
    // thread can find the group free in between.
    if (group.grantee == t)
        group.grantee = nullptr;
    group.busy = true;
}

// ---- The scheduler pass ----

int LXRuntime::Pass(LXThread* t, int request, LXThread* handOff, int requestGroup, LXTime deadline,
                    pthread_cond_t* condition, bool noThrow)
{
    // The caller is t itself and holds the global lock. There are three ways out: 0 with the lock
    // held and t running, kPassDone with the lock released and t deleted, or a thrown stop with
    // one hold released. A request of 0 means the posted request, or simply carrying on when none
    // is posted.
    LXGlobals* g = G();
    // Checked before anything changes, so a refused request leaves the thread's state and group
    // alone.
    if (request != 0 && request != kLXThreadRunning && request != kLXThreadPrimWait &&
        request != kLXThreadSleeping && request != kLXThreadStopped && request != kLXThreadDone)
        return threadBadAppContextErr;
    ++t->mSchedulerPasses;
    for (;;) {
        // mSchedulerPasses counts calls and mTransitions counts rounds of this loop: a wait
        // followed by re-entering the group is one pass and at least two transitions.
        ++t->mTransitions;
        // 1. Leave the group.
        if (t->mState == kLXThreadRunning || t->mState == kLXThreadBlocked) {
            // Blocked at this point means that an earlier round has already entered the group,
            // which must be given up again before the next request. The hand-off target counts
            // only when it is blocked on the same group; otherwise ReleaseGroup chooses by itself.
            LXThread* h = (handOff && handOff != t && handOff->mState == kLXThreadBlocked &&
                           handOff->mGroup == t->mGroup)
                              ? handOff
                              : nullptr;
            ReleaseGroup(g, t, h);
        }
        // 2. What to do.
        const bool unwinding = LXIsUnwinding();
        if (!noThrow && (t->mStopPending || unwinding)) {
            // Such a thread never blocks for good. An unwinding thread may still wait for a primitive until
            // a finite deadline (the same outcome as spinning to it), so that it does not hold the global
            // lock and starve every other thread meanwhile.
            const bool boundedWait = request == kLXThreadPrimWait && !t->mStopPending &&
                                     deadline != kLXDeadlineForever;
            // For example, a thread with a stop pending that asks to sleep for ten seconds is made
            // to run at once, and step 7 throws the stop. Posted requests are left in mPending on
            // this branch.
            if (request != kLXThreadDone && !boundedWait)
                request = kLXThreadRunning;
        } else if (request == 0 || t->mPending.state == kLXThreadDone) {
            // The posted request is taken and its slot reset, so one post acts once. A posted Done
            // goes ahead of whatever the caller asked for.
            if (t->mPending.state != 0) {
                request = t->mPending.state;
                condition = t->mPending.condition;
                deadline = t->mPending.deadline;
                t->mPending.state = 0;
                t->mPending.condition = nullptr;
                t->mPending.deadline = kLXDeadlineForever;
            } else {
                // With nothing posted the thread keeps its present state. For a running thread
                // this amounts to a yield: step 1 released its group and step 4 enters it again.
                request = t->mState;
                // A thread that entered its group and is asked to move on wants to run.
                if (request == kLXThreadBlocked || request == kLXThreadWaiting)
                    request = kLXThreadRunning;
            }
        }
        // 3. Where to do it.
        if (requestGroup == 0) {
            // While unwinding, a posted group move is left in place for a later pass. PopGroupSelf
            // counts on this when it posts the group instead of moving.
            if (t->mPending.group != 0 && !unwinding) {
                requestGroup = t->mPending.group;
                t->mPending.group = 0;
            } else {
                requestGroup = t->mGroup;
            }
        }
        // This must follow step 1, because ReleaseGroup looks at the old group to know what to
        // give up.
        t->mGroup = requestGroup;
        t->mWaitCondition = nullptr;
        // 4. Do it.
        switch (request) {
        case kLXThreadRunning:
            // Set before EnterGroup, which may wait: other threads accept this one as a hand-off
            // target only while its state is Blocked.
            t->mState = kLXThreadBlocked;
            EnterGroup(g, t, requestGroup);
            break;
        case kLXThreadPrimWait:
            t->mState = kLXThreadPrimWait;
            // Recorded so that PostRequest can find the condition this thread waits on and signal
            // it there.
            t->mWaitCondition = condition;
            // Work posted for the main thread since its last look at the queue found it running, so its
            // wake-up is only pending: the wait would hold the work (and a waiting poster) until it ends.
            if (!t->mMainThread || noThrow || LXIsUnwinding() || !LXMainThreadDrainDue())
                g->lock.WaitCondition(condition, deadline);
            break;
        case kLXThreadSleeping:
            t->mState = kLXThreadSleeping;
            // Ends at the deadline or when a request is posted. An early wake-up with neither goes
            // back to waiting.
            while (t->mPending.state == 0 && LXCurrentTime() < deadline)
                g->lock.WaitCondition(&t->mCondition, deadline);
            break;
        case kLXThreadStopped:
            t->mState = kLXThreadStopped;
            // There is no deadline here: only a posted request, such as the Running one from
            // Start, ends the stop.
            while (t->mPending.state == 0)
                g->lock.WaitCondition(&t->mCondition, kLXDeadlineForever);
            break;
        case kLXThreadDone:
            // Done deletes t and releases the lock, so nothing after it may use either.
            Done(g, t);
            return kPassDone;
        default:
            return threadBadAppContextErr;
        }
        // 5. Run again after a wait.
        if (request == kLXThreadRunning) {
            // The loop must end here even if a request is still posted. Step 2 does not take
            // posted requests from such a thread, so waiting for mPending to empty would go round
            // forever.
            if (!noThrow && (t->mStopPending || LXIsUnwinding()))
                break;
        } else if (t->mPending.state == 0) {
            // The thread gave up its group before it waited. Posting Running to itself forces
            // another round, which enters the group again; a request that someone else posted
            // meanwhile goes first.
            t->mPending.state = kLXThreadRunning;
        }
        // 6. Anything more to do?
        request = 0;
        // The caller's arguments apply to the first round; later rounds are driven by mPending
        // alone.
        requestGroup = 0;
        deadline = kLXDeadlineForever;
        handOff = nullptr;
        condition = nullptr;
        if (t->mPending.state == 0 && t->mPending.group == 0)
            break;
    }
    // 7. Running.
    t->mState = kLXThreadRunning;
    t->mWaitCondition = nullptr;
    t->mLastStart = LXCurrentTime();
    // A pending stop is kept for a later pass. Code such as LException's constructor and
    // destructor, or Stop itself, could not cope with a throw from here.
    if (noThrow || LXIsUnwinding())
        return 0;
    if (t->mStopPending) {
        t->mStopPending = false;
        t->mStopThrown = true;
        // An exit code of 0 is thrown as 1, so the exception carries a nonzero code; mExitCode
        // itself keeps the 0.
        const int code = t->mExitCode ? t->mExitCode : 1;
        // The throw skips the Unlock that callers make after a normal return, so the hold is given
        // up here.
        g->lock.Unlock();
        throw LException(code, "");
    }
    if (t->mMainThread) {
        // Posted work runs without the global lock, so other threads can go on while it runs.
        if (LXMainThreadWorkQueued())
            WithoutGlobalLock(g, LXDrainMainThreadQueue);
        JoinFinished(g);
    }
    return 0;
}

void LXRuntime::JoinFinished(LXGlobals* g)
{
    // The caller holds the global lock during the join. That can work because a thread on this
    // list has passed the point in Done after which it no longer needs the lock.
    while (LXJoinRecord* r = g->joinList) {
        g->joinList = r->next;
        pthread_join(r->handle, nullptr);
        std::free(r);
    }
}

// ThreadSanitizer here does not see a join made with pthread_tryjoin_np and would report every thread so
// joined as leaked; its builds leave finished threads to the main thread's passes and the exit.
#if defined(__SANITIZE_THREAD__)
constexpr bool kTryJoinIsSeen = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kTryJoinIsSeen = false;
#else
constexpr bool kTryJoinIsSeen = true;
#endif
#else
constexpr bool kTryJoinIsSeen = true;
#endif

// Joins the finished threads that have already exited, without waiting for the others: thread creation
// and thread ends call it, so that a process whose main thread seldom passes the scheduler does not
// gather unjoined threads.
void LXRuntime::JoinExited(LXGlobals* g)
{
    if (!kTryJoinIsSeen)
        return;
    // Walking by the address of the link lets a record be cut out without keeping track of the
    // previous one. Any result other than EBUSY drops the record.
    for (LXJoinRecord** link = &g->joinList; *link;) {
        LXJoinRecord* r = *link;
        if (pthread_tryjoin_np(r->handle, nullptr) == EBUSY) {
            link = &r->next;
            continue;
        }
        *link = r->next;
        std::free(r);
    }
}

// Threads that finished since the main thread's last pass are joined when the process exits. The lock is
// only tried for a while: a thread that holds it at exit must not keep the process from ending.
void LXRuntime::JoinFinishedAtExit()
{
    LXGlobals* g = G();
    if (!g)
        return;
    // Threads that are finishing get a moment to reach the join list.
    const LXTime deadline = LXCurrentTime() + 1000000000;
    // Times are in nanoseconds, so this polls about every millisecond for one second. After that
    // it joins whatever is on the list if it gets the lock, and gives up without joining if it
    // does not.
    for (;;) {
        if (g->lock.TryLock()) {
            if (g->finishing == 0 || LXCurrentTime() > deadline)
                break;
            g->lock.Unlock();
        } else if (LXCurrentTime() > deadline) {
            return;
        }
        LXLowSleepUntil(LXCurrentTime() + 1000000);
    }
    JoinFinished(g);
    g->lock.Unlock();
}

// Takes the record out of every thread set (telling their listeners when notify is set), then out of the
// thread table.
void LXRuntime::Unlist(LXGlobals* g, LXThread* t, bool notify)
{
    // The caller holds the global lock. The sets are walked as a ring that starts at allThreads,
    // and the next set is fetched before Remove may call a listener.
    if (LXThreadSet* all = g->allThreads) {
        LXThreadSet* s = all;
        do {
            LXThreadSet* next = s->mNextSet;
            s->Remove(t->mID, notify);
            s = next;
        } while (s && s != all);
    }
    LXThread** link = &g->table[t->mID % kLXThreadTableBuckets];
    // A record that is not in its bucket leaves the chain as it is.
    while (*link && *link != t)
        link = &(*link)->mNextInBucket;
    if (*link)
        *link = t->mNextInBucket;
}

void LXRuntime::Done(LXGlobals* g, LXThread* t)
{
    // Runs on the finishing thread with the lock held. Everything that could still lead another
    // thread to the record is undone before the last Unlock, and the record is deleted after it.
    t->mState = kLXThreadDone;
    Unlist(g, t, true);
    // Stop looks at its own mStopping before touching the target again, so clearing it here tells
    // the stopper that the record is gone. The posted request wakes the stopper from its sleep.
    if (LXThread* stopper = t->mStopper) {
        stopper->mStopping = nullptr;
        t->mStopper = nullptr;
        stopper->PostRequest(kLXThreadRunning, 0, 0);
    }
    // Called before this thread's own record goes on the list, so the thread never tries to join
    // itself.
    JoinExited(g);
    if (auto* r = static_cast<LXJoinRecord*>(std::malloc(sizeof(LXJoinRecord)))) {
        r->handle = t->mHandle;
        r->next = g->joinList;
        g->joinList = r;
    }
    // Lowered under the same hold that listed the record, so an exiting process that sees 0 finds
    // each recorded thread on the list.
    if (g->finishing > 0)
        --g->finishing;
    LXRemoveMainThreadItemsPostedBy(t);
    // Copied while the lock is held, so that the globals are not needed after the last Unlock.
    const pthread_key_t key = g->key;
    // From the last Unlock on, this thread must not take the global lock again: another thread may
    // be holding it while joining this one.
    while (HeldCount(g) > 0)
        g->lock.Unlock();
    // From here LXGetCurrentThread gives null on this thread, instead of a pointer to the deleted
    // record.
    pthread_setspecific(key, nullptr);
    delete t;
}

void LXRuntime::Finish(LXThread* t)
{
    LXGlobals* g = G();
    if (!g) {
        delete t->mRunner;
        delete t;
        return;
    }
    // The main thread has no Done pass of its own, and with more than one hold the lock could not
    // be fully released for the runner's destructor.
    if (t->mMainThread || HeldCount(g) > 1)
        return;
    LXThreadRunner* runner = t->mRunner;
    if (HeldCount(g) == 0)
        g->lock.Lock();
    // Raised before the lock is dropped, so that JoinFinishedAtExit waits for this thread while
    // the runner is being deleted.
    ++g->finishing;
    g->lock.Unlock();
    try {
        // Deleted without the lock and while the thread is still registered, so the runner's
        // destructor can still make LX calls. An exception from it is swallowed so that the Done
        // pass takes place.
        delete runner;
    } catch (...) {
    }
    g->lock.Lock();
    t->mRunner = nullptr;
    t->mStopPending = false;
    (void)Pass(t, kLXThreadDone, nullptr, 0, kLXDeadlineForever, nullptr, true);
}

void* LXRuntime::Entry(LXThread* t)
{
    DarwinRegisterCurrentThread();
    LXGlobals* g = G();
    if (!g) {
        Finish(t);
        return nullptr;
    }
    // Needed before the first pass, which finds the current thread through this key when it asks
    // LXIsUnwinding.
    pthread_setspecific(g->key, t);
    g->lock.Lock();
    // The thread stores its own handle, since the creator keeps the one from pthread_create in a
    // local variable only.
    t->mHandle = pthread_self();
    // This is the high end of the stack; IsOnStack subtracts the size to get the low end.
    t->mStackAddress = static_cast<char*>(pthread_get_stackaddr_np(t->mHandle));
    t->mStackSize = pthread_get_stacksize_np(t->mHandle);
    int priority = 0;
    // The priority the thread starts with becomes its maximum, so GetPriority first reports 100
    // percent.
    if (LXGetThreadPriority(t->mHandle, &priority) == 0)
        t->mCurrentPriority = t->mMaximumPriority = priority;
    bool run = true;
    try {
        (void)Pass(t, 0, nullptr, 0, kLXDeadlineForever, nullptr, false);
    } catch (...) {
        run = false;   // stopped before it was started; the pass released the lock
    }
    if (run) {
        // The body runs without the global lock. A stop thrown by one of its passes unwinds Run
        // and ends in the catch below, after which Finish takes over.
        g->lock.Unlock();
        t->mLastStart = LXCurrentTime();
        try {
            t->mRunner->Run();
        } catch (...) {
        }
    }
    Finish(t);
    return nullptr;
}

void* LXThreadEntry(void* thread) { return LXRuntime::Entry(static_cast<LXThread*>(thread)); }

int LXSchedule(LXThread* thread, int request, LXThread* handOff, int group, LXTime deadline,
               pthread_cond_t* condition, bool noThrow)
{
    return LXRuntime::Pass(thread, request, handOff, group, deadline, condition, noThrow);
}

// ---- Records ----

LXThread::LXThread(bool mainThread)
{
    LXConditionInit(&mCondition);
    mMainThread = mainThread;
}

LXThread::LXThread(LXThreadRunner* runner) : mRunner(runner)
{
    LXConditionInit(&mCondition);
    LXGlobals* g = G();
    if (!g)
        return;
    // The record is in the table and the sets before the pthread exists, so its ID can already be
    // looked up when the thread first runs.
    g->lock.Lock();
    LXRuntime::JoinExited(g);
    // An ID that is still in use is skipped: if 57 belongs to a live thread, the loop goes on with
    // 58.
    do {
        mID = g->nextID;
        int32_t next = (g->nextID + 1) & 0x7FFFFFFF;
        g->nextID = next < 10 ? 10 : next;
    } while (LXRuntime::Find(g, mID));
    mNextInBucket = g->table[mID % kLXThreadTableBuckets];
    g->table[mID % kLXThreadTableBuckets] = this;
    // Null during start-up, between LXInitThreads and the creation of the set in LXInitialize.
    if (g->allThreads)
        g->allThreads->Add(mID);
    g->lock.Unlock();
    pthread_t handle{};
    // Once creation succeeds the record belongs to the new thread, which deletes it in Done.
    // Nothing below touches a member on that path.
    if (pthread_create(&handle, nullptr, LXThreadEntry, this) != 0) {
        // The thread never runs: take the record out of the table and the sets so that nothing waits on it.
        g->lock.Lock();
        LXRuntime::Unlist(g, this, false);
        mState = kLXThreadDone;
        g->lock.Unlock();
        std::fprintf(stderr, "LXThread: cannot create the thread of TID%d\n", int(mID));
    }
}

LXThread::~LXThread() { LXConditionDestroy(&mCondition); }

int LXThread::GetState() const { return ReadLocked(mState); }
int LXThread::GetGroup() const { return ReadLocked(mGroup); }
int LXThread::GetExitCode() const { return ReadLocked(mExitCode); }
void LXThread::SetExitCode(int code) { WriteLocked(mExitCode, int32_t(code)); }
int LXThread::GetWeight() const { return ReadLocked(mWeight); }
void LXThread::SetWeight(int weight) { WriteLocked(mWeight, int32_t(weight)); }
pthread_t LXThread::GetHandle() const { return ReadLocked(mHandle); }

bool LXThread::IsOnStack(const void* p) const
{
    const char* c = static_cast<const char*>(p);
    // The low end is included and the high end is not: with an address of 0x8000 and a size of
    // 0x2000, the range is 0x6000 to 0x7FFF. Before the thread has recorded its stack the answer
    // is false.
    return mStackAddress && c >= mStackAddress - mStackSize && c < mStackAddress;
}

void LXThread::GetDumpInfo(LXThreadDumpInfo& info) const
{
    // Takes no lock itself, so the fields are sure to belong to one moment only when the caller
    // holds the global lock.
    info.id = mID;
    info.object = this;
    info.handle = mHandle;
    info.state = mState;
    info.group = mGroup;
    info.nominalGroup = mNominalGroup;
    info.lockedGroup = mLockedGroup;
    info.groupStackDepth = mGroupStackDepth;
    for (int i = 0; i < 64; ++i)
        info.groupStack[i] = mGroupStack[i];
    info.ioLevel = mIOLevel;
    info.exitCode = mExitCode;
    info.stopPending = mStopPending;
    info.stopThrown = mStopThrown;
    info.highPriority = mHighPriority;
    info.outstandingExceptions = mExceptionCount;
    info.priority = mCurrentPriority;
    info.schedulerPasses = mSchedulerPasses;
    info.transitions = mTransitions;
}

// ---- Requests and operations ----

int LXThread::PostRequest(int state, int group, LXTime deadline)
{
    LXGlobals* g = G();
    if (!g)
        return 0;
    g->lock.Lock();
    // There is one slot, so a newer request replaces an older one that was not yet taken. State 0
    // leaves the slot alone and posts only the group.
    if (state != 0) {
        // Sleeping and stopped threads wait on their own condition, while a primitive wait uses a
        // shared one and is signalled by handle. A thread in any other state finds the request at
        // its next pass.
        if ((mState == kLXThreadStopped || mState == kLXThreadSleeping) && state != kLXThreadStopped)
            LXConditionSignal(&mCondition);
        else if (mState == kLXThreadPrimWait && mWaitCondition)
            (void)LXSignalThread(mWaitCondition, mHandle);
        mPending.state = state;
        mPending.deadline = deadline;
        mPending.condition = nullptr;
    }
    if (group != 0)
        mPending.group = group;
    g->lock.Unlock();
    return 0;
}

int LXThread::Start()
{
    // The calling thread is already running, so starting it is an error.
    if (LXGetCurrentThread() == this)
        return threadBadAppContextErr;
    return PostRequest(kLXThreadRunning, 0, 0);
}

// A pass for the calling thread under the lock rule: -619 when the caller holds the lock more than once.
int LXRuntime::PassUnderLockRule(LXThread* t, int request, LXThread* handOff, int group, LXTime deadline)
{
    LXGlobals* g = G();
    if (!EnterLockRule(g))
        return threadBadAppContextErr;
    const int r = Pass(t, request, handOff, group, deadline, nullptr, false);
    // When the pass throws a stop this line is skipped, and the pass has released the lock itself.
    g->lock.Unlock();
    return r;
}

int LXThread::Suspend(LXThread* handOff)
{
    LXGlobals* g = G();
    if (!g)
        return 0;
    // For another thread this only posts the request: the call returns before the target has
    // stopped, which happens in the target's next pass. The calling thread instead blocks in its
    // own pass until someone posts to it.
    if (LXGetCurrentThread() != this || mState == kLXThreadWaiting)
        return PostRequest(kLXThreadStopped, 0, 0);
    return LXRuntime::PassUnderLockRule(this, kLXThreadStopped, handOff, 0, kLXDeadlineForever);
}

int LXThread::SleepUntil(LXTime deadline, LXThread* handOff)
{
    LXGlobals* g = G();
    if (!g)
        return 0;
    if (LXGetCurrentThread() != this) {
        // The check and the post happen under one hold, so the target cannot leave the Waiting
        // state in between. PostRequest takes the lock a second time, which the recursive lock
        // allows.
        LXLockGlobal();
        const bool waiting = mState == kLXThreadWaiting;
        if (!waiting)
            PostRequest(kLXThreadSleeping, 0, deadline);
        LXUnlockGlobal();
        return waiting ? int(threadBadAppContextErr) : 0;
    }
    if (mState == kLXThreadWaiting)
        return threadBadAppContextErr;
    return LXRuntime::PassUnderLockRule(this, kLXThreadSleeping, handOff, 0, deadline);
}

int LXThread::Yield(LXThread* handOff)
{
    LXGlobals* g = G();
    // A pass may wait and so let go of the lock. A caller that holds it would lose its protection
    // in the middle of its work, so the yield is skipped.
    if (!g || LXGetCurrentThread() != this || HeldCount(g) > 0)
        return 0;
    g->lock.Lock();
    (void)LXRuntime::Pass(this, 0, handOff, 0, kLXDeadlineForever, nullptr, false);
    g->lock.Unlock();
    return 0;
}

int LXThread::Stop(int exitCode, bool wait)
{
    LXGlobals* g = G();
    LXThread* me = LXGetCurrentThread();
    if (!g || !me)
        return threadBadAppContextErr;
    if (!EnterLockRule(g))
        return threadBadAppContextErr;
    if (me == this) {
        // The pass normally throws the stop. The -1 below is reached when the caller was already
        // unwinding, where a pass does not throw.
        mExitCode = exitCode;
        mStopPending = true;
        (void)LXRuntime::Pass(me, 0, nullptr, 0, kLXDeadlineForever, nullptr, false);
        g->lock.Unlock();
        return -1;
    }
    // mStopper and mStopping form a one-to-one link, so a target with a stopper, or a caller
    // already stopping another thread, is refused.
    if (mState == kLXThreadDone || mStopper || me->mStopping) {
        g->lock.Unlock();
        return threadBadAppContextErr;
    }
    // Once the stop has been thrown, the exit code stays as it was and no second stop is raised;
    // the caller may still wait for the end.
    if (!mStopThrown) {
        mExitCode = exitCode;
        mStopPending = true;
    }
    mStopper = me;
    me->mStopping = this;
    // Wakes a sleeping, stopped or waiting target so that it reaches a pass, where the stop is
    // thrown.
    PostRequest(kLXThreadRunning, 0, 0);
    LXTime deadline = wait ? kLXDeadlineForever : kLXDeadlineImmediate;
    for (;;) {
        // A target inside a blocking call reaches no pass, so its runner is told to interrupt it.
        // The caller then sleeps for up to 50 ms and looks again, which repeats the interrupt for
        // as long as the call goes on.
        if (mState == kLXThreadRunning && mIOLevel > 0) {
            if (mRunner)
                mRunner->Interrupt();
            deadline = LXCurrentTime() + 50000000;
        }
        // Both passes are of the kind that does not throw: a stop aimed at the caller would
        // otherwise leave the link between the two threads standing.
        if (deadline == kLXDeadlineImmediate)
            (void)LXRuntime::Pass(me, 0, nullptr, 0, kLXDeadlineForever, nullptr, true);
        else
            (void)LXRuntime::Pass(me, kLXThreadSleeping, nullptr, 0, deadline, nullptr, true);
        // Must be tested before any member is read again: a null mStopping means that the target
        // went through Done and its record is gone.
        if (!me->mStopping) {
            g->lock.Unlock();
            return 0;
        }
        if (wait) {
            // The long sleep ends when Done posts Running to this thread. If the target is in a
            // blocking call again, the top of the loop shortens it to 50 ms.
            deadline = kLXDeadlineForever;
            continue;
        }
        if (mState == kLXThreadRunning && mIOLevel > 0) {
            deadline = kLXDeadlineImmediate;
            continue;
        }
        // Without waiting, the target may still be running; undoing the link keeps its Done from
        // posting to this thread later.
        mStopper = nullptr;
        me->mStopping = nullptr;
        g->lock.Unlock();
        return 0;
    }
}

int LXRuntime::PushGroupSelf(LXGlobals* g, LXThread* t, int group, bool noThrow)
{
    // The caller has checked that the stack has room. The stack holds nominal groups: while a
    // group is locked the nominal one still changes, but the pass is given 0 and the thread stays
    // where it is.
    t->mGroupStack[t->mGroupStackDepth++] = uint8_t(t->mNominalGroup);
    t->mNominalGroup = group;
    (void)g;
    return Pass(t, 0, nullptr, t->mLockedGroup ? 0 : group, kLXDeadlineForever, nullptr, noThrow);
}

int LXRuntime::PopGroupSelf(LXGlobals* g, LXThread* t, bool noThrow)
{
    (void)g;
    t->mNominalGroup = t->mGroupStack[--t->mGroupStackDepth];
    if (!noThrow && LXIsUnwinding()) {
        // Moved at the next pass that is not unwinding.
        if (!t->mLockedGroup)
            t->mPending.group = t->mNominalGroup;
        return 0;
    }
    return Pass(t, 0, nullptr, t->mLockedGroup ? 0 : t->mNominalGroup, kLXDeadlineForever, nullptr, noThrow);
}

// The group stack of another (or a Waiting) thread: pushes the group `push`, or pops with 0, and posts
// the new nominal group unless a group is locked. -619 for a full or an empty stack.
int LXRuntime::StepGroupStackOf(LXGlobals* g, LXThread* t, int push)
{
    g->lock.Lock();
    const bool room = push ? t->mGroupStackDepth < 64 : t->mGroupStackDepth > 0;
    if (room) {
        if (push) {
            t->mGroupStack[t->mGroupStackDepth++] = uint8_t(t->mNominalGroup);
            t->mNominalGroup = push;
        } else {
            t->mNominalGroup = t->mGroupStack[--t->mGroupStackDepth];
        }
        // The target moves at its own next pass. With a locked group only the nominal group
        // changes, and UnlockGroup applies it later.
        if (!t->mLockedGroup)
            t->PostRequest(0, t->mNominalGroup, 0);
    }
    g->lock.Unlock();
    return room ? 0 : int(threadBadAppContextErr);
}

int LXThread::PushGroup(int group)
{
    LXGlobals* g = G();
    if (!g)
        return 0;
    // The main thread may push group 2 only, as its group changes to 1 solely through lending.
    if ((group != 1 && group != 2) || (mMainThread && group != 2))
        return threadBadAppContextErr;
    if (LXGetCurrentThread() != this || mState == kLXThreadWaiting)
        return LXRuntime::StepGroupStackOf(g, this, group);
    // Tested before the stack is touched, so a refused push needs no matching pop. EnterLockRule
    // cannot fail after this.
    if (HeldCount(g) > 1 || mGroupStackDepth >= 64)
        return threadBadAppContextErr;
    EnterLockRule(g);
    int r = LXRuntime::PushGroupSelf(g, this, group, false);
    g->lock.Unlock();
    return r;
}

int LXThread::PopGroup()
{
    LXGlobals* g = G();
    if (!g)
        return 0;
    if (LXGetCurrentThread() != this || mState == kLXThreadWaiting)
        return LXRuntime::StepGroupStackOf(g, this, 0);
    if (mGroupStackDepth <= 0)
        return threadBadAppContextErr;
    if (HeldCount(g) > 1) {
        // No pass is possible with more than one hold, but a pop made by a destructor during
        // unwinding must still balance its push. The entry is taken off and the move left for a
        // later pass, though the result is still the error.
        if (!LXIsUnwinding())
            return threadBadAppContextErr;
        mNominalGroup = mGroupStack[--mGroupStackDepth];
        if (!mLockedGroup)
            mPending.group = mNominalGroup;
        return threadBadAppContextErr;
    }
    EnterLockRule(g);
    int r = LXRuntime::PopGroupSelf(g, this, false);
    g->lock.Unlock();
    return r;
}

void LXThread::LockGroup()
{
    LXLockGlobal();
    // Locking does not nest: a second call changes nothing, and one UnlockGroup undoes any number
    // of them.
    if (!mLockedGroup)
        mLockedGroup = mNominalGroup;
    LXUnlockGlobal();
}

int LXThread::UnlockGroup()
{
    LXGlobals* g = G();
    if (!g)
        return 0;
    if (LXGetCurrentThread() != this || mState == kLXThreadWaiting) {
        g->lock.Lock();
        mLockedGroup = 0;
        PostRequest(0, mNominalGroup, 0);
        g->lock.Unlock();
        return 0;
    }
    if (!EnterLockRule(g))
        return threadBadAppContextErr;
    // Pushes and pops made while locked changed only the nominal group, so the pass now moves the
    // thread to it.
    mLockedGroup = 0;
    int r = LXRuntime::Pass(this, 0, nullptr, mNominalGroup, kLXDeadlineForever, nullptr, false);
    g->lock.Unlock();
    return r;
}

// A stop point around the change of I/O level: entering counts the call after the pass, leaving before it.
void LXRuntime::StepIO(LXThread* t, bool enter)
{
    LXGlobals* g = G();
    if (!g || LXGetCurrentThread() != t)
        return;
    // A caller that already holds the lock gets the level change without the pass, since a pass
    // could release the lock.
    const bool held = HeldCount(g) > 0;
    g->lock.Lock();
    // The order matters when the pass throws a stop. On leaving, the level has already been
    // lowered; on entering, it has not yet been raised. Either way it stays balanced.
    if (!enter && t->mIOLevel > 0)
        --t->mIOLevel;
    if (!held)
        (void)Pass(t, 0, nullptr, 0, kLXDeadlineForever, nullptr, false);
    if (enter)
        ++t->mIOLevel;
    g->lock.Unlock();
}

void LXThread::EnterIO() { LXRuntime::StepIO(this, true); }
void LXThread::LeaveIO() { LXRuntime::StepIO(this, false); }

// Exception mode runs its passes at whatever depth the caller holds the lock and never throws: it is entered
// from LException's constructor and left from its destructor.
void LXRuntime::EnterExceptionModeLocked(LXThread* t)
{
    LXGlobals* g = G();
    // Trace for a thread in group 1 with an empty stack: the push saves 1, makes 2 nominal and
    // enters group 2, the lock pins 2, and the pop restores 1 as nominal. The thread runs in group
    // 2 with its stack as before. A group that was locked earlier stays locked and is not left.
    t->mExceptionMode = true;
    if (t->mGroupStackDepth < 64)
        (void)PushGroupSelf(g, t, 2, true);
    if (!t->mLockedGroup)
        t->mLockedGroup = t->mNominalGroup;
    if (t->mGroupStackDepth > 0)
        t->mNominalGroup = t->mGroupStack[--t->mGroupStackDepth];
}

void LXRuntime::LeaveExceptionModeLocked(LXThread* t)
{
    // Cleared before the pass so that the pass no longer counts as unwinding and takes posted
    // requests again. The thread moves to its nominal group, 1 in the trace above.
    t->mExceptionMode = false;
    t->mLockedGroup = 0;
    (void)Pass(t, 0, nullptr, t->mNominalGroup, kLXDeadlineForever, nullptr, true);
}

// The public forms: for the calling thread only, and only as a change of mode (else -619).
int LXRuntime::SwitchExceptionMode(LXThread* t, bool enter)
{
    LXGlobals* g = G();
    if (!g || LXGetCurrentThread() != t || t->mExceptionMode == enter)
        return threadBadAppContextErr;
    g->lock.Lock();
    if (enter)
        EnterExceptionModeLocked(t);
    else
        LeaveExceptionModeLocked(t);
    g->lock.Unlock();
    return 0;
}

int LXThread::EnterExceptionMode() { return LXRuntime::SwitchExceptionMode(this, true); }
int LXThread::LeaveExceptionMode() { return LXRuntime::SwitchExceptionMode(this, false); }

int LXThread::ClearStop()
{
    if (LXGetCurrentThread() != this)
        return threadBadAppContextErr;
    LXLockGlobal();
    // Lets a thread that caught its own stop carry on, and be stopped again later. The result
    // comes from LeaveExceptionMode, so a thread that is not in that mode gets the error even
    // though the stop fields were reset.
    mStopThrown = false;
    mStopPending = false;
    mExitCode = 0;
    LXUnlockGlobal();
    return LeaveExceptionMode();
}

// ---- Priority ----

LXThreadPriority LXThread::GetPriority() const
{
    LXLockGlobal();
    LXThreadPriority p{true, 100};
    if (!mHighPriority) {
        const int maximum = mMaximumPriority > 0 ? mMaximumPriority : 1;
        // Rounds up: with 16 out of 31 this is (1600 - 1) / 31 + 1 = 52. High priority is reported
        // as 100 without a calculation.
        int percent = ((mCurrentPriority * 100) - 1) / maximum + 1;
        p = {false, percent < 1 ? 1 : percent > 100 ? 100 : percent};
    }
    LXUnlockGlobal();
    return p;
}

int LXThread::SetHighPriority(bool high)
{
    if (LXGetCurrentThread() != this || mMainThread)
        return threadBadAppContextErr;
    if (high == mHighPriority)
        return 0;
    // The policy is set on the calling thread's port, which is why the function refuses to act for
    // another thread.
    const thread_act_t port = pthread_mach_thread_np(pthread_self());
    kern_return_t kr;
    if (high) {
        uint32_t busFrequency = 0;
        size_t size = sizeof busFrequency;
        int mib[2] = {CTL_HW, HW_BUS_FREQ};
        // A failed or zero reading falls back to the default, so the policy fields derived from it
        // do not become 0.
        if (sysctl(mib, 2, &busFrequency, &size, nullptr, 0) != 0 || busFrequency == 0)
            busFrequency = uint32_t(KINOPORT_DEFAULT_BUS_FREQUENCY);
        thread_time_constraint_policy policy{busFrequency / 10100, busFrequency / 10000, busFrequency / 5000, 1};
        kr = thread_policy_set(port, THREAD_TIME_CONSTRAINT_POLICY, reinterpret_cast<thread_policy_t>(&policy),
                               THREAD_TIME_CONSTRAINT_POLICY_COUNT);
    } else {
        // Back to the normal class: on this platform that is the time-sharing policy.
        thread_extended_policy policy{1};
        kr = thread_policy_set(port, THREAD_EXTENDED_POLICY, reinterpret_cast<thread_policy_t>(&policy),
                               THREAD_EXTENDED_POLICY_COUNT);
    }
    // The flag follows only a change that took effect; otherwise the kernel's error code is
    // returned and the flag stays.
    if (kr == KERN_SUCCESS) {
        LXLockGlobal();
        mHighPriority = high;
        LXUnlockGlobal();
    }
    return kr;
}

int LXThread::SetPriority(LXThreadPriority priority)
{
    if (LXGetCurrentThread() != this || mMainThread)
        return threadBadAppContextErr;
    const LXThreadPriority present = GetPriority();
    if ((priority.high && present.high) || (!priority.high && !present.high && priority.percent == present.percent))
        return 0;
    int rc = 0;
    LXLockGlobal();
    if (priority.high) {
        // The ordinary priority is raised to the maximum first, and high priority is requested
        // only if that worked.
        if (mCurrentPriority != mMaximumPriority) {
            rc = LXSetThreadPriority(mHandle, mMaximumPriority);
            if (rc == 0)
                mCurrentPriority = mMaximumPriority;
        }
        if (rc == 0)
            rc = SetHighPriority(true);
    } else {
        // High priority is dropped before the ordinary priority is set; if that fails, the
        // ordinary priority is left alone.
        if (mHighPriority)
            rc = SetHighPriority(false);
        if (rc == 0) {
            // Rounds up: a maximum of 31 at 50 percent gives (1550 - 1) / 100 + 1 = 16. The limits
            // below keep the result between 1 and the maximum, whatever percentage is passed.
            int p = (mMaximumPriority * priority.percent - 1) / 100 + 1;
            if (p > mMaximumPriority)
                p = mMaximumPriority;
            if (p < 1)
                p = 1;
            if (p != mCurrentPriority) {
                rc = LXSetThreadPriority(mHandle, p);
                if (rc == 0)
                    mCurrentPriority = p;
            }
        }
    }
    LXUnlockGlobal();
    return rc;
}

int LXHighPriorityPause(LXThread* thread)
{
    LXGlobals* g = G();
    if (!g || !thread || !thread->GetPriority().high)
        return 0;
    // The calling thread sleeps for 5 ms with all its holds released. This is a plain sleep
    // without a pass, so the thread keeps its group.
    WithoutGlobalLock(g, [] { LXLowSleepUntil(LXCurrentTime() + 5000000); });
    return 0;
}

// ---- Global state ----

void LXInitThreads()
{
    LXGlobals* g = new LXGlobals;
    pthread_key_create(&g->key, nullptr);
    for (int i = 0; i < 3; ++i) {
        LXConditionInit(&g->groups[i].condition);
        g->groups[i].index = i;
    }
    DarwinRegisterCurrentThread();
    LXThread* main = LXRuntime::MakeMain();
    // The main thread does not go through Entry, so its record is filled in by hand as that of a
    // thread already running in group 2.
    main->mHandle = pthread_self();
    main->mState = kLXThreadRunning;
    main->mGroup = main->mNominalGroup = 2;
    main->mPending.state = 0;
    main->mPending.group = 0;
    main->mPending.deadline = kLXDeadlineForever;
    main->mID = 1;
    main->mStackAddress = static_cast<char*>(pthread_get_stackaddr_np(main->mHandle));
    main->mStackSize = pthread_get_stacksize_np(main->mHandle);
    int priority = 0;
    if (LXGetThreadPriority(main->mHandle, &priority) == 0)
        main->mCurrentPriority = main->mMaximumPriority = priority;
    main->mLastStart = LXCurrentTime();
    // Other threads that want group 2 now wait until the main thread gives it up in a pass or
    // lends it.
    g->groups[2].busy = true;   // the main thread runs in group 2
    g->mainThread = main;
    g->table[1] = main;
    pthread_setspecific(g->key, main);
    // Stored last: from here on other code can reach the globals, so the main record, the key and
    // the conditions must be complete.
    sGlobals.store(g, std::memory_order_release);
    std::set_terminate(LXFatalErrorHandler);
    // The handler outlives LXTerminate, so a later initialization must not register it again.
    static bool sExitHandlerInstalled = false;
    if (!sExitHandlerInstalled) {
        sExitHandlerInstalled = true;
        std::atexit(LXRuntime::JoinFinishedAtExit);
    }
}

int LXInitialize()
{
    // A repeated call succeeds without doing anything.
    if (G())
        return 0;
    try {
        LXInitThreads();
        LXGlobals* g = G();
        g->lock.Lock();
        g->allThreads = new LXThreadSet(2048);
        g->allThreads->Add(1);
        g->lock.Unlock();
        return 0;
    } catch (const std::bad_alloc&) {
        // A failed start is undone, so that a later call can try again; the exception becomes an
        // error code.
        LXTerminate();
        return memFullErr;
    } catch (const LException& e) {
        LXTerminate();
        return e.GetCode();
    } catch (...) {
        LXTerminate();
        return paramErr;
    }
}

void LXJoinFinishedThreads() { LXRuntime::JoinFinishedAtExit(); }

int LXThreadsAwaitingJoin()
{
    LXGlobals* g = G();
    if (!g)
        return 0;
    g->lock.Lock();
    int n = 0;
    for (LXJoinRecord* r = g->joinList; r; r = r->next)
        ++n;
    g->lock.Unlock();
    return n;
}

int LXTerminate()
{
    LXGlobals* g = G();
    if (!g)
        return 0;
    // Cleared first, so that calls from now on find no globals. Nothing here waits for other
    // threads, so none may still be using the globals when this is called.
    sGlobals.store(nullptr, std::memory_order_release);
    pthread_setspecific(g->key, nullptr);
    delete g->mainThread;
    for (int i = 0; i < 3; ++i)
        LXConditionDestroy(&g->groups[i].condition);
    pthread_key_delete(g->key);
    delete g;
    return 0;
}

void LXLockGlobal()
{
    if (LXGlobals* g = G())
        g->lock.Lock();
}

void LXUnlockGlobal()
{
    if (LXGlobals* g = G())
        (void)g->lock.Unlock();
}

int LXGlobalLockDepth()
{
    LXGlobals* g = G();
    // Without globals the result is an error code, not a depth.
    return g ? g->lock.GetLockCount() : int(paramErr);
}

bool LXEnterLockRule()
{
    LXGlobals* g = G();
    return g && EnterLockRule(g);
}

LXThread* LXGetCurrentThread()
{
    LXGlobals* g = G();
    // Also null on a thread that LX did not create, and on an LX thread after Done cleared the
    // key.
    return g ? static_cast<LXThread*>(pthread_getspecific(g->key)) : nullptr;
}

LXThread* LXGetMainThread()
{
    LXGlobals* g = G();
    return g ? g->mainThread : nullptr;
}

bool LXIsMainThread()
{
    LXGlobals* g = G();
    // Without globals any caller counts as the main thread.
    return !g || LXGetCurrentThread() == g->mainThread;
}

int LXGetCurrentThreadID()
{
    LXThread* t = LXGetCurrentThread();
    return t ? t->GetID() : 0;
}

LXThread* LXFindThread(int id)
{
    LXGlobals* g = G();
    // Zero and negative IDs are refused, which keeps the bucket index from going negative. The
    // lock is dropped before returning, so a caller that wants to use the record should hold the
    // global lock around both the lookup and the use: a thread cannot finish without taking it.
    if (!g || id <= 0)
        return nullptr;
    g->lock.Lock();
    LXThread* t = LXRuntime::Find(g, id);
    g->lock.Unlock();
    return t;
}

LXThreadSet* LXGetAllThreads()
{
    LXGlobals* g = G();
    return g ? g->allThreads : nullptr;
}

bool LXIsUnwinding()
{
    // Two signs are combined. The C++ count drops to 0 when a handler is entered, while
    // mExceptionMode stays set until LeaveExceptionMode, so code in a catch block can still count
    // as unwinding.
    if (std::uncaught_exceptions() > 0)
        return true;
    LXThread* t = LXGetCurrentThread();
    return t && t->mExceptionMode;
}

int LXIsOnCurrentStack(const void* p)
{
    LXThread* t = LXGetCurrentThread();
    // 1 for yes, 0 for no, and -1 when the caller is not an LX thread.
    return t ? (t->IsOnStack(p) ? 1 : 0) : -1;
}

LXThread* LXThreadTableBucket(int bucket)
{
    LXGlobals* g = G();
    return g && bucket >= 0 && bucket < kLXThreadTableBuckets ? g->table[bucket] : nullptr;
}

// ---- Operations on the calling thread ----

int LXSuspendCurrentThread()
{
    LXThread* t = LXGetCurrentThread();
    return t ? t->Suspend(nullptr) : 0;
}

void LXSleepUntil(LXTime deadline)
{
    // An LX thread sleeps through the scheduler, giving up its group and open to posted requests;
    // any other thread just sleeps.
    if (LXThread* t = LXGetCurrentThread())
        (void)t->SleepUntil(deadline, nullptr);
    else
        LXLowSleepUntil(deadline);
}

// Widened before multiplying: 5000 ms is 5,000,000,000 ns, which does not fit in 32 bits.
void LXSleepMilliseconds(uint32_t milliseconds) { LXSleepUntil(LXCurrentTime() + int64_t(milliseconds) * 1000000); }

int LXYieldTo(LXThread* handOff)
{
    if (!G())
        return -2;
    LXThread* t = LXGetCurrentThread();
    return t ? t->Yield(handOff) : -1;
}

int LXYield() { return LXYieldTo(nullptr); }

void LXCheckStop()
{
    LXGlobals* g = G();
    LXThread* t = LXGetCurrentThread();
    if (!g || !t)
        return;
    const int held = HeldCount(g);
    if (held == 0)
        g->lock.Lock();
    // Without a pending stop there is no pass, so unlike a yield this does not give up the group.
    if (t->mStopPending)
        (void)LXRuntime::Pass(t, 0, nullptr, 0, kLXDeadlineForever, nullptr, false);   // throws the stop
    // When the stop is thrown this is skipped, the pass having released the hold already.
    if (held == 0)
        g->lock.Unlock();
}

void LXLockCurrentGroup()
{
    if (LXThread* t = LXGetCurrentThread())
        t->LockGroup();
}

int LXUnlockCurrentGroup()
{
    LXThread* t = LXGetCurrentThread();
    return t ? t->UnlockGroup() : 0;
}

int LXPushFreeGroup()
{
    LXThread* t = LXGetCurrentThread();
    // Group 1 is not exclusive, so entering it does not wait.
    return t ? t->PushGroup(1) : 0;
}

int LXPushExclusiveGroup()
{
    LXThread* t = LXGetCurrentThread();
    // The pass waits here until group 2 is free and granted to this thread.
    return t ? t->PushGroup(2) : 0;
}

int LXPopGroup()
{
    LXThread* t = LXGetCurrentThread();
    return t ? t->PopGroup() : 0;
}

// The main thread's group is lent without a pass: no pending request is taken, nothing is thrown or drained.
// While lent the main thread stays Running in group 1, the one time its group is not 2.
bool LXRuntime::LendMainGroup(LXThread* t)
{
    LXGlobals* g = G();
    if (!g || !t || !t->mMainThread || HeldCount(g) != 0)
        return false;
    g->lock.Lock();
    // A locked group is never lent, and a group already lent is not lent twice.
    const bool lend = t->mState == kLXThreadRunning && t->mGroup == 2 && !t->mLockedGroup;
    if (lend) {
        ReleaseGroup(g, t, nullptr);
        t->mGroup = 1;
    }
    g->lock.Unlock();
    return lend;
}

void LXRuntime::RetakeMainGroup(LXThread* t)
{
    LXGlobals* g = G();
    if (!g || !t || !t->mMainThread)
        return;
    g->lock.Lock();
    // If the thread is already back in group 2, for example because a pass moved it, there is
    // nothing to retake.
    if (t->mGroup == 1) {
        t->mGroup = 2;
        // Blocked while it waits, as in a pass, so that another thread can hand the group to it.
        t->mState = kLXThreadBlocked;
        EnterGroup(g, t, 2);
        t->mState = kLXThreadRunning;
    }
    g->lock.Unlock();
}

bool LXLendMainGroup() { return LXRuntime::LendMainGroup(LXGetCurrentThread()); }

void LXRetakeMainGroup(bool lent)
{
    if (lent)
        LXRuntime::RetakeMainGroup(LXGetCurrentThread());
}

void LXRuntime::BeginBlockingCall(LXThread* t)
{
    if (t->mMainThread) {
        // The stop point (and the drain of main-thread work) comes first, still in group 2; only the
        // outermost call lends the group.
        t->EnterIO();
        // Level 1 means this is the outermost call; a nested one finds 2 and leaves the group as
        // it is.
        if (ReadLocked(t->mIOLevel) == 1)
            (void)LendMainGroup(t);
        return;
    }
    (void)t->PushGroup(1);
    // Group 2 is left before the level goes up, so other threads can use it during the blocking
    // call. EndBlockingCall undoes the two steps in reverse order.
    t->EnterIO();
}

int LXRuntime::EndBlockingCall(LXThread* t)
{
    if (t->mMainThread) {
        // Retaken while the level is still 1, before LeaveIO lowers it. The pass in LeaveIO can
        // throw a stop or run posted work, and both should happen in group 2.
        if (ReadLocked(t->mIOLevel) == 1)
            RetakeMainGroup(t);
        t->LeaveIO();
        return 0;
    }
    t->LeaveIO();
    return t->PopGroup();
}

void LXBeginBlockingCall()
{
    if (LXThread* t = LXGetCurrentThread())
        LXRuntime::BeginBlockingCall(t);
}

int LXEndBlockingCall()
{
    LXThread* t = LXGetCurrentThread();
    return t ? LXRuntime::EndBlockingCall(t) : 0;
}

void LXNoteExceptionRaised()
{
    LXGlobals* g = G();
    LXThread* t = LXGetCurrentThread();
    if (!g || !t)
        return;
    g->lock.Lock();
    // Only the first exception enters the mode; a second one raised while the first is alive just
    // raises the count. A thread that entered the mode by itself is not entered again.
    if (++t->mExceptionCount == 1 && !t->mExceptionMode)
        LXRuntime::EnterExceptionModeLocked(t);
    g->lock.Unlock();
}

void LXNoteExceptionHandled(int64_t)
{
    LXGlobals* g = G();
    LXThread* t = LXGetCurrentThread();
    if (!g || !t)
        return;
    g->lock.Lock();
    // The mode ends when the last counted exception is gone. The test for a positive count keeps
    // an unmatched call from taking it below zero.
    if (t->mExceptionCount > 0 && --t->mExceptionCount == 0 && t->mExceptionMode)
        LXRuntime::LeaveExceptionModeLocked(t);
    g->lock.Unlock();
}

// ---- LX condition waits ----

void LXWaitCondition(LXCondition& condition, LXTime deadline)
{
    LXGlobals* g = G();
    if (!g) {
        return;
    }
    // The caller holds the global lock. An LX thread gives up its group for the wait and has it
    // again on return, while any other thread waits directly on the condition. Either way the wait
    // may end early, so the caller must test what it is waiting for again.
    if (LXThread* t = LXGetCurrentThread()) {
        (void)LXRuntime::Pass(t, kLXThreadPrimWait, nullptr, 0, deadline, condition.Native(), false);
        // The pass turns an endless wait into Running while unwinding, so a caller looping on its
        // condition would spin with the lock held. One millisecond without the lock lets another
        // thread make the change it is waiting for.
        if (deadline == kLXDeadlineForever && LXIsUnwinding()) {
            // The pass did not block; let other threads at the lock before the caller looks again.
            WithoutGlobalLock(g, [] { LXLowSleepUntil(LXCurrentTime() + 1000000); });
        }
    } else
        (void)g->lock.WaitCondition(condition.Native(), deadline);
}
