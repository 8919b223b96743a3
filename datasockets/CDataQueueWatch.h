#pragma once
// The watch that the queue regulators keep on a data queue's fill level.

#include "datasockets/CDataQueue.h"
#include "datasockets/CDataQueueInputSocket.h"
#include "datasockets/CDataQueueOutputSocket.h"

#include "foundation/CCountedObject.h"

#include <cstdint>

/// The watched level: the buffers queued behind an input or output socket of a data queue. Once it has
/// reached the high mark, transfers wait (sleeping the pause between looks, without a time limit) until it
/// is below the low mark. The drain must run on another thread.
class CDataQueueWatch {
public:
    CDataQueueWatch(CDataQueueInputSocket& watched, int32_t highMark, int32_t lowMark, int32_t pauseMs);
    CDataQueueWatch(CDataQueueOutputSocket& watched, int32_t highMark, int32_t lowMark, int32_t pauseMs);

    /// Returns when the transfer may go on.
    void Wait() const;
    int32_t GetLevel() const { return mQueue->GetCount(); }

private:
    CCountedPtr<CDataSocket> mWatched;
    CDataQueue* mQueue;
    int32_t mHighMark;
    int32_t mLowMark;
    int32_t mPause;
};
