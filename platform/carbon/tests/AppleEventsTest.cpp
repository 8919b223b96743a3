/*
 * Builds descriptors and whole Apple events and reads them back through the public calls, checking
 * results as well as returned data. Events are made from a format string whose marks take the
 * trailing arguments, then taken apart by attribute, by parameter keyword and by list index.
 * Descriptors that a test keeps are mostly held in a small owner that disposes of them at scope
 * end and checks that result too. Failure paths get equal weight: refused arguments, stale or
 * forged handles, type mismatches and syntax errors with their offsets.
 */
#include <AE/AEDataModel.h>
#include <AE/AEHelpers.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Passed as raw bytes with its own size as typeProcessSerialNumber data, so the order high then
// low and the total of 8 bytes are part of what the tests compare.
struct Psn {
    UInt32 high;
    UInt32 low;
};

// Asks for the size first and then copies exactly that many bytes. A failed copy marks the test as
// failed but still returns the zero-filled buffer.
std::vector<UInt8> DataOf(const AEDesc& d)
{
    std::vector<UInt8> bytes(size_t(AEGetDescDataSize(&d)));
    EXPECT_EQ(AEGetDescData(&d, bytes.data(), Size(bytes.size())), noErr);
    return bytes;
}
// Builds the string from the byte count, not up to a NUL, so a terminator wrongly stored with the
// text would show up as an extra character.
std::string TextOf(const AEDesc& d)
{
    const std::vector<UInt8> b = DataOf(d);
    return std::string(b.begin(), b.end());
}

// Owns one descriptor for the test.
struct Desc {
    // The null start value lets the destructor succeed when a test never fills d, since disposing
    // of a null descriptor gives noErr.
    AEDesc d{typeNull, nullptr};
    // Do not copy a Desc or leave a stale handle in it: the second disposal of the same storage
    // gives errAENotAEDesc and fails the test here.
    ~Desc() { EXPECT_EQ(AEDisposeDesc(&d), noErr); }
};

constexpr Psn kCurrent{0, 2};

// The two @ marks take text and then name: text becomes the single item of the direct object list,
// name the 'snam' parameter. The status is returned unchecked so that callers can also test
// failures.
OSStatus BuildSubroutine(AppleEvent* event, AEBuildError* error, const char* text, const char* name)
{
    return AEBuildAppleEvent(FourCC("ascr"), FourCC("psbr"), typeProcessSerialNumber, &kCurrent, sizeof kCurrent,
                             kAutoGenerateReturnID, kAnyTransactionID, event, error,
                             "'----':[TEXT(@)],'snam':TEXT(@)", text, name);
}

TEST(AppleEventsTest, PlainDescriptorKeepsItsBytesUntilDisposed)
{
    // The NUL in the middle and the missing terminator prove that the given length of 4 decides
    // what is stored, not a string end.
    const char bytes[] = {'a', 'b', 0, 'c'};
    AEDesc d;
    ASSERT_EQ(AECreateDesc(FourCC("scpt"), bytes, 4, &d), noErr);
    EXPECT_EQ(d.descriptorType, FourCC("scpt"));
    EXPECT_EQ(AEGetDescDataSize(&d), 4);
    char out[8] = {};
    // Asking for 2 of the 4 bytes still gives noErr, so a caller learns of truncation only by
    // comparing with AEGetDescDataSize.
    ASSERT_EQ(AEGetDescData(&d, out, 2), noErr);   // truncated copy
    EXPECT_EQ(std::string(out, 2), "ab");
    EXPECT_EQ(DataOf(d), std::vector<UInt8>({'a', 'b', 0, 'c'}));

    SInt32 count = -1;
    EXPECT_EQ(AECountItems(&d, &count), errAEWrongDataType);
    // Taken before the disposal, because AEDisposeDesc resets only the struct it is given; this
    // copy keeps the old handle.
    AEDesc copy = d;
    ASSERT_EQ(AEDisposeDesc(&d), noErr);
    EXPECT_EQ(d.descriptorType, typeNull);
    EXPECT_EQ(d.dataHandle, nullptr);
    // The storage is gone: the stale copy is refused, not followed.
    EXPECT_EQ(AEDisposeDesc(&copy), errAENotAEDesc);
    EXPECT_EQ(AEGetDescData(&copy, out, 8), errAENotAEDesc);
    // The size call has no status to return, so a stale descriptor reads as 0, the same as an
    // empty one.
    EXPECT_EQ(AEGetDescDataSize(&copy), 0);
}

TEST(AppleEventsTest, CreateDescEdgeCases)
{
    AEDesc d;
    EXPECT_EQ(AECreateDesc(typeNull, nullptr, 0, &d), noErr);
    EXPECT_EQ(d.dataHandle, nullptr);
    EXPECT_EQ(AEDisposeDesc(&d), noErr);   // a null descriptor disposes as nothing

    // Text of length 0 is not a null descriptor: it has storage of its own and must be disposed
    // of.
    Desc empty;
    ASSERT_EQ(AECreateDesc(typeChar, nullptr, 0, &empty.d), noErr);
    EXPECT_NE(empty.d.dataHandle, nullptr);
    EXPECT_EQ(AEGetDescDataSize(&empty.d), 0);

    // Three refusals follow: a length without data, a negative length, and bytes for a list, which
    // can only be created empty.
    EXPECT_EQ(AECreateDesc(typeChar, nullptr, 3, &d), paramErr);
    EXPECT_EQ(AECreateDesc(typeChar, "x", -1, &d), paramErr);
    EXPECT_EQ(AECreateDesc(typeAEList, "x", 1, &d), paramErr);
    EXPECT_EQ(d.dataHandle, nullptr);

    Desc list;
    ASSERT_EQ(AECreateDesc(typeAEList, nullptr, 0, &list.d), noErr);
    SInt32 count = -1;
    ASSERT_EQ(AECountItems(&list.d, &count), noErr);
    EXPECT_EQ(count, 0);
    // Indices start at 1, so index 1 is already out of range in an empty list.
    AEDesc item;
    EXPECT_EQ(AEGetNthDesc(&list.d, 1, typeWildCard, nullptr, &item), errAEIllegalIndex);

    // The handle points at a live local variable: readable memory that is no descriptor storage,
    // so it has to be recognised as foreign and refused.
    AEDesc forged{typeChar, reinterpret_cast<AEDataStorage>(&count)};
    EXPECT_EQ(AECountItems(&forged, &count), errAENotAEDesc);
    EXPECT_EQ(AEDisposeDesc(&forged), errAENotAEDesc);
}

TEST(AppleEventsTest, SubroutineEventReadsBack)
{
    Desc event;
    // Starts at 99 so that the no-error value has to be written by the call.
    AEBuildError error{99, 99};
    ASSERT_EQ(BuildSubroutine(&event.d, &error, "hello world", "myscript"), noErr);
    EXPECT_EQ(error.fError, aeBuildSyntaxNoErr);
    EXPECT_EQ(event.d.descriptorType, typeAppleEvent);

    struct Attr {
        AEKeyword key;
        DescType type;
        std::vector<UInt8> bytes;   // machine order: little-endian here
    };
    // Codes are stored as 32-bit numbers, so on a little-endian machine 'ascr' lies in memory as
    // r, c, s, a.
    const Attr kAttrs[] = {
        {keyEventClassAttr, typeType, {'r', 'c', 's', 'a'}},
        {keyEventIDAttr, typeType, {'r', 'b', 's', 'p'}},
        {keyAddressAttr, typeProcessSerialNumber, {0, 0, 0, 0, 2, 0, 0, 0}},   // {high 0, low kCurrentProcess}
        {keyReturnIDAttr, typeSInt16, {0xFF, 0xFF}},                            // -1
        {keyTransactionIDAttr, typeSInt32, {0, 0, 0, 0}},
    };
    for (const Attr& a : kAttrs) {
        SCOPED_TRACE(a.key);
        DescType type = 0;
        Size size = 0;
        UInt8 buf[16] = {};
        // The wildcard accepts the stored type and reports it in type; the 16-byte buffer holds
        // the longest expected value, which has 8 bytes.
        ASSERT_EQ(AEGetAttributePtr(&event.d, a.key, typeWildCard, &type, buf, sizeof buf, &size), noErr);
        EXPECT_EQ(type, a.type);
        ASSERT_EQ(size_t(size), a.bytes.size());
        EXPECT_EQ(std::vector<UInt8>(buf, buf + size), a.bytes);
    }
    Psn psn{9, 9};
    ASSERT_EQ(AEGetAttributePtr(&event.d, keyAddressAttr, typeProcessSerialNumber, nullptr, &psn, sizeof psn, nullptr),
              noErr);
    EXPECT_EQ(psn.high, 0u);
    EXPECT_EQ(psn.low, 2u);
    AEReturnID rid = 0;
    ASSERT_EQ(AEGetAttributePtr(&event.d, keyReturnIDAttr, typeSInt16, nullptr, &rid, sizeof rid, nullptr), noErr);
    EXPECT_EQ(rid, -1);
    // The value is stored as 16 bits, and asking for 32 is refused, not widened.
    EXPECT_EQ(AEGetAttributePtr(&event.d, keyReturnIDAttr, typeSInt32, nullptr, &rid, sizeof rid, nullptr),
              errAECoercionFail);
    EXPECT_EQ(AEGetAttributePtr(&event.d, FourCC("xxxx"), typeWildCard, nullptr, nullptr, 0, nullptr),
              errAEDescNotFound);

    SInt32 count = 0;
    ASSERT_EQ(AECountItems(&event.d, &count), noErr);
    // Counting an event counts its parameters only, here '----' and 'snam'; the five attributes
    // read above are not included.
    EXPECT_EQ(count, 2);

    Desc direct;
    ASSERT_EQ(AEGetParamDesc(&event.d, keyDirectObject, typeAEList, &direct.d), noErr);
    ASSERT_EQ(AECountItems(&direct.d, &count), noErr);
    ASSERT_EQ(count, 1);
    Desc item;
    // Starts at 1 so that the 0 below must come from the call: items of a plain list have no
    // keyword.
    AEKeyword key = 1;
    ASSERT_EQ(AEGetNthDesc(&direct.d, 1, typeChar, &key, &item.d), noErr);
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(item.d.descriptorType, typeChar);
    EXPECT_EQ(TextOf(item.d), "hello world");   // no NUL

    Desc name;
    ASSERT_EQ(AEGetParamDesc(&event.d, FourCC("snam"), typeWildCard, &name.d), noErr);
    EXPECT_EQ(name.d.descriptorType, typeChar);
    EXPECT_EQ(TextOf(name.d), "myscript");

    // Parameters in format order, reachable by index with their keywords.
    Desc second;
    ASSERT_EQ(AEGetNthDesc(&event.d, 2, typeWildCard, &key, &second.d), noErr);
    EXPECT_EQ(key, FourCC("snam"));

    // Left uninitialised, so the null handle checked below can only come from the failed calls. A
    // present parameter of another type and an absent one give different errors.
    AEDesc none;
    EXPECT_EQ(AEGetParamDesc(&event.d, FourCC("snam"), typeAEList, &none), errAECoercionFail);
    EXPECT_EQ(AEGetParamDesc(&event.d, FourCC("nope"), typeWildCard, &none), errAEDescNotFound);
    EXPECT_EQ(none.dataHandle, nullptr);
    // Attributes belong to events; a list is refused before the key matters.
    EXPECT_EQ(AEGetAttributePtr(&direct.d, keyEventClassAttr, typeWildCard, nullptr, nullptr, 0, nullptr),
              errAENotAppleEvent);
}

TEST(AppleEventsTest, FormatSubsetVariants)
{
    Psn psn = kCurrent;
    Desc event;
    // Spaces, quoted types, short codes padded with spaces, nested and empty lists, a repeated key replacing.
    ASSERT_EQ(AEBuildAppleEvent(FourCC("ascr"), FourCC("psbr"), typeProcessSerialNumber, &psn, sizeof psn, 7, 3,
                                &event.d, nullptr, " 'abc' : [ 'utf8'(@) , [TEXT(@)], [] ] , 'x':TX( @ ),'x':TEXT(@) ",
                                "one", "two", "three", "four"),
              noErr);
    SInt32 count = 0;
    ASSERT_EQ(AECountItems(&event.d, &count), noErr);
    // The marks take the arguments in format order: "one" and "two" go into the list, "three" into
    // the first 'x' and "four" into the second. The second 'x' replaces the first, leaving two
    // parameters.
    EXPECT_EQ(count, 2);

    Desc list;
    ASSERT_EQ(AEGetParamDesc(&event.d, FourCC("abc "), typeAEList, &list.d), noErr);
    ASSERT_EQ(AECountItems(&list.d, &count), noErr);
    ASSERT_EQ(count, 3);
    Desc first, nested, empty, inner;
    ASSERT_EQ(AEGetNthDesc(&list.d, 1, typeWildCard, nullptr, &first.d), noErr);
    EXPECT_EQ(first.d.descriptorType, FourCC("utf8"));
    EXPECT_EQ(TextOf(first.d), "one");
    ASSERT_EQ(AEGetNthDesc(&list.d, 2, typeAEList, nullptr, &nested.d), noErr);
    ASSERT_EQ(AEGetNthDesc(&nested.d, 1, typeChar, nullptr, &inner.d), noErr);
    EXPECT_EQ(TextOf(inner.d), "two");
    ASSERT_EQ(AEGetNthDesc(&list.d, 3, typeAEList, nullptr, &empty.d), noErr);
    ASSERT_EQ(AECountItems(&empty.d, &count), noErr);
    EXPECT_EQ(count, 0);
    // The list has three items, so valid indices are 1 to 3; both 4 and 0 are refused.
    EXPECT_EQ(AEGetNthDesc(&list.d, 4, typeWildCard, nullptr, &inner.d), errAEIllegalIndex);
    EXPECT_EQ(AEGetNthDesc(&list.d, 0, typeWildCard, nullptr, &inner.d), errAEIllegalIndex);

    Desc x;
    ASSERT_EQ(AEGetParamDesc(&event.d, FourCC("x   "), typeWildCard, &x.d), noErr);
    EXPECT_EQ(x.d.descriptorType, typeChar);
    EXPECT_EQ(TextOf(x.d), "four");

    AEReturnID rid = 0;
    AETransactionID tid = 0;
    ASSERT_EQ(AEGetAttributePtr(&event.d, keyReturnIDAttr, typeSInt16, nullptr, &rid, sizeof rid, nullptr), noErr);
    ASSERT_EQ(AEGetAttributePtr(&event.d, keyTransactionIDAttr, typeSInt32, nullptr, &tid, sizeof tid, nullptr), noErr);
    // Explicit ids are stored as given, unlike the automatic return id, which reads back as -1 in
    // the subroutine test.
    EXPECT_EQ(rid, 7);
    EXPECT_EQ(tid, 3);

    Desc bare;
    // A format of blanks only is valid and builds an event without parameters; a null address of
    // typeNull is accepted as well.
    ASSERT_EQ(AEBuildAppleEvent(FourCC("ascr"), FourCC("psbr"), typeNull, nullptr, 0, 0, 0, &bare.d, nullptr, "  "),
              noErr);
    ASSERT_EQ(AECountItems(&bare.d, &count), noErr);
    EXPECT_EQ(count, 0);
}

TEST(AppleEventsTest, MalformedFormatsGiveTheFaultAndItsPosition)
{
    // The position is a zero-based byte offset into the format.
    struct Case {
        const char* name;
        const char* format;
        UInt32 fault;
        UInt32 position;
    };
    // An unclosed quote is reported where it opens: the first parameter and its comma take 17
    // bytes, so the second key's quote is at 17. Text that ends too early is reported at its
    // length, as 13 for 'snam':TEXT(@. Blanks are skipped first, so a missing comma is reported at
    // 16, not at the space at 15.
    const Case kCases[] = {
        {"key without closing quote", "'----:[TEXT(@)]", aeBuildSyntaxMissingQuote, 0},
        {"second key without closing quote", "'----':[TEXT(@)],'snam:TEXT(@)", aeBuildSyntaxMissingQuote, 17},
        {"unclosed list", "'----':[TEXT(@)", aeBuildSyntaxNoCloseBracket, 15},
        {"unclosed empty list", "'----':[", aeBuildSyntaxNoCloseBracket, 8},
        {"list ends after comma", "'----':[TEXT(@),", aeBuildSyntaxNoCloseBracket, 16},
        {"list items without comma", "'----':[TEXT(@) TEXT(@)]", aeBuildSyntaxNoCloseBracket, 16},
        {"unclosed parenthesis", "'snam':TEXT(@", aeBuildSyntaxNoCloseParen, 13},
        {"no colon", "'snam' TEXT(@)", aeBuildSyntaxNoColon, 7},
        {"trailing comma", "'snam':TEXT(@),", aeBuildSyntaxBadEOF, 15},
        {"key without value", "'snam':", aeBuildSyntaxBadEOF, 7},
        {"junk after parameter", "'snam':TEXT(@);", aeBuildSyntaxBadToken, 14},
        {"empty code", "'':TEXT(@)", aeBuildSyntaxBadCode, 0},
        {"five-character code", "'abcde':TEXT(@)", aeBuildSyntaxBadCode, 0},
        {"five-character type", "'snam':TEXTS(@)", aeBuildSyntaxBadCode, 7},
        {"bare key", "snam:TEXT(@)", aeBuildSyntaxUnsupported, 0},
        {"literal string", "'snam':\xE2\x80\x9Chi\xE2\x80\x9D", aeBuildSyntaxUnsupported, 7},
        {"number", "'snam':42", aeBuildSyntaxUnsupported, 7},
        {"record", "'snam':{'abcd':TEXT(@)}", aeBuildSyntaxUnsupported, 7},
        {"coerced record", "'snam':reco{}", aeBuildSyntaxUnsupported, 11},
        {"type constant", "'snam':TEXT", aeBuildSyntaxBadEOF, 11},
        {"literal data", "'snam':TEXT(\"x\")", aeBuildSyntaxUnsupported, 12},
        {"bare descriptor", "'snam':@", aeBuildSyntaxUnsupported, 7},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Starts as typeChar so that the typeNull expected after a failure has to be written by
        // the call.
        AEDesc event{typeChar, nullptr};
        AEBuildError error{0, 0};
        // No format here has more than two marks, so three arguments cover each case; unused
        // variadic arguments do no harm.
        EXPECT_EQ(AEBuildAppleEvent(1, 2, typeNull, nullptr, 0, 0, 0, &event, &error, c.format, "a", "b", "c"),
                  errAEBuildSyntaxError);
        EXPECT_EQ(error.fError, c.fault);
        EXPECT_EQ(error.fErrorPos, c.position);
        EXPECT_EQ(event.descriptorType, typeNull);
        EXPECT_EQ(event.dataHandle, nullptr);
    }
}

TEST(AppleEventsTest, NullStringArgumentIsABadParameter)
{
    AEDesc event;
    // A null argument for a mark is a bad parameter, not a syntax error, as are a null address
    // with a length of 4 and a null format below.
    EXPECT_EQ(BuildSubroutine(&event, nullptr, "text", nullptr), paramErr);
    EXPECT_EQ(event.dataHandle, nullptr);
    EXPECT_EQ(AEBuildAppleEvent(1, 2, typeChar, nullptr, 4, 0, 0, &event, nullptr, ""), paramErr);
    EXPECT_EQ(AEBuildAppleEvent(1, 2, typeNull, nullptr, 0, 0, 0, &event, nullptr, nullptr), paramErr);
}

}   // namespace
