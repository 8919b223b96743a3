#pragma once
// A connected stream socket: accepted, or connecting towards a remote address. Reads and writes run in
// sequence only, each step waiting (deadline, control agent) until the descriptor is ready.

#include "datasockets/CNetworkSocket.h"

#include <cstdint>

class CNetworkIOSocket : public CNetworkSocket {
public:
    /// An accepted or otherwise connected descriptor; the peer address is read at once (-50). On failure
    /// the descriptor stays the caller's.
    CNetworkIOSocket(int descriptor, const CCountedPtr<CNetworkSocketControlAgent>& agent, int32_t frameSize);
    /// A new socket, bound to the local address unless it is kUnsetNetworkAddress, that Connect connects.
    CNetworkIOSocket(const CNetworkAddress& remoteAddress, const CCountedPtr<CNetworkSocketControlAgent>& agent,
                     int32_t frameSize, const CNetworkAddress& localAddress = kUnsetNetworkAddress);
    ~CNetworkIOSocket() override = default;

    /// 0, -50 (already connected) or -30395 (refused, deadline passed, pending socket error).
    int TryConnect();
    /// TryConnect, throwing a failure.
    void Connect();
    /// getpeername into the peer address: 0 or -50.
    int ReadPeerAddress();

    /// Frames read until the count is complete or the peer closes; the position must be kPositionCurrent
    /// or the frames read so far (-50). -30393 at the deadline, -30396 on a read error.
    int64_t Read(void* buffer, int64_t frames, int64_t position) override;
    /// kPositionCurrent: a stream has no known length.
    int64_t GetLength() override;
    /// Writes all frames; -30393 at the deadline, -30396 when the peer takes no more. Never raises SIGPIPE.
    void Write(const void* data, int64_t frames, int64_t position) override;
    void Flush(bool flag) override;

    bool IsConnected() const { return mConnected; }
    const CNetworkAddress& GetPeerAddress() const { return mPeerAddress; }
    /// Totals since the socket was made, in frames; only grow.
    int64_t GetFramesRead() const { return mFramesRead; }
    int64_t GetFramesWritten() const { return mFramesWritten; }

private:
    template <class Transfer>
    int64_t Transfer(void* buffer, int64_t frames, int64_t position, bool reading, int64_t& total, Transfer call);

    bool mConnected;
    CNetworkAddress mPeerAddress = kUnsetNetworkAddress;
    int64_t mFramesRead = 0;
    int64_t mFramesWritten = 0;
};
