#pragma once
// A first-in first-out queue of data buffers shared between a producer thread and a consumer thread, and
// the two sockets that turn it into a frame stream: writes become buffers, reads take them back in order.

#include "datasockets/CDataBuffer.h"
#include "datasockets/CDataSocket.h"

#include "foundation/CCountedObject.h"
#include "foundation/LXSharedQueue.h"

#include <cstdint>

/// Owns its queued buffers; its operations run under the global LX lock. An empty buffer (or a null one)
/// marks the end of the stream.
class CDataQueue {
public:
    CDataQueue();
    virtual ~CDataQueue();
    CDataQueue(const CDataQueue&) = delete;
    CDataQueue& operator=(const CDataQueue&) = delete;

    /// The next buffer, waiting without a time limit (an LX thread leaves through a stop request).
    virtual CCountedPtr<CDataBuffer> Pop();
    /// The next buffer, or null at once when none is queued.
    virtual CCountedPtr<CDataBuffer> TryPop();
    /// Queues a buffer and wakes the waiting consumer.
    virtual void Push(const CCountedPtr<CDataBuffer>& buffer);
    virtual int32_t GetCount() const;
    /// Margins of the buffers the output socket makes.
    virtual int64_t GetHeadMargin() const { return 0; }
    virtual int64_t GetTailMargin() const { return 0; }

private:
    TXSharedQueue<CCountedPtr<CDataBuffer>> mQueue;
};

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

/// The consumer's side: the queued buffers as one continuous stream, waiting for the producer when the
/// queue is empty.
class CDataQueueInputSocket : public CDataPullSocket {
public:
    /// The queue is borrowed. length: the stream's length, or kPositionCurrent for an open-ended one.
    CDataQueueInputSocket(CDataQueue* queue, int32_t frameSize, int64_t length = kPositionCurrent);
    ~CDataQueueInputSocket() override = default;

    /// An explicit position other than the socket's is -50; a buffer of another frame size is -50. After the
    /// end mark every read returns at once.
    int64_t ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband) override;
    int64_t GetLength() override { return mLength; }
    using CDataPullSocket::Read;

    /// Frames readable without waiting (takes a queued buffer when none is current).
    virtual int64_t GetAvailable();
    /// Back to the start: position 0, no current buffer, end flag cleared, the queue drained.
    virtual void Reset();

    CDataQueue* GetQueue() const { return mInputQueue; }
    int64_t GetReadPosition() const { return mReadPosition; }
    bool IsEndSeen() const { return mEnd; }

protected:
    /// Takes a buffer as the current one, or as the end of the stream.
    void Take(CCountedPtr<CDataBuffer> buffer);

    CDataQueue* mInputQueue;
    int64_t mReadPosition = 0;
    int64_t mLength;
    CCountedPtr<CDataBuffer> mCurrent;
    int64_t mOffset = 0;
    bool mEnd = false;
};

/// A queue with both of its sockets on one reference count.
class CDataPipe : public CDataQueue, public CDataQueueInputSocket, public CDataQueueOutputSocket {
public:
    explicit CDataPipe(int32_t frameSize, int64_t length = kPositionCurrent);
    ~CDataPipe() override = default;

    /// Reopen, then reset the input side.
    virtual void Reset();
    int32_t GetFrameSize() const { return CDataQueueInputSocket::GetFrameSize(); }
};
