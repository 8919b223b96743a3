/*
 * Keeps the link and deadline flags of a connection and tells its clients of changes on the thread
 * that raises them. The Notify calls all go through Dispatch, which updates the state and copies
 * the client list under mClientLock, then runs the handlers unlocked. Enter and Leave bracket each
 * of those handler calls in mCalls, which RemoveClient watches before it lets the caller destroy a
 * client. A link-up shows in IsLinkUp only after the clients have been told, including those added
 * during the dispatch.
 */
#include "rpc/link/CSmartLinkNotifier.h"

#include "foundation/LException.h"
#include "foundation/LXTime.h"

void CSmartLinkNotifier::Client::LinkChanged(bool) {}
void CSmartLinkNotifier::Client::TimedOut(bool) {}
void CSmartLinkNotifier::Client::TransportChanged(void*, bool, bool, bool) {}

void CSmartLinkNotifier::Client::Notify(const Notification& n)
{
    switch (n.kind) {
    case kLinkState:
        LinkChanged(n.flag);
        break;
    case kDeadline:
        TimedOut(n.flag);
        break;
    case kTransport:
        // Unpacks what NotifyTransport packed: options 2 means shared but not inbound, 3 means
        // both.
        TransportChanged(n.object, n.flag, (n.options & 1) != 0, (n.options & 2) != 0);
        break;
    default:
        break;
    }
}

CSmartLinkNotifier::CSmartLinkNotifier(LXTime linkDeadline) : mLinkDeadline(linkDeadline) {}

void CSmartLinkNotifier::AddClient(Client* client)
{
    bool up = false, passed = false;
    {
        LXRecursiveMutexHolder hold(mClientLock);
        mClients.push_back(client);
        // mLinkUp is still false during a link-up dispatch, so the client is queued for it;
        // otherwise the flag decides. Either way it hears of the link once.
        if (mDispatchingUp) {
            mLateClients.push_back(client);   // the running link-up dispatch tells it
        } else {
            up = IsLinkUp();
        }
        passed = IsDeadlinePassed();
    }
    // Told outside the lock, so a handler may block or call back without holding up other threads.
    if (passed)
        client->Notify({kDeadline, true, 0, nullptr});
    if (up)
        client->Notify({kLinkState, true, 0, nullptr});
}

void CSmartLinkNotifier::RemoveClient(Client* client)
{
    {
        LXRecursiveMutexHolder hold(mClientLock);
        for (auto it = mClients.begin(); it != mClients.end(); ++it)
            if (*it == client) {
                mClients.erase(it);
                break;
            }
        // A client added during a link-up dispatch stands in both lists.
        for (auto it = mLateClients.begin(); it != mLateClients.end(); ++it)
            if (*it == client) {
                mLateClients.erase(it);
                break;
            }
    }
    // A dispatch on another thread may have picked the client before it went; the caller is about to
    // destroy it. Its own thread's handler (a client removing itself) is not waited for. The wait is
    // bounded so that a handler stuck on something the caller holds cannot hang the caller for ever.
    const LXTime giveUp = LXCurrentTime() + int64_t(10) * 1000000000;
    // Polls, giving up the lock between looks so that Leave can take the call off mCalls.
    for (;;) {
        {
            LXRecursiveMutexHolder hold(mClientLock);
            bool busy = false;
            for (const Call& c : mCalls)
                if (c.client == client && !pthread_equal(c.thread, pthread_self()))
                    busy = true;
            if (!busy)
                return;
        }
        if (LXCurrentTime() >= giveUp)
            return;
        (void)LXLowSleepUntil(LXCurrentTime() + 1000000);
    }
}

// Checks and records under one hold of the lock: a concurrent RemoveClient either erased the
// client first, and the answer is false, or finds the call and waits. Only pointers are compared,
// so one left in a copied list may already be destroyed.
bool CSmartLinkNotifier::Enter(Client* client)
{
    LXRecursiveMutexHolder hold(mClientLock);
    bool registered = false;
    for (Client* c : mClients)
        if (c == client)
            registered = true;
    if (registered)
        mCalls.push_back({client, pthread_self()});
    return registered;
}

void CSmartLinkNotifier::Leave(Client* client)
{
    LXRecursiveMutexHolder hold(mClientLock);
    // Nested calls to one client on one thread have an entry each; one is taken off, so the outer
    // call still counts as running.
    for (auto it = mCalls.begin(); it != mCalls.end(); ++it)
        if (it->client == client && pthread_equal(it->thread, pthread_self())) {
            mCalls.erase(it);
            break;
        }
}

void CSmartLinkNotifier::NotifyLinkState(bool up) { Dispatch({kLinkState, up, 0, nullptr}); }
void CSmartLinkNotifier::NotifyTimeout(bool passed) { Dispatch({kDeadline, passed, 0, nullptr}); }

void CSmartLinkNotifier::NotifyTransport(void* object, bool attached, bool inbound, bool shared)
{
    Dispatch({kTransport, attached, uint32_t(inbound) + 2 * uint32_t(shared), object});
}

void CSmartLinkNotifier::Dispatch(const Notification& n)
{
    std::vector<Client*> clients;
    {
        LXRecursiveMutexHolder hold(mClientLock);
        if (n.kind == kDeadline) {
            // A passed deadline is stored before the clients hear of it; a cleared one only after
            // they have.
            if (n.flag == IsDeadlinePassed())
                return;
            if (n.flag)
                mDeadlinePassed.store(true, std::memory_order_release);
        } else if (n.kind == kLinkState) {
            // A second link-up is also a repeat while the first is still being told, when mLinkUp
            // does not show it yet.
            if (n.flag == IsLinkUp() || (n.flag && mDispatchingUp))
                return;
            if (n.flag)
                mDispatchingUp = true;
            else
                mLinkUp.store(false, std::memory_order_release);
        } else if (n.kind != kTransport) {
            return;
        }
        // Handlers may add or remove clients, so the walk goes over a copy.
        clients = mClients;
    }
    const bool up = n.kind == kLinkState && n.flag;
    auto tell = [&](const std::vector<Client*>& list) {
        for (Client* c : list) {
            if (!Enter(c))
                continue;   // removed since the list was taken
            // Runs Leave on an exception too, so no stale entry keeps RemoveClient waiting.
            struct Leaving {
                CSmartLinkNotifier* self;
                Client* client;
                ~Leaving() { self->Leave(client); }
            } leaving{this, c};
            try {
                c->Notify(n);
            } catch (const LException& e) {
                if (e.GetCode() == 1) {
                    // Without this reset later link-ups would be dropped as repeats. mLinkUp stays
                    // false, so the link-up can be raised again.
                    if (up) {
                        LXRecursiveMutexHolder hold(mClientLock);
                        mDispatchingUp = false;
                        mLateClients.clear();
                    }
                    throw;
                }
            } catch (...) {
            }
        }
    };
    tell(clients);
    if (n.kind == kDeadline && !n.flag)
        mDeadlinePassed.store(false, std::memory_order_release);
    if (up) {
        // Telling late clients can bring in more, so it repeats until none are left. The empty
        // check and the store share one hold of the lock: a client added before it is in the list,
        // and one added after it sees the link up in AddClient.
        for (;;) {
            std::vector<Client*> late;
            {
                LXRecursiveMutexHolder hold(mClientLock);
                if (mLateClients.empty()) {
                    mLinkUp.store(true, std::memory_order_release);
                    mDispatchingUp = false;
                    break;
                }
                late.swap(mLateClients);
            }
            tell(late);
        }
    }
}
