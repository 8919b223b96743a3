/*
 * Feeds short, hand-built byte sequences to EBMLStream through a temporary file and compares
 * values, return codes and positions. A successful read mostly returns the bytes it consumed,
 * while a failure gives a negative code: -39 when data runs out, -50 for a bad argument and -208
 * for a missing length marker. Several tests chain reads on one stream, so each expectation relies
 * on the position the previous call left. The later tests look at the stream's window (base,
 * length and capacity), which must follow seeks, refills and large reads without changing the
 * bytes delivered.
 */
#include "parsers/matroska/EBMLStream.h"
#include "parsers/matroska/EBMLWalker.h"
#include "EBMLWriter.h"
#include "TempFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

using ebmltest::Bytes;
using ebmltest::TempFile;

namespace {

// Declaring file before stream matters: the descriptor exists by the time the constructor body
// calls Init, and Release runs in the destructor body while the file member is still alive.
struct OpenStream {
    explicit OpenStream(const Bytes& bytes) : file(bytes) { EXPECT_EQ(stream.Init(file.Fd()), 0); }
    ~OpenStream() { stream.Release(); }
    TempFile file;
    EBMLStream stream;
};

TEST(EBMLStreamTest, NewStreamHasItsWindowAndFileSize)
{
    OpenStream s(Bytes(100, 0x42));
    EXPECT_EQ(s.stream.capacity, 4096);
    EXPECT_EQ(s.stream.fileSize, 100);
    EXPECT_EQ(s.stream.length, 0);
    EXPECT_EQ(s.stream.Tell(), 0);
    EXPECT_EQ(s.stream.Remaining(), 100);
    // Resetting with -1 takes the file size down to 0 but keeps the allocated buffer.
    s.stream.Reset(-1);
    EXPECT_EQ(s.stream.fileSize, 0);
    EXPECT_NE(s.stream.buffer, nullptr);
}

TEST(EBMLStreamTest, VariableLengthIntegers)
{
    struct Case {
        const char* name;
        Bytes bytes;
        int maxLength;
        // A positive number is the count of bytes consumed, a negative one the error; value is
        // compared only on success.
        int expected;
        uint64_t value;
    };
    // The leading zero bits of the first byte give the length, and the marker bit is then removed:
    // 0x40 0x02 has its marker in the second bit, so it takes two bytes and yields 2. Unknown
    // sizes come back as plain all-ones values, 0x7F for one byte, and it is left to the caller to
    // recognise them.
    const Case kCases[] = {
        {"1 byte", {0x81}, 8, 1, 1},
        {"2 bytes", {0x40, 0x02}, 8, 2, 2},
        {"3 bytes", {0x20, 0x01, 0x00}, 8, 3, 0x100},
        {"4 bytes", {0x10, 0x12, 0x34, 0x56}, 8, 4, 0x123456},
        {"5 bytes", {0x08, 0x01, 0x02, 0x03, 0x04}, 8, 5, 0x01020304},
        {"6 bytes", {0x04, 0x01, 0x02, 0x03, 0x04, 0x05}, 8, 6, 0x0102030405},
        {"7 bytes", {0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 8, 7, 0x010203040506},
        {"8 bytes", {0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, 8, 8, 0x01020304050607},
        {"unknown size, 1 byte", {0xFF}, 8, 1, 0x7F},
        {"unknown size, 8 bytes", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 8, 8, 0x00FFFFFFFFFFFFFF},
        {"size byte 0x00", {0x00, 0x81}, 8, -208, 0},
        {"marker past maxLength", {0x08, 0, 0, 0, 0}, 4, -208, 0},
        {"maxLength 0 counts as 8", {0x01, 0, 0, 0, 0, 0, 0, 9}, 0, 8, 9},
        {"truncated", {0x10, 0x12}, 8, -39, 0},
        {"empty", {}, 8, -39, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        OpenStream s(c.bytes);
        uint64_t value = 0;
        EXPECT_EQ(s.stream.ReadVInt(c.maxLength, &value), c.expected);
        if (c.expected > 0) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(s.stream.Tell(), c.expected);
        } else {
            // A failed read must consume nothing, even when its first byte was available, as in
            // the truncated case.
            EXPECT_EQ(s.stream.Tell(), 0);
        }
    }
}

TEST(EBMLStreamTest, IdsKeepTheirMarkerAndSignedIntegersTheirBias)
{
    // The layout is a 4-byte id, a 1-byte id, four bytes that hold no valid id, then signed
    // integers of 2, 1 and 2 bytes starting at offset 9.
    OpenStream s(Bytes{0x18, 0x53, 0x80, 0x67, 0xAE, 0x0F, 0xFF, 0xFF, 0xFF, 0x5F, 0xFF, 0x80, 0x40, 0x00});
    uint32_t id = 0;
    EXPECT_EQ(s.stream.ReadID(&id), 4);
    EXPECT_EQ(id, 0x18538067u);
    EXPECT_EQ(s.stream.ReadID(&id), 1);
    EXPECT_EQ(id, 0xAEu);
    EXPECT_EQ(s.stream.ReadID(&id), -208);   // first byte below 0x10: no marker within 4 bytes
    EXPECT_EQ(s.stream.Seek(9), 9);
    int64_t value = 0;
    // The bias for n bytes is 2^(7n-1) - 1, so 63 for one byte and 8191 for two. Here 0x5F 0xFF
    // without its marker is 0x1FFF, or 8191, and the result is 0.
    EXPECT_EQ(s.stream.ReadSignedVInt(8, &value), 2);   // 0x1FFF - 0x1FFF
    EXPECT_EQ(value, 0x1FFF - 0x1FFF);
    EXPECT_EQ(s.stream.ReadSignedVInt(8, &value), 1);   // 0 - 63
    EXPECT_EQ(value, -63);
    EXPECT_EQ(s.stream.ReadSignedVInt(8, &value), 2);   // 0 - 8191
    EXPECT_EQ(value, -8191);
}

TEST(EBMLStreamTest, FixedWidthNumbers)
{
    // In order: a signed and an unsigned 16-bit number, a 4-byte and an 8-byte float, a signed
    // 24-bit number, an unsigned 32-bit one and a single spare byte at offset 23.
    const Bytes bytes = {0xFF, 0xFE, 0x00, 0x01, 0x3F, 0x80, 0x00, 0x00, 0x40, 0x09, 0x21, 0xFB,
                         0x54, 0x44, 0x2D, 0x18, 0x80, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78, 0xAB};
    OpenStream s(bytes);
    int64_t sv = 0;
    EXPECT_EQ(s.stream.ReadSigned(2, &sv), 2);
    EXPECT_EQ(sv, -2);
    uint64_t uv = 0;
    EXPECT_EQ(s.stream.ReadUnsigned(2, &uv), 2);
    EXPECT_EQ(uv, 1u);
    double d = 0;
    EXPECT_EQ(s.stream.ReadFloat(4, &d), 4);
    EXPECT_EQ(d, 1.0);
    EXPECT_EQ(s.stream.ReadFloat(8, &d), 8);
    EXPECT_DOUBLE_EQ(d, 3.141592653589793);
    EXPECT_EQ(s.stream.ReadS24(), -0x7FFFFF);
    EXPECT_EQ(s.stream.ReadU32(), 0x12345678);
    // Widths that the format does not allow are refused before anything is consumed, which the
    // position of 23 below confirms.
    EXPECT_EQ(s.stream.ReadFloat(3, &d), -50);
    EXPECT_EQ(s.stream.ReadUnsigned(0, &uv), -50);
    EXPECT_EQ(s.stream.ReadUnsigned(9, &uv), -50);
    EXPECT_EQ(s.stream.ReadUnsigned(2, &uv), -39);   // one byte left
    EXPECT_EQ(s.stream.Tell(), 23);
    EXPECT_EQ(s.stream.ReadU16(), 0);                // consumes the last byte and gives 0
    EXPECT_EQ(s.stream.Tell(), 24);
    EXPECT_EQ(s.stream.ReadU8(), 0);
    EXPECT_EQ(s.stream.Tell(), 24);
}

TEST(EBMLStreamTest, BytesStringsBinariesAndLaceSizes)
{
    OpenStream s(Bytes{'a', 'b', 'c', 0xFF, 0xFF, 0x02, 0xFF, 0xFF});
    // The string starts out on the heap, so that ReadString has an old value to replace.
    char* text = strdup("old");
    EXPECT_EQ(s.stream.ReadString(3, &text), 0);
    EXPECT_STREQ(text, "abc");
    int lace = 0;
    EXPECT_EQ(s.stream.ReadXiphLaceSize(10, &lace), 3);
    EXPECT_EQ(lace, 255 + 255 + 2);
    EXPECT_EQ(s.stream.ReadXiphLaceSize(2, &lace), -39);   // the limit is all 255
    // Seeking explicitly keeps the next case independent of where the failed read stopped.
    EXPECT_EQ(s.stream.Seek(6), 6);
    EXPECT_EQ(s.stream.ReadXiphLaceSize(10, &lace), -39);  // the file ends
    EXPECT_EQ(s.stream.Seek(0), 0);
    EXPECT_EQ(s.stream.ReadString(20, &text), -39);
    EXPECT_EQ(text, nullptr);
    EBMLBinary binary{};
    EXPECT_EQ(s.stream.ReadBinary(2, &binary), 0);
    EXPECT_EQ(binary.size, 2);
    EXPECT_EQ(binary.position, 0);
    EXPECT_EQ(binary.data[1], 'b');
    EXPECT_EQ(s.stream.ReadBinary(0x80000000LL, &binary), -39);   // more than the file: nothing allocated
    EXPECT_EQ(binary.data, nullptr);
    // The position is recorded even though the read failed: it is where the data would have begun,
    // right after the two bytes of the previous binary.
    EXPECT_EQ(binary.position, 2);
    uint8_t out[4];
    EXPECT_EQ(s.stream.ReadBytes(out, -1), -50);
    // Six bytes are left from position 2, so asking for seven fails and moves nothing.
    EXPECT_EQ(s.stream.ReadBytes(out, 7), -39);
    EXPECT_EQ(s.stream.Tell(), 2);
    EXPECT_EQ(s.stream.ReadBytes(out, 4), 4);
    EXPECT_EQ(out[0], 'c');
    EXPECT_EQ(out[3], 0x02);
}

TEST(EBMLStreamTest, SeekClampsAndKeepsTheWindow)
{
    OpenStream s(Bytes(1000, 7));
    EXPECT_EQ(s.stream.Seek(-5), -1);
    EXPECT_EQ(s.stream.Tell(), 0);
    // The end of the file is a valid position with nothing remaining; one byte further is refused.
    EXPECT_EQ(s.stream.Seek(1000), 1000);
    EXPECT_EQ(s.stream.Remaining(), 0);
    EXPECT_EQ(s.stream.Seek(1001), -1);
    EXPECT_EQ(s.stream.Tell(), 1000);
    EXPECT_EQ(s.stream.Seek(10), 10);
    EXPECT_EQ(s.stream.ReadU8(), 7);
    const int64_t base = s.stream.base;
    const int length = s.stream.length;
    EXPECT_EQ(s.stream.Seek(12), 12);   // inside the window: nothing is dropped
    EXPECT_EQ(s.stream.base, base);
    EXPECT_EQ(s.stream.length, length);
    EXPECT_EQ(s.stream.Seek(900), 900);   // outside: the window is emptied, nothing read
    EXPECT_EQ(s.stream.base, 900);
    EXPECT_EQ(s.stream.length, 0);
}

TEST(EBMLStreamTest, RefillsEndOnSixteenByteBoundaries)
{
    Bytes bytes(10000);
    // The values wrap at 256, so the byte at offset n is n modulo 256 and can be checked without a
    // second copy of the data.
    std::iota(bytes.begin(), bytes.end(), 0);
    OpenStream s(bytes);
    const int64_t starts[] = {0, 5, 17, 4090, 4095, 8191, 9990};
    for (int64_t start : starts) {
        SCOPED_TRACE(start);
        s.stream.Seek(start);
        EXPECT_EQ(s.stream.ReadU8(), static_cast<uint8_t>(start));
        const int64_t end = s.stream.base + s.stream.length;
        // Filling all 4096 bytes from offset 5 would end at 4101, so such a refill has to stop at
        // a multiple of 16 instead.
        EXPECT_TRUE(end % 16 == 0 || end == 10000) << end;
        EXPECT_GT(end, start);
    }
    // Reading on across the window's end moves the tail down instead of growing.
    s.stream.Seek(0);
    uint8_t chunk[1000];
    // Nine reads pass 9000 bytes through a 4096-byte window, so some straddle its end. The last
    // covers offsets 8000 to 8999.
    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(s.stream.ReadBytes(chunk, 1000), 1000);
    EXPECT_EQ(chunk[999], static_cast<uint8_t>(8999));
    EXPECT_EQ(s.stream.capacity, 4096);
}

TEST(EBMLStreamTest, WindowGrowsPastSixtyFourKiBByDoubling)
{
    Bytes bytes(300000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    OpenStream s(bytes);
    std::vector<uint8_t> out(70000);
    // A request of 5000 bytes exceeds the initial 4096 and takes the window straight to 64 KiB;
    // 70000 then needs 128 KiB and 200000 needs 256 KiB.
    EXPECT_EQ(s.stream.ReadBytes(out.data(), 5000), 5000);
    EXPECT_EQ(s.stream.capacity, 65536);
    EXPECT_EQ(s.stream.ReadBytes(out.data(), 70000), 70000);
    EXPECT_EQ(s.stream.capacity, 131072);
    EXPECT_EQ(out[0], static_cast<uint8_t>(5000 * 7));
    // The second read starts at offset 5000, so its last byte is at 5000 + 69999 = 74999.
    EXPECT_EQ(out[69999], static_cast<uint8_t>(74999 * 7));
    std::vector<uint8_t> big(200000);
    EXPECT_EQ(s.stream.ReadBytes(big.data(), 200000), 200000);
    EXPECT_EQ(s.stream.capacity, 262144);
    EXPECT_EQ(big[199999], static_cast<uint8_t>(274999 * 7));
    EXPECT_EQ(s.stream.ReadBytes(big.data(), 30000), -39);   // 25000 left
}

}  // namespace
