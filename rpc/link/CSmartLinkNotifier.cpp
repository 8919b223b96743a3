#include "rpc/link/CSmartLinkNotifier.h"

#include "foundation/LException.h"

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
        if (mDispatchingUp) {
            mLateClients.push_back(client);   // the running link-up dispatch tells it
        } else {
            up = IsLinkUp();
        }
        passed = IsDeadlinePassed();
    }
    if (passed)
        client->Notify({kDeadline, true, 0, nullptr});
    if (up)
        client->Notify({kLinkState, true, 0, nullptr});
}

void CSmartLinkNotifier::RemoveClient(Client* client)
{
    LXRecursiveMutexHolder hold(mClientLock);
    for (auto it = mClients.begin(); it != mClients.end(); ++it)
        if (*it == client) {
            mClients.erase(it);
            break;
        }
    for (auto it = mLateClients.begin(); it != mLateClients.end(); ++it)
        if (*it == client) {
            mLateClients.erase(it);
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
            if (n.flag == IsDeadlinePassed())
                return;
            if (n.flag)
                mDeadlinePassed.store(true, std::memory_order_release);
        } else if (n.kind == kLinkState) {
            if (n.flag == IsLinkUp() || (n.flag && mDispatchingUp))
                return;
            if (n.flag)
                mDispatchingUp = true;
            else
                mLinkUp.store(false, std::memory_order_release);
        } else if (n.kind != kTransport) {
            return;
        }
        clients = mClients;
    }
    const bool up = n.kind == kLinkState && n.flag;
    auto tell = [&](const std::vector<Client*>& list) {
        for (Client* c : list) {
            try {
                c->Notify(n);
            } catch (const LException& e) {
                if (e.GetCode() == 1) {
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
