#pragma once
// The consumer's side of a data queue: the queued buffers read back as one frame stream.

#include "datasockets/CDataBuffer.h"
#include "datasockets/CDataQueue.h"
#include "datasockets/CDataSocket.h"

#include "foundation/CCountedObject.h"

#include <cstdint>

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
