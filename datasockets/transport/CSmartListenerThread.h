#pragma once
// The server side of the socket transport: the thread that accepts connections and takes their logins,
// the thread of each logged-in connection that needs one, and the thread that watches the client's
// service socket to tell the link's clients whether the client lives.

#include "datasockets/LXSocketListenThread.h"
#include "datasockets/transport/CInboundTransport.h"
#include "datasockets/transport/CSmartLoginQueue.h"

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
    /// Not used: connections wait in the login queue, without a thread, until they have logged in.
    LXSocketThread* CreateConnectionThread(int descriptor) override;
    /// Accepts connections and greets them, reads their logins as they come and hands each logged-in
    /// connection on by its mode; a connection that does not log in within the login window is closed.
    /// The listening deadline passing reports a time-out once.
    void AcceptLoop() override;
    /// Link down arms the listening deadline, link up clears it (or ends a reported time-out).
    void LinkChanged(bool up) override;

private:
    static CCountedPtr<CNetworkListeningSocket> MakeListeningSocket(const CNetworkAddress& address);
    /// Accepts what waits in the backlog; when descriptors run short the oldest waiting connection
    /// makes room once it has had its least login time (last closing: when one last did). Returns when
    /// accepting may go on.
    LXTime AcceptWaiting(CSmartLoginQueue& queue, int listening, LXTime& lastClosing);
    /// Answers a login and hands the connection on: mode 1 and 3 to a thread of their own, mode 2 to the
    /// pending reverse connect, mode 4 to the manager as the watched connection.
    void TakeLogin(CSmartLoginQueue& queue, CSmartLoginQueue::Answered& login);

    CSmartNetworkConnectionManager* const mManager;
    std::atomic<int64_t> mListenDeadline;
};

/// The thread of a connection that has logged in, in mode 1 (it serves the client's calls) or mode 3
/// (it sets up the service link and ends).
class CSmartInboundThread : public CInboundTransport {
public:
    CSmartInboundThread(const CCountedPtr<CNetworkIOSocket>& socket, CSmartNetworkConnectionManager* manager,
                        int32_t mode, bool mainThreadServing);
    /// Reports the transport detached when it was attached.
    ~CSmartInboundThread() override;

    void Run() override;
    /// For a thread that must not serve (the link is being stopped): it starts and ends at once.
    void Abandon();
    /// By mode: 1 serves the client's calls, 3 sets up the service link.
    int32_t AcceptLink() override;

private:
    CSmartNetworkConnectionManager* const mManager;
    const int32_t mMode;
    const bool mMainThreadServing;
    std::atomic<bool> mAttached{false};
    std::atomic<bool> mAbandoned{false};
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
