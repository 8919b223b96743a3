#pragma once
// The socket transport through which one side calls the other: a link mode 1 connection of a client,
// or the connection that a client opened back to the server on the server's request.

#include "datasockets/CNetworkIOSocket.h"
#include "datasockets/transport/CBasicSocketTransport.h"

#include "rpc/link/CSmartLinkRecordLock.h"
#include "rpc/link/CSmartTransport.h"

#include "foundation/LXMutex.h"

class CSmartUsingTransport : public CBasicShareableSocketTransport {
public:
    /// Connects to the address and runs the link handshake (mode 1, asking for main-thread serving by
    /// the key) and the session handshake; failures throw LException, the socket is closed then.
    CSmartUsingTransport(const CNetworkAddress& remoteAddress, const CSmartTransport::LinkKey& key,
                         const MxModuleList& modules, CSmartTransport* transport);
    /// Over a connection that has passed its link handshake already: the session handshake only.
    CSmartUsingTransport(const CCountedPtr<CNetworkIOSocket>& socket, const CSmartTransport::LinkKey& key,
                         const MxModuleList& modules, CSmartTransport* transport);

    /// The same without exceptions: null and the status when the connection or a handshake failed.
    /// Link set-up runs these: an LX thread that raises an exception waits for the main thread's group,
    /// and the main thread may be waiting for the link lock that set-up holds.
    /// The socket is a new, unconnected one (made for the remote address).
    static CSmartUsingTransport* MakeConnecting(const CCountedPtr<CNetworkIOSocket>& socket,
                                                const CSmartTransport::LinkKey& key, const MxModuleList& modules,
                                                CSmartTransport* transport, int32_t* status);
    static CSmartUsingTransport* MakeAccepted(const CCountedPtr<CNetworkIOSocket>& socket,
                                              const CSmartTransport::LinkKey& key, const MxModuleList& modules,
                                              CSmartTransport* transport, int32_t* status);

    /// Takes the transport by the kind of its link record; a busy default link asks the smart transport
    /// for a link of the calling thread's own and answers false.
    bool Acquire() override;
    CSmartTransport::LinkKey GetKey();

private:
    struct Unopened {};
    CSmartUsingTransport(Unopened, const CCountedPtr<CNetworkIOSocket>& socket, const CSmartTransport::LinkKey& key,
                         const MxModuleList& modules, CSmartTransport* transport);
    int32_t OpenConnecting();
    int32_t FinishOpening();

    CSmartTransport* const mTransport;
    CSmartLinkRecordLock mRecord;
};

/// Link modes a socket connection states in its link handshake, and their option elements.
enum : uint8_t {
    kSocketLinkCall = 1,      // a client's calling connection ('stib' {bool main-thread serving})
    kSocketLinkReverse = 2,   // a connection back to the server ('stob' {int32 reverse-connect counter})
    kSocketLinkService = 3,   // the server's transport for calling the client ('stst', empty)
    kSocketLinkWatch = 4,     // watched by the server to tell whether the client lives ('stwt', empty)
};
constexpr uint32_t kSocketAllowedModes = 30;   // modes 1 to 4
constexpr uint32_t kSocketCallOptions = FourCC("stib");
constexpr uint32_t kSocketReverseOptions = FourCC("stob");
constexpr uint32_t kSocketServiceOptions = FourCC("stst");
constexpr uint32_t kSocketWatchOptions = FourCC("stwt");
/// The server's request for a connection back, and the client's answer.
constexpr uint32_t kReverseConnectRequest = 0x74687251;   // 'thrQ'
constexpr uint32_t kReverseConnectReply = 0x74687252;     // 'thrR'

/// A new agent for a socket that is used from any LX thread: the scheduler lets the other threads run
/// while a call on it blocks.
CCountedPtr<CNetworkSocketControlAgent> MakeCallerSocketAgent();
