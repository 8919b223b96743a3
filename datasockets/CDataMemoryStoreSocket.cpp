/*
 * Stores frames in equal blocks reached through an array of pointers, where a frame's block is its
 * position divided by mBlockFrames and the remainder is its offset inside. Reads and writes first
 * check the end of their range and grow the store to it, then walk the range block by block.
 * Sideband entries are shifted between the store's coordinates and the block's on the way.
 */
#include "CDataMemoryStoreSocket.h"

#include "DataSocketErrors.h"

#include <algorithm>
#include <limits>

CDataMemoryStoreSocket::CDataMemoryStoreSocket(int32_t frameSize, int64_t blockFrames)
    : CDataPullSocket(frameSize), CDataPushSocket(frameSize), mBlockFrames(blockFrames), mBlockFrameSize(frameSize)
{
    if (blockFrames < 1 || frameSize < 0)
        ThrowIfError(kDataSocketParamErr);
}

CDataMemoryStoreSocket::~CDataMemoryStoreSocket() = default;

int64_t CDataMemoryStoreSocket::EnsureCapacity(int64_t frames)
{
    // The block index is a 32-bit count: a store that would need more blocks is refused before it grows.
    if (frames > mCapacity && (frames - 1) / mBlockFrames >= std::numeric_limits<int32_t>::max())
        ThrowIfError(kDataSocketParamErr);
    // With blocks of 100 frames, a request for 250 on an empty store adds three blocks and leaves
    // the capacity at 300.
    while (mCapacity < frames) {
        // The pointer array doubles from 256 entries, so recopying it stays rare as blocks are
        // added.
        if (mBlocksInUse == mArraySize) {
            const int32_t size = mArraySize == 0 ? 256 : mArraySize * 2;
            auto blocks = std::make_unique<CCountedPtr<CDataBuffer>[]>(size_t(size));
            for (int32_t i = 0; i < mBlocksInUse; ++i)
                blocks[i] = mBlocks[i];
            mBlocks = std::move(blocks);
            mArraySize = size;
        }
        const CSidebandList none;
        mBlocks[mBlocksInUse] = new CDataBuffer(mBlockFrameSize, mBlockFrames, nullptr, false, none);
        // The count and capacity rise only after the block exists, so an allocation that throws
        // leaves both as they were.
        ++mBlocksInUse;
        mCapacity += mBlockFrames;
    }
    return mCapacity;
}

int64_t CDataMemoryStoreSocket::CheckedEnd(int64_t position, int64_t frames) const
{
    // The end is tested by subtraction because position + frames could itself overflow.
    if (position < 0 || (frames > 0 && position > std::numeric_limits<int64_t>::max() - frames))
        ThrowIfError(kDataSocketParamErr);
    return position + std::max<int64_t>(frames, 0);
}

int64_t CDataMemoryStoreSocket::ReadWithSideband(void* buffer, int64_t frames, int64_t position,
                                                 CSidebandList& sideband)
{
    if (position == kPositionCurrent)
        position = mReadPosition;
    EnsureCapacity(CheckedEnd(position, frames));
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t delivered = 0;
    while (frames > 0) {
        const int64_t block = position / mBlockFrames;
        // With blocks of 100, a read of 80 frames at 250 takes 50 from offset 50 of block 2, then
        // 30 from the start of block 3.
        const int64_t offset = position - block * mBlockFrames;
        const int64_t n = std::min(mBlockFrames - offset, frames);
        // Each block fills a list of its own, since shifting the caller's list would also move
        // entries already in it.
        CSidebandList fresh;
        const int64_t got = mBlocks[block]->ReadWithSideband(out, n, offset, fresh);
        fresh.Rescale(block * mBlockFrames, 1.0);
        sideband.AppendAll(fresh);
        position += got;
        mReadPosition += got;
        frames -= got;
        delivered += got;
        out += got * CDataPullSocket::mFrameSize;
        // A block that delivers less than asked ends the read; going on would ask the same block
        // again and might never finish.
        if (got < n)
            break;
    }
    return delivered;
}

void CDataMemoryStoreSocket::WriteWithSideband(const void* data, int64_t frames, int64_t position,
                                               const CSidebandList& sideband)
{
    if (position == kPositionCurrent)
        position = mWritePosition;
    EnsureCapacity(CheckedEnd(position, frames));
    const auto* in = static_cast<const uint8_t*>(data);
    while (frames > 0) {
        const int64_t block = position / mBlockFrames;
        const int64_t offset = position - block * mBlockFrames;
        const int64_t n = std::min(mBlockFrames - offset, frames);
        // The block keeps the entries of its own frames, in its own coordinates.
        CSidebandList local = sideband.CopyRange(position, position + n);
        // For block 2 of 100-frame blocks the shift is -200, so an entry at 250 is stored at 50.
        local.Rescale(-block * mBlockFrames, 1.0);
        mBlocks[block]->WriteWithSideband(in, n, offset, local);
        position += n;
        mWritePosition += n;
        frames -= n;
        in += n * CDataPushSocket::mFrameSize;
    }
}
