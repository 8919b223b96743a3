/*
 * Checks the text helpers against small tables of inputs and exact results. Output buffers are
 * filled with a marker value beforehand where writes past the end matter, so stray writes show up
 * as well as wrong values.
 */
#include "parsers/mpegps/MPEGTextUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(MPEGTextUtilsTest, ParseVersionString)
{
    struct Case {
        const char* text;
        uint32_t expected;
    };
    // Major version, minor and bug digits, stage and revision fill the result from the top, with
    // decimal digits kept as hex digits. "2.0.1d12" gives 02, 01, stage 20 and revision 12. Stages
    // are 20 for d, 40 for a, 60 for b and 80 for a final version, which is also the default for
    // empty or null text.
    const Case cases[] = {{"1.2.3b4", 0x01236004}, {"2.0.1d12", 0x02012012}, {"", 0x8000},
                          {nullptr, 0x8000},       {"v10.4", 0x10408000},    {"3.1a2", 0x03104002},
                          {"7", 0x07008000},       {"1.2.3.r.5", 0x01238005}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(ParseVersionString(c.text), c.expected);
    }
}

TEST(MPEGTextUtilsTest, EscapeQuotes)
{
    char out[32];
    EXPECT_STREQ(EscapeQuotes(out, "say \"hi\"", sizeof out), "say \\\"hi\\\"");
    EXPECT_STREQ(EscapeQuotes(out, nullptr, sizeof out), "");
    EXPECT_STREQ(EscapeQuotes(out, "plain", sizeof out), "plain");
    EXPECT_EQ(EscapeQuotes(nullptr, "x", 4), nullptr);
    // A short destination is cut before an escape pair that would not fit, and stays terminated.
    char small[6] = {'#', '#', '#', '#', '#', '#'};
    // Four letters, the two-character escape and the terminator need seven bytes, so the pair is
    // dropped whole. With three letters they need six and fit exactly.
    EXPECT_STREQ(EscapeQuotes(small, "abcd\"e", 6), "abcd");
    EXPECT_STREQ(EscapeQuotes(small, "abc\"e", 6), "abc\\\"");
}

TEST(MPEGTextUtilsTest, CJKAndZeroFill)
{
    // 0x2FFF and 0xA000 are close to the CJK ranges but must not count as CJK.
    const uint16_t latin[] = {'a', 0x00E9, 0x2FFF, 0xA000};
    const uint16_t kana[] = {'a', 0x3042};
    const uint16_t fullWidth[] = {0xFF21};
    EXPECT_FALSE(HasCJKCharacters(latin, 4));
    EXPECT_TRUE(HasCJKCharacters(kana, 2));
    EXPECT_FALSE(HasCJKCharacters(kana, 1));
    EXPECT_TRUE(HasCJKCharacters(fullWidth, 1));
    EXPECT_FALSE(HasCJKCharacters(nullptr, 3));

    alignas(4) uint8_t bytes[12];
    // Covers an aligned run, an unaligned start and a length below four bytes; the 0xEE bytes
    // around the run must survive.
    for (auto [offset, count] : {std::pair{0, 8}, std::pair{1, 7}, std::pair{4, 3}}) {
        SCOPED_TRACE(offset);
        std::fill(std::begin(bytes), std::end(bytes), 0xEE);
        ZeroFill(bytes + offset, count);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(bytes[i], (i >= offset && i < offset + count) ? 0 : 0xEE) << i;
    }
}

TEST(MPEGTextUtilsTest, DecodeUTF8ToUTF16)
{
    struct Case {
        const char* name;
        std::string text;
        int32_t capacity;
        int32_t status;
        std::vector<uint16_t> units;
    };
    // Capacity is in bytes, so 4 and 5 both hold two units and "abc" ends with -108. Malformed or
    // four-byte sequences give -50. A colon is turned into a slash.
    const Case cases[] = {
        {"colon", "a:b", 16, 0, {'a', '/', 'b'}},
        {"two and three bytes", "\xC3\xA9\xE3\x81\x82", 16, 0, {0x00E9, 0x3042}},
        {"empty", "", 0, 0, {}},
        {"continuation as lead", "a\x80", 16, -50, {'a'}},
        {"four-byte lead", "\xF0\x9F\x98\x80", 16, -50, {}},
        {"bad continuation", "\xC3(", 16, -50, {}},
        {"cut sequence", "\xE3\x81", 16, -50, {}},
        {"full output", "abc", 4, -108, {'a', 'b'}},
        {"odd capacity", "abc", 5, -108, {'a', 'b'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> out(8, 0xEEEE);
        int32_t count = -1;
        EXPECT_EQ(DecodeUTF8ToUTF16(c.text.c_str(), c.capacity, out.data(), &count), c.status);
        EXPECT_EQ(std::vector<uint16_t>(out.begin(), out.begin() + long(c.units.size())), c.units);
        EXPECT_EQ(out[c.units.size()], 0xEEEE) << "nothing past the decoded units";
        // The count is written on success only, although units decoded before a failure stay in
        // the output.
        EXPECT_EQ(count, c.status == 0 ? int32_t(c.units.size()) : -1);
    }
}

}  // namespace
