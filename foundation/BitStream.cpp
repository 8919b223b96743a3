#include "BitStream.h"

#include <emmintrin.h>

#include <algorithm>

namespace {

// Bit i is set when byte i of the 64 bytes from data equals value.
inline __attribute__((always_inline)) uint64_t BytesEqual64(const uint8_t* data, uint8_t value)
{
    const __m128i v = _mm_set1_epi8(char(value));
    const auto lane = [&](int i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i));
        return uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, v))));
    };
    return lane(0) | lane(1) << 16 | lane(2) << 32 | lane(3) << 48;
}

// Bits i with i modulo 3 = 0, 1, 2; i modulo 3 for i up to 64.
constexpr uint64_t kEveryThirdBit[3] = {0x9249249249249249ull, 0x2492492492492492ull, 0x4924924924924924ull};
constexpr auto kModulo3 = [] {
    struct {
        uint8_t v[65];
    } t{};
    for (int i = 0; i < 65; i++)
        t.v[i] = uint8_t(i % 3);
    return t;
}();
// Where a walk that looks at byte r of a block next (every third byte while no zero byte comes) first looks
// at a byte of the block 62 further on, counted from that block's start.
constexpr auto kNextBlockStart = [] {
    struct {
        uint8_t v[65];
    } t{};
    for (int i = 0; i < 65; i++) {
        int r = i;
        while (r < 62)
            r += 3;
        t.v[i] = uint8_t(r - 62);
    }
    return t;
}();

}   // namespace

int32_t BitStream::AlignToByte(bool clearRest)
{
    if (Off() == 0)
        return Pos();
    if (clearRest && Pos() >= 0 && Pos() < mLimit)
        mData[Pos()] &= uint8_t(0xFF00 >> Off());
    mBit += 8;
    mBit &= ~int64_t(7);
    return Pos();
}

int32_t BitStream::AlignTo(int32_t multiple, bool zeroFill)
{
    AlignToByte(zeroFill);
    if (multiple <= 1)
        return Pos();   // a multiple of 0 or less would divide by zero; everything is aligned to 1
    const int64_t target = int64_t(multiple) * ((int64_t(Pos()) + multiple - 1) / multiple);
    if (Pos() < target) {
        if (zeroFill) {
            // Zero bytes up to the target, but never past the limit (a write there does nothing, so a
            // loop waiting for the target would never end).
            const int64_t stop = std::min<int64_t>(target, mLimit);
            if (Pos() < stop) {
                std::memset(mData + Pos(), 0, size_t(stop - Pos()));
                SetPos(int32_t(stop));
            }
        } else {
            SetBytePosition(int32_t(std::min<int64_t>(target, INT32_MAX)));
        }
    }
    return int32_t(std::min<int64_t>(target, INT32_MAX));
}

int32_t BitStream::ReadBytes(void* destination, int32_t n)
{
    if (n < 0 || int64_t(Pos()) + n > mLimit)
        return 0;
    auto* out = static_cast<uint8_t*>(destination);
    if (Off() == 0) {
        std::memcpy(out, mData + Pos(), size_t(n));
    } else {
        const int shift = Off();
        for (int32_t i = 0; i < n; i++)
            out[i] = uint8_t(mData[Pos() + i] << shift | Load8(int64_t(Pos()) + i + 1) >> (8 - shift));
    }
    mBit += 8 * int64_t(n);
    return n;
}

uint32_t BitStream::ReadExpGolomb()
{
    if (Pos() >= mSize)
        return 0;
    const uint32_t window = PeekBits(32);
    const uint32_t zeros = window ? uint32_t(__builtin_clz(window)) : 32;
    Advance(zeros + 1);
    uint32_t x = 0;
    if (zeros == 32) {
        x = PeekBits(32);
        Advance(32);
    } else if (zeros > 0) {
        x = PeekBits(zeros);
        Advance(zeros);
    }
    const uint32_t base = zeros == 32 ? 0xFFFFFFFFu : (1u << zeros) - 1;
    return base + x;
}

int32_t BitStream::ReadSignedExpGolomb()
{
    const uint64_t k = ReadExpGolomb();
    return (k & 1) ? int32_t(uint32_t((k + 1) / 2)) : -int32_t(uint32_t(k / 2));
}

void BitStream::Merge(uint32_t n, uint32_t value)
{
    const uint32_t end = uint32_t(Off()) + n;   // at most 39
    const uint64_t mask = ((n == 32 ? 0xFFFFFFFFull : (1ull << n) - 1)) << (64 - end);
    const uint64_t bits = (uint64_t(value) << (64 - end)) & mask;
    const uint32_t bytes = (end + 7) / 8;
    for (uint32_t i = 0; i < bytes; i++) {
        const int64_t p = int64_t(Pos()) + i;
        if (p < 0 || p >= mLimit)
            break;
        const int shift = 56 - int(8 * i);
        const uint8_t m = uint8_t(mask >> shift);
        mData[p] = uint8_t((mData[p] & ~m) | (uint8_t(bits >> shift) & m));
    }
}

void BitStream::WriteBit(uint32_t bit)
{
    if (Pos() >= mLimit)
        return;
    const uint8_t m = uint8_t(0x80 >> Off());
    mData[Pos()] = uint8_t((bit & 1) ? (mData[Pos()] | m) : (mData[Pos()] & ~m));
    Advance(1);
}

int32_t BitStream::WriteBits(uint32_t n, uint32_t value)
{
    n &= 0xFF;
    if (n == 1) {
        WriteBit(value);
        return Pos();
    }
    if (n == 0 || n > 32 || int64_t(Pos()) + n / 8 > mLimit)
        return Pos();
    Merge(n, value);
    Advance(n);
    return Pos();
}

void BitStream::WriteUInt8(uint8_t value)
{
    if (Pos() >= mLimit)
        return;
    Merge(8, value);
    mBit += 8;
}

void BitStream::WriteField(uint32_t bits, uint32_t value)
{
    if (int64_t(Pos()) + bits / 8 > mLimit)
        return;
    Merge(bits, value);
    mBit += 8 * int64_t(int32_t(bits / 8));
}

void BitStream::WriteBytes(const void* source, int32_t n)
{
    if (n < 0 || int64_t(Pos()) + n > mLimit)
        return;
    const auto* in = static_cast<const uint8_t*>(source);
    if (Off() == 0) {
        std::memmove(mData + Pos(), in, size_t(n));
        mBit += 8 * int64_t(n);
        return;
    }
    for (int32_t i = 0; i < n; i++) {
        Merge(8, in[i]);
        mBit += 8;
    }
}

void BitStream::WriteZeroBytes(int32_t n)
{
    if (n < 0 || int64_t(Pos()) + n > mLimit)
        return;
    if (Off() == 0) {
        std::memset(mData + Pos(), 0, size_t(n));
        mBit += 8 * int64_t(n);
        return;
    }
    for (int32_t i = 0; i < n; i++) {
        Merge(8, 0);
        mBit += 8;
    }
}

void BitStream::WriteExpGolomb(uint32_t v)
{
    if (v == 0xFFFFFFFFu) {
        WriteBits(32, 0);
        WriteBit(1);
        WriteBits(32, 0);
        return;
    }
    const uint32_t code = v + 1;
    const uint32_t length = 32 - uint32_t(__builtin_clz(code));   // significant bits of v + 1
    if (length <= 16) {
        WriteBits(2 * length - 1, code);
    } else {
        WriteBits(length - 1, 0);
        WriteBits(length, code);
    }
}

void BitStream::WriteSignedExpGolomb(int32_t v)
{
    const uint32_t u = uint32_t(v);
    WriteExpGolomb(v > 0 ? 2 * u - 1 : uint32_t(0) - 2 * u);
}

// ---- Scans ----

namespace {

// The first start position past the last one a k-byte pattern may be tested at.
int32_t ScanBound(int32_t size, int32_t k, int32_t end) { return std::min(size - k + 1, end); }

}   // namespace

bool BitStream::FindByte(uint8_t byte, int32_t end)
{
    mBit &= ~int64_t(7);
    const int32_t bound = ScanBound(mSize, 1, end);
    if (Pos() >= bound)
        return false;
    const void* hit = std::memchr(mData + Pos(), byte, size_t(bound - Pos()));
    SetPos(hit ? int32_t(static_cast<const uint8_t*>(hit) - mData) : bound);
    return hit != nullptr;
}

bool BitStream::FindUInt16(uint8_t first, uint8_t second, int32_t end)
{
    return FindMaskedUInt16(uint16_t(first << 8 | second), end, 0xFFFF);
}

bool BitStream::FindMaskedUInt16(uint16_t value, int32_t end, uint16_t mask)
{
    mBit &= ~int64_t(7);
    const int32_t bound = ScanBound(mSize, 2, end);
    for (int32_t p = Pos(); p < bound; p++) {
        if ((uint16_t(mData[p] << 8 | mData[p + 1]) & mask) == value) {
            SetPos(p);
            return true;
        }
    }
    SetPos(std::max(Pos(), bound));
    return false;
}

bool BitStream::FindBytes3(uint8_t byte0, uint8_t byte1, uint8_t byte2, int32_t end)
{
    return FindUInt24(uint32_t(byte0) << 16 | uint32_t(byte1) << 8 | byte2, end);
}

bool BitStream::FindUInt24(uint32_t value, int32_t end)
{
    mBit &= ~int64_t(7);
    value &= 0xFFFFFF;
    const int32_t bound = ScanBound(mSize, 3, end);
    if (Pos() < bound) {
        uint32_t window = uint32_t(mData[Pos()]) << 8 | mData[Pos() + 1];
        for (int32_t p = Pos(); p < bound; p++) {
            window = (window << 8 | mData[p + 2]) & 0xFFFFFF;
            if (window == value) {
                SetPos(p);
                return true;
            }
        }
    }
    SetPos(std::max(Pos(), bound));
    return false;
}

bool BitStream::FindUInt32(uint32_t value, int32_t end, uint32_t secondValue)
{
    if (int64_t(mSize) - Pos() < 4)
        return false;
    mBit &= ~int64_t(7);
    const int32_t bound = ScanBound(mSize, 4, end);
    if (Pos() < bound) {
        uint32_t window = uint32_t(mData[Pos()]) << 16 | uint32_t(mData[Pos() + 1]) << 8 | mData[Pos() + 2];
        for (int32_t p = Pos(); p < bound; p++) {
            window = window << 8 | mData[p + 3];
            if (window == value || (secondValue != 0 && window == secondValue)) {
                SetPos(p);
                return true;
            }
        }
    }
    SetPos(std::max(Pos(), bound));
    return false;
}

bool BitStream::FindMaskedUInt32(uint32_t value, int32_t end, uint32_t mask)
{
    if (int64_t(mSize) - Pos() < 4)
        return false;
    mBit &= ~int64_t(7);
    value &= mask;
    const int32_t bound = ScanBound(mSize, 4, end);
    if (Pos() < bound) {
        uint32_t window = uint32_t(mData[Pos()]) << 16 | uint32_t(mData[Pos() + 1]) << 8 | mData[Pos() + 2];
        for (int32_t p = Pos(); p < bound; p++) {
            window = window << 8 | mData[p + 3];
            if ((window & mask) == value) {
                SetPos(p);
                return true;
            }
        }
    }
    SetPos(std::max(Pos(), bound));
    return false;
}

bool BitStream::FindStartCode(int32_t end)
{
    mBit &= ~int64_t(7);
    const int32_t bound = std::min(mSize - 3, end);
    int32_t p = Pos();
    // The scan is a walk of steps: the step at p looks at the byte e = p + 2 and moves to p + 1 when it is 0
    // (a start code may begin at p + 1 or p + 2), else to p + 3 (none can begin at the three positions it
    // covers, unless it is the 01 of one at p). Where the walk ends matters when nothing is found, so the
    // blocks below find start codes directly and replay the walk from the zero bytes alone: between two zero
    // bytes it looks at every third byte, and a zero byte it looks at moves it on by one.
    if (p < bound) {
        const int64_t stop = int64_t(bound) + 2;   // the walk looks at bytes below this
        // Blocks of 64 bytes, 62 apart, so that every three-byte code starting in a block lies in it; r is the
        // byte the walk looks at next, counted from the block's start (0 to 2 when a block begins).
        int64_t base = p;
        uint32_t r = 2;
        for (; base < stop && base + 64 <= mSize; base += 62) {
            const uint64_t zeros = BytesEqual64(mData + base, 0);
            if (const uint64_t pairs = zeros & (zeros >> 1); pairs && bound > base) {
                uint64_t codes = pairs & (BytesEqual64(mData + base, 1) >> 2);
                if (bound - base < 62)
                    codes &= (uint64_t(1) << (bound - base)) - 1;
                if (codes) {
                    SetPos(base + __builtin_ctzll(codes));
                    return true;
                }
            }
            const int64_t span = std::min<int64_t>(62, stop - base);   // bytes of this block the walk may look at
            uint64_t ahead = zeros & (~uint64_t(0) << r) & ((uint64_t(1) << span) - 1);
            while (const uint64_t seen = ahead & kEveryThirdBit[kModulo3.v[r]]) {
                const int i = __builtin_ctzll(seen);
                r = uint32_t(i + 1);
                ahead &= ~((uint64_t(2) << i) - 1);
            }
            if (span < 62)
                break;   // the walk ends in this block; the plain steps below take it there
            r = kNextBlockStart.v[r];
        }
        p = int32_t(base + r - 2);
    }
    while (p < bound) {
        const uint8_t third = mData[p + 2];
        if (third == 0) {
            p += 1;
        } else if (third == 1 && mData[p] == 0 && mData[p + 1] == 0) {
            SetPos(p);
            return true;
        } else {
            p += 3;
        }
    }
    SetPos(p);
    return false;
}

bool BitStream::FindStartCodeWithZero(int32_t end)
{
    if (!FindStartCode(end))
        return false;
    if (Pos() > 0 && mData[Pos() - 1] == 0)
        mBit -= 8;
    return true;
}

bool BitStream::FindUInt24Backward(uint32_t value, int32_t start)
{
    mBit &= ~int64_t(7);
    value &= 0xFFFFFF;
    const int32_t low = std::max(start, 0);
    // Windows that would reach past the data are not tested.
    for (int32_t p = std::min(Pos(), mSize - 3); p >= low; p--) {
        if ((uint32_t(mData[p]) << 16 | uint32_t(mData[p + 1]) << 8 | mData[p + 2]) == value) {
            SetPos(p);
            return true;
        }
    }
    SetPos(std::min(low, mLimit));
    return false;
}

bool BitStream::FindUInt32Backward(uint32_t value, int32_t start)
{
    mBit &= ~int64_t(7);
    const int32_t low = std::max(start, 0);
    for (int32_t p = std::min(Pos(), mSize - 4); p >= low; p--) {
        const uint32_t window = uint32_t(mData[p]) << 24 | uint32_t(mData[p + 1]) << 16 | uint32_t(mData[p + 2]) << 8 | mData[p + 3];
        if (window == value) {
            SetPos(p);
            return true;
        }
    }
    SetPos(std::min(low, mLimit));
    return false;
}
