/*
 * Tests property list reading and writing, and the preferences calls that keep values in property
 * list files. A list is parsed from bytes, its values are checked through small lookup helpers,
 * and the whole list is then written in both formats and parsed again for comparison. Malformed
 * input and a dictionary with a non-string key are expected to give null. The preferences test
 * points the configuration folder at a fresh temporary directory and changes environment variables
 * that stay changed for the rest of the process, so its steps depend on their order.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A path that cannot be opened gives an empty data object, so callers check the length to notice a
// missing file. The caller owns the result.
CFDataRef ReadFile(const std::string& path)
{
    std::vector<UInt8> bytes;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        UInt8 chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
            bytes.insert(bytes.end(), chunk, chunk + n);
        fclose(f);
    }
    return CFDataCreate(nullptr, bytes.data(), CFIndex(bytes.size()));
}

// The result is borrowed from the dictionary: it must not be released and is usable only while the
// dictionary holds it. A missing key gives null. Only the temporary key is released here.
CFTypeRef Get(CFTypeRef dict, const char* key)
{
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = CFDictionaryGetValue(static_cast<CFDictionaryRef>(dict), k);
    CFRelease(k);
    return v;
}

int64_t Int(CFTypeRef n)
{
    int64_t v = 0;
    // CFNumberGetValue returns false when the value does not fit the requested type. That is
    // recorded as a failure, but the test carries on.
    EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberSInt64Type, &v));
    return v;
}

// Reads a list, writes it in both forms and checks that each reads back equal.
void ExpectRoundTrips(CFPropertyListRef list)
{
    for (CFPropertyListFormat format : {kCFPropertyListXMLFormat_v1_0, kCFPropertyListBinaryFormat_v1_0}) {
        SCOPED_TRACE(format);
        CFErrorRef error = nullptr;
        CFDataRef out = CFPropertyListCreateData(nullptr, list, format, 0, &error);
        // A failed ASSERT returns from this helper only; the test that called it goes on.
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(error, nullptr);
        // Zero is neither of the two formats, so the check below shows that the parser really
        // reported one.
        CFPropertyListFormat got = 0;
        CFPropertyListRef back = CFPropertyListCreateWithData(nullptr, out, kCFPropertyListImmutable, &got, nullptr);
        EXPECT_EQ(got, format);
        // CFEqual compares contents, so the immutable copy can equal a list read with mutable
        // containers.
        EXPECT_TRUE(CFEqual(back, list));
        CFRelease(back);
        CFRelease(out);
    }
}

TEST(CFPropertyListTest, XMLFileReadsAndWritesBack)
{
    // The path is joined at compile time by placing two literals side by side, so the macro must
    // expand to a string literal.
    CFDataRef data = ReadFile(KINOPORT_TEST_DATA "/Sample.plist");
    ASSERT_GT(CFDataGetLength(data), 0);
    CFPropertyListFormat format = 0;
    CFPropertyListRef p = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, &format, nullptr);
    // The bytes are dropped before any value is read, so the parsed list must not rely on the
    // caller's reference to them.
    CFRelease(data);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(format, kCFPropertyListXMLFormat_v1_0);
    // Get casts without checking, so the type has to be settled before the first lookup.
    ASSERT_EQ(CFGetTypeID(p), CFDictionaryGetTypeID());
    // The title holds a non-ASCII letter and an ampersand, which XML must escape, so the round
    // trip below also exercises escaping.
    EXPECT_TRUE(CFEqual(Get(p, "Title"), CFSTR("Caf\u00E9 & Kino")));
    CFArrayRef channels = static_cast<CFArrayRef>(Get(p, "Channels"));
    ASSERT_EQ(CFArrayGetCount(channels), 3);
    EXPECT_EQ(Int(CFArrayGetValueAtIndex(channels, 1)), -12);
    double rate = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(channels, 2)), kCFNumberFloat64Type, &rate);
    EXPECT_DOUBLE_EQ(rate, 29.97);
    // Booleans are shared constants, so comparing pointers is enough.
    EXPECT_EQ(Get(p, "Enabled"), kCFBooleanTrue);
    // 2005-06-01 18:00:00 UTC is 139341600 s after 2001-01-01.
    EXPECT_EQ(CFDateGetAbsoluteTime(static_cast<CFDateRef>(Get(p, "Recorded"))), 139341600.0);
    CFDataRef blob = static_cast<CFDataRef>(Get(p, "Blob"));
    ASSERT_EQ(CFDataGetLength(blob), 4);
    EXPECT_EQ(CFDataGetBytePtr(blob)[3], 0xFF);
    EXPECT_EQ(CFStringGetLength(static_cast<CFStringRef>(Get(Get(p, "Nested"), "Empty"))), 0);
    ExpectRoundTrips(p);
    CFRelease(p);
}

TEST(CFPropertyListTest, HandWrittenBinaryReadsAndWritesBack)
{
    // Offsets count from the first byte of the array. The dictionary takes 7 bytes from offset 8,
    // so object 1 starts at 8 + 7 = 15, which is 0x0F in the offset table. Changing the size of an
    // object therefore moves every later offset and the table position in the trailer.
    const UInt8 kBinary[] = {
        'b', 'p', 'l', 'i', 's', 't', '0', '0',           // magic and version
        0xD3, 0x01, 0x02, 0x03, 0x04, 0x05, 0x08,         // 0 @8: dict of 3, keys 1-3, values 4, 5, 8
        0x54, 'n', 'a', 'm', 'e',                         // 1 @15: "name"
        0x54, 'l', 'i', 's', 't',                         // 2 @20: "list"
        0x51, 'n',                                        // 3 @25: "n"
        0x58, 'K', 'i', 'n', 'o', 'p', 'o', 'r', 't',     // 4 @27: "Kinoport"
        0xA2, 0x06, 0x07,                                 // 5 @36: array [6, 7]
        0x09,                                             // 6 @39: true
        0x23, 0x40, 0x04, 0, 0, 0, 0, 0, 0,               // 7 @40: real 2.5
        0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD,   // 8 @49: int -3
        0x08, 0x0F, 0x14, 0x19, 0x1B, 0x24, 0x27, 0x28, 0x31,   // offset table @58
        0, 0, 0, 0, 0, 0,                                 // trailer: unused
        0x01, 0x01,                                       // offset size, reference size
        0, 0, 0, 0, 0, 0, 0, 9,                           // 9 objects
        0, 0, 0, 0, 0, 0, 0, 0,                           // top object 0
        0, 0, 0, 0, 0, 0, 0, 58,                          // offset table at 58
    };
    CFDataRef data = CFDataCreate(nullptr, kBinary, sizeof kBinary);
    CFPropertyListFormat format = 0;
    CFPropertyListRef p = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListMutableContainers, &format, nullptr);
    CFRelease(data);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(format, kCFPropertyListBinaryFormat_v1_0);
    EXPECT_TRUE(CFEqual(Get(p, "name"), CFSTR("Kinoport")));
    EXPECT_EQ(Int(Get(p, "n")), -3);
    CFArrayRef list = static_cast<CFArrayRef>(Get(p, "list"));
    ASSERT_EQ(CFArrayGetCount(list), 2);
    EXPECT_EQ(CFArrayGetValueAtIndex(list, 0), kCFBooleanTrue);
    // Mutable containers were asked for.
    CFDictionarySetValue(static_cast<CFMutableDictionaryRef>(const_cast<void*>(p)), CFSTR("added"), kCFBooleanFalse);
    // Three keys came from the bytes and one was added, so the round trip below covers the edited
    // dictionary as well.
    EXPECT_EQ(CFDictionaryGetCount(static_cast<CFDictionaryRef>(p)), 4);
    ExpectRoundTrips(p);
    CFRelease(p);
}

TEST(CFPropertyListTest, RejectsWhatIsNoPropertyList)
{
    const UInt8 junk[] = "<plist><dict><key>a</key></plist>";
    // The literal's terminating NUL is left out, so the parser sees only the text: a key without a
    // value inside a dictionary that is never closed.
    CFDataRef data = CFDataCreate(nullptr, junk, sizeof junk - 1);
    CFStringRef errorText = nullptr;
    EXPECT_EQ(CFPropertyListCreateFromXMLData(nullptr, data, 0, &errorText), nullptr);
    EXPECT_NE(errorText, nullptr);
    CFRelease(errorText);
    CFRelease(data);
    CFDataRef empty = CFDataCreate(nullptr, nullptr, 0);
    EXPECT_EQ(CFPropertyListCreateWithData(nullptr, empty, 0, nullptr, nullptr), nullptr);
    CFRelease(empty);

    // A key that is not a string cannot be written.
    int32_t one = 1;
    CFNumberRef key = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
    // These callbacks accept a CFNumber as a key, so the dictionary is built normally and the
    // refusal has to come from the property list code.
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(d, key, kCFBooleanTrue);
    CFErrorRef error = nullptr;
    EXPECT_EQ(CFPropertyListCreateData(nullptr, d, kCFPropertyListBinaryFormat_v1_0, 0, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(CFErrorGetCode(error), kCFPropertyListWriteStreamError);
    EXPECT_FALSE(CFPropertyListIsValid(d, kCFPropertyListXMLFormat_v1_0));
    CFRelease(error);
    CFRelease(d);
    CFRelease(key);
}

TEST(CFPreferencesTest, StoresPerApplicationAndAnswersLanguagesFromEnvironment)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/kinoport-prefs-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // This precedes the first preferences call here, so that the files land in the folder checked
    // below.
    setenv("XDG_CONFIG_HOME", folder, 1);
    CFStringRef app = CFSTR("com.varnow.test");
    int32_t seven = 7;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven);
    CFPreferencesSetAppValue(CFSTR("Count"), n, app);
    CFPreferencesSetAppValue(CFSTR("Shared"), CFSTR("global"), kCFPreferencesAnyApplication);
    CFRelease(n);
    EXPECT_TRUE(CFPreferencesAppSynchronize(app));
    EXPECT_TRUE(CFPreferencesAppSynchronize(kCFPreferencesAnyApplication));
    const std::string file = std::string(folder) + "/kinoport/Preferences/com.varnow.test.plist";
    FILE* f = fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    Boolean valid = false;
    EXPECT_EQ(CFPreferencesGetAppIntegerValue(CFSTR("Count"), app, &valid), 7);
    EXPECT_TRUE(valid);
    // The shared domain answers for every application.
    CFPropertyListRef shared = CFPreferencesCopyAppValue(CFSTR("Shared"), app);
    EXPECT_TRUE(CFEqual(shared, CFSTR("global")));
    CFRelease(shared);
    // A null value removes the key.
    CFPreferencesSetAppValue(CFSTR("Count"), nullptr, app);
    EXPECT_EQ(CFPreferencesCopyAppValue(CFSTR("Count"), app), nullptr);
    // The flag is still true from the integer read above, so finding it false afterwards shows
    // that this call wrote it.
    EXPECT_FALSE(CFPreferencesGetAppBooleanValue(CFSTR("Count"), app, &valid));
    EXPECT_FALSE(valid);

    setenv("LANG", "de_DE.UTF-8", 1);
    setenv("LANGUAGE", "fr_CH:de", 1);
    // By the usual locale rules these three take precedence over LANG, so values inherited from
    // the caller's shell would change the result.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LC_TIME");
    CFPropertyListRef langs = CFPreferencesCopyAppValue(CFSTR("AppleLanguages"), app);
    ASSERT_NE(langs, nullptr);
    // The two entries of LANGUAGE become the list, with fr_CH turned into fr-CH. The locale below
    // follows LANG instead, keeps its underscore and loses the ".UTF-8" part.
    ASSERT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(langs)), 2);
    EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(langs), 0), CFSTR("fr-CH")));
    CFRelease(langs);
    CFPropertyListRef locale = CFPreferencesCopyAppValue(CFSTR("AppleLocale"), app);
    EXPECT_TRUE(CFEqual(locale, CFSTR("de_DE")));
    CFRelease(locale);
    // A stored value wins over the environment.
    CFPreferencesSetAppValue(CFSTR("AppleLocale"), CFSTR("ja_JP"), kCFPreferencesAnyApplication);
    locale = CFPreferencesCopyAppValue(CFSTR("AppleLocale"), app);
    EXPECT_TRUE(CFEqual(locale, CFSTR("ja_JP")));
    CFRelease(locale);
    // The folder holds nested directories by now, so a plain rmdir would not remove it.
    std::string cleanup = std::string("rm -rf ") + folder;
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

}   // namespace
