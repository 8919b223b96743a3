/*
 * Buffers frames of a pull socket ahead of a parser, together with their sideband entries. mFetch
 * is the source position behind the last buffered frame, and Tell follows from it and the buffered
 * count, so a change to mStart or mEnd must keep these in step. Moving frames to the front alters
 * storage offsets only; sideband entries are kept at source positions and need no shift. Callers
 * use Fill first, then PeekAt, and Skip once frames are consumed.
 */
#include "CDataBufferSocket.h"

#include "DataSocketErrors.h"

#include <algorithm>
#include <cstring>

CDataBufferSocket::CDataBufferSocket(CDataPullSocket& source, int64_t window, int64_t alignment,
                                     int32_t minimumReadUnits, int64_t guardFrames)
    : CDataSocket(source.GetFrameSize()), mWindow(window), mTotalLength(source.GetLength()),
      mInitialWindow(window), mAlignment(alignment), mMinimumReadUnits(minimumReadUnits), mSource(&source),
      mGuardFrames(guardFrames)
{
    // Fill rounds its reads to the alignment, so it must be positive.
    if (alignment < 1 || window < 0 || guardFrames < 0)
        ThrowIfError(kDataSocketParamErr);
    mStorage.Resize(window + guardFrames, false, mFrameSize);
    ZeroGuard();
}

CDataBufferSocket::~CDataBufferSocket() { mSideband.Clear(); }

// Starts at frame mWindow, so it has to run after mWindow is updated; after growth the old guard
// frames are part of the window.
void CDataBufferSocket::ZeroGuard()
{
    if (mGuardFrames > 0 && mStorage.GetData())
        std::memset(mStorage.Frame(mWindow), 0, size_t(mGuardFrames) * size_t(mFrameSize));
}

void CDataBufferSocket::MoveToFront()
{
    if (mStart > 0 && mEnd > mStart)
        std::memmove(mStorage.Frame(0), mStorage.Frame(mStart), size_t(mEnd - mStart) * size_t(mFrameSize));
    mEnd -= mStart;
    mStart = 0;
}

int64_t CDataBufferSocket::GetRemaining() const
{
    return mTotalLength == kPositionCurrent ? 2147483647 : mTotalLength - Tell();
}

// The returned n is the request after clipping, not proof of delivery: a source that gives less
// than asked raises no error here, and GetAvailable tells what is buffered.
int64_t CDataBufferSocket::Fill(int64_t n, bool allowGrowth, bool exact)
{
    int64_t len = mEnd - mStart;
    if (len >= n)
        return n;
    if (len <= 0 || mWindow <= 0) {
        mStart = mEnd = 0;
        len = 0;
    } else if (mStart > 0 && mStart * 100 / mWindow >= 20 && len * 100 / mWindow <= 30) {
        MoveToFront();   // worth it only when it frees a fair part of the window
    }
    const bool totalKnown = mTotalLength != kPositionCurrent;
    if (totalKnown && n > len + (mTotalLength - mFetch))
        n = len + (mTotalLength - mFetch);
    int64_t free = mWindow - mEnd;
    if (len + free < n) {
        if (n > mWindow && allowGrowth) {
            int64_t window = mWindow;
            if (window <= 0)
                window = mInitialWindow / 2;
            if (window <= 0)
                window = 512;
            while (window < n)
                window *= 2;
            mStorage.Resize(window + mGuardFrames, true);
            MoveToFront();
            mWindow = window;
            ZeroGuard();
            free = window - len;
        } else {
            if (n > mWindow)
                n = mWindow;
            // mStart is added before MoveToFront sets it to 0. With a window of 100, frames 40 to
            // 79 buffered and n at 70, free rises from 20 to 60, enough for the 30 still wanted.
            free += mStart;
            MoveToFront();
        }
    }
    int64_t want = n - len;
    if (!exact) {
        int64_t limit = free;
        if (totalKnown && mTotalLength - mFetch < limit)
            limit = mTotalLength - mFetch;
        // Rounds the read to end at a multiple of mAlignment: at mFetch 100 with an alignment of
        // 64, 20 frames become 28. With a minimum of 4 units and a limit of 200, two more units
        // make 156, ending at 256.
        const int64_t r = (mFetch + want) % mAlignment;
        if (r != 0)
            want += mAlignment - r;
        if (want > limit) {
            want = limit;
        } else if ((want + mAlignment - 1) / mAlignment < mMinimumReadUnits) {
            while (want + mAlignment <= limit)
                want += mAlignment;   // a small request reads ahead up to the free space
        }
    }
    if (want <= 0)
        return n;
    // A separate list is needed because pull sockets such as CDataBuffer clear the one they are
    // given, which would lose the entries already buffered.
    CSidebandList fresh;
    const int64_t got =
        std::clamp<int64_t>(mSource->ReadWithSideband(mStorage.Frame(mEnd), want, mFetch, fresh), 0, want);
    mSideband.AppendAll(fresh);
    mEnd += got;
    mFetch += got;
    return n;
}

int64_t CDataBufferSocket::Skip(int64_t n)
{
    if (n > 0) {
        if (n > mEnd - mStart)
            return Seek(Tell() + n);
        mStart += n;
    }
    return Tell();
}

uint8_t* CDataBufferSocket::PeekAt(int64_t i) const
{
    return i >= 0 && i < mEnd - mStart ? mStorage.Frame(mStart + i) : nullptr;
}

int64_t CDataBufferSocket::ReadSideband(CSidebandList& out, int64_t frames, int64_t position)
{
    return mSideband.TakeRange(out, frames, position);
}

CSidebandEntry CDataBufferSocket::SidebandAt(int64_t position) const { return mSideband.LatestAt(position); }

int64_t CDataBufferSocket::Seek(int64_t position)
{
    if (position < 0)
        position = 0;
    if (mTotalLength != kPositionCurrent && position > mTotalLength)
        position = mTotalLength;
    if (position < Tell() || position >= mFetch) {
        mStart = mEnd = 0;
        mFetch = position;
    } else {
        mStart = mEnd - (mFetch - position);
    }
    // The trim range covers storage frames 0 to mEnd, not just the unread ones, so after a seek
    // inside the buffer it still includes frames in front of Tell.
    TrimSideband();
    return position;
}

void CDataBufferSocket::CutEnd(int64_t n)
{
    if (mTotalLength == kPositionCurrent)
        ThrowIfError(kDataSocketEndOfData);
    n = std::clamp<int64_t>(n, 0, mTotalLength);
    mTotalLength -= n;
    if (mTotalLength < mFetch) {
        const int64_t drop = mFetch - mTotalLength;
        mEnd -= drop;
        mFetch -= drop;
        if (mEnd <= mStart)
            mStart = mEnd = 0;
    }
    TrimSideband();
}

int64_t CDataBufferSocket::Shrink(int64_t n)
{
    if (n <= 0 || n >= mWindow)
        return mWindow;
    // The new storage is complete before a member changes, and mFetch is corrected while mStart
    // and mEnd still describe the old one. Tell is the same before and after.
    TFrameArray storage(n + mGuardFrames, mFrameSize);
    const int64_t keep = std::min(mEnd - mStart, n);
    if (keep > 0)
        std::memcpy(storage.GetData(), mStorage.Frame(mStart), size_t(keep) * size_t(mFrameSize));
    mFetch -= (mEnd - mStart) - keep;   // dropped frames are read again
    mStorage = std::move(storage);
    mStart = 0;
    mEnd = keep;
    mWindow = n;
    ZeroGuard();
    TrimSideband();
    return mWindow;
}
