// The user's languages from the preferences of a private configuration folder, display names and handler
// names.

#include "qtutils/movies/UQTUtilsLanguages.h"

#include <QuickTime/Movies.h>

#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Text(const TCFString& s)
{
    char buffer[256] = {};
    if (!s.Get() || !CFStringGetCString(s.Get(), buffer, sizeof buffer, kCFStringEncodingUTF8))
        return "<none>";
    return buffer;
}

class LanguagesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char folder[] = "/tmp/langprefsXXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        setenv("XDG_CONFIG_HOME", folder, 1);
    }

    // Sets one preference of the current application and synchronizes it at once. A null value
    // removes the key, which is how the tests clean up.
    static void SetPreference(const char* key, CFPropertyListRef value)
    {
        const TCFString k(key);
        CFPreferencesSetAppValue(k.Get(), value, kCFPreferencesCurrentApplication);
        CFPreferencesAppSynchronize(kCFPreferencesCurrentApplication);
    }
};

TEST_F(LanguagesTest, LocaleLanguageGivesItsCode)
{
    // A known language gives three letters after a leading space: 0x20646575 is ' deu'. The region
    // is ignored. The unknown "qq" keeps its own two letters followed by a space, 0x717120, with a
    // zero top byte.
    const struct {
        const char* locale;
        int code;
    } kCases[] = {{"de_DE", 0x20646575}, {"zh_CN", 0x20636869}, {"qq", 0x717120}, {"pt_BR", 0x20706F72}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.locale);
        const TCFString locale(c.locale);
        SetPreference("AppleLocale", locale.Get());
        EXPECT_EQ(UQTUtils::GetDefaultLanguageCode(), c.code);
    }
    SetPreference("AppleLocale", nullptr);
}

TEST_F(LanguagesTest, PreferredLanguagesKeepTheirOrderOnceEach)
{
    // "en" and "en-GB" both map to 'eng', so five entries, two of them skipped, give two codes in
    // the order of first appearance.
    CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    const TCFString en("en"), enGB("en-GB"), fr("fr"), nonAscii("\xC3\xA9n");
    CFArrayAppendValue(list, en.Get());
    int number = 7;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberIntType, &number);
    CFArrayAppendValue(list, n);   // not a string: skipped
    CFArrayAppendValue(list, enGB.Get());
    CFArrayAppendValue(list, nonAscii.Get());   // not ASCII: skipped
    CFArrayAppendValue(list, fr.Get());
    SetPreference("AppleLanguages", list);
    // The array retains its members, so the local references can be released.
    CFRelease(n);
    CFRelease(list);

    // Old contents must be replaced, not appended to.
    std::vector<int> codes = {1, 2, 3, 4, 5};
    EXPECT_EQ(UQTUtils::GetLanguageCodes(codes), 2);
    EXPECT_EQ(codes, (std::vector<int>{0x20656E67, 0x20667261}));   // 'eng', 'fra'
    SetPreference("AppleLanguages", nullptr);
}

TEST_F(LanguagesTest, DisplayNames)
{
    // Names come in the language itself, so German is "Deutsch". Code 0 gives an empty name, and a
    // code without a known language gives its own letters.
    const struct {
        int code;
        const char* name;
    } kCases[] = {{0, ""}, {0x20646575, "Deutsch"}, {0x78797A, "xyz"}, {0x20656E67, "English"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text(UQTUtils::GetLanguageStringFromISO639Code(c.code)), c.name);
    }
}

TEST_F(LanguagesTest, FirstNameCallOnEightThreadsAtOnce)
{
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates; the results are read only after the joins.
    std::vector<std::string> names(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&names, i] { names[i] = Text(UQTUtils::GetLanguageStringFromISO639Code(0x20646575)); });
    for (std::thread& t : threads)
        t.join();
    for (const std::string& n : names)
        EXPECT_EQ(n, "Deutsch");
}

TEST(MediaNameTest, HandlersHaveNamesAndUnknownTypesNone)
{
    ASSERT_EQ(EnterMovies(), noErr);
    EXPECT_NE(Text(UQTUtils::GetMediaName(FourCC("vide"))), "");
    EXPECT_NE(Text(UQTUtils::GetMediaName(FourCC("vide"))), "<none>");
    EXPECT_EQ(Text(UQTUtils::GetMediaName(FourCC("zzzz"))), "");
}

}   // namespace
