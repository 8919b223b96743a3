#pragma once
// Data sockets over a POSIX descriptor: one read or write call per transfer, positioned by lseek when a
// position is given. The descriptor is borrowed: whoever constructs the socket opens and closes it.
// Sideband data given to these sockets is dropped.

#include "datasockets/CDataSocket.h"

#include <cstdint>

/// Reads frames from a descriptor; a partial last frame is consumed but not counted.
class CDataFildesPullSocket : public CDataPullSocket {
public:
    CDataFildesPullSocket(int32_t descriptor, int32_t frameSize);
    ~CDataFildesPullSocket() override = default;

    /// Whole frames read; 0 at end of file; -36 on a read error.
    int64_t Read(void* buffer, int64_t frames, int64_t position) override;
    /// The length in frames, or kPositionCurrent for a descriptor that cannot seek.
    int64_t GetLength() override;
    int32_t GetDescriptor() const { return mDescriptor; }

protected:
    int32_t mDescriptor;
};

/// Writes frames to a descriptor; anything but a complete write is -36.
class CDataFildesPushSocket : public CDataPushSocket {
public:
    CDataFildesPushSocket(int32_t descriptor, int32_t frameSize);
    ~CDataFildesPushSocket() override = default;

    void Write(const void* data, int64_t frames, int64_t position) override;
    void Flush(bool flag) override;
    int32_t GetDescriptor() const { return mDescriptor; }

protected:
    int32_t mDescriptor;

private:
    // Sockets and pipes whose reader went away fail with EPIPE instead of raising SIGPIPE.
    enum class Kind : uint8_t { kOther, kSocket, kPipe };
    Kind mKind;
};

/// Both directions on one descriptor, sharing one file offset and one reference count.
class CDataFildesSocket : public CDataFildesPullSocket, public CDataFildesPushSocket {
public:
    CDataFildesSocket(int32_t descriptor, int32_t frameSize);
    ~CDataFildesSocket() override = default;

    int32_t GetDescriptor() const { return CDataFildesPullSocket::mDescriptor; }
    int32_t GetFrameSize() const { return CDataFildesPullSocket::GetFrameSize(); }
};

/// Byte count of a transfer of frames; -50 for a count that does not fit a single 32-bit transfer.
int32_t TransferByteCount(int64_t frames, int32_t frameSize);
