/*
 * Builds QRT sections byte by byte, parses them with TSSectionQRT and checks the fields that come
 * out. Private makes a 0xFE descriptor whose first data byte is the sub-tag, BuildQRT puts such
 * descriptors behind the magic and the seed, and Parse hands the finished bytes to the parser. One
 * test takes the sub-tags 0 to 10 through a well-formed section, and another feeds damaged, short
 * or repeated input and checks what is still kept. The last test checks that IsSameVersion goes by
 * the seed and not by version_number.
 */
#include "ts/tables/TSSectionQRT.h"

#include "ts/testing/TSSectionBuilder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Desc {
    uint8_t tag;
    std::vector<uint8_t> data;
};

// Most significant byte first, the order in which the private descriptors carry their 32-bit
// values: 0x100 becomes 00 00 01 00.
std::vector<uint8_t> Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Desc Private(uint8_t subTag, const std::vector<std::vector<uint8_t>>& parts)
{
    Desc d{0xFE, {subTag}};
    // The parts are joined with no padding or length between them, so a case can leave off
    // trailing bytes to make a descriptor end in the middle of a value.
    for (const auto& p : parts)
        d.data.insert(d.data.end(), p.begin(), p.end());
    return d;
}

std::vector<uint8_t> BuildQRT(uint16_t seed, const std::vector<Desc>& descriptors, uint8_t version = 0,
                              uint16_t extension = 1)
{
    auto b = TSSectionBuilder::Long(0xFE, extension, version);
    b.Bytes({'Q', 'u', 'i', 'l'}).Field(16, seed).BeginLoop();
    for (const Desc& d : descriptors)
        b.Descriptor(d.tag, d.data);
    b.EndLoop();
    return b.Build();
}

// In Parse(BuildQRT(...)) the byte vector is gone once the statement ends, so the checks after
// such a call read parsed values and descriptor tags, not descriptor data.
TSSectionQRT Parse(const std::vector<uint8_t>& bytes) { return TSSectionQRT(nullptr, bytes.data(), int32_t(bytes.size())); }

// Packs three letters into the low 24 bits, first letter highest: "xyz" gives 0x78797A. The array
// bound of 4 counts the terminating zero, so a literal of another length does not compile.
constexpr uint32_t L3(const char (&s)[4]) { return uint32_t(uint8_t(s[0])) << 16 | uint32_t(uint8_t(s[1])) << 8 | uint8_t(s[2]); }

TEST(TSSectionQRTTest, EverySubTag)
{
    const auto bytes = BuildQRT(0x1234, {
        Private(1, {{2}, Be32(13), Be32(0x100), Be32(6), Be32(0x101)}),
        Private(2, {Be32(3061152000u + 86400)}),
        Private(3, {Be32(1), Be32(2)}),
        Private(4, {{1}, Be32(14), Be32(0x102), Be32(L3("deu"))}),
        Private(5, {Be32(1), Be32(2), Be32(3), Be32(4), Be32(5)}),
        Private(6, {Be32(0x00010203)}),
        Private(7, {Be32(9)}),
        Private(8, {Be32(0xC0000001)}),
        Private(9, {{0x03, 0xAB, 0xCD, 0xEF}}),
        Private(0, {Be32(0xFFFFFFFF)}),
        Private(10, {Be32(0xFFFFFFFF)}),
    });
    const TSSectionQRT q = Parse(bytes);
    EXPECT_EQ(q.table_id, 0xFE);
    EXPECT_EQ(q.magic, kTSQRTMagic);
    EXPECT_EQ(q.seed, 0x1234);
    // Sub-tags 5, 7, 0 and 10 have no field checked below; they count here among the eleven
    // descriptors.
    EXPECT_EQ(q.descriptors.size(), 11u);
    // On the wire the kind comes before the PID, while the entry holds the PID first. "deu" comes
    // back as a space and "de", 0x206465.
    const std::vector<TSStreamEntry> streams = {{0x100, 13, 0}, {0x101, 6, 0}, {0x102, 14, 0x206465}};
    EXPECT_EQ(q.streams, streams);
    EXPECT_EQ(q.utcTime, 86400);
    // Sub-tag 3 carries the high word, then the low word: 1 and 2 give 2^32 + 2.
    EXPECT_EQ(q.pcrTime, (uint64_t(1) << 32) + 2);
    EXPECT_EQ(q.serviceID, 0x00010203u);
    EXPECT_EQ(q.contentFlags, 0xC0000001u);
    EXPECT_EQ(q.protectionType, 0x03);
    EXPECT_EQ(q.protectionValue, 0xABCDEFu);
}

TEST(TSSectionQRTTest, EdgeCases)
{
    {
        SCOPED_TRACE("wrong magic: only the magic is kept");
        auto b = TSSectionBuilder::Long(0xFE, 1).Bytes({'Q', 'u', 'i', 'x'}).Field(16, 7).BeginLoop();
        // A well-formed entry for PID 0x100, so an empty streams list shows that parsing stopped
        // at the magic.
        b.Descriptor(0xFE, {1, 1, 0, 0, 0, 13, 0, 0, 1, 0}).EndLoop();
        const auto bytes = b.Build();
        const TSSectionQRT q = Parse(bytes);
        EXPECT_EQ(q.magic, 0x51756978u);
        EXPECT_EQ(q.seed, 0);
        EXPECT_TRUE(q.descriptors.empty());
        EXPECT_TRUE(q.streams.empty());
    }
    {
        SCOPED_TRACE("loop length past the data: seed only");
        // The loop length is written by hand here, because it has to claim 200 bytes where four
        // follow.
        auto b = TSSectionBuilder::Long(0xFE, 1).Bytes({'Q', 'u', 'i', 'l'}).Field(16, 7).Field(4, 15).Field(12, 200);
        b.Bytes({0xFE, 0x02, 0x08, 0x01});
        const auto bytes = b.Build();
        const TSSectionQRT q = Parse(bytes);
        EXPECT_EQ(q.seed, 7);
        EXPECT_TRUE(q.descriptors.empty());
        EXPECT_EQ(q.contentFlags, 0u);
    }
    {
        SCOPED_TRACE("under 8 bytes after the header");
        // Seven bytes follow the 8-byte header, one less than magic, seed and loop length take, so
        // even the magic that is present is not taken over.
        const std::vector<uint8_t> bytes = {0xFE, 0xB0, 0x0B, 0, 1, 0xC1, 0, 0, 'Q', 'u', 'i', 'l', 0, 9, 0xF0};
        const TSSectionQRT q = Parse(bytes);
        EXPECT_EQ(q.magic, 0u);
        EXPECT_EQ(q.seed, 0);
    }
    {
        SCOPED_TRACE("count 2 with data for one: one entry");
        // The second entry has its kind, 6, but no PID, and is dropped whole.
        const TSSectionQRT q = Parse(BuildQRT(1, {Private(1, {{2}, Be32(1), Be32(0x44), Be32(6)})}));
        const std::vector<TSStreamEntry> streams = {{0x44, 1, 0}};
        EXPECT_EQ(q.streams, streams);
    }
    {
        SCOPED_TRACE("languages: count 3 with data for two and a half");
        // An entry takes 12 bytes here. The third has a kind and a PID but no language, and is
        // dropped too; "xyz" is kept as it is.
        const TSSectionQRT q = Parse(BuildQRT(1, {Private(4, {{3}, Be32(6), Be32(0x50), Be32(L3("eng")), Be32(20),
                                                              Be32(0x51), Be32(L3("xyz")), Be32(1), Be32(0x52)})}));
        const std::vector<TSStreamEntry> streams = {{0x50, 6, 0x20656E}, {0x51, 20, L3("xyz")}};
        EXPECT_EQ(q.streams, streams);
    }
    {
        SCOPED_TRACE("two PIDS descriptors, the first one's entries first; kinds 31 and 32 kept");
        const TSSectionQRT q = Parse(BuildQRT(1, {Private(1, {{1}, Be32(31), Be32(0x200)}),
                                                  Private(1, {{2}, Be32(32), Be32(0x201), Be32(0), Be32(0x202)})}));
        const std::vector<TSStreamEntry> streams = {{0x200, 31, 0}, {0x201, 32, 0}, {0x202, 0, 0}};
        EXPECT_EQ(q.streams, streams);
    }
    {
        SCOPED_TRACE("TIME at 2001-01-01 gives 0, before it negative; later descriptors overwrite");
        const TSSectionQRT zero = Parse(BuildQRT(1, {Private(2, {Be32(3061152000u)})}));
        EXPECT_EQ(zero.utcTime, 0);
        const TSSectionQRT early = Parse(BuildQRT(1, {Private(2, {Be32(5)}), Private(2, {Be32(0)})}));
        EXPECT_EQ(early.utcTime, -3061152000LL);
        // The value counts as unsigned: read as signed, 0xFFFFFFFF would be -1 and the result
        // would fall before that of 0.
        const TSSectionQRT top = Parse(BuildQRT(1, {Private(2, {Be32(0xFFFFFFFF)})}));
        EXPECT_EQ(top.utcTime, 4294967295LL - 3061152000LL);
    }
    {
        SCOPED_TRACE("a short scalar reads zeros past its data");
        const TSSectionQRT q = Parse(BuildQRT(1, {Private(6, {{0x12, 0x34}}), Private(3, {Be32(1)})}));
        EXPECT_EQ(q.serviceID, 0x12340000u);
        EXPECT_EQ(q.pcrTime, uint64_t(1) << 32);
    }
    {
        SCOPED_TRACE("a descriptor of another tag stays and does nothing");
        const TSSectionQRT q = Parse(BuildQRT(1, {{0x48, {0x06, 0x00, 0x00}}, {0x13, {0x01}}}));
        ASSERT_EQ(q.descriptors.size(), 2u);
        EXPECT_EQ(q.descriptors[0].tag, 0x48);
        EXPECT_TRUE(q.streams.empty());
        EXPECT_EQ(q.serviceID, 0u);
        EXPECT_EQ(q.contentFlags, 0u);
    }
}

TEST(TSSectionQRTTest, IsSameVersionComparesSeeds)
{
    const auto a = BuildQRT(5, {}, 1);
    const auto b = BuildQRT(5, {}, 2);
    const auto c = BuildQRT(6, {}, 1);
    const auto d = BuildQRT(5, {}, 1, 2);
    const TSSectionQRT qa = Parse(a), qb = Parse(b), qc = Parse(c), qd = Parse(d);
    EXPECT_TRUE(qa.IsSameVersion(qb));    // equal seeds, different versions
    EXPECT_FALSE(qa.IsSameVersion(qc));   // equal versions, different seeds
    EXPECT_FALSE(qa.IsSameVersion(qd));   // another table
    // The base class must reach the same answer when it is the left side of the comparison.
    const TSSection generic(nullptr, a.data(), int32_t(a.size()), true, true);
    EXPECT_TRUE(generic.IsSameVersion(qa));
}

}   // namespace
