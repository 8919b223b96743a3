#pragma once
// A socket thread that is also the transport over its one connection and runs the serving logic of the
// link on it: the logic's handshake step chooses how the connection is served.

#include "datasockets/LXSocketIOThread.h"
#include "datasockets/transport/CBasicSocketTransport.h"

#include "rpc/link/CSmartMachInboundThread.h"

class CSmartTransport;

class CInboundTransport : public LXSocketIOThread, public CBasicShareableSocketTransport, public CInboundThreadLogic {
public:
    /// Over an accepted connection, bound to the constructing thread until the logic binds it to the
    /// thread that serves it.
    CInboundTransport(const CCountedPtr<CNetworkIOSocket>& socket, const MxModuleList& modules);
    /// Connects to the address when the thread starts (a failed connect ends it); the socket's agent is
    /// bound to this thread.
    CInboundTransport(const CNetworkAddress& remoteAddress, const MxModuleList& modules);
    ~CInboundTransport() override = default;

    /// The serving logic; a non-zero result goes to LogicEnded.
    void RunConnection() override;
    /// Without a handshake: serve on this thread.
    int32_t AcceptLink() override { return 0; }
    virtual void LogicEnded(int32_t status);

    /// Adds the thread to the smart transport's threads; false when they are being stopped.
    static bool AddToTransport(CSmartTransport* transport, LXSocketThread* thread);

private:
    /// An unbound agent of the socket's is bound to this thread.
    CInboundTransport(const CCountedPtr<CNetworkIOSocket>& socket, const MxModuleList& modules, bool connectFirst);
    static CCountedPtr<CNetworkIOSocket> MakeConnectingSocket(const CNetworkAddress& remoteAddress);
};
