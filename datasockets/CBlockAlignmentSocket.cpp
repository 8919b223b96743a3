/*
 * Splits a read of arbitrary frames into whole-block reads at block-aligned positions of the inner
 * socket. Frames held in the one-block cache are copied first, whole blocks then go directly to
 * the caller's buffer, and a remaining partial block is loaded into the cache for the next pass.
 * With blocks of 4, reading 10 frames at 2 loads block 0, copies 2 frames and reads 8 more at
 * position 4.
 */
#include "CBlockAlignmentSocket.h"

#include "DataSocketErrors.h"

#include <algorithm>
#include <cstring>
#include <limits>

CBlockAlignmentSocket::CBlockAlignmentSocket(CDataPullSocket& inner, int64_t blockSize)
    : CDataPullSocket(inner.GetFrameSize()), mInner(&inner), mBlockSize(blockSize)
{
    // A block must fit in 2^31 - 1 bytes, which the division tests without overflowing.
    if (blockSize < 1 || mFrameSize < 0 ||
        (mFrameSize > 0 && blockSize > std::numeric_limits<int32_t>::max() / mFrameSize))
        ThrowIfError(kDataSocketParamErr);
    mBlock.reset(new uint8_t[size_t(std::max<int64_t>(blockSize * mFrameSize, 1))]);
}

CBlockAlignmentSocket::~CBlockAlignmentSocket() { mCachedSideband.Clear(); }

int64_t CBlockAlignmentSocket::ReadWithSideband(void* buffer, int64_t frames, int64_t position,
                                                CSidebandList& sideband)
{
    sideband.Clear();
    if (position != kPositionCurrent && position != mCurrentPosition) {
        // A negative position has no aligned block that holds it.
        if (position < 0)
            ThrowIfError(kDataSocketParamErr);
        mCurrentPosition = position;
    }
    // start is not negative here, so the subtraction below cannot overflow. With frames at 0 or
    // less the loop is skipped, yet an explicit position stays set.
    const int64_t start = mCurrentPosition;
    if (frames > std::numeric_limits<int64_t>::max() - start)
        ThrowIfError(kDataSocketParamErr);
    const int64_t end = start + frames;
    auto* out = static_cast<uint8_t*>(buffer);
    const size_t fs = size_t(mFrameSize);
    int64_t work = start;
    int64_t p = start;
    bool lastShort = false;
    while (p < end) {
        if (mCachedStart <= p && p < mCachedEnd) {
            const int64_t n = std::min(end - p, mCachedEnd - p);
            std::memcpy(out + (p - start) * fs, mBlock.get() + (p - mCachedStart) * fs, size_t(n) * fs);
            CSidebandList cached;
            (void)mCachedSideband.TakeRange(cached, n, p);
            sideband.AppendAll(cached);
            work += n;
        }
        // A short block gets one more pass, which hands out what it holds; without this break the
        // loop would ask an ended source for the same block again and again.
        if (lastShort)
            break;
        if (work % mBlockSize == 0) {
            const int64_t whole = (end - work) / mBlockSize;
            if (whole > 0) {
                const int64_t asked = whole * mBlockSize;
                CSidebandList fresh;
                const int64_t got = std::clamp<int64_t>(
                    mInner->ReadWithSideband(out + (work - start) * fs, asked, work, fresh), 0, asked);
                sideband.AppendAll(fresh);
                work += got;
                if (got < asked)
                    break;
            }
        }
        if (work < end) {
            // work may lie inside a block: 6 with blocks of 4 loads the block at 4, and the next
            // pass copies from its third frame.
            const int64_t blockStart = work - work % mBlockSize;
            mCachedSideband.Clear();
            mCachedStart = mCachedEnd = blockStart;   // the cache is invalid while the inner read runs
            const int64_t got =
                std::clamp<int64_t>(mInner->ReadWithSideband(mBlock.get(), mBlockSize, blockStart, mCachedSideband),
                                    0, mBlockSize);
            mCachedEnd = blockStart + got;
            if (got < mBlockSize)
                lastShort = true;
        }
        p = work;
    }
    mCurrentPosition = work;
    return work - start;
}
