#pragma once
// Registered hubs: every live object of a class sits in the class's hub list, and a class whose list is
// not empty holds the process's module use count up by one while its use-count switch is on. The switch
// starts on; once off it stays off.

#include "foundation/LXMutex.h"

#include <atomic>
#include <cstdint>

struct MxHubNode {
    void* object = nullptr;
    MxHubNode* previous = nullptr;
    MxHubNode* next = nullptr;
};

class MxHubList {
public:
    /// Appends the node; the first node of a counting class raises the use count (after the unlock).
    void Link(MxHubNode* node);
    /// Unlinks the node; the last node of a counting class lowers the use count (after the unlock).
    void Unlink(MxHubNode* node);
    /// Stops the class from counting; a class with live hubs lowers the use count once.
    void SwitchOffUseCount();
    bool IsCounting() const { return mCounting.load(std::memory_order_acquire); }
    int32_t Count() const;

private:
    mutable LXRecursiveMutex mMutex;
    MxHubNode* mHead = nullptr;
    MxHubNode* mTail = nullptr;
    int32_t mCount = 0;
    std::atomic<bool> mCounting{true};
};

template <class T, int kVariant = 1>
class MxRefRegisteredHub {
public:
    static MxHubList& HubList()
    {
        static MxHubList* list = new MxHubList;   // lives as long as the process
        return *list;
    }
    static void SwitchOffUseCount() { HubList().SwitchOffUseCount(); }

    MxRefRegisteredHub(const MxRefRegisteredHub&) = delete;
    MxRefRegisteredHub& operator=(const MxRefRegisteredHub&) = delete;
    virtual ~MxRefRegisteredHub() { HubList().Unlink(&mNode); }

protected:
    MxRefRegisteredHub()
    {
        mNode.object = this;
        HubList().Link(&mNode);
    }

private:
    MxHubNode mNode;
};
