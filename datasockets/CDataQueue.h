#pragma once
// A first-in first-out queue of data buffers shared between a producer thread and a consumer thread.

#include "datasockets/CDataBuffer.h"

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
