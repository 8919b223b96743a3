#pragma once
// MSB-first bit reader and writer over a caller's byte buffer, and the byte-pattern scans of the parsers.
//
// Two bounds: the limit (max of the data size and the capacity given at construction) bounds reads, writes
// and position setters; the size bounds the counts of bits left, the Exp-Golomb readers and every scan.
// Nothing is ever read or written at or past the limit: bits that a field would take from there read as 0
// and bits that a write would put there are dropped. No operation reports an error; callers look at
// GetBitsLeft/GetBytesLeft or the position to detect truncated input.

#include <cstdint>
#include <cstring>

class BitStream {
public:
    BitStream(uint8_t* data, int32_t size, int32_t capacity = 0)
        : mData(data), mSize(size < 0 ? 0 : size), mLimit(capacity > mSize ? capacity : mSize)
    {
    }
    BitStream(const uint8_t* data, int32_t size, int32_t capacity = 0)
        : BitStream(const_cast<uint8_t*>(data), size, capacity)   // read-only use: the writers are not called
    {
    }
    ~BitStream() {}

    // ---- Position ----
    int32_t GetBytePosition() const { return Pos(); }
    int32_t GetBitOffset() const { return Off(); }
    int32_t GetSize() const { return mSize; }
    int32_t GetLimit() const { return mLimit; }
    const uint8_t* GetData() const { return mData; }
    int32_t SetBytePosition(int32_t n)
    {
        const int32_t p = n < 0 ? 0 : n > mLimit ? mLimit : n;
        mBit = int64_t(p) * 8;
        return p;
    }
    void SetBitOffset(int32_t n) { mBit = (mBit & ~int64_t(7)) | (n & 7); }
    void SkipBytes(int32_t n)
    {
        int64_t p = int64_t(Pos()) + n;
        SetPos(p < 0 ? 0 : p > mLimit ? mLimit : p);
    }
    void SkipByte() { mBit += 8; }
    void SkipBits(uint32_t n) { Advance(n & 0xFF); }
    int32_t GetBitsLeft() const { return int32_t(int64_t(mSize) * 8 - mBit); }
    int32_t GetBytesLeft() const { return GetBitsLeft() / 8; }
    int32_t AlignToByte(bool clearRest);
    int32_t AlignTo(int32_t multiple, bool zeroFill);

    // ---- Readers ----
    uint32_t ReadBit()
    {
        if (Pos() >= mLimit)
            return 0;
        uint32_t bit = (mData[Pos()] >> (7 - Off())) & 1;
        Advance(1);
        return bit;
    }
    uint32_t ReadBits(uint32_t n)
    {
        n &= 0xFF;
        // While eight bytes remain below the limit one unaligned load covers any field; only the last few
        // bytes take the bounded path. The width is tested inside the wide path: tested together with the
        // position, both ways were folded into one slower loop.
        if (uint64_t(mBit) < mWideEnd) [[likely]] {
            const uint32_t take = n <= 32 ? n : 0;   // 0 or more than 32 bits read as 0 and do not move
            const uint32_t v = PeekWide(take);
            mBit += take;
            return v;
        }
        if (Pos() >= mLimit || n == 0 || n > 32)
            return 0;
        const uint32_t v = PeekNarrow(n);
        Advance(n);
        return v;
    }
    uint32_t PeekBits(uint32_t n) const
    {
        n &= 0xFF;
        if (uint64_t(mBit) < mWideEnd) [[likely]]
            return PeekWide(n <= 32 ? n : 0);
        if (Pos() >= mLimit || n == 0 || n > 32)
            return 0;
        return PeekNarrow(n);
    }
    uint64_t PeekBits64(uint32_t n) const
    {
        n &= 0xFF;
        if (Pos() >= mLimit || n == 0 || n > 64)
            return 0;
        uint64_t word = Load64(Pos()) << Off();
        if (Off() && n + Off() > 64)
            word |= uint64_t(Load8(int64_t(Pos()) + 8)) >> (8 - Off());
        return word >> (64 - n);
    }
    uint8_t ReadUInt8() { return uint8_t(ReadField(8)); }
    uint16_t ReadUInt16() { return uint16_t(ReadField(16)); }
    uint32_t ReadUInt24() { return ReadField(24); }
    uint32_t ReadUInt32() { return ReadField(32); }
    uint64_t ReadUInt64()
    {
        uint64_t high = ReadUInt32();
        return (high << 32) | ReadUInt32();
    }
    float ReadFloat32()
    {
        uint32_t bits = ReadUInt32();
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    double ReadFloat64()
    {
        uint64_t bits = ReadUInt64();
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    int32_t ReadBytes(void* destination, int32_t n);
    uint32_t ReadExpGolomb();
    int32_t ReadSignedExpGolomb();

    // ---- Writers ----
    void WriteBit(uint32_t bit);
    int32_t WriteBits(uint32_t n, uint32_t value);
    int32_t WriteZeroBits(uint32_t n) { return WriteBits(n, 0); }
    void WriteUInt8(uint8_t value);
    void WriteUInt16(uint16_t value) { WriteField(16, value); }
    void WriteUInt24(uint32_t value) { WriteField(24, value & 0xFFFFFF); }
    void WriteUInt32(uint32_t value) { WriteField(32, value); }
    void WriteUInt64(uint64_t value)
    {
        WriteUInt32(uint32_t(value >> 32));
        WriteUInt32(uint32_t(value));
    }
    void WriteFloat32(float value)
    {
        uint32_t bits;
        std::memcpy(&bits, &value, 4);
        WriteUInt32(bits);
    }
    void WriteFloat64(double value)
    {
        uint64_t bits;
        std::memcpy(&bits, &value, 8);
        WriteUInt64(bits);
    }
    void WriteZeroByte() { WriteUInt8(0); }
    void WriteBytes(const void* source, int32_t n);
    void WriteZeroBytes(int32_t n);
    void WriteExpGolomb(uint32_t v);
    void WriteSignedExpGolomb(int32_t v);

    // ---- Pattern scans (byte-aligned; see the class comment for the bounds) ----
    bool FindByte(uint8_t byte, int32_t end);
    bool FindUInt16(uint8_t first, uint8_t second, int32_t end);
    bool FindMaskedUInt16(uint16_t value, int32_t end, uint16_t mask);
    bool FindBytes3(uint8_t byte0, uint8_t byte1, uint8_t byte2, int32_t end);
    bool FindUInt24(uint32_t value, int32_t end);
    bool FindUInt32(uint32_t value, int32_t end, uint32_t secondValue = 0);
    bool FindMaskedUInt32(uint32_t value, int32_t end, uint32_t mask);
    bool FindStartCode(int32_t end);
    bool FindStartCodeWithZero(int32_t end);
    bool FindUInt24Backward(uint32_t value, int32_t start);
    bool FindUInt32Backward(uint32_t value, int32_t start);

private:
    int32_t Pos() const { return int32_t(mBit >> 3); }
    int32_t Off() const { return int32_t(mBit & 7); }
    // Moves to byte p, keeping the bit offset.
    void SetPos(int64_t p) { mBit = p * 8 + (mBit & 7); }
    void Advance(uint32_t bits) { mBit += bits; }
    // The next n (1..32) bits; the position is below the limit.
    uint32_t PeekValid(uint32_t n) const
    {
        if (uint64_t(mBit) < mWideEnd)
            return PeekWide(n);
        return PeekNarrow(n);
    }
    // Eight bytes from the position lie below the limit: one unaligned load covers offset + 32 bits. n is
    // 0..32; the split shift keeps n = 0 defined (it gives 0).
    uint32_t PeekWide(uint32_t n) const
    {
        uint64_t word;
        std::memcpy(&word, mData + (mBit >> 3), 8);
        return uint32_t(((__builtin_bswap64(word) << (mBit & 7)) >> 1) >> (63 - n));
    }
    // Near the limit: bytes at or past it read as 0.
    uint32_t PeekNarrow(uint32_t n) const
    {
        uint32_t word = Load32(Pos()) << Off();
        if (n + Off() > 32)
            word |= uint32_t(Load8(int64_t(Pos()) + 4)) >> (8 - Off());
        return word >> (32 - n);
    }
    uint8_t Load8(int64_t p) const { return p >= 0 && p < mLimit ? mData[p] : 0; }
    // Big-endian word at p; bytes at or past the limit read as 0.
    uint32_t Load32(int64_t p) const
    {
        if (p >= 0 && p + 4 <= mLimit)
            return uint32_t(mData[p]) << 24 | uint32_t(mData[p + 1]) << 16 | uint32_t(mData[p + 2]) << 8 | mData[p + 3];
        return uint32_t(Load8(p)) << 24 | uint32_t(Load8(p + 1)) << 16 | uint32_t(Load8(p + 2)) << 8 | Load8(p + 3);
    }
    uint64_t Load64(int64_t p) const { return uint64_t(Load32(p)) << 32 | Load32(p + 4); }
    uint32_t ReadField(uint32_t bits)
    {
        if (Pos() >= mLimit)
            return 0;
        uint32_t v = PeekValid(bits);
        mBit += bits & ~7u;
        return v;
    }
    void WriteField(uint32_t bits, uint32_t value);
    // Merges the low n (1..32) bits of value at the current bit position without moving it; bytes at or
    // past the limit are left alone.
    void Merge(uint32_t n, uint32_t value);

    uint8_t* mData;
    int32_t mSize;
    int32_t mLimit;
    int64_t mBit = 0;   // position in bits: byte position * 8 + bit offset
    // Below this bit position the eight bytes from the current byte lie below the limit.
    uint64_t mWideEnd = mLimit > 7 ? uint64_t(mLimit - 7) * 8 : 0;
    [[maybe_unused]] uint8_t mFlag = 0;   // kept for callers that tag a stream; nothing here reads it
};
