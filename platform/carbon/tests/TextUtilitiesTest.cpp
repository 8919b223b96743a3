/*
 * Checks text comparison, parse tables, case mapping, number conversion, encoding choice and date
 * conversion against exact expected values. Most tests pass small literals straight to the Carbon
 * calls. The encoding test instead steers the library through the process environment, which
 * SetLanguage changes and does not restore.
 */
#include <Carbon/Carbon.h>
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

void SetLanguage(const char* lang)
{
    setenv("LANG", lang, 1);
    // These variables take precedence over LANG in the usual locale lookup, so a value inherited
    // from the developer's shell would override the language under test.
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
}

SInt32 Order(UCCollateOptions options, const std::u16string& a, const std::u16string& b, Boolean* equivalent = nullptr)
{
    // 99 is no comparison result, so an order that was never written shows up as a failure.
    SInt32 order = 99;
    Boolean eq = false;
    EXPECT_EQ(UCCompareTextDefault(options, reinterpret_cast<const UniChar*>(a.data()), UniCharCount(a.size()),
                                   reinterpret_cast<const UniChar*>(b.data()), UniCharCount(b.size()), &eq, &order),
              noErr);
    if (equivalent)
        *equivalent = eq;
    return order;
}

TEST(UCCompareTextDefaultTest, CollationOptions)
{
    const UCCollateOptions kSort = 0x3800E;   // as the sort comparison uses
    // Differs from kSort only in bit 0x8, the one that makes "movie" and "MOVIE" equal. The last
    // two cases below pass that bit alone, which drops the handling of punctuation and of digits
    // as numbers.
    const UCCollateOptions kCaseSensitive = 0x38006;
    struct Case {
        const char* name;
        UCCollateOptions options;
        std::u16string a, b;
        SInt32 order;
        bool equivalent;
    };
    const Case kCases[] = {
        {"numbers in names", kSort, u"Track 2", u"Track 10", -1, false},
        {"case ignored", kSort, u"movie", u"MOVIE", 0, true},
        {"case counts", kCaseSensitive, u"movie", u"Movie", -1, false},
        {"diacritics count", kSort, u"resume", u"r\u00E9sum\u00E9", -1, false},
        {"composed equals decomposed", kSort, u"\u00E9", u"e\u0301", 0, true},
        {"width ignored", kSort, u"\uFF21", u"a", 0, true},
        {"punctuation significant", kSort, u"a-b", u"ab", -1, false},
        {"punctuation ignored without the flag", 0x8, u"a-b", u"ab", 0, true},
        {"digits as text without the flag", 0x8, u"2", u"10", 1, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Boolean eq = !c.equivalent;
        EXPECT_EQ(Order(c.options, c.a, c.b, &eq), c.order);
        EXPECT_EQ(bool(eq), c.equivalent);
    }
    EXPECT_EQ(UCCompareTextDefault(0, nullptr, 3, nullptr, 0, nullptr, nullptr), paramErr);
}

TEST(TextUtilsTest, ParseTablesAndCase)
{
    CharByteTable table;
    EXPECT_TRUE(FillParseTable(table, smJapanese));
    // An entry of 1 marks the first byte of a two-byte character, 0 a byte that stands alone.
    EXPECT_EQ(table[0x81], 1);
    EXPECT_EQ(table[0x9F], 1);
    EXPECT_EQ(table[0xA0], 0);   // half-width katakana: one byte
    EXPECT_EQ(table[0xE0], 1);
    EXPECT_EQ(table['A'], 0);
    // The same table is filled again, so 0x81 must go from 1 back to 0: the call has to write the
    // zero entries too.
    EXPECT_TRUE(FillParseTable(table, smRoman));
    EXPECT_EQ(table[0x81], 0);
    EXPECT_FALSE(FillParseTable(table, 99));

    char roman[] = "caf\x8E \x9A\xBF";   // "café öø" in MacRoman
    UppercaseText(roman, SInt16(strlen(roman)), smRoman);
    EXPECT_STREQ(roman, "CAF\x83 \x85\xAF");
    char sjis[] = "a\x82\x61z";   // 'a', a two-byte character whose second byte is 'a', 'z'
    // The length counts bytes. Stepping by whole characters turns 61 82 61 7A into 41 82 61 5A; a
    // bytewise mapping would also change the second 61 and so damage the two-byte character.
    UppercaseText(sjis, 4, smJapanese);
    EXPECT_STREQ(sjis, "A\x82\x61Z");

    Str255 s;
    // The smallest SInt32, whose magnitude does not fit the type, is the edge case in both
    // directions. It is written as a subtraction because 2147483648 is not an int literal.
    NumToString(-2147483647 - 1, s);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s + 1), s[0]), "-2147483648");
    SInt32 n = 0;
    StringToNum(s, &n);
    EXPECT_EQ(n, -2147483647 - 1);
}

TEST(TextCommonTest, EncodingChoiceFollowsTheLanguageAndTheText)
{
    SetLanguage("en_US.UTF-8");
    EXPECT_EQ(GetApplicationTextEncoding(), kTextEncodingMacRoman);
    EXPECT_EQ(GetApplicationScript(), smRoman);
    UInt8 out[16];
    ByteCount length = 0;
    TextEncoding encoding = 99;
    EXPECT_EQ(GetTextAndEncodingFromCFString(CFSTR("Caf\u00E9"), out, sizeof out, &length, &encoding), noErr);
    EXPECT_EQ(encoding, kTextEncodingMacRoman);
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(out[3], 0x8E);
    // MacRoman has no kanji, so the text decides against the language setting. Two characters of
    // two bytes each give the length 4.
    EXPECT_EQ(GetTextAndEncodingFromCFString(CFSTR("\u65E5\u672C"), out, sizeof out, &length, &encoding), noErr);
    EXPECT_EQ(encoding, kTextEncodingMacJapanese);
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(out[0], 0x93);
    // The text needs four bytes and only three are offered.
    EXPECT_EQ(GetTextAndEncodingFromCFString(CFSTR("Caf\u00E9"), out, 3, &length, &encoding), kTECOutputBufferFullStatus);
    EXPECT_EQ(GetTextAndEncodingFromCFString(CFSTR("\U0001F600"), out, sizeof out, &length, &encoding),
              kTextUndefinedElementErr);

    // The language changes within one process, so the answer must follow the environment and not a
    // value kept from the first call.
    SetLanguage("ja_JP.UTF-8");
    EXPECT_EQ(GetApplicationTextEncoding(), kTextEncodingMacJapanese);
    EXPECT_EQ(GetApplicationScript(), smJapanese);
    SetLanguage("zh_TW.UTF-8");
    EXPECT_EQ(GetApplicationTextEncoding(), kTextEncodingMacChineseTrad);
}

TEST(UnicodeUtilitiesTest, ClassicSecondsConvert)
{
    CFAbsoluteTime t = 1;
    EXPECT_EQ(UCConvertSecondsToCFAbsoluteTime(3061152000u, &t), noErr);
    EXPECT_EQ(t, 0.0);   // 2001-01-01 is 3061152000 s after 1904-01-01
    UInt32 s = 0;
    // The sum is 3200493600, above the signed 32-bit limit but within UInt32.
    EXPECT_EQ(UCConvertCFAbsoluteTimeToSeconds(139341600.0, &s), noErr);
    EXPECT_EQ(s, 3061152000u + 139341600u);
    // 3061152000 - 4000000000 is negative, a moment before 1904 that an unsigned count cannot
    // express.
    EXPECT_EQ(UCConvertCFAbsoluteTimeToSeconds(-4e9, &s), paramErr);
}

}   // namespace
