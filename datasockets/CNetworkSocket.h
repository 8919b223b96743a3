#pragma once
// Stream sockets (UNIX-domain, TCP over IPv4 and IPv6) under the data-socket interfaces. Every socket is
// non-blocking; every blocking step is a select wait bounded by the socket's deadline that also watches
// the control agent, so that another thread can wake a thread blocked in a socket wait.

#include "datasockets/CDataFildesSocket.h"
#include "datasockets/CNetworkSocketControlAgent.h"
#include "datasockets/address/CNetworkAddress.h"

#include "foundation/CCountedObject.h"
#include "foundation/LXTime.h"

#include <cstdint>

/// A new stream socket of the family (-1: the local address's), bound to the local address unless that
/// is kUnsetNetworkAddress. -50 for a family mismatch, -3171 when bind fails; -1 when socket() fails.
int CreateBoundStreamSocket(const CNetworkAddress& localAddress, int family);

class CNetworkSocket : public CDataFildesSocket {
public:
    /// Takes over an open stream-socket descriptor: reads its local address, sets close-on-exec and
    /// O_NONBLOCK. -50 for a negative descriptor or when getsockname fails; on failure the descriptor
    /// stays the caller's.
    CNetworkSocket(int descriptor, const CCountedPtr<CNetworkSocketControlAgent>& agent, int32_t frameSize);
    /// Releases the agent, then closes the descriptor.
    ~CNetworkSocket() override;
    CNetworkSocket(const CNetworkSocket&) = delete;
    CNetworkSocket& operator=(const CNetworkSocket&) = delete;

    /// True when the descriptor is ready, false when the deadline passed. Control messages that arrive
    /// meanwhile are drained and handled; -30397 for a descriptor above 1023, -30394 when select fails.
    bool Wait(bool forReading, bool forWriting, int descriptor, LXTime deadline);
    /// Wait on this socket's descriptor with its deadline.
    bool WaitReady(bool forReading, bool forWriting);
    /// Serves the control messages already there and returns at once.
    bool PollControl();
    /// Shuts down the read side (first false), the write side (first true, second false) or both; -50.
    int Shutdown(bool first, bool second);

    const CCountedPtr<CNetworkSocketControlAgent>& GetControlAgent() const { return mAgent; }
    const CNetworkAddress& GetLocalAddress() const { return mLocalAddress; }
    /// The deadline of every wait of this socket (kLXDeadlineForever after construction); owner only.
    LXTime GetDeadline() const { return mDeadline; }
    void SetDeadline(LXTime deadline) { mDeadline = deadline; }

    static void ParseAddress(CNetworkAddress& address, const char* text) { ParseNetworkAddress(address, text); }
    static int32_t FormatAddress(const CNetworkAddress& address, char* buffer, int32_t size)
    {
        return FormatNetworkAddress(address, buffer, size);
    }

protected:
    enum class Ownership { kCallerOnFailure, kOursOnFailure };
    /// With kOursOnFailure a constructor failure closes the descriptor (one the socket made itself).
    CNetworkSocket(int descriptor, const CCountedPtr<CNetworkSocketControlAgent>& agent, int32_t frameSize,
                   Ownership ownership);
    /// Hands the descriptor back: the destructor leaves it open.
    void DisownDescriptor();

    void* EnterBlocking() { return mAgent ? mAgent->EnterBlocking() : nullptr; }
    void LeaveBlocking(void* token)
    {
        if (mAgent)
            mAgent->LeaveBlocking(token);
    }

    CCountedPtr<CNetworkSocketControlAgent> mAgent;
    CNetworkAddress mLocalAddress = kUnsetNetworkAddress;
    LXTime mDeadline;
};
