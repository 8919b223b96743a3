/*
 * Runs a connection on its own thread and turns the socket's frame-based transfers into byte-based
 * ones with a deadline. Body connects if asked and then enters RunConnection, which the derived
 * class supplies. Read and Write share TransferBytes, which reports a passed deadline as false and
 * lets other failures propagate.
 */
#include "LXSocketIOThread.h"

#include "DataSocketErrors.h"

LXSocketIOThread::LXSocketIOThread(const CCountedPtr<CNetworkIOSocket>& socket, bool connectFirst)
    : LXSocketThread(socket), mConnectFirst(connectFirst)
{
}

CCountedPtr<CNetworkIOSocket> LXSocketIOThread::GetIOSocket() const
{
    const CCountedPtr<CNetworkSocket> socket = GetSocket();
    // The result is null when the thread's socket is of another kind, so callers test it before
    // use.
    return CCountedPtr<CNetworkIOSocket>(dynamic_cast<CNetworkIOSocket*>(socket.Get()));
}

void LXSocketIOThread::Body()
{
    if (mConnectFirst) {
        const CCountedPtr<CNetworkIOSocket> socket = GetIOSocket();
        if (!socket)
            ThrowIfError(kDataSocketParamErr);
        socket->Connect();
    }
    RunConnection();
}

namespace {

// Reads or writes size bytes through the socket with the deadline; false when the deadline passed. The
// out count receives the bytes moved, also when the transfer fails.
template <class Transfer>
bool TransferBytes(const CCountedPtr<CNetworkIOSocket>& socket, int32_t size, int32_t* count, LXTime deadline,
                   bool reading, Transfer transfer)
{
    if (!socket)
        ThrowIfError(kDataSocketParamErr);
    const int32_t frameSize = socket->GetFrameSize() > 0 ? socket->GetFrameSize() : 1;
    auto total = [&] { return reading ? socket->GetFramesRead() : socket->GetFramesWritten(); };
    const int64_t before = total();
    socket->SetDeadline(deadline);
    // Progress comes from the socket's own frame counters, because a transfer that throws returns
    // no count.
    auto moved = [&] { return (total() - before) * frameSize; };
    bool ready = true;
    try {
        // The division drops an incomplete frame: 10 bytes with 4-byte frames request 2 frames, or
        // 8 bytes.
        transfer(*socket, size / frameSize);
    } catch (const LException& e) {
        // The count is stored before the rethrow, so the caller learns of partial progress on
        // failure too.
        if (count)
            *count = int32_t(moved());
        if (e.GetCode() != kNetworkDeadlineErr)
            throw;
        ready = false;
    }
    if (count)
        *count = int32_t(moved());
    if (reading && ready && moved() == 0)
        ThrowIfError(kNetworkConnectionLostErr);   // the peer closed the connection
    return ready;
}

}   // namespace

bool LXSocketIOThread::Read(void* buffer, int32_t size, int32_t* count, LXTime deadline)
{
    // An empty request succeeds without touching the socket or its deadline.
    if (size <= 0) {
        if (count)
            *count = 0;
        return true;
    }
    return TransferBytes(GetIOSocket(), size, count, deadline, true, [buffer](CNetworkIOSocket& s, int64_t frames) {
        (void)s.Read(buffer, frames, kPositionCurrent);
    });
}

bool LXSocketIOThread::Write(const void* buffer, int32_t size, int32_t* count, LXTime deadline)
{
    if (size <= 0) {
        if (count)
            *count = 0;
        return true;
    }
    return TransferBytes(GetIOSocket(), size, count, deadline, false,
                         [buffer](CNetworkIOSocket& s, int64_t frames) { s.Write(buffer, frames, kPositionCurrent); });
}

int LXSocketIOThread::Shutdown(bool first, bool second)
{
    const CCountedPtr<CNetworkIOSocket> socket = GetIOSocket();
    if (!socket)
        ThrowIfError(kDataSocketParamErr);
    return socket->Shutdown(first, second);
}
