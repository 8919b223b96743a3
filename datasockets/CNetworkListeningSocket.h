#pragma once
// A bound stream socket that accepts connections, waiting with the socket's deadline and control agent.

#include "datasockets/CNetworkSocket.h"

class CNetworkListeningSocket : public CNetworkSocket {
public:
    /// Bound to the local address (its family), listening with the backlog. -3171 when bind fails
    /// (address in use), -50 when the address is unusable or listen fails.
    CNetworkListeningSocket(const CNetworkAddress& localAddress, const CCountedPtr<CNetworkSocketControlAgent>& agent,
                            int backlog);
    ~CNetworkListeningSocket() override = default;

    /// The descriptor of an accepted connection (close-on-exec, blocking: CNetworkIOSocket makes it
    /// non-blocking). -30393 at the deadline, -50 when accept fails.
    int Accept();

    /// Removes a stale UNIX-domain socket file at the address's path, so that a new listener can bind
    /// there; anything that is not a socket is left alone. True when a socket file was removed.
    static bool RemoveStaleSocketPath(const CNetworkAddress& address);
};
