/*
 * Checks bundle opening, metadata, resource lookup, localised strings and code loading, against a
 * prepared fixture folder, a bundle built in a temporary folder and the running test program. Open
 * turns a path into a bundle that the test must release. PathOf and Utf8 turn results into
 * std::string, but PathOf takes over the URL's reference while Utf8 leaves the string's owner
 * unchanged. Language choice comes from process-wide environment variables, so the tests that
 * depend on it set them before opening the fixture.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Utf8(CFStringRef s)
{
    // A null result becomes readable text, so a failed lookup shows up as a mismatch and not as a
    // std::string built from null.
    if (!s)
        return "<null>";
    char b[2048];
    EXPECT_TRUE(CFStringGetCString(s, b, sizeof b, kCFStringEncodingUTF8));
    return b;
}

// Releases u, so a Copy call can be nested directly in an expectation. Passing a borrowed URL here
// would release it once too often.
std::string PathOf(CFURLRef u)
{
    if (!u)
        return "<null>";
    char b[2048];
    EXPECT_TRUE(CFURLGetFileSystemRepresentation(u, true, reinterpret_cast<UInt8*>(b), sizeof b));
    CFRelease(u);
    return b;
}

CFBundleRef Open(const std::string& path)
{
    // The path string and URL are needed only to create the bundle, so both are released here and
    // the caller owns just the returned bundle.
    CFStringRef p = CFStringCreateWithCString(nullptr, path.c_str(), kCFStringEncodingUTF8);
    CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, p, kCFURLPOSIXPathStyle, true);
    CFBundleRef b = CFBundleCreate(nullptr, url);
    CFRelease(url);
    CFRelease(p);
    return b;
}

const std::string kFixture = KINOPORT_TEST_DATA "/Fixture.bundle";

TEST(CFBundleTest, FixtureAnswersQueries)
{
    // The French test changes the same two variables, so both are set here to keep the result
    // independent of test order.
    setenv("LANGUAGE", "", 1);
    setenv("LANG", "en_US.UTF-8", 1);
    CFBundleRef b = Open(kFixture);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Utf8(CFBundleGetIdentifier(b)), "com.varnow.fixture");
    // The lookup must return this very object, and it is a borrowed reference, so it gets no
    // release of its own.
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.varnow.fixture")), b);
    EXPECT_EQ(Utf8(static_cast<CFStringRef>(CFBundleGetValueForInfoDictionaryKey(b, kCFBundleNameKey))), "Fixture");
    // The digits pack as 02 major, 1 minor, 3 fix, 60 for the beta stage and 07 for the build.
    EXPECT_EQ(CFBundleGetVersionNumber(b), 0x02136007u);   // 2.1.3 beta 7
    UInt32 type = 0, creator = 0;
    CFBundleGetPackageInfo(b, &type, &creator);
    EXPECT_EQ(type, FourCC("APPL"));
    EXPECT_EQ(creator, FourCC("KNPT"));
    EXPECT_EQ(PathOf(CFBundleCopyBundleURL(b)), kFixture);
    EXPECT_EQ(PathOf(CFBundleCopyResourcesDirectoryURL(b)), kFixture + "/Contents/Resources");
    EXPECT_EQ(PathOf(CFBundleCopyResourceURL(b, CFSTR("hello"), CFSTR("txt"), nullptr)),
              kFixture + "/Contents/Resources/hello.txt");
    EXPECT_EQ(PathOf(CFBundleCopyPrivateFrameworksURL(b)), kFixture + "/Contents/Frameworks");
    EXPECT_EQ(CFBundleCopyResourceURL(b, CFSTR("missing"), CFSTR("txt"), nullptr), nullptr);
    EXPECT_EQ(CFBundleCopyResourceURL(b, CFSTR("../Info"), CFSTR("plist"), nullptr), nullptr);   // stays inside
    EXPECT_EQ(CFBundleCopyResourceURL(b, CFSTR("only-fr"), CFSTR("txt"), nullptr), nullptr);    // not English
    CFStringRef greeting = CFBundleCopyLocalizedString(b, CFSTR("Greeting"), nullptr, nullptr);
    EXPECT_EQ(Utf8(greeting), "Hello");
    CFRelease(greeting);
    CFStringRef quote = CFBundleCopyLocalizedString(b, CFSTR("Quote"), nullptr, nullptr);
    EXPECT_EQ(Utf8(quote), "say \"hi\"");
    CFRelease(quote);
    CFStringRef missing = CFBundleCopyLocalizedString(b, CFSTR("Nope"), CFSTR("fallback"), nullptr);
    EXPECT_EQ(Utf8(missing), "fallback");
    CFRelease(missing);
    CFArrayRef localizations = CFBundleCopyBundleLocalizations(b);
    EXPECT_EQ(CFArrayGetCount(localizations), 2);
    CFRelease(localizations);
    CFRelease(b);
    // The lookup by identifier must not keep a bundle alive: once the last reference is gone, it
    // finds nothing.
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.varnow.fixture")), nullptr);

    EXPECT_EQ(Open(kFixture + "/no-such-folder"), nullptr);
}

TEST(CFBundleTest, PreferredLanguageChoosesLocalisedResources)
{
    setenv("LANG", "fr_FR.UTF-8", 1);
    setenv("LANGUAGE", "fr", 1);
    CFBundleRef b = Open(kFixture);
    ASSERT_NE(b, nullptr);
    CFStringRef greeting = CFBundleCopyLocalizedString(b, CFSTR("Greeting"), nullptr, nullptr);
    EXPECT_EQ(Utf8(greeting), "Bonjour");
    CFRelease(greeting);
    EXPECT_EQ(PathOf(CFBundleCopyResourceURL(b, CFSTR("only-fr"), CFSTR("txt"), nullptr)),
              kFixture + "/Contents/Resources/fr.lproj/only-fr.txt");
    CFRelease(b);
}

TEST(CFBundleTest, FlatFolderLoadsItsExecutable)
{
    // mkdtemp writes the unique name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/kinoport-bundle-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const std::string module = KINOPORT_BINARY_DIR "/platform/corefoundation/platform_corefoundation_testmodule.so";
    ASSERT_EQ(symlink(module.c_str(), (dir + "/Plugin.so").c_str()), 0);
    FILE* f = fopen((dir + "/Info.plist").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Plugin</string>"
          "<key>CFBundleVersion</key><string>1.0</string></dict></plist>", f);
    // Closing flushes the property list to disk, which has to happen before the bundle is opened
    // and reads it.
    fclose(f);
    CFBundleRef b = Open(dir);
    ASSERT_NE(b, nullptr);
    // Version "1.0" packs as 01 major, 00 for minor and fix, 80 for the final stage and 00 for the
    // build.
    EXPECT_EQ(CFBundleGetVersionNumber(b), 0x01008000u);
    UInt32 type = 0, creator = 0;
    CFBundleGetPackageInfo(b, &type, &creator);
    // The property list written above names no package type or signature, so these are the
    // defaults.
    EXPECT_EQ(type, FourCC("BNDL"));
    EXPECT_EQ(creator, FourCC("????"));
    EXPECT_FALSE(CFBundleIsExecutableLoaded(b));
    ASSERT_TRUE(CFBundleLoadExecutable(b));
    // The pointer leads into the loaded module, so it may be called only before the unload below.
    auto answer = reinterpret_cast<int (*)()>(CFBundleGetFunctionPointerForName(b, CFSTR("KinoportFixtureAnswer")));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(CFBundleGetFunctionPointerForName(b, CFSTR("NoSuchFunction")), nullptr);
    CFBundleUnloadExecutable(b);
    EXPECT_FALSE(CFBundleIsExecutableLoaded(b));
    CFRelease(b);
    // rm removes the symbolic link itself, so the built module it points to stays in place.
    std::string cleanup = "rm -rf " + dir;
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

TEST(CFBundleTest, MainBundleIsTheExecutablesFolder)
{
    // A borrowed reference: the test must not release it, and a second call must give the same
    // object.
    CFBundleRef main = CFBundleGetMainBundle();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(CFBundleGetMainBundle(), main);
    EXPECT_EQ(PathOf(CFBundleCopyBundleURL(main)), KINOPORT_BINARY_DIR "/platform/corefoundation");
    std::string exe = PathOf(CFBundleCopyExecutableURL(main));
    EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "platform_corefoundation_tests");
    EXPECT_TRUE(CFEqual(CFBundleGetValueForInfoDictionaryKey(main, kCFBundleExecutableKey),
                        CFSTR("platform_corefoundation_tests")));
}

}   // namespace
