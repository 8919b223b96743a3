/*
 * Allocates, resizes and moves a block of equally sized frames. Both ways of filling an array go
 * through Resize, which keeps count, frame size and storage in step.
 */
#include "TFrameArray.h"

#include "CDataSocket.h"
#include "DataSocketErrors.h"

#include <algorithm>
#include <cstring>
#include <limits>

TFrameArray::TFrameArray(int64_t frames, int32_t frameSize) { Resize(frames, false, frameSize); }

TFrameArray::TFrameArray(TFrameArray&& other) noexcept
    : mFrameSize(other.mFrameSize), mFrameCount(other.mFrameCount), mData(std::move(other.mData))
{
    // The moved pointer is already null, so a zero count keeps the source consistent.
    other.mFrameCount = 0;
}

TFrameArray& TFrameArray::operator=(TFrameArray&& other) noexcept
{
    if (this != &other) {
        mData = std::move(other.mData);
        mFrameSize = other.mFrameSize;
        mFrameCount = other.mFrameCount;
        other.mFrameCount = 0;
    }
    return *this;
}

void TFrameArray::Resize(int64_t frames, bool keep, int32_t frameSize)
{
    if (frameSize <= 0)
        frameSize = mFrameSize;
    if (frames == mFrameCount && frameSize == mFrameSize)
        return;
    // Dividing the limit avoids overflowing the product being tested.
    if (frames < 0 || (frameSize > 0 && frames > std::numeric_limits<int64_t>::max() / frameSize))
        ThrowIfError(kDataSocketParamErr);
    const int64_t bytes = frames * std::max(frameSize, 0);
    std::unique_ptr<uint8_t[]> data;
    // Frames of size 0 still get one byte, so a non-null array means a non-zero count.
    if (frames > 0)
        data.reset(new uint8_t[size_t(std::max<int64_t>(bytes, 1))]);
    if (keep && frameSize == mFrameSize && data && mData)
        std::memcpy(data.get(), mData.get(), size_t(std::min(frames, mFrameCount) * frameSize));
    // Members change only after allocation and copying, so a failed allocation leaves the array as
    // it was.
    mData = std::move(data);
    mFrameCount = frames;
    mFrameSize = frameSize;
}
