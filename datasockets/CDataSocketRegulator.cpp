/*
 * Puts a wait on a queue's fill level in front of reads and writes that otherwise pass straight to
 * an inner socket. The wait is made once per transfer, so a large block goes through whole once
 * admitted.
 */
#include "CDataSocketRegulator.h"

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
    // With marks 8 and 4, a count of 8 blocks until it has dropped to 3. The low mark must be at
    // least 1, since a count does not fall below 0.
    do
        LXSleepMilliseconds(uint32_t(std::max(mPause, 0)));
    while (mQueue->GetCount() >= mLowMark);
}

int64_t CDataPullSocketRegulator::ReadWithSideband(void* buffer, int64_t frames, int64_t position,
                                                   CSidebandList& sideband)
{
    mWatch.Wait();
    return mInner->ReadWithSideband(buffer, frames, position, sideband);
}

void CDataPushSocketRegulator::WriteWithSideband(const void* data, int64_t frames, int64_t position,
                                                 const CSidebandList& sideband)
{
    mWatch.Wait();
    mInner->WriteWithSideband(data, frames, position, sideband);
}
