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
    int32_t GetBytePosition() const { return mPosition; }
    int32_t GetBitOffset() const { return mBitOffset; }
    int32_t GetSize() const { return mSize; }
    int32_t GetLimit() const { return mLimit; }
    const uint8_t* GetData() const { return mData; }
    int32_t SetBytePosition(int32_t n)
    {
        mPosition = n < 0 ? 0 : n > mLimit ? mLimit : n;
        mBitOffset = 0;
        return mPosition;
    }
    void SetBitOffset(int32_t n) { mBitOffset = n & 7; }
    void SkipBytes(int32_t n)
    {
        int64_t p = int64_t(mPosition) + n;
        mPosition = int32_t(p < 0 ? 0 : p > mLimit ? mLimit : p);
    }
    void SkipByte() { mPosition++; }
    void SkipBits(uint32_t n) { Advance(n & 0xFF); }
    int32_t GetBitsLeft() const { return int32_t((int64_t(mSize) - mPosition) * 8 - mBitOffset); }
    int32_t GetBytesLeft() const { return GetBitsLeft() / 8; }
    int32_t AlignToByte(bool clearRest);
    int32_t AlignTo(int32_t multiple, bool zeroFill);

    // ---- Readers ----
    uint32_t ReadBit()
    {
        if (mPosition >= mLimit)
            return 0;
        uint32_t bit = (mData[mPosition] >> (7 - mBitOffset)) & 1;
        Advance(1);
        return bit;
    }
    uint32_t ReadBits(uint32_t n)
    {
        n &= 0xFF;
        if (mPosition >= mLimit || n == 0 || n > 32)
            return 0;
        const uint32_t v = PeekValid(n);
        Advance(n);
        return v;
    }
    uint32_t PeekBits(uint32_t n) const
    {
        n &= 0xFF;
        if (mPosition >= mLimit || n == 0 || n > 32)
            return 0;
        return PeekValid(n);
    }
    uint64_t PeekBits64(uint32_t n) const
    {
        n &= 0xFF;
        if (mPosition >= mLimit || n == 0 || n > 64)
            return 0;
        uint64_t word = Load64(mPosition) << mBitOffset;
        if (mBitOffset && n + mBitOffset > 64)
            word |= uint64_t(Load8(int64_t(mPosition) + 8)) >> (8 - mBitOffset);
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
    void Advance(uint32_t bits)
    {
        uint32_t total = uint32_t(mBitOffset) + bits;
        mPosition += int32_t(total >> 3);
        mBitOffset = int32_t(total & 7);
    }
    // The next n (1..32) bits; the position is below the limit.
    uint32_t PeekValid(uint32_t n) const
    {
        if (int64_t(mPosition) + 8 <= mLimit) {   // one unaligned load covers offset + 32 bits
            uint64_t word;
            std::memcpy(&word, mData + mPosition, 8);
            return uint32_t((__builtin_bswap64(word) << mBitOffset) >> (64 - n));
        }
        uint32_t word = Load32(mPosition) << mBitOffset;
        if (n + mBitOffset > 32)
            word |= uint32_t(Load8(int64_t(mPosition) + 4)) >> (8 - mBitOffset);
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
        if (mPosition >= mLimit)
            return 0;
        uint32_t v = PeekValid(bits);
        mPosition += int32_t(bits / 8);
        return v;
    }
    void WriteField(uint32_t bits, uint32_t value);
    // Merges the low n (1..32) bits of value at the current bit position without moving it; bytes at or
    // past the limit are left alone.
    void Merge(uint32_t n, uint32_t value);

    uint8_t* mData;
    int32_t mSize;
    int32_t mLimit;
    int32_t mPosition = 0;
    int32_t mBitOffset = 0;
    [[maybe_unused]] uint8_t mFlag = 0;   // kept for callers that tag a stream; nothing here reads it
};
