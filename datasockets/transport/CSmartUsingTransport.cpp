/*
 * Opens a socket transport for outgoing calls in up to three steps: connect, link handshake,
 * session handshake. OpenConnecting takes a new socket through the three and ends in
 * FinishOpening, which is also where an already linked socket enters. Both report an int32 status,
 * 0 for success; the public constructors turn it into an exception, while the Make functions hand
 * it back with a null pointer. Acquire is refused or granted later through the link record.
 */
#include "datasockets/transport/CSmartUsingTransport.h"

#include "datasockets/LXSocketThread.h"

#include "rpc/link/SmartHandshake.h"

#include "datasockets/CDataSocket.h"

#include "foundation/LException.h"

#include <memory>

CCountedPtr<CNetworkSocketControlAgent> MakeCallerSocketAgent()
{
    // Null binds the agent to no particular thread, unlike the agent that a CSmartServiceThread is
    // given.
    return CCountedPtr<CNetworkSocketControlAgent>(new LXSocketThread::Agent(nullptr));
}

namespace {
CCountedPtr<CNetworkIOSocket> ConnectingSocket(const CNetworkAddress& remoteAddress)
{
    return CCountedPtr<CNetworkIOSocket>(new CNetworkIOSocket(remoteAddress, MakeCallerSocketAgent(), 1));
}
}   // namespace

// Only sets up members and does no I/O, so callers can choose how a failure is reported. The
// Unopened tag tells it apart from the public constructor with the same other parameters.
CSmartUsingTransport::CSmartUsingTransport(Unopened, const CCountedPtr<CNetworkIOSocket>& socket,
                                           const CSmartTransport::LinkKey& key, const MxModuleList& modules,
                                           CSmartTransport* transport)
    : CBasicShareableSocketTransport(CCountedPtr<CDataPullSocket>(socket.Get()), nullptr, true, modules),
      mTransport(transport),
      mRecord(key)
{
}

CSmartUsingTransport::CSmartUsingTransport(const CNetworkAddress& remoteAddress, const CSmartTransport::LinkKey& key,
                                           const MxModuleList& modules, CSmartTransport* transport)
    : CSmartUsingTransport(Unopened{}, ConnectingSocket(remoteAddress), key, modules, transport)
{
    // The delegated constructor has completed here, so a throw still runs the destructor.
    ThrowIfError(OpenConnecting());
}

CSmartUsingTransport::CSmartUsingTransport(const CCountedPtr<CNetworkIOSocket>& socket,
                                           const CSmartTransport::LinkKey& key, const MxModuleList& modules,
                                           CSmartTransport* transport)
    : CSmartUsingTransport(Unopened{}, socket, key, modules, transport)
{
    ThrowIfError(FinishOpening());
}

CSmartUsingTransport* CSmartUsingTransport::MakeConnecting(const CCountedPtr<CNetworkIOSocket>& socket,
                                                           const CSmartTransport::LinkKey& key,
                                                           const MxModuleList& modules, CSmartTransport* transport,
                                                           int32_t* status)
{
    // A stop of the calling thread arrives as an exception from any of the socket waits.
    std::unique_ptr<CSmartUsingTransport> t(new CSmartUsingTransport(Unopened{}, socket, key, modules, transport));
    *status = t->OpenConnecting();
    // Ownership passes to the caller only on status 0; otherwise the unique_ptr destroys the
    // transport on return.
    return *status == 0 ? t.release() : nullptr;
}

CSmartUsingTransport* CSmartUsingTransport::MakeAccepted(const CCountedPtr<CNetworkIOSocket>& socket,
                                                         const CSmartTransport::LinkKey& key,
                                                         const MxModuleList& modules, CSmartTransport* transport,
                                                         int32_t* status)
{
    std::unique_ptr<CSmartUsingTransport> t(new CSmartUsingTransport(Unopened{}, socket, key, modules, transport));
    *status = t->FinishOpening();
    return *status == 0 ? t.release() : nullptr;
}

int32_t CSmartUsingTransport::OpenConnecting()
{
    const CCountedPtr<CDataPullSocket> pull = GetPullSocket();
    // The cast holds because each constructor passes in a CNetworkIOSocket.
    if (const int status = static_cast<CNetworkIOSocket*>(pull.Get())->TryConnect(); status != 0)
        return status;
    MxElement options(kSocketCallOptions, 0);
    options.Append(MxMakeTyped<uint8_t>(2, GetKey().mainThreadServing ? 1 : 0));
    MxElement welcome;
    if (const int32_t status = SmartHandshakeConnect(*this, welcome, kSocketLinkCall, options); status != 0)
        return status;
    return FinishOpening();
}

int32_t CSmartUsingTransport::FinishOpening()
{
    if (const int32_t status = MxTransport::Handshake(*this, 100); status != 0)
        return status;
    const CSmartTransport::LinkKey key = GetKey();
    // For example, a kThreadLink key with thread 7 makes 7 the owner; other kinds get 0, no owner,
    // and callers take turns on the lock.
    const bool own = key.kind == CSmartTransport::kThreadLink || key.kind == CSmartTransport::kNewSharedLink;
    SetOwnerThread(own ? key.thread : 0);
    // Comes last: once ready, the transport can be locked, so the handshake must be over and the
    // owner set.
    SetReady(true);
    return 0;
}

CSmartTransport::LinkKey CSmartUsingTransport::GetKey() { return mRecord.GetKey(); }

bool CSmartUsingTransport::Acquire() { return mRecord.Lock(*this, mLock, mTransport); }
