#pragma once
// A socket thread that runs one connection with deadline-bound reads and writes.

#include "datasockets/CNetworkIOSocket.h"
#include "datasockets/LXSocketThread.h"

#include "foundation/LXTime.h"

#include <cstdint>

/// Runs one connection, optionally connecting first, with deadline-bound reads and writes.
class LXSocketIOThread : public LXSocketThread {
public:
    LXSocketIOThread(const CCountedPtr<CNetworkIOSocket>& socket, bool connectFirst);
    ~LXSocketIOThread() override = default;

    /// Connects when asked to (its failure propagates), then RunConnection.
    void Body() override;
    virtual void RunConnection() = 0;
    /// Reads size bytes with the deadline: false when the deadline passed; -30396 when the peer closed
    /// before anything came. The out count (may be null) receives the bytes that arrived.
    virtual bool Read(void* buffer, int32_t size, int32_t* count, LXTime deadline);
    /// Writes size bytes with the deadline: false when the deadline passed.
    virtual bool Write(const void* buffer, int32_t size, int32_t* count, LXTime deadline);
    /// CNetworkSocket::Shutdown of the socket.
    virtual int Shutdown(bool first, bool second);

    CCountedPtr<CNetworkIOSocket> GetIOSocket() const;

private:
    bool mConnectFirst;
};
