#pragma once
// Byte sources, block sources and reference scanners for the bit-source tests and the fuzz target. The
// references work over the whole buffer at once, with the scanners' rules: a start code counts when a
// byte follows its 4-byte window, an AC-3 candidate when 7 bytes start at it.

#include "datasockets/CBitBufferSource.h"
#include "datasockets/CDataPullNONSocket.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

// Bytes from memory; the length is told or not. Records the reads.
class MemoryNONSource : public CDataPullNONSocket {
public:
    MemoryNONSource(const uint8_t* data, int32_t size, bool lengthKnown) : mData(data), mSize(size), mKnown(lengthKnown) {}
    int32_t Read(void* destination, int32_t bytes, int32_t position) override
    {
        mReads.push_back({bytes, position});
        if (position < 0 || position >= mSize || bytes <= 0)
            return 0;
        const int32_t n = std::min(bytes, mSize - position);
        std::memcpy(destination, mData + position, size_t(n));
        return n;
    }
    int32_t GetLength() override { return mKnown ? mSize : kNONLengthUnknown; }

    struct Call {
        int32_t bytes, position;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> mReads;
    const uint8_t* mData;
    int32_t mSize;
    bool mKnown;
};

// Hands out copies of consecutive slices of a buffer, of the given sizes (cycled), and checks that every
// block comes back once.
class SliceBlockSource : public CBitBufferSource {
public:
    SliceBlockSource(const uint8_t* data, int32_t size, std::vector<int32_t> sizes)
        : mData(data), mSize(size), mSizes(std::move(sizes))
    {
    }
    uint8_t* Next(int32_t& length) override
    {
        length = 0;
        if (mOffset >= mSize)
            return nullptr;
        const int32_t n = std::min(mSizes.empty() ? mSize : std::max(1, mSizes[mIndex++ % mSizes.size()]), mSize - mOffset);
        mBlocks.emplace_back(mData + mOffset, mData + mOffset + n);
        mOffset += n;
        length = n;
        ++mOutstanding;
        return mBlocks.back().data();
    }
    void Release(uint8_t*, int32_t) override { --mOutstanding; }

    int mOutstanding = 0;

private:
    const uint8_t* mData;
    int32_t mSize;
    std::vector<int32_t> mSizes;
    size_t mIndex = 0;
    int32_t mOffset = 0;
    std::vector<std::vector<uint8_t>> mBlocks;
};

struct RefUnit {
    int32_t header;     // offset of the unit's header byte
    int32_t length;     // bytes up to the next 00 00 01 or the end
    bool emulation;     // the unit holds 00 00 03
    bool operator==(const RefUnit&) const = default;
};

inline bool IsPrefix(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// Cuts at each 00 00 01, so that a unit followed by a 4-byte start code keeps that code's leading 00. An
// empty unit ends the sequence, as it does for the scanner (its length 0 reads as "none left").
inline std::vector<RefUnit> ReferenceUnits(const uint8_t* b, int32_t n)
{
    std::vector<RefUnit> units;
    int32_t pos = 0;
    for (;;) {
        int32_t i = pos;
        while (i + 5 <= n && !IsPrefix(b + i))
            ++i;
        if (i + 5 > n)
            break;
        const int32_t h = i + 3;
        int32_t j = h;
        while (j + 3 <= n && !IsPrefix(b + j))
            ++j;
        const int32_t end = j + 3 <= n ? j : n;
        if (end == h)
            break;
        bool emulation = false;
        for (int32_t k = h; k < end && k + 3 <= n; ++k)
            emulation |= b[k] == 0 && b[k + 1] == 0 && b[k + 2] == 3;
        units.push_back({h, end - h, emulation});
        pos = end;
    }
    return units;
}

// The unit without every 03 that directly follows two zero bytes.
inline std::vector<uint8_t> WithoutEmulationBytes(const uint8_t* p, int32_t n)
{
    std::vector<uint8_t> out;
    uint32_t history = 0xFFFF;
    for (int32_t i = 0; i < n; ++i) {
        if (p[i] != 3 || history != 0)
            out.push_back(p[i]);
        history = ((history << 8) | p[i]) & 0xFFFF;
    }
    return out;
}

// Offsets of the plausible AC-3 sync words, in either byte order.
inline std::vector<int32_t> ReferenceAC3Syncs(const uint8_t* b, int32_t n)
{
    std::vector<int32_t> found;
    for (int32_t i = 0; i + 7 <= n; ++i) {
        int32_t code;
        if (b[i] == 0x0B && b[i + 1] == 0x77)
            code = b[i + 4];
        else if (b[i] == 0x77 && b[i + 1] == 0x0B)
            code = b[i + 5];
        else
            continue;
        if ((code & 0x3F) <= 37 && code < 0xC0)
            found.push_back(i);
    }
    return found;
}
