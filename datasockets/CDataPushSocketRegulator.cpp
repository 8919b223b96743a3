/*
 * Makes the writing thread wait on the watched queue before each write, then forwards the call
 * unchanged.
 */
#include "CDataPushSocketRegulator.h"

void CDataPushSocketRegulator::WriteWithSideband(const void* data, int64_t frames, int64_t position,
                                                 const CSidebandList& sideband)
{
    mWatch.Wait();
    mInner->WriteWithSideband(data, frames, position, sideband);
}
