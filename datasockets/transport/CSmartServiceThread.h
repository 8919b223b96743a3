#pragma once
// The client side of the socket transport: the thread that connects to the server, sets up the two
// connections of the service link (watched, then service), serves the server's calls on the service
// connection and retries with a back-off; and the thread that connects back when the server asks.

#include "datasockets/LXSocketThread.h"
#include "datasockets/transport/CBasicSocketTransport.h"
#include "datasockets/transport/CInboundTransport.h"

#include "datasockets/address/CNetworkAddress.h"
#include "foundation/LXTime.h"

#include <atomic>
#include <cstdint>

class CSmartTransport;

class CSmartServiceThread : public LXSocketThread, public CBasicSocketTransport {
public:
    /// Binds the agent to this thread; every socket of the thread uses it.
    CSmartServiceThread(const CNetworkAddress& serverAddress, CSmartTransport* transport, LXTime retryInterval,
                        const CCountedPtr<LXSocketThread::Agent>& agent);
    ~CSmartServiceThread() override;

    void Body() override;
    /// Interrupts go to the thread's own agent, whichever socket it holds.
    CCountedPtr<CNetworkSocketControlAgent> GetControlAgent() override;
    /// 'thrQ' {int32 counter, bool main-thread serving} starts a thread that connects back and answers
    /// 'thrR'; anything else goes to the dispatcher.
    int32_t HandleRequest(MxElement& reply, const MxElement& request) override;
    /// The pause before cycle c (1 after a failed connect): none, then c/20 of the retry interval, then all.
    static int64_t BackOffMilliseconds(int32_t cycle, int64_t retryMs);

private:
    CCountedPtr<CNetworkIOSocket> MakeSocket();
    void UseSocket(const CCountedPtr<CNetworkIOSocket>& socket);
    LXTime NextDeadline() const;

    const CNetworkAddress mServerAddress;
    const CCountedPtr<LXSocketThread::Agent> mAgent;
    CSmartTransport* const mTransport;
    const LXTime mRetryInterval;
};

/// Connects back to the server with the counter of its request (link mode 2), then serves the server's
/// calls on this thread or one at a time on the main thread, as the server asked.
class CSmartOutboundThread : public CInboundTransport {
public:
    CSmartOutboundThread(const CNetworkAddress& serverAddress, int32_t counter, bool mainThreadServing);
    void Run() override;
    /// For a thread that must not connect (the link is being stopped): it starts and ends at once.
    void Abandon() { mAbandoned = true; }
    int32_t AcceptLink() override;

private:
    const int32_t mCounter;
    const bool mMainThreadServing;
    std::atomic<bool> mAbandoned{false};
};
