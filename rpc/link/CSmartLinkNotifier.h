#pragma once
// The link state of one connection and the clients that hear of its changes: link up, link down,
// deadline passed or cleared, transports attached or detached.

#include "foundation/LXMutex.h"
#include "foundation/LXTime.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

class CSmartLinkNotifier {
public:
    enum : int32_t { kLinkState = 0, kDeadline = 1, kTransport = 2 };
    struct Notification {
        int32_t kind;
        bool flag;
        uint32_t options;   // bit 0 inbound, bit 1 shared
        void* object;
    };

    /// A listener; the handlers do nothing by default and run on the thread that raises the event.
    class Client {
    public:
        virtual ~Client() = default;
        virtual void LinkChanged(bool up);
        virtual void TimedOut(bool passed);
        virtual void TransportChanged(void* object, bool attached, bool inbound, bool shared);
        /// Calls the handler of the notification's kind; other kinds are ignored.
        virtual void Notify(const Notification& notification);
    };

    /// Deadline 0 or negative: none.
    explicit CSmartLinkNotifier(LXTime linkDeadline);
    virtual ~CSmartLinkNotifier() = default;
    CSmartLinkNotifier(const CSmartLinkNotifier&) = delete;
    CSmartLinkNotifier& operator=(const CSmartLinkNotifier&) = delete;

    /// Appends the client (twice added, twice told). A client added while the link is up or its deadline
    /// has passed is told so at once, on the adding thread.
    virtual void AddClient(Client* client);
    /// Removes the first entry that holds the client, then waits (bounded) while another thread is
    /// still inside one of its handlers, so that the caller may destroy it on return.
    virtual void RemoveClient(Client* client);
    virtual void NotifyLinkState(bool up);
    virtual void NotifyTimeout(bool passed);
    virtual void NotifyTransport(void* object, bool attached, bool inbound, bool shared);
    /// Tells every client, without the client lock; repeats of a link or deadline state are dropped. A
    /// client removed meanwhile is skipped.
    /// LException code 1 from a client leaves at once; other exceptions are swallowed.
    virtual void Dispatch(const Notification& notification);

    LXTime GetLinkDeadline() const { return mLinkDeadline; }
    bool IsLinkUp() const { return mLinkUp.load(std::memory_order_acquire); }
    bool IsDeadlinePassed() const { return mDeadlinePassed.load(std::memory_order_acquire); }

private:
    LXRecursiveMutex mClientLock;
    std::vector<Client*> mClients;        // guarded by mClientLock
    std::vector<Client*> mLateClients;    // added during a link-up dispatch; guarded by mClientLock
    bool mDispatchingUp = false;          // guarded by mClientLock
    struct Call {
        Client* client;
        pthread_t thread;
    };
    std::vector<Call> mCalls;             // handlers running now; guarded by mClientLock
    bool Enter(Client* client);
    void Leave(Client* client);
    const LXTime mLinkDeadline;
    std::atomic<bool> mLinkUp{false};
    std::atomic<bool> mDeadlinePassed{false};
};
