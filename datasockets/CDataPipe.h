#pragma once
// A data queue together with both of its sockets in one reference-counted object.

#include "datasockets/CDataQueue.h"
#include "datasockets/CDataQueueInputSocket.h"
#include "datasockets/CDataQueueOutputSocket.h"

#include <cstdint>

/// A queue with both of its sockets on one reference count.
class CDataPipe : public CDataQueue, public CDataQueueInputSocket, public CDataQueueOutputSocket {
public:
    explicit CDataPipe(int32_t frameSize, int64_t length = kPositionCurrent);
    ~CDataPipe() override = default;

    /// Reopen, then reset the input side.
    void Reset() override;
    int32_t GetFrameSize() const { return CDataQueueInputSocket::GetFrameSize(); }
};
