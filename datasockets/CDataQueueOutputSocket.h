#pragma once
// The producer's side of a data queue: every write becomes one buffer.

#include "datasockets/CDataBuffer.h"
#include "datasockets/CDataQueue.h"
#include "datasockets/CDataSocket.h"

#include <cstdint>

/// The producer's side: every write becomes one buffer, written strictly in order.
class CDataQueueOutputSocket : public CDataPushSocket {
public:
    /// The queue is borrowed: it outlives the socket.
    CDataQueueOutputSocket(CDataQueue* queue, int32_t frameSize);
    ~CDataQueueOutputSocket() override = default;

    /// An explicit position other than the socket's is -50; a closed socket is -1278.
    void WriteWithSideband(const void* data, int64_t frames, int64_t position,
                           const CSidebandList& sideband) override;
    void Flush(bool) override {}
    using CDataPushSocket::Write;

    /// Queues the caller's buffer itself (-50 for another frame size or other margins); returns its frames.
    virtual int64_t PushBuffer(CDataBuffer& buffer);
    /// Queues the end mark once.
    virtual void Close();
    /// Open again at position 0.
    virtual void Reopen();

    CDataQueue* GetQueue() const { return mOutputQueue; }
    int64_t GetWritePosition() const { return mWritePosition; }
    bool IsClosed() const { return mClosed; }

protected:
    CDataQueue* mOutputQueue;
    int64_t mWritePosition = 0;
    bool mClosed = false;
};
