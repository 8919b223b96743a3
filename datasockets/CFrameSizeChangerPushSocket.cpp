/*
 * Converts a write's count and position from outer to inner frames and passes the caller's bytes
 * on unchanged, with a sideband list scaled to match.
 */
#include "CFrameSizeChangerPushSocket.h"

#include "CFrameSizeChangerPullSocket.h"
#include "CSidebandList.h"
#include "DataSocketErrors.h"

CFrameSizeChangerPushSocket::CFrameSizeChangerPushSocket(CDataPushSocket& inner, int32_t outerFrameSize)
    : CDataPushSocket(outerFrameSize), mInner(&inner)
{
    if (outerFrameSize < 1 || inner.GetFrameSize() < 1)
        ThrowIfError(kDataSocketParamErr);
}

void CFrameSizeChangerPushSocket::WriteWithSideband(const void* data, int64_t frames, int64_t position,
                                                    const CSidebandList& sideband)
{
    const int32_t innerSize = mInner->GetFrameSize();
    const int64_t innerFrames = ConvertFrameCount(frames, mFrameSize, innerSize);
    const int64_t innerPosition = ConvertFrameCount(position, mFrameSize, innerSize);
    // The caller's list is const, so a copy is scaled. With 4-byte outer and 8-byte inner frames
    // the factor is 0.5 and position 6 becomes 3.
    CSidebandList scaled(sideband);
    scaled.Rescale(0, double(mFrameSize) / double(innerSize));
    mInner->WriteWithSideband(data, innerFrames, innerPosition, scaled);
}
