/*
 * Runs a non-blocking stream socket as a pull and push socket. TryConnect or the constructor for a
 * connected descriptor sets mConnected, without which transfers are refused. Read and Write both
 * go through Transfer, which waits for readiness, makes one system call and repeats until the
 * bytes are done, the stream ends or an error comes. The totals it keeps also serve as the only
 * explicit positions accepted.
 */
#include "CNetworkIOSocket.h"

#include "DataSocketErrors.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

CNetworkIOSocket::CNetworkIOSocket(int descriptor, const CCountedPtr<CNetworkSocketControlAgent>& agent,
                                   int32_t frameSize)
    : CNetworkSocket(descriptor, agent, frameSize), mConnected(true)
{
    // The base is already constructed here, so throwing runs its destructor, which would close the
    // descriptor. Disowning it first leaves it with the caller.
    if (const int status = ReadPeerAddress(); status != 0) {
        DisownDescriptor();
        ThrowIfError(status);
    }
}

CNetworkIOSocket::CNetworkIOSocket(const CNetworkAddress& remoteAddress,
                                   const CCountedPtr<CNetworkSocketControlAgent>& agent, int32_t frameSize,
                                   const CNetworkAddress& localAddress)
    : CNetworkSocket(CreateBoundStreamSocket(localAddress, remoteAddress.Family()), agent, frameSize,
                     Ownership::kOursOnFailure),
      mConnected(false)
{
    mPeerAddress.CopyFrom(remoteAddress);
}

int CNetworkIOSocket::ReadPeerAddress()
{
    sockaddr_storage address;
    socklen_t length = sizeof address;
    // A length above the size of CNetworkAddress is refused before the conversion.
    if (getpeername(GetDescriptor(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        length > sizeof(CNetworkAddress))
        return kDataSocketParamErr;
    mPeerAddress = FromSockaddr(&address, length);
    return 0;
}

int CNetworkIOSocket::TryConnect()
{
    if (mConnected)
        return kDataSocketParamErr;
    sockaddr_storage address;
    const size_t length = ToSockaddr(mPeerAddress, address);
    for (;;) {
        void* token = EnterBlocking();
        // A length of 0 means the address could not be converted; connect is skipped and the
        // attempt fails like a refused one.
        const int result = length == 0 ? -1
                                       : connect(GetDescriptor(), reinterpret_cast<const sockaddr*>(&address),
                                                 socklen_t(length));
        // Saved before LeaveBlocking, whose own calls could change errno.
        const int error = length == 0 ? EAFNOSUPPORT : errno;
        LeaveBlocking(token);
        if (result == 0)
            break;
        if (error == EINTR)
            continue;
        // The descriptor is non-blocking, so connect usually returns before the connection stands.
        // Writability tells only that the attempt is over; SO_ERROR tells whether it succeeded.
        if (error == EINPROGRESS) {
            if (!WaitReady(false, true))
                return kNetworkConnectErr;
            int pending = 0;
            socklen_t size = sizeof pending;
            if (getsockopt(GetDescriptor(), SOL_SOCKET, SO_ERROR, &pending, &size) != 0 || pending != 0)
                return kNetworkConnectErr;
            break;
        }
        (void)PollControl();   // a stop request that came meanwhile is served before the failure
        return kNetworkConnectErr;
    }
    mConnected = true;
    // Replaces the address that was asked for with the one the system reports.
    return ReadPeerAddress();
}

void CNetworkIOSocket::Connect() { ThrowIfError(TryConnect()); }

namespace {

// Adds the whole frames of a transfer to a total on every way out, the deadline and failures included.
class FrameTally {
public:
    // A frame size below 1 counts as 1, which keeps the divisions defined.
    FrameTally(int64_t& total, int32_t frameSize) : mTotal(total), mFrameSize(frameSize > 0 ? frameSize : 1) {}
    ~FrameTally() { mTotal += mBytes / mFrameSize; }
    FrameTally(const FrameTally&) = delete;
    FrameTally& operator=(const FrameTally&) = delete;
    void Add(int64_t bytes) { mBytes += bytes; }
    int64_t Frames() const { return mBytes / mFrameSize; }

private:
    int64_t& mTotal;
    int64_t mFrameSize;
    int64_t mBytes = 0;
};

}   // namespace

// Shared loop of Read and Write; call does the system call. With 4-byte frames, a read of 3 asks
// for 12 bytes; if the peer closes after 10, it returns 2 and total grows by 2.
template <class Call>
int64_t CNetworkIOSocket::Transfer(void* buffer, int64_t frames, int64_t position, bool reading, int64_t& total,
                                   Call call)
{
    if (!mConnected)
        ThrowIfError(kDataSocketParamErr);
    // A stream cannot seek, so an explicit position must equal the frames already moved in this
    // direction.
    if (position != kPositionCurrent && position != total)
        ThrowIfError(kDataSocketParamErr);
    if (frames <= 0)
        return 0;
    auto* cursor = static_cast<uint8_t*>(buffer);
    int64_t remaining = TransferByteCount(frames, GetFrameSize());
    bool failed = false;
    int64_t done;
    {
        FrameTally tally(total, GetFrameSize());
        while (remaining > 0) {
            // Waited for before each further call, so the deadline and control requests are also
            // met in the middle of a transfer.
            if (!WaitReady(reading, !reading))
                ThrowIfError(kNetworkDeadlineErr);
            ssize_t n;
            int error;
            do {
                void* token = EnterBlocking();
                n = call(cursor, size_t(remaining));
                error = errno;
                if (n > 0) {
                    // Counted before LeaveBlocking, which may end the call with a stop request.
                    tally.Add(n);
                    cursor += n;
                    remaining -= n;
                }
                LeaveBlocking(token);
            } while (n < 0 && error == EINTR);
            if (n > 0)
                continue;
            // Readiness can be gone by the time of the call; this goes back to waiting instead of
            // failing.
            if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK))
                continue;
            // End of stream ends a read quietly; a write that made no progress, or any error, fails.
            failed = n < 0 || !reading;
            break;
        }
        // Taken while the tally exists; its destructor then adds the same frames to total.
        done = tally.Frames();
    }
    if (failed)
        ThrowIfError(kNetworkConnectionLostErr);
    return done;
}

int64_t CNetworkIOSocket::Read(void* buffer, int64_t frames, int64_t position)
{
    const int descriptor = GetDescriptor();
    return Transfer(buffer, frames, position, true, mFramesRead,
                    [descriptor](uint8_t* p, size_t n) { return read(descriptor, p, n); });
}

int64_t CNetworkIOSocket::GetLength() { return kPositionCurrent; }

// The const_cast only fits the data to the shared loop: the lambda takes the pointer as const
// again and send just reads from it.
void CNetworkIOSocket::Write(const void* data, int64_t frames, int64_t position)
{
    const int descriptor = GetDescriptor();
    (void)Transfer(const_cast<void*>(data), frames, position, false, mFramesWritten,
                   [descriptor](const uint8_t* p, size_t n) { return send(descriptor, p, n, MSG_NOSIGNAL); });
}

// Write hands its bytes directly to send and this class buffers none, so there is nothing to push
// out.
void CNetworkIOSocket::Flush(bool) {}
