/*
 * Runs the service-information decoder over literal byte sequences, the upper halves of the ISO
 * 8859 tables, and Korean, Chinese and Unicode text, with iconv supplying the expected values or
 * the input for the larger sets. Decode starts from a given previous content and returns UTF-16
 * units, so that replacing and appending can be told apart. The last tests cover the
 * length-prefixed and zero-terminated entry points, where the returned byte count matters as well
 * as the text.
 */
#include "ts/text/TSDecodeText.h"

#include "TSTextTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The top byte is 0 in these codes; one case below sets it to 0x20 to show that both forms select
// the same table.
constexpr uint32_t kCzech = 0x206373;    // the converter's form: a blank, then c, s
constexpr uint32_t kSlovak = 0x20736B;
constexpr uint32_t kHungarian = 0x206875;
// A language without a table of its own, for which ISO 8859-1 is expected.
constexpr uint32_t kGerman = 0x206465;

TSSectionEnvironmentRef Environment(uint32_t flags)
{
    TSSectionEnvironmentRef e(new TSSectionEnvironment);
    e->flags = flags;
    return e;
}

std::u16string Decode(const std::vector<uint8_t>& bytes, uint32_t language = 0,
                      const TSSectionEnvironmentRef& environment = nullptr, const char* previous = "")
{
    TCFString text(previous);
    // An exact-size copy, so that a read past the text shows under ASan.
    std::vector<uint8_t> copy(bytes);
    TSDecodeText(environment, copy.empty() ? nullptr : copy.data(), text, uint32_t(copy.size()), language);
    return Units(text);
}

struct TextCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t language;
    // 0 runs the case with a null environment, not with one whose flags are clear.
    uint32_t flags;
    std::u16string expected;
};

// Puts the 31 codes 0x80-0x9F other than 0x8A between "Zp" and "r", then 0x8A before "a". Only the
// 0x8A may leave a trace, as a line feed.
std::vector<uint8_t> WithControls()
{
    std::vector<uint8_t> b = {0x5A, 0x70};
    for (int c = 0x80; c <= 0x9F; c++)
        if (c != 0x8A)
            b.push_back(uint8_t(c));
    b.insert(b.end(), {0x72, 0x8A, 0x61});
    return b;
}

// Each case is decoded over the string "previous", which must be gone afterwards except in the
// cases that set kISDB. The bytes C2 65 show the language at work: for Czech they are an acute
// accent composed with e, for German two separate ISO 8859-1 characters. In the case that is not
// UTF-8, 28 cannot follow C3, so the whole text is read again as single bytes.
const std::vector<TextCase> kTextCases = {
    {"8859-9", {0x05, 0x41, 0x62, 0x63}, 0, 0, u"Abc"},
    {"selector alone", {0x05}, 0, 0, u""},
    {"no bytes", {}, 0, 0, u""},
    {"0x10 table 2", {0x10, 0x00, 0x02, 0xC1}, 0, 0, u"\u00C1"},
    {"0x10 table 12", {0x10, 0x00, 0x0C, 0x41}, 0, 0, u"A"},
    {"0x10 without text", {0x10, 0x00, 0x02}, 0, 0, u""},
    {"0x10 cut off", {0x10, 0x00}, 0, 0, u""},
    {"UTF-16", {0x14, 0x00, 0x41, 0xE0, 0x8A, 0x00, 0x42}, 0, 0, u"A\nB"},
    {"UTF-16 odd byte", {0x14, 0x00, 0x41, 0xE0, 0x8A, 0x00, 0x42, 0x43}, 0, 0, u"A\nB"},
    {"UTF-16 controls", {0x14, 0xE0, 0x80, 0x00, 0x41, 0xE0, 0x9F}, 0, 0, u"A"},
    {"10646", {0x11, 0x30, 0x42, 0x00, 0x41}, 0, 0, u"\u3042A"},
    {"no selector", {0x5A, 0x70, 0x72, 0x8A, 0x61}, 0, 0, u"Zpr\na"},
    {"no selector, controls vanish", WithControls(), 0, 0, u"Zpr\na"},
    {"Czech", {0xC2, 0x65}, kCzech, 0, u"\u00E9"},
    {"Czech, top byte 0x20", {0xC2, 0x65}, 0x20000000 | kCzech, 0, u"\u00E9"},
    {"Slovak", {0xCF, 0x73}, kSlovak, 0, u"\u0161"},
    {"German", {0xC2, 0x65}, kGerman, 0, u"\u00C2e"},
    {"Hungarian", {0xF5, 0x6B}, kHungarian, 0, u"\u0151k"},
    {"selector beats language", {0x05, 0xC2, 0x65}, kCzech, 0, u"\u00C2e"},
    {"8859-1 selector", {0x08, 0xE9}, 0, 0, u"\u00E9"},
    {"unassigned selector", {0x1F, 0xE9}, 0, 0, u"\u00E9"},
    {"UTF-8", {0x15, 0xC3, 0xA9, 0xC2, 0x8A, 0xC2, 0x86, 0x41}, 0, 0, u"\u00E9\nA"},
    {"not UTF-8", {0x15, 0xC3, 0x28, 0x8A}, 0, 0, u"\u00C3(\n"},
    {"byte the table lacks", {0x02, 0xA1}, 0, 0, u"<CANNOT DECODE>"},
    {"ISDB despite a selector", {0x05, 0x0E, 0x41, 0x42}, 0, TSSectionEnvironment::kISDB, u"previousAB"},
    {"ISDB variant", {0xA4}, 0, TSSectionEnvironment::kISDB | TSSectionEnvironment::kISDBVariant, u"previous\u20AC"},
    {"variant flag alone is DVB", {0x41}, 0, TSSectionEnvironment::kISDBVariant, u"A"},
};

TEST(TSDecodeTextTest, Vectors)
{
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(c.bytes, c.language, c.flags ? Environment(c.flags) : nullptr, "previous"), c.expected);
    }
    // ARIB text is appended to what the string held; everything else replaces it.
    EXPECT_EQ(Decode({0x0E, 0x41}, 0, Environment(TSSectionEnvironment::kISDB), "x"), u"xA");
}

// The bytes that select a table and the ISO 8859 part they must lead to.
struct Table {
    std::vector<uint8_t> prefix;
    int part;   // ISO 8859 part
};

std::vector<Table> Tables()
{
    std::vector<Table> t;
    // The part is the selector plus 4. 0x08 interrupts the run, as it would give part 12, and is
    // listed by itself as part 1.
    for (int s = 0x01; s <= 0x07; s++)
        t.push_back({{uint8_t(s)}, s + 4});
    t.push_back({{0x08}, 1});
    for (int s = 0x09; s <= 0x0B; s++)
        t.push_back({{uint8_t(s)}, s + 4});
    // Reaches parts 1-9 through the three-byte form, where the number is the part itself.
    for (int n = 1; n <= 9; n++)
        t.push_back({{0x10, 0x00, uint8_t(n)}, n});
    return t;
}

TEST(TSDecodeTextTest, SelectedTablesMatchIconv)
{
    for (const Table& table : Tables()) {
        char name[16];
        snprintf(name, sizeof name, "ISO-8859-%d", table.part);
        SCOPED_TRACE(name);
        // Starts at 0xA0 because 0x80-0x9F are taken out as control codes before the table is
        // used.
        for (int b = 0xA0; b <= 0xFF; b++) {
            std::vector<uint8_t> bytes = table.prefix;
            bytes.push_back(uint8_t(b));
            // Iconv gives no value for a byte that the part leaves undefined, such as A1 in ISO
            // 8859-6, and the decoder must then answer with its marker.
            const auto expected = Iconv(name, {uint8_t(b)});
            EXPECT_EQ(Decode(bytes), expected ? *expected : u"<CANNOT DECODE>") << "byte " << b;
        }
    }
    // Numbers above 9 fall back to ISO 8859-1, where byte and code point are equal: E9 must give
    // U+00E9.
    for (int n = 10; n <= 15; n++) {
        SCOPED_TRACE(n);
        for (int b = 0xA0; b <= 0xFF; b++)
            EXPECT_EQ(Decode({0x10, 0x00, uint8_t(n), uint8_t(b)}), std::u16string(1, char16_t(b)));
    }
}

// Double-byte text with its line feeds written as the unit E0 8A, behind the selector.
std::vector<uint8_t> DoubleByteText(uint8_t selector, const char* encoding, const std::vector<std::u16string>& lines)
{
    std::vector<uint8_t> out = {selector};
    for (size_t i = 0; i < lines.size(); i++) {
        if (i > 0)
            out.insert(out.end(), {0xE0, 0x8A});
        const auto bytes = IconvFromUnits(encoding, lines[i]);
        // The decoder reads two bytes at a time, so a single-byte character here would shift all
        // the pairs after it and spoil the comparison.
        EXPECT_EQ(bytes.size(), lines[i].size() * 2) << "double-byte characters only";
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

TEST(TSDecodeTextTest, KoreanChineseAndUnicodeRoundTrip)
{
    const std::vector<std::u16string> korean = {u"\uD55C\uAD6D\uC5B4", u"\uBC29\uC1A1"};
    const std::vector<std::u16string> chinese = {u"\u4E2D\u6587", u"\u7535\u89C6\u8282\u76EE"};
    auto kr = DoubleByteText(0x12, "EUC-KR", korean);
    auto cn = DoubleByteText(0x13, "EUC-CN", chinese);
    EXPECT_EQ(Decode(kr), korean[0] + u"\n" + korean[1]);
    EXPECT_EQ(Decode(cn), chinese[0] + u"\n" + chinese[1]);
    kr.push_back(0xB0);   // a last odd byte is ignored
    cn.push_back(0xB0);
    EXPECT_EQ(Decode(kr), korean[0] + u"\n" + korean[1]);
    EXPECT_EQ(Decode(cn), chinese[0] + u"\n" + chinese[1]);

    const std::u16string unicode = u"Gr\u00FC\u00DFe \u65E5\u672C";
    std::vector<uint8_t> utf16 = {0x14};
    // The stream carries the high byte first whatever the machine's order: U+00FC is written as 00
    // FC.
    for (char16_t u : unicode)
        utf16.insert(utf16.end(), {uint8_t(u >> 8), uint8_t(u)});
    // A line feed as E0 8A, an exclamation mark as 00 21, and a lone 7F that must be ignored.
    utf16.insert(utf16.end(), {0xE0, 0x8A, 0x00, 0x21, 0x7F});
    EXPECT_EQ(Decode(utf16), unicode + u"\n!");
}

TEST(TSDecodeTextTest, LengthPrefixedTextStaysInItsBytes)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int available;
        std::u16string expected;
        // The length byte's value plus one, even when the text is cut: a length of 5 with two
        // bytes behind it decodes "ab" but returns 6.
        int consumed;
    };
    const Case cases[] = {
        {"whole", {0x03, 'a', 'b', 'c', 'd'}, 5, u"abc", 4},
        {"empty", {0x00, 'a'}, 2, u"", 1},
        {"text past the bytes", {0x05, 'a', 'b'}, 3, u"ab", 6},
        {"length byte at the end", {0x04}, 1, u"", 5},
        {"nothing available", {}, 0, u"", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> copy(c.bytes);   // exact size
        TCFString text("old");
        EXPECT_EQ(TSDecodeLengthPrefixedText(nullptr, copy.empty() ? nullptr : copy.data(), c.available, text, 0),
                  c.consumed);
        EXPECT_EQ(Units(text), c.expected);
    }
    // The language and the environment are passed on.
    std::vector<uint8_t> czech = {0x02, 0xC2, 0x65};
    TCFString text;
    // C2 65 becomes one accented letter only if the language arrives. Likewise, the ISDB call
    // below keeps its "x" only if the flag does.
    TSDecodeLengthPrefixedText(nullptr, czech.data(), 3, text, kCzech);
    EXPECT_EQ(Units(text), u"\u00E9");
    std::vector<uint8_t> isdb = {0x02, 0x0E, 0x41};
    TCFString appended("x");
    TSDecodeLengthPrefixedText(Environment(TSSectionEnvironment::kISDB), isdb.data(), 3, appended, 0);
    EXPECT_EQ(Units(appended), u"xA");
}

TEST(TSDecodeTextTest, CStringTextOfAnyLength)
{
    // 600 characters are more than an 8-bit length could state; the zero-terminated form has to
    // bring them all through.
    const std::string long600(600, 'q');
    std::vector<char> heap(long600.begin(), long600.end());
    heap.push_back(0);
    EXPECT_EQ(Units(TSDecodeCStringText(nullptr, heap.data())), std::u16string(600, u'q'));
    // The literal is split because a hexadecimal escape takes in all the hex digits after it, and
    // A, b and c are such digits.
    EXPECT_EQ(Units(TSDecodeCStringText(nullptr, "\x05" "Abc")), u"Abc");
    EXPECT_EQ(Units(TSDecodeCStringText(nullptr, "")), u"");
    EXPECT_EQ(Units(TSDecodeCStringText(Environment(TSSectionEnvironment::kISDB), "\x0E" "AB")), u"AB");
}

}   // namespace
