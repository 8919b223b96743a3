/*
 * Waits on the watched queue in the reading thread before each read, then forwards the call
 * unchanged.
 */
#include "CDataPullSocketRegulator.h"

int64_t CDataPullSocketRegulator::ReadWithSideband(void* buffer, int64_t frames, int64_t position,
                                                   CSidebandList& sideband)
{
    mWatch.Wait();
    return mInner->ReadWithSideband(buffer, frames, position, sideband);
}
