/*
 * Replaces the current-position marker with a position tracked here, so that the inner socket is
 * told where to read.
 */
#include "CDataReRandomizerPullSocket.h"

CDataReRandomizerPullSocket::CDataReRandomizerPullSocket(CDataPullSocket& inner, int64_t initialPosition)
    : CDataPullSocket(inner.GetFrameSize()), mInner(&inner), mTrackedPosition(initialPosition)
{
}

int64_t CDataReRandomizerPullSocket::ReadWithSideband(void* buffer, int64_t frames, int64_t position,
                                                      CSidebandList& sideband)
{
    if (position != kPositionCurrent)
        mTrackedPosition = position;
    const int64_t got = mInner->ReadWithSideband(buffer, frames, mTrackedPosition, sideband);
    // A short read moves the position only by what arrived; zero leaves it alone.
    if (got > 0)
        mTrackedPosition += got;
    return got;
}
