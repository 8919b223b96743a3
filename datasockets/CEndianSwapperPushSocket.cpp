/*
 * Swaps frames into a scratch buffer chunk by chunk and hands the chunks on in order. The scratch
 * is shared by successive writes, so two threads must not write at the same time.
 */
#include "CEndianSwapperPushSocket.h"

#include "CEndianSwapperPullSocket.h"
#include "DataSocketErrors.h"

#include <algorithm>
#include <limits>

CEndianSwapperPushSocket::CEndianSwapperPushSocket(CDataPushSocket& inner, int64_t chunkCapacity)
    : CDataPushSocket(inner.GetFrameSize()), mInner(&inner), mChunkCapacity(chunkCapacity)
{
    // A chunk of 0 frames would never move the write on.
    if (chunkCapacity < 1 || mFrameSize < 0 ||
        (mFrameSize > 0 && chunkCapacity > std::numeric_limits<int64_t>::max() / 2 / mFrameSize))
        ThrowIfError(kDataSocketParamErr);
    // The check above keeps this product within int64_t.
    mScratch.reset(new uint8_t[size_t(std::max<int64_t>(chunkCapacity * mFrameSize, 1))]);
}

void CEndianSwapperPushSocket::WriteWithSideband(const void* data, int64_t frames, int64_t position,
                                                 const CSidebandList& sideband)
{
    // One-byte frames have no order to reverse, so the data goes on in a single uncopied write.
    if (mFrameSize == 1) {
        mInner->WriteWithSideband(data, frames, position, sideband);
        return;
    }
    const auto* in = static_cast<const uint8_t*>(data);
    while (frames > 0) {
        const int64_t n = std::min(frames, mChunkCapacity);
        SwapFramesCopy(in, mScratch.get(), n, mFrameSize);
        mInner->WriteWithSideband(mScratch.get(), n, position, sideband);   // every chunk carries the list
        // 2500 frames at position 100 with capacity 1000 land at 100, 1100 and 2100.
        if (position != kPositionCurrent)
            position += n;
        frames -= n;
        in += n * mFrameSize;
    }
}
