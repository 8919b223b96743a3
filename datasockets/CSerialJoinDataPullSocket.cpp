/*
 * Presents several pull sockets as one stream by giving each part a start equal to the summed
 * lengths of the parts before it. Inserting or removing a part ends in Recompute, which refreshes
 * those starts and the total. Reads rely on these cached values to find the first part and then
 * run on through its successors.
 */
#include "CSerialJoinDataPullSocket.h"

#include "CSidebandList.h"
#include "DataSocketErrors.h"

#include <algorithm>
#include <limits>

CSerialJoinDataPullSocket::CSerialJoinDataPullSocket(int32_t frameSize) : CDataPullSocket(frameSize) {}

CSerialJoinDataPullSocket::~CSerialJoinDataPullSocket() = default;

int64_t CSerialJoinDataPullSocket::Recompute()
{
    int64_t running = 0;
    for (int32_t i = 0; i < mPartCount; ++i) {
        const int64_t length = mParts[i].socket->GetLength();
        // The second test refuses a sum beyond int64_t before it is formed. Lengths 100 and 50
        // give starts 0 and 100 and a total of 150.
        if (length < 0 || length > std::numeric_limits<int64_t>::max() - running)
            ThrowIfError(kDataSocketParamErr);
        mParts[i].start = running;
        mParts[i].length = length;
        running += length;
    }
    mTotalLength = running;
    return mTotalLength;
}

int64_t CSerialJoinDataPullSocket::InsertPart(CDataPullSocket& part, int32_t index)
{
    if (part.GetFrameSize() != mFrameSize)
        ThrowIfError(kDataSocketParamErr);
    if (mPartCount == mPartCapacity) {
        if (mPartCapacity > std::numeric_limits<int32_t>::max() / 2)
            ThrowIfError(kDataSocketParamErr);
        const int32_t capacity = mPartCapacity == 0 ? 32 : mPartCapacity * 2;
        // The larger array is complete before mParts is replaced, so a failed allocation leaves
        // the list as it was.
        auto parts = std::make_unique<Part[]>(size_t(capacity));
        for (int32_t i = 0; i < mPartCount; ++i)
            parts[i] = std::move(mParts[i]);
        mParts = std::move(parts);
        mPartCapacity = capacity;
    }
    if (index < 0 || index > mPartCount)
        index = mPartCount;
    for (int32_t i = mPartCount; i > index; --i)
        mParts[i] = std::move(mParts[i - 1]);
    // The -1 values mark the part as unplaced until Recompute sets them.
    mParts[index] = Part{&part, -1, -1};
    ++mPartCount;
    return Recompute();
}

void CSerialJoinDataPullSocket::RemovePart(int32_t index)
{
    if (index < 0 || index >= mPartCount)
        return;
    for (int32_t i = index; i + 1 < mPartCount; ++i)
        mParts[i] = std::move(mParts[i + 1]);
    --mPartCount;
    // Clearing the vacated slot drops any reference it still holds; removing the last part moves
    // nothing.
    mParts[mPartCount] = Part{};
    Recompute();
}

int64_t CSerialJoinDataPullSocket::ReadWithSideband(void* buffer, int64_t frames, int64_t position,
                                                    CSidebandList& sideband)
{
    sideband.Clear();
    const int64_t start = position == kPositionCurrent ? mCurrentPosition : position;
    if (frames <= 0 || start > std::numeric_limits<int64_t>::max() - frames)
        return 0;
    const int64_t end = start + frames;
    int64_t work = start;
    // An entry without a valid length (a Recompute that failed) ends the read: it has no place in the stream.
    int32_t i = 0;
    for (; i < mPartCount; ++i) {
        const Part& part = mParts[i];
        if (part.length < 0 || part.start < 0) {
            i = mPartCount;
            break;
        }
        // Zero-length parts never match here. A position outside the stream finds no part, so the
        // read returns 0 and keeps the current position.
        if (part.start <= work && work - part.start < part.length)
            break;
    }
    if (i >= mPartCount)
        return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    for (; i < mPartCount; ++i) {
        const Part& part = mParts[i];
        if (part.length < 0 || part.start < 0)
            break;
        const int64_t offset = work - part.start;
        // With parts of 100 and 50 frames, 80 frames from 60 take 40 at offset 60 of the first,
        // then 40 at offset 0 of the second.
        const int64_t n = std::min(end - work, part.length - offset);
        CSidebandList fresh;
        const int64_t got = std::clamp<int64_t>(
            part.socket->ReadWithSideband(out + (work - start) * mFrameSize, n, offset, fresh), 0, n);
        // Entries come back relative to the part, so its start is added: 5 in a part starting at
        // 100 becomes 105.
        fresh.Rescale(part.start, 1.0);
        sideband.AppendAll(fresh);
        work += got;
        if (got < n || work >= end)
            break;
    }
    mCurrentPosition = work;
    return work - start;
}
