/*
 * Finds the next NAL unit with the bit reader and hands it out as a block of bytes. Next returns a
 * pointer into the reader's buffer when the unit can be used as it stands, otherwise a cleaned
 * copy in mCopyBuffer, which grows as needed and is reused by later calls.
 */
#include "CNALSource.h"

#include "CDataBufferNONSocket.h"

#include "foundation/LException.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

CNALSource::CNALSource(CDataPullNONSocket* source, int32_t capacity, int32_t granularity, int32_t threshold,
                       int32_t guard, int32_t minimumTailBits)
    : CBitSource(std::make_unique<CDataBufferNONSocket>(source, capacity, granularity, threshold, guard),
                 minimumTailBits),
      mReader(this), mMinimumTail(std::max(minimumTailBits, 0))
{
}

CNALSource::~CNALSource()
{
    std::free(mCopyBuffer);
    mReader->Close();
}

void CNALSource::Release(uint8_t*, int32_t) {}

uint8_t* CNALSource::Next(int32_t& length)
{
    length = 0;
    mLastCopied = false;
    bool emulation = false;
    const int32_t bits = mReader->FindNALUnit(emulation);
    if (bits <= 0)
        return nullptr;
    if (mReader->mBitPosition % 8 != 0 || mReader->mEndBit - mReader->mBitPosition < bits)
        return nullptr;
    const int32_t bytes = bits / 8;
    uint8_t* unit = mReader->mData + mReader->mBitPosition / 8;
    const int32_t tail = mReader->mEndBit - mReader->mBitPosition - bits;
    // Moved on before choosing between in place and copy, so the following call starts behind this
    // unit either way.
    mReader->mBitPosition += bytes * 8;
    if (tail >= mMinimumTail && !emulation) {
        length = bytes;
        return unit;
    }
    // The copy leaves out every 03 that directly follows two zero bytes and ends in 6 zero bytes, so that a
    // reader may run a little past the unit.
    const int32_t available = (mReader->mEndBit - (mReader->mBitPosition - bytes * 8)) / 8;
    const int64_t needed = std::max<int64_t>(available, int64_t(bytes) + 6);
    // Grows to twice the need plus 2048, so 1000 bytes give 4048 and slightly larger units need no
    // new allocation. The old buffer is freed only once the new one exists.
    if (mCopyBufferSize < needed) {
        const int64_t size = std::min<int64_t>(needed * 2 + 2048, std::numeric_limits<int32_t>::max());
        if (size < needed)
            ThrowLException(-108);
        auto* buffer = static_cast<uint8_t*>(std::malloc(size_t(size)));
        if (!buffer)
            ThrowLException(-108);
        std::free(mCopyBuffer);
        mCopyBuffer = buffer;
        mCopyBufferSize = int32_t(size);
    }
    int32_t out = 0;
    // Starts as non-zero bytes, so a 03 at the front of the unit is kept.
    uint32_t history = 0xFFFF;
    for (int32_t i = 0; i < bytes; ++i) {
        const uint8_t b = unit[i];
        if (b != 3 || history != 0)
            mCopyBuffer[out++] = b;
        // Dropped bytes enter the history too: 00 00 03 00 00 03 loses both 03 bytes and leaves
        // four zeros.
        history = ((history << 8) | b) & 0xFFFF;
    }
    std::memset(mCopyBuffer + out, 0, 6);
    length = out;
    mLastCopied = true;
    return mCopyBuffer;
}
