/*
 * Forwards each read to the inner socket and hands the frames that arrived, with the same sideband
 * list, to the dump before returning the count.
 */
#include "CDataDumperSocket.h"

CDataDumperSocket::CDataDumperSocket(CDataPullSocket& inner, CDataPushSocket& dump)
    : CDataPullSocket(inner.GetFrameSize()), mInner(&inner), mDump(&dump)
{
}

int64_t CDataDumperSocket::ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband)
{
    const int64_t got = mInner->ReadWithSideband(buffer, frames, position, sideband);
    if (got > 0)
        mDump->WriteWithSideband(buffer, got, position, sideband);
    return got;
}
