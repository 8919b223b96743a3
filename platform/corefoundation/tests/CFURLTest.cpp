/*
 * Checks the CFURL calls against fixed strings: building URLs from POSIX and HFS paths, bytes and
 * text, then taking them apart, editing them and resolving relative ones. Results are turned into
 * UTF-8 std::string values by small helpers, so that expectations can be plain literals. Which
 * helper is used follows the CoreFoundation ownership rule: strings from Get calls are only read,
 * while those from Copy and Create calls are also released. No state is shared between the tests.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Leaves ownership with the caller, so it fits strings from CFURLGetString. A null string becomes
// the text "<null>", which lets a test expect a refused conversion with an ordinary comparison.
std::string Utf8(CFStringRef s)
{
    if (!s)
        return "<null>";
    char b[2048];
    EXPECT_TRUE(CFStringGetCString(s, b, sizeof b, kCFStringEncodingUTF8));
    return b;
}

// For strings the caller owns. The text is copied out before the release, since the release may
// destroy the string.
std::string Take(CFStringRef s)
{
    std::string t = Utf8(s);
    // CFRelease must not be given null, and a refused conversion arrives here as null.
    if (s)
        CFRelease(s);
    return t;
}

// The result belongs to the caller, who releases it.
CFStringRef Str(const char* utf8) { return CFStringCreateWithCString(nullptr, utf8, kCFStringEncodingUTF8); }

// Each path goes to a URL, back to a path, through the file system bytes to a second URL, and
// through the URL's text to a third. All routes must give back the starting path.
TEST(CFURLTest, FilePathsRoundTripWithSpacesAndNonASCII)
{
    struct Case {
        const char* name;
        const char* path;
        bool directory;
        const char* url;
    };
    // Escapes are written per UTF-8 byte, so the one letter C3 A9 becomes %C3%A9. Percent, hash
    // and question mark must be escaped in a path, as they would otherwise start an escape, a
    // fragment or a query. A directory gains a final slash in the URL but not in the path; the
    // root keeps its single one.
    const Case kCases[] = {
        {"plain", "/tmp/a.mov", false, "file:///tmp/a.mov"},
        {"space", "/tmp/my movie.mov", false, "file:///tmp/my%20movie.mov"},
        {"non-ASCII", "/tmp/caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.ts", false,
         "file:///tmp/caf%C3%A9/%E6%97%A5%E6%9C%AC.ts"},
        {"escape-worthy", "/tmp/100% #1?.txt", false, "file:///tmp/100%25%20%231%3F.txt"},
        {"directory", "/tmp/dir with space", true, "file:///tmp/dir%20with%20space/"},
        {"root", "/", true, "file:///"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CFStringRef path = Str(c.path);
        CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, c.directory);
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(Utf8(CFURLGetString(url)), c.url);
        EXPECT_EQ(CFURLHasDirectoryPath(url), c.directory);
        EXPECT_EQ(Take(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle)), c.path);
        UInt8 fs[1024];
        ASSERT_TRUE(CFURLGetFileSystemRepresentation(url, true, fs, sizeof fs));
        EXPECT_STREQ(reinterpret_cast<char*>(fs), c.path);
        // The bytes carry no final slash, so the directory flag has to be passed again for the two
        // URLs to compare equal. The length leaves out the terminating zero.
        CFURLRef again = CFURLCreateFromFileSystemRepresentation(nullptr, fs, CFIndex(strlen(reinterpret_cast<char*>(fs))),
                                                                 c.directory);
        EXPECT_TRUE(CFEqual(again, url));
        CFURLRef parsed = CFURLCreateWithString(nullptr, CFURLGetString(url), nullptr);
        EXPECT_EQ(Take(CFURLCopyFileSystemPath(parsed, kCFURLPOSIXPathStyle)), c.path);
        CFRelease(parsed);
        CFRelease(again);
        CFRelease(url);
        CFRelease(path);
    }
}

// The set names the escapes to keep: an empty set replaces them all, no set replaces none.
TEST(CFURLTest, ReplacingPercentEscapes)
{
    // %2F is an escaped slash and %C3%A9 a two-byte letter, so keeping "/" shows that one escape
    // can stay while its neighbours are decoded.
    CFStringRef text = Str("My%20Show%2FPart%C3%A9");
    EXPECT_EQ(Take(CFURLCreateStringByReplacingPercentEscapes(nullptr, text, CFSTR(""))), "My Show/Part\xC3\xA9");
    EXPECT_EQ(Take(CFURLCreateStringByReplacingPercentEscapes(nullptr, text, CFSTR("/"))), "My Show%2FPart\xC3\xA9");
    EXPECT_EQ(Take(CFURLCreateStringByReplacingPercentEscapes(nullptr, text, nullptr)), "My%20Show%2FPart%C3%A9");
    // "zz" is not a pair of hex digits, so the whole conversion gives null rather than a partly
    // decoded string.
    CFStringRef bad = Str("a%zzb");
    EXPECT_EQ(Take(CFURLCreateStringByReplacingPercentEscapes(nullptr, bad, CFSTR(""))), "<null>");
    CFRelease(bad);
    CFRelease(text);
}

// HFS paths separate names with colons and start with a volume name. A slash inside an HFS name
// therefore turns into a colon in the POSIX name, and back again in the other direction.
TEST(CFURLTest, HFSPaths)
{
    struct Case {
        const char* name;
        const char* hfs;
        bool directory;
        const char* posix;
    };
    const Case kCases[] = {
        {"file on the root volume", "root:tmp:x:a.mov", false, "/tmp/x/a.mov"},
        {"slash in a name", "root:tmp:a/b.mov", false, "/tmp/a:b.mov"},
        {"folder", "root:tmp:x:", true, "/tmp/x"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CFStringRef hfs = Str(c.hfs);
        CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, hfs, kCFURLHFSPathStyle, c.directory);
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(Take(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle)), c.posix);
        CFRelease(url);
        CFRelease(hfs);
    }
    // POSIX to HFS names the volume of the longest mount point above the path.
    CFURLRef etc = CFURLCreateWithFileSystemPath(nullptr, CFSTR("/etc/a:b"), kCFURLPOSIXPathStyle, false);
    std::string hfs = Take(CFURLCopyFileSystemPath(etc, kCFURLHFSPathStyle));
    // The volume name depends on the machine, so only the last eight characters are compared.
    EXPECT_EQ(hfs.substr(hfs.size() - 8), ":etc:a/b");
    CFRelease(etc);
}

TEST(CFURLTest, ComponentsAndEdits)
{
    CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, CFSTR("/Movies/My Show.m4v"), kCFURLPOSIXPathStyle, false);
    EXPECT_EQ(Take(CFURLCopyLastPathComponent(url)), "My Show.m4v");
    EXPECT_EQ(Take(CFURLCopyPathExtension(url)), "m4v");
    EXPECT_EQ(Take(CFURLCopyScheme(url)), "file");
    // CFURLCopyPath keeps the escapes, while the last path component above comes back decoded.
    EXPECT_EQ(Take(CFURLCopyPath(url)), "/Movies/My%20Show.m4v");
    CFURLRef parent = CFURLCreateCopyDeletingLastPathComponent(nullptr, url);
    EXPECT_EQ(Utf8(CFURLGetString(parent)), "file:///Movies/");
    EXPECT_TRUE(CFURLHasDirectoryPath(parent));
    // Passing true marks the new component as a directory, which adds the final slash expected
    // below.
    CFURLRef child = CFURLCreateCopyAppendingPathComponent(nullptr, parent, CFSTR("Caf\u00E9 Folder"), true);
    EXPECT_EQ(Utf8(CFURLGetString(child)), "file:///Movies/Caf%C3%A9%20Folder/");
    EXPECT_EQ(Take(CFURLCopyLastPathComponent(child)), "Caf\xC3\xA9 Folder");
    CFURLRef bare = CFURLCreateCopyDeletingPathExtension(nullptr, url);
    EXPECT_EQ(Utf8(CFURLGetString(bare)), "file:///Movies/My%20Show");
    CFURLRef mov = CFURLCreateCopyAppendingPathExtension(nullptr, bare, CFSTR("mov"));
    EXPECT_EQ(Utf8(CFURLGetString(mov)), "file:///Movies/My%20Show.mov");
    for (CFURLRef u : {url, parent, child, bare, mov})
        CFRelease(u);

    // Relative references resolve against their base.
    CFURLRef base = CFURLCreateWithString(nullptr, CFSTR("http://host:8080/a/b/c?q"), nullptr);
    // Resolved against /a/b/c, the last segment "c" is dropped, ".." removes "b", and /a/d%20e
    // remains. The base's query does not carry over.
    CFURLRef rel = CFURLCreateWithString(nullptr, CFSTR("../d%20e"), base);
    CFURLRef abs = CFURLCopyAbsoluteURL(rel);
    EXPECT_EQ(Utf8(CFURLGetString(abs)), "http://host:8080/a/d%20e");
    EXPECT_EQ(Take(CFURLCopyHostName(abs)), "host");
    EXPECT_EQ(Take(CFURLCopyLastPathComponent(rel)), "d e");
    for (CFURLRef u : {base, rel, abs})
        CFRelease(u);

    EXPECT_EQ(CFURLCreateWithString(nullptr, CFSTR("file:///a b"), nullptr), nullptr);   // blank not escaped
    EXPECT_EQ(CFURLCreateWithString(nullptr, CFSTR("file:///a%zz"), nullptr), nullptr);  // bad escape
    const UInt8 bytes[] = "file:///tmp/\xC3\xA9t\xC3\xA9";
    // The size is reduced by one to leave out the literal's terminating zero. Raw non-ASCII bytes
    // are accepted here, unlike the blank above.
    CFURLRef fromBytes = CFURLCreateWithBytes(nullptr, bytes, CFIndex(sizeof bytes - 1), kCFStringEncodingUTF8, nullptr);
    ASSERT_NE(fromBytes, nullptr);
    EXPECT_EQ(Take(CFURLCopyFileSystemPath(fromBytes, kCFURLPOSIXPathStyle)), "/tmp/\xC3\xA9t\xC3\xA9");
    CFRelease(fromBytes);
}

}   // namespace
