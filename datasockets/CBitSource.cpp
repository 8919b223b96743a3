#include "CBitSource.h"

#include "DataSocketErrors.h"

#include "foundation/LException.h"

#include <ByteOrder.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

constexpr int32_t kMaxBits = std::numeric_limits<int32_t>::max();
constexpr int32_t kMaxBytes = kMaxBits / 8;


// The bytes from the bit position (which is byte-aligned) to the end of the data.
inline int32_t BytesLeft(const CBitSource& s) { return s.mEndBit > s.mBitPosition ? (s.mEndBit - s.mBitPosition) / 8 : 0; }

}   // namespace

CBitSource::CBitSource(std::unique_ptr<CDataBufferNONSocket> reader, int32_t margin)
    : mBuffered(reader.release()), mMargin(std::max(margin, 0))
{
    if (!mBuffered)
        ThrowLException(kDataSocketParamErr);
}

CBitSource::CBitSource(CBitBufferSource* blocks, int32_t margin) : mBlockSource(blocks), mMargin(std::max(margin, 0))
{
    if (!blocks)
        ThrowLException(kDataSocketParamErr);
}

CBitSource::~CBitSource() { Close(); }

int32_t CBitSource::EnsureBits(int32_t n)
{
    int64_t available = int64_t(mEndBit) - mBitPosition;
    if (available >= int64_t(n) + mMargin)
        return n;
    if (mBuffered) {
        const int32_t whole = mBitPosition / 8;
        if (whole > 0) {
            mBuffered->Skip(whole);
            mBitsBefore += int64_t(whole) * 8;
            mBitPosition %= 8;
        }
        const int64_t bytes = (int64_t(mBitPosition) + n + mMargin - 1) / 8 + 1;
        mBuffered->Fill(int32_t(std::min<int64_t>(bytes, kMaxBytes)), true, false);
        mEndBit = std::min(mBuffered->GetAvailable(), kMaxBytes) * 8;
        mData = mBuffered->PeekAt(0);
        available = int64_t(mEndBit) - mBitPosition;
    }
    return int32_t(std::clamp<int64_t>(available, 0, n));
}

bool CBitSource::NextBlock()
{
    if (!mBlockSource)
        return false;
    if (mBlock)
        mBlockSource->Release(mBlock, mBlockLength);
    mBitsBefore += int64_t(mBlockLength) * 8;
    mEndBit = 0;
    mData = nullptr;
    mBlock = nullptr;
    mBlockLength = 0;
    mBitPosition = 0;
    int32_t length = 0;
    uint8_t* block = mBlockSource->Next(length);
    if (!block)
        return false;
    mData = mBlock = block;
    mBlockLength = std::max(length, 0);
    mEndBit = std::min(mBlockLength, kMaxBytes) * 8;
    return true;
}

void CBitSource::Close()
{
    if (mBuffered) {
        delete mBuffered;
        mBuffered = nullptr;
        mData = nullptr;
        mEndBit = 0;
        mBitPosition = 0;
    } else if (mBlock) {
        mBlockSource->Release(mBlock, mBlockLength);
        mBlock = mData = nullptr;
        mEndBit = 0;
        mBitPosition = 0;
    }
}

uint32_t CBitSource::FindPattern(uint32_t mask, uint32_t pattern)
{
    AlignToByte();
    for (;;) {
        // A match needs one byte behind it; the last four bytes of a pass wait for the next one, so a match
        // is found whatever the refills' sizes.
        while (EnsureBits(40) >= 40) {
            const uint8_t* p = mData + mBitPosition / 8;
            const int32_t bytes = BytesLeft(*this);
            int32_t i = 0;
            for (; i + 5 <= bytes; ++i) {
                const uint32_t word = LoadBE32(p + i);
                if ((word & mask) == pattern) {
                    mBitPosition += i * 8;
                    return word;
                }
            }
            mBitPosition += i * 8;
        }
        if (!NextBlock())
            return 0;
    }
}

int32_t CBitSource::FindNALUnit(bool& emulation)
{
    emulation = false;
    if (FindPattern(0xFFFFFF00u, 0x00000100u) == 0)
        return 0;
    mBitPosition += 24;
    // Scan 3-byte windows from the header, 1024 bits further each round, until 00 00 01 or the end.
    int32_t scanned = 0;   // the next window's first byte, counted from the header
    for (;;) {
        const int64_t request = std::min<int64_t>(int64_t(scanned) * 8 + 1024, kMaxBits - mMargin - 8);
        const int32_t available = EnsureBits(int32_t(request));
        if (!mData)
            break;
        // Everything buffered is scanned, not only what was asked for: fewer rounds, the same windows.
        const uint8_t* p = mData + mBitPosition / 8;
        const int32_t bytes = BytesLeft(*this);
        int32_t j = scanned;
        while (j + 3 <= bytes) {
            // Only a window that starts with a zero byte can match.
            const auto* zero = static_cast<const uint8_t*>(std::memchr(p + j, 0, size_t(bytes - 2 - j)));
            if (!zero) {
                j = bytes - 2;
                break;
            }
            const int32_t k = int32_t(zero - p);
            if (p[k + 1] == 0 && (p[k + 2] == 1 || p[k + 2] == 3)) {
                if (p[k + 2] == 1)
                    return k * 8;
                emulation = true;
            }
            j = k + 1;
        }
        scanned = j;
        if (available < request || request >= kMaxBits - mMargin - 8)
            break;   // the data ends here (or the unit would pass the largest bit count)
    }
    return std::max(0, std::min(mEndBit - mBitPosition, int32_t(kMaxBits - mMargin - 8)));
}

bool CBitSource::FindAC3Sync(int32_t& fscod, int32_t& frmsizecod)
{
    AlignToByte();
    for (;;) {
        // A candidate needs 7 bytes from its first; the last six of a pass wait for the next one.
        while (EnsureBits(56) > 55) {
            const uint8_t* p = mData + mBitPosition / 8;
            const int32_t bytes = BytesLeft(*this);
            int32_t i = 0;
            for (; i + 7 <= bytes; ++i) {
                int32_t code;
                if (p[i] == 0x0B && p[i + 1] == 0x77)
                    code = p[i + 4];
                else if (p[i] == 0x77 && p[i + 1] == 0x0B)
                    code = p[i + 5];   // 16-bit byte-swapped stream
                else
                    continue;
                frmsizecod = code & 0x3F;
                if (frmsizecod <= 37) {
                    fscod = code >> 6;
                    if (code < 0xC0) {
                        mBitPosition += i * 8;
                        return true;
                    }
                }
            }
            mBitPosition += i * 8;
        }
        if (!NextBlock())
            return false;
    }
}

void CBitSource::RequireBits(int32_t n)
{
    if (EnsureBits(n) < n)
        ThrowLException(kBitSourceShortErr);
}

uint32_t CBitSource::ReplaceLast32(uint32_t value)
{
    if (int64_t(mEndBit) - mBitPosition < 32 || !mData)
        ThrowLException(kBitSourceShortErr);
    uint8_t* p = mData + mEndBit / 8 - 4;
    const uint32_t old = LoadBE32(p);
    p[0] = uint8_t(value >> 24);
    p[1] = uint8_t(value >> 16);
    p[2] = uint8_t(value >> 8);
    p[3] = uint8_t(value);
    return old;
}

const char* CBitSource::FormatBits(int32_t maximum, const uint8_t* bytes, int32_t firstBit, int32_t endBit)
{
    // One buffer per thread: a shared one would be a race between threads that log at once.
    static thread_local char text[1024];
    constexpr int32_t kMaxChars = int32_t(sizeof(text)) - 3;   // '<', '>' and the terminator
    int32_t out = 0;
    text[out++] = '<';
    const int32_t limit = std::clamp(maximum, 0, kMaxChars);
    for (int32_t bit = std::max(firstBit, 0); bytes && bit < endBit && out - 1 < limit; ++bit)
        text[out++] = (bytes[bit / 8] >> (7 - bit % 8)) & 1 ? '1' : '0';
    text[out++] = '>';
    text[out] = '\0';
    return text;
}
