/*
 * Runs one copy from source to destination, then closes the destination if it is a queue's output
 * socket. The close is reached only when the copy returns normally, since an exception leaves Run
 * before it.
 */
#include "CDataPumpThread.h"

#include "CDataQueueOutputSocket.h"

CDataPumpThread::CDataPumpThread(CDataPullSocket& source, CDataPushSocket& destination, int64_t frames,
                                 int64_t sourcePosition, int64_t destinationPosition, int64_t blockFrames)
    : mSource(&source), mDestination(&destination), mFrames(frames), mSourcePosition(sourcePosition),
      mDestinationPosition(destinationPosition), mBlockFrames(blockFrames)
{
}

CDataPumpThread::~CDataPumpThread()
{
    mDestination.Reset();
    mSource.Reset();
}

void CDataPumpThread::Run()
{
    // The two positions matter only for a range copy; CopyTo is not given them.
    if (mFrames == kPositionCurrent)
        mSource->CopyTo(*mDestination, mBlockFrames, nullptr);
    else
        (void)mSource->CopyRangeTo(*mDestination, mFrames, mSourcePosition, mDestinationPosition, mBlockFrames,
                                   nullptr);
    if (auto* output = dynamic_cast<CDataQueueOutputSocket*>(mDestination.Get())) {
        // The extra reference keeps the socket alive until Close has returned.
        const CCountedPtr<CDataQueueOutputSocket> hold(output);
        hold->Close();
    }
}
