/*
 * Maintains a class's doubly linked list of nodes and turns its changes between empty and
 * non-empty into use-count adjustments. List, count and decision change together under mMutex; a
 * local flag carries the decision past the unlock.
 */
#include "rpc/MxRefRegisteredHub.h"

#include "rpc/MxModule.h"

void MxHubList::Link(MxHubNode* node)
{
    bool raise;
    {
        LXRecursiveMutexHolder hold(mMutex);
        node->previous = mTail;
        node->next = nullptr;
        if (mTail)
            mTail->next = node;
        else
            mHead = node;
        mTail = node;
        // The old count is tested: a first node sees 0, a second sees 1. The increment stands
        // first, so it happens even with counting off.
        raise = mCount++ == 0 && mCounting.load(std::memory_order_acquire);
    }
    if (raise)
        MxModuleNotifications::AdjustUseCount(true);
}

void MxHubList::Unlink(MxHubNode* node)
{
    bool lower;
    {
        LXRecursiveMutexHolder hold(mMutex);
        // The node must be in this list: one with both links null is taken as the sole node, which
        // empties head and tail.
        if (node->previous)
            node->previous->next = node->next;
        else
            mHead = node->next;
        if (node->next)
            node->next->previous = node->previous;
        else
            mTail = node->previous;
        node->previous = node->next = nullptr;
        lower = --mCount == 0 && mCounting.load(std::memory_order_acquire);
    }
    if (lower)
        MxModuleNotifications::AdjustUseCount(false);
}

void MxHubList::SwitchOffUseCount()
{
    bool lower;
    {
        LXRecursiveMutexHolder hold(mMutex);
        // exchange returns the previous value, so a repeated call finds false and lowers nothing.
        lower = mCounting.exchange(false, std::memory_order_acq_rel) && mCount > 0;
    }
    if (lower)
        MxModuleNotifications::AdjustUseCount(false);
}

int32_t MxHubList::Count() const
{
    LXRecursiveMutexHolder hold(mMutex);
    return mCount;
}
