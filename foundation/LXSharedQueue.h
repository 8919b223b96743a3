#pragma once
// FIFO queues of links: LXSharedQueue under the global LX lock (its waits pass through the LX scheduler),
// TXSharedQueue<T> holding values, and LXLowSharedQueue with its own mutex for use outside the LX system.

#include "foundation/LXCondition.h"

#include <cstdint>
#include <pthread.h>

/// A queue link; queued items derive from it.
class LXLink {
public:
    LXLink() = default;
    virtual ~LXLink();
    LXLink* mNext = nullptr;
};

typedef void (*LXLinkFunction)(LXLink* link, void* context);

class LXSharedQueue {
public:
    explicit LXSharedQueue(bool ownsItems);
    /// When it owns its items, deletes every queued link.
    virtual ~LXSharedQueue();
    LXSharedQueue(const LXSharedQueue&) = delete;
    LXSharedQueue& operator=(const LXSharedQueue&) = delete;

    /// Removes and returns the head, waiting until the deadline for one; null when none arrived.
    LXLink* Pop(LXTime deadline) { return PopLink(deadline); }
    virtual void PushBack(LXLink* link);
    virtual void PushFront(LXLink* link);
    /// False when the link is not queued.
    virtual bool Remove(LXLink* link);
    virtual int GetCount() const;
    virtual bool IsEmpty() const;
    /// Calls the function for every link, head to tail, holding the global lock (it must not block).
    virtual void ForEach(LXLinkFunction function, void* context);

protected:
    virtual LXLink* PopLink(LXTime deadline);

private:
    LXCondition mCondition;
    LXLink* mHead = nullptr;
    LXLink* mTail = nullptr;
    int32_t mCount = 0;
    bool mOwnsItems;
};

/// A queue of values. Only its elements enter it: the untyped Pop, PushBack, Remove and ForEach throw -1.
template <class T>
class TXSharedQueue : public LXSharedQueue {
public:
    struct element : LXLink {
        explicit element(const T& v) : value(v) {}
        T value;
    };
    typedef void (*Function)(T value, void* context);

    TXSharedQueue() : LXSharedQueue(true) {}
    explicit TXSharedQueue(const T& defaultValue) : LXSharedQueue(true), mDefault(defaultValue) {}

    /// A copy of the head's value, or of the default value when nothing arrives by the deadline.
    virtual T Pop(LXTime deadline)
    {
        LXLink* link = LXSharedQueue::PopLink(deadline);
        if (!link)
            return mDefault;
        auto* e = static_cast<element*>(link);
        T value = e->value;
        delete e;
        return value;
    }
    virtual void PushBack(const T& value) { LXSharedQueue::PushBack(new element(value)); }
    virtual void PushFront(const T& value) { LXSharedQueue::PushFront(new element(value)); }
    virtual void ForEach(Function function, void* context)
    {
        Visit v{function, context};
        LXSharedQueue::ForEach(&Visit::Call, &v);
    }
    void SetDefault(const T& value) { mDefault = value; }

    void PushBack(LXLink*) override { throw -1; }
    bool Remove(LXLink*) override { throw -1; }
    void ForEach(LXLinkFunction, void*) override { throw -1; }
    using LXSharedQueue::PushFront;

protected:
    LXLink* PopLink(LXTime) override { throw -1; }

private:
    struct Visit {
        Function function;
        void* context;
        static void Call(LXLink* link, void* c)
        {
            auto* v = static_cast<Visit*>(c);
            v->function(static_cast<element*>(link)->value, v->context);
        }
    };
    T mDefault{};
};

/// A queue with its own POSIX mutex and condition, usable by any thread. In fair mode items go to
/// waiters in arrival order.
class LXLowSharedQueue {
public:
    explicit LXLowSharedQueue(bool fair = false);
    /// Deletes every queued link.
    virtual ~LXLowSharedQueue();
    LXLowSharedQueue(const LXLowSharedQueue&) = delete;
    LXLowSharedQueue& operator=(const LXLowSharedQueue&) = delete;

    /// The head, waiting until the deadline for one; null when none arrived.
    virtual LXLink* Pop(LXTime deadline);
    virtual void PushBack(LXLink* link);
    virtual bool Remove(LXLink* link);
    virtual void ForEach(LXLinkFunction function, void* context);
    virtual int GetCount() const;
    virtual bool IsEmpty() const;

private:
    struct Waiter {
        Waiter* next;
        pthread_t thread;
    };
    void Unlist(Waiter* w);

    mutable pthread_mutex_t mMutex;
    pthread_cond_t mCondition;
    LXLink* mHead = nullptr;
    LXLink* mTail = nullptr;
    int32_t mCount = 0;
    Waiter* mWaitHead = nullptr;
    Waiter* mWaitTail = nullptr;
    bool mFair;
};
