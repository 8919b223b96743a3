/*
 * Joins a connection's thread, its transport and the serving logic in one object. Accepted and
 * outgoing connections both end in the private constructor; once the thread runs, RunConnection
 * hands control to the logic and reports a non-zero result.
 */
#include "datasockets/transport/CInboundTransport.h"

#include "rpc/link/CSmartTransport.h"

#include "foundation/LXThread.h"
#include "foundation/LXThreadController.h"

CInboundTransport::CInboundTransport(const CCountedPtr<CNetworkIOSocket>& socket, const MxModuleList& modules,
                                     bool connectFirst)
    : LXSocketIOThread(socket, connectFirst),
      CBasicShareableSocketTransport(CCountedPtr<CDataPullSocket>(socket.Get()), nullptr, true, modules),
      CInboundThreadLogic(this)
{
    // Only an agent without a thread is bound, so one that already belongs to another thread keeps
    // it.
    if (auto* agent = dynamic_cast<LXSocketThread::Agent*>(socket->GetControlAgent().Get()); agent && !agent->GetThread())
        agent->SetThread(this);
}

CInboundTransport::CInboundTransport(const CCountedPtr<CNetworkIOSocket>& socket, const MxModuleList& modules)
    : CInboundTransport(socket, modules, false)
{
}

CCountedPtr<CNetworkIOSocket> CInboundTransport::MakeConnectingSocket(const CNetworkAddress& remoteAddress)
{
    // Unbound for now: the thread binds the agent to itself once it exists.
    return CCountedPtr<CNetworkIOSocket>(
        new CNetworkIOSocket(remoteAddress, CCountedPtr<CNetworkSocketControlAgent>(new LXSocketThread::Agent()), 1));
}

// The socket is made before any base exists, which is why its agent starts out unbound and is
// bound in the delegated constructor.
CInboundTransport::CInboundTransport(const CNetworkAddress& remoteAddress, const MxModuleList& modules)
    : CInboundTransport(MakeConnectingSocket(remoteAddress), modules, true)
{
}

void CInboundTransport::RunConnection()
{
    const int32_t status = RunLogic();
    if (status != 0)
        LogicEnded(status);
}

void CInboundTransport::LogicEnded(int32_t) {}

bool CInboundTransport::AddToTransport(CSmartTransport* transport, LXSocketThread* thread)
{
    // The listener calls this before starting the thread; on false it abandons the thread, which
    // then starts and returns without serving.
    return transport->GetThreadController()->Add(thread->GetThread()->GetID());
}
