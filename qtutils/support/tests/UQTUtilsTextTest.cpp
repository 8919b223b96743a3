/*
 * Checks the URL, Base64, line, size and divisor helpers of UQTUtils, with fixed rows and, for
 * sizes and Base64, against printf and libavutil as references. Decode, Encode and B64 wrap the
 * calls that write into a caller's buffer: they allocate it, prefill it with 'Z' so that a missing
 * terminator shows, and build the result from the returned count because the output may contain
 * NULs. ReadBufferLine is called in a loop, since its reader carries the position from one call to
 * the next.
 */
#include "qtutils/support/UQTUtilsText.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/base64.h>
}

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string Decode(const std::string& in)
{
    // Decoding never makes the text longer, as an escape of two or three characters becomes one
    // byte, so the input size and a terminator are enough.
    std::vector<char> out(in.size() + 1, 'Z');
    const int n = UQTUtils::URLDecode(in.data(), int(in.size()), out.data());
    EXPECT_EQ(out[size_t(n)], '\0');
    return std::string(out.data(), size_t(n));
}

std::string Encode(const std::string& in, bool escapeSlash)
{
    // Each byte can grow to three characters, and the terminator needs one more.
    std::vector<char> out(3 * in.size() + 1, 'Z');
    const int n = UQTUtils::URLEncode(in.data(), int(in.size()), out.data(), escapeSlash);
    EXPECT_EQ(out[size_t(n)], '\0');
    return std::string(out.data(), size_t(n));
}

std::string B64(const std::string& in)
{
    // For the 4 characters of "TWFu" this gives 5 bytes, of which 3 and the terminator are used.
    std::vector<char> out(3 * in.size() / 4 + 2, 'Z');
    const int n = UQTUtils::B64Decode(in.data(), int(in.size()), out.data());
    EXPECT_EQ(out[size_t(n)], '\0');
    return std::string(out.data(), size_t(n));
}

}   // namespace

TEST(UQTUtilsTextTest, URLDecodeCases)
{
    struct Case { const char* name; std::string in, out; };
    // The rows fix how incomplete escapes are read: a single hex digit is taken as the whole
    // value, so "%2G" gives 02 and 'G', while a per cent sign without a digit behind it stays as
    // text.
    const Case kCases[] = {
        {"escaped slash", "/a%2Fb", "/a/b"},
        {"lower-case digits", "%e9x", "\xE9x"},
        {"one digit at the end", "a%2", std::string("a\x02", 2)},
        {"one digit before a non-digit", "%2G", std::string("\x02G", 2)},
        {"lone per cent at the end", "a%", "a%"},
        {"per cent before a non-digit", "%G1", "%G1"},
        {"plus stays", "a+b", "a+b"},
        {"NUL escape", "a%00b", std::string("a\0b", 3)},
        {"empty", "", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(c.in), c.out);
    }
    // Digits past the given length do not count.
    char out[8];
    // A length of 2 leaves "%4", so the byte is 4 and not 0x41.
    EXPECT_EQ(UQTUtils::URLDecode("%41", 2, out), 1);
    EXPECT_EQ(out[0], 4);
}

TEST(UQTUtilsTextTest, URLEncodeCases)
{
    EXPECT_EQ(Encode("a b", false), "a%20b");
    EXPECT_EQ(Encode("/x/y", false), "/x/y");
    EXPECT_EQ(Encode("/x/y", true), "%2Fx%2Fy");
    EXPECT_EQ(Encode("AZaz09!()*-._~", true), "AZaz09!()*-._~");
    EXPECT_EQ(Encode(std::string("\xE9\x00%+", 4), false), "%E9%00%25%2B");
    // The worst case fills the documented size exactly.
    EXPECT_EQ(Encode(std::string(5, '\xFF'), false), "%FF%FF%FF%FF%FF");
}

// Every byte value between runs of kept bytes, both ways of treating "/": kept are letters, digits and
// !()*-._~ (and "/" unless escaped); everything else is %XX in upper case.
TEST(UQTUtilsTextTest, URLEncodeEveryByte)
{
    for (const bool escapeSlash : {false, true}) {
        for (int c = 0; c < 256; ++c) {
            SCOPED_TRACE(testing::Message() << "byte " << c << (escapeSlash ? " slash escaped" : ""));
            // In the default "C" locale isalnum accepts only ASCII letters and digits, so bytes
            // from 0x80 up are expected as escapes.
            const bool kept = std::isalnum(c) || std::string_view("!()*-._~").find(char(c)) != std::string_view::npos ||
                              (c == '/' && !escapeSlash);
            // Room for the per cent sign, two digits and the terminator.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", unsigned(c));
            const std::string middle = kept ? std::string(1, char(c)) : std::string(hex);
            EXPECT_EQ(Encode("ab" + std::string(1, char(c)) + "cd", escapeSlash), "ab" + middle + "cd");
            EXPECT_EQ(Encode(std::string(1, char(c)), escapeSlash), middle);
        }
    }
}

TEST(UQTUtilsTextTest, ReadBufferLineSplitsLines)
{
    // There is no NUL at the end, so the reader can learn where the text stops only from its
    // length.
    const char text[] = {'a', 'b', '\n', 'c', 'd'};
    struct Case { int size; std::vector<std::string> lines; };
    // With room for 10 a line arrives whole, newline included. With room for 2 each call delivers
    // one character and the terminator.
    const Case kCases[] = {{10, {"ab\n", "cd"}}, {2, {"a", "b", "\n", "c", "d"}}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.size);
        BufferLineReader reader{text, sizeof text, 0};
        std::vector<char> line(size_t(c.size), 'Z');
        for (const std::string& expected : c.lines) {
            ASSERT_EQ(UQTUtils::ReadBufferLine(line.data(), c.size, &reader), line.data());
            EXPECT_EQ(std::string(line.data()), expected);
        }
        EXPECT_EQ(reader.position, 5);
        // Spoiled first, so that the empty string can only come from the call that returns
        // nullptr.
        line[0] = 'Z';
        EXPECT_EQ(UQTUtils::ReadBufferLine(line.data(), c.size, &reader), nullptr);
        EXPECT_EQ(line[0], '\0');
        EXPECT_EQ(reader.position, 5);
    }
    // A destination of one byte takes nothing and leaves the position.
    BufferLineReader reader{text, sizeof text, 0};
    char one = 'Z';
    EXPECT_EQ(UQTUtils::ReadBufferLine(&one, 1, &reader), nullptr);
    EXPECT_EQ(one, '\0');
    EXPECT_EQ(reader.position, 0);
}

TEST(UQTUtilsTextTest, FormatByteSizeRows)
{
    struct Case { int64_t n; const char* text; };
    // The unit follows from n and not from the rounded number, so 1048575 is still shown in K, as
    // 1024.0K. There are three decimals up to 9, two up to 99 and one above, and negative sizes
    // count as 0.
    const Case kCases[] = {{0, "0.000K"},      {9, "0.009K"},        {99, "0.10K"},          {100, "0.1K"},
                           {1536, "1.5K"},     {1048575, "1024.0K"}, {1048576, "1.0M"},      {3LL << 30, "3.0G"},
                           {-1, "0.000K"},     {INT64_MIN, "0.000K"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.n);
        char out[32];
        EXPECT_STREQ(UQTUtils::FormatByteSize(out, c.n), c.text);
    }
}

// Against printf of the same double for every size up to 2 MiB (each rounding tie of K included), the
// powers of two and their neighbours, and spread sizes up to and past 2^53.
TEST(UQTUtilsTextTest, FormatByteSizeAgreesWithPrintf)
{
    // Repeats the choice of unit and decimals but leaves the rounding to printf. Dividing by a
    // power of two is exact in these ranges, so before printing only the conversion of n to double
    // can round, and that only above 2^53.
    auto printed = [](int64_t n) {
        char text[64];
        const double v = double(n < 0 ? 0 : n);
        if (n < 0 || n <= 9)
            std::snprintf(text, sizeof text, "%.3lfK", v / 1024.0);
        else if (n <= 99)
            std::snprintf(text, sizeof text, "%.2lfK", v / 1024.0);
        else if (n < 1048576)
            std::snprintf(text, sizeof text, "%.1lfK", v / 1024.0);
        else if (n < 1073741824)
            std::snprintf(text, sizeof text, "%.1lfM", v / 1048576.0);
        else
            std::snprintf(text, sizeof text, "%.1lfG", v / 1073741824.0);
        return std::string(text);
    };
    std::vector<int64_t> sizes;
    for (int64_t n = -3; n <= 2 * 1048576; n++)
        sizes.push_back(n);
    // Ends at 62, because 1 << 63 does not fit in int64_t.
    for (int shift = 0; shift < 63; shift++)
        for (int64_t d = -2; d <= 2; d++)
            sizes.push_back((int64_t(1) << shift) + d);
    for (int64_t n = 1048576; n < INT64_MAX / 3; n = n * 3 + 12345)
        for (int64_t d : {int64_t(0), int64_t(52428), int64_t(53687091)})
            sizes.push_back(n + d);
    sizes.push_back(INT64_MAX);
    char out[32];
    for (const int64_t n : sizes)
        ASSERT_EQ(std::string(UQTUtils::FormatByteSize(out, n)), printed(n)) << n;
}

TEST(UQTUtilsTextTest, B64DecodeCases)
{
    // Padding, line breaks and bytes outside the alphabet are passed over, but a NUL ends the text
    // even within the given length, so the second "TWFu" behind it is not decoded.
    EXPECT_EQ(B64("TWFu"), "Man");
    EXPECT_EQ(B64("TWE="), "Ma");
    EXPECT_EQ(B64("TQ=="), "M");
    EXPECT_EQ(B64("TW\r\nFu\n"), "Man");
    EXPECT_EQ(B64(std::string("TWFu\0TWFu", 9)), "Man");
    EXPECT_EQ(B64("T"), "");   // one character carries no whole byte
    EXPECT_EQ(B64("\xC0TWFu\xFF"), "Man");
    // Only the given length is read.
    char out[8];
    EXPECT_EQ(UQTUtils::B64Decode("TWFuTWFu", 4, out), 3);
}

// Against libavutil's decoder, on random text over the alphabet with noise, in the documented buffer size.
TEST(UQTUtilsTextTest, B64DecodeMatchesReference)
{
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(46);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int length = 0; length <= 64; ++length) {
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(length);
            std::string text;
            for (int i = 0; i < length; ++i) {
                // Values below 64 pick from the alphabet, and the other 16, a fifth of the draws,
                // pick one of eight noise bytes. NUL is not among them, because B64Decode would
                // stop there while the reference text would go on.
                const unsigned r = random() % 80;
                text += r < 64 ? alphabet[r] : "=\n\r -\x80\xFF*"[r % 8];
            }
            // Reference: the alphabet characters only, padded to whole groups.
            std::string clean;
            for (char c : text)
                if (alphabet.find(c) != std::string::npos)
                    clean += c;
            // One character left over has 6 bits, too few for a byte, so it is dropped. The
            // remainder is then 0, 2 or 3, and at most two '=' are added.
            if (clean.size() % 4 == 1)
                clean.pop_back();
            while (clean.size() % 4)
                clean += '=';
            std::vector<uint8_t> expected(clean.size() + 1);
            const int n = av_base64_decode(expected.data(), clean.c_str(), int(expected.size()));
            ASSERT_GE(n, 0);
            std::vector<char> out(size_t(3 * length / 4 + 2));
            const int got = UQTUtils::B64Decode(text.data(), length, out.data());
            ASSERT_EQ(got, n);
            EXPECT_EQ(std::memcmp(out.data(), expected.data(), size_t(n)), 0);
            EXPECT_EQ(out[size_t(got)], '\0');
        }
    }
}

TEST(UQTUtilsTextTest, ParseSpropParameterSets)
{
    // "Z0IAHg==" is 67 42 00 1E, "aM4G4g==" is 68 CE 06 E2.
    const std::string text = "profile-level-id=42001e; sprop-parameter-sets=Z0IAHg==,aM4G4g==;x=TWFu";
    std::vector<uint8_t> out(64, 0xAA);
    const int n = UQTUtils::ParseSpropParameterSets(text.data(), int(text.size()), out.data());
    // Each set is written as the start code 00 00 00 01 and its decoded bytes, 8 in all here. The
    // semicolon ends the list, so x=TWFu adds nothing.
    const std::vector<uint8_t> expected = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0x06, 0xE2};
    ASSERT_EQ(n, int(expected.size()));
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), expected);

    // The attribute must begin at least 22 bytes before the end.
    const std::string tail = "sprop-parameter-sets=";
    EXPECT_EQ(UQTUtils::ParseSpropParameterSets(tail.data(), int(tail.size()), out.data()), 0);
    const std::string oneByte = "sprop-parameter-sets=TQ";
    // The name and its '=' take 21 characters, so a length of 22 admits only the 'T'. That decodes
    // to no byte, and the 4 are the start code alone.
    EXPECT_EQ(UQTUtils::ParseSpropParameterSets(oneByte.data(), 22, out.data()), 4);
    EXPECT_EQ(UQTUtils::ParseSpropParameterSets("abc", 3, out.data()), 0);
    // An empty run ends the list; a control character stops it.
    const std::string empty = "sprop-parameter-sets=,TWFu";
    EXPECT_EQ(UQTUtils::ParseSpropParameterSets(empty.data(), int(empty.size()), out.data()), 0);
    const std::string stop = "sprop-parameter-sets=TWFu\r\n,TWFu";
    // 4 bytes of start code and 3 of "Man"; the set after the line break is not reached.
    EXPECT_EQ(UQTUtils::ParseSpropParameterSets(stop.data(), int(stop.size()), out.data()), 7);
}

TEST(UQTUtilsTextTest, DivisorRows)
{
    EXPECT_EQ(UQTUtils::GCD(12, 18), 6);
    EXPECT_EQ(UQTUtils::GCD(7, 0), 7);
    EXPECT_EQ(UQTUtils::GCD(0, 7), 7);
    EXPECT_EQ(UQTUtils::LCM(4, 6), 12);
    EXPECT_EQ(UQTUtils::LCM(0, 5), 0);
    EXPECT_EQ(UQTUtils::LCM(5, 0), 0);
    // Neighbouring integers share no divisor above 1, so the multiple would be their whole
    // product.
    EXPECT_EQ(UQTUtils::LCM(INT64_MAX, INT64_MAX - 1), 0);   // does not fit
    struct Case { int64_t n, first, last, result; };
    // result is the candidate itself, not its gcd with n. Bounds below 1 are raised before their
    // order is tested: 5..-1 becomes 5..1, which gives last, now 1.
    const Case kCases[] = {
        {12, 1, 10, 6},    // 6 has gcd 6; nothing later in range beats it
        {12, 1, 12, 12},   // the largest gcd is 12 itself
        {12, 7, 11, 8},    // gcds 1, 4, 3, 2, 1
        {9, 1, 7, 6},      // 3 and 6 tie at 3: the last wins
        {10, 3, 3, 3},     // one candidate
        {12, 10, 3, 3},    // first > last gives last
        {12, 0, 0, 1},     // both count as 1
        {12, -5, 4, 4},    // first counts as 1
        {12, 5, -1, 1},    // last counts as 1, so first > last
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.first << ".." << c.last);
        EXPECT_EQ(UQTUtils::FindLargestGCDInRange(c.n, c.first, c.last), c.result);
    }
}
