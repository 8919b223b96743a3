/*
 * Turns the separate buffers of a queue back into one frame stream. A read drains the current
 * buffer, then pops the next, and may block there until a producer pushes. mOffset is the place
 * inside the current buffer, while mReadPosition counts from the start of the stream.
 */
#include "CDataQueueInputSocket.h"

#include "CSidebandList.h"
#include "DataSocketErrors.h"

#include <algorithm>

CDataQueueInputSocket::CDataQueueInputSocket(CDataQueue* queue, int32_t frameSize, int64_t length)
    : CDataPullSocket(frameSize), mInputQueue(queue), mLength(length)
{
}

void CDataQueueInputSocket::Take(CCountedPtr<CDataBuffer> buffer)
{
    // A null buffer has no length: it ends the stream like the end mark.
    if (!buffer || buffer->GetLength() <= 0) {
        mEnd = true;
        return;
    }
    if (buffer->GetFrameSize() != mFrameSize)
        ThrowIfError(kDataSocketParamErr);
    mCurrent = std::move(buffer);
    mOffset = 0;
}

int64_t CDataQueueInputSocket::ReadWithSideband(void* buffer, int64_t frames, int64_t position,
                                                CSidebandList& sideband)
{
    if (position != kPositionCurrent && position != mReadPosition)
        ThrowIfError(kDataSocketParamErr);
    // With a fixed length, a read at the end asks for 0 frames and skips the loop, so it never
    // waits.
    if (mLength != kPositionCurrent)
        frames = std::min(frames, mLength - mReadPosition);
    sideband.Clear();
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t p = mReadPosition;
    while (frames > 0) {
        if (mCurrent) {
            const int64_t n = std::min(mCurrent->GetLength() - mOffset, frames);
            CSidebandList fresh;
            const int64_t got = mCurrent->ReadWithSideband(out, n, mOffset, fresh);
            // Entries count from the buffer's first frame; the shift puts them in stream
            // coordinates. With p 100 and mOffset 30 it is 70, so an entry at 35 moves to 105.
            fresh.Rescale(p - mOffset, 1.0);
            sideband.AppendAll(fresh);
            mOffset += got;
            p += got;
            out += got * mFrameSize;
            frames -= got;
            if (mOffset >= mCurrent->GetLength()) {
                mCurrent.Reset();
                mOffset = 0;
            }
        }
        // Tested before the pop, so a satisfied request does not block for a buffer it has no use
        // for.
        if (frames <= 0 || mEnd)
            break;
        if (!mCurrent)
            Take(mInputQueue->Pop());
    }
    const int64_t result = p - mReadPosition;
    mReadPosition = p;
    return result;
}

int64_t CDataQueueInputSocket::GetAvailable()
{
    if (mCurrent)
        return mCurrent->GetLength() - mOffset;
    if ((mLength == kPositionCurrent || mReadPosition < mLength) && !mEnd && mInputQueue->GetCount() > 0) {
        // The only consumer saw a queued element: the pop gets it, even a null one.
        Take(mInputQueue->TryPop());
        return mCurrent ? mCurrent->GetLength() : 0;
    }
    return 0;
}

void CDataQueueInputSocket::Reset()
{
    mReadPosition = 0;
    mCurrent.Reset();
    mOffset = 0;
    mEnd = false;
    while (mInputQueue->GetCount() > 0)
        (void)mInputQueue->TryPop();
}
