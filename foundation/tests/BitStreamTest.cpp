#include "foundation/BitStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Bit-by-bit reference: bit i of the buffer, MSB first; 0 past the end.
uint32_t RefBit(const std::vector<uint8_t>& b, uint64_t bit)
{
    return bit / 8 < b.size() ? (b[bit / 8] >> (7 - bit % 8)) & 1 : 0;
}

uint64_t RefRead(const std::vector<uint8_t>& b, uint64_t bit, unsigned n)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++)
        v = v << 1 | RefBit(b, bit + i);
    return v;
}

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

// A buffer whose last byte is the last byte of a page followed by an inaccessible page: any access past it
// faults.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size)
    {
        mPage = size_t(sysconf(_SC_PAGESIZE));
        mBase = static_cast<uint8_t*>(mmap(nullptr, 2 * mPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(mBase + mPage, mPage, PROT_NONE);
        mData = mBase + mPage - size;
        for (size_t i = 0; i < size; i++)
            mData[i] = uint8_t(0xA0 + i);
    }
    ~GuardedBuffer() { munmap(mBase, 2 * mPage); }
    uint8_t* Data() { return mData; }

private:
    size_t mPage;
    uint8_t* mBase;
    uint8_t* mData;
};

}   // namespace

TEST(BitStreamTest, ReadsOfEveryWidthAtEveryOffsetMatchReference)
{
    const auto bytes = RandomBytes(64, 1);
    for (unsigned offset = 0; offset < 8; offset++) {
        for (unsigned n = 1; n <= 32; n++) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " bits " << n);
            BitStream s(bytes.data(), int32_t(bytes.size()));
            s.SkipBytes(3);
            s.SetBitOffset(int32_t(offset));
            const uint64_t start = 3 * 8 + offset;
            EXPECT_EQ(s.PeekBits(n), RefRead(bytes, start, n));
            EXPECT_EQ(s.ReadBits(n), RefRead(bytes, start, n));
            EXPECT_EQ(int64_t(s.GetBytePosition()) * 8 + s.GetBitOffset(), int64_t(start + n));
            // The next read continues exactly where this one stopped.
            EXPECT_EQ(s.ReadBits(7), RefRead(bytes, start + n, 7));
        }
        for (unsigned n = 1; n <= 64; n++) {
            BitStream s(bytes.data(), int32_t(bytes.size()));
            s.SkipBytes(5);
            s.SetBitOffset(int32_t(offset));
            EXPECT_EQ(s.PeekBits64(n), RefRead(bytes, 5 * 8 + offset, n)) << offset << " " << n;
            EXPECT_EQ(s.GetBytePosition(), 5);
        }
        // Whole-byte fields keep the bit offset and advance whole bytes.
        BitStream s(bytes.data(), int32_t(bytes.size()));
        s.SetBitOffset(int32_t(offset));
        EXPECT_EQ(s.ReadUInt8(), RefRead(bytes, offset, 8));
        EXPECT_EQ(s.ReadUInt16(), RefRead(bytes, 8 + offset, 16));
        EXPECT_EQ(s.ReadUInt24(), RefRead(bytes, 24 + offset, 24));
        EXPECT_EQ(s.ReadUInt32(), RefRead(bytes, 48 + offset, 32));
        EXPECT_EQ(s.ReadUInt64(), RefRead(bytes, 80 + offset, 64));
        EXPECT_EQ(s.GetBytePosition(), 18);
        EXPECT_EQ(s.GetBitOffset(), int32_t(offset));
    }
}

TEST(BitStreamTest, DocumentedReadExamples)
{
    const uint8_t bytes[] = {0xA5, 0x0F};
    BitStream s(bytes, 2);
    EXPECT_EQ(s.ReadBits(4), 0xAu);
    EXPECT_EQ(s.ReadBits(8), 0x50u);
    EXPECT_EQ(s.GetBytePosition(), 1);
    EXPECT_EQ(s.GetBitOffset(), 4);
    EXPECT_EQ(s.ReadBits(4), 0xFu);
    EXPECT_EQ(s.ReadBits(4), 0u);   // at the limit: 0, unchanged
    EXPECT_EQ(s.GetBytePosition(), 2);

    const uint8_t floats[] = {0x3F, 0x80, 0x00, 0x00, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18};
    BitStream f(floats, sizeof floats);
    EXPECT_EQ(f.ReadFloat32(), 1.0f);
    EXPECT_DOUBLE_EQ(f.ReadFloat64(), 3.141592653589793);
}

TEST(BitStreamTest, WritesOfEveryWidthAtEveryOffsetTouchOnlyTheirBits)
{
    std::mt19937 rng(7);
    for (unsigned offset = 0; offset < 8; offset++) {
        for (unsigned n = 1; n <= 32; n++) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " bits " << n);
            auto buffer = RandomBytes(16, offset * 100 + n);
            const auto before = buffer;
            const uint32_t value = uint32_t(rng());
            BitStream s(buffer.data(), int32_t(buffer.size()));
            s.SkipBytes(2);
            s.SetBitOffset(int32_t(offset));
            const uint64_t start = 16 + offset;
            s.WriteBits(n, value);
            EXPECT_EQ(int64_t(s.GetBytePosition()) * 8 + s.GetBitOffset(), int64_t(start + n));
            const uint64_t mask = n == 32 ? 0xFFFFFFFFull : (1ull << n) - 1;
            EXPECT_EQ(RefRead(buffer, start, n), value & mask);
            for (uint64_t bit = 0; bit < buffer.size() * 8; bit++) {
                if (bit < start || bit >= start + n) {
                    ASSERT_EQ(RefBit(buffer, bit), RefBit(before, bit)) << "bit " << bit;
                }
            }
        }
    }
}

TEST(BitStreamTest, WholeByteWritersAtAnOffset)
{
    for (unsigned offset = 0; offset < 8; offset++) {
        SCOPED_TRACE(offset);
        std::vector<uint8_t> buffer(24, 0x5A);
        const auto before = buffer;
        BitStream s(buffer.data(), int32_t(buffer.size()));
        s.SetBitOffset(int32_t(offset));
        s.WriteUInt8(0x81);
        s.WriteUInt16(0x1234);
        s.WriteUInt24(0xABCDEF);
        s.WriteUInt32(0xDEADBEEF);
        s.WriteUInt64(0x0123456789ABCDEFull);
        const uint8_t raw[] = {0xC3, 0x3C};
        s.WriteBytes(raw, 2);
        s.WriteZeroBytes(2);
        EXPECT_EQ(s.GetBytePosition(), 22);
        EXPECT_EQ(s.GetBitOffset(), int32_t(offset));
        BitStream r(buffer.data(), int32_t(buffer.size()));
        r.SetBitOffset(int32_t(offset));
        EXPECT_EQ(r.ReadUInt8(), 0x81);
        EXPECT_EQ(r.ReadUInt16(), 0x1234);
        EXPECT_EQ(r.ReadUInt24(), 0xABCDEFu);
        EXPECT_EQ(r.ReadUInt32(), 0xDEADBEEFu);
        EXPECT_EQ(r.ReadUInt64(), 0x0123456789ABCDEFull);
        uint8_t back[2];
        EXPECT_EQ(r.ReadBytes(back, 2), 2);
        EXPECT_EQ(back[0], 0xC3);
        EXPECT_EQ(back[1], 0x3C);
        EXPECT_EQ(r.ReadUInt16(), 0);
        // The bits before the offset and after the last field are untouched.
        EXPECT_EQ(RefRead(buffer, 0, offset), RefRead(before, 0, offset));
        EXPECT_EQ(RefRead(buffer, 22 * 8 + offset, 16 - offset), RefRead(before, 22 * 8 + offset, 16 - offset));
    }
}

TEST(BitStreamTest, ExpGolombCodes)
{
    struct Case {
        const char* bits;
        uint32_t unsignedValue;
        int32_t signedValue;
    };
    const Case cases[] = {{"1", 0, 0}, {"010", 1, 1}, {"011", 2, -1}, {"00100", 3, 2}, {"00111", 6, -3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        uint8_t byte[2] = {0, 0};
        for (int i = 0; c.bits[i]; i++)
            if (c.bits[i] == '1')
                byte[i / 8] |= uint8_t(0x80 >> (i % 8));
        BitStream u(byte, 2);
        EXPECT_EQ(u.ReadExpGolomb(), c.unsignedValue);
        EXPECT_EQ(u.GetBitOffset(), int32_t(std::strlen(c.bits)));
        BitStream s(byte, 2);
        EXPECT_EQ(s.ReadSignedExpGolomb(), c.signedValue);
    }

    // Round trips, including codes written in two pieces (v + 1 of 17 bits or more) and the 65-bit code.
    const uint32_t values[] = {0, 1, 2, 254, 255, 65534, 65535, 65536, 1000000, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
    std::vector<uint8_t> buffer(128, 0xFF);
    BitStream w(buffer.data(), int32_t(buffer.size()));
    w.SetBitOffset(3);
    for (uint32_t v : values)
        w.WriteExpGolomb(v);
    const int32_t signedValues[] = {0, 1, -1, 100, -100, 0x7FFFFFFF, -0x7FFFFFFF};
    for (int32_t v : signedValues)
        w.WriteSignedExpGolomb(v);
    BitStream r(buffer.data(), int32_t(buffer.size()));
    r.SetBitOffset(3);
    for (uint32_t v : values)
        EXPECT_EQ(r.ReadExpGolomb(), v);
    for (int32_t v : signedValues)
        EXPECT_EQ(r.ReadSignedExpGolomb(), v);
    EXPECT_EQ(r.GetBytePosition(), w.GetBytePosition());
    EXPECT_EQ(r.GetBitOffset(), w.GetBitOffset());

    std::vector<uint8_t> one(2, 0);
    BitStream z(one.data(), 2);
    z.WriteExpGolomb(0);
    EXPECT_EQ(z.GetBitOffset(), 1);
    EXPECT_EQ(one[0], 0x80);
    std::vector<uint8_t> big(16, 0);
    BitStream m(big.data(), 16);
    m.WriteExpGolomb(0xFFFFFFFF);
    EXPECT_EQ(m.GetBytePosition() * 8 + m.GetBitOffset(), 65);
}

TEST(BitStreamTest, ExpGolombUsesTheSizeWhileReadsUseTheLimit)
{
    std::vector<uint8_t> buffer = {0x00, 0x80};   // capacity size + 1: byte 1 is readable, not data
    BitStream s(buffer.data(), 1, 2);
    s.SetBytePosition(1);
    EXPECT_EQ(s.GetBytePosition(), 1);
    EXPECT_EQ(s.ReadExpGolomb(), 0u);
    EXPECT_EQ(s.GetBitOffset(), 0);
    EXPECT_EQ(s.ReadBits(1), 1u);
    EXPECT_EQ(s.GetBitsLeft(), -1);
    EXPECT_EQ(s.GetBytesLeft(), 0);
}

TEST(BitStreamTest, PositionSettersClamp)
{
    std::vector<uint8_t> buffer(10, 0);
    BitStream s(buffer.data(), 10);
    s.SetBitOffset(3);
    EXPECT_EQ(s.SetBytePosition(-5), 0);
    EXPECT_EQ(s.GetBitOffset(), 0);
    s.SetBitOffset(11);
    EXPECT_EQ(s.GetBitOffset(), 3);
    EXPECT_EQ(s.SetBytePosition(20), 10);
    EXPECT_EQ(s.GetBitOffset(), 0);
    s.SetBytePosition(4);
    s.SetBitOffset(5);
    s.SkipBytes(3);
    EXPECT_EQ(s.GetBytePosition(), 7);
    EXPECT_EQ(s.GetBitOffset(), 5);
    s.SkipBytes(-100);
    EXPECT_EQ(s.GetBytePosition(), 0);
    s.SkipBytes(INT32_MAX);
    EXPECT_EQ(s.GetBytePosition(), 10);
    s.SetBytePosition(1);
    s.SkipBits(0x10B);   // only the low 8 bits count: 11 bits
    EXPECT_EQ(s.GetBytePosition(), 2);
    EXPECT_EQ(s.GetBitOffset(), 3);
    EXPECT_EQ(s.GetBitsLeft(), 8 * 8 - 3);
    EXPECT_EQ(s.GetBytesLeft(), 7);
}

TEST(BitStreamTest, Alignment)
{
    std::vector<uint8_t> buffer(16, 0xFF);
    BitStream s(buffer.data(), 16);
    s.SkipBits(3);
    EXPECT_EQ(s.AlignToByte(true), 1);
    EXPECT_EQ(buffer[0], 0xE0);   // the top three bits kept, the rest cleared
    EXPECT_EQ(s.AlignToByte(true), 1);   // already aligned: nothing happens
    s.SkipBits(1);
    EXPECT_EQ(s.AlignToByte(false), 2);
    EXPECT_EQ(buffer[1], 0xFF);

    EXPECT_EQ(s.AlignTo(4, true), 4);
    EXPECT_EQ(s.GetBytePosition(), 4);
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(buffer[3], 0);
    EXPECT_EQ(buffer[4], 0xFF);
    s.SkipBytes(1);
    EXPECT_EQ(s.AlignTo(8, false), 8);
    EXPECT_EQ(s.GetBytePosition(), 8);
    EXPECT_EQ(buffer[5], 0xFF);

    // A zero-filling alignment whose target lies past the limit fills up to the limit and ends.
    BitStream t(buffer.data(), 10);
    t.SetBytePosition(9);
    EXPECT_EQ(t.AlignTo(16, true), 16);
    EXPECT_EQ(t.GetBytePosition(), 10);
    EXPECT_EQ(buffer[9], 0);
    EXPECT_EQ(buffer[10], 0xFF);
    EXPECT_EQ(t.AlignTo(0, false), 10);   // no division by zero
}

TEST(BitStreamTest, CopiesAtTheLimit)
{
    std::vector<uint8_t> buffer = {1, 2, 3, 4, 5, 6};
    uint8_t out[8] = {};
    BitStream s(buffer.data(), 6);
    s.SetBytePosition(2);
    EXPECT_EQ(s.ReadBytes(out, 5), 0);   // position + n = limit + 1: nothing
    EXPECT_EQ(s.GetBytePosition(), 2);
    EXPECT_EQ(s.ReadBytes(out, 4), 4);   // exactly to the limit
    EXPECT_EQ(out[3], 6);
    EXPECT_EQ(s.ReadBytes(out, -1), 0);

    const uint8_t in[5] = {9, 9, 9, 9, 9};
    BitStream w(buffer.data(), 6);
    w.SetBytePosition(2);
    w.WriteBytes(in, 5);
    EXPECT_EQ(buffer[2], 3);   // nothing written at all
    EXPECT_EQ(w.GetBytePosition(), 2);
    w.WriteBytes(in, 4);
    EXPECT_EQ(buffer[5], 9);
    EXPECT_EQ(w.GetBytePosition(), 6);
    w.WriteUInt8(1);   // at the limit: nothing
    EXPECT_EQ(w.GetBytePosition(), 6);
}

TEST(BitStreamTest, NothingPastTheLimitIsEverTouched)
{
    for (int size = 1; size <= 9; size++) {
        SCOPED_TRACE(size);
        GuardedBuffer guarded{size_t(size)};
        uint8_t* data = guarded.Data();
        for (int pos = 0; pos < size; pos++) {
            for (int offset = 0; offset < 8; offset++) {
                BitStream s(data, size);
                s.SetBytePosition(pos);
                s.SetBitOffset(offset);
                (void)s.PeekBits(32);
                (void)s.PeekBits64(64);
                (void)s.ReadUInt32();
                (void)s.ReadUInt64();
                s.SetBytePosition(pos);
                s.SetBitOffset(offset);
                (void)s.ReadExpGolomb();
                uint8_t out[9];
                s.SetBytePosition(pos);
                s.SetBitOffset(offset);
                (void)s.ReadBytes(out, size - pos);
                // Writes near the end: bits that would land past the limit are dropped.
                s.SetBytePosition(pos);
                s.SetBitOffset(offset);
                s.WriteBits(32, 0xFFFFFFFF);
                s.SetBytePosition(pos);
                s.SetBitOffset(offset);
                s.WriteUInt32(0x12345678);
                s.SetBytePosition(pos);
                s.SetBitOffset(offset);
                s.WriteUInt8(0x77);
                s.SetBytePosition(pos);
                s.SetBitOffset(offset);
                s.WriteBytes(out, size - pos);
                s.SetBytePosition(pos);
                s.SetBitOffset(offset);
                s.WriteZeroBytes(size - pos);
                s.SetBytePosition(pos);
                s.SetBitOffset(offset);
                s.WriteExpGolomb(0xFFFFFFFF);
                s.SetBytePosition(size);
                s.WriteBits(4, 0xF);   // at the limit: position + 0 does not exceed it, but nothing fits
                s.SetBitOffset(offset);
                s.AlignToByte(true);
            }
        }
        // The bits of a field read across the limit read as 0.
        BitStream s(data, size);
        s.SetBytePosition(size - 1);
        EXPECT_EQ(s.PeekBits(16) & 0xFF, 0u);
    }
    SUCCEED();   // reaching here without a fault is the point; the guard page turns any overrun into a crash
}

// Long runs of reads of random widths (0 to 40 bits) from every start bit, compared with a model of the
// rules: a read at or past the limit, or of 0 or more than 32 bits, gives 0 and does not move; any other
// read gives its bits, those past the limit as 0. The buffer ends at a guard page, so the reads that switch
// from the wide loads to the bounded ones near the end must not touch a byte past it.
TEST(BitStreamTest, RandomWidthReadsAcrossTheLimitMatchAModel)
{
    constexpr int kSize = 40;
    GuardedBuffer guarded{kSize};
    const std::vector<uint8_t> bytes(guarded.Data(), guarded.Data() + kSize);
    std::mt19937 rng(7);
    for (uint64_t startBit = 0; startBit < kSize * 8; startBit++) {
        BitStream s(guarded.Data(), kSize);
        s.SetBytePosition(int32_t(startBit / 8));
        s.SetBitOffset(int32_t(startBit % 8));
        uint64_t bit = startBit;
        for (int i = 0; i < 40; i++) {
            const unsigned n = rng() % 41;
            const bool peek = rng() % 4 == 0;
            const bool moves = bit / 8 < kSize && n >= 1 && n <= 32;
            const uint64_t expected = moves ? RefRead(bytes, bit, n) : 0;
            ASSERT_EQ(peek ? s.PeekBits(n) : s.ReadBits(n), expected) << "start " << startBit << " read " << i;
            if (moves && !peek)
                bit += n;
            ASSERT_EQ(int64_t(s.GetBytePosition()) * 8 + s.GetBitOffset(), int64_t(bit));
            ASSERT_EQ(s.GetBitsLeft(), int32_t(int64_t(kSize) * 8 - int64_t(bit)));
        }
    }
}

TEST(BitStreamTest, ReadPastTheLimitLeavesLaterReadsAtZero)
{
    const uint8_t bytes[] = {0xFF, 0xFF};
    BitStream s(bytes, 2);
    s.SetBytePosition(1);
    EXPECT_EQ(s.ReadBits(12), 0xFF0u);   // starts before the limit, so it completes
    EXPECT_EQ(s.GetBytePosition(), 2);
    EXPECT_EQ(s.GetBitOffset(), 4);
    EXPECT_EQ(s.ReadBit(), 0u);
    EXPECT_EQ(s.ReadUInt8(), 0u);
    EXPECT_EQ(s.GetBytePosition(), 2);
    EXPECT_LT(s.GetBitsLeft(), 0);
}

TEST(BitStreamTest, ForwardScans)
{
    const uint8_t data[] = {0x10, 0x47, 0x11, 0x47, 0x1F, 0xFF, 0xF1, 0x00, 0x00, 0x01, 0xB3, 0x0B, 0x77};
    const int32_t size = sizeof data;
    struct Case {
        const char* name;
        bool (*scan)(BitStream&);
        bool found;
        int32_t position;
    };
    const Case cases[] = {
        {"byte", [](BitStream& s) { return s.FindByte(0x47, 100); }, true, 1},
        {"byte bounded by end", [](BitStream& s) { return s.FindByte(0x77, 12); }, false, 12},
        {"byte at the last position", [](BitStream& s) { return s.FindByte(0x77, 100); }, true, 12},
        {"two bytes", [](BitStream& s) { return s.FindUInt16(0x47, 0x1F, 100); }, true, 3},
        {"masked 16 (sync word)", [](BitStream& s) { return s.FindMaskedUInt16(0xFFF0, 100, 0xFFF0); }, true, 5},
        {"three bytes", [](BitStream& s) { return s.FindBytes3(0x00, 0x01, 0xB3, 100); }, true, 8},
        {"24 bits", [](BitStream& s) { return s.FindUInt24(0x0001B3, 100); }, true, 8},
        {"24 bits absent", [](BitStream& s) { return s.FindUInt24(0x123456, 100); }, false, 11},
        {"32 bits", [](BitStream& s) { return s.FindUInt32(0x000001B3, 100); }, true, 7},
        {"32 bits second value", [](BitStream& s) { return s.FindUInt32(0xDEADBEEF, 100, 0x01B30B77); }, true, 9},
        {"32 bits second value 0 ignored", [](BitStream& s) { return s.FindUInt32(0xDEADBEEF, 100, 0); }, false, 10},
        {"masked 32", [](BitStream& s) { return s.FindMaskedUInt32(0x01B30BFF, 100, 0xFFFFFF00); }, true, 9},
        {"start code", [](BitStream& s) { return s.FindStartCode(100); }, true, 7},
        {"start code with zero", [](BitStream& s) { return s.FindStartCodeWithZero(100); }, true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BitStream s(data, size);
        s.SkipBits(3);   // scans start by clearing the bit offset
        EXPECT_EQ(c.scan(s), c.found);
        EXPECT_EQ(s.GetBytePosition(), c.position);
        EXPECT_EQ(s.GetBitOffset(), 0);
    }
}

TEST(BitStreamTest, MaskedScanNeedsFourBytes)
{
    const uint8_t data[] = {0x0B, 0x77, 0x00, 0x00, 0x00};
    BitStream s(data, 5);
    s.SetBytePosition(2);
    s.SetBitOffset(5);
    EXPECT_FALSE(s.FindUInt32(0, 100));
    EXPECT_FALSE(s.FindMaskedUInt32(0, 100, 0));
    EXPECT_EQ(s.GetBytePosition(), 2);   // the early return changes nothing
    EXPECT_EQ(s.GetBitOffset(), 5);
    s.SetBytePosition(0);
    EXPECT_TRUE(s.FindMaskedUInt32(0x0B770000, 100, 0xFFFF0000));
    EXPECT_EQ(s.GetBytePosition(), 0);
}

TEST(BitStreamTest, StartCodeSearch)
{
    const uint8_t four[] = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88};
    BitStream a(four, sizeof four);
    EXPECT_TRUE(a.FindStartCode(100));
    EXPECT_EQ(a.GetBytePosition(), 1);
    BitStream b(four, sizeof four);
    EXPECT_TRUE(b.FindStartCodeWithZero(100));
    EXPECT_EQ(b.GetBytePosition(), 0);

    // A start code in the last three bytes of the data is not found.
    const uint8_t tail[] = {0x55, 0x55, 0x55, 0x00, 0x00, 0x01};
    BitStream c(tail, sizeof tail);
    EXPECT_FALSE(c.FindStartCode(100));

    // Against a plain search on random data with planted codes.
    auto data = RandomBytes(4096, 3);
    for (size_t i = 100; i + 3 < data.size(); i += 397) {
        data[i] = 0;
        data[i + 1] = 0;
        data[i + 2] = 1;
    }
    BitStream s(data.data(), int32_t(data.size()));
    int32_t from = 0;
    while (true) {
        int32_t expected = -1;
        for (int32_t p = from; p < int32_t(data.size()) - 3; p++)
            if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) {
                expected = p;
                break;
            }
        s.SetBytePosition(from);
        const bool found = s.FindStartCode(INT32_MAX);
        ASSERT_EQ(found, expected >= 0);
        if (!found)
            break;
        ASSERT_EQ(s.GetBytePosition(), expected);
        from = expected + 1;
    }
}

// Where a search stops, found or not, against the plain step rule: the step at p moves on by 1 when the
// byte at p + 2 is 0 and by 3 otherwise. The data mixes densities of 00 and 01 bytes, from none to all, and
// runs across several blocks of the search's fast path, from every start and with ends in and past the data.
TEST(BitStreamTest, StartCodeSearchStopsWhereTheStepsStop)
{
    auto steps = [](const std::vector<uint8_t>& d, int32_t from, int32_t end, int32_t* at) {
        const int32_t bound = std::min(int32_t(d.size()) - 3, end);
        int32_t p = from;
        while (p < bound) {
            if (d[p + 2] == 0) {
                p += 1;
            } else if (d[p + 2] == 1 && d[p] == 0 && d[p + 1] == 0) {
                *at = p;
                return true;
            } else {
                p += 3;
            }
        }
        *at = p;
        return false;
    };
    // One code in bytes that hold no zero, at every offset from the start and with the end just before,
    // on and after it: it is found only when it starts before the end.
    for (int32_t at = 0; at < 200; at++) {
        std::vector<uint8_t> d(260, 0x5A);
        d[size_t(at)] = 0;
        d[size_t(at) + 1] = 0;
        d[size_t(at) + 2] = 1;
        for (const int32_t end : {at - 1, at, at + 1}) {
            for (const int32_t from : {0, 1, 2}) {
                BitStream s(d.data(), int32_t(d.size()));
                s.SetBytePosition(from);
                int32_t expected = 0;
                const bool expectFound = steps(d, from, end, &expected);
                ASSERT_EQ(expectFound, from <= at && at < end);
                ASSERT_EQ(s.FindStartCode(end), expectFound) << "code at " << at << " from " << from << " end " << end;
                ASSERT_EQ(s.GetBytePosition(), expected) << "code at " << at << " from " << from << " end " << end;
            }
        }
    }
    struct Density {
        const char* name;
        int zeros, ones;   // per 100 bytes
    };
    const Density densities[] = {{"no zeros", 0, 0},      {"rare zeros", 2, 1},   {"compressed", 5, 3},
                                 {"zero pairs", 30, 15},  {"mostly zero", 85, 10}, {"all zero", 100, 0},
                                 {"zeros and ones", 50, 50}};
    std::mt19937 rng(7);
    for (const Density& density : densities) {
        SCOPED_TRACE(density.name);
        for (int round = 0; round < 40; round++) {
            std::vector<uint8_t> d(size_t(rng() % 700));
            for (auto& b : d) {
                const int roll = int(rng() % 100);
                b = roll < density.zeros ? 0 : roll < density.zeros + density.ones ? 1 : uint8_t(2 + rng() % 254);
            }
            const int32_t size = int32_t(d.size());
            for (int32_t from = 0; from <= size; from += 1 + int32_t(rng() % 5)) {
                for (const int32_t end : {INT32_MAX, size - 4, int32_t(rng() % (size + 1)), from + 63, from + 64}) {
                    BitStream s(d.data(), size);
                    s.SetBytePosition(from);
                    s.SetBitOffset(int32_t(rng() % 8));
                    int32_t expected = 0;
                    const bool expectFound = steps(d, from, end, &expected);
                    ASSERT_EQ(s.FindStartCode(end), expectFound) << "size " << size << " from " << from << " end " << end;
                    ASSERT_EQ(s.GetBytePosition(), expected) << "size " << size << " from " << from << " end " << end;
                    ASSERT_EQ(s.GetBitOffset(), 0);
                }
            }
        }
    }
}

TEST(BitStreamTest, BackwardScansStayInsideTheData)
{
    const uint8_t data[] = {0x0B, 0x77, 0x10, 0x00, 0x00, 0x01, 0xBA, 0x00, 0x00};
    BitStream s(data, sizeof data);
    s.SetBytePosition(9);   // windows from here would reach past the data: they are not tested
    EXPECT_TRUE(s.FindUInt24Backward(0x000001, 0));
    EXPECT_EQ(s.GetBytePosition(), 3);
    s.SetBytePosition(9);
    EXPECT_TRUE(s.FindUInt32Backward(0x000001BA, 0));
    EXPECT_EQ(s.GetBytePosition(), 3);
    s.SetBytePosition(8);
    EXPECT_FALSE(s.FindUInt32Backward(0x0B771000, 1));   // lies below the start
    EXPECT_EQ(s.GetBytePosition(), 1);
    s.SetBytePosition(8);
    EXPECT_TRUE(s.FindUInt32Backward(0x0B771000, -4));
    EXPECT_EQ(s.GetBytePosition(), 0);
    s.SetBytePosition(5);
    EXPECT_FALSE(s.FindUInt24Backward(0xABCDEF, -3));
    EXPECT_EQ(s.GetBytePosition(), 0);

    // Tiny data: nothing to test, nothing read.
    GuardedBuffer guarded(2);
    BitStream t(guarded.Data(), 2);
    t.SetBytePosition(2);
    EXPECT_FALSE(t.FindUInt32Backward(0, 0));
    EXPECT_FALSE(t.FindUInt24Backward(0, 0));
}
