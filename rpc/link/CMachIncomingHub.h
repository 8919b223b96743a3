#pragma once
// The process's Mach hub: one thread receives the link set-up messages ('MxCt', 'MxPt') and no-senders
// notifications of every manager's own port and drives the connection retries; one notifier thread turns
// the managers' state into link events for their transports.

#include "rpc/link/CMachExchanger.h"

#include "foundation/LXMutex.h"
#include "foundation/LXSemaphore.h"
#include "foundation/MxThreadRunner.h"

#include <vector>

class CSmartMachConnectionManager;
class CMachNotifierThread;

class CMachIncomingHub : public MxThreadRunner {
public:
    /// The process's hub, built with its two threads on first use; it lives until the process ends.
    static CMachIncomingHub* Get();

    int32_t AddManager(CSmartMachConnectionManager* manager);
    /// Once it returns, neither thread of the hub is inside a call to the manager.
    int32_t RemoveManager(CSmartMachConnectionManager* manager);
    void WakeNotifier() { mWake.Signal(); }
    /// Makes the hub thread look at the managers' next retries again (one moved earlier than its wait).
    void WakeHub();

    void Run() override;

private:
    friend class CMachNotifierThread;
    CMachIncomingHub();
    ~CMachIncomingHub() override;
    /// The manager whose own port is the arrival port, marked as in use by the hub thread.
    CSmartMachConnectionManager* TakeManagerFor(mach_port_t port);
    void HandleMessage(CSmartMachConnectionManager* manager, int32_t status, uint32_t id, mach_port_t carried,
                       int32_t sender);
    void NotifierPass();
    void SetCurrent(CSmartMachConnectionManager** slot, CSmartMachConnectionManager* manager);

    LXRecursiveMutex mManagerLock;
    std::vector<CSmartMachConnectionManager*> mManagers;   // guarded by mManagerLock
    CSmartMachConnectionManager* mHubCurrent = nullptr;      // guarded by mManagerLock
    CSmartMachConnectionManager* mNotifierCurrent = nullptr; // guarded by mManagerLock
    mach_port_t mPortSet;
    mach_port_t mWakePort;   // in the set; an empty message on it ends the hub's wait
    LXAutoSemaphore mWake;
    CMachNotifierThread* mNotifier = nullptr;
};

class CMachNotifierThread : public MxThreadRunner {
public:
    explicit CMachNotifierThread(CMachIncomingHub* hub) : mHub(hub) {}
    void Run() override;
    /// True on the notifier thread, whose blocking remote calls are bounded.
    static bool IsCurrentThread();

private:
    CMachIncomingHub* mHub;
};
