/*
 * Supplies the default reads and writes of data sockets and the block-wise copies built on them. A
 * copy pulls a block with its sideband list into scratch memory, pushes both to the destination,
 * reports progress and stops at a block shorter than asked. The plain and sideband forms call each
 * other by default, so a concrete socket must override at least one or the calls recurse without
 * end.
 */
#include "CDataSocket.h"

#include "CSidebandList.h"
#include "DataSocketErrors.h"

#include "foundation/LException.h"

#include <algorithm>
#include <memory>

int32_t ThrowIfError(int32_t status)
{
    if (status != 0)
        ThrowLException(status);
    return 0;
}

namespace {

// One block of scratch memory for the copy algorithms, freed on every way out. A block of fewer than one
// frame would never make progress.
std::unique_ptr<uint8_t[]> MakeScratch(int64_t blockFrames, int32_t frameSize)
{
    if (blockFrames < 1 || frameSize < 0)
        ThrowIfError(kDataSocketParamErr);
    const int64_t bytes = blockFrames * frameSize;
    if (bytes / blockFrames != frameSize)
        ThrowIfError(kDataSocketParamErr);
    // A frame size of 0 still gets one byte.
    return std::unique_ptr<uint8_t[]>(new uint8_t[size_t(std::max<int64_t>(bytes, 1))]);
}

}   // namespace

int64_t CDataPullSocket::Read(void* buffer, int64_t frames, int64_t position)
{
    CSidebandList discarded;
    return ReadWithSideband(buffer, frames, position, discarded);
}

int64_t CDataPullSocket::ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList&)
{
    return Read(buffer, frames, position);
}

void CDataPullSocket::CopyTo(CDataPushSocket& destination, int64_t blockFrames, Progress* progress)
{
    const int64_t length = GetLength();
    // Without a known length only a short block ends the copy.
    int64_t position = length == kPositionCurrent ? kPositionCurrent : 0;
    // The 1 is a filler: with no known length the loop condition is settled by position and end is
    // not consulted.
    const int64_t end = length == kPositionCurrent ? 1 : length;
    if (destination.GetFrameSize() != mFrameSize)
        ThrowIfError(kDataSocketParamErr);
    const auto scratch = MakeScratch(blockFrames, mFrameSize);
    while (position == kPositionCurrent || position < end) {
        // A length of 2500 in blocks of 1000 gives chunks of 1000, 1000 and 500.
        const int64_t chunk = position == kPositionCurrent ? blockFrames : std::min(blockFrames, end - position);
        CSidebandList sideband;
        const int64_t n = ReadWithSideband(scratch.get(), chunk, position, sideband);
        destination.WriteWithSideband(scratch.get(), n, position, sideband);
        if (position != kPositionCurrent)
            position += n;
        if (progress)
            progress->Advance(n);
        // With no known length, a 2000-frame source in blocks of 1000 needs a third read, which
        // delivers 0; that empty block is still written before the loop ends.
        if (n < chunk)
            break;
    }
    destination.Flush(false);
}

int64_t CDataPullSocket::CopyRangeTo(CDataPushSocket& destination, int64_t frames, int64_t sourcePosition,
                                     int64_t destinationPosition, int64_t blockFrames, Progress* progress)
{
    if (destination.GetFrameSize() != mFrameSize)
        ThrowIfError(kDataSocketParamErr);
    const auto scratch = MakeScratch(blockFrames, mFrameSize);
    int64_t done = 0;
    for (;;) {
        // The marker is negative, so it is ruled out first; otherwise done >= frames would hold at
        // once and nothing would be copied.
        if (frames != kPositionCurrent && done >= frames)
            break;
        const int64_t chunk = frames == kPositionCurrent ? blockFrames : std::min(blockFrames, frames - done);
        CSidebandList sideband;
        const int64_t n = ReadWithSideband(scratch.get(), chunk, sourcePosition, sideband);
        destination.WriteWithSideband(scratch.get(), n, destinationPosition, sideband);
        done += n;
        // The two positions advance independently: a marker is left as it is, and that socket goes
        // on from its own position.
        if (sourcePosition != kPositionCurrent)
            sourcePosition += n;
        if (destinationPosition != kPositionCurrent)
            destinationPosition += n;
        if (progress)
            progress->Advance(n);
        if (n < chunk)
            break;
    }
    destination.Flush(false);
    return done;
}

int64_t CDataPullSocket::Skip(int64_t frames, int64_t position, int64_t blockFrames)
{
    const auto scratch = MakeScratch(blockFrames, mFrameSize);
    int64_t remaining = frames;
    while (remaining > 0) {
        const int64_t chunk = std::min(blockFrames, remaining);
        CSidebandList discarded;
        const int64_t n = ReadWithSideband(scratch.get(), chunk, position, discarded);
        if (position != kPositionCurrent)
            position += n;
        remaining -= n;
        if (n < chunk)
            break;
    }
    // Skipping 2500 in blocks of 1000 from a source with 1200 left reads 1000, then 200, and
    // returns 1200. A negative count returns 0.
    return frames - remaining;
}

void CDataPushSocket::Write(const void* data, int64_t frames, int64_t position)
{
    const CSidebandList empty;
    WriteWithSideband(data, frames, position, empty);
}

void CDataPushSocket::WriteWithSideband(const void* data, int64_t frames, int64_t position, const CSidebandList&)
{
    Write(data, frames, position);
}

void CDataPushSocket::Flush(bool) {}
