/*
 * Checks helpers that search, compare, edit and convert C and Pascal strings, compare Unicode
 * text, and read strings from resources. Pascal cases wrap their text in P and look at the result
 * through Text or the length byte. Where the outcome depends on the user's language, the test
 * first calls UseLanguage; that changes the environment of the whole process and is not undone, so
 * a test must not count on the language it finds. The resource tests write a temporary file in
 * their fixture and read it back through the lookup helpers.
 */
#include "foundation/StringUtils.h"

#include "foundation/CFStringUtils.h"

#include <Carbon/Carbon.h>
#include <DriverServices.h>
#include <Gestalt.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A length-prefixed copy of text.
struct P {
    // A full Str255 whatever the length of the text, because the editing helpers make the string
    // grow in place.
    Str255 s;
    // Text beyond 255 bytes is cut, the most that the length byte can express.
    explicit P(const std::string& text)
    {
        s[0] = UInt8(std::min<size_t>(text.size(), 255));
        memcpy(s + 1, text.data(), s[0]);
    }
    std::string Text() const { return std::string(reinterpret_cast<const char*>(s + 1), s[0]); }
};

// Makes lang the setting that decides: LC_ALL, LC_MESSAGES and LANGUAGE take precedence over LANG,
// so a value inherited from the shell would otherwise win.
void UseLanguage(const char* lang)
{
    setenv("XDG_CONFIG_HOME", "/nonexistent-kinoport-test", 1);   // no stored preferences
    setenv("LANG", lang, 1);
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
}

TEST(StringUtilsTest, SearchAndCompare)
{
    const char* text = "abcdef";
    // "de" takes up bytes 3 and 4, so 5 is the smallest limit that finds it.
    EXPECT_EQ(CStringFindWithin(text, "de", 5), text + 3);
    EXPECT_EQ(CStringFindWithin(text, "de", 4), nullptr);   // would reach past the first four
    EXPECT_EQ(CStringFindWithin(text, "", 0), text);
    const char* ab = "ab";
    EXPECT_EQ(CStringFindWithin(ab, "b", 99), ab + 1);
    EXPECT_EQ(CStringFindWithin("ab\0cd", "cd", 5), nullptr);   // the scan stops at the NUL
    EXPECT_TRUE(BytesEqual("ab", "cd", 0));
    EXPECT_FALSE(BytesEqual("ab", "ac", 2));

    P a("movie.mov"), b("movie.mkv"), empty("");
    EXPECT_TRUE(PStringEqual(a.s, P("movie.mov").s));
    EXPECT_FALSE(PStringEqual(a.s, b.s));
    // "movie.m" is common to both, seven characters; the eighth is 'o' against 'k'.
    EXPECT_TRUE(PStringPrefixEqual(a.s, b.s, 7));
    EXPECT_FALSE(PStringPrefixEqual(a.s, b.s, 8));
    // A prefix length beyond the end of one string does not match, although the three characters
    // present agree.
    EXPECT_FALSE(PStringPrefixEqual(a.s, P("mov").s, 4));
    EXPECT_TRUE(PStringContains(a.s, P("e.m").s));
    EXPECT_TRUE(PStringContains(a.s, empty.s));
    EXPECT_FALSE(PStringContains(P("ab").s, P("abc").s));
    EXPECT_TRUE(PStringEndsWith(a.s, P(".mov").s));
    EXPECT_FALSE(PStringEndsWith(P("ov").s, P(".mov").s));
    EXPECT_TRUE(PStringContainsChar(a.s, '.'));
    EXPECT_FALSE(PStringContainsChar(a.s, 'x'));

    UseLanguage("en_US.UTF-8");
    // 0x8E against 0x83 and 'v' against 'V': the match has to fold case beyond ASCII, by the rules
    // of the Roman script chosen above.
    EXPECT_TRUE(PStringExtensionEquals(P("Clip.M\x8E" "v").s, P(".m\x83V").s));   // e-acute upper-cased
    EXPECT_FALSE(PStringExtensionEquals(P("Clip.mov").s, P(".mkv").s));
    // A name without a dot has no extension, and that does not equal an empty one.
    EXPECT_FALSE(PStringExtensionEquals(P("noextension").s, P("").s));

    const UniChar x[] = {'F', 'i', 'l', 'e', ' ', '2'}, y[] = {'f', 'i', 'l', 'e', ' ', '1', '0'};
    // When a side is empty the lengths alone decide: empty sorts before text, and two empty texts
    // are equal.
    EXPECT_EQ(CompareUnicodeText(x, 0, y, 7, true, false), -1);
    EXPECT_EQ(CompareUnicodeText(x, 0, y, 0, true, false), 0);
    EXPECT_EQ(CompareUnicodeText(x, 6, y, 0, true, false), 1);
    // Digits are compared as numbers. Character by character '1' would come before '2' and the
    // result would be 1.
    EXPECT_EQ(CompareUnicodeText(x, 6, y, 7, false, false), -1);   // 2 before 10
    EXPECT_EQ(CompareUnicodeText(x, 4, y, 4, false, true), 0);     // "File" and "file" are equivalent
    EXPECT_EQ(CompareUnicodeText(x, 4, y, 4, true, true), 1);      // not when case counts
}

TEST(StringUtilsTest, Editing)
{
    P text(std::string(250, 'x'));
    // After 250 characters only five of the ten digits fit. The rest is dropped and the new length
    // is returned.
    EXPECT_EQ(PStringAppend(text.s, P("0123456789").s), 255);
    EXPECT_EQ(text.Text(), std::string(250, 'x') + "01234");
    // A full string has to stay as it is: a length of 256 would wrap the length byte to 0.
    PStringAppendChar(text.s, '!');
    EXPECT_EQ(text.s[0], 255);
    P self("ab");
    // Source and destination are one buffer, so the length byte changes under the source too. A
    // count read after that change would copy four characters instead of two.
    PStringAppend(self.s, self.s);
    EXPECT_EQ(self.Text(), "abab");
    PStringAppendSpace(self.s);
    // "abab " has 5 characters and "-42" adds 3, hence 8.
    EXPECT_EQ(PStringAppendNumber(self.s, -42), 8);
    EXPECT_EQ(self.Text(), "abab -42");

    struct Case {
        const char* name;
        const char* stem;
        const char* extension;
    };
    // The split is at the last dot, as archive.tar.gz shows, and the dot goes with the extension,
    // so stem and extension joined give the name back.
    const Case kCases[] = {
        {"movie.mov", "movie", ".mov"},
        {"name.", "name", "."},
        {"a.bcdef", "a", ".bcdef"},         // the dot six characters from the end
        {"a.bcdefg", "a.bcdefg", ""},       // seven: not found
        {"archive.tar.gz", "archive.tar", ".gz"},
        {"plain", "plain", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        P name(c.name);
        Str255 extension;
        EXPECT_EQ(PStringSplitExtension(name.s, extension), int(strlen(c.stem)));
        EXPECT_EQ(name.Text(), c.stem);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(extension + 1), extension[0]), c.extension);
        // A fresh copy, because name has already lost its extension. Both functions have to agree
        // on where the stem ends.
        P again(c.name);
        EXPECT_EQ(PStringDeleteExtension(again.s), int(strlen(c.stem)));
        EXPECT_EQ(again.Text(), c.stem);
    }

    Str255 out;
    PStringTrimLeadingSpaces(P("   ab ").s, out);
    EXPECT_EQ(P("ab ").Text(), std::string(reinterpret_cast<char*>(out + 1), out[0]));
    // A string of nothing but spaces keeps one of them, so the result is not empty.
    PStringTrimLeadingSpaces(P("   ").s, out);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], ' ');

    // 0x80 lies outside ASCII and has to pass unchanged. PStringUppercase below does map such
    // letters: 0x8E becomes 0x83.
    P mixed("MiXeD \x80");
    PStringLowercaseASCII(mixed.s);
    EXPECT_EQ(mixed.Text(), "mixed \x80");
    UseLanguage("en_US.UTF-8");
    P upper("caf\x8E");
    PStringUppercase(upper.s);
    EXPECT_EQ(upper.Text(), "CAF\x83");
}

TEST(StringUtilsTest, Placeholders)
{
    // The first argument stands for ^0, the second for ^1. A caret that starts no such
    // placeholder, or that ends the text, is copied as it is.
    P text("^1 and ^0, ^a, ^9 and ^");
    PStringReplacePlaceholders(text.s, P("zero").s, P("one").s, nullptr, nullptr);
    EXPECT_EQ(text.Text(), "one and zero, ^a, ^9 and ^");
    P removed("[^0]");
    // A null argument counts as empty text, so the placeholder disappears.
    PStringReplacePlaceholders(removed.s, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(removed.Text(), "[]");
    P full("^0^0");
    P big(std::string(200, 'b'));
    // Two copies of 200 characters would make 400; the first 255 are kept.
    PStringReplacePlaceholders(full.s, big.s, nullptr, nullptr, nullptr);
    EXPECT_EQ(full.Text(), std::string(255, 'b'));   // cut where the scratch ends
}

TEST(StringUtilsTest, Conversions)
{
    EXPECT_EQ(CStringLength16(nullptr), 0);
    EXPECT_EQ(CStringLength16("abc"), 3);
    char c[400];
    memset(c, 'c', 300);
    c[300] = 0;
    // 300 characters are cut to 255, and those kept move up by one byte to make room for the
    // length, so c[255] holds the last of them.
    CStringToPStringInPlace(c);
    EXPECT_EQ(UInt8(c[0]), 255);
    EXPECT_EQ(c[255], 'c');
    // Length byte plus "abc" takes as many bytes as "abc" plus NUL, so the conversion works in
    // place in both directions.
    char small[8] = "abc";
    CStringToPStringInPlace(small);
    EXPECT_EQ(small[0], 3);
    EXPECT_EQ(std::string(small + 1, 3), "abc");
    PStringToCStringInPlace(reinterpret_cast<UInt8*>(small));
    EXPECT_STREQ(small, "abc");
    CStringToPStringInPlace(nullptr);   // null stays null

    // Parsing stops at the first character that cannot belong to the number. Text without a number
    // gives 0.
    EXPECT_DOUBLE_EQ(PStringToDouble(P("3.5x").s), 3.5);
    EXPECT_DOUBLE_EQ(PStringToDouble(P("x").s), 0);
}

TEST(StringUtilsTest, TruncationKeepsTwoByteCharactersWhole)
{
    const char* text = "ab\x82\xA0" "cd";   // a, b, one Shift-JIS character, c, d
    char out[16];
    // A limit of 3 bytes falls between 0x82 and 0xA0. Whether those are two characters or one
    // depends on the script, so the same cut is tried under both languages.
    UseLanguage("en_US.UTF-8");
    CStringCopyTruncated(text, out, 3);
    EXPECT_STREQ(out, "ab\x82");   // Roman: bytes are characters
    UseLanguage("ja_JP.UTF-8");
    CStringCopyTruncated(text, out, 3);
    EXPECT_STREQ(out, "ab");       // the cut would split the two-byte character
    CStringCopyTruncated(text, out, 4);
    EXPECT_STREQ(out, "ab\x82\xA0");
    CStringCopyTruncated(text, out, 10);
    EXPECT_STREQ(out, text);
    // The fill makes even a lone terminating NUL visible.
    memset(out, 'z', sizeof out);
    CStringCopyTruncated(text, out, 0);
    EXPECT_EQ(out[0], 'z');   // nothing for a size of 0

    Str255 p;
    P source(text);
    // The language is still Japanese here: a third byte would be the lead byte 0x82 alone, so two
    // are kept.
    PStringCopyTruncated(source.s, p, 3);
    EXPECT_EQ(p[0], 2);
    PStringCopyTruncated(source.s, p, 100);
    EXPECT_EQ(p[0], 6);
}

TEST(StringUtilsTest, SystemQueries)
{
    EXPECT_EQ(GetGestaltValue(FourCC("zzzz")), 0);   // unknown selector
    SInt32 response = 0;
    ASSERT_EQ(Gestalt(FourCC("sysv"), &response), noErr);
    EXPECT_EQ(GetGestaltValue(FourCC("sysv")), response);
}

// Writes a resource file with one 'STR ' and one 'STR#' and makes it current.
class ResourceStringsTest : public testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/kinoport-res-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        mFolder = folder;
        FSRef parent, file;
        ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(folder), &parent, nullptr), noErr);
        const UniChar name[] = {'s', '.', 'r', 's', 'r', 'c'};
        FSCreateResFile(&parent, 6, name, 0, nullptr, &file, nullptr);
        ASSERT_EQ(ResError(), noErr);
        mRef = FSOpenResFile(&file, fsRdWrPerm);
        ASSERT_GT(mRef, 0);
        UseResFile(mRef);
        const UInt8 single[] = {5, 'H', 'e', 'l', 'l', 'o'};
        Handle h = nullptr;
        ASSERT_EQ(PtrToHand(single, &h, sizeof single), noErr);
        AddResource(h, FourCC("STR "), 128, reinterpret_cast<ConstStr255Param>("\0"));
        // A two-byte big-endian count, then the Pascal strings. The last byte, 0x8E, is e-acute in
        // Mac Roman and has to come out as C3 A9 in UTF-8.
        const UInt8 list[] = {0, 2, 3, 'o', 'n', 'e', 4, 'c', 'a', 'f', 0x8E};
        Handle l = nullptr;
        ASSERT_EQ(PtrToHand(list, &l, sizeof list), noErr);
        AddResource(l, FourCC("STR#"), 129, reinterpret_cast<ConstStr255Param>("\0"));
        ASSERT_EQ(ResError(), noErr);
    }
    void TearDown() override
    {
        if (mRef > 0)
            CloseResFile(mRef);
        std::string cleanup = "rm -rf " + mFolder;
        EXPECT_EQ(system(cleanup.c_str()), 0);
    }
    std::string mFolder;
    // Stays -1 when SetUp stops before the file is open. TearDown runs even then and must not
    // close anything.
    ResFileRefNum mRef = -1;
};

TEST_F(ResourceStringsTest, ReadsAndCachesStrings)
{
    std::string out;
    ASSERT_TRUE(CFStringToStdString(GetResourceCFString(128, 0), out, kCFStringEncodingUTF8));
    EXPECT_EQ(out, "Hello");
    ASSERT_TRUE(CFStringToStdString(GetResourceCFString(129, 2), out, kCFStringEncodingUTF8));
    EXPECT_EQ(out, "caf\xC3\xA9");
    TCFString first = GetResourceCFString(129, 1);
    EXPECT_EQ(GetResourceCFString(129, 1).Get(), first.Get());   // cached: the same object
    EXPECT_TRUE(GetResourceCFString(129, 3).IsEmpty());
    EXPECT_TRUE(GetResourceCFString(300, 0).IsEmpty());

    P text("list: ");
    // "list: " has 6 characters and "one" makes it 9.
    EXPECT_EQ(PStringAppendIndString(text.s, 129, 1), 9);
    EXPECT_EQ(text.Text(), "list: one");
    EXPECT_EQ(PStringAppendIndString(text.s, 129, 7), 9);   // a missing entry appends nothing
}

TEST_F(ResourceStringsTest, MissingStringIsAskedForAgain)
{
    // This id must not be found anywhere earlier in the process: a found string stays cached, and
    // the lookup would then not be empty.
    EXPECT_TRUE(GetResourceCFString(131, 0).IsEmpty());
    // The resource appears later: the empty answer was not remembered.
    const UInt8 later[] = {3, 'n', 'o', 'w'};
    Handle h = nullptr;
    ASSERT_EQ(PtrToHand(later, &h, sizeof later), noErr);
    AddResource(h, FourCC("STR "), 131, reinterpret_cast<ConstStr255Param>("\0"));
    std::string out;
    ASSERT_TRUE(CFStringToStdString(GetResourceCFString(131, 0), out, kCFStringEncodingUTF8));
    EXPECT_EQ(out, "now");
}

}   // namespace
