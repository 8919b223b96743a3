/*
 * Holds frames in one storage, with optional margins on both sides of the content, and serves them
 * as source and as sink. Positions given to reads and writes count from the content's first frame,
 * so both add mHeadMargin to reach the storage. They also share mPosition: a write moves the place
 * where the next read without an explicit position starts.
 */
#include "CDataBuffer.h"

#include "DataSocketErrors.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Holding each part to a quarter of the 64-bit maximum keeps the sum of the three from
// overflowing.
int64_t CheckedCapacity(int64_t frames, int64_t head, int64_t tail)
{
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 4;
    if (frames < 0 || head < 0 || tail < 0 || frames > kMax || head > kMax || tail > kMax)
        ThrowIfError(kDataSocketParamErr);
    return frames + head + tail;
}

}   // namespace

CDataBuffer::CDataBuffer(CDataPullSocket& source, int64_t frames, int64_t position)
    : CDataPullSocket(source.GetFrameSize()), CDataPushSocket(source.GetFrameSize())
{
    if (frames == kPositionCurrent) {
        frames = source.GetLength();
        if (frames == kPositionCurrent)
            ThrowIfError(kDataSocketParamErr);
    }
    mStorage.Resize(CheckedCapacity(frames, 0, 0), false, GetFrameSize());
    const int64_t got = std::clamp<int64_t>(source.ReadWithSideband(mStorage.GetData(), frames, position, mSideband),
                                            0, frames);
    // A short source leaves frames behind the delivered ones: they read as silence, never as old memory.
    if (got < frames)
        std::memset(mStorage.Frame(got), 0, size_t((frames - got) * GetFrameSize()));
    // The source reports entries at its own positions; shifting by -position makes them count from
    // the buffer's first frame, so 1010 becomes 10 after a read at 1000.
    if (position != kPositionCurrent && position != 0)
        mSideband.Rescale(-position, 1.0);
}

// The counted base is constructed afresh, since references to the other object say nothing about
// this one.
CDataBuffer::CDataBuffer(const CDataBuffer& other)
    : CCountedObject(), CDataPullSocket(other.CDataPullSocket::GetFrameSize()),
      CDataPushSocket(other.CDataPushSocket::GetFrameSize()), mHeadMargin(other.mHeadMargin),
      mTailMargin(other.mTailMargin)
{
    mStorage.Resize(other.GetCapacity(), false, other.mStorage.GetFrameSize());
    if (mStorage.GetData())
        std::memcpy(mStorage.GetData(), other.mStorage.GetData(),
                    size_t(other.GetCapacity() * other.mStorage.GetFrameSize()));
}

CDataBuffer::CDataBuffer(int32_t frameSize, int64_t frames, const void* data, bool noClear,
                         const CSidebandList& sideband, int64_t headMargin, int64_t tailMargin)
    : CDataPullSocket(frameSize), CDataPushSocket(frameSize), mHeadMargin(headMargin), mTailMargin(tailMargin),
      mSideband(sideband)
{
    if (frameSize < 0)
        ThrowIfError(kDataSocketParamErr);
    // With 100 frames, a head of 10 and a tail of 5 the storage has 115 frames; given data, 0 to 9
    // are zero, 10 to 109 content and 110 to 114 zero.
    mStorage.Resize(CheckedCapacity(frames, headMargin, tailMargin), false, frameSize);
    if (!mStorage.GetData())
        return;
    const size_t fs = size_t(frameSize);
    if (data) {
        std::memset(mStorage.GetData(), 0, size_t(headMargin) * fs);
        std::memcpy(mStorage.Frame(headMargin), data, size_t(frames) * fs);
        std::memset(mStorage.Frame(headMargin + frames), 0, size_t(tailMargin) * fs);
    } else if (!noClear) {
        std::memset(mStorage.GetData(), 0, size_t(GetCapacity()) * fs);
    }
}

CDataBuffer::~CDataBuffer() { mSideband.Clear(); }

CDataBuffer& CDataBuffer::operator=(const CDataBuffer& other)
{
    if (&other == this)
        return *this;
    // Checked before the storage is touched, so a frame size mismatch leaves this buffer as it
    // was.
    if (other.CDataPullSocket::GetFrameSize() != GetFrameSize())
        ThrowIfError(kDataSocketParamErr);
    mStorage.Resize(0, false);
    mStorage.Resize(other.GetCapacity(), false, other.mStorage.GetFrameSize());
    if (mStorage.GetData())
        std::memcpy(mStorage.GetData(), other.mStorage.GetData(),
                    size_t(other.GetCapacity() * other.mStorage.GetFrameSize()));
    mPosition = 0;
    mHeadMargin = other.mHeadMargin;
    mTailMargin = other.mTailMargin;
    return *this;
}

// Margins and mPosition stay; a position that now lies behind the content makes the next read
// there deliver nothing.
void CDataBuffer::SetLength(int64_t frames)
{
    mStorage.Resize(CheckedCapacity(frames, mHeadMargin, mTailMargin), false);
}

int64_t CDataBuffer::GetLength() { return GetCapacity() - mHeadMargin - mTailMargin; }

// Serves silence before frame 0 and then content. With a length of 100, 30 frames at -10 give 10
// silent and 20 stored ones and leave mPosition at 20; 30 frames at 90 give only 10.
int64_t CDataBuffer::ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband)
{
    sideband.Clear();
    const int64_t asked = frames;
    if (position == kPositionCurrent)
        position = mPosition;
    const size_t fs = size_t(GetFrameSize());
    auto* out = static_cast<uint8_t*>(buffer);
    // Frames before the content read as silence; the head margin is never read.
    if (position < 0 && frames > 0) {
        const int64_t k = std::min(-position, frames);
        std::memset(out, 0, size_t(k) * fs);
        position += k;
        frames -= k;
        out += k * int64_t(fs);
    }
    const int64_t m = std::min(GetLength() - position, frames);
    if (m > 0) {
        std::memcpy(out, mStorage.Frame(mHeadMargin + position), size_t(m) * fs);
        (void)mSideband.TakeRange(sideband, m, position);
        position += m;
        frames -= m;
    }
    mPosition = position;
    return asked > 0 ? asked - frames : 0;
}

// Unlike a read, a write that starts outside the content is dropped whole and leaves mPosition
// alone. One that runs over the end is cut: 30 frames at 90 in a length of 100 store 10. No count
// is returned; mPosition shows how far it got.
void CDataBuffer::WriteWithSideband(const void* data, int64_t frames, int64_t position,
                                    const CSidebandList& sideband)
{
    if (position == kPositionCurrent)
        position = mPosition;
    const int64_t length = GetLength();
    if (position < 0 || position >= length || frames < 0)
        return;
    const int64_t n = std::min(frames, length - position);
    std::memcpy(mStorage.Frame(mHeadMargin + position), data, size_t(n) * size_t(GetFrameSize()));
    mSideband.PutRange(sideband, n, position);
    mPosition = position + n;
}
