/*
 * Holds a caller back while a data queue is too full, using two marks so that transfers do not
 * stop and start around a single level.
 */
#include "CDataQueueWatch.h"

#include "foundation/LXThread.h"

#include <algorithm>

CDataQueueWatch::CDataQueueWatch(CDataQueueInputSocket& watched, int32_t highMark, int32_t lowMark, int32_t pauseMs)
    : mWatched(&watched), mQueue(watched.GetQueue()), mHighMark(highMark), mLowMark(lowMark), mPause(pauseMs)
{
}

CDataQueueWatch::CDataQueueWatch(CDataQueueOutputSocket& watched, int32_t highMark, int32_t lowMark,
                                 int32_t pauseMs)
    : mWatched(&watched), mQueue(watched.GetQueue()), mHighMark(highMark), mLowMark(lowMark), mPause(pauseMs)
{
}

void CDataQueueWatch::Wait() const
{
    if (mQueue->GetCount() < mHighMark)
        return;
    // The clamp keeps a negative pause from turning into a huge unsigned one.
    do
        LXSleepMilliseconds(uint32_t(std::max(mPause, 0)));
    while (mQueue->GetCount() >= mLowMark);
}
