/*
 * Converts counts and positions from the outer frame size to the inner one, reads the inner socket
 * straight into the caller's buffer, then converts the result and the sideband positions back to
 * outer frames.
 */
#include "CFrameSizeChangerPullSocket.h"

#include "CSidebandList.h"
#include "DataSocketErrors.h"

#include <limits>

// With 4-byte outer and 8-byte inner frames, 6 frames are 24 bytes and give 3; 5 frames are 20
// bytes and are refused.
int64_t ConvertFrameCount(int64_t n, int32_t outerSize, int32_t innerSize)
{
    if (n == kPositionCurrent)
        return n;
    // Tested by division before the product is formed, since signed overflow is undefined.
    if (outerSize > 0 && (n > std::numeric_limits<int64_t>::max() / outerSize ||
                          n < std::numeric_limits<int64_t>::min() / outerSize))
        ThrowIfError(kDataSocketParamErr);
    const int64_t bytes = n * outerSize;
    if (innerSize <= 0 || bytes % innerSize != 0)
        ThrowIfError(kDataSocketParamErr);
    return bytes / innerSize;
}

CFrameSizeChangerPullSocket::CFrameSizeChangerPullSocket(CDataPullSocket& inner, int32_t outerFrameSize)
    : CDataPullSocket(outerFrameSize), mInner(&inner)
{
    if (outerFrameSize < 1 || inner.GetFrameSize() < 1)
        ThrowIfError(kDataSocketParamErr);
}

int64_t CFrameSizeChangerPullSocket::ToOuter(int64_t innerFrames) const
{
    if (innerFrames == kPositionCurrent)
        return innerFrames;
    return innerFrames * mInner->GetFrameSize() / mFrameSize;
}

int64_t CFrameSizeChangerPullSocket::ReadWithSideband(void* buffer, int64_t frames, int64_t position,
                                                      CSidebandList& sideband)
{
    const int32_t innerSize = mInner->GetFrameSize();
    const int64_t innerFrames = ConvertFrameCount(frames, mFrameSize, innerSize);
    const int64_t innerPosition = ConvertFrameCount(position, mFrameSize, innerSize);
    const int64_t result = ToOuter(mInner->ReadWithSideband(buffer, innerFrames, innerPosition, sideband));
    // Scales by inner over outer size: with 8-byte inner and 4-byte outer frames the factor is 2,
    // so inner position 3 becomes 6.
    if (result > 0 && result != kPositionCurrent)
        sideband.Rescale(0, double(innerSize) / double(mFrameSize));
    return result;
}

int64_t CFrameSizeChangerPullSocket::GetLength() { return ToOuter(mInner->GetLength()); }
