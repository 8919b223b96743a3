/*
 * Packs a write into a new buffer and queues it, counting frames so that writes stay in sequence.
 * Closing queues a zero-length buffer, which the reading side takes as the end of the stream, and
 * further writes are refused until Reopen.
 */
#include "CDataQueueOutputSocket.h"

#include "CSidebandList.h"
#include "DataSocketErrors.h"

CDataQueueOutputSocket::CDataQueueOutputSocket(CDataQueue* queue, int32_t frameSize)
    : CDataPushSocket(frameSize), mOutputQueue(queue)
{
}

void CDataQueueOutputSocket::WriteWithSideband(const void* data, int64_t frames, int64_t position,
                                               const CSidebandList& sideband)
{
    if (position != kPositionCurrent && position != mWritePosition)
        ThrowIfError(kDataSocketParamErr);
    if (mClosed)
        ThrowIfError(kDataSocketRefused);
    // A zero-length buffer would reach the consumer as the end mark, so an empty write queues
    // nothing.
    if (frames <= 0)
        return;
    // The buffer's entries count from its own first frame.
    CSidebandList local(sideband);
    // At write position 500 an entry at 520 becomes 20; the reading side shifts it back.
    local.Rescale(-mWritePosition, 1.0);
    CCountedPtr<CDataBuffer> buffer(new CDataBuffer(mFrameSize, frames, data, true, local,
                                                    mOutputQueue->GetHeadMargin(), mOutputQueue->GetTailMargin()));
    mOutputQueue->Push(buffer);
    mWritePosition += frames;
}

int64_t CDataQueueOutputSocket::PushBuffer(CDataBuffer& buffer)
{
    if (buffer.GetFrameSize() != mFrameSize || buffer.GetHeadMargin() != mOutputQueue->GetHeadMargin() ||
        buffer.GetTailMargin() != mOutputQueue->GetTailMargin())
        ThrowIfError(kDataSocketParamErr);
    if (mClosed)
        ThrowIfError(kDataSocketRefused);
    const int64_t n = buffer.GetLength();
    // The frames are not copied here, so the caller must leave the buffer's contents alone once it
    // is queued.
    mOutputQueue->Push(CCountedPtr<CDataBuffer>(&buffer));
    mWritePosition += n;
    return n;
}

void CDataQueueOutputSocket::Close()
{
    if (mClosed)
        return;
    mClosed = true;
    const CSidebandList none;
    mOutputQueue->Push(CCountedPtr<CDataBuffer>(new CDataBuffer(mFrameSize, 0, nullptr, true, none,
                                                                mOutputQueue->GetHeadMargin(),
                                                                mOutputQueue->GetTailMargin())));
}

void CDataQueueOutputSocket::Reopen()
{
    mClosed = false;
    mWritePosition = 0;
}
