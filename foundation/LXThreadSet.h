#pragma once
// A set of threads named by id, to start, inspect and stop them together. Every set is in the ring of all
// sets from construction to destruction, so a finishing thread leaves each set by itself. All operations
// run under the global LX lock.

#include <cstdint>

class LXThreadSet {
public:
    explicit LXThreadSet(int capacity);
    LXThreadSet(const LXThreadSet& other, int capacity);
    virtual ~LXThreadSet();
    LXThreadSet(const LXThreadSet&) = delete;
    LXThreadSet& operator=(const LXThreadSet&) = delete;

    virtual bool Contains(int id) const;
    /// False when no live thread has the id or it is present; grows by doubling when full.
    virtual bool Add(int id);
    virtual void Clear();
    /// The member's state or group; 0 for a non-member.
    virtual int GetState(int id) const;
    virtual int GetGroup(int id) const;
    /// LXThread::Start of the member; 1 for a non-member.
    virtual int Start(int id);
    /// LXThread::Stop of the member; 1 for a non-member; -619 when the caller holds the lock twice.
    virtual int Stop(int id, int exitCode, bool wait);
    /// Stops every member (last first); with wait, returns once all have left the set.
    virtual int StopAll(int exitCode, bool wait);
    /// Called by a notifying Remove, under the global lock.
    virtual void OnRemove(int id);
    /// Removes the id keeping the others' order; false when absent.
    virtual bool Remove(int id, bool notify);

    int GetCount() const;
    /// The id at an index, 0 out of range.
    int GetAt(int index) const;
    void AddAll(const LXThreadSet& other);
    void Assign(const LXThreadSet& other);
    void RemoveAll(const LXThreadSet& other);
    void RetainOnly(const LXThreadSet& other);
    int GetCapacity() const;

private:
    friend struct LXRuntime;
    friend class LXThread;
    int32_t mCount = 0;
    int32_t mCapacity;
    int32_t* mIDs;
    LXThreadSet* mNextSet;
    LXThreadSet* mPreviousSet;
};
