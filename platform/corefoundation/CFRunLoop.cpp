// Run loops. One process-wide mutex guards every loop, timer, source and observer; each loop waits on its
// own condition. Callouts run with the mutex released, each item retained meanwhile.
#include "CFInternal.h"

#include <CoreFoundation/CFRunLoop.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace cf {
namespace {
// Runs event loops that fire timers, perform signalled sources and notify observers.
// CFRunLoopRunInMode makes passes over one mode: due timers, signalled sources, a test for ending,
// then a sleep on the loop's condition. The add and remove functions edit the mode's lists, where
// an entry holds one reference. The mutex returned here is not recursive, so code holding it must
// not call functions that take it, run callouts, or drop a last reference, as a destructor may
// call a context's release callback. That is why releases are gathered under the lock and
// performed after it.
std::mutex& Lock()
{
    static std::mutex m;
    return m;
}
}   // namespace
}   // namespace cf

struct __CFRunLoopTimer : cf::CFObject {
    __CFRunLoopTimer() : CFObject(cf::kTypeRunLoopTimer) {}
    // Gives back the info reference that CFRunLoopTimerCreate took through the context's retain
    // callback. Sources and observers pair the two callbacks in the same way.
    ~__CFRunLoopTimer() override
    {
        if (mContext.release)
            mContext.release(mContext.info);
    }
    CFAbsoluteTime mFireDate = 0;
    // Zero marks a one-shot timer.
    CFTimeInterval mInterval = 0;
    CFIndex mOrder = 0;
    CFRunLoopTimerCallBack mCallout = nullptr;
    CFRunLoopTimerContext mContext{};
    bool mValid = true;
    uint64_t mDateGeneration = 0;   // bumped by every new fire date, so a callout's own change is kept
    // Not retained. It is cleared when the timer leaves its last mode, is invalidated, or the loop
    // is destroyed.
    CFRunLoopRef mLoop = nullptr;   // the one loop it is in
};

struct __CFRunLoopSource : cf::CFObject {
    __CFRunLoopSource() : CFObject(cf::kTypeRunLoopSource) {}
    ~__CFRunLoopSource() override
    {
        if (mContext.release)
            mContext.release(mContext.info);
    }
    CFIndex mOrder = 0;
    CFRunLoopSourceContext mContext{};
    bool mValid = true;
    // Cleared when a pass collects the source, so several signals before that pass lead to a
    // single perform.
    bool mSignalled = false;
    // The loops that have it in at least one mode, not retained. CFRunLoopSourceInvalidate uses
    // this to find the entries, and a loop being destroyed takes itself out.
    std::vector<CFRunLoopRef> mLoops;
};

struct __CFRunLoopObserver : cf::CFObject {
    __CFRunLoopObserver() : CFObject(cf::kTypeRunLoopObserver) {}
    ~__CFRunLoopObserver() override
    {
        if (mContext.release)
            mContext.release(mContext.info);
    }
    CFOptionFlags mActivities = 0;
    bool mRepeats = true;
    CFIndex mOrder = 0;
    CFRunLoopObserverCallBack mCallout = nullptr;
    CFRunLoopObserverContext mContext{};
    bool mValid = true;
    std::vector<CFRunLoopRef> mLoops;
};

struct __CFRunLoop : cf::CFObject {
    __CFRunLoop() : CFObject(cf::kTypeRunLoop) {}
    ~__CFRunLoop() override;

    // A pointer in one of these lists owns a reference, so an item in two modes is retained twice,
    // and taking out an entry owes one release.
    struct Mode {
        std::vector<CFRunLoopTimerRef> timers;
        std::vector<CFRunLoopSourceRef> sources;
        std::vector<CFRunLoopObserverRef> observers;
        // Observers do not count: they only watch passes, so a mode with nothing else has no work
        // to wait for and a run in it finishes.
        bool Empty() const { return timers.empty() && sources.empty(); }
    };
    std::map<std::u16string, Mode> mModes;   // all guarded by the process-wide run-loop mutex
    std::vector<std::u16string> mRunning;    // the modes of the nested runs, innermost last
    std::condition_variable mCondition;
    // Stays set until a run consumes it, so a stop sent while the loop is idle ends its next run
    // at once.
    bool mStopped = false;
    // Asks for another pass without sleeping, and is cleared at the end of a pass.
    bool mWakeUp = false;
    bool mWaiting = false;
};

namespace cf {
namespace {

// Modes an add or remove names: the common modes are the default mode. A null mode (a constant read before
// it was initialised) also means the default mode.
std::u16string ModeName(CFStringRef mode)
{
    // As both names give one key, an item added for the common modes can be removed through the
    // default mode, and a run in some other mode does not see it.
    const std::u16string& m = Text(mode);
    return m == u"kCFRunLoopCommonModes" || m.empty() ? std::u16string(u"kCFRunLoopDefaultMode") : m;
}

template <class T> bool Contains(const std::vector<T>& v, T x) { return std::find(v.begin(), v.end(), x) != v.end(); }
// Taking out the first match is enough because the add functions refuse duplicates. True tells the
// caller that the list's reference is now its own to release.
template <class T> bool Erase(std::vector<T>& v, T x)
{
    auto it = std::find(v.begin(), v.end(), x);
    if (it == v.end())
        return false;
    v.erase(it);
    return true;
}

// Removes the timer from its loop; releases go to the caller's list, to run without the lock.
void DetachTimerLocked(CFRunLoopTimerRef t, std::vector<CFTypeRef>& releases)
{
    // A timer in two modes goes on the list twice, once for each entry's reference. With mLoop
    // already null, a second invalidation releases nothing.
    if (!t->mLoop)
        return;
    for (auto& [name, mode] : t->mLoop->mModes)
        if (Erase(mode.timers, t))
            releases.push_back(t);
    t->mLoop = nullptr;
}

void ReleaseAll(const std::vector<CFTypeRef>& items)
{
    for (CFTypeRef r : items)
        CFRelease(r);
}

// On Linux the main thread's thread id equals the process id.
bool IsMainThread() { return getpid() == pid_t(syscall(SYS_gettid)); }

CFRunLoopRef sMainLoop = nullptr;   // guarded by Lock(); never destroyed

// Its destructor runs at thread exit and drops the thread's reference; the loop lives on if
// something else retains it.
struct ThreadLoop {
    CFRunLoopRef loop = nullptr;
    ~ThreadLoop()
    {
        if (loop)
            CFRelease(loop);
    }
};
thread_local ThreadLoop tLoop;

// Must be called with the lock held, and returns with it held, but the lock is free during the
// callouts. Anything read from the mode beforehand may be stale, which is why the run loop looks
// the mode up again after a call.
void Notify(CFRunLoopRef rl, CFRunLoopActivity activity, const std::u16string& modeName,
            std::unique_lock<std::mutex>& lock)
{
    auto it = rl->mModes.find(modeName);
    if (it == rl->mModes.end() || it->second.observers.empty())
        return;
    std::vector<CFRunLoopObserverRef> due;
    // The observers are copied out and retained first, so a callout can add, remove or invalidate
    // observers without upsetting this iteration or freeing one still to be called.
    for (CFRunLoopObserverRef o : it->second.observers)
        if (o->mValid && (o->mActivities & activity)) {
            CFRetain(o);
            due.push_back(o);
        }
    std::stable_sort(due.begin(), due.end(), [](auto a, auto b) { return a->mOrder < b->mOrder; });
    lock.unlock();
    for (CFRunLoopObserverRef o : due) {
        if (o->mCallout)
            o->mCallout(o, activity, o->mContext.info);
        // Has to come before lock.lock(), since invalidating takes the same mutex.
        if (!o->mRepeats)
            CFRunLoopObserverInvalidate(o);
        CFRelease(o);
    }
    lock.lock();
}

}   // namespace
}   // namespace cf

using namespace cf;

__CFRunLoop::~__CFRunLoop()
{
    // Only a thread's loop that nobody else holds gets here: what it still contains goes with it.
    std::vector<CFTypeRef> releases;
    {
        std::lock_guard<std::mutex> lock(Lock());
        for (auto& [name, mode] : mModes) {
            for (CFRunLoopTimerRef t : mode.timers) {
                // A timer still held elsewhere is left without a loop, so it can be added to
                // another one.
                const_cast<__CFRunLoopTimer*>(t)->mLoop = nullptr;
                releases.push_back(t);
            }
            for (CFRunLoopSourceRef s : mode.sources) {
                Erase(s->mLoops, static_cast<CFRunLoopRef>(this));
                releases.push_back(s);
            }
            for (CFRunLoopObserverRef o : mode.observers) {
                Erase(o->mLoops, static_cast<CFRunLoopRef>(this));
                releases.push_back(o);
            }
        }
        mModes.clear();
    }
    ReleaseAll(releases);
}

CF_CONSTANT_STRING(kCFRunLoopDefaultMode, "kCFRunLoopDefaultMode");
CF_CONSTANT_STRING(kCFRunLoopCommonModes, "kCFRunLoopCommonModes");

CFTypeID CFRunLoopGetTypeID(void) { return kTypeRunLoop; }
CFTypeID CFRunLoopTimerGetTypeID(void) { return kTypeRunLoopTimer; }
CFTypeID CFRunLoopSourceGetTypeID(void) { return kTypeRunLoopSource; }
CFTypeID CFRunLoopObserverGetTypeID(void) { return kTypeRunLoopObserver; }

CFRunLoopRef CFRunLoopGetMain(void)
{
    std::lock_guard<std::mutex> lock(Lock());
    if (!sMainLoop) {
        // Made on first request, from whichever thread asks. Being immortal it outlives unbalanced
        // releases, and the main thread does not keep it in tLoop.
        sMainLoop = new __CFRunLoop;
        sMainLoop->MakeImmortal();
    }
    return sMainLoop;
}

CFRunLoopRef CFRunLoopGetCurrent(void)
{
    if (IsMainThread())
        return CFRunLoopGetMain();
    // No lock is needed to create it, because tLoop is seen by its own thread alone.
    if (!tLoop.loop)
        tLoop.loop = new __CFRunLoop;
    return tLoop.loop;
}

CFStringRef CFRunLoopCopyCurrentMode(CFRunLoopRef rl)
{
    std::lock_guard<std::mutex> lock(Lock());
    if (!rl || rl->mRunning.empty())
        return nullptr;
    return MakeString(rl->mRunning.back());
}

CFRunLoopRunResult CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled)
{
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    const std::u16string modeName = ModeName(mode);
    // A negative time counts as 0, which still allows one full pass before the time-out test. The
    // upper bound equals the value CFRunLoopRun passes.
    const CFAbsoluteTime deadline = CFAbsoluteTimeGetCurrent() + std::min(std::max(seconds, 0.0), 1.0e10);
    std::unique_lock<std::mutex> lock(Lock());
    if (rl->mStopped) {
        rl->mStopped = false;
        return kCFRunLoopRunStopped;
    }
    // The lookup creates the mode if it is new. This return comes before the entry notice, so
    // observers hear nothing of such a run.
    if (rl->mModes[modeName].Empty())
        return kCFRunLoopRunFinished;
    rl->mRunning.push_back(modeName);
    Notify(rl, kCFRunLoopEntry, modeName, lock);
    // Zero is none of the run results, so it serves as "keep going".
    CFRunLoopRunResult result = 0;
    while (result == 0) {
        // Timers that are due, earliest first.
        Notify(rl, kCFRunLoopBeforeTimers, modeName, lock);
        CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
        std::vector<std::pair<CFRunLoopTimerRef, uint64_t>> dueTimers;
        // The due timers are fixed before the first one fires, so a timer added by a callout waits
        // for the next pass. The generation is noted to show later whether the date was changed.
        for (CFRunLoopTimerRef t : rl->mModes[modeName].timers)
            if (t->mValid && t->mFireDate <= now) {
                CFRetain(t);
                dueTimers.emplace_back(t, t->mDateGeneration);
            }
        std::stable_sort(dueTimers.begin(), dueTimers.end(), [](const auto& a, const auto& b) {
            return a.first->mFireDate < b.first->mFireDate ||
                   (a.first->mFireDate == b.first->mFireDate && a.first->mOrder < b.first->mOrder);
        });
        for (auto& [t, generation] : dueTimers) {
            __CFRunLoopTimer* timer = const_cast<__CFRunLoopTimer*>(t);
            // The lock was free during earlier callouts of this pass, and one of them may have
            // invalidated this timer or taken it out of the loop.
            if (!timer->mValid || timer->mLoop != rl)
                continue;
            lock.unlock();
            if (timer->mCallout)
                timer->mCallout(timer, timer->mContext.info);
            lock.lock();
            // This also spares a one-shot timer that got a new date: it skips the branch that
            // would invalidate it and stays in the loop.
            if (!timer->mValid || timer->mDateGeneration != generation)
                continue;   // invalidated or given a new date by its callout
            if (timer->mInterval > 0) {
                // The next date on the timer's grid after now: missed firings are skipped, not repeated.
                CFAbsoluteTime after = CFAbsoluteTimeGetCurrent();
                // With a date of 100, an interval of 10 and a time of 134, floor(3.4) + 1 gives 4
                // steps and the next date is 140. At exactly 130 it is 140 too, so the date lies
                // after now. If the clock went back to 95 the formula gives 0, and the minimum of
                // one step makes it 110.
                double steps = std::floor((after - timer->mFireDate) / timer->mInterval) + 1;
                timer->mFireDate += std::max(steps, 1.0) * timer->mInterval;
                ++timer->mDateGeneration;
            } else {
                std::vector<CFTypeRef> releases;
                // A one-shot timer has done its work and leaves its modes. The reference taken for
                // this pass keeps it alive until the releases below.
                timer->mValid = false;
                DetachTimerLocked(timer, releases);
                lock.unlock();
                ReleaseAll(releases);
                lock.lock();
            }
        }
        lock.unlock();
        for (auto& due : dueTimers)
            CFRelease(due.first);
        lock.lock();

        // Signalled sources, by order.
        Notify(rl, kCFRunLoopBeforeSources, modeName, lock);
        std::vector<CFRunLoopSourceRef> ready;
        for (CFRunLoopSourceRef s : rl->mModes[modeName].sources)
            if (s->mValid && s->mSignalled) {
                // Cleared before perform is called, so a signal raised while it runs is not lost
                // and brings another pass.
                const_cast<__CFRunLoopSource*>(s)->mSignalled = false;
                CFRetain(s);
                ready.push_back(s);
            }
        std::stable_sort(ready.begin(), ready.end(), [](auto a, auto b) { return a->mOrder < b->mOrder; });
        bool handled = !ready.empty();
        lock.unlock();
        for (CFRunLoopSourceRef s : ready) {
            if (s->mContext.perform)
                s->mContext.perform(s->mContext.info);
            CFRelease(s);
        }
        lock.lock();

        now = CFAbsoluteTimeGetCurrent();
        // The order ranks the results. A handled source wins over a stop, and mStopped then stays
        // set, so the next run returns at once. Emptiness is tested again because callouts may
        // have removed the last item or a one-shot timer may have ended.
        if (handled && returnAfterSourceHandled)
            result = kCFRunLoopRunHandledSource;
        else if (rl->mStopped) {
            rl->mStopped = false;
            result = kCFRunLoopRunStopped;
        } else if (now >= deadline)
            result = kCFRunLoopRunTimedOut;
        else if (rl->mModes[modeName].Empty())
            result = kCFRunLoopRunFinished;
        if (result)
            break;

        // Sleep until the next timer, the deadline, or a wake-up.
        CFAbsoluteTime until = deadline;
        // A wake-up or signal that arrived during the callouts cancels the sleep. The same happens
        // if a timer is already due, and the waiting observers are then not called.
        bool pending = rl->mWakeUp;
        for (CFRunLoopTimerRef t : rl->mModes[modeName].timers)
            if (t->mValid)
                until = std::min(until, t->mFireDate);
        for (CFRunLoopSourceRef s : rl->mModes[modeName].sources)
            pending = pending || (s->mValid && s->mSignalled);
        if (!pending && until > now) {
            Notify(rl, kCFRunLoopBeforeWaiting, modeName, lock);
            rl->mWaiting = true;
            // A long wait is cut to an hour; the loop then makes an ordinary pass and sleeps
            // again.
            auto wait = std::chrono::duration<double>(std::min(until - now, 3600.0));
            // The condition is tested before sleeping, so a wake-up or stop sent while the
            // BeforeWaiting observers ran without the lock is still noticed.
            rl->mCondition.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(wait),
                                    [rl] { return rl->mWakeUp || rl->mStopped; });
            rl->mWaiting = false;
            Notify(rl, kCFRunLoopAfterWaiting, modeName, lock);
        }
        rl->mWakeUp = false;
    }
    rl->mRunning.pop_back();
    Notify(rl, kCFRunLoopExit, modeName, lock);
    return result;
}

void CFRunLoopRun(void)
{
    CFRunLoopRunResult r;
    // A time-out merely starts another run, so only a stop or an empty default mode ends this.
    do {
        r = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0e10, false);
    } while (r != kCFRunLoopRunStopped && r != kCFRunLoopRunFinished);
}

Boolean CFRunLoopIsWaiting(CFRunLoopRef rl)
{
    std::lock_guard<std::mutex> lock(Lock());
    return rl && rl->mWaiting;
}

void CFRunLoopWakeUp(CFRunLoopRef rl)
{
    if (!rl)
        return;
    std::lock_guard<std::mutex> lock(Lock());
    rl->mWakeUp = true;
    rl->mCondition.notify_all();
}

void CFRunLoopStop(CFRunLoopRef rl)
{
    if (!rl)
        return;
    std::lock_guard<std::mutex> lock(Lock());
    rl->mStopped = true;
    rl->mCondition.notify_all();
}

// Returns 0 when the mode is unknown or has no valid timer. Using find keeps the query from
// creating the mode.
CFAbsoluteTime CFRunLoopGetNextTimerFireDate(CFRunLoopRef rl, CFStringRef mode)
{
    std::lock_guard<std::mutex> lock(Lock());
    CFAbsoluteTime next = 0;
    auto it = rl->mModes.find(ModeName(mode));
    if (it != rl->mModes.end())
        for (CFRunLoopTimerRef t : it->second.timers)
            if (t->mValid && (next == 0 || t->mFireDate < next))
                next = t->mFireDate;
    return next;
}

// Sources.

Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode)
{
    std::lock_guard<std::mutex> lock(Lock());
    auto it = rl->mModes.find(ModeName(mode));
    return it != rl->mModes.end() && Contains(it->second.sources, source);
}

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode)
{
    if (!rl || !source)
        return;
    {
        std::lock_guard<std::mutex> lock(Lock());
        if (!source->mValid)
            return;
        // Adding a source twice to one mode returns early, so it is neither retained nor scheduled
        // a second time.
        auto& sources = rl->mModes[ModeName(mode)].sources;
        if (Contains(sources, source))
            return;
        CFRetain(source);
        sources.push_back(source);
        if (!Contains(source->mLoops, rl))
            source->mLoops.push_back(rl);
        rl->mCondition.notify_all();
    }
    // Called after the lock is released, because the callback may use run-loop functions itself.
    if (source->mContext.schedule)
        source->mContext.schedule(source->mContext.info, rl, mode);
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode)
{
    if (!rl || !source)
        return;
    bool removed;
    {
        std::lock_guard<std::mutex> lock(Lock());
        removed = Erase(rl->mModes[ModeName(mode)].sources, source);
        // The source may remain in other modes of this loop, so the loop leaves mLoops only when
        // the last entry has gone.
        bool still = false;
        for (auto& [name, m] : rl->mModes)
            still = still || Contains(m.sources, source);
        if (!still)
            Erase(source->mLoops, rl);
    }
    if (removed) {
        if (source->mContext.cancel)
            source->mContext.cancel(source->mContext.info, rl, mode);
        CFRelease(source);
    }
}

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order, CFRunLoopSourceContext* context)
{
    __CFRunLoopSource* s = new __CFRunLoopSource;
    s->mOrder = order;
    if (context) {
        // The context is copied, and info is replaced by what retain returns, which is the pointer
        // later passed to the callbacks.
        s->mContext = *context;
        if (s->mContext.retain)
            s->mContext.info = const_cast<void*>(s->mContext.retain(s->mContext.info));
    }
    return s;
}

CFIndex CFRunLoopSourceGetOrder(CFRunLoopSourceRef source) { return source ? source->mOrder : 0; }

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source)
{
    if (!source)
        return;
    std::vector<std::pair<CFRunLoopRef, std::u16string>> removed;
    {
        std::lock_guard<std::mutex> lock(Lock());
        source->mValid = false;
        // Entries are taken out under the lock and remembered by loop and mode, so that cancel and
        // the release can follow once for each entry with the lock free.
        for (CFRunLoopRef rl : source->mLoops)
            for (auto& [name, m] : rl->mModes)
                if (Erase(m.sources, source))
                    removed.emplace_back(rl, name);
        source->mLoops.clear();
    }
    for (auto& [rl, name] : removed) {
        if (source->mContext.cancel) {
            CFStringRef mode = MakeString(name);
            source->mContext.cancel(source->mContext.info, rl, mode);
            CFRelease(mode);
        }
        CFRelease(source);
    }
}

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source)
{
    std::lock_guard<std::mutex> lock(Lock());
    return source && source->mValid;
}

void CFRunLoopSourceGetContext(CFRunLoopSourceRef source, CFRunLoopSourceContext* context)
{
    // The context does not change after creation, so no lock is taken. The info pointer is handed
    // over without an extra retain.
    if (source && context)
        *context = source->mContext;
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source)
{
    if (!source)
        return;
    std::lock_guard<std::mutex> lock(Lock());
    // Only marks the source. A sleeping loop is not woken by this, so the signaller also calls
    // CFRunLoopWakeUp to have it performed promptly.
    source->mSignalled = true;
}

// Observers.

CFRunLoopObserverRef CFRunLoopObserverCreate(CFAllocatorRef, CFOptionFlags activities, Boolean repeats, CFIndex order,
                                             CFRunLoopObserverCallBack callout, CFRunLoopObserverContext* context)
{
    __CFRunLoopObserver* o = new __CFRunLoopObserver;
    o->mActivities = activities;
    o->mRepeats = repeats;
    o->mOrder = order;
    o->mCallout = callout;
    if (context) {
        o->mContext = *context;
        if (o->mContext.retain)
            o->mContext.info = const_cast<void*>(o->mContext.retain(o->mContext.info));
    }
    return o;
}

Boolean CFRunLoopContainsObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFStringRef mode)
{
    std::lock_guard<std::mutex> lock(Lock());
    auto it = rl->mModes.find(ModeName(mode));
    return it != rl->mModes.end() && Contains(it->second.observers, observer);
}

void CFRunLoopAddObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFStringRef mode)
{
    if (!rl || !observer)
        return;
    std::lock_guard<std::mutex> lock(Lock());
    auto& list = rl->mModes[ModeName(mode)].observers;
    // An invalidated observer is refused, and a repeated add does not take a second reference.
    if (!observer->mValid || Contains(list, observer))
        return;
    CFRetain(observer);
    list.push_back(observer);
    if (!Contains(observer->mLoops, rl))
        observer->mLoops.push_back(rl);
}

void CFRunLoopRemoveObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFStringRef mode)
{
    if (!rl || !observer)
        return;
    bool removed;
    {
        std::lock_guard<std::mutex> lock(Lock());
        removed = Erase(rl->mModes[ModeName(mode)].observers, observer);
    }
    if (removed)
        CFRelease(observer);
}

void CFRunLoopObserverInvalidate(CFRunLoopObserverRef observer)
{
    if (!observer)
        return;
    // Collects one reference for each mode entry, across the loops the observer was added to.
    std::vector<CFTypeRef> releases;
    {
        std::lock_guard<std::mutex> lock(Lock());
        observer->mValid = false;
        for (CFRunLoopRef rl : observer->mLoops)
            for (auto& [name, m] : rl->mModes)
                if (Erase(m.observers, observer))
                    releases.push_back(observer);
        observer->mLoops.clear();
    }
    ReleaseAll(releases);
}

Boolean CFRunLoopObserverIsValid(CFRunLoopObserverRef observer)
{
    std::lock_guard<std::mutex> lock(Lock());
    return observer && observer->mValid;
}

// Timers.

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate, CFTimeInterval interval, CFOptionFlags,
                                       CFIndex order, CFRunLoopTimerCallBack callout, CFRunLoopTimerContext* context)
{
    __CFRunLoopTimer* t = new __CFRunLoopTimer;
    t->mFireDate = fireDate;
    // A negative interval becomes 0, so the timer fires once.
    t->mInterval = interval > 0 ? interval : 0;
    t->mOrder = order;
    t->mCallout = callout;
    if (context) {
        t->mContext = *context;
        if (t->mContext.retain)
            t->mContext.info = const_cast<void*>(t->mContext.retain(t->mContext.info));
    }
    return t;
}

Boolean CFRunLoopContainsTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode)
{
    std::lock_guard<std::mutex> lock(Lock());
    auto it = rl->mModes.find(ModeName(mode));
    return it != rl->mModes.end() && Contains(it->second.timers, timer);
}

void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode)
{
    if (!rl || !timer)
        return;
    std::lock_guard<std::mutex> lock(Lock());
    // A timer lives in one loop at a time, and an invalidated one in none.
    if (!timer->mValid || (timer->mLoop && timer->mLoop != rl))
        return;
    auto& timers = rl->mModes[ModeName(mode)].timers;
    if (Contains(timers, timer))
        return;
    CFRetain(timer);
    timers.push_back(timer);
    timer->mLoop = rl;
    rl->mCondition.notify_all();   // a waiting loop recomputes its next date
}

void CFRunLoopRemoveTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef mode)
{
    if (!rl || !timer)
        return;
    bool removed;
    {
        std::lock_guard<std::mutex> lock(Lock());
        removed = Erase(rl->mModes[ModeName(mode)].timers, timer);
        // mLoop is cleared only when no mode of this loop holds the timer any longer; until then
        // it cannot join another loop.
        bool still = false;
        for (auto& [name, m] : rl->mModes)
            still = still || Contains(m.timers, timer);
        if (!still && timer->mLoop == rl)
            timer->mLoop = nullptr;
    }
    if (removed)
        CFRelease(timer);
}

CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer)
{
    std::lock_guard<std::mutex> lock(Lock());
    return timer ? timer->mFireDate : 0;
}

void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate)
{
    if (!timer)
        return;
    std::lock_guard<std::mutex> lock(Lock());
    // An invalidated timer keeps its old date and cannot be revived this way.
    if (!timer->mValid)
        return;
    timer->mFireDate = fireDate;
    // Raised even if the date is the same, so a call from the timer's own callout stops the run
    // loop from advancing or ending the timer.
    ++timer->mDateGeneration;
    if (timer->mLoop)
        timer->mLoop->mCondition.notify_all();
}

// Interval and order are fixed at creation, so these getters read them without the lock.
CFTimeInterval CFRunLoopTimerGetInterval(CFRunLoopTimerRef timer) { return timer ? timer->mInterval : 0; }
Boolean CFRunLoopTimerDoesRepeat(CFRunLoopTimerRef timer) { return timer && timer->mInterval > 0; }
CFIndex CFRunLoopTimerGetOrder(CFRunLoopTimerRef timer) { return timer ? timer->mOrder : 0; }

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer)
{
    if (!timer)
        return;
    std::vector<CFTypeRef> releases;
    {
        std::lock_guard<std::mutex> lock(Lock());
        // May be called from the timer's own callout, as the lock is free then; the run loop sees
        // mValid false afterwards and leaves the timer alone.
        timer->mValid = false;
        DetachTimerLocked(timer, releases);
    }
    ReleaseAll(releases);
}

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer)
{
    std::lock_guard<std::mutex> lock(Lock());
    return timer && timer->mValid;
}

void CFRunLoopTimerGetContext(CFRunLoopTimerRef timer, CFRunLoopTimerContext* context)
{
    if (timer && context)
        *context = timer->mContext;
}
