/*
 * Gives the wrapper the inner socket's frame size, so counts and positions pass through
 * unconverted.
 */
#include "CDataForcedFrameCountSocket.h"

CDataForcedFrameCountSocket::CDataForcedFrameCountSocket(CDataPullSocket& inner, int64_t forcedLength)
    : CDataPullSocket(inner.GetFrameSize()), mInner(&inner), mForcedLength(forcedLength)
{
}
