/*
 * Turns writes at the current position into writes at an explicit one tracked here.
 */
#include "CDataReRandomizerPushSocket.h"

CDataReRandomizerPushSocket::CDataReRandomizerPushSocket(CDataPushSocket& inner, int64_t initialPosition)
    : CDataPushSocket(inner.GetFrameSize()), mInner(&inner), mTrackedPosition(initialPosition)
{
}

void CDataReRandomizerPushSocket::WriteWithSideband(const void* data, int64_t frames, int64_t position,
                                                    const CSidebandList& sideband)
{
    if (position != kPositionCurrent)
        mTrackedPosition = position;
    mInner->WriteWithSideband(data, frames, mTrackedPosition, sideband);
    // Reached only if the inner write returns, so after an exception the position still marks that
    // write's start.
    mTrackedPosition += frames;
}
