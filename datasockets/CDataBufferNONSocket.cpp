/*
 * Keeps a window of a byte source in memory so that a scanner can look ahead before it moves on.
 * Fill loads bytes, PeekAt shows them in place, and Skip or Seek move the read position, which is
 * derived from mSourcePosition and the buffered count instead of being stored. Fill and Shrink can
 * move or replace the memory, so a pointer from PeekAt must be fetched again after them.
 */
#include "CDataBufferNONSocket.h"

#include "DataSocketErrors.h"

#include "foundation/LException.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();

[[noreturn]] void Fail(int32_t status) { ThrowLException(status); }

}   // namespace

CDataBufferNONSocket::CDataBufferNONSocket(CDataPullNONSocket* source, int32_t capacity, int32_t granularity,
                                           int32_t threshold, int32_t guard)
    : mCapacity(capacity), mTotalLength(kNONLengthUnknown), mInitialCapacity(capacity), mGranularity(granularity),
      mThreshold(threshold), mSource(source), mGuard(guard)
{
    if (!source || granularity < 1 || capacity < 0 || guard < 0 || capacity > kMaxInt - guard)
        Fail(kDataSocketParamErr);
    mBuffer.reset(new uint8_t[size_t(capacity) + size_t(guard) + 1]);
    std::memset(mBuffer.get() + capacity, 0, size_t(guard) + 1);
    mTotalLength = source->GetLength();
}

CDataBufferNONSocket::~CDataBufferNONSocket() = default;

int32_t CDataBufferNONSocket::GetRemaining() const
{
    if (mTotalLength == kNONLengthUnknown)
        return kMaxInt;
    return mTotalLength - mSourcePosition + (mEnd - mStart);
}

void CDataBufferNONSocket::MoveToFront()
{
    if (mStart > 0 && mEnd > mStart)
        std::memmove(mBuffer.get(), mBuffer.get() + mStart, size_t(mEnd - mStart));
    mEnd -= mStart;
    mStart = 0;
}

// Keeps the first keep bytes from mStart on. A caller that drops bytes has to lower
// mSourcePosition itself, as Shrink does, or Tell would jump forward.
void CDataBufferNONSocket::Reallocate(int32_t capacity, int32_t keep)
{
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size_t(capacity) + size_t(mGuard) + 1]);
    if (keep > 0)
        std::memcpy(buffer.get(), mBuffer.get() + mStart, size_t(keep));
    std::memset(buffer.get() + capacity, 0, size_t(mGuard) + 1);
    mBuffer = std::move(buffer);
    mCapacity = capacity;
    mStart = 0;
    mEnd = keep;
}

// Makes room first, then does at most one source read. On the way n is cut by the end of the
// source, the 32-bit range and the capacity, so the result can be below the request.
int32_t CDataBufferNONSocket::Fill(int32_t n, bool allowGrowth, bool exact)
{
    int32_t len = mEnd - mStart;
    if (len >= n)
        return n;
    if (len <= 0 || mCapacity <= 0) {
        mStart = mEnd = 0;
        len = 0;
    } else if (mStart > 0 && int64_t(mStart) * 100 / mCapacity >= 20 && int64_t(len) * 100 / mCapacity <= 30) {
        MoveToFront();   // worth it only when it frees a fair part of the buffer
    }
    const bool totalKnown = mTotalLength != kNONLengthUnknown;
    if (totalKnown && int64_t(n) > int64_t(len) + (int64_t(mTotalLength) - mSourcePosition))
        n = int32_t(std::max<int64_t>(len, int64_t(len) + (int64_t(mTotalLength) - mSourcePosition)));
    // Source positions are 32-bit: a buffer never reaches past the largest one.
    if (int64_t(n) - len > int64_t(kMaxInt) - mSourcePosition)
        n = len + (kMaxInt - mSourcePosition);
    if (int64_t(mCapacity - mEnd) + len < n) {
        if (mCapacity >= n) {
            MoveToFront();
        } else if (allowGrowth) {
            int64_t capacity = mCapacity;
            if (capacity <= 0)
                capacity = mInitialCapacity / 2;
            if (capacity <= 0)
                capacity = 512;
            // Doubling from 512 for a request of 1300 gives 2048; the cap below leaves room for
            // the guard and the extra byte.
            while (capacity < n)
                capacity *= 2;
            capacity = std::min<int64_t>(capacity, int64_t(kMaxInt) - mGuard - 1);
            if (capacity < n)
                n = int32_t(capacity);
            Reallocate(int32_t(capacity), len);
        } else {
            n = mCapacity;
            MoveToFront();
        }
    }
    const int32_t free = mCapacity - mEnd;
    int64_t want = int64_t(n) - len;
    if (!exact) {
        // The read is stretched to end on a granule boundary: from source position 10 with
        // granules of 16, 5 wanted bytes become 6. If that is fewer than mThreshold granules and
        // the limit is 100, it grows to 86 and ends at 96.
        const int64_t r = (int64_t(mSourcePosition) + want) % mGranularity;
        if (r != 0)
            want += mGranularity - r;
        int64_t limit = free;
        if (totalKnown)
            limit = std::min<int64_t>(limit, int64_t(mTotalLength) - mSourcePosition);
        limit = std::min<int64_t>(limit, int64_t(kMaxInt) - mSourcePosition);
        if (limit < want)
            want = limit;
        else if ((want + mGranularity - 1) / mGranularity < mThreshold)
            while (want + mGranularity <= limit)
                want += mGranularity;   // a small request reads ahead to fill the buffer
    }
    if (want <= 0)
        return n;
    const int32_t got = std::clamp(mSource->Read(mBuffer.get() + mEnd, int32_t(want), mSourcePosition), 0,
                                   int32_t(want));
    int32_t result = n;
    // A short read counts as the end of the source. With a known total that is an error, raised
    // before the counters move; otherwise it sets the total, so 3 buffered bytes plus 2 read for a
    // request of 8 return 5.
    if (got < want) {
        if (totalKnown)
            Fail(kDataSocketEndOfData);
        mTotalLength = mSourcePosition + got;
        result = std::min(n, len + got);
    }
    mEnd += got;
    mSourcePosition += got;
    return result;
}

int32_t CDataBufferNONSocket::Skip(int32_t n)
{
    if (n > 0) {
        if (n > mEnd - mStart)
            return Seek(int32_t(std::min<int64_t>(int64_t(Tell()) + n, kMaxInt)));
        mStart += n;
    }
    return Tell();
}

uint8_t* CDataBufferNONSocket::PeekAt(int32_t offset) const
{
    return offset >= 0 && offset < mEnd - mStart ? mBuffer.get() + mStart + offset : nullptr;
}

int32_t CDataBufferNONSocket::Seek(int32_t position)
{
    if (position < 0)
        position = 0;
    if (mTotalLength != kNONLengthUnknown && mTotalLength < position)
        position = mTotalLength;
    // A target before Tell empties the buffer too, even if its bytes still lie in front of mStart.
    // Inside the buffered bytes, with mSourcePosition 500 and mEnd 300, position 450 puts mStart
    // at 250.
    if (position < Tell() || position >= mSourcePosition) {
        mStart = mEnd = 0;
        mSourcePosition = position;
    } else {
        mStart = mEnd - (mSourcePosition - position);
    }
    return position;
}

void CDataBufferNONSocket::CutEnd(int32_t n)
{
    if (mTotalLength == kNONLengthUnknown)
        Fail(kDataSocketParamErr);
    n = std::clamp(n, 0, std::max(mTotalLength, 0));
    mTotalLength -= n;
    // The cut reaches bytes already read: a total of 1000 cut by 100 with 950 read drops 50 bytes
    // from the buffer's end.
    if (mTotalLength < mSourcePosition) {
        mEnd -= mSourcePosition - mTotalLength;
        mSourcePosition = mTotalLength;
        if (mEnd <= mStart)
            mStart = mEnd = 0;
    }
}

int32_t CDataBufferNONSocket::Shrink(int32_t capacity)
{
    if (capacity <= 0 || capacity >= mCapacity)
        return mCapacity;
    const int32_t len = mEnd - mStart;
    // 300 buffered bytes cut to 200 lower mSourcePosition by 100, which leaves Tell unchanged.
    const int32_t keep = std::min(len, capacity);
    mSourcePosition -= len - keep;   // dropped bytes are read again
    Reallocate(capacity, keep);
    return mCapacity;
}
