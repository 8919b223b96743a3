/*
 * Tests string creation, encoding conversion, formatting, reference counting, searching and
 * editing through the CoreFoundation C interface. Most encoding tests walk a table: bytes become a
 * string, its UTF-16 units are compared with the expected text, and the string is often turned
 * back into bytes to check the opposite direction. Small helpers extract units, UTF-8 or raw
 * bytes, and a scope guard releases the objects even when an assertion leaves the test early. The
 * expected byte orders assume a little-endian host.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Owns one reference for the test's duration.
struct Ref {
    // Copying a Ref copies the pointer without a retain, and both copies would then release it.
    // Each one therefore has to be built in place and not copied.
    CFTypeRef p;
    explicit Ref(CFTypeRef r) : p(r) {}
    ~Ref() { CFRelease(p); }
    CFStringRef s() const { return static_cast<CFStringRef>(p); }
};

// Returns the raw UTF-16 units, so a character beyond U+FFFF shows up as two. The cast relies on
// UniChar and char16_t both being 16 bits wide.
std::u16string Units(CFStringRef s)
{
    std::u16string out(size_t(CFStringGetLength(s)), u'\0');
    CFStringGetCharacters(s, CFRangeMake(0, CFIndex(out.size())), reinterpret_cast<UniChar*>(out.data()));
    return out;
}

std::string Utf8(CFStringRef s)
{
    // The maximum size does not include the terminating NUL, hence the extra byte.
    std::vector<char> b(size_t(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1));
    EXPECT_TRUE(CFStringGetCString(s, b.data(), CFIndex(b.size()), kCFStringEncodingUTF8));
    // The result is built from a C string, so it ends at the first NUL in the text.
    return b.data();
}

// Converts in two passes: the first has no buffer and only measures, the second fills a vector of
// exactly that size. Both must get the same arguments, or the size would not match. With a loss
// byte of 0, conversion stops at the first unit the encoding cannot express, so the result may
// cover only the start of the string.
std::vector<UInt8> Bytes(CFStringRef s, CFStringEncoding e, UInt8 loss = 0, bool external = false)
{
    CFIndex used = 0;
    CFStringGetBytes(s, CFRangeMake(0, CFStringGetLength(s)), e, loss, external, nullptr, 0, &used);
    std::vector<UInt8> b{};
    b.resize(size_t(used));
    CFStringGetBytes(s, CFRangeMake(0, CFStringGetLength(s)), e, loss, external, b.data(), used, &used);
    return b;
}

TEST(CFStringEncodingTest, AllMacRomanBytesRoundTripThroughUTF16AndUTF8)
{
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const UInt8 byte = UInt8(b);
        // A single byte must always decode, and to exactly one UTF-16 unit; the two assertions
        // below hold all 256 values to that.
        Ref s(CFStringCreateWithBytes(nullptr, &byte, 1, kCFStringEncodingMacRoman, false));
        ASSERT_NE(s.p, nullptr);
        ASSERT_EQ(CFStringGetLength(s.s()), 1);
        // Through UTF-16 big-endian bytes and back.
        std::vector<UInt8> u16 = Bytes(s.s(), kCFStringEncodingUTF16BE);
        Ref back16(CFStringCreateWithBytes(nullptr, u16.data(), CFIndex(u16.size()), kCFStringEncodingUTF16BE, false));
        // The braces make a vector with one element; parentheses would make one of that many zero
        // bytes.
        EXPECT_EQ(Bytes(back16.s(), kCFStringEncodingMacRoman), std::vector<UInt8>{byte});
        // Through UTF-8 and back.
        std::vector<UInt8> u8 = Bytes(s.s(), kCFStringEncodingUTF8);
        Ref back8(CFStringCreateWithBytes(nullptr, u8.data(), CFIndex(u8.size()), kCFStringEncodingUTF8, false));
        ASSERT_NE(back8.p, nullptr);
        EXPECT_EQ(Bytes(back8.s(), kCFStringEncodingMacRoman), std::vector<UInt8>{byte});
    }
}

TEST(CFStringEncodingTest, SingleByteTablesMapKnownCharacters)
{
    struct Case {
        const char* name;
        CFStringEncoding encoding;
        UInt8 byte;
        char16_t unit;   // 0: the byte is not valid text
    };
    // Several rows share a byte on which the encodings disagree: 0x80 is A-umlaut in Mac Roman,
    // the euro in CP1252 and invalid in ASCII. The CP1252 byte 0x81 has no assigned character and
    // is expected to pass through as U+0081, so that it can still be written back.
    const Case kCases[] = {
        {"MacRoman A-umlaut", kCFStringEncodingMacRoman, 0x80, 0x00C4},
        {"MacRoman euro", kCFStringEncodingMacRoman, 0xDB, 0x20AC},
        {"MacRoman apple logo", kCFStringEncodingMacRoman, 0xF0, 0xF8FF},
        {"MacRoman caron", kCFStringEncodingMacRoman, 0xFF, 0x02C7},
        {"MacRoman nbsp", kCFStringEncodingMacRoman, 0xCA, 0x00A0},
        {"Latin-1 identity", kCFStringEncodingISOLatin1, 0xE9, 0x00E9},
        {"Latin-1 C1", kCFStringEncodingISOLatin1, 0x85, 0x0085},
        {"CP1252 euro", kCFStringEncodingWindowsLatin1, 0x80, 0x20AC},
        {"CP1252 S-caron", kCFStringEncodingWindowsLatin1, 0x8A, 0x0160},
        {"CP1252 y-diaeresis", kCFStringEncodingWindowsLatin1, 0x9F, 0x0178},
        {"CP1252 unassigned", kCFStringEncodingWindowsLatin1, 0x81, 0x0081},
        {"CP1252 Latin-1 part", kCFStringEncodingWindowsLatin1, 0xFC, 0x00FC},
        {"ASCII high byte", kCFStringEncodingASCII, 0x80, 0},
        {"ASCII letter", kCFStringEncodingASCII, 0x41, 0x0041},
        {"ISO 8859-5 (iconv)", kCFStringEncodingISOLatinCyrillic, 0xB0, 0x0410},
        {"ISO 8859-15 euro (iconv)", kCFStringEncodingISOLatin9, 0xA4, 0x20AC},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Ref s(CFStringCreateWithBytes(nullptr, &c.byte, 1, c.encoding, false));
        if (c.unit == 0) {
            EXPECT_EQ(s.p, nullptr);
            // A rejected byte gives no string, so there is nothing to convert back.
            continue;
        }
        ASSERT_NE(s.p, nullptr);
        EXPECT_EQ(Units(s.s()), std::u16string(1, c.unit));
        EXPECT_EQ(Bytes(s.s(), c.encoding), std::vector<UInt8>{c.byte});
    }
}

TEST(CFStringEncodingTest, UTF8GoldenBytesAndInvalidInput)
{
    // The last two units are one surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits
    // 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00. UTF-8 must join them into one
    // four-byte sequence, so the five units take 1 + 2 + 3 + 4 = 10 bytes.
    const UniChar text[] = {'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00};   // A, e-acute, euro, U+1F600
    Ref s(CFStringCreateWithCharacters(nullptr, text, 5));
    const std::vector<UInt8> expected = {0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80};
    EXPECT_EQ(Bytes(s.s(), kCFStringEncodingUTF8), expected);

    // The last three rows have well-formed lead and continuation bytes, so they are caught only by
    // checking the decoded value: 0x2F fits in one byte, 0xD800 is a surrogate, and 0x110000 lies
    // past the last code point.
    const struct {
        const char* name;
        std::vector<UInt8> bytes;
    } kBad[] = {{"lone continuation", {0x80}},
                {"truncated sequence", {0xE2, 0x82}},
                {"overlong slash", {0xC0, 0xAF}},
                {"encoded surrogate", {0xED, 0xA0, 0x80}},
                {"beyond U+10FFFF", {0xF4, 0x90, 0x80, 0x80}}};
    for (const auto& c : kBad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CFStringCreateWithBytes(nullptr, c.bytes.data(), CFIndex(c.bytes.size()), kCFStringEncodingUTF8, false),
                  nullptr);
    }
}

TEST(CFStringEncodingTest, ByteOrderMarks)
{
    struct Case {
        const char* name;
        std::vector<UInt8> bytes;
        CFStringEncoding encoding;
        bool external;
        std::u16string expected;
    };
    // The external flag decides whether a leading mark is interpreted or kept as text, and which
    // byte order applies when there is none. The encodings that name their byte order keep the
    // mark as U+FEFF. In the UTF-32 row the mark is dropped and the remaining four bytes give
    // 0x0001F600, which the string holds as two units.
    const Case kCases[] = {
        {"BE mark consumed", {0xFE, 0xFF, 0x00, 0x41, 0x00, 0x42}, kCFStringEncodingUnicode, true, u"AB"},
        {"LE mark consumed", {0xFF, 0xFE, 0x41, 0x00, 0x42, 0x00}, kCFStringEncodingUnicode, true, u"AB"},
        {"no mark external is big-endian", {0x00, 0x41}, kCFStringEncodingUnicode, true, u"A"},
        {"no mark internal is host order", {0x41, 0x00}, kCFStringEncodingUnicode, false, u"A"},
        {"explicit BE keeps the mark", {0xFE, 0xFF, 0x00, 0x41}, kCFStringEncodingUTF16BE, false, u"\uFEFFA"},
        {"explicit LE", {0x41, 0x00, 0xAC, 0x20}, kCFStringEncodingUTF16LE, false, u"A\u20AC"},
        {"UTF-8 mark dropped when external", {0xEF, 0xBB, 0xBF, 0x41}, kCFStringEncodingUTF8, true, u"A"},
        {"UTF-8 mark kept when internal", {0xEF, 0xBB, 0xBF, 0x41}, kCFStringEncodingUTF8, false, u"\uFEFFA"},
        {"UTF-32 BE mark", {0x00, 0x00, 0xFE, 0xFF, 0x00, 0x01, 0xF6, 0x00}, kCFStringEncodingUTF32, true,
         u"\U0001F600"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Ref s(CFStringCreateWithBytes(nullptr, c.bytes.data(), CFIndex(c.bytes.size()), c.encoding, c.external));
        ASSERT_NE(s.p, nullptr);
        EXPECT_EQ(Units(s.s()), c.expected);
    }
    // An odd byte count is not UTF-16.
    const UInt8 odd[] = {0x00, 0x41, 0x00};
    EXPECT_EQ(CFStringCreateWithBytes(nullptr, odd, 3, kCFStringEncodingUTF16BE, false), nullptr);
    // The external form of UTF-16 leads with a host-order mark.
    Ref ab(CFStringCreateWithCString(nullptr, "AB", kCFStringEncodingASCII));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(Bytes(ab.s(), kCFStringEncodingUnicode, 0, true), (std::vector<UInt8>{0xFF, 0xFE, 0x41, 0x00, 0x42, 0x00}));
}

TEST(CFStringEncodingTest, GetCStringFailsWhenTextDoesNotFit)
{
    Ref s(CFStringCreateWithCString(nullptr, "hello", kCFStringEncodingASCII));
    char buffer[16];
    // The buffer is filled first so that a zero in its first byte proves the failed call left an
    // empty string behind.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(CFStringGetCString(s.s(), buffer, 5, kCFStringEncodingASCII));   // no room for the NUL
    EXPECT_EQ(buffer[0], 0);
    // Five letters and the NUL need exactly 6 bytes.
    EXPECT_TRUE(CFStringGetCString(s.s(), buffer, 6, kCFStringEncodingASCII));
    EXPECT_STREQ(buffer, "hello");

    const UniChar euroA[] = {0x20AC, 'A'};
    Ref euro(CFStringCreateWithCharacters(nullptr, euroA, 2));
    EXPECT_FALSE(CFStringGetCString(euro.s(), buffer, 16, kCFStringEncodingISOLatin1));   // no form in Latin-1
    EXPECT_TRUE(CFStringGetCString(euro.s(), buffer, 16, kCFStringEncodingMacRoman));
    // The literal is split because a hex escape takes in every hex digit that follows, and A is
    // one.
    EXPECT_STREQ(buffer, "\xDB" "A");

    Str255 p;
    // A Pascal string starts with a length byte and has no NUL, so five letters again need 6
    // bytes: the length and the text.
    EXPECT_TRUE(CFStringGetPascalString(s.s(), p, 6, kCFStringEncodingASCII));
    EXPECT_EQ(p[0], 5);
    EXPECT_FALSE(CFStringGetPascalString(s.s(), p, 5, kCFStringEncodingASCII));
}

TEST(CFStringEncodingTest, GetBytesLossByteAndBufferLimit)
{
    const UniChar text[] = {'a', 0x4E00, 'b'};
    Ref s(CFStringCreateWithCharacters(nullptr, text, 3));
    // With a loss byte, the character that Mac Roman lacks is replaced and conversion goes on to
    // the end.
    EXPECT_EQ(Bytes(s.s(), kCFStringEncodingMacRoman, '?'), (std::vector<UInt8>{'a', '?', 'b'}));
    UInt8 buffer[8];
    CFIndex used = -1;
    // Without a loss byte conversion stops before the unit that has no form.
    EXPECT_EQ(CFStringGetBytes(s.s(), CFRangeMake(0, 3), kCFStringEncodingMacRoman, 0, false, buffer, 8, &used), 1);
    // The return value counts the UTF-16 units converted, while this counts the bytes written.
    // They agree here because the letter before the gap takes one byte.
    EXPECT_EQ(used, 1);
    // A full buffer stops it too.
    EXPECT_EQ(CFStringGetBytes(s.s(), CFRangeMake(0, 3), kCFStringEncodingUTF8, 0, false, buffer, 3, &used), 1);
    // In UTF-8 the letter takes 1 byte and U+4E00 takes 3. With room for 3 bytes, the second
    // character is left out whole instead of being cut; with room for 4, both fit and the count is
    // 2 units.
    EXPECT_EQ(used, 1);
    EXPECT_EQ(CFStringGetBytes(s.s(), CFRangeMake(0, 3), kCFStringEncodingUTF8, 0, false, buffer, 4, &used), 2);
    EXPECT_EQ(used, 4);
}

TEST(CFStringEncodingTest, MultiByteEncodingsThroughIconv)
{
    struct Case {
        const char* name;
        CFStringEncoding encoding;
        std::vector<UInt8> bytes;
        std::u16string text;
    };
    // ISO 2022 JP and HZ switch character sets inside the text, so a converter carries state from
    // one character to the next. When the text ends in the second set, the writer still has to add
    // the sequence that returns to ASCII, which the ISO 2022 JP row and the last row check. In HZ
    // a tilde introduces a switch, so a literal one is written twice.
    const Case kCases[] = {
        {"Shift-JIS", kCFStringEncodingShiftJIS, {0x93, 0xFA, 0x96, 0x7B}, u"\u65E5\u672C"},
        {"EUC-JP", kCFStringEncodingEUC_JP, {0xC6, 0xFC, 0xCB, 0xDC}, u"\u65E5\u672C"},
        {"EUC-KR", kCFStringEncodingEUC_KR, {0xC7, 0xD1}, u"\uD55C"},
        {"GB 2312 (EUC-CN)", kCFStringEncodingEUC_CN, {0xD6, 0xD0}, u"\u4E2D"},
        {"Big5", kCFStringEncodingBig5, {0xA4, 0xA4}, u"\u4E2D"},
        {"ISO 2022 JP", kCFStringEncodingISO_2022_JP, {0x1B, 0x24, 0x42, 0x46, 0x7C, 0x1B, 0x28, 0x42},
         u"\u65E5"},
        {"HZ", kCFStringEncodingHZ_GB_2312, {'A', '~', '{', 0x56, 0x50, '~', '}', '~', '~', 'B'}, u"A\u4E2D~B"},
        {"HZ ending in Chinese", kCFStringEncodingHZ_GB_2312, {'~', '{', 0x56, 0x50, '~', '}'}, u"\u4E2D"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Confirms first that the encoding is supported here, so a missing converter is not
        // mistaken for a wrong conversion.
        ASSERT_TRUE(CFStringIsEncodingAvailable(c.encoding));
        Ref s(CFStringCreateWithBytes(nullptr, c.bytes.data(), CFIndex(c.bytes.size()), c.encoding, false));
        ASSERT_NE(s.p, nullptr);
        EXPECT_EQ(Units(s.s()), c.text);
        // The comparison is exact, so the switching sequences must also appear at the same places
        // as in the input.
        EXPECT_EQ(Bytes(s.s(), c.encoding), c.bytes);
    }
}

TEST(CFStringFormatTest, Directives)
{
    Ref name(CFStringCreateWithCString(nullptr, "caf\xC3\xA9", kCFStringEncodingUTF8));
    struct Case {
        const char* name;
        // The strings are created while the table is built, before the loop starts. Each is
        // released when the table goes out of scope.
        Ref result;
        const char* expected;   // UTF-8
    };
    // The trailing zero is needed because %S reads units until it meets one.
    const UniChar wide[] = {'w', 0x00FC, 0};
    // The narrowed row keeps the low bits only: 300 - 256 = 44 and 70000 - 65536 = 4464. In the
    // precision row two letters of "abc" are kept and padded on the left to 6. Padding counts
    // characters and not UTF-8 bytes, so the accented word, 4 characters in 5 bytes, still gets
    // one space to reach 5. For %s the byte 0x8E is read as Mac Roman, where it is e-acute.
    const Case kCases[] = {
        {"object", Ref(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("<%@>"), name.p)), "<caf\xC3\xA9>"},
        {"positional", Ref(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%2$@-%1$d"), 7, name.p)), "caf\xC3\xA9-7"},
        {"integers", Ref(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%d %5ld|%-4u|%llx %%"), -3, 12L, 9u,
                                                  0xABCDEFULL)), "-3    12|9   |abcdef %"},
        {"narrowed", Ref(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%hhd %hu"), 300, 70000)), "44 4464"},
        {"floating", Ref(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%.2f %g"), 3.14159, 0.5)), "3.14 0.5"},
        {"C string in MacRoman", Ref(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%s"), "\x8E")), "\xC3\xA9"},
        {"precision and width", Ref(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("[%6.2s][%-5@]"), "abc", name.p)),
         "[    ab][caf\xC3\xA9 ]"},
        {"star width", Ref(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("[%*d]"), 4, 5)), "[   5]"},
        {"UTF-16 text and unit", Ref(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%S%C"), wide, UniChar(0x20AC))),
         "w\xC3\xBC\xE2\x82\xAC"},
        {"null object", Ref(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@"), static_cast<CFTypeRef>(nullptr))),
         "(null)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.result.p, nullptr);
        EXPECT_EQ(Utf8(c.result.s()), c.expected);
    }
}

TEST(CFStringObjectTest, RetainReleaseAndConstants)
{
    CFStringRef s = CFStringCreateWithCString(nullptr, "x", kCFStringEncodingASCII);
    EXPECT_EQ(CFGetRetainCount(s), 1);
    EXPECT_EQ(CFRetain(s), s);
    EXPECT_EQ(CFGetRetainCount(s), 2);
    // Gives back the extra reference; the creation reference keeps the object alive for the checks
    // that follow.
    CFRelease(s);
    EXPECT_EQ(CFGetRetainCount(s), 1);
    EXPECT_EQ(CFGetTypeID(s), CFStringGetTypeID());
    CFRelease(s);

    // A constant survives any number of releases and is the same object for the same text.
    CFStringRef k = CFSTR("constant text");
    for (int i = 0; i < 5; ++i)
        CFRelease(k);
    EXPECT_EQ(CFStringGetLength(k), 13);
    EXPECT_EQ(__CFStringMakeConstantString("constant text"), k);
}

TEST(CFStringObjectTest, ConcurrentRetainReleaseKeepsCount)
{
    CFStringRef s = CFStringCreateWithCString(nullptr, "shared", kCFStringEncodingASCII);
    std::vector<std::thread> threads;
    // Every thread pairs each retain with a release, and the test holds the creation reference
    // throughout, so the count cannot reach zero midway. If one of the 160000 pairs lost an
    // update, the final count would probably differ from 1.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([s] {
            for (int i = 0; i < 20000; ++i) {
                CFRetain(s);
                CFRelease(s);
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(s);
}

TEST(CFStringSearchTest, CompareFindAndReplace)
{
    Ref a(CFStringCreateWithCString(nullptr, "File10", kCFStringEncodingASCII));
    Ref b(CFStringCreateWithCString(nullptr, "file9", kCFStringEncodingASCII));
    EXPECT_EQ(CFStringCompare(a.s(), b.s(), 0), kCFCompareLessThan);   // 'F' < 'f'
    EXPECT_EQ(CFStringCompare(a.s(), b.s(), kCFCompareCaseInsensitive), kCFCompareLessThan);   // "1" < "9"
    // With this option a run of digits is compared as a number, so 10 comes after 9.
    EXPECT_EQ(CFStringCompare(a.s(), b.s(), kCFCompareCaseInsensitive | kCFCompareNumerically), kCFCompareGreaterThan);
    EXPECT_EQ(CFStringCompare(CFSTR("\u00C9T\u00C9"), CFSTR("\u00E9t\u00E9"), kCFCompareCaseInsensitive),
              kCFCompareEqualTo);

    Ref text(CFStringCreateWithCString(nullptr, "One fish, two FISH, red Fish", kCFStringEncodingASCII));
    // Searching backwards finds the last match, but its location is still counted from the start
    // of the string.
    CFRange r = CFStringFind(text.s(), CFSTR("fish"), kCFCompareCaseInsensitive | kCFCompareBackwards);
    EXPECT_EQ(r.location, 24);
    EXPECT_EQ(r.length, 4);
    r = CFStringFind(text.s(), CFSTR("FISH"), 0);
    EXPECT_EQ(r.location, 14);
    r = CFStringFind(text.s(), CFSTR("whale"), 0);
    EXPECT_EQ(r.location, kCFNotFound);
    // An anchored search matches only at the start of the given range. The word is inside this
    // range but begins at 4, so the search fails; the later call, whose range starts at 4,
    // succeeds. The reported location is relative to the string, not to the range.
    EXPECT_FALSE(CFStringFindWithOptions(text.s(), CFSTR("fish"), CFRangeMake(0, 10), kCFCompareAnchored, &r));
    EXPECT_TRUE(CFStringFindWithOptions(text.s(), CFSTR("one"), CFRangeMake(0, 10),
                                        kCFCompareAnchored | kCFCompareCaseInsensitive, &r));
    EXPECT_TRUE(CFStringFindWithOptions(text.s(), CFSTR("fish"), CFRangeMake(4, 6), kCFCompareAnchored, &r));
    EXPECT_EQ(r.location, 4);

    CFMutableStringRef m = CFStringCreateMutableCopy(nullptr, 0, text.s());
    // Returns the number of replacements. The range is taken from the length before the call,
    // although the text shrinks as it is edited.
    EXPECT_EQ(CFStringFindAndReplace(m, CFSTR("fish"), CFSTR("cat"), CFRangeMake(0, CFStringGetLength(m)),
                                     kCFCompareCaseInsensitive), 3);
    EXPECT_EQ(Utf8(m), "One cat, two cat, red cat");
    // A replacement that contains the searched text is not searched again.
    EXPECT_EQ(CFStringFindAndReplace(m, CFSTR("cat"), CFSTR("catcat"), CFRangeMake(0, CFStringGetLength(m)), 0), 3);
    // The three matches are those present before the call; searching the inserted text again would
    // find more of them without end.
    EXPECT_EQ(Utf8(m), "One catcat, two catcat, red catcat");
    CFRelease(m);
}

TEST(CFStringEditTest, NormaliseCaseAndTrim)
{
    // A maximum length of 0 means no limit.
    CFMutableStringRef m = CFStringCreateMutable(nullptr, 0);
    // The literal is split before the e, which would otherwise be read as part of the hex escape.
    CFStringAppendCString(m, "  \tCaf\xC3\xA9 stra\xC3\x9F" "e\n ", kCFStringEncodingUTF8);
    CFStringTrimWhitespace(m);
    // Only the ends are trimmed; the space between the words stays.
    EXPECT_EQ(Utf8(m), "Caf\xC3\xA9 stra\xC3\x9F" "e");
    CFStringNormalize(m, kCFStringNormalizationFormD);
    // The composed text has 4 + 1 + 6 = 11 units. Decomposing splits only the accented e, at index
    // 3, so the accent stands alone at index 4; the sharp s has no decomposition.
    EXPECT_EQ(CFStringGetLength(m), 12);   // e + combining acute
    EXPECT_EQ(CFStringGetCharacterAtIndex(m, 4), 0x0301);
    CFStringNormalize(m, kCFStringNormalizationFormC);
    EXPECT_EQ(CFStringGetLength(m), 11);
    CFStringUppercase(m, nullptr);
    // The sharp s becomes SS in upper case, so the text grows by one unit. Lowercasing does not
    // undo this, and the steps below therefore expect "strasse".
    EXPECT_EQ(Utf8(m), "CAF\xC3\x89 STRASSE");
    CFStringLowercase(m, nullptr);
    EXPECT_EQ(Utf8(m), "caf\xC3\xA9 strasse");
    CFStringCapitalize(m, nullptr);
    EXPECT_EQ(Utf8(m), "Caf\xC3\xA9 Strasse");

    CFStringReplaceAll(m, CFSTR("\uFB01"));   // compatibility ligature
    // Forms C and D leave the ligature alone; only the compatibility forms split it into two
    // letters.
    CFStringNormalize(m, kCFStringNormalizationFormKC);
    EXPECT_EQ(Utf8(m), "fi");
    CFStringReplaceAll(m, CFSTR("xxabcxx"));
    // Trimming repeats at both ends until the given text no longer matches, so both pairs of x go.
    CFStringTrim(m, CFSTR("x"));
    EXPECT_EQ(Utf8(m), "abc");
    CFRelease(m);
}

}   // namespace
