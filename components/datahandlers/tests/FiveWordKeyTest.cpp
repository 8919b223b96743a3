/*
 * Checks a key of five 32-bit words: its ordering, its form as 20 bytes of CFData, what it reads
 * from shorter or longer data, and the small numbers taken from the top of its words. Keys are
 * built from words or from CFData, and the two ways are compared with each other. Each CFData is
 * owned by a DataHolder, often a temporary that lasts just long enough for the key to be
 * constructed.
 */
#include "components/datahandlers/FiveWordKey.h"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

namespace {

struct Release {
    // CFRelease must not be given null; unique_ptr calls its deleter only for a pointer that is
    // not null.
    void operator()(const void* cf) const { CFRelease(cf); }
};
using DataHolder = std::unique_ptr<std::remove_pointer_t<CFDataRef>, Release>;

DataHolder Data(std::initializer_list<uint8_t> bytes) {
    const std::vector<uint8_t> v(bytes);
    // CFDataCreate copies the bytes, so the vector may end with this function.
    return DataHolder(CFDataCreate(kCFAllocatorDefault, v.data(), CFIndex(v.size())));
}

TEST(FiveWordKeyTest, OrderAndEquality) {
    auto make = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
        const uint8_t bytes[20] = {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a),
                                   uint8_t(b >> 24), uint8_t(b >> 16), uint8_t(b >> 8), uint8_t(b),
                                   uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c),
                                   uint8_t(d >> 24), uint8_t(d >> 16), uint8_t(d >> 8), uint8_t(d),
                                   uint8_t(e >> 24), uint8_t(e >> 16), uint8_t(e >> 8), uint8_t(e)};
        DataHolder data(CFDataCreate(kCFAllocatorDefault, bytes, 20));
        return FiveWordKey(data.get());
    };
    const FiveWordKey k = make(1, 2, 3, 4, 5);
    EXPECT_TRUE(k < make(1, 2, 4, 0, 0));
    EXPECT_TRUE(k > make(1, 2, 2, 9, 9));
    EXPECT_FALSE(k < k);
    EXPECT_FALSE(k > k);
    EXPECT_TRUE(k == make(1, 2, 3, 4, 5));
    EXPECT_TRUE(k != make(1, 2, 3, 4, 6));
    EXPECT_TRUE(make(0x80000000u, 0, 0, 0, 0) > make(1, 0, 0, 0, 0));  // unsigned
    EXPECT_TRUE(FiveWordKey(7, 8) == make(7, 8, 0, 0, 0));
    EXPECT_TRUE(FiveWordKey(7, 8, 9) == make(7, 8, 9, 0, 0));
    EXPECT_TRUE(kZeroFiveWordKey == FiveWordKey());
}

TEST(FiveWordKeyTest, ExternalFormIsTwentyBigEndianBytes) {
    DataHolder back(FiveWordKey(Data({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}).get()).CopyData());
    ASSERT_EQ(CFDataGetLength(back.get()), 20);
    const uint8_t* p = CFDataGetBytePtr(back.get());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(p[4 * i], 0);
        EXPECT_EQ(p[4 * i + 1], 0);
        EXPECT_EQ(p[4 * i + 2], 0);
        EXPECT_EQ(p[4 * i + 3], i + 1);
    }
    DataHolder big(FiveWordKey(0x01020304u, 0xA0B0C0D0u).CopyData());
    const uint8_t* q = CFDataGetBytePtr(big.get());
    EXPECT_EQ(q[0], 0x01);
    EXPECT_EQ(q[3], 0x04);
    EXPECT_EQ(q[4], 0xA0);
    EXPECT_EQ(q[7], 0xD0);
    EXPECT_EQ(q[19], 0x00);
}

TEST(FiveWordKeyTest, ShortAndLongDataReadWhatFits) {
    const FiveWordKey shortKey(Data({0, 0, 0, 1, 0, 0, 0, 2}).get());
    EXPECT_TRUE(shortKey == FiveWordKey(1, 2));
    // The lone fifth byte becomes the top byte of word 1 and the absent ones count as zero.
    const FiveWordKey partial(Data({0, 0, 0, 1, 0xFF}).get());
    EXPECT_EQ(partial.Word(0), 1u);
    EXPECT_EQ(partial.Word(1), 0xFF000000u);
    std::vector<uint8_t> longer(30, 0x11);
    DataHolder l(CFDataCreate(kCFAllocatorDefault, longer.data(), 30));
    const FiveWordKey fromLong(l.get());
    // Word 4 comes from bytes 16 to 19; the ten bytes beyond the key do no harm.
    EXPECT_EQ(fromLong.Word(4), 0x11111111u);
    EXPECT_TRUE(FiveWordKey(Data({}).get()) == kZeroFiveWordKey);
}

TEST(FiveWordKeyTest, TopBits) {
    // The number is the top five bits of the word: 0xF8000000 gives 31 and 0x08000000 gives 1.
    // Words 0 and 3 give -1, which no five bits can yield.
    const FiveWordKey k(0xFFFFFFFFu, 0xF8000000u, 0x08000000u);
    EXPECT_EQ(k.TopBits(1), 31);
    EXPECT_EQ(k.TopBits(2), 1);
    EXPECT_EQ(k.TopBits(0), -1);
    EXPECT_EQ(k.TopBits(3), -1);
}

}  // namespace
