#pragma once
// A look-ahead buffer over a pull socket for code that parses a frame stream: reads ahead in aligned units,
// shows buffered frames in place, skips and seeks cheaply and keeps the sideband entries it buffered.

#include "datasockets/CDataSocket.h"
#include "datasockets/CSidebandList.h"
#include "datasockets/TFrameArray.h"

#include "foundation/CCountedObject.h"

#include <cstdint>

/// Buffered frames are storage [start, end) = source [fetch - (end - start), fetch); storage frames behind
/// the window are a zeroed guard, kept through growth and shrinking.
class CDataBufferSocket : public CDataSocket {
public:
    /// An alignment below 1, or a negative window or guard, is -50.
    CDataBufferSocket(CDataPullSocket& source, int64_t window, int64_t alignment, int32_t minimumReadUnits,
                      int64_t guardFrames);
    ~CDataBufferSocket() override;

    virtual int64_t GetAvailable() const { return mEnd - mStart; }
    virtual int64_t GetCapacity() const { return mWindow; }
    /// Total length - Tell, or 2147483647 without a total.
    virtual int64_t GetRemaining() const;
    /// Makes up to n frames available (fewer at the end of the source); returns n after its clips.
    virtual int64_t Fill(int64_t n, bool allowGrowth, bool exact);
    /// Moves n frames on (seeking past the buffered ones); returns Tell.
    virtual int64_t Skip(int64_t n);
    /// Buffered frame i in place, or null when i is not buffered.
    virtual uint8_t* PeekAt(int64_t i) const;
    virtual int64_t GetTotalLength() const { return mTotalLength; }
    /// TakeRange on the buffered entries (source positions).
    virtual int64_t ReadSideband(CSidebandList& out, int64_t frames, int64_t position);
    /// The last buffered entry at or before position.
    virtual CSidebandEntry SidebandAt(int64_t position) const;
    /// The source position of the next unread frame.
    virtual int64_t Tell() const { return mFetch - (mEnd - mStart); }
    /// Clamps to [0, total]; inside the buffered frames moves start only, else empties the buffer.
    virtual int64_t Seek(int64_t position);
    /// Shortens the total by n (clamped), dropping buffered frames behind it; -39 without a total.
    virtual void CutEnd(int64_t n);
    /// Replaces the storage by one of n frames (0 < n < window), keeping what fits; returns the window.
    virtual int64_t Shrink(int64_t n);

    /// Storage frame 0; the guard frames follow the window.
    const uint8_t* GetStorage() const { return mStorage.GetData(); }
    int64_t GetGuardFrames() const { return mGuardFrames; }

private:
    void MoveToFront();
    void ZeroGuard();
    void TrimSideband() { mSideband.Trim(mFetch - mEnd, mFetch); }

    TFrameArray mStorage;
    int64_t mWindow;
    int64_t mStart = 0;
    int64_t mEnd = 0;
    int64_t mFetch = 0;
    int64_t mTotalLength;
    int64_t mInitialWindow;
    int64_t mAlignment;
    int32_t mMinimumReadUnits;
    CCountedPtr<CDataPullSocket> mSource;
    CSidebandList mSideband;
    int64_t mGuardFrames;
};
