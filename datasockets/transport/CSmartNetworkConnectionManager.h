#pragma once
// The connection manager of a socket address. A server listens, accepts connections and sorts them by
// the link mode each one states; a client runs the service thread that keeps the service link to the
// server. Calling transports: a client connects again; a server asks the client over the service link
// to connect back (a reverse connect) and wraps the connection that arrives.

#include "datasockets/CNetworkSocket.h"
#include "datasockets/CNetworkIOSocket.h"

#include "rpc/link/CSmartTransport.h"

#include "datasockets/address/CNetworkAddress.h"
#include "foundation/LXMutex.h"
#include "foundation/LXTimedLock.h"

#include <atomic>
#include <cstdint>
#include <vector>

class CSmartListenerThread;
class CSmartServiceThread;
class CSmartServiceTransport;

enum : int32_t {
    kReverseConnectPending = -22821,   // a reverse connect while a parked socket is still there
    kReverseConnectTimedOut = -22822,  // the client did not connect back in time
};

class CSmartNetworkConnectionManager : public CSmartConnectionManager {
public:
    /// Makes the listener thread (server) or the service thread (client) and adds it to the smart
    /// transport's threads, not started. Socket failures throw LException (-3171 address in use).
    CSmartNetworkConnectionManager(bool server, const CNetworkAddress& address, CSmartTransport* transport,
                                   LXTime retryInterval);
    /// Called after the threads have stopped: destroys the service transport, releases the sockets.
    ~CSmartNetworkConnectionManager() override;

    int32_t Start() override;
    /// A new calling transport that the caller owns: a client connects anew (link mode 1); a server runs
    /// a reverse connect. Failures throw LException: the connect or handshake status, or on a server
    /// -30396 without a service link, -22821 while a parked socket waits, -22822 when the client does
    /// not connect back.
    MxTransport* Connect(const CSmartTransport::LinkKey& key, const MxModuleList& modules);
    /// Connect for the smart transport's link records, which it runs under its link lock: null on
    /// failure, without an exception (an LX thread that raises one waits for the main thread's group,
    /// and the main thread may be waiting for that lock).
    MxTransport* ConnectLink(const CSmartTransport::LinkKey& key, const MxModuleList& modules) override;
    /// Wakes whatever waits on the service connection and takes no more connections.
    void Shutdown() override;

    bool IsShutDown() const { return mShutDown.load(std::memory_order_acquire); }
    CSmartTransport* GetTransport() const { return mTransport; }

    // Server side, for the threads of accepted connections.
    /// Parks a connection that answers the reverse connect with this counter; false (nothing parked)
    /// when the counter is not the current one.
    bool ParkSocket(int32_t counter, const CCountedPtr<CNetworkSocket>& socket);
    /// The client's watched connection; replaces an earlier one.
    void SetServiceSocket(const CCountedPtr<CNetworkSocket>& socket);
    /// The client's service connection: replaces the service transport and starts watching the service
    /// socket (link up). Failures leave no service transport; only a stop passes on.
    void SetUpServiceLink(const CCountedPtr<CNetworkIOSocket>& socket);

private:
    /// 0 and the new transport, or the failure's status.
    int32_t TryConnect(const CSmartTransport::LinkKey& key, const MxModuleList& modules, MxTransport** transport);
    int32_t ReverseConnect(const CSmartTransport::LinkKey& key, const MxModuleList& modules, MxTransport** transport);
    CCountedPtr<CNetworkSocket> TakeParkedSocket();
    /// Swaps the service transport under the sockets lock; the old one is returned for deletion.
    CSmartServiceTransport* ExchangeServiceTransport(CSmartServiceTransport* transport);
    /// Sockets of calling transports being set up: the thread that sets one up may be stopped while it
    /// waits on it, and the socket's agent is not that thread's, so Shutdown shuts them down.
    void TrackSettingUp(const CCountedPtr<CNetworkSocket>& socket, bool add);

    const bool mServer;
    CSmartTransport* const mTransport;
    CNetworkAddress mAddress;
    CSmartListenerThread* mListener = nullptr;
    CSmartServiceThread* mServiceThread = nullptr;
    /// Serialises service-link set-up and reverse connects; held while a reverse connect polls for the
    /// parked socket, so the sockets below have a lock of their own.
    LXTimedLock mLock;
    std::atomic<int32_t> mReverseCounter{0};
    std::atomic<bool> mShutDown{false};
    LXMutex mSocketsMutex;
    CSmartServiceTransport* mServiceTransport LX_GUARDED_BY(mSocketsMutex) = nullptr;   // changed under mLock too
    CCountedPtr<CNetworkSocket> mParkedSocket LX_GUARDED_BY(mSocketsMutex);
    CCountedPtr<CNetworkSocket> mServiceSocket LX_GUARDED_BY(mSocketsMutex);
    std::vector<CCountedPtr<CNetworkSocket>> mSettingUp LX_GUARDED_BY(mSocketsMutex);
};
