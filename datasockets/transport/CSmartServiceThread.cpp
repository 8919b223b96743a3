/*
 * Keeps a client linked to its server from one thread, whose loop only an exception ends. Each
 * cycle opens a watched connection, then a service connection beside it, reports the link up and
 * serves the server's requests. A reverse-connect request goes to a CSmartOutboundThread, which
 * logs in to the server with the request's counter. The service thread is socket thread and
 * transport in one, and UseSocket keeps both halves on the same socket.
 */
#include "datasockets/transport/CSmartServiceThread.h"

#include "datasockets/DataSocketErrors.h"
#include "datasockets/transport/CSmartUsingTransport.h"

#include "rpc/link/CSmartTransport.h"
#include "rpc/link/SmartHandshake.h"

#include "foundation/LException.h"
#include "foundation/LXAtomic.h"
#include "foundation/LXThread.h"

namespace {
/// Ends the guarded part of a cycle with a status of the handshakes.
void ThrowIfFailed(int32_t status)
{
    if (status != 0)
        ThrowLException(status);
}
}   // namespace

CSmartServiceThread::CSmartServiceThread(const CNetworkAddress& serverAddress, CSmartTransport* transport,
                                         LXTime retryInterval, const CCountedPtr<LXSocketThread::Agent>& agent)
    : LXSocketThread(CCountedPtr<CNetworkSocket>()),
      CBasicSocketTransport(CCountedPtr<CDataPullSocket>(), nullptr, true, MxModuleList()),
      mServerAddress(serverAddress),
      mAgent(agent),
      mTransport(transport),
      mRetryInterval(retryInterval)
{
    mAgent->SetThread(this);
}

CSmartServiceThread::~CSmartServiceThread()
{
    SetSockets(CCountedPtr<CDataPullSocket>(), nullptr);
    // The agent is counted and may outlive this object, so its pointer back is cleared.
    mAgent->SetThread(nullptr);
}

CCountedPtr<CNetworkSocketControlAgent> CSmartServiceThread::GetControlAgent()
{
    return CCountedPtr<CNetworkSocketControlAgent>(mAgent.Get());
}

int64_t CSmartServiceThread::BackOffMilliseconds(int32_t cycle, int64_t retryMs)
{
    // With an interval of 1000 ms, cycle 1 has no pause, cycle 2 waits 100, cycle 10 waits 500,
    // and from cycle 20 on the wait is the full 1000.
    if (cycle < 2)
        return 0;
    if (cycle < 20)
        return cycle * retryMs / 20;
    return retryMs;
}

LXTime CSmartServiceThread::NextDeadline() const
{
    const LXTime duration = mTransport->GetLinkDeadline();
    return duration > 0 ? LXTime(LXTime::Now() + duration) : kLXDeadlineForever;
}

CCountedPtr<CNetworkIOSocket> CSmartServiceThread::MakeSocket()
{
    return CCountedPtr<CNetworkIOSocket>(
        new CNetworkIOSocket(mServerAddress, CCountedPtr<CNetworkSocketControlAgent>(mAgent.Get()), 1));
}

void CSmartServiceThread::UseSocket(const CCountedPtr<CNetworkIOSocket>& socket)
{
    SetSocket(CCountedPtr<CNetworkSocket>(socket.Get()));
    SetSockets(CCountedPtr<CDataPullSocket>(socket.Get()), nullptr);
}

void CSmartServiceThread::Body()
{
    // Done here and not in the constructor, because only here is the owning thread the one that
    // runs.
    SetOwnerThread(LXCurrentThreadID());
    const int64_t retryMs = mRetryInterval / 1000000;
    LXTime deadline = NextDeadline();
    int32_t cycle = 0;
    for (;;) {
        ++cycle;
        // A fresh socket for every attempt: a stream socket whose connect failed cannot be reused.
        CCountedPtr<CNetworkIOSocket> watched = MakeSocket();
        UseSocket(watched);
        for (;;) {
            // The first test keeps a time-out that already stands from being reported again on
            // each retry.
            if (!mTransport->IsDeadlinePassed() && LXTime::Now() > deadline)
                mTransport->NotifyTimeout(true);
            if (watched->TryConnect() == 0)
                break;
            LXSleepMilliseconds(uint32_t(retryMs));
            // A failed connect has just waited the full interval, so the back-off starts over. It
            // grows only over cycles whose first connect works.
            cycle = 0;
            watched = MakeSocket();
            UseSocket(watched);
        }
        bool linked = false;
        try {
            MxElement welcome;
            // The watched connection logs in first because the server drops a service connection
            // that finds no watched one. The local pointer keeps it open while UseSocket moves
            // this thread on to the service socket.
            ThrowIfFailed(SmartHandshakeConnect(*this, welcome, kSocketLinkWatch, MxElement(kSocketWatchOptions, 0)));
            const CCountedPtr<CNetworkIOSocket> service = MakeSocket();
            UseSocket(service);
            service->Connect();
            ThrowIfFailed(SmartHandshakeConnect(*this, welcome, kSocketLinkService, MxElement(kSocketServiceOptions, 0)));
            if (mTransport->IsDeadlinePassed())
                mTransport->NotifyTimeout(false);
            linked = true;
            mTransport->NotifyLinkState(true);
            (void)Serve(false);
        } catch (const LException& e) {
            if (e.GetCode() == 1)
                throw;
        }
        // Link down is reported only after a link up, whether Serve returned or threw. A cycle
        // that failed in its handshakes leaves the old deadline running.
        if (linked) {
            mTransport->NotifyLinkState(false);
            (void)Close();
            deadline = NextDeadline();
        }
        // Dropping the watched connection tells the server's watcher that this client is gone.
        watched.Reset();
        UseSocket(CCountedPtr<CNetworkIOSocket>());
        if (const int64_t pause = BackOffMilliseconds(cycle, retryMs); pause > 0)
            LXSleepMilliseconds(uint32_t(pause));
    }
}

int32_t CSmartServiceThread::HandleRequest(MxElement& reply, const MxElement& request)
{
    if (request.Tag() != kReverseConnectRequest)
        return CBasicSocketTransport::HandleRequest(reply, request);
    MxElementReader r(request);
    const int32_t counter = MxReadType8(r);
    uint8_t mainThreadServing = 0;
    MxReadTypedValue(r.Next(), 2, &mainThreadServing, 1);
    // The connect gets a thread of its own because the server waits for this reply before it
    // starts looking for the connection.
    auto* thread = new CSmartOutboundThread(mServerAddress, counter, mainThreadServing != 0);
    if (!CInboundTransport::AddToTransport(mTransport, thread))
        thread->Abandon();
    (void)thread->Start();
    reply.Reset(kReverseConnectReply);
    return 0;
}

// ---- CSmartOutboundThread ----

CSmartOutboundThread::CSmartOutboundThread(const CNetworkAddress& serverAddress, int32_t counter,
                                           bool mainThreadServing)
    : CInboundTransport(serverAddress, MxModuleList()), mCounter(counter), mMainThreadServing(mainThreadServing)
{
}

void CSmartOutboundThread::Run()
{
    if (mAbandoned)
        return;
    CInboundTransport::Run();
}

int32_t CSmartOutboundThread::AcceptLink()
{
    MxElement options(kSocketReverseOptions, 0);
    // The server parks the connection only while this counter is still its current one.
    MxAppendType8(options, mCounter);
    MxElement welcome;
    const int32_t status = SmartHandshakeConnect(*this, welcome, kSocketLinkReverse, options);
    // Success returns 0 or 1, so a positive status becomes -1 to keep it from passing for one.
    if (status != 0)
        return status < 0 ? status : -1;
    // On this thread, not the service thread's: the module list may be held by a thread whose call waits
    // for the service thread.
    (void)SetModuleTable(MxListLocalModules());
    return mMainThreadServing ? 1 : 0;
}
