/*
 * Exercises numbers, arrays, dictionaries and data buffers through their C interface, checking
 * contents as well as ownership. Retain counts show when a container takes or drops a reference,
 * so the exact order of edits and releases matters in those tests. Strings with equal text but
 * separate objects tell comparison by value from comparison by pointer. The array tests also cover
 * finding a live array again from its numeric address, and the data test covers the byte form of a
 * string.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// Leaves the reference with the caller, so created strings are kept in a variable and released
// after the comparison.
std::string Utf8(CFStringRef s)
{
    char b[1024];
    EXPECT_TRUE(CFStringGetCString(s, b, sizeof b, kCFStringEncodingUTF8));
    return b;
}

TEST(CFNumberTest, ConversionsReportInexactResults)
{
    // Input and expected output are held as double whatever the number types are, which lets one
    // table cover them all. Every value used is exactly representable that way, or is written as
    // the rounded result.
    struct Case {
        const char* name;
        CFNumberType from;
        double value;   // stored as that type
        CFNumberType to;
        bool exact;
        double expected;   // what lands in the output
    };
    // Narrowing between integers keeps the low bits: 300 is 0x12C, and its low byte 0x2C is 44.
    // Going from floating point to an integer cuts the fraction and clamps at the limit, so 1e12
    // becomes 2147483647. The float case expects double(0.1f), since 0.1 rounded to float and
    // widened again no longer equals 0.1.
    const Case kCases[] = {
        {"int32 to int16 fits", kCFNumberSInt32Type, 1000, kCFNumberSInt16Type, true, 1000},
        {"int32 to int8 overflows", kCFNumberSInt32Type, 300, kCFNumberSInt8Type, false, 44},
        {"double with fraction to int32", kCFNumberFloat64Type, 2.75, kCFNumberSInt32Type, false, 2},
        {"negative fraction cuts toward zero", kCFNumberFloat64Type, -2.75, kCFNumberSInt32Type, false, -2},
        {"whole double to int64", kCFNumberFloat64Type, 1e15, kCFNumberSInt64Type, true, 1e15},
        {"double beyond int32 saturates", kCFNumberFloat64Type, 1e12, kCFNumberSInt32Type, false, 2147483647},
        {"double to float loses digits", kCFNumberFloat64Type, 0.1, kCFNumberFloat32Type, false, double(0.1f)},
        {"half to float is exact", kCFNumberFloat64Type, 0.5, kCFNumberFloat32Type, true, 0.5},
        {"int64 to double exact", kCFNumberSInt64Type, 4096, kCFNumberFloat64Type, true, 4096},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CFNumberRef n;
        // CFNumberCreate reads as many bytes as the type says, so the pointer must lead to a
        // variable of that type. The other branch knows only 64-bit and 32-bit integers; a row
        // with another source type needs its own variable here.
        if (c.from == kCFNumberFloat64Type) {
            n = CFNumberCreate(nullptr, c.from, &c.value);
        } else {
            int64_t v = int64_t(c.value);
            int32_t v32 = int32_t(v);
            n = CFNumberCreate(nullptr, c.from, c.from == kCFNumberSInt64Type ? static_cast<const void*>(&v)
                                                                               : static_cast<const void*>(&v32));
        }
        double got = 0;
        bool exact;
        // Each case supplies a variable of exactly the width that is written. The value is
        // compared even when the call returns false, because an inexact conversion still stores
        // its result.
        switch (c.to) {
        case kCFNumberSInt8Type: { int8_t x; exact = CFNumberGetValue(n, c.to, &x); got = x; break; }
        case kCFNumberSInt16Type: { int16_t x; exact = CFNumberGetValue(n, c.to, &x); got = x; break; }
        case kCFNumberSInt32Type: { int32_t x; exact = CFNumberGetValue(n, c.to, &x); got = x; break; }
        case kCFNumberSInt64Type: { int64_t x; exact = CFNumberGetValue(n, c.to, &x); got = double(x); break; }
        case kCFNumberFloat32Type: { float x; exact = CFNumberGetValue(n, c.to, &x); got = x; break; }
        default: { double x; exact = CFNumberGetValue(n, c.to, &x); got = x; break; }
        }
        EXPECT_EQ(exact, c.exact);
        EXPECT_EQ(got, c.expected);
        CFRelease(n);
    }
    int32_t three = 3;
    double threeD = 3.0;
    CFNumberRef a = CFNumberCreate(nullptr, kCFNumberSInt32Type, &three);
    CFNumberRef b = CFNumberCreate(nullptr, kCFNumberFloat64Type, &threeD);
    // Numbers with equal values are equal across storage types, so their hashes must agree too;
    // otherwise one could not find the other as a dictionary key.
    EXPECT_TRUE(CFEqual(a, b));
    EXPECT_EQ(CFHash(a), CFHash(b));
    EXPECT_FALSE(CFNumberIsFloatType(a));
    EXPECT_TRUE(CFNumberIsFloatType(b));
    CFRelease(a);
    CFRelease(b);
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
    EXPECT_EQ(CFGetTypeID(kCFBooleanTrue), CFBooleanGetTypeID());
}

TEST(CFArrayTest, RetainsValuesAndEdits)
{
    CFStringRef x = CFStringCreateWithCString(nullptr, "x", kCFStringEncodingASCII);
    CFStringRef y = CFStringCreateWithCString(nullptr, "y", kCFStringEncodingASCII);
    CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(a, x);
    CFArrayAppendValue(a, y);
    CFArrayInsertValueAtIndex(a, 0, y);
    // One reference from creation and one for each of the two slots holding y; the array is now y,
    // x, y.
    EXPECT_EQ(CFGetRetainCount(y), 3);
    EXPECT_EQ(CFArrayGetCount(a), 3);
    EXPECT_EQ(CFArrayGetFirstIndexOfValue(a, CFRangeMake(0, 3), CFSTR("x")), 1);   // compared with CFEqual
    EXPECT_EQ(CFArrayGetLastIndexOfValue(a, CFRangeMake(0, 3), y), 2);
    EXPECT_EQ(CFArrayGetCountOfValue(a, CFRangeMake(0, 3), y), 2);
    // Replacing a slot releases the old value and retains the new one, leaving x, x, y.
    CFArraySetValueAtIndex(a, 0, x);
    EXPECT_EQ(CFGetRetainCount(y), 2);
    // The comparator swaps its arguments to reverse the order, giving y, x, x.
    CFArraySortValues(a, CFRangeMake(0, 3),
                      [](const void* p, const void* q, void*) {
                          return CFStringCompare(static_cast<CFStringRef>(q), static_cast<CFStringRef>(p), 0);
                      },
                      nullptr);   // descending
    EXPECT_EQ(CFArrayGetValueAtIndex(a, 0), y);
    CFArrayRef copy = CFArrayCreateCopy(nullptr, a);
    EXPECT_TRUE(CFEqual(copy, a));
    // The copy has its own list, so removing y from the original leaves the two unequal.
    CFArrayRemoveValueAtIndex(a, 0);
    EXPECT_FALSE(CFEqual(copy, a));
    // An index past the end gives null here; the array holds only two values by now.
    EXPECT_EQ(CFArrayGetValueAtIndex(a, 5), nullptr);
    CFStringRef d = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@"), a);
    EXPECT_EQ(Utf8(d), "(\n    x,\n    x\n)");
    CFRelease(d);
    CFRelease(copy);
    CFRelease(a);
    // With both arrays released, only the references from creation remain, so no edit leaked or
    // over-released a value.
    EXPECT_EQ(CFGetRetainCount(x), 1);
    EXPECT_EQ(CFGetRetainCount(y), 1);

    // The trailing separator yields an empty last part: "a", "b" and "". Joining therefore puts
    // the final slash back.
    CFArrayRef parts = CFStringCreateArrayBySeparatingStrings(nullptr, CFSTR("a::b::"), CFSTR("::"));
    EXPECT_EQ(CFArrayGetCount(parts), 3);
    CFStringRef joined = CFStringCreateByCombiningStrings(nullptr, parts, CFSTR("/"));
    EXPECT_EQ(Utf8(joined), "a/b/");
    CFRelease(joined);
    CFRelease(parts);
    CFRelease(x);
    CFRelease(y);
}

// A peer names an array by its address in 32 bits: arrays lie below 4 GiB, and only a live one is found.
TEST(CFArrayTest, LiveArraysAreLowAndFound)
{
    CFArrayRef fixed = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
    CFMutableArrayRef grown = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFStringRef text = CFStringCreateWithCString(nullptr, "not an array", kCFStringEncodingUTF8);
    // The cast gives both list elements the same type, so the loop covers a fixed and a mutable
    // array alike.
    for (CFArrayRef a : {fixed, static_cast<CFArrayRef>(grown)}) {
        const uint64_t address = uint64_t(uintptr_t(a));
        EXPECT_LE(address, 0xFFFFFFFFu);
        EXPECT_EQ(CFArrayFindLive(address), a);
    }
    // The string is alive, but it is not an array, so its address must not be found.
    EXPECT_EQ(CFArrayFindLive(uint64_t(uintptr_t(text))), nullptr);
    EXPECT_EQ(CFArrayFindLive(0), nullptr);
    // The address is saved as a number before the release, since afterwards it may only be looked
    // up and not followed.
    const uint64_t gone = uint64_t(uintptr_t(grown));
    CFRelease(grown);
    EXPECT_EQ(CFArrayFindLive(gone), nullptr);
    CFRelease(fixed);
    CFRelease(text);
}

TEST(CFDictionaryTest, AddSetReplaceRemove)
{
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef key = CFStringCreateWithCString(nullptr, "key", kCFStringEncodingASCII);
    CFDictionaryAddValue(d, key, kCFBooleanTrue);
    CFDictionaryAddValue(d, CFSTR("key"), kCFBooleanFalse);   // an equal key: the first value stays
    EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("key")), kCFBooleanTrue);
    CFDictionaryReplaceValue(d, CFSTR("absent"), kCFBooleanTrue);   // only replaces
    EXPECT_EQ(CFDictionaryGetCount(d), 1);
    CFDictionarySetValue(d, CFSTR("key"), kCFBooleanFalse);
    EXPECT_EQ(CFDictionaryGetValue(d, key), kCFBooleanFalse);
    // One reference from creation and one from the dictionary. Setting a value through an equal
    // key left the original key object in place.
    EXPECT_EQ(CFGetRetainCount(key), 2);
    for (int i = 0; i < 100; ++i) {
        CFStringRef k = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("k%d"), i);
        CFNumberRef v = CFNumberCreate(nullptr, kCFNumberIntType, &i);
        CFDictionarySetValue(d, k, v);
        // The dictionary retains both key and value, so the loop can drop its own references at
        // once.
        CFRelease(k);
        CFRelease(v);
    }
    EXPECT_EQ(CFDictionaryGetCount(d), 101);
    CFDictionaryRemoveValue(d, CFSTR("k50"));
    EXPECT_FALSE(CFDictionaryContainsKey(d, CFSTR("k50")));
    int v = 0;
    ASSERT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(d, CFSTR("k99"))), kCFNumberIntType, &v));
    EXPECT_EQ(v, 99);
    // Exactly enough room: 101 entries less the removed one. The call below takes no buffer size,
    // so an entry added above needs a larger array.
    const void* keys[100];
    CFDictionaryGetKeysAndValues(d, keys, nullptr);
    EXPECT_TRUE(CFEqual(keys[0], key));   // insertion order
    // The first key sits at 0 and k0 at 1, so k51 stood at 52 until k50 was removed.
    EXPECT_TRUE(CFEqual(keys[51], CFSTR("k51")));   // k50 gone, the rest moved up
    CFDictionaryRef copy = CFDictionaryCreateCopy(nullptr, d);
    EXPECT_TRUE(CFEqual(copy, d));
    CFRelease(copy);
    CFDictionaryRemoveAllValues(d);
    // The copy also held the key, so this count relies on the copy having been released above.
    EXPECT_EQ(CFGetRetainCount(key), 1);
    CFDictionarySetValue(d, CFSTR("a"), CFSTR("b"));
    CFStringRef desc = CFCopyDescription(d);
    EXPECT_EQ(Utf8(desc), "{\n    a = b;\n}");
    CFRelease(desc);
    CFRelease(d);
    CFRelease(key);
}

TEST(CFDataTest, EditsAndExternalRepresentation)
{
    const UInt8 bytes[] = {1, 2, 3, 4, 5};
    CFMutableDataRef d = CFDataCreateMutable(nullptr, 0);
    CFDataAppendBytes(d, bytes, 5);
    CFDataReplaceBytes(d, CFRangeMake(1, 2), bytes + 4, 1);   // 1 5 4 5
    CFDataDeleteBytes(d, CFRangeMake(0, 1));                  // 5 4 5
    CFDataIncreaseLength(d, 2);                               // 5 4 5 0 0
    const UInt8 expected[] = {5, 4, 5, 0, 0};
    // A wrong length stops the test here, before memcmp could read beyond the data.
    ASSERT_EQ(CFDataGetLength(d), 5);
    EXPECT_EQ(memcmp(CFDataGetBytePtr(d), expected, 5), 0);
    CFStringRef desc = CFCopyDescription(d);
    EXPECT_EQ(Utf8(desc), "<05040500 00>");
    CFRelease(desc);
    CFRelease(d);

    CFDataRef ext = CFStringCreateExternalRepresentation(nullptr, CFSTR("hi"), kCFStringEncodingUnicode, 0);
    // Two bytes of little-endian byte order mark, then two bytes per character, six in all.
    // Reading it back must consume the mark and not leave it in the text.
    const UInt8 u16[] = {0xFF, 0xFE, 'h', 0, 'i', 0};
    ASSERT_EQ(CFDataGetLength(ext), 6);
    EXPECT_EQ(memcmp(CFDataGetBytePtr(ext), u16, 6), 0);
    CFStringRef back = CFStringCreateFromExternalRepresentation(nullptr, ext, kCFStringEncodingUnicode);
    EXPECT_TRUE(CFEqual(back, CFSTR("hi")));
    CFRelease(back);
    CFRelease(ext);
}

}   // namespace
