#pragma once
// The connection manager of a Mach address: registers or looks up the bootstrap service, exchanges
// 'MxCt' with the peer's manager port, and opens calling transports with 'MxPt'.

#include "rpc/link/CMachExchanger.h"
#include "rpc/link/CSmartTransport.h"

#include "datasockets/address/CNetworkAddress.h"
#include "foundation/LXMutex.h"

#include <atomic>
#include <vector>

class CSmartMachInboundThread;

/// The region bookkeeping above the link, installed at start-up by the layer that keeps it: the answer to
/// a peer's 'Qasm' (its 'vmRS' and the asker's MxUID; a memory-entry port, or a refusal with port 0) and
/// the withdrawal of a region the peer had exported to us ('Qamg', its 'vmRS'), and the look at this
/// process's exports that the notifier thread takes after every wake-up (changed regions are withdrawn).
struct CSmartMachRegionHooks {
    int32_t (*answer)(const uint8_t* region, const MxUID& asker, mach_port_t* port) = nullptr;
    void (*withdrawn)(const uint8_t* region) = nullptr;
    void (*refresh)() = nullptr;
};
void SetSmartMachRegionHooks(const CSmartMachRegionHooks& hooks);
CSmartMachRegionHooks GetSmartMachRegionHooks();

class CSmartMachConnectionManager : public CSmartConnectionManager {
public:
    /// An address of another family throws LException -50.
    CSmartMachConnectionManager(bool accepting, const CNetworkAddress& address, CSmartTransport* transport,
                                LXTime retryInterval);
    /// Leaves the hub, releases its own port and the peer's right.
    ~CSmartMachConnectionManager() override;

    int32_t Start() override;
    MxTransport* ConnectLink(const CSmartTransport::LinkKey& key, const MxModuleList& modules) override;
    /// Ends every inbound thread by destroying its receive port.
    void Shutdown() override;

    /// Hub thread: sends this side's 'MxCt' (looking the service up first when connecting).
    int32_t Connect();
    /// Hub thread: the peer's 'MxCt' arrived; -12313 when the peer port is set already or missing. On the
    /// accepting side a peer that cannot be answered does not keep the peer slot.
    int32_t PeerConnected(mach_port_t port);
    /// Whether an 'MxCt' sent by the process (0: not known) may link: with a peer process named by the
    /// transport, only that process's. A connecting side with a peer named also looks up only a service
    /// that its peer registered.
    bool AcceptsConnectFrom(int32_t process);
    /// Says once on the standard error stream that a link handshake was refused, and with which status.
    void ReportRefusal(int32_t status);
    /// When a calling transport being made must give up on a silent peer: one link deadline from now.
    LXTime SetUpDeadline() const;
    /// Hub thread: the peer has gone; -12313 when there was no peer.
    int32_t LinkLost();
    int32_t WakeNotifier();

    bool IsAccepting() const { return mAccepting; }
    bool IsLinkUp() const { return mConnected.load() && mConfirmed.load(); }
    mach_port_t GetOwnPort() const { return mOwnPort.load(); }
    /// The send right to the peer's manager port; 0 while there is no peer.
    mach_port_t GetPeerPort() const { return mPeerPort.load(); }
    CSmartTransport* GetTransport() const { return mTransport; }
    LXTime GetNextRetry() const { return mNextRetry.load(); }
    LXTime GetLinkDeadline() const { return mLinkDeadline.load(); }
    void SetLinkDeadline(LXTime deadline) { mLinkDeadline.store(deadline); }

    /// Starts an inbound thread made for this link and adds it to the transport's threads.
    void StartInboundThread(CSmartMachInboundThread* thread);
    /// The inbound threads alive for this manager; false from Add once the manager is shut down.
    bool AddInbound(CSmartMachInboundThread* thread);
    void RemoveInbound(CSmartMachInboundThread* thread);

    /// Region requests, answered through the region hooks (without them every query is refused, port 0).
    int32_t AnswerRegionQuery(mach_port_t* port, const MxElement& query);
    int32_t HandleRegionWithdrawn(MxElement& reply, const MxElement& request);

private:
    const bool mAccepting;
    CSmartTransport* const mTransport;
    std::atomic<bool> mConnected{false};
    std::atomic<bool> mConfirmed{false};
    std::atomic<mach_port_t> mOwnPort{MACH_PORT_NULL};
    std::atomic<mach_port_t> mPeerPort{MACH_PORT_NULL};
    std::atomic<int64_t> mLinkDeadline;
    CNetworkAddress mAddress;
    const LXTime mRetryInterval;
    std::atomic<int64_t> mNextRetry;
    bool mOwnPortRegistered = false;   // our own receive right, released at the end
    bool mInHub = false;
    /// The receive ports of calling transports being made: ending the link destroys them, which ends
    /// their waits on the peer. Remove tells whether the port was still there (not destroyed).
    bool AddPending(mach_port_t port);
    bool RemovePending(mach_port_t port);
    void DestroyPendingLocked();

    LXMutex mInboundMutex;
    std::vector<CSmartMachInboundThread*> mInbound;   // guarded by mInboundMutex
    std::vector<mach_port_t> mPending;                // guarded by mInboundMutex
    bool mShutDown = false;                           // guarded by mInboundMutex
    std::atomic<bool> mRefusalReported{false};
    std::atomic<bool> mForeignReported{false};
    std::atomic<bool> mSquatterReported{false};
};

/// The link deadline a transport uses: MX_LINK_DEADLINE_MS (read once) when set, else the given one.
LXTime SmartLinkDeadlineSetting(LXTime given);
