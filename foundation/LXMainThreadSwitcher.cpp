#include "LXMainThreadSwitcher.h"
#include "LXSemaphore.h"
#include "LXThread.h"

#include <algorithm>
#include <atomic>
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

void WakeMainThread()
{
    if (const LXMainThreadWakeHook hook = sWakeHook.load())
        hook();
}
constexpr int64_t kDrainBudget = 50000000;   // 50 ms
}   // namespace

LXMainThreadSwitcher::LXMainThreadSwitcher() : mPoster(LXGetCurrentThread())
{
    if (!mPoster)
        mSemaphore = new LXSemaphore(0);
}

LXMainThreadSwitcher::~LXMainThreadSwitcher()
{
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
    WakeMainThread();
    if (asynchronous) {
        LXUnlockGlobal();
        return 0;
    }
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
        item->mDone = true;
        item->mRunning = false;
        Running().erase(std::find(Running().begin(), Running().end(), item));
        if (item->mPoster)
            (void)item->mPoster->Start();
        else if (item->mSemaphore)
            item->mSemaphore->Signal();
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
