/*
 * Checks the bundle, version, component and URL helpers against a fixture bundle and the running
 * host. The fixture suite first writes resource files into the bundle, then runs a child program
 * once per language list and compares the key=value lines it prints. Version tests answer through
 * a fake selector function that reads two file-level variables, so these must be set before each
 * call. Component presence is cached per process, so the tests of the cached answers run in
 * death-test children, while the URL tests work in a scratch folder made and removed around each
 * test.
 */
#include "foundation/BundleServices.h"
#include "foundation/CFStringUtils.h"

#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>
#include <CoreFoundation/CoreFoundation.h>
#include <QuickTime/Components.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A null string gives empty text, so callers can compare any result as a std::string without a
// check of their own.
std::string Text(CFStringRef s)
{
    std::string out;
    if (s)
        CFStringToStdString(TCFString(s, kTCFRetain), out, kCFStringEncodingUTF8);
    return out;
}

// Gives "" for a null URL and for one whose path does not fit the buffer, so a failed conversion
// shows up as a mismatch against any non-empty expected path. Passing true resolves a relative URL
// against its base first.
std::string PathOf(CFURLRef url)
{
    char path[4096];
    return url && CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(path), sizeof path) ? path : "";
}

// Resolves links so that paths can be compared as text. A path that cannot be resolved, such as
// one that does not exist, comes back unchanged.
std::string RealPath(const std::string& p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// A resource file holding one 'STR#' 128 with the given entries.
void WriteStringList(const fs::path& file, const std::vector<std::string>& entries)
{
    // An earlier run may have left the file behind, and creating a resource file that already
    // exists is an error. The "._" companion goes too, because it can carry a resource fork of its
    // own.
    fs::remove(file);
    fs::remove(file.parent_path() / ("._" + file.filename().string()));
    FSRef parent;
    // A fatal assertion returns from this helper alone; the caller still goes on to its next
    // statement.
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(file.parent_path().c_str()), &parent, nullptr), noErr);
    const std::string name = file.filename().string();
    // Each byte becomes one UTF-16 unit, which is right only for ASCII names such as the two
    // written here.
    std::vector<UniChar> uname(name.begin(), name.end());
    FSRef ref;
    FSCreateResFile(&parent, UniCharCount(uname.size()), uname.data(), 0, nullptr, &ref, nullptr);
    ASSERT_EQ(ResError(), noErr);
    // AddResource writes to the current resource file, so the new file is made current below and
    // the earlier one is remembered to be put back at the end.
    const ResFileRefNum previous = CurResFile();
    const ResFileRefNum n = FSOpenResFile(&ref, fsRdWrPerm);
    ASSERT_GT(n, 0);
    UseResFile(n);
    // The list is a two-byte count followed by Pascal strings, each a length byte and its text, so
    // an entry can hold at most 255 bytes. "Hello world" and "Second" give 00 02, then 0B and 11
    // bytes, then 06 and 6 bytes: 21 bytes in all.
    std::string bytes{char(entries.size() >> 8), char(entries.size() & 0xFF)};   // big-endian count
    for (const std::string& e : entries)
        bytes += char(e.size()) + e;
    Handle h = NewHandle(Size(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), *h);
    // From here the handle belongs to the resource file, so it must not be disposed of here;
    // closing the file writes it out and releases it.
    AddResource(h, FourCC("STR#"), 128, reinterpret_cast<const unsigned char*>(""));
    ASSERT_EQ(ResError(), noErr);
    CloseResFile(n);
    if (previous > 0)
        UseResFile(previous);
}

// Starts the child through the shell with the language list as its argument and collects its
// output by key. The text is split at the first '=', so a value may hold further ones. Lines
// without '=' are skipped, and a repeated key keeps its last value. If the child cannot be started
// the map is empty, which the caller asserts against.
std::map<std::string, std::string> RunChild(const std::string& languages)
{
    std::map<std::string, std::string> answers;
    FILE* p = popen((std::string(BUNDLE_CHILD_PATH) + " " + languages).c_str(), "r");
    if (!p)
        return answers;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        // fgets keeps the newline, which would otherwise become part of the value and break the
        // exact comparisons.
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        const size_t eq = s.find('=');
        if (eq != std::string::npos)
            answers[s.substr(0, eq)] = s.substr(eq + 1);
    }
    // pclose waits for the child and returns its exit status. The check is not fatal, so the
    // answers read so far still reach the caller.
    EXPECT_EQ(pclose(p), 0);
    return answers;
}

class FixtureBundleTest : public testing::Test {
protected:
    // Runs once before the first test of the suite, so both resource files are in place before any
    // child is started.
    static void SetUpTestSuite()
    {
        const fs::path resources = fs::path(BUNDLE_FIXTURE_DIR) / "Contents/Resources";
        WriteStringList(resources / "foundation_bundle_child.rsrc", {"Hello world", "Second"});
        WriteStringList(resources / "fr.lproj/Localized.rsrc", {"Bonjour le monde"});
    }
};

TEST_F(FixtureBundleTest, AnswersForTwoLanguageLists)
{
    const std::string bundle = RealPath(BUNDLE_FIXTURE_DIR);
    struct Case {
        const char* languages;
        std::map<std::string, std::string> expected;
    };
    // The first list finds the French localization. Its string list has one entry, so str2 is
    // empty there and does not fall back to "Second" from the main file. Neither de nor ja is
    // matched in the second case, so the answers come from "English".
    const Case kCases[] = {
        {"fr,en", {{"localization", "fr"}, {"greeting", "Bonjour"}, {"str1", "Bonjour le monde"}, {"str2", ""}}},
        {"de,ja", {{"localization", "English"}, {"greeting", "Hello"}, {"str1", "Hello world"}, {"str2", "Second"}}},
    };
    // These answers must be the same whichever language list the child was given.
    const std::map<std::string, std::string> common = {
        {"build", "4321"},
        {"version", "2.5.1b7"},
        {"name", "Fixture Tool"},
        {"uielement", "1"},
        {"lockedvolume", "0"},
        {"resourcemap", "1"},
        {"notes", "0 " + bundle + "/Contents/Resources/notes.txt"},
        {"missing", "-43"},
        {"notesspec", "0"},
        {"notesspecname", "notes.txt"},
        {"bundle", bundle},
        {"resources", bundle + "/Contents/Resources"},
        {"bundleoffunction", bundle},
        {"versionofpath", "0 02516007"},   // 2.5.1, beta, build 7
        {"purevirtual", "999999"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.languages);
        // Not const, because operator[] below adds an empty string for a key the child did not
        // print. Such a key fails against every non-empty expected value.
        std::map<std::string, std::string> answers = RunChild(c.languages);
        ASSERT_FALSE(answers.empty());
        for (const auto& expected : {c.expected, common})
            for (const auto& [key, value] : expected)
                EXPECT_EQ(answers[key], value) << key;
    }
}

TEST(BundleServicesTest, InfoValuesOfTheWrongKind)
{
    // sizeof counts the terminating zero of the joined literal, hence the minus one for the path
    // length.
    TCFType<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const UInt8*>(KINOPORT_TEST_DATA "/BareBundle"), CFIndex(sizeof KINOPORT_TEST_DATA "/BareBundle" - 1), true));
    TCFType<CFBundleRef> bare(CFBundleCreate(nullptr, url));
    ASSERT_TRUE(bare);
    EXPECT_EQ(GetBuildNumber(bare), 0);                       // negative
    // Starts as "x" so that the empty result below proves the function cleared the buffer.
    char version[256] = "x";
    GetBundleVersionText(bare, version);
    EXPECT_STREQ(version, "");                                // a number, not text
    TCFString name(CopyApplicationName(bare));
    EXPECT_EQ(Text(name), "###MISSING###");                   // name not text, no executable
    EXPECT_FALSE(IsUIElementApplication(bare));               // a boolean, not the text "1"
    TCFString localization(CopyCurrentLocalizationName(bare));
    EXPECT_EQ(Text(localization), "English");                 // no string table
    // Both calls below fail with -50 (paramErr), one for a bundle that exists and one for a path
    // that does not. The 77 shows that a failure leaves the output alone.
    UInt32 v = 77;
    EXPECT_EQ(GetBundleVersionOfPath(KINOPORT_TEST_DATA "/BareBundle", &v), -50);
    EXPECT_EQ(GetBundleVersionOfPath("/nonexistent/bundle", &v), -50);
    EXPECT_EQ(v, 77u);
}

struct FakeGestalt { OSType selector; SInt32 value; };
// The function under test takes a plain function pointer with no context argument, so the fake
// finds its answers through these two variables. They borrow the storage of a case's vector, which
// must outlive the call.
const FakeGestalt* sAnswers = nullptr;
size_t sAnswerCount = 0;
OSErr FakeGestaltFunction(OSType selector, SInt32* response)
{
    for (size_t i = 0; i < sAnswerCount; ++i)
        if (sAnswers[i].selector == selector) {
            *response = sAnswers[i].value;
            return noErr;
        }
    // The Gestalt code for an unknown selector; the response is left unwritten, as it has no
    // meaning here.
    return -5551;
}

TEST(BundleServicesTest, SystemVersionFromEitherSelectorSet)
{
    struct Case { const char* name; std::vector<FakeGestalt> answers; SInt32 expected; };
    // The result is major * 1000000 + minor * 1000 + bug fix: 10, 5 and 9 from the three separate
    // selectors give 10005009. The single packed value holds the same parts as hexadecimal digits,
    // so 0x1068 reads as 10, 6 and 8 and gives 10006008. With no selector answered the version is
    // 0.
    const Case kCases[] = {
        {"10.6.0", {{FourCC("sys1"), 10}, {FourCC("sys2"), 6}, {FourCC("sys3"), 0}}, 10006000},
        {"10.5.9", {{FourCC("sys1"), 10}, {FourCC("sys2"), 5}, {FourCC("sys3"), 9}}, 10005009},
        {"packed 10.4.11 as 0x104B", {{FourCC("sysv"), 0x1049}}, 10004009},
        {"packed 10.6.8", {{FourCC("sysv"), 0x1068}}, 10006008},
        {"nothing", {}, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Pointer and count must change together. For the case without answers the pointer may be
        // null, and the count of 0 keeps the fake from reading it.
        sAnswers = c.answers.data();
        sAnswerCount = c.answers.size();
        EXPECT_EQ(GetSystemVersion(&FakeGestaltFunction), c.expected);
    }
    // This host stands in for 10.6.8.
    EXPECT_EQ(GetSystemVersion(), 10006008);
    // Both questions are "or later", so a 10.6.8 host answers yes to each.
    EXPECT_TRUE(IsSystem10_6OrLater());
    EXPECT_TRUE(IsSystem10_5OrLater());
    EXPECT_EQ(GetQuickTimeVersion(), 0x07738000);
    EXPECT_EQ(GetPowerPCFeatureBit6(), 0);
    EXPECT_FALSE(IsOpenGLAccelerated());
}

// An entry point that refuses every request. That is enough here, since the tests only ask whether
// a component is present.
ComponentResult NoCalls(ComponentParameters*, Handle) { return badComponentSelector; }

// The array length of five admits only literals of four characters plus the terminating zero, so
// the trailing space in "eat " cannot be forgotten.
Component RegisterOfType(const char (&type)[5], const char (&subType)[5])
{
    // The manufacturer and the flags are deliberately not zero: a lookup by type and subtype has
    // to find the component in spite of them.
    const ComponentDescription cd{FourCC(type), FourCC(subType), FourCC("test"), 0x80000, 0};
    return RegisterComponent(&cd, &NoCalls, 0, nullptr, nullptr, nullptr);
}

// The presence answers are cached once per process, so each case runs in a fresh copy of this program
// (death tests re-execute it); nothing here asks before the case's own statement.
TEST(BundleServicesTest, ComponentQueriesFalseInAPlainProcess)
{
    // The block runs in a child process, so its variables never reach the parent, which sees only
    // the exit code and the text on stderr. The first || evaluates both questions because the Ogg
    // answer is false, and so both false answers are cached before anything is registered.
    EXPECT_EXIT(
        {
            const bool before = HasOggImporter() || HasMPEG2MediaHandler();
            const Component ogg = RegisterOfType("eat ", "OggS");
            const Component mpeg2 = RegisterOfType("mhlr", "m2s ");
            // Registered later: the uncached question sees them, the cached answers stay.
            const bool seen = ogg && mpeg2 && HasComponent(FourCC("eat "), FourCC("OggS")) &&
                              HasComponent(FourCC("mhlr"), FourCC("m2s "));
            const bool after = HasOggImporter() || HasMPEG2MediaHandler();
            std::fprintf(stderr, "before=%d seen=%d after=%d\n", before, seen, after);
            std::exit(!before && seen && !after ? 0 : 1);
        },
        testing::ExitedWithCode(0), "before=0 seen=1 after=0");
}

TEST(BundleServicesTest, ComponentQueriesTrueWhenRegisteredFirst)
{
    // The order decides what is cached: Ogg is registered before its first question and stays
    // true, while MPEG-2 is asked about before its registration and stays false. The direct
    // HasComponent call confirms that the Ogg component really is gone when the cached answers are
    // read again.
    EXPECT_EXIT(
        {
            const Component ogg = RegisterOfType("eat ", "OggS");
            const bool oggOnly = ogg && HasOggImporter() && !HasMPEG2MediaHandler();
            const Component mpeg2 = RegisterOfType("mhlr", "m2s ");
            // Unregistered later: the cached answers stay.
            const bool gone = UnregisterComponent(ogg) == noErr && UnregisterComponent(mpeg2) == noErr &&
                              !HasComponent(FourCC("eat "), FourCC("OggS"));
            const bool after = HasOggImporter() && !HasMPEG2MediaHandler();
            std::fprintf(stderr, "oggOnly=%d gone=%d after=%d\n", oggOnly, gone, after);
            std::exit(oggOnly && gone && after ? 0 : 1);
        },
        testing::ExitedWithCode(0), "oggOnly=1 gone=1 after=1");
}

TEST(BundleServicesTest, ComponentPresenceMatchesTypeAndSubtypeOnly)
{
    struct Case { const char* name; OSType type, subType; bool expected; };
    // HasComponent does not cache, so this case needs no child process.
    const Component c = RegisterOfType("eat ", "OggS");
    ASSERT_NE(c, nullptr);
    const Case kCases[] = {
        {"registered, any manufacturer and flags", FourCC("eat "), FourCC("OggS"), true},
        {"other subtype", FourCC("eat "), FourCC("OggV"), false},
        {"other type", FourCC("mhlr"), FourCC("OggS"), false},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(HasComponent(k.type, k.subType), k.expected);
    }
    // The registration belongs to the whole process and would otherwise be visible to tests that
    // run later in it.
    ASSERT_EQ(UnregisterComponent(c), noErr);
    EXPECT_FALSE(HasComponent(FourCC("eat "), FourCC("OggS")));
}

class URLTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable string and leaves
        // the final folder name in it.
        std::string templ = std::string(KINOPORT_BINARY_DIR) + "/bundle-services-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        mDir = RealPath(templ);
    }
    void TearDown() override { fs::remove_all(mDir); }
    std::string mDir;
};

TEST_F(URLTest, URLsOfSpecsExistingOrNot)
{
    { FILE* f = std::fopen((mDir + "/here.txt").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    const TFSSpec folder(mDir.c_str());
    struct Case { const char* name; const char* expectedTail; };
    // A spec gives a URL whether or not the file exists, as long as its folder does: here.txt was
    // just created, new.mov never is. A slash is legal in a Mac file name but separates folders in
    // a POSIX path, so "a/b" appears there as "a:b".
    const Case kCases[] = {{"here.txt", "/here.txt"}, {"new.mov", "/new.mov"}, {"a/b", "/a:b"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CFURLRef url = nullptr;
        CreateURLFromTFSSpec(&url, TFSSpec(folder.GetVolume(), SInt32(folder.GetNodeID()), TCFString(c.name)));
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(PathOf(url), mDir + c.expectedTail);
        // The URL is handed over with a reference that the caller must release.
        CFRelease(url);
    }
    // A folder that is gone has no URL, nor has anything in it.
    const TFSSpec gone((mDir + "/gone").c_str());
    fs::create_directory(mDir + "/gone");
    const TFSSpec goneFolder((mDir + "/gone").c_str());
    // The ID has to be read while the folder still exists; afterwards it is the only thing that
    // names the folder.
    const SInt32 goneID = SInt32(goneFolder.GetNodeID());
    // Held open so that no folder made meanwhile by a parallel test takes over its inode number.
    const int held = open((mDir + "/gone").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    fs::remove(mDir + "/gone");
    // A non-null start value proves that the function itself stores null. It is no real object and
    // must not be released or used.
    CFURLRef none = reinterpret_cast<CFURLRef>(1);
    CreateURLFromTFSSpec(&none, TFSSpec(folder.GetVolume(), goneID, TCFString("x")));
    EXPECT_EQ(none, nullptr);
    close(held);
}

TEST_F(URLTest, ResolvedURLFollowsLinksOnlyWhenAsked)
{
    fs::create_directory(mDir + "/real");
    fs::create_directory_symlink(mDir + "/real", mDir + "/link");
    // The 5 is the length of "/link". The temporary string lives until the end of the statement,
    // which is long enough for the URL to be created.
    TCFType<CFURLRef> link(CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const UInt8*>((mDir + "/link").c_str()), CFIndex(mDir.size() + 5), true));
    // The second argument decides whether links are followed: false keeps /link, true below yields
    // /real.
    TCFType<CFURLRef> same(CopyResolvedURL(link, false, false));
    EXPECT_EQ(PathOf(same), mDir + "/link");
    TCFType<CFURLRef> resolved(CopyResolvedURL(link, true, false));
    EXPECT_EQ(PathOf(resolved), mDir + "/real");
    EXPECT_TRUE(CFURLHasDirectoryPath(resolved));
    EXPECT_EQ(CopyResolvedURL(nullptr, true, true), nullptr);
}

TEST(BundleServicesTest, HostURLsAndLocations)
{
    TCFType<CFURLRef> root(CreateRootURL());
    EXPECT_EQ(PathOf(root), "/");
    TCFType<CFURLRef> home(CreateHomeDirectoryURL());
    // The expected folder comes from the user's passwd entry, not from the HOME variable.
    EXPECT_EQ(PathOf(home), std::string(getpwuid(getuid())->pw_dir));

    SInt16 volume = 0;
    SInt32 directory = 0;
    ASSERT_EQ(GetApplicationLocation(&volume, &directory), noErr);
    // /proc/self/exe is a link to the running program. Resolving it and cutting at the last slash
    // gives the program's folder: /x/bin/prog becomes /x/bin.
    const std::string exe = RealPath("/proc/self/exe");
    EXPECT_EQ(Text(TFSSpec(volume, directory).CopyPath()), exe.substr(0, exe.rfind('/')));

    CFBundleRef bundle = nullptr;
    // The kind of error is left open; what matters is that a failed load reports one and leaves
    // the bundle null.
    EXPECT_NE(LoadBundleNextToApplication(CFSTR("NoSuch.bundle"), &bundle), noErr);
    EXPECT_EQ(bundle, nullptr);
    EXPECT_NE(LoadFrameworkBundle(CFSTR("NoSuchKit.framework"), false, &bundle), noErr);   // no system folder here
    EXPECT_EQ(bundle, nullptr);
    ASSERT_EQ(CreateBundleFromTFSSpec(TFSSpec(BUNDLE_FIXTURE_DIR), &bundle), noErr);
    EXPECT_EQ(Text(CFBundleGetIdentifier(bundle)), "org.kinoport.fixture");
    CFRelease(bundle);

    // Capturing has to begin before the call, as the marker for a null URL goes to stderr.
    testing::internal::CaptureStderr();
    ShowURL(nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("<CFURL NULL>"), std::string::npos);
}

}   // namespace
