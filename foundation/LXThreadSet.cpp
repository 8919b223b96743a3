/*
 * Keeps thread ids in a growable array and links each set into a ring that begins at
 * LXGetAllThreads. Queries and Start look an id up twice, first in this set and then among the
 * live threads, and pass the request on to the LXThread found. Methods call one another while
 * holding the global lock, so that lock has to nest. Stop and StopAll differ: they enter through
 * LXEnterLockRule, and LXThread::Stop gives their hold back.
 */
#include "LXThreadSet.h"
#include "LXThread.h"

#include <MacErrors.h>

#include <cstring>
#include <vector>

// A capacity below 1 becomes 1, because Add grows by doubling and zero would stay zero. The set
// starts as a ring of one, linked to itself.
LXThreadSet::LXThreadSet(int capacity)
    : mCapacity(capacity > 0 ? capacity : 1), mIDs(new int32_t[size_t(mCapacity)]), mNextSet(this),
      mPreviousSet(this)
{
    LXLockGlobal();
    if (LXThreadSet* all = LXGetAllThreads()) {
        // Links this set in just before the first one, which is the ring's end: first, A becomes
        // first, A, this. The old last set must be relinked before the first set's mPreviousSet is
        // overwritten, since it is reached through that pointer.
        mNextSet = all;
        mPreviousSet = all->mPreviousSet;
        all->mPreviousSet->mNextSet = this;
        all->mPreviousSet = this;
    }
    LXUnlockGlobal();
}

LXThreadSet::LXThreadSet(const LXThreadSet& other, int capacity) : LXThreadSet(capacity) { AddAll(other); }

LXThreadSet::~LXThreadSet()
{
    LXLockGlobal();
    mPreviousSet->mNextSet = mNextSet;
    mNextSet->mPreviousSet = mPreviousSet;
    // Self-links leave no pointer from this set into the ring. The array is freed only after the
    // set has left the ring, so nobody walking the ring under the lock meets a freed array.
    mNextSet = mPreviousSet = this;
    LXUnlockGlobal();
    delete[] mIDs;
}

bool LXThreadSet::Contains(int id) const
{
    LXLockGlobal();
    bool found = false;
    for (int i = 0; i < mCount && !found; ++i)
        found = mIDs[i] == id;
    LXUnlockGlobal();
    return found;
}

bool LXThreadSet::Add(int id)
{
    LXLockGlobal();
    bool added = false;
    // The qualified call uses this class's own membership test even when a derived set overrides
    // Contains.
    if (LXFindThread(id) && !LXThreadSet::Contains(id)) {
        if (mCount == mCapacity) {
            auto* grown = new int32_t[size_t(mCapacity) * 2];
            std::memcpy(grown, mIDs, sizeof(int32_t) * size_t(mCount));
            delete[] mIDs;
            mIDs = grown;
            mCapacity *= 2;
        }
        mIDs[mCount++] = id;
        added = true;
    }
    LXUnlockGlobal();
    return added;
}

void LXThreadSet::Clear()
{
    LXLockGlobal();
    mCount = 0;
    LXUnlockGlobal();
}

int LXThreadSet::GetCount() const
{
    LXLockGlobal();
    const int n = mCount;
    LXUnlockGlobal();
    return n;
}

int LXThreadSet::GetCapacity() const
{
    LXLockGlobal();
    const int n = mCapacity;
    LXUnlockGlobal();
    return n;
}

int LXThreadSet::GetAt(int index) const
{
    LXLockGlobal();
    // 0 doubles as the out-of-range answer, so a loop by index can end on it if the set shrinks
    // between GetCount and GetAt.
    const int id = index >= 0 && index < mCount ? mIDs[index] : 0;
    LXUnlockGlobal();
    return id;
}

int LXThreadSet::GetState(int id) const
{
    LXLockGlobal();
    int s = 0;
    if (Contains(id))
        if (LXThread* t = LXFindThread(id))
            s = t->GetState();
    LXUnlockGlobal();
    return s;
}

int LXThreadSet::GetGroup(int id) const
{
    LXLockGlobal();
    int s = 0;
    if (Contains(id))
        if (LXThread* t = LXFindThread(id))
            s = t->GetGroup();
    LXUnlockGlobal();
    return s;
}

int LXThreadSet::Start(int id)
{
    LXLockGlobal();
    int r = 1;
    if (Contains(id))
        if (LXThread* t = LXFindThread(id))
            r = t->Start();
    LXUnlockGlobal();
    return r;
}

int LXThreadSet::Stop(int id, int exitCode, bool wait)
{
    // When the rule refuses, no hold has been taken, so this return does not unlock; the one for a
    // non-member below must.
    if (!LXEnterLockRule())
        return threadBadAppContextErr;
    LXThread* t = Contains(id) ? LXFindThread(id) : nullptr;
    if (!t) {
        LXUnlockGlobal();
        return 1;
    }
    // LXThread::Stop uses this hold and releases it.
    return t->Stop(exitCode, wait);
}

int LXThreadSet::StopAll(int exitCode, bool wait)
{
    LXThread* me = LXGetCurrentThread();
    if (!me || !LXEnterLockRule())
        return threadBadAppContextErr;
    // Works on a copy, because each Stop releases the lock and finishing threads then shift the
    // ids in mIDs. Ids added after this point are neither stopped nor waited for.
    std::vector<int32_t> ids(mIDs, mIDs + mCount);
    for (size_t i = ids.size(); i-- > 0;) {
        // The thread may have left the set while the lock was free during an earlier Stop.
        if (!Contains(ids[i]))
            continue;
        if (LXThread* t = LXFindThread(ids[i])) {
            (void)t->Stop(exitCode, false);   // releases the lock
            // Stop has given back one hold. If this thread still has another, the pass ends with
            // the error and the remaining members are not asked to stop.
            if (LXGlobalLockDepth() > 0)
                return threadBadAppContextErr;
            LXLockGlobal();
        }
    }
    if (!wait || ids.empty()) {
        LXUnlockGlobal();
        return 0;
    }
    // Checks again every 10 ms (10000000 ns) until none of the copied ids is a member. The sleep
    // has to release the lock, or the finishing threads could not leave the set.
    for (;;) {
        bool any = false;
        for (int32_t id : ids)
            any = any || Contains(id);
        if (!any)
            break;
        (void)me->SleepUntil(LXCurrentTime() + 10000000);   // releases the lock
        LXLockGlobal();
    }
    LXUnlockGlobal();
    return 0;
}

void LXThreadSet::OnRemove(int) {}

bool LXThreadSet::Remove(int id, bool notify)
{
    LXLockGlobal();
    bool removed = false;
    for (int i = mCount; i-- > 0;) {
        if (mIDs[i] == id) {
            // Closes the gap by moving the later ids down one place: with 4 ids and i = 1, the 4 -
            // 1 - 1 = 2 ids behind it move.
            std::memmove(mIDs + i, mIDs + i + 1, sizeof(int32_t) * size_t(mCount - i - 1));
            --mCount;
            removed = true;
            break;
        }
    }
    // The id is already gone when OnRemove runs, so an override sees the set without it.
    if (removed && notify)
        OnRemove(id);
    LXUnlockGlobal();
    return removed;
}

void LXThreadSet::AddAll(const LXThreadSet& other)
{
    LXLockGlobal();
    for (int i = 0; i < other.mCount; ++i)
        Add(other.mIDs[i]);
    LXUnlockGlobal();
}

void LXThreadSet::Assign(const LXThreadSet& other)
{
    LXLockGlobal();
    Clear();
    AddAll(other);
    LXUnlockGlobal();
}

void LXThreadSet::RemoveAll(const LXThreadSet& other)
{
    LXLockGlobal();
    for (int i = 0; i < other.mCount; ++i)
        Remove(other.mIDs[i], false);
    LXUnlockGlobal();
}

void LXThreadSet::RetainOnly(const LXThreadSet& other)
{
    LXLockGlobal();
    // Runs backwards because Remove shifts only the ids behind the removed one, which have been
    // checked already.
    for (int i = mCount; i-- > 0;)
        if (!other.Contains(mIDs[i]))
            Remove(mIDs[i], false);
    LXUnlockGlobal();
}
