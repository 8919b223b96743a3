/*
 * Pins down the byte layout of the load, store and append helpers in both byte orders. Many checks
 * measure against one shared eight-byte pattern, which loads must assemble into known values and
 * stores must reproduce. Buffers prefilled with 0x5A reveal writes outside a field, and the last
 * test feeds each store into its matching load.
 */
#include <ByteOrder.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// Every byte distinct, so a swapped or dropped byte shows.
constexpr uint8_t kBytes[] = {0x81, 0x42, 0xC3, 0x24, 0xE5, 0x06, 0xF7, 0x18};

// Evaluated while compiling, so the loads must stay usable in constant expressions; a wrong value
// stops the build.
static_assert(LoadBE16(kBytes) == 0x8142);
static_assert(LoadBE32(kBytes) == 0x8142C324u);
static_assert(LoadBE64(kBytes) == 0x8142C324E506F718ull);

TEST(ByteOrderTest, LoadsReadTheFirstByteAsTheMostSignificant)
{
    EXPECT_EQ(LoadBE16(kBytes + 1), 0x42C3);
    EXPECT_EQ(LoadBE32(kBytes + 4), 0xE506F718u);
    // Only the last byte differs, so the 64-bit load alone must end in FE.
    const uint8_t high[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(LoadBE16(high), 0xFFFF);   // no sign spreads from the top bit
    EXPECT_EQ(LoadBE32(high), 0xFFFFFFFFu);
    EXPECT_EQ(LoadBE64(high), 0xFFFFFFFFFFFFFFFEull);
}

TEST(ByteOrderTest, StoresWriteExactlyTheirWidthInOrder)
{
    // The lambdas below capture nothing and so convert to this plain function pointer, which lets
    // one loop drive every width.
    struct Case {
        const char* name;
        int width;
        void (*store)(uint8_t*);
    };
    const Case kCases[] = {
        {"16", 2, [](uint8_t* p) { StoreBE16(p, 0x8142); }},
        {"32", 4, [](uint8_t* p) { StoreBE32(p, 0x8142C324u); }},
        {"64", 8, [](uint8_t* p) { StoreBE64(p, 0x8142C324E506F718ull); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Room for the widest field and a guard byte on each side; for the 16-bit case the guards
        // are out[0] and out[3].
        std::array<uint8_t, 10> out;
        out.fill(0x5A);
        c.store(out.data() + 1);
        EXPECT_EQ(out[0], 0x5A);
        for (int i = 0; i < c.width; ++i)
            EXPECT_EQ(out[1 + i], kBytes[i]) << "byte " << i;
        EXPECT_EQ(out[1 + c.width], 0x5A);   // nothing past the field
    }
}

TEST(ByteOrderTest, AppendsGrowVectorsAndStringsInOrder)
{
    // Starts with one byte, so an append that overwrote instead of growing would show.
    std::vector<uint8_t> v = {0x00};
    AppendBE16(v, 0x8142);
    AppendBE32(v, 0xC324E506u);
    AppendBE64(v, 0xF718000000000001ull);
    const std::vector<uint8_t> expected = {0x00,                                              // already there
                                           0x81, 0x42,                                        // 16 bits
                                           0xC3, 0x24, 0xE5, 0x06,                            // 32 bits
                                           0xF7, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};   // 64 bits
    EXPECT_EQ(v, expected);

    std::string s;
    AppendBE32(s, 0x8142C324u);
    ASSERT_EQ(s.size(), 4u);
    // Where char is signed, 0x81 would read as -127, hence the cast before comparing.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(uint8_t(s[i]), kBytes[i]) << "byte " << i;
}

static_assert(LoadLE16(kBytes) == 0x4281);
// The first byte is the least significant here: 81 42 C3 24 gives 0x24C34281.
static_assert(LoadLE32(kBytes) == 0x24C34281u);
static_assert(LoadLE64(kBytes) == 0x18F706E524C34281ull);

TEST(ByteOrderTest, LittleEndianLoadsAndStoresMirrorTheBigEndianOnes)
{
    const uint8_t high[] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(LoadLE16(high + 1), 0xFFFF);
    EXPECT_EQ(LoadLE32(high + 4), 0xFFFFFFFFu);
    EXPECT_EQ(LoadLE64(high), 0xFFFFFFFFFFFFFFFEull);

    std::array<uint8_t, 10> out;
    out.fill(0x5A);
    StoreLE64(out.data() + 1, 0x18F706E524C34281ull);
    EXPECT_EQ(out[0], 0x5A);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(out[1 + i], kBytes[i]) << "byte " << i;
    EXPECT_EQ(out[9], 0x5A);
    out.fill(0x5A);
    // Two adjacent stores, 4 + 2 bytes, rebuild the first six pattern bytes and leave out[6] as
    // the guard.
    StoreLE32(out.data(), 0x24C34281u);
    StoreLE16(out.data() + 4, 0x06E5);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(out[i], kBytes[i]) << "byte " << i;
    EXPECT_EQ(out[6], 0x5A);

    std::vector<uint8_t> v;
    AppendLE32(v, 0x24C34281u);
    AppendLE16(v, 0x06E5);
    EXPECT_EQ(v, std::vector<uint8_t>(kBytes, kBytes + 6));
}

TEST(ByteOrderTest, StoreThenLoadRoundTrips)
{
    uint8_t buf[8];
    // Narrower widths test the truncated value: 0x0123456789ABCDEF becomes 0x89ABCDEF and then
    // 0xCDEF.
    for (uint64_t v : {0ull, 1ull, 0x8000000000000000ull, 0x0123456789ABCDEFull, ~0ull}) {
        StoreBE64(buf, v);
        EXPECT_EQ(LoadBE64(buf), v);
        StoreBE32(buf, uint32_t(v));
        EXPECT_EQ(LoadBE32(buf), uint32_t(v));
        StoreBE16(buf, uint16_t(v));
        EXPECT_EQ(LoadBE16(buf), uint16_t(v));
        StoreLE64(buf, v);
        EXPECT_EQ(LoadLE64(buf), v);
        StoreLE32(buf, uint32_t(v));
        EXPECT_EQ(LoadLE32(buf), uint32_t(v));
        StoreLE16(buf, uint16_t(v));
        EXPECT_EQ(LoadLE16(buf), uint16_t(v));
    }
}

}   // namespace
