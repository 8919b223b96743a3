/*
 * Implements two blocking queues of links chained through their own mNext, so pushing allocates
 * nothing and a link can be in only one queue at a time. LXSharedQueue works under the global LX
 * lock; LXLowSharedQueue has its own POSIX mutex and condition and, when fair, signals waiting
 * threads in the order they were listed. In both, a push signals a waiter, and a pop tests the
 * queue again before it takes the head. The destructors delete the links still queued,
 * LXSharedQueue only if it owns its items; popped or removed links are left to the caller.
 */
#include "LXSharedQueue.h"
#include "LXMutex.h"
#include "LXThread.h"

LXLink::~LXLink() = default;

// ---- LXSharedQueue ----

LXSharedQueue::LXSharedQueue(bool ownsItems) : mOwnsItems(ownsItems) {}

LXSharedQueue::~LXSharedQueue()
{
    if (!mOwnsItems)
        return;
    LXLink* link = mHead;
    while (link) {
        LXLink* next = link->mNext;
        delete link;
        link = next;
    }
}

void LXSharedQueue::PushBack(LXLink* link)
{
    LXLockGlobal();
    link->mNext = nullptr;
    if (mTail)
        mTail->mNext = link;
    else
        mHead = link;
    mTail = link;
    ++mCount;
    mCondition.Signal();
    LXUnlockGlobal();
}

void LXSharedQueue::PushFront(LXLink* link)
{
    LXLockGlobal();
    link->mNext = mHead;
    mHead = link;
    if (!mTail)
        mTail = link;
    ++mCount;
    mCondition.Signal();
    LXUnlockGlobal();
}

LXLink* LXSharedQueue::PopLink(LXTime deadline)
{
    LXLockGlobal();
    if (!mHead && deadline != kLXDeadlineImmediate) {
        do
            LXWaitCondition(mCondition, deadline);
        while (!mHead && LXCurrentTime() < deadline);
    } else {
        LXCheckStop();
    }
    LXLink* link = mHead;
    if (link) {
        mHead = link->mNext;
        // Taking the last link must clear the tail too, or the next PushBack would append to a
        // link that has left the queue and the head would stay null.
        if (!mHead)
            mTail = nullptr;
        link->mNext = nullptr;
        --mCount;
    }
    LXUnlockGlobal();
    return link;
}

bool LXSharedQueue::Remove(LXLink* link)
{
    LXLockGlobal();
    LXLink* previous = nullptr;
    LXLink* l = mHead;
    while (l && l != link) {
        previous = l;
        l = l->mNext;
    }
    if (l) {
        (previous ? previous->mNext : mHead) = l->mNext;
        // Removing the last link moves the tail back to its predecessor, or to null when it was
        // the only one.
        if (mTail == l)
            mTail = previous;
        l->mNext = nullptr;
        --mCount;
    }
    LXUnlockGlobal();
    return l != nullptr;
}

int LXSharedQueue::GetCount() const
{
    LXLockGlobal();
    const int n = mCount;
    LXUnlockGlobal();
    return n;
}

bool LXSharedQueue::IsEmpty() const { return GetCount() == 0; }

void LXSharedQueue::ForEach(LXLinkFunction function, void* context)
{
    LXLockGlobal();
    // The next link is read after the function returns, so the function must leave the current
    // link alive and queued.
    for (LXLink* l = mHead; l; l = l->mNext)
        function(l, context);
    LXUnlockGlobal();
}

// ---- LXLowSharedQueue ----

LXLowSharedQueue::LXLowSharedQueue(bool fair) : mFair(fair)
{
    pthread_mutex_init(&mMutex, nullptr);
    LXConditionInit(&mCondition);
}

LXLowSharedQueue::~LXLowSharedQueue()
{
    LXLink* link = mHead;
    while (link) {
        LXLink* next = link->mNext;
        delete link;
        link = next;
    }
    LXConditionDestroy(&mCondition);
    pthread_mutex_destroy(&mMutex);
}

// The caller holds mMutex. A waiter that PushBack has already taken off is not found, and the list
// stays as it is.
void LXLowSharedQueue::Unlist(Waiter* target)
{
    Waiter* previous = nullptr;
    for (Waiter* w = mWaitHead; w; previous = w, w = w->next) {
        if (w == target) {
            (previous ? previous->next : mWaitHead) = w->next;
            if (mWaitTail == w)
                mWaitTail = previous;
            return;
        }
    }
}

void LXLowSharedQueue::PushBack(LXLink* link)
{
    pthread_mutex_lock(&mMutex);
    link->mNext = nullptr;
    if (mTail)
        mTail->mNext = link;
    else
        mHead = link;
    mTail = link;
    ++mCount;
    if (mFair && mWaitHead) {
        Waiter* oldest = mWaitHead;
        // The oldest waiter leaves the list before it is signalled: with A and B waiting, two
        // quick pushes signal A and then B, not A twice.
        mWaitHead = oldest->next;
        if (!mWaitHead)
            mWaitTail = nullptr;
        oldest->next = nullptr;
        // If the directed signal fails, an ordinary one is sent so that the new item does not go
        // unannounced.
        if (LXSignalThread(&mCondition, oldest->thread) != 0)
            LXConditionSignal(&mCondition);
    } else {
        LXConditionSignal(&mCondition);
    }
    pthread_mutex_unlock(&mMutex);
}

LXLink* LXLowSharedQueue::Pop(LXTime deadline)
{
    pthread_mutex_lock(&mMutex);
    if (!mHead && deadline != kLXDeadlineImmediate) {
        // Wait until an item is queued or the deadline passes; a wake that finds the queue empty again (an
        // item taken by a thread that did not wait) waits on rather than returning early.
        Waiter self{nullptr, pthread_self()};
        do {
            if (mFair) {
                self.next = nullptr;
                if (mWaitTail)
                    mWaitTail->next = &self;
                else
                    mWaitHead = &self;
                mWaitTail = &self;
            }
            LXLowWaitUntil(&mCondition, &mMutex, deadline);
            // After a timeout the entry is still listed. It lives on this stack, so it must be off
            // the list before Pop returns, and appending it a second time while it is the tail
            // would link it to itself.
            if (mFair)
                Unlist(&self);
        } while (!mHead && LXCurrentTime() < deadline);
    }
    LXLink* link = mHead;
    if (link) {
        mHead = link->mNext;
        if (!mHead)
            mTail = nullptr;
        link->mNext = nullptr;
        --mCount;
    }
    pthread_mutex_unlock(&mMutex);
    return link;
}

bool LXLowSharedQueue::Remove(LXLink* link)
{
    pthread_mutex_lock(&mMutex);
    LXLink* previous = nullptr;
    LXLink* l = mHead;
    while (l && l != link) {
        previous = l;
        l = l->mNext;
    }
    if (l) {
        (previous ? previous->mNext : mHead) = l->mNext;
        if (mTail == l)
            mTail = previous;
        l->mNext = nullptr;
        --mCount;
    }
    pthread_mutex_unlock(&mMutex);
    return l != nullptr;
}

void LXLowSharedQueue::ForEach(LXLinkFunction function, void* context)
{
    pthread_mutex_lock(&mMutex);
    // mMutex is not recursive, so the function must not call back into this queue.
    for (LXLink* l = mHead; l; l = l->mNext)
        function(l, context);
    pthread_mutex_unlock(&mMutex);
}

int LXLowSharedQueue::GetCount() const
{
    pthread_mutex_lock(&mMutex);
    const int n = mCount;
    pthread_mutex_unlock(&mMutex);
    return n;
}

bool LXLowSharedQueue::IsEmpty() const { return GetCount() == 0; }
