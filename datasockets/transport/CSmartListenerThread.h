#pragma once
// The server side of the socket transport: the thread that accepts connections, the thread of each
// accepted connection (which sorts it by its link mode), and the thread that watches the client's
// service socket to tell the link's clients whether the client lives.

#include "datasockets/LXSocketListenThread.h"
#include "datasockets/transport/CInboundTransport.h"

#include "rpc/link/CSmartLinkNotifier.h"

#include <atomic>
#include <cstdint>

class CSmartNetworkConnectionManager;
class CSmartInboundThread;

class CSmartListenerThread : public LXSocketListenThread, public CSmartLinkNotifier::Client {
public:
    /// Removes a stale socket file at a UNIX-domain path, listens (backlog SOMAXCONN) and registers as a
    /// link client. -3171 when the address is in use.
    CSmartListenerThread(const CNetworkAddress& address, CSmartNetworkConnectionManager* manager);
    ~CSmartListenerThread() override;

    /// Accepts until stopped.
    void Body() override;
    LXSocketThread* CreateConnectionThread(int descriptor) override;
    /// Accepts, starting a thread for each connection; a connection whose socket cannot be set up, or
    /// that finds every handshake slot taken, is closed and accepting goes on. The listening deadline
    /// passing reports a time-out once.
    void AcceptLoop() override;
    /// A new thread over the accepted descriptor, which it owns from now on (closed on failure).
    CSmartInboundThread* MakeInboundThread(int descriptor);
    /// Link down arms the listening deadline, link up clears it (or ends a reported time-out).
    void LinkChanged(bool up) override;

private:
    static CCountedPtr<CNetworkListeningSocket> MakeListeningSocket(const CNetworkAddress& address);

    CSmartNetworkConnectionManager* const mManager;
    std::atomic<int64_t> mListenDeadline;
};

class CSmartInboundThread : public CInboundTransport {
public:
    CSmartInboundThread(const CCountedPtr<CNetworkIOSocket>& socket, CSmartNetworkConnectionManager* manager);
    /// Reports the transport detached when it was attached.
    ~CSmartInboundThread() override;

    void Run() override;
    /// For a thread that must not serve (the link is being stopped): it starts and ends at once.
    void Abandon();
    /// The accepting side of the link handshake, which must end within the link deadline, then by mode:
    /// 1 serves the client's calls, 2 parks the socket for the pending reverse connect, 3 sets up the
    /// service link, 4 keeps the watched socket.
    int32_t AcceptLink() override;
    /// The thread holds one of the manager's handshake slots until its handshake has ended.
    void HoldHandshakeSlot() { mHoldsSlot = true; }
    /// Mode 1 options hold the main-thread serving flag, mode 2 options the reverse-connect counter.
    int32_t AcceptLinkMode(int32_t mode, MxElement& welcome, const MxElement& options) override;

private:
    CSmartNetworkConnectionManager* const mManager;
    std::atomic<int32_t> mMode{0};
    std::atomic<int32_t> mCounter{0};
    std::atomic<uint8_t> mMainThreadServing{0};
    std::atomic<bool> mAttached{false};
    std::atomic<bool> mAbandoned{false};
    std::atomic<bool> mHoldsSlot{false};
    void ReleaseHandshakeSlot();
};

class CSmartWatcherThread : public LXSocketThread {
public:
    CSmartWatcherThread(const CCountedPtr<CNetworkSocket>& socket, CSmartTransport* transport);
    /// Link up; then link down once the socket gives a byte, ends or fails.
    void Body() override;
    /// For a thread that must not report anything: it starts and ends at once.
    void Abandon() { mAbandoned = true; }

private:
    CSmartTransport* const mTransport;
    std::atomic<bool> mAbandoned{false};
};
