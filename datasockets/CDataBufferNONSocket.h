#pragma once
// A read-ahead buffer over a byte source for scanners: aligned, granule-sized reads, look-ahead in place,
// cheap skipping and seeking. All counts are bytes in signed 32-bit values.

#include "datasockets/CDataPullNONSocket.h"

#include <cstdint>
#include <memory>

/// Buffer bytes [start, end) = source bytes [source position - (end - start), source position). The guard
/// bytes behind the capacity stay zeroed, also when the buffer grows or shrinks.
class CDataBufferNONSocket {
public:
    /// The source is borrowed. A granularity below 1, or a negative capacity or guard, is -50.
    CDataBufferNONSocket(CDataPullNONSocket* source, int32_t capacity, int32_t granularity, int32_t threshold,
                         int32_t guard);
    virtual ~CDataBufferNONSocket();
    CDataBufferNONSocket(const CDataBufferNONSocket&) = delete;
    CDataBufferNONSocket& operator=(const CDataBufferNONSocket&) = delete;

    virtual int32_t GetAvailable() const { return mEnd - mStart; }
    virtual int32_t GetCapacity() const { return mCapacity; }
    /// Bytes left from Tell, or 2147483647 without a total length.
    virtual int32_t GetRemaining() const;
    /// Makes at least n bytes available when the source has them; returns n or, at an unknown end, what is
    /// buffered. A source that ends before its known length is -39.
    virtual int32_t Fill(int32_t n, bool allowGrowth, bool exact);
    /// Moves n bytes on (seeking past the buffered ones); returns the new position.
    virtual int32_t Skip(int32_t n);
    /// The buffered byte at offset in place, or null when it is not buffered.
    virtual uint8_t* PeekAt(int32_t offset) const;
    virtual int32_t GetTotalLength() const { return mTotalLength; }
    virtual int32_t Tell() const { return mSourcePosition - (mEnd - mStart); }
    /// Clamps to [0, total]; inside the buffered bytes moves start only, else empties the buffer.
    virtual int32_t Seek(int32_t position);
    /// Shortens the total by n (clamped); -50 without a total.
    virtual void CutEnd(int32_t n);
    /// Replaces the buffer by a smaller one, keeping what fits; returns the capacity.
    virtual int32_t Shrink(int32_t capacity);

    /// Buffer byte 0; the guard follows the capacity.
    const uint8_t* GetBuffer() const { return mBuffer.get(); }
    int32_t GetGuard() const { return mGuard; }

private:
    void MoveToFront();
    void Reallocate(int32_t capacity, int32_t keep);

    std::unique_ptr<uint8_t[]> mBuffer;
    int32_t mCapacity;
    int32_t mStart = 0;
    int32_t mEnd = 0;
    int32_t mSourcePosition = 0;
    int32_t mTotalLength;
    int32_t mInitialCapacity;
    int32_t mGranularity;
    int32_t mThreshold;
    CDataPullNONSocket* mSource;
    int32_t mGuard;
};
