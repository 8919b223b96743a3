/*
 * Tests for the HTML text helpers, the MIME type lookup and the page builders of the file server.
 * The builders hand back a malloc block and its length through pointers; Take checks the two
 * against each other, copies the text and frees the block. Folder tests fill a fresh temporary
 * folder, list it and compare the page with lines that ExpectedItemLine works out from each item's
 * path, name and stat. Those lines use the same escaping and date functions as the helper tests,
 * which pin them with literal text.
 */
#include "httpserver/HTMLText.h"
#include "httpserver/HTTPIndexPages.h"
#include "httpserver/HTTPMIMETypes.h"

#include "foundation/CFStringUtils.h"
#include "foundation/TFSSpec.h"
#include "qtutils/support/UQTUtilsText.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int32_t kListingTime = 1267798029;   // 5 March 2010, 14:07:09 UTC

std::string Escape(const std::string& in)
{
    // One byte can grow to six, as in "&quot;" or "&#xE9;", plus the NUL. The 'Z' fill makes a
    // missing terminator show up in the check below.
    std::vector<char> out(in.size() * 6 + 1, 'Z');
    const int n = EscapeHTML(in.data(), int(in.size()), out.data());
    EXPECT_EQ(out[size_t(n)], '\0');
    return std::string(out.data(), size_t(n));
}

std::string DecodeEntities(const std::string& in)
{
    // The result is never expected to outgrow the input, as even "&lt;" shrinks from four bytes to
    // one. The string is built with its length, so the NUL byte decoded from "&#0;" is kept.
    std::vector<char> out(in.size() + 1, 'Z');
    const int n = DecodeHTMLEntities(in.data(), int(in.size()), out.data());
    EXPECT_EQ(out[size_t(n)], '\0');
    return std::string(out.data(), size_t(n));
}

// Ends the life of a built page: the caller's pointer is dangling afterwards, so call this once
// for each successful build.
std::string Take(char* page, int32_t length)
{
    EXPECT_NE(page, nullptr);
    if (!page)
        return "";
    EXPECT_EQ(std::strlen(page), size_t(length));   // NUL-terminated, no NUL inside
    std::string s(page, size_t(length));
    std::free(page);
    return s;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    // Stepping over the inserted text keeps a replacement that contains the searched text from
    // being replaced again. An empty search text would match at every position and never end.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

void WriteFile(const std::string& path, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
    // The file is closed before its times are set, because a later flush would move the
    // modification time again.
    out.close();
    const timeval times[2] = {{kListingTime, 0}, {kListingTime, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// An item's line made from what the platform says of the item itself: its POSIX path (CopyPath), its name
// (GetName) and stat of that path. Paths and names are kept short of the page's text limit.
std::string ExpectedItemLine(const TFSSpec& item)
{
    auto utf8 = [](const TCFString& text) {
        std::string out;
        EXPECT_TRUE(CFStringToStdString(text, out, kCFStringEncodingUTF8));
        return out;
    };
    const std::string path = utf8(item.CopyPath());
    const std::string name = utf8(item.GetName());
    EXPECT_LT(path.size(), 1000u);
    EXPECT_LT(name.size(), 1000u);
    // Percent encoding turns one byte into at most three; the extra byte is for the NUL, which the
    // resize to the returned length then drops.
    std::vector<char> link(path.size() * 3 + 1);
    link.resize(size_t(UQTUtils::URLEncode(path.data(), int(path.size()), link.data(), false)));
    // The name is cut to 64 bytes before escaping, so an entity is never split. The blanks after
    // it count these raw bytes too: 68 - 10 = 58 for a 10-byte name, 68 - 64 = 4 for a long one.
    const std::string shown = name.substr(0, std::min<size_t>(name.size(), 64));
    std::string line = "<a href=\"" + std::string(link.begin(), link.end());
    struct stat info;
    char date[32], size[40];
    // stat follows symbolic links, so a link to a file shows the size and date of its target and a
    // link to a folder is treated as a folder.
    if (stat(path.c_str(), &info) != 0) {
        std::snprintf(date, sizeof date, "NO ACCESS");
        std::snprintf(size, sizeof size, "ERROR %d", errno);
    } else if (S_ISDIR(info.st_mode)) {
        std::snprintf(date, sizeof date, "%11s", "");
        std::snprintf(size, sizeof size, "-");
        // The quote that closes the href is added only at the end, so this slash lands inside the
        // link: folder links end in "/", file links do not.
        line += "/";
    } else {
        FormatListingDate(date, int32_t(info.st_mtime), false);
        UQTUtils::FormatByteSize(size, int64_t(info.st_size));
    }
    return line + "\">" + Escape(shown) + "</a>" + std::string(68 - shown.size(), ' ') + date + "  " + size + "\r\n";
}

}   // namespace

// Walks the whole table and checks the form, order and reachability of each row, then pins a few
// rows by literal text.
TEST(HTTPMIMETypesTest, TableIntegrity)
{
    std::set<std::string> seen;
    for (size_t i = 0; i < kMIMETypeCount; ++i) {
        const std::string e = kMIMETypeTable[i].extension;
        SCOPED_TRACE(e);
        ASSERT_FALSE(e.empty());
        EXPECT_NE(kMIMETypeTable[i].type, nullptr);
        EXPECT_NE(std::strchr(kMIMETypeTable[i].type, '/'), nullptr);
        for (char c : e)
            EXPECT_FALSE(c >= 'A' && c <= 'Z');
        // Strictly ascending byte order is required, so a new extension has to go in at its sorted
        // place and not at the end.
        if (i > 0) {
            EXPECT_LT(std::strcmp(kMIMETypeTable[i - 1].extension, e.c_str()), 0);
        }
        EXPECT_TRUE(seen.insert(e).second);
        // Every entry is found by its own extension, in either case.
        std::string upper = e;
        // toupper is only defined for unsigned char values and EOF, hence the cast.
        for (char& c : upper)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_STREQ(GetMIMEType(("/x/f." + upper).c_str()), kMIMETypeTable[i].type);
    }
    // Adding or removing a row means changing this number. The row just past the counted ones must
    // exist and carry an empty extension.
    EXPECT_EQ(seen.size(), 173u);
    EXPECT_STREQ(kMIMETypeTable[kMIMETypeCount].extension, "");
    // The loop above compares the table with itself and would accept a wrong type, so these rows
    // are checked against fixed strings.
    EXPECT_STREQ(GetMIMEType("a.wbmxl"), "application/vnd.wap.wbxml");
    EXPECT_STREQ(GetMIMEType("a.ts"), "video/mp2t");
    EXPECT_STREQ(GetMIMEType("a.m3u8"), "application/x-mpegurl");
    EXPECT_STREQ(GetMIMEType("a.ice"), "x-conference/x-cooltalk");
}

TEST(HTTPMIMETypesTest, Lookups)
{
    struct Case { const char* path; const char* type; };
    // Only the text after the last dot of the last path part counts: "/a.b/c" has no extension
    // although its folder has a dot, and ".mov" is all extension. An empty or unknown extension,
    // and one with a byte above 0x7F, falls back to application/octet-stream.
    const Case kCases[] = {
        {"/movies/clip.MOV", "video/quicktime"},
        {"/a.b/c", "application/octet-stream"},
        {"/a/b.", "application/octet-stream"},
        {"/a/b", "application/octet-stream"},
        {"b", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"/a/.mov", "video/quicktime"},
        {".mov", "video/quicktime"},
        {"/a/x.tar.gz", "application/octet-stream"},
        {"/a/x.wbxml", "application/octet-stream"},
        {"/a/x.3gp", "application/octet-stream"},
        {"/a/x.zzz", "application/octet-stream"},
        {"/a/x.\xE9t", "application/octet-stream"},
        {"/a/x.mp4", "video/mp4"},
        {"/a/x.Mp3", "audio/mpeg"},
        {"/a/x.t", "application/x-troff"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(GetMIMEType(c.path), c.type);
    }
}

// Markup characters become named entities, while control and non-ASCII characters become
// hexadecimal references of at least two digits.
TEST(HTMLTextTest, EscapeRows)
{
    struct Case { const char* name; std::string in, out; };
    // A valid UTF-8 sequence gives one reference for its code point: E2 82 AC is 0x2000 + 0x80 +
    // 0x2C = 0x20AC. A byte that starts no valid sequence gets a reference of its own and scanning
    // goes on at the next byte, which is why the "(" after a lone C3 survives. Overlong forms,
    // surrogates (ED A0 80 would be U+D800) and values past U+10FFFF count as invalid.
    const Case kCases[] = {
        {"tab", "\t", "&#x09;"},
        {"lone E9", "\xE9", "&#xE9;"},
        {"double quote", "\"", "&quot;"},
        {"markup", "<a href='x'>&</a>", "&lt;a href=&apos;x&apos;&gt;&amp;&lt;/a&gt;"},
        {"printable kept", " ~AZ09", " ~AZ09"},
        {"NUL and DEL", std::string("\0\x7F", 2), "&#x00;&#x7F;"},
        {"UTF-8 e acute", "caf\xC3\xA9", "caf&#xE9;"},
        {"UTF-8 three bytes", "\xE2\x82\xAC", "&#x20AC;"},
        {"UTF-8 four bytes", "\xF0\x9F\x98\x80", "&#x1F600;"},
        {"truncated sequence", "\xC3", "&#xC3;"},
        {"bad continuation", "\xC3(", "&#xC3;("},
        {"overlong", "\xC0\xAF", "&#xC0;&#xAF;"},
        {"surrogate", "\xED\xA0\x80", "&#xED;&#xA0;&#x80;"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "&#xF4;&#x90;&#x80;&#x80;"},
        {"runs between markup", "ab<cd>ef&", "ab&lt;cd&gt;ef&amp;"},
        {"runs between references", "x\xC3\xA9y\tz\x01", "x&#xE9;y&#x09;z&#x01;"},
        {"long plain run", std::string(100, 'q') + "\"" + std::string(3, 'r'), std::string(100, 'q') + "&quot;rrr"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Escape(c.in), c.out);
    }
}

// Decoding yields single bytes and not UTF-8, so it does not undo the escaping: C3 A9 is escaped
// to "&#xE9;", which decodes to the one byte E9.
TEST(HTMLTextTest, DecodeRows)
{
    struct Case { const char* name; std::string in, out; };
    // Numeric references take one to four digits and keep the low byte: 9786 is 0x263A, and both
    // spellings give 0x3A. Whatever does not match in full, such as five digits, an unknown name
    // or a missing semicolon, is copied unchanged.
    const Case kCases[] = {
        {"named, decimal and hex entities", "&lt; &#65; &#x42; &eacute;", "< A B \xE9"},
        {"hex modulo 256", "&#x263A;", "\x3A"},
        {"decimal modulo 256", "&#9786;", std::string(1, char(9786 % 256))},
        {"five decimal digits", "&#12345;", "&#12345;"},
        {"five hex digits", "&#x12345;", "&#x12345;"},
        {"unknown name", "&copy;", "&copy;"},
        {"no semicolon", "&#65 &lt", "&#65 &lt"},
        {"no digits", "&#;&#x;", "&#;&#x;"},
        {"upper-case X", "&#X41;", "&#X41;"},
        {"hex either case", "&#xaB;&#xAb;", "\xAB\xAB"},
        {"every name", "&amp;&lt;&gt;&apos;&quot;&ntilde;&aacute;&eacute;&iacute;&oacute;&uacute;&iexcl;&iquest;",
         "&<>'\"\xF1\xE1\xE9\xED\xF3\xFA\xA1\xBF"},
        {"cut at the end", "&am", "&am"},
        {"zero", "&#0;", std::string(1, '\0')},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeEntities(c.in), c.out);
    }
    // Only the given count is read.
    char out[8];
    // Three bytes leave the semicolon out of reach, so the entity is incomplete and copied as it
    // is.
    EXPECT_EQ(DecodeHTMLEntities("&lt;", 3, out), 3);
    EXPECT_STREQ(out, "&lt");
    // The "every name" row above lists the same 13 names; a new entity needs both places changed.
    EXPECT_EQ(kHTMLEntityCount, 13u);
}

// Times are printed in UTC with a two-digit year, and the flag adds the seconds.
TEST(HTTPIndexPagesTest, ListingDate)
{
    char buffer[32];
    EXPECT_STREQ(FormatListingDate(buffer, kListingTime, false), "05-Mar-10 14:07");
    EXPECT_STREQ(FormatListingDate(buffer, kListingTime, true), "05-Mar-10 14:07:09");
    EXPECT_STREQ(FormatListingDate(buffer, 784111777, true), "06-Nov-94 08:49:37");
    EXPECT_STREQ(FormatListingDate(buffer, 946684800, false), "01-Jan-00 00:00");
    // Time 0 asks for the current time, so the test can only state that the epoch is not printed.
    EXPECT_STRNE(FormatListingDate(buffer, 0, true), "01-Jan-70 00:00:00");
}

// Against gmtime_r across the whole 32-bit range: both ends, around 1970, the century and leap days, and
// steps that land on every second of a minute and every day of the year over the years.
TEST(HTTPIndexPagesTest, ListingDateAgreesWithGmtime)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The second to last entry wraps a value past the signed 32-bit range back into it: 4107542399
    // - 4294967296 = -187424897, a moment in 1964.
    std::vector<int64_t> times = {INT32_MIN, INT32_MIN + 1, -86401, -86400, -1, 1, 59, 60, 86399, 86400,
                                  951782400 /* 29 Feb 2000 */, 951868800, 4107542399 - 4294967296LL, INT32_MAX};
    // The step is 59 modulo 60, so the seconds go back by one each time and all 60 turn up within
    // 60 steps. The upper bound leaves a full step of room, and the 64-bit counter cannot overflow
    // at the end of the range.
    for (int64_t t = INT32_MIN; t < INT32_MAX - 997919; t += 997919)   // 997919 s: about 11.5 days
        times.push_back(t);
    // Three days on either side of 1970 in steps of an hour and seven seconds, to catch wrong
    // rounding of negative times.
    for (int64_t t = -3 * 86400; t < 3 * 86400; t += 3607)
        times.push_back(t);
    for (const int64_t t64 : times) {
        const int32_t t = int32_t(t64);
        if (t == 0)
            continue;   // 0 is now
        SCOPED_TRACE(t);
        const time_t when = t;
        tm parts;
        ASSERT_NE(gmtime_r(&when, &parts), nullptr);
        char expected[64], expectedSeconds[96], got[32];
        // tm_year counts from 1900, so 2038 is 138 and prints as 38, while 1901 is 1 and prints as
        // 01.
        const int year = ((parts.tm_year % 100) + 100) % 100;
        std::snprintf(expected, sizeof expected, "%02d-%s-%02d %02d:%02d", parts.tm_mday, months[parts.tm_mon], year,
                      parts.tm_hour, parts.tm_min);
        std::snprintf(expectedSeconds, sizeof expectedSeconds, "%s:%02d", expected, parts.tm_sec);
        // ASSERT stops at the first mismatch, where EXPECT could report thousands; the trace names
        // the time.
        ASSERT_STREQ(FormatListingDate(got, t, false), expected);
        ASSERT_STREQ(FormatListingDate(got, t, true), expectedSeconds);
    }
}

// Gives each test a folder of its own, made before the body and deleted with its contents
// afterwards, so tests can run side by side without meeting each other's files.
class HTTPIndexPageFolderTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char folder[] = "/tmp/kinoport-page-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        mFolder = folder;
    }
    void TearDown() override
    {
        // The error_code form keeps a failed cleanup from throwing. remove_all deletes symbolic
        // links themselves and not what they point to.
        std::error_code ignored;
        std::filesystem::remove_all(mFolder, ignored);
    }
    std::string mFolder;
};

// The golden page: names of 10 and 70 bytes, a non-ASCII name, a subfolder, fixed times and one missing item.
// tests/data/README.md says how the file was made.
TEST_F(HTTPIndexPageFolderTest, GoldenIndexPage)
{
    // 1536 bytes are 1.5 times 1024, hence the "1.5K" expected below.
    WriteFile(mFolder + "/ten-bytes!", 1536);
    // 66 letters and ".mov" make 70 bytes, six more than the name column shows.
    WriteFile(mFolder + "/" + std::string(66, 'n') + ".mov", 0);
    WriteFile(mFolder + "/caf\xC3\xA9 & <b>.txt", 5000);
    ASSERT_EQ(mkdir((mFolder + "/sub folder").c_str(), 0755), 0);

    const TFSSpec folder(mFolder.c_str());
    std::vector<TFSSpec> items;
    folder.ListDirectory(items, false);
    ASSERT_EQ(items.size(), 4u);
    FSRef folderRef;
    ASSERT_TRUE(folder.GetFSRef(&folderRef));
    // A listing can only return what exists, so the missing item is built from the folder
    // reference and a name.
    items.push_back(TFSSpec(folderRef, TCFString("missing.mov")));

    // The starting values are deliberately not null and 0, so a builder that returns 0 without
    // setting its outputs cannot pass.
    char* page = reinterpret_cast<char*>(1);
    int32_t length = -1;
    ASSERT_EQ(BuildDirectoryIndexPage("example.test", 8080, folder, items, &page, &length), 0);
    // The temporary name differs on each run, so it is replaced before the comparison. It consists
    // of letters, digits, hyphens and slashes, which leaves it the same in links as in plain text.
    const std::string text = ReplaceAll(Take(page, length), mFolder, "@FOLDER@");

    const std::string golden = std::string(KINOPORT_TEST_DATA) + "/index-page.golden";
    // With this variable set, the run rewrites the golden file and is reported as skipped, so
    // nothing is compared; run again without it to test.
    if (std::getenv("KINOPORT_UPDATE_GOLDEN")) {
        std::ofstream(golden, std::ios::binary) << text;
        GTEST_SKIP() << "wrote " << golden;
    }
    EXPECT_EQ(text, ReadFile(golden));
    // The column rules, apart from the golden bytes: 70 bytes show 64 and 4 blanks, 10 bytes 58 blanks.
    EXPECT_NE(text.find(">" + std::string(64, 'n') + "</a>" + std::string(4, ' ') + "05-Mar-10 14:07  0.000K\r\n"),
              std::string::npos);
    EXPECT_NE(text.find(">ten-bytes!</a>" + std::string(58, ' ') + "05-Mar-10 14:07  1.5K\r\n"), std::string::npos);
    EXPECT_NE(text.find(">missing.mov</a>" + std::string(57, ' ') + "NO ACCESS  ERROR 2\r\n"), std::string::npos);
    EXPECT_NE(text.find("Parent Directory"), std::string::npos);
}

// Every line of a folder's page against what the platform says of each item itself: its POSIX path
// (CopyPath), its name (GetName) and stat of that path. The folder holds the names and links that make the
// platform's paths and names differ from the bytes on disk or take another way: ':' (shown as '/'), markup
// and URL characters, both Unicode forms of one name, bytes that are not UTF-8, hard and symbolic links to a
// file and to a folder, a subfolder, a dangling link (not listed), and the caller adds a missing item and
// items of another folder.
TEST_F(HTTPIndexPageFolderTest, ItemLinesMatchThePlatformsOwnPathsNamesAndStat)
{
    // The two folders are siblings, so the listing of one does not pick up the other except
    // through links.
    const std::string other = mFolder + "/other";
    const std::string inside = mFolder + "/listed";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(inside.c_str(), 0755), 0);
    WriteFile(other + "/elsewhere.txt", 12);
    const std::vector<std::pair<std::string, size_t>> files = {
        {"plain.mov", 1536},         {"with space & amp.ts", 7},  {"quote\"'<>.txt", 99},
        {"percent%20sign?#x", 100},  {"colon:in:name", 1048576},  {"caf\xC3\xA9", 3},
        {"cafe\xCC\x81", 4},         {std::string(70, 'n'), 0},   {"bad\xFFname", 10},
        {"tab\tname", 1}};
    for (const auto& [name, size] : files)
        WriteFile(inside + "/" + name, size);
    ASSERT_EQ(mkdir((inside + "/sub folder").c_str(), 0755), 0);
    ASSERT_EQ(link((inside + "/plain.mov").c_str(), (inside + "/hard link").c_str()), 0);
    ASSERT_EQ(symlink("plain.mov", (inside + "/link to plain").c_str()), 0);
    ASSERT_EQ(symlink((other + "/elsewhere.txt").c_str(), (inside + "/link elsewhere").c_str()), 0);
    // A relative target is resolved from the folder that holds the link, so the bare name is
    // enough.
    ASSERT_EQ(symlink("sub folder", (inside + "/link to sub").c_str()), 0);
    ASSERT_EQ(symlink(other.c_str(), (inside + "/link to other").c_str()), 0);
    ASSERT_EQ(symlink("nothing here", (inside + "/dangling").c_str()), 0);
    // A date before 1904, which the catalog's date cannot hold.
    WriteFile(inside + "/from 1903", 5);
    // This has to come after WriteFile, which sets the usual listing time. The value still fits 32
    // bits and falls on 16 June 1903, 10:40 UTC.
    const timeval old[2] = {{-2100000000, 0}, {-2100000000, 0}};
    ASSERT_EQ(utimes((inside + "/from 1903").c_str(), old), 0);

    const TFSSpec folder(inside.c_str());
    std::vector<TFSSpec> items;
    folder.ListDirectory(items, false);
    // The seven beyond the plain files are the subfolder, the hard link, the four symbolic links
    // that resolve and the file from 1903.
    ASSERT_EQ(items.size(), files.size() + 7);   // the dangling link is not listed
    FSRef folderRef, otherRef;
    ASSERT_TRUE(folder.GetFSRef(&folderRef));
    ASSERT_TRUE(TFSSpec(other.c_str()).GetFSRef(&otherRef));
    // These three cannot come from the listing: a missing name, a file in another folder and that
    // folder itself. They check that the path is taken from each item and not from the listed
    // folder.
    items.push_back(TFSSpec(folderRef, TCFString("missing.mov")));
    items.push_back(TFSSpec(otherRef, TCFString("elsewhere.txt")));
    items.push_back(TFSSpec(other.c_str()));

    std::vector<std::string> expected;
    for (const TFSSpec& item : items)
        expected.push_back(ExpectedItemLine(item));

    char* page = nullptr;
    int32_t length = 0;
    ASSERT_EQ(BuildDirectoryIndexPage("h", 1, folder, items, &page, &length), 0);
    const std::string text = Take(page, length);
    size_t at = text.find("Parent Directory</a>\r\n");
    ASSERT_NE(at, std::string::npos);
    // Moves past the line break of the parent link, to the first byte of the first item line.
    at = text.find("\r\n", at) + 2;
    for (const std::string& line : expected) {
        SCOPED_TRACE(line);
        // Each line must start exactly where the one before ended, so a wrong order or an extra
        // line fails too. ASSERT is needed, because after a mismatch the later offsets mean
        // nothing.
        ASSERT_EQ(text.compare(at, line.size(), line), 0) << text.substr(at, text.find("\r\n", at) + 2 - at);
        at += line.size();
    }
    EXPECT_EQ(text.compare(at, 6, "<hr>\r\n"), 0);

    // With what the listing read of each item the page comes out the same, byte for byte; entries that do
    // not pair up with the items are not used.
    std::vector<TFSSpec> listedItems;
    std::vector<FSCatalogInfo> listed;
    folder.ListDirectory(listedItems, false, &listed);
    ASSERT_EQ(listedItems.size(), files.size() + 7);
    ASSERT_EQ(listed.size(), listedItems.size());
    // A null pointer picks the overload without catalog entries, and both calls use the same
    // items. The three extra items are left out here, so this page is shorter than the one above.
    auto pageOf = [&](const std::vector<FSCatalogInfo>* infos) {
        char* p = nullptr;
        int32_t n = 0;
        EXPECT_EQ(infos ? BuildDirectoryIndexPage("h", 1, folder, listedItems, *infos, &p, &n)
                        : BuildDirectoryIndexPage("h", 1, folder, listedItems, &p, &n),
                  0);
        return Take(p, n);
    };
    const std::string plain = pageOf(nullptr);
    EXPECT_EQ(pageOf(&listed), plain);
    // One entry too few breaks the pairing, and each size is off by one. Had the entries been used
    // all the same, the 5-byte file would show 0.006K instead of 0.005K and the pages would
    // differ.
    std::vector<FSCatalogInfo> unpaired(listed.begin(), listed.end() - 1);
    for (FSCatalogInfo& info : unpaired)
        info.dataLogicalSize += 1;
    EXPECT_EQ(pageOf(&unpaired), plain);
    for (size_t i = 0; i < listedItems.size(); i++)
        EXPECT_NE(plain.find(ExpectedItemLine(listedItems[i])), std::string::npos) << i;
    EXPECT_NE(plain.find(">from 1903</a>"), std::string::npos);
    // 5 / 1024 = 0.00488, which rounds to 0.005K.
    EXPECT_NE(plain.find(" 16-Jun-03 10:40  0.005K\r\n"), std::string::npos);
    // The names themselves, apart from the platform's view: ':' on disk shows as '/' and is encoded in the link.
    EXPECT_NE(text.find("/colon%3Ain%3Aname\">colon/in/name</a>"), std::string::npos);
    // The composed and the decomposed name must stay apart: one is a single reference, the other a
    // plain e followed by the combining accent U+0301.
    EXPECT_NE(text.find("/caf%C3%A9\">caf&#xE9;</a>"), std::string::npos);
    EXPECT_NE(text.find("/cafe%CC%81\">cafe&#x301;</a>"), std::string::npos);
    EXPECT_NE(text.find(">sub folder</a>" + std::string(58, ' ') + std::string(11, ' ') + "  -\r\n"), std::string::npos);
}

// The root has no folder above it, and joining a name to it must not produce a double slash.
TEST_F(HTTPIndexPageFolderTest, RootHasNoParentLink)
{
    const TFSSpec root("/");
    FSRef rootRef;
    ASSERT_TRUE(root.GetFSRef(&rootRef));
    // Items named in the root have paths of one slash and the name.
    const std::vector<TFSSpec> items = {TFSSpec(rootRef, TCFString("kinoport-missing-at-root.mov")),
                                        TFSSpec(rootRef, TCFString("tmp"))};
    char* page = nullptr;
    int32_t length = 0;
    ASSERT_EQ(BuildDirectoryIndexPage("h", 1, root, items, &page, &length), 0);
    const std::string text = Take(page, length);
    EXPECT_NE(text.find("<title>Index of /</title>\r\n"), std::string::npos);
    // With no parent line, the items follow the first rule directly, so one search covers both the
    // lines and the missing link.
    EXPECT_NE(text.find("<hr>\r\n" + ExpectedItemLine(items[0]) + ExpectedItemLine(items[1]) + "<hr>\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("<a href=\"/kinoport-missing-at-root.mov\">"), std::string::npos);
    EXPECT_EQ(text.find("Parent Directory"), std::string::npos);
    EXPECT_NE(text.find("<address>Korbel server at h Port 1</address>\r\n"), std::string::npos);
}

// Links of about three times 1000 bytes each: far past 2048 bytes a line, and the page still comes out whole
// (the asan preset checks that nothing is written out of bounds). Host text cannot break out of the footer.
TEST_F(HTTPIndexPageFolderTest, LongPathsAndHostileHost)
{
    std::string deep = mFolder;
    for (int level = 0; level < 4; ++level) {
        // Each level is 200 bytes, below the usual limit of 255 for a name, and nearly all blanks,
        // which triple in length when encoded.
        deep += "/" + std::string(199, ' ') + "d";
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    const TFSSpec folder(deep.c_str());
    FSRef folderRef;
    ASSERT_TRUE(folder.GetFSRef(&folderRef));
    std::vector<TFSSpec> items;
    // Takes off the slash and the three digits, so that each full path is exactly 1000 bytes: a
    // 25-byte temporary folder and four levels of 201 make 829, which leaves 167 blanks.
    const size_t nameLength = 1000 - deep.size() - 1 - 3;
    for (int i = 0; i < 40; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%03d", i);
        // These files are never created, since only the length of their links matters here.
        items.push_back(TFSSpec(folderRef, TCFString((std::string(nameLength, ' ') + number).c_str())));
    }
    char* page = nullptr;
    int32_t length = 0;
    ASSERT_EQ(BuildDirectoryIndexPage("\"><script>alert(1)</script>", 80, folder, items, &page, &length), 0);
    const std::string text = Take(page, length);
    // The bound is 98304 bytes. The link text alone comes to about 2926 bytes an item, or roughly
    // 117000 for all 40.
    EXPECT_GT(text.size(), 40u * 2048u + 16384u);   // more than a fixed share per line would hold
    // The two closing lines are 9 bytes each with their line breaks; finding them at the very end
    // shows that the page was not cut short.
    EXPECT_EQ(text.substr(text.size() - 18), "</body>\r\n</html>\r\n");
    // Number 039 is the last item, so its full link proves that the late lines are complete as
    // well.
    const std::string link = "<a href=\"" + ReplaceAll(deep, " ", "%20") + "/" +
                             ReplaceAll(std::string(nameLength, ' '), " ", "%20") + "039\">";
    EXPECT_NE(text.find(link), std::string::npos);
    EXPECT_EQ(text.find("<script>"), std::string::npos);
    EXPECT_NE(text.find("<address>Korbel server at &quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt; Port 80</address>"),
              std::string::npos);
}

// This page is made from names alone: each link carries a MIME type taken from the extension, and
// there is no date, size or parent link.
TEST(HTTPIndexPagesTest, TypedIndexPage)
{
    const std::vector<TCFString> names = {TCFString("a b.mov"), TCFString(std::string(70, 'n').c_str()),
                                          TCFString("caf\xC3\xA9.mp3")};
    char* page = nullptr;
    int32_t length = 0;
    ASSERT_EQ(BuildTypedDirectoryIndexPage(TCFString("http://h:1/x"), TCFString(), names, &page, &length), 0);
    // The padding counts UTF-8 bytes and not visible characters: "caf\xC3\xA9.mp3" has 9 bytes and
    // gets 68 - 9 = 59 blanks, although it shows as 8 characters.
    const std::string expected =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\r\n<html>\r\n<head>\r\n"
        "<title>Index of http://h:1/x</title>\r\n</head>\r\n<body>\r\n<h1>Index of http://h:1/x</h1>\r\n"
        "<pre>\r\n<hr>\r\n"
        "<a type=\"video/quicktime\" href=\"http://h:1/x/a%20b.mov\">a b.mov</a>" + std::string(61, ' ') + "\r\n"
        "<a type=\"application/octet-stream\" href=\"http://h:1/x/" + std::string(70, 'n') + "\">" +
        std::string(64, 'n') + "</a>    \r\n"
        "<a type=\"audio/mpeg\" href=\"http://h:1/x/caf%C3%A9.mp3\">caf&#xE9;.mp3</a>" + std::string(59, ' ') +
        "\r\n<hr>\r\n</pre>\r\n</body>\r\n</html>\r\n";
    EXPECT_EQ(Take(page, length), expected);

    // A base that ends in "/" gets no second one; hostile base text is escaped in the link and the title.
    ASSERT_EQ(BuildTypedDirectoryIndexPage(TCFString("http://h/\"><script>/"), TCFString(), {TCFString("f")}, &page,
                                           &length),
              0);
    const std::string hostile = Take(page, length);
    EXPECT_EQ(hostile.find("<script>"), std::string::npos);
    EXPECT_NE(hostile.find("href=\"http://h/&quot;&gt;&lt;script&gt;/f\""), std::string::npos);
    EXPECT_NE(hostile.find("<title>Index of http://h/&quot;&gt;&lt;script&gt;/</title>"), std::string::npos);
}

// The source address is the base, a slash and the encoded file name; the type comes from that name
// and the title is escaped.
TEST(HTTPIndexPagesTest, EmbedPage)
{
    char* page = nullptr;
    int32_t length = 0;
    ASSERT_EQ(BuildEmbedPage(TCFString("http://h:8080/m"), TCFString("Tom & Jerry"), TCFString("a b.mp4"), &page,
                             &length),
              0);
    EXPECT_EQ(Take(page, length),
              "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\r\n<html>\r\n<head>\r\n"
              "<title>Tom &amp; Jerry</title>\r\n</head>\r\n<body>\r\n"
              "<embed type=\"video/mp4\" width=\"100%\" height=\"100%\" src=\"http://h:8080/m/a%20b.mp4\" />\r\n"
              "</body>\r\n</html>\r\n");
    ASSERT_EQ(BuildEmbedPage(TCFString("x\"><script>"), TCFString("<t>"), TCFString("f.mov"), &page, &length), 0);
    const std::string hostile = Take(page, length);
    EXPECT_EQ(hostile.find("<script>"), std::string::npos);
    EXPECT_NE(hostile.find("src=\"x&quot;&gt;&lt;script&gt;/f.mov\""), std::string::npos);
    EXPECT_NE(hostile.find("<title>&lt;t&gt;</title>"), std::string::npos);
}

// Texts are cut at 1023 (names) and 4095 (base) bytes, never inside a UTF-8 sequence.
TEST(HTTPIndexPagesTest, TextLimitsKeepWholeCharacters)
{
    // A plain cut at 4095 bytes would keep the C3 without its A9. The whole character has to go,
    // which leaves 4094 bytes; the name likewise drops from 1024 to 1022 and not to 1023.
    const std::string base = std::string(4094, 'b') + "\xC3\xA9";   // 4096 bytes; the cut falls inside the é
    const std::string name = std::string(1022, 'n') + "\xC3\xA9";
    char* page = nullptr;
    int32_t length = 0;
    ASSERT_EQ(BuildTypedDirectoryIndexPage(TCFString(base.c_str()), TCFString(), {TCFString(name.c_str())}, &page,
                                           &length),
              0);
    const std::string text = Take(page, length);
    // The closing tag right after the last b shows that no half character was left behind as a
    // reference.
    EXPECT_NE(text.find("<h1>Index of " + std::string(4094, 'b') + "</h1>"), std::string::npos);
    EXPECT_NE(text.find("href=\"" + std::string(4094, 'b') + "/" + std::string(1022, 'n') + "\""), std::string::npos);
    // Half a character left in the file name would be encoded as %C3 in the link.
    EXPECT_EQ(text.find("%C3"), std::string::npos);
}
