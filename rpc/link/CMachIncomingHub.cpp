/*
 * Two threads serve one list of connection managers. The hub thread waits on a port set holding
 * the managers' own ports and a wake port, runs due connection retries when the wait times out,
 * and passes each arriving message to the manager whose port it came in on. The notifier thread
 * sleeps on a semaphore, compares the link state of managers and transports, and raises the link
 * and deadline events. Each thread marks the manager it is calling in a slot under mManagerLock
 * and makes the call unlocked; RemoveManager waits on those slots.
 */
#include "rpc/link/CMachIncomingHub.h"

#include "rpc/link/CSmartMachConnectionManager.h"
#include "rpc/link/CSmartMachInboundThread.h"
#include "rpc/link/CSmartTransport.h"

#include "foundation/LException.h"
#include "foundation/LXThread.h"

#include <mutex>

namespace {
// One copy per thread, set only by CMachNotifierThread::Run, so it reads false on other threads.
thread_local bool tOnNotifierThread = false;
bool HasPort(mach_port_t p) { return p != 0 && p != 0xFFFFFFFF; }
}   // namespace

bool CMachNotifierThread::IsCurrentThread() { return tOnNotifierThread; }

CMachIncomingHub* CMachIncomingHub::Get()
{
    static std::once_flag once;
    static CMachIncomingHub* hub = nullptr;
    // If the hub's constructor throws, call_once counts as not done and the next caller tries
    // again.
    std::call_once(once, [] {
        hub = new CMachIncomingHub;
        hub->mNotifier = new CMachNotifierThread(hub);
        hub->Start();
        hub->mNotifier->Start();
    });
    return hub;
}

CMachIncomingHub::CMachIncomingHub()
    : mPortSet(MachPortAllocateOrThrow(MACH_PORT_RIGHT_PORT_SET)),
      mWakePort(MachPortAllocateOrThrow(MACH_PORT_RIGHT_RECEIVE))
{
    const int32_t status = MachPortAddToSet(mPortSet, mWakePort);
    if (status != 0)
        ThrowLException(status);
}

CMachIncomingHub::~CMachIncomingHub()
{
    (void)MachPortDestroy(mWakePort);
    (void)MachPortDestroy(mPortSet);
}

void CMachIncomingHub::WakeHub()
{
    // Never waits: when the queue is full a wake is already pending.
    mach_msg_header_t m{};
    // MAKE_SEND has the kernel create the send right from the receive right held here, so none is
    // kept for the wake port. No manager owns the arrival port, so the hub drops the message and
    // works out its deadline afresh.
    m.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND, 0);
    m.msgh_size = sizeof m;
    m.msgh_remote_port = mWakePort;
    (void)mach_msg(&m, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof m, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
}

int32_t CMachIncomingHub::AddManager(CSmartMachConnectionManager* manager)
{
    LXRecursiveMutexHolder hold(mManagerLock);
    // Listed before its port joins the set, so a message that arrives at once finds its manager.
    // The lock is held throughout, so on failure pop_back removes this very entry.
    mManagers.push_back(manager);
    const int32_t status = MachPortAddToSet(mPortSet, manager->GetOwnPort());
    if (status != 0)
        mManagers.pop_back();
    return status;
}

// The port leaves the set first, so the hub takes no further messages from it; then the entry
// goes, then calls in progress are waited for. The status is that of the set removal alone, and
// the rest happens whatever it is. It must not be called from within a hub thread call to the same
// manager, since mHubCurrent is cleared only after that call returns.
int32_t CMachIncomingHub::RemoveManager(CSmartMachConnectionManager* manager)
{
    const int32_t status = MachPortRemoveFromSet(manager->GetOwnPort());
    // A client told of a link change may destroy the manager on the notifier thread itself;
    // waiting for mNotifierCurrent there would be waiting for its own caller.
    const bool onNotifier = CMachNotifierThread::IsCurrentThread();
    mManagerLock.Lock();
    for (auto it = mManagers.begin(); it != mManagers.end(); ++it)
        if (*it == manager) {
            mManagers.erase(it);
            break;
        }
    // The hub or notifier thread may be inside a call to it right now: wait until it has left.
    while (mHubCurrent == manager || (!onNotifier && mNotifierCurrent == manager)) {
        // Released during the sleep, because SetCurrent needs this lock to clear the slot.
        mManagerLock.Unlock();
        LXSleepFor(1000000);
        mManagerLock.Lock();
    }
    mManagerLock.Unlock();
    return status;
}

void CMachIncomingHub::SetCurrent(CSmartMachConnectionManager** slot, CSmartMachConnectionManager* manager)
{
    LXRecursiveMutexHolder hold(mManagerLock);
    *slot = manager;
}

// Search and mark share one hold of the lock. A concurrent RemoveManager either erases the entry
// first, and null comes back, or finds the mark and waits.
CSmartMachConnectionManager* CMachIncomingHub::TakeManagerFor(mach_port_t port)
{
    LXRecursiveMutexHolder hold(mManagerLock);
    for (CSmartMachConnectionManager* m : mManagers)
        if (m->GetOwnPort() == port) {
            mHubCurrent = m;
            return m;
        }
    return nullptr;
}

void CMachIncomingHub::Run()
{
    // The hub answers through exchangers of its own: no reply right a message carries is kept here.
    CMachExchanger exchanger(mPortSet, MACH_PORT_DEAD);
    // The latest time a wait may last to; passing it also signals the notifier, so link deadlines
    // are checked without any message arriving.
    LXTime tick = LXCurrentTime() + 1000000000;
    for (;;) {
        // The earliest of the tick and the managers' next retries: with the tick at 1000 and
        // retries at 700 and 1200, the wait ends at 700.
        LXTime deadline = tick;
        {
            LXRecursiveMutexHolder hold(mManagerLock);
            for (CSmartMachConnectionManager* m : mManagers)
                if (m->GetNextRetry() < deadline)
                    deadline = m->GetNextRetry();
        }
        mach_port_t arrival = MACH_PORT_NULL, carried = MACH_PORT_NULL;
        uint32_t id = 0;
        int32_t sender = 0;
        const int32_t status = exchanger.ReceiveAny(&arrival, &id, &carried, deadline, &sender);
        if (status == kLinkTimedOut) {
            LXTime now = LXCurrentTime();
            // Connect runs unlocked and the list may change meanwhile, so each round searches from
            // the front. The loop ends because a manager that has been tried no longer has a retry
            // before now.
            for (;;) {
                CSmartMachConnectionManager* due = nullptr;
                {
                    LXRecursiveMutexHolder hold(mManagerLock);
                    for (CSmartMachConnectionManager* m : mManagers)
                        if (m->GetNextRetry() < now) {
                            due = m;
                            mHubCurrent = m;
                            break;
                        }
                }
                if (!due)
                    break;
                (void)due->Connect();   // moves or clears its next retry
                SetCurrent(&mHubCurrent, nullptr);
            }
            // A wait cut short by a retry does not signal. The next tick counts from now, so a
            // late wake-up is not followed by a burst of ticks.
            if (now > tick) {
                tick = now + 1000000000;
                mWake.Signal();
            }
            continue;
        }
        // A malformed message has been taken and dropped with what it carried: nothing to wait out.
        if (status == kLinkInterrupted || status == -1)
            continue;
        // A dead peer with a known arrival port goes on to HandleMessage, which reports the link
        // as lost.
        if ((status != 0 && status != kLinkPeerGone) || !HasPort(arrival)) {
            LXSleepMilliseconds(10);   // a failed receive: pause, then wait again
            continue;
        }
        CSmartMachConnectionManager* manager = TakeManagerFor(arrival);
        // The wake port, or a manager removed after its message was taken. The carried right has
        // no other taker, so it is released here.
        if (!manager) {
            if (HasPort(carried))
                (void)MachPortDeallocate(carried);
            continue;
        }
        HandleMessage(manager, status, id, carried, sender);
        SetCurrent(&mHubCurrent, nullptr);
    }
}

// Owns the carried right: each path releases it or hands it on, to the manager through
// PeerConnected or to the new inbound thread.
void CMachIncomingHub::HandleMessage(CSmartMachConnectionManager* manager, int32_t status, uint32_t id,
                                     mach_port_t carried, int32_t sender)
{
    if (id == kMachIdNoSenders || status == kLinkPeerGone) {
        (void)manager->LinkLost();
        return;
    }
    if (!HasPort(carried))
        return;
    if (id == kMachIdConnect) {
        // The tests run left to right, so PeerConnected is tried only for an accepted sender while
        // no link is up. The right stays with the manager only when it returns 0.
        if (manager->IsLinkUp() || !manager->AcceptsConnectFrom(sender) || manager->PeerConnected(carried) != 0)
            (void)MachPortDeallocate(carried);   // a second peer, or one while linked: ignored
        return;
    }
    if (id != kMachIdPort) {
        (void)MachPortDeallocate(carried);
        return;
    }
    CSmartMachInboundThread* thread = nullptr;
    if (CSmartMachInboundThread::Create(manager, &thread, carried) != 0 || !thread) {
        (void)MachPortDeallocate(carried);
        return;
    }
    // Sends only, over the carried port: the peer gets a send right to the new thread's port. Once
    // Create has succeeded the carried right is no longer released here; a failed reply goes
    // through Abandon.
    CMachExchanger reply(manager->GetOwnPort(), carried);
    const mach_port_t port = thread->GetOwnPort();
    // Bounded: a peer that cannot take one small message does not hold up the hub.
    if (reply.ExchangePort(nullptr, &port, MACH_MSG_TYPE_MAKE_SEND, kMachIdPort, LXCurrentTime() + 1000000000) != 0) {
        thread->Abandon();
        return;
    }
    (void)MachPortRequestNoSenders(port);
    // Started only when the peer has its port. The no-senders request follows the reply because
    // the reply makes the send right whose loss it reports.
    manager->StartInboundThread(thread);
}

void CMachNotifierThread::Run()
{
    tOnNotifierThread = true;
    for (;;) {
        (void)mHub->mWake.Wait();
        try {
            mHub->NotifierPass();
        } catch (const LException& e) {
            // Code 1 ends the thread's loop; other exceptions cost only the rest of this pass.
            if (e.GetCode() == 1)
                throw;
        } catch (...) {
        }
    }
}

void CMachIncomingHub::NotifierPass()
{
    // Clears the slot on an exception too; otherwise RemoveManager would wait for this manager
    // without end.
    struct Clear {
        CMachIncomingHub* hub;
        ~Clear() { hub->SetCurrent(&hub->mNotifierCurrent, nullptr); }
    } clear{this};
    // Every pending link change is reported, in list order.
    for (;;) {
        CSmartMachConnectionManager* changed = nullptr;
        {
            LXRecursiveMutexHolder hold(mManagerLock);
            // Handlers run unlocked, so each round searches afresh. A manager drops out once
            // NotifyLinkState has brought the transport's state level with its own.
            for (CSmartMachConnectionManager* m : mManagers)
                if (m->IsLinkUp() != m->GetTransport()->IsLinkUp()) {
                    changed = m;
                    mNotifierCurrent = m;
                    break;
                }
        }
        if (!changed)
            break;
        CSmartTransport* transport = changed->GetTransport();
        if (changed->IsLinkUp()) {
            // Clients hear that the deadline is cleared before they hear that the link is up.
            if (transport->IsDeadlinePassed())
                transport->NotifyTimeout(false);
            transport->NotifyLinkState(true);
        } else {
            // Armed before the clients hear of it: a client may destroy the transport and its manager.
            const LXTime limit = transport->GetLinkDeadline();
            // A limit of 500 at time 2000 arms 2500; zero or a negative limit never expires.
            changed->SetLinkDeadline(limit > 0 ? LXTime(LXCurrentTime() + limit) : kLXDeadlineForever);
            transport->NotifyLinkState(false);
        }
        SetCurrent(&mNotifierCurrent, nullptr);
    }
    for (;;) {
        const LXTime now = LXCurrentTime();
        CSmartMachConnectionManager* passed = nullptr;
        {
            LXRecursiveMutexHolder hold(mManagerLock);
            for (CSmartMachConnectionManager* m : mManagers)
                if (!m->IsLinkUp() && m->GetLinkDeadline() < now) {
                    passed = m;
                    mNotifierCurrent = m;
                    break;
                }
        }
        if (!passed)
            break;
        // Disarmed first, so the manager is not picked again and is not touched after its clients,
        // who may destroy it, have been told.
        passed->SetLinkDeadline(kLXDeadlineForever);
        passed->GetTransport()->NotifyTimeout(true);
        SetCurrent(&mNotifierCurrent, nullptr);
    }
    // Exported regions that have changed or gone are withdrawn from their peers.
    if (const auto refresh = GetSmartMachRegionHooks().refresh)
        refresh();
}
