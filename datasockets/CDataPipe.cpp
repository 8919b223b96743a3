/*
 * Passes itself as the queue to both of its socket bases, so either end works on the same object.
 */
#include "CDataPipe.h"

CDataPipe::CDataPipe(int32_t frameSize, int64_t length)
    : CDataQueueInputSocket(this, frameSize, length), CDataQueueOutputSocket(this, frameSize)
{
}

void CDataPipe::Reset()
{
    Reopen();
    CDataQueueInputSocket::Reset();
}
