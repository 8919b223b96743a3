#pragma once
// Helpers of the buffer and adapter tests: pattern sources that record their reads, recording sinks and a
// sideband record that counts the live copies.

#include "datasockets/CDataSocket.h"
#include "datasockets/CSidebandList.h"

#include "foundation/LException.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

// The LException code a call throws, 0 when it returns.
template <class F> int DataStatusOf(F&& f)
{
    try {
        f();
        return 0;
    } catch (const LException& e) {
        return e.GetCode();
    }
}

// The byte at a frame position and byte index: differs between neighbouring frames and bytes.
inline uint8_t PatternByte(int64_t frame, int32_t byte) { return uint8_t(frame * 7 + (frame >> 8) * 13 + byte * 31 + 1); }

// Counts the records alive, so that a test can see every reference released.
class CountingSideband : public CSidebandData {
public:
    CountingSideband() { sLive.fetch_add(1); }
    ~CountingSideband() override { sLive.fetch_sub(1); }
    static inline std::atomic<int> sLive{0};
};

struct ReadCall {
    int64_t frames;
    int64_t position;
    bool operator==(const ReadCall&) const = default;
};

// Frames [0, length) of the pattern; the length is told or not. Entries sit at every frame position that is a
// multiple of sidebandEvery (0: none), with extra = the position. Reads at kPositionCurrent go on from the
// last one.
class PatternSource : public CDataPullSocket {
public:
    PatternSource(int32_t frameSize, int64_t length, bool lengthKnown = true, int64_t sidebandEvery = 0,
                  bool countedData = false)
        : CDataPullSocket(frameSize), mLength(length), mLengthKnown(lengthKnown), mEvery(sidebandEvery),
          mCounted(countedData)
    {
    }
    int64_t ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband) override
    {
        mReads.push_back({frames, position});
        if (mFailAt >= 0 && int64_t(mReads.size()) > mFailAt)
            ThrowIfError(-36);
        const int64_t at = position == kPositionCurrent ? mCursor : position;
        int64_t n = std::max<int64_t>(0, std::min(frames, mLength - at));
        if (mShortBy > 0 && n > 0)
            n = std::max<int64_t>(0, n - mShortBy);
        auto* out = static_cast<uint8_t*>(buffer);
        for (int64_t i = 0; i < n; ++i)
            for (int32_t b = 0; b < mFrameSize; ++b)
                out[i * mFrameSize + b] = PatternByte(at + i, b);
        sideband.Clear();
        if (mEvery > 0)
            for (int64_t p = ((at + mEvery - 1) / mEvery) * mEvery; p < at + n; p += mEvery)
                sideband.Insert({mCounted ? new CountingSideband : nullptr, p, int32_t(p)});
        mCursor = at + n;
        return n;
    }
    int64_t GetLength() override { return mLengthKnown ? mLength : kPositionCurrent; }

    std::vector<ReadCall> mReads;
    int64_t mLength;
    bool mLengthKnown;
    int64_t mEvery;
    bool mCounted;
    int64_t mCursor = 0;
    int64_t mShortBy = 0;   // every non-empty delivery is this many frames short
    int64_t mFailAt = -1;   // reads after this many throw -36
};

struct WriteCall {
    int64_t frames;
    int64_t position;
    std::vector<uint8_t> bytes;
    std::vector<int64_t> sideband;
};

// Records every write with its bytes and entry positions, and every flush.
class RecordingPushSocket : public CDataPushSocket {
public:
    explicit RecordingPushSocket(int32_t frameSize) : CDataPushSocket(frameSize) {}
    void WriteWithSideband(const void* data, int64_t frames, int64_t position, const CSidebandList& sideband) override
    {
        WriteCall call{frames, position, {}, {}};
        const auto* p = static_cast<const uint8_t*>(data);
        if (frames > 0)
            call.bytes.assign(p, p + frames * GetFrameSize());
        for (int32_t i = 0; i < sideband.GetCount(); ++i)
            call.sideband.push_back(sideband.EntryAt(i).mPosition);
        mWrites.push_back(std::move(call));
    }
    void Flush(bool flag) override { mFlushes.push_back(flag); }

    std::vector<WriteCall> mWrites;
    std::vector<bool> mFlushes;
};

inline std::vector<int64_t> Positions(const CSidebandList& list)
{
    std::vector<int64_t> v;
    for (int32_t i = 0; i < list.GetCount(); ++i)
        v.push_back(list.EntryAt(i).mPosition);
    return v;
}

inline bool MatchesPattern(const uint8_t* p, int64_t firstFrame, int64_t frames, int32_t frameSize)
{
    for (int64_t i = 0; i < frames; ++i)
        for (int32_t b = 0; b < frameSize; ++b)
            if (p[i * frameSize + b] != PatternByte(firstFrame + i, b))
                return false;
    return true;
}
