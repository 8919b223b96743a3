#include "LXMainThreadSwitcher.h"
#include "LXSemaphore.h"
#include "LXThread.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

// The main-thread queue, guarded by the global LX lock.
struct LXMainQueue {
    static LXMainThreadSwitcher*& Head()
    {
        static LXMainThreadSwitcher* head = nullptr;
        return head;
    }
    static std::vector<LXMainThreadSwitcher*>& Running()
    {
        static auto* running = new std::vector<LXMainThreadSwitcher*>;
        return *running;
    }
    static void Push(LXMainThreadSwitcher* item)
    {
        item->mNext = Head();
        item->mQueued = true;
        Head() = item;
    }
    static bool Unlink(LXMainThreadSwitcher* item)
    {
        for (LXMainThreadSwitcher** link = &Head(); *link; link = &(*link)->mNext) {
            if (*link == item) {
                *link = item->mNext;
                item->mNext = nullptr;
                item->mQueued = false;
                return true;
            }
        }
        return false;
    }
    static void Drain();
    static void RemovePostedBy(LXThread* thread);
};

namespace {
std::atomic<int32_t> sDrainBlock{0};
std::atomic<LXMainThreadWakeHook> sWakeHook{nullptr};

constexpr int64_t kDrainBudget = 50000000;   // 50 ms
constexpr int64_t kSpinTime = 50000;         // 50 us: about one wake-up of a sleeping thread and a short item
// Polling only pays when the main thread can run meanwhile on another processor.
const bool sSpinWorthwhile = std::thread::hardware_concurrency() > 1;

inline void SpinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
}   // namespace

// A short item ends well within the time that a suspended poster needs to be woken again, so the poster
// first polls for the end for a while (without the lock) and only then suspends. It does so only when it
// holds neither the exclusive group nor the global lock otherwise, which the main thread may need.
bool LXMainThreadSwitcher::SpinFor(LXThread* main, LXThread* me)
{
    if (!sSpinWorthwhile || LXGlobalLockDepth() != 1 || main->GetState() == kLXThreadStopped ||
        (me && me->GetGroup() == 2))
        return false;
    (void)main->Start();   // ends an LX sleep or wait of the main thread so that it drains soon
    mSpinning = true;
    LXUnlockGlobal();
    const LXTime end = LXCurrentTime() + kSpinTime;
    bool done;
    do {
        for (int i = 0; i < 64 && !(done = mDone.load(std::memory_order_acquire)); ++i)
            SpinPause();
    } while (!done && LXCurrentTime() < end);
    if (done)
        return true;   // the main thread no longer touches the item, so the lock is not needed
    LXLockGlobal();
    mSpinning = false;
    if (!mDone.load(std::memory_order_relaxed))
        return false;
    LXUnlockGlobal();
    return true;
}

LXMainThreadSwitcher::LXMainThreadSwitcher() : mPoster(LXGetCurrentThread())
{
    if (!mPoster)
        mSemaphore = new LXSemaphore(0);
}

LXMainThreadSwitcher::~LXMainThreadSwitcher()
{
    // Done: neither queued nor running any more, and the main thread has let go of it.
    if (mDone.load(std::memory_order_acquire)) {
        delete mSemaphore;
        return;
    }
    LXLockGlobal();
    if (mQueued)
        LXMainQueue::Unlink(this);
    // The main thread may be running it (its poster was stopped meanwhile): wait for the end.
    while (mRunning) {
        const int depth = LXGlobalLockDepth();
        for (int i = 0; i < depth; ++i)
            LXUnlockGlobal();
        LXLowSleepUntil(LXCurrentTime() + 1000000);
        for (int i = 0; i < depth; ++i)
            LXLockGlobal();
    }
    LXUnlockGlobal();
    delete mSemaphore;
}

int LXMainThreadSwitcher::Run(bool asynchronous)
{
    mAsynchronous = asynchronous;
    LXThread* me = LXGetCurrentThread();
    LXThread* main = LXGetMainThread();
    if (!main) {
        int result;
        try {
            result = Perform();
        } catch (...) {
            result = -1;
        }
        mResult = result;
        mDone = true;
        if (asynchronous)
            delete this;
        return result;
    }
    if (me == main) {
        if (asynchronous) {
            LXLockGlobal();
            LXMainQueue::Push(this);
            LXUnlockGlobal();
            return 0;
        }
        mResult = Perform();
        mDone = true;
        return mResult;
    }
    LXLockGlobal();
    LXMainQueue::Push(this);
    LXWakeMainThread();
    if (asynchronous) {
        LXUnlockGlobal();
        return 0;
    }
    if (SpinFor(main, me))
        return mResult;
    for (;;) {
        if (main->GetState() != kLXThreadStopped)
            (void)main->Start();   // ends an LX sleep or wait of the main thread so that it drains soon
        if (me) {
            (void)me->Suspend(main);   // releases the lock; a stop leaves through its LException
        } else {
            LXUnlockGlobal();
            (void)mSemaphore->Wait(kLXDeadlineForever);
        }
        LXLockGlobal();
        if (mDone) {
            const int result = mResult;
            LXUnlockGlobal();
            return result;
        }
    }
}

void LXSetMainThreadWakeHook(LXMainThreadWakeHook hook) { sWakeHook.store(hook); }

void LXWakeMainThread()
{
    if (const LXMainThreadWakeHook hook = sWakeHook.load())
        hook();
}

void LXMainQueue::Drain()
{
    if (sDrainBlock.load() > 0)
        return;
    const LXTime start = LXCurrentTime();
    do {
        LXLockGlobal();
        LXMainThreadSwitcher* item = Head();
        if (!item) {
            LXUnlockGlobal();
            return;
        }
        Head() = item->mNext;
        item->mNext = nullptr;
        item->mQueued = false;
        const bool asynchronous = item->mAsynchronous;
        if (!asynchronous) {
            item->mRunning = true;
            Running().push_back(item);
        }
        LXUnlockGlobal();
        int result;
        try {
            result = item->Perform();
        } catch (...) {
            result = -1;
        }
        if (asynchronous) {
            delete item;
            continue;
        }
        LXLockGlobal();
        item->mResult = result;
        item->mRunning = false;
        Running().erase(std::find(Running().begin(), Running().end(), item));
        // A spinning poster may end the item as soon as it sees it done: nothing touches it after that.
        // A waiting one only looks under the lock, after it has been woken.
        const bool spinning = item->mSpinning;
        LXThread* const poster = item->mPoster;
        LXSemaphore* const semaphore = item->mSemaphore;
        item->mDone.store(true, std::memory_order_release);
        if (!spinning) {
            if (poster)
                (void)poster->Start();
            else if (semaphore)
                semaphore->Signal();
        }
        LXUnlockGlobal();
    } while (int64_t(LXCurrentTime()) - int64_t(start) < kDrainBudget);
}

void LXMainQueue::RemovePostedBy(LXThread* thread)
{
    for (LXMainThreadSwitcher** link = &Head(); *link;) {
        LXMainThreadSwitcher* item = *link;
        if (item->mPoster == thread && !item->mAsynchronous) {
            *link = item->mNext;
            item->mNext = nullptr;
            item->mQueued = false;
            item->mPoster = nullptr;
        } else {
            link = &item->mNext;
        }
    }
    for (LXMainThreadSwitcher* item : Running())
        if (item->mPoster == thread)
            item->mPoster = nullptr;   // nobody to wake when it ends
}

void LXDrainMainThreadQueue() { LXMainQueue::Drain(); }

bool LXMainThreadWorkQueued()
{
    LXLockGlobal();
    const bool queued = LXMainQueue::Head() != nullptr;
    LXUnlockGlobal();
    return queued;
}

bool LXMainThreadDrainDue() { return LXMainQueue::Head() != nullptr && sDrainBlock.load() == 0; }

void LXRemoveMainThreadItemsPostedBy(LXThread* thread)
{
    LXLockGlobal();
    LXMainQueue::RemovePostedBy(thread);
    LXUnlockGlobal();
}

LXMainThreadDrainBlock::LXMainThreadDrainBlock(bool active)
    : mActive(active && LXGetMainThread() && LXGetCurrentThread() == LXGetMainThread())
{
    if (mActive)
        ++sDrainBlock;
}

LXMainThreadDrainBlock::~LXMainThreadDrainBlock()
{
    if (mActive)
        --sDrainBlock;
}
