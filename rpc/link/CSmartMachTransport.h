#pragma once
// RPC transports over a pair of Mach ports: the base that moves elements through an exchanger and
// answers region queries below the RPC layer, and the calling transport of a link record.

#include "rpc/link/CMachExchanger.h"
#include "rpc/link/CSmartLinkRecordLock.h"
#include "rpc/link/CSmartTransport.h"

#include "rpc/MxTransport.h"

#include "foundation/LXMutex.h"
#include "foundation/LXTimedLock.h"

#include <atomic>

class CSmartMachConnectionManager;

class CSmartMachTransport : public MxRemoteTransport {
public:
    /// Owns both rights from now on: the receive right ownPort and the send right peerPort.
    CSmartMachTransport(uint64_t ownerThread, mach_port_t ownPort, mach_port_t peerPort,
                        CSmartMachConnectionManager* manager);
    /// Releases both ports.
    ~CSmartMachTransport() override;

    bool TryLock() override;
    bool Lock() override;
    void Unlock() override;
    int32_t SendAndReceive(MxElement& received, const MxElement& message) override;
    /// 'Qamg' is answered here; everything else goes to the dispatcher.
    int32_t HandleRequest(MxElement& reply, const MxElement& request) override;
    int32_t Send(const MxElement& message) override;
    int32_t Receive(MxElement& message) override;
    /// Answers every 'Qasm' that arrived in place of the awaited message, receiving on each time.
    int32_t ServeRegionQueries(MxElement& element);

    mach_port_t GetOwnPort() const { return mOwnPort; }
    CSmartMachConnectionManager* GetManager() const { return mManager; }
    /// Destroys the receive right once (a thread waiting on it wakes with -30396) and drops the send
    /// right; later calls do nothing.
    void ReleasePorts();

protected:
    /// Forever, except on the link-notifier thread, whose calls are bounded so that a silent peer
    /// cannot hold up link events for good.
    LXTime Deadline() const;
    /// A wait that timed out mid-exchange leaves the messages out of step: the transport takes no more calls.
    int32_t Checked(int32_t status);

    LXTimedLock mTransportLock;
    CMachExchanger mExchanger;
    CSmartMachConnectionManager* const mManager;
    /// While the handshakes of a new calling transport run: when to give up on a silent peer.
    LXTime mSetUpDeadline = kLXDeadlineForever;

private:
    const mach_port_t mOwnPort;
    const mach_port_t mPeerPort;
    LXMutex mPortsMutex;
    bool mPortsReleased = false;   // guarded by mPortsMutex
};

/// The calling transport of one link record; its constructor runs the link and session handshakes.
class CSmartMachUsingTransport : public CSmartMachTransport {
public:
    /// Failures throw LException (the handshake status); the ports are released then.
    CSmartMachUsingTransport(mach_port_t ownPort, mach_port_t peerPort, const CSmartTransport::LinkKey& key,
                             const MxModuleList& modules, CSmartMachConnectionManager* manager);
    /// Locks by the kind of the link record.
    bool Lock() override;
    CSmartTransport::LinkKey GetKey();

private:
    CSmartLinkRecordLock mRecord;
};
