/*
 * Checks the CFString helpers: conversion to C, Pascal and numeric forms, file names,
 * placeholders, searching, replacing and sorting. T builds the inputs from UTF-8 and Utf8 turns
 * results back for comparison, with characters outside ASCII written as byte escapes. Where two
 * Get() values are compared, the helper must return the very same string object, not just equal
 * text.
 */
#include "foundation/CFStringUtils.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

std::string Utf8(const TCFString& s)
{
    std::string out;
    // A failed conversion is recorded here, and the caller then compares against an empty string.
    EXPECT_TRUE(CFStringToStdString(s, out, kCFStringEncodingUTF8));
    return out;
}

TCFString T(const char* utf8) { return TCFString(utf8); }

TEST(CFStringUtilsTest, CFStringToCStringCutsToMaximum)
{
    TCFString longText(std::string(300, 'a').c_str());
    char buffer[512];
    // The maximum does not count the terminating zero, so 255 needs a buffer of 256 bytes. The
    // returned pointer is the buffer itself, and a maximum of 0 still yields a terminated empty
    // string.
    EXPECT_EQ(CFStringToCString(longText, 255, buffer), buffer);
    EXPECT_EQ(std::string(buffer), std::string(255, 'a'));
    EXPECT_STREQ(CFStringToCString(longText, 0, buffer), "");

    CFStringToCString(T("d\xC3\xA9j\xC3\xA0"), 255, buffer);   // system encoding (MacRoman) bytes
    EXPECT_STREQ(buffer, "d\x8Ej\x88");
    CFStringToCString(kEmptyTCFString, 10, buffer);
    EXPECT_STREQ(buffer, "");
    // Text that the system encoding cannot express is replaced by a fixed message, which is itself
    // cut to the maximum: 6 leaves "<CANNO".
    TCFString han("\xE6\x97\xA5\xE6\x9C\xAC");   // no MacRoman form
    EXPECT_STREQ(CFStringToCString(han, 31, buffer), "<CANNOT DISPLAY>");
    EXPECT_STREQ(CFStringToCString(han, 6, buffer), "<CANNO");

    // The helpers that must hold the whole text fail instead of cutting.
    EXPECT_FALSE(CFStringToCStringInEncoding(longText, 255, buffer, kCFStringEncodingASCII));
    EXPECT_TRUE(CFStringToCStringInEncoding(longText, 300, buffer, kCFStringEncodingASCII));
    EXPECT_TRUE(CFStringToCStringInEncoding(kEmptyTCFString, 0, buffer, kCFStringEncodingASCII));
    std::string kept = "untouched";
    EXPECT_FALSE(CFStringToStdString(han, kept, kCFStringEncodingISOLatin1));
    EXPECT_EQ(kept, "untouched");

    std::ostringstream out;
    // Streaming writes the system encoding, so the accented letter becomes the single byte 8E, and
    // a null string writes nothing.
    out << T("caf\xC3\xA9") << '|' << static_cast<CFStringRef>(nullptr) << '|';
    EXPECT_EQ(out.str(), "caf\x8E||");
}

TEST(CFStringUtilsTest, CFStringToPascalString)
{
    Str255 p;
    CFStringToPascalString(T("Caf\xC3\xA9"), p, 255);
    ASSERT_EQ(p[0], 4);
    EXPECT_EQ(p[4], 0x8E);
    CFStringToPascalString(T("\xE6\x97\xA5\xE6\x9C\xAC"), p, 255);   // in the encoding that holds it: MacJapanese
    ASSERT_EQ(p[0], 4);
    EXPECT_EQ(p[1], 0x93);
    CFStringToPascalString(T(std::string(20, 'x').c_str()), p, 10);
    EXPECT_EQ(p[0], 10);
    // The length byte can count no further than 255, and that many characters fill a Str255 to its
    // last element.
    CFStringToPascalString(T(std::string(300, 'y').c_str()), p, 255);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[255], 'y');
    CFStringToPascalString(kEmptyTCFString, p, 255);
    EXPECT_EQ(p[0], 0);
    EXPECT_FALSE(CFStringToPascalStringInEncoding(T(std::string(20, 'x').c_str()), p, 10, kCFStringEncodingASCII));
}

TEST(CFStringUtilsTest, BytesAndNumbers)
{
    UInt8 bytes[16];
    // The literal is split because b is a hexadecimal digit and would otherwise be read as part of
    // the escape before it.
    TCFString text("a\xE2\x82\xAC" "b");   // a, euro, b
    // Latin-1 has no euro sign. With substitution it becomes '?' and all 3 characters are
    // converted; without it the conversion stops in front of the sign, after 1 byte.
    EXPECT_EQ(CFStringToBytes(text, bytes, sizeof bytes, kCFStringEncodingISOLatin1, true, false), 3);
    EXPECT_EQ(bytes[1], '?');
    EXPECT_EQ(CFStringToBytes(text, bytes, sizeof bytes, kCFStringEncodingISOLatin1, false, false), 1);
    // One byte each for a and b and three for the euro sign. In the 16-bit form below, the mark
    // and three units take two bytes each, which makes 8.
    EXPECT_EQ(CFStringGetByteLength(text, kCFStringEncodingUTF8, false, false), 5);
    EXPECT_EQ(CFStringGetByteLength(text, kCFStringEncodingUnicode, false, true), 8);   // mark + three units
    // A lead byte without its continuation is not valid UTF-8, and the result is the shared empty
    // string rather than null.
    const UInt8 bad[] = {0xC3};
    EXPECT_EQ(CreateCFStringFromBytes(bad, 1, kCFStringEncodingUTF8, false).Get(), kEmptyTCFString.Get());
    EXPECT_EQ(Utf8(CreateCFStringFromBytes(bytes, 1, kCFStringEncodingUTF8, false)), "a");

    struct Case {
        const char* text;
        SInt32 s32;
        bool ok32;
        SInt64 s64;
        bool ok64;
    };
    // The two widths differ on bad input: for "123abc" the 32-bit form gives 0 and the 64-bit form
    // keeps 123, though both report failure. A number too large for 32 bits is clamped to
    // INT32_MAX and still reported as good, and empty text counts as a valid 0.
    const Case kCases[] = {
        {"42", 42, true, 42, true},
        {"123abc", 0, false, 123, false},
        {"-17", -17, true, -17, true},
        {"99999999999", INT32_MAX, true, 99999999999LL, true},
        {"", 0, true, 0, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        // Starts as the opposite of the expected flag, so a helper that never writes it fails.
        bool ok = !c.ok32;
        EXPECT_EQ(CFStringToSInt32(T(c.text), 10, &ok), c.s32);
        EXPECT_EQ(ok, c.ok32);
        ok = !c.ok64;
        EXPECT_EQ(CFStringToSInt64(T(c.text), 10, &ok), c.s64);
        EXPECT_EQ(ok, c.ok64);
    }
    // The flag is optional; null is accepted.
    EXPECT_EQ(CFStringToSInt32(T("ff"), 16, nullptr), 255);
    bool ok = false;
    EXPECT_DOUBLE_EQ(CFStringToDouble(T("2.5"), &ok), 2.5);
    EXPECT_TRUE(ok);
    EXPECT_DOUBLE_EQ(CFStringToDouble(T("2.5s"), &ok), 2.5);
    EXPECT_FALSE(ok);
}

TEST(CFStringUtilsTest, Extensions)
{
    struct Case {
        const char* name;
        const char* extension;
        const char* without;
    };
    // The extension starts at the last dot and includes it, with at most 13 characters after the
    // dot. Deleting is stricter than getting: in "v1.5 final" the part from the dot is returned as
    // an extension, but the name is not shortened because of the space. A name that starts with
    // its only dot is all extension, so nothing remains.
    const Case kCases[] = {
        {"movie.mov", ".mov", "movie"},
        {"name.", ".", "name"},
        {"name", "", "name"},
        {"v1.5 final", ".5 final", "v1.5 final"},                 // a space follows the dot
        {"file.abcdefghijklm", ".abcdefghijklm", "file"},         // 13 after the dot
        {"file.abcdefghijklmn", "", "file.abcdefghijklmn"},       // 14 after the dot
        {".hidden", ".hidden", ""},
        {"archive.tar.gz", ".gz", "archive.tar"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8(CFStringGetExtension(T(c.name))), c.extension);
        EXPECT_EQ(Utf8(CFStringDeleteExtension(T(c.name))), c.without);
    }
}

TEST(CFStringUtilsTest, MakeFileSystemName)
{
    // The name has 300 units. The extension is kept, so its 4 units leave 251 of the 255 for the
    // rest.
    std::string longName = std::string(296, 'n') + ".mov";
    TCFString cut = MakeFileSystemName(T(longName.c_str()), 255);
    EXPECT_EQ(Utf8(cut), std::string(251, 'n') + ".mov");
    EXPECT_EQ(Utf8(MakeFileSystemName(T("a:b:c.ts"), 255)), "a_b_c.ts");
    // A limit of 0 means no cutting. The accented letter comes back as e followed by a combining
    // accent.
    EXPECT_EQ(Utf8(MakeFileSystemName(T("caf\xC3\xA9"), 0)), "cafe\xCC\x81");   // decomposed
    // An extension as long as the limit is not kept.
    EXPECT_EQ(Utf8(MakeFileSystemName(T("abcdef.xyz"), 4)), "abcd");
    // A cut never splits a surrogate pair.
    EXPECT_EQ(Utf8(MakeFileSystemName(T("ab\xF0\x9F\x98\x80" "cd"), 3)), "ab");
}

TEST(CFStringUtilsTest, Placeholders)
{
    TCFString text("^1 before ^0, ^0 again, ^2");
    // Only the first occurrence of each placeholder is replaced, and ^2 stays because no text was
    // given for it.
    EXPECT_EQ(Utf8(ReplaceCFStringPlaceholders(text, T("A"), T("B"))), "B before A, ^0 again, ^2");
    // An empty replacement leaves its placeholder standing instead of removing it.
    EXPECT_EQ(Utf8(ReplaceCFStringPlaceholders(text, T(""), T("B"))), "B before ^0, ^0 again, ^2");
    // A replacement holding a later placeholder is substituted by the later step.
    EXPECT_EQ(Utf8(ReplaceCFStringPlaceholders(T("^0"), T("x^2"), nullptr, T("y"))), "xy");
    EXPECT_EQ(Utf8(ReplaceCFStringPlaceholders(nullptr, T("x"))), "");
}

TEST(CFStringUtilsTest, ReplaceAndFind)
{
    TCFString text("Fish and fish and FISH");
    // Without the last flag only the first match is replaced, which is "Fish" here because case is
    // ignored.
    EXPECT_EQ(Utf8(ReplaceInCFString(text, T("fish"), T("cat"), kCFCompareCaseInsensitive, false)),
              "cat and fish and FISH");
    EXPECT_EQ(Utf8(ReplaceInCFString(text, T("fish"), T("cat"), kCFCompareCaseInsensitive, true)),
              "cat and cat and cat");
    EXPECT_EQ(Utf8(ReplaceInCFString(text, T("fish"), T("cat"), 0, true)), "Fish and cat and FISH");
    // A replacement that holds the searched text ends all the same.
    EXPECT_EQ(Utf8(ReplaceInCFString(text, T("fish"), T("catfish"), kCFCompareCaseInsensitive, true)),
              "catfish and catfish and catfish");
    // The search starts over after each replacement, so joined pieces are found too.
    EXPECT_EQ(Utf8(ReplaceInCFString(T("aaab"), T("ab"), T("b"), 0, true)), "b");
    EXPECT_EQ(ReplaceInCFString(text, T("whale"), T("x"), 0, true).Get(), text.Get());

    // The matches lie at 0, 9 and 18. Starting at 5 spares the first, and the 100 may reach past
    // the 22 units of the text.
    EXPECT_EQ(Utf8(FindAndReplaceInCFString(text, T("fish"), T("cod"), 5, 100, kCFCompareCaseInsensitive)),
              "Fish and cod and cod");
    // A negative start makes the call do nothing, unlike the ranged search further down, which
    // clamps it.
    EXPECT_EQ(FindAndReplaceInCFString(text, T("fish"), T("cod"), -1, 5, 0).Get(), text.Get());
    EXPECT_EQ(FindAndReplaceInCFString(text, T("whale"), T("cod"), 0, 100, 0).Get(), text.Get());

    // Units 1 and 2, "bc", make way for the new text. A length past the end is cut to what is
    // there, and a negative location leaves the text as it was.
    EXPECT_EQ(Utf8(CFStringReplaceRange(T("abcdef"), CFRangeMake(1, 2), T("XY"))), "aXYdef");
    EXPECT_EQ(Utf8(CFStringReplaceRange(T("abc"), CFRangeMake(10, 0), T("X"))), "abXc");   // past the end: last index
    EXPECT_EQ(Utf8(CFStringReplaceRange(T("abc"), CFRangeMake(1, 10), T("X"))), "aX");
    EXPECT_EQ(Utf8(CFStringReplaceRange(T("abc"), CFRangeMake(-1, 1), T("X"))), "abc");

    // The second argument is a set of single characters, not a phrase; an empty replacement
    // deletes each of them.
    EXPECT_EQ(Utf8(ReplaceCharactersInCFString(T("a/b:c/d"), T("/:"), kEmptyTCFString)), "abcd");
    EXPECT_EQ(Utf8(ReplaceCharactersInCFString(T("a/b:c"), T("/:"), T("_"))), "a_b_c");
    EXPECT_EQ(Utf8(ReplaceCharactersInCFString(T("a/b"), T("/"), T("//"))), "a//b");   // ends

    CFRange r = FindInCFString(text, T("FISH"), 0);
    EXPECT_EQ(r.location, 18);
    r = FindInCFString(text, T("whale"), 0);
    EXPECT_EQ(r.location, kCFNotFound);
    EXPECT_EQ(r.length, 0);
    r = FindInCFStringRange(text, 1, 100, T("fish"), kCFCompareCaseInsensitive);
    EXPECT_EQ(r.location, 9);
    // A start beyond the end sets both fields to kCFNotFound, while the plain search above reports
    // a miss with length 0.
    r = FindInCFStringRange(text, 100, 5, T("fish"), 0);
    EXPECT_EQ(r.location, kCFNotFound);
    EXPECT_EQ(r.length, kCFNotFound);
    r = FindInCFStringRange(text, -3, 7, T("Fish"), 0);   // clamped to the first four units
    EXPECT_EQ(r.location, 0);

    EXPECT_TRUE(CFStringHasPrefix(text, T("fish AND"), kCFCompareCaseInsensitive));
    EXPECT_FALSE(CFStringHasPrefix(text, T("fish"), 0));
    EXPECT_FALSE(CFStringHasPrefix(T("ab"), T("abc"), 0));
    EXPECT_TRUE(CFStringEndsWithNoCase(T("clip.AC3"), T(".ac3")));
    EXPECT_FALSE(CFStringEndsWithNoCase(T("clip.ac3.mov"), T(".ac3")));
}

TEST(CFStringUtilsTest, CaseTrimConcatAndSort)
{
    EXPECT_EQ(Utf8(TrimCFString(T("  x y \n"))), "x y");
    // The sharp s becomes two letters, so the result is longer than the input and a buffer sized
    // for the input would be too small.
    EXPECT_EQ(Utf8(UppercaseCFString(T("stra\xC3\x9F" "e"))), "STRASSE");
    EXPECT_EQ(Utf8(LowercaseCFString(T("\xC3\x89T\xC3\x89"))), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(Utf8(CapitalizeCFString(T("hello wORLD"))), "Hello World");
    EXPECT_EQ(Utf8(NormalizeCFString(T("e\xCC\x81"), kCFStringNormalizationFormC)), "\xC3\xA9");
    EXPECT_EQ(Utf8(ConcatCFStrings(T("ab"), T("cd"))), "abcd");

    // Digits compare as numbers, so 2 comes before 10, and case is ignored. With the last argument
    // false even "a" and "b" compare as equal.
    EXPECT_EQ(CompareCFStringsForSort(T("Episode 2"), T("episode 10"), true), -1);
    EXPECT_EQ(CompareCFStringsForSort(T("episode 10"), T("Episode 2"), true), 1);
    EXPECT_EQ(CompareCFStringsForSort(T("Movie"), T("movie"), true), 0);
    EXPECT_EQ(CompareCFStringsForSort(T("a"), T("b"), false), 0);
    // Only the first 255 units count.
    std::string a = std::string(255, 'x') + "a", b = std::string(255, 'x') + "b";
    // The strings first differ at index 255, which is the 256th unit.
    EXPECT_EQ(CompareCFStringsForSort(T(a.c_str()), T(b.c_str()), true), 0);

    UniChar units[4] = {};
    // Copies no more than two units; the array was zeroed, so units[2] shows that the third was
    // not copied.
    CFStringToUniChars(T("wxyz"), 2, units);
    EXPECT_EQ(units[1], 'x');
    EXPECT_EQ(units[2], 0);
    HFSUniStr255 name;
    CFStringToHFSUniStr255(T(std::string(300, 'h').c_str()), &name);
    EXPECT_EQ(name.length, 255);
    char* copy = CFStringCreateUTF8CString(T("\xE2\x82\xAC"));
    EXPECT_STREQ(copy, "\xE2\x82\xAC");
    // The copy belongs to the caller and is released with free.
    free(copy);
    EXPECT_EQ(CFStringUTF8Length(T("\xE2\x82\xAC")), 3u);
    // The euro sign takes three bytes and the terminating zero the fourth. One more character does
    // not fit, and then the result is empty rather than cut inside a character.
    char u8[4];
    EXPECT_STREQ(CFStringToUTF8(T("\xE2\x82\xAC!"), 4, u8), "");   // does not fit
    EXPECT_STREQ(CFStringToUTF8(T("\xE2\x82\xAC"), 4, u8), "\xE2\x82\xAC");
}

TEST(CFStringUtilsTest, FormatCFString)
{
    TCFString name("LX");
    // %@ expects a plain CFStringRef in the variable arguments, so the wrapper's Get() is passed
    // and not the wrapper.
    TCFString s = FormatCFString(CFSTR("(ID=%d) %@"), -43, name.Get());
    EXPECT_EQ(Utf8(s), "(ID=-43) LX");
    // The bytes expected for accented letters in the tests above, such as 8E, depend on this
    // encoding.
    EXPECT_EQ(GetSystemTextEncoding(), kCFStringEncodingMacRoman);
}

}   // namespace
