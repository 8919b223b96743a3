/*
 * Builds responses with BuildHTTPResponse for real files and folders in a temporary directory and
 * checks the result code, the header text and the body. The fixture writes a file of 1000 known
 * bytes and makes request records directly, without the parser. SplitHeader takes the header apart
 * and checks its form on the way, so the tests can ask for single fields. A response record is
 * often reused from call to call, which also checks that an old body is replaced or cleared; the
 * test frees the last body with free.
 */
#include "httpserver/HTTPResponse.h"

#include "httpserver/HTTPIndexPages.h"
#include "foundation/TFSSpec.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

struct Header {
    std::string status;
    std::map<std::string, std::string> fields;
};

// Checks with EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and
// cannot be used in a function that returns one.
Header SplitHeader(const char* text)
{
    Header h;
    std::string s(text);
    EXPECT_GE(s.size(), 4u);
    EXPECT_EQ(s.substr(s.size() - 4), "\r\n\r\n");
    size_t pos = s.find("\r\n");
    h.status = s.substr(0, pos);
    pos += 2;
    while (pos < s.size()) {
        const size_t end = s.find("\r\n", pos);
        const std::string line = s.substr(pos, end - pos);
        // Moved on before the test for an empty line, so after the loop pos lies just behind the
        // empty line and can be compared with the size of the text.
        pos = end + 2;
        if (line.empty())
            break;
        // The first colon and blank split the line, so the colons in a time of day stay in the
        // value.
        const size_t colon = line.find(": ");
        EXPECT_NE(colon, std::string::npos) << line;
        // Looked up before the store, since the map would silently replace a repeated field.
        EXPECT_EQ(h.fields.count(line.substr(0, colon)), 0u) << "repeated " << line;
        h.fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    EXPECT_EQ(pos, s.size()) << "text after the empty line";
    return h;
}

// Gives a missing field a visible text, so a table can expect absence with the same comparison as
// a value.
std::string Field(const Header& h, const char* name)
{
    auto it = h.fields.find(name);
    return it == h.fields.end() ? "(none)" : it->second;
}

// The day of the month has no leading zero: "6 Nov" matches and "06 Nov" does not.
const std::regex kDateForm(
    "(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [1-9][0-9]? (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT");

// Gives each test its own folder with clip.mov in it and removes the folder afterwards. mBytes
// keeps the file's content as the reference for body comparisons.
class HTTPResponseTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp puts the real name in place of the X characters.
        char folder[] = "/tmp/kinoport-http-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        ASSERT_EQ(chmod(folder, 0755), 0);   // a child without root must reach the file
        mFolder = folder;
        mFile = mFolder + "/clip.mov";
        // The values repeat after 251 bytes, so a body cut at an offset that is wrong by less than
        // that differs from the expected one. Byte 0 is 3, byte 1 is 10, and byte 143 is 0 because
        // 143 * 7 + 3 = 1004 = 4 * 251.
        for (int i = 0; i < 1000; ++i)
            mBytes.push_back(char((i * 7 + 3) % 251));
        FILE* f = std::fopen(mFile.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(mBytes.data(), 1, mBytes.size(), f), mBytes.size());
        std::fclose(f);
    }
    void TearDown() override
    {
        // With an error code the removal does not throw, so a failed clean-up does not fail the
        // test.
        std::error_code ignored;
        std::filesystem::remove_all(mFolder, ignored);
    }

    // The defaults describe a request with a path and no range. Flags are passed separately from
    // the values, so a test can set a start of 0 that counts (flags 3 or 7) or one that does not
    // (flags 1).
    HTTPRequest Request(int32_t method, const std::string& path, int32_t flags = 1, int64_t start = 0,
                        int64_t end = 0)
    {
        HTTPRequest r;
        r.method = method;
        r.flags = flags;
        std::snprintf(r.path, sizeof r.path, "%s", path.c_str());
        r.rangeStart = start;
        r.rangeEnd = end;
        return r;
    }

    std::string mFolder, mFile;
    std::string mBytes;
};

}   // namespace

TEST_F(HTTPResponseTest, FileTable)
{
    struct Case {
        const char* name;
        int32_t method, flags;
        int64_t start, end;
        const char* status;
        const char* contentRange;
        int64_t offset, length;   // the body expected, or the length announced for HEAD
        bool body;
    };
    // With 1000 bytes, -100 starts at 1000 - 100 = 900 and ends at 999. An empty range is accepted
    // when its end is one below its start: 500-499 has length 499 - 500 + 1 = 0, and 1000- becomes
    // 1000-999. One step further, 500-498 or 1001-, is refused. An end past the file is refused
    // and not shortened, as 990-1010 shows. The INT64 limits are there because adding 1 to such an
    // end, or negating INT64_MIN, would overflow.
    const Case kCases[] = {
        {"no range", 2, 1, 0, 0, "HTTP/1.1 200 OK", "(none)", 0, 1000, true},
        {"0-0", 2, 7, 0, 0, "HTTP/1.1 206 Partial content", "bytes 0-0/1000", 0, 1, true},
        {"-100", 2, 3, -100, 0, "HTTP/1.1 206 Partial content", "bytes 900-999/1000", 900, 100, true},
        {"-1000", 2, 3, -1000, 0, "HTTP/1.1 206 Partial content", "bytes 0-999/1000", 0, 1000, true},
        {"-2000", 2, 3, -2000, 0, "HTTP/1.1 416 Requested range not satisfiable", "bytes */1000", 0, 0, false},
        {"1000-", 2, 3, 1000, 0, "HTTP/1.1 206 Partial content", "bytes 1000-999/1000", 0, 0, false},
        {"1001-", 2, 3, 1001, 0, "HTTP/1.1 416 Requested range not satisfiable", "bytes */1000", 0, 0, false},
        {"100-199", 2, 7, 100, 199, "HTTP/1.1 206 Partial content", "bytes 100-199/1000", 100, 100, true},
        {"990-1010", 2, 7, 990, 1010, "HTTP/1.1 416 Requested range not satisfiable", "bytes */1000", 0, 0, false},
        {"500-499", 2, 7, 500, 499, "HTTP/1.1 206 Partial content", "bytes 500-499/1000", 0, 0, false},
        {"500-498", 2, 7, 500, 498, "HTTP/1.1 416 Requested range not satisfiable", "bytes */1000", 0, 0, false},
        {"0-INT64_MAX", 2, 7, 0, INT64_MAX, "HTTP/1.1 416 Requested range not satisfiable", "bytes */1000", 0, 0,
         false},
        {"INT64_MAX-INT64_MAX", 2, 7, INT64_MAX, INT64_MAX, "HTTP/1.1 416 Requested range not satisfiable",
         "bytes */1000", 0, 0, false},
        {"suffix -INT64_MAX", 2, 3, -INT64_MAX, 0, "HTTP/1.1 416 Requested range not satisfiable", "bytes */1000", 0,
         0, false},
        {"suffix INT64_MIN", 2, 3, INT64_MIN, 0, "HTTP/1.1 416 Requested range not satisfiable", "bytes */1000", 0, 0,
         false},
        {"HEAD", 1, 1, 0, 0, "HTTP/1.1 200 OK", "(none)", 0, 1000, false},
        {"HEAD 0-9", 1, 7, 0, 9, "HTTP/1.1 206 Partial content", "bytes 0-9/1000", 0, 10, false},
    };
    // One record serves all the cases, so a body left over from an earlier case would show up
    // where null is expected.
    HTTPResponse response;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const HTTPRequest request = Request(c.method, mFile, c.flags, c.start, c.end);
        ASSERT_EQ(BuildHTTPResponse("h", 80, request, &response), 0);
        const Header h = SplitHeader(response.header);
        EXPECT_EQ(h.status, c.status);
        EXPECT_EQ(Field(h, "Content-Range"), c.contentRange);
        EXPECT_TRUE(std::regex_match(Field(h, "Date"), kDateForm)) << Field(h, "Date");
        const bool satisfiable = std::strstr(c.status, " 416 ") == nullptr;
        EXPECT_EQ(Field(h, "Content-Length"), std::to_string(satisfiable ? c.length : 0));
        EXPECT_EQ(Field(h, "Content-Type"), satisfiable ? "video/quicktime" : "(none)");
        EXPECT_EQ(Field(h, "Cache-Control"), satisfiable ? "no-cache" : "(none)");
        EXPECT_EQ(Field(h, "Accept-Ranges"), satisfiable ? "bytes" : "(none)");
        // Five fields are checked by name for a 200: Date, Content-Length, Content-Type,
        // Cache-Control and Accept-Ranges. A 206 adds Content-Range, and a 416 has just Date,
        // Content-Length and Content-Range. The count catches any field beyond these.
        EXPECT_EQ(h.fields.size(), satisfiable ? (std::strstr(c.status, "206") ? 6u : 5u) : 3u);
        if (c.body) {
            ASSERT_NE(response.body, nullptr);
            ASSERT_EQ(response.bodyLength, c.length);
            // Compared by length and not as a C string, because the content includes zero bytes.
            EXPECT_EQ(std::string(reinterpret_cast<char*>(response.body), size_t(c.length)),
                      mBytes.substr(size_t(c.offset), size_t(c.length)));
        } else {
            // Holds for HEAD, for refused ranges and for accepted but empty ones: no buffer at
            // all, not a buffer of length 0.
            EXPECT_EQ(response.body, nullptr);
            EXPECT_EQ(response.bodyLength, 0);
        }
    }
    std::free(response.body);
}

TEST_F(HTTPResponseTest, FolderPageAndRangeOverIt)
{
    // The body is the folder's index page, built the same way.
    const TFSSpec spec(mFolder.c_str());
    std::vector<TFSSpec> items;
    spec.ListDirectory(items, false);
    ASSERT_EQ(items.size(), 1u);
    char* page = nullptr;
    int32_t pageLength = 0;
    // Host, port and items must match the requests below, because the two pages are compared byte
    // for byte.
    ASSERT_EQ(BuildDirectoryIndexPage("example.test", 8080, spec, items, &page, &pageLength), 0);
    ASSERT_NE(page, nullptr);
    const std::string expected(page, size_t(pageLength));
    std::free(page);
    // Makes sure the reference page lists the file; otherwise two equally empty pages would pass.
    ASSERT_NE(expected.find("clip.mov"), std::string::npos);

    HTTPResponse response;
    ASSERT_EQ(BuildHTTPResponse("example.test", 8080, Request(2, mFolder + "/"), &response), 0);
    Header h = SplitHeader(response.header);
    EXPECT_EQ(h.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(Field(h, "Content-Type"), "text/html");
    EXPECT_EQ(Field(h, "Content-Length"), std::to_string(expected.size()));
    ASSERT_EQ(response.bodyLength, int32_t(expected.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(response.body), expected.size()), expected);

    // Asked without the trailing slash this time, yet the slice must come from the same page. Both
    // ends are inclusive, so 10-19 is 10 bytes.
    ASSERT_EQ(BuildHTTPResponse("example.test", 8080, Request(2, mFolder, 7, 10, 19), &response), 0);
    h = SplitHeader(response.header);
    EXPECT_EQ(h.status, "HTTP/1.1 206 Partial content");
    EXPECT_EQ(Field(h, "Content-Range"), "bytes 10-19/" + std::to_string(expected.size()));
    ASSERT_EQ(response.bodyLength, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(response.body), 10), expected.substr(10, 10));

    // One past the page size is the first start refused; a start equal to the size would be an
    // empty range, as for files.
    ASSERT_EQ(BuildHTTPResponse("example.test", 8080, Request(2, mFolder, 3, int64_t(expected.size()) + 1), &response),
              0);
    EXPECT_EQ(SplitHeader(response.header).status, "HTTP/1.1 416 Requested range not satisfiable");
    std::free(response.body);
}

// Folders asked for in turn on one thread, one missing between them: each body is that folder's own page,
// built on its own, with none of the items of the folder asked for before it.
TEST_F(HTTPResponseTest, FolderPagesInTurnHoldOnlyTheirOwnItems)
{
    const struct {
        const char* name;
        int files;
    } folders[] = {{"many", 40}, {"few", 2}, {"none", 0}};
    std::map<std::string, std::string> expected;
    for (const auto& f : folders) {
        const std::string path = mFolder + "/" + f.name;
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        for (int i = 0; i < f.files; ++i) {
            // The file names begin with the folder's name, so an item carried over from another
            // folder would change the page.
            FILE* out = std::fopen((path + "/" + f.name + "-" + std::to_string(i) + ".ts").c_str(), "wb");
            ASSERT_NE(out, nullptr);
            std::fputs(f.name, out);
            std::fclose(out);
        }
        const TFSSpec spec(path.c_str());
        std::vector<TFSSpec> items;
        spec.ListDirectory(items, false);
        ASSERT_EQ(items.size(), size_t(f.files));
        char* page = nullptr;
        int32_t pageLength = 0;
        ASSERT_EQ(BuildDirectoryIndexPage("example.test", 8080, spec, items, &page, &pageLength), 0);
        ASSERT_NE(page, nullptr);
        expected[f.name].assign(page, size_t(pageLength));
        std::free(page);
    }
    HTTPResponse response;
    // The large folder comes before smaller ones, where leftover items would show, and the missing
    // one sits between two that exist. Asking for "many" three times also checks that its page
    // comes out the same again.
    for (const char* name : {"many", "few", "missing", "many", "none", "few", "many"}) {
        SCOPED_TRACE(name);
        const int32_t result = BuildHTTPResponse("example.test", 8080, Request(2, mFolder + "/" + name), &response);
        if (!expected.count(name)) {
            // A missing item gives an error code and a complete 404 header together, so a nonzero
            // result does not mean that there is nothing to send.
            EXPECT_EQ(result, ENOENT);
            EXPECT_EQ(SplitHeader(response.header).status, "HTTP/1.1 404 Not found");
            EXPECT_EQ(response.bodyLength, 0);
            continue;
        }
        ASSERT_EQ(result, 0);
        ASSERT_EQ(response.bodyLength, int32_t(expected[name].size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(response.body), expected[name].size()), expected[name]);
    }
    std::free(response.body);
}

TEST_F(HTTPResponseTest, MissingItemsAndBadRequests)
{
    HTTPResponse response;
    EXPECT_EQ(BuildHTTPResponse("h", 80, Request(2, mFolder + "/missing"), &response), ENOENT);
    Header h = SplitHeader(response.header);
    EXPECT_EQ(h.status, "HTTP/1.1 404 Not found");
    EXPECT_EQ(Field(h, "Content-Length"), "0");
    EXPECT_TRUE(std::regex_match(Field(h, "Date"), kDateForm));
    EXPECT_EQ(h.fields.size(), 2u);
    EXPECT_EQ(response.body, nullptr);

    // A path without its leading slash is served as if it had one.
    ASSERT_EQ(BuildHTTPResponse("h", 80, Request(1, mFile.substr(1)), &response), 0);
    EXPECT_EQ(SplitHeader(response.header).status, "HTTP/1.1 200 OK");

    // Without a method or a path: nothing is built, and the previous body is gone.
    ASSERT_EQ(BuildHTTPResponse("h", 80, Request(2, mFile), &response), 0);
    ASSERT_NE(response.body, nullptr);
    // Method 0 is what the parser leaves for a method it does not accept. Unlike ENOENT, -50 comes
    // with an empty header.
    EXPECT_EQ(BuildHTTPResponse("h", 80, Request(0, mFile), &response), -50);
    EXPECT_STREQ(response.header, "");
    EXPECT_EQ(response.body, nullptr);
    EXPECT_EQ(response.bodyLength, 0);
    // Flags 0 says that no path was found, and that decides even though the path text is filled
    // in.
    EXPECT_EQ(BuildHTTPResponse("h", 80, Request(2, mFile, 0), &response), -50);
    EXPECT_EQ(BuildHTTPResponse("h", 80, Request(3, mFile), &response), -50);
    EXPECT_STREQ(response.header, "");
}

// GET of an unreadable file is a 403 with nothing to send; HEAD still answers 200. Root reads anything, so
// then a child that dropped to nobody makes both requests and hands back the headers.
TEST_F(HTTPResponseTest, UnreadableFile)
{
    ASSERT_EQ(chmod(mFile.c_str(), 0), 0);
    // Packs the result, the body length and the header into one string, because a forked child can
    // hand its findings back only as bytes. The response is local to the call, so its body is
    // freed here.
    auto build = [&](int32_t method) {
        HTTPResponse response;
        const int32_t result = BuildHTTPResponse("h", 80, Request(method, mFile), &response);
        std::string out = std::to_string(result) + "|" + std::to_string(response.bodyLength) + "|" + response.header;
        std::free(response.body);
        return out;
    };
    std::string get, head;
    if (geteuid() != 0) {
        get = build(2);
        head = build(1);
    } else {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            // The group goes first: once the user id is dropped, the process may no longer change
            // its group.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            // The header is a C string and holds no NUL, so a NUL can separate the two answers.
            const std::string both = build(2) + '\0' + build(1);
            // _exit ends the child without running TearDown, which would remove the folder the
            // parent still uses. Status 2 means the ids could not be dropped, 3 that the write
            // fell short.
            _exit(write(fds[1], both.data(), both.size()) == ssize_t(both.size()) ? 0 : 3);
        }
        // The parent must close its own write end, or the read loop below would never see the end
        // of the data.
        close(fds[1]);
        std::string both;
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            both.append(buffer, size_t(n));
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const size_t nul = both.find('\0');
        ASSERT_NE(nul, std::string::npos);
        get = both.substr(0, nul);
        head = both.substr(nul + 1);
    }
    // Result 0 and body length 0 take four characters with their bars; the header starts right
    // after them.
    ASSERT_EQ(get.substr(0, 4), "0|0|");
    Header h = SplitHeader(get.c_str() + 4);
    EXPECT_EQ(h.status, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(Field(h, "Content-Length"), "0");
    EXPECT_EQ(h.fields.size(), 2u);
    ASSERT_EQ(head.substr(0, 4), "0|0|");
    h = SplitHeader(head.c_str() + 4);
    EXPECT_EQ(h.status, "HTTP/1.1 200 OK");
    // The size comes with the file's attributes, which can be read without permission to read its
    // content.
    EXPECT_EQ(Field(h, "Content-Length"), "1000");
}

TEST(HTTPDateTest, Forms)
{
    char buffer[64];
    EXPECT_STREQ(FormatHTTPDate(buffer, 784111777), "Sun, 6 Nov 1994 08:49:37 GMT");
    EXPECT_STREQ(FormatHTTPDate(buffer, 1), "Thu, 1 Jan 1970 00:00:01 GMT");
    EXPECT_STREQ(FormatHTTPDate(buffer, INT32_MAX), "Tue, 19 Jan 2038 03:14:07 GMT");
    EXPECT_STREQ(FormatHTTPDate(buffer, -1), "Wed, 31 Dec 1969 23:59:59 GMT");
    EXPECT_TRUE(std::regex_match(FormatHTTPDate(buffer, 0), kDateForm));
    // Time 0 is not formatted as the epoch, although 1 and -1 give the seconds on either side of
    // it; the result is still a well-formed date.
    EXPECT_STRNE(FormatHTTPDate(buffer, 0), "Thu, 1 Jan 1970 00:00:00 GMT");
}

// An item of 1 GiB or more is served only in ranges (sparse files: nothing is written to disk).
TEST_F(HTTPResponseTest, GibibyteItemsOnlyInRanges)
{
    const std::string big = mFolder + "/big.bin";
    const int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(1) << 30), 0);
    HTTPResponse response;
    ASSERT_EQ(BuildHTTPResponse("h", 80, Request(2, big), &response), 0);
    Header h = SplitHeader(response.header);
    EXPECT_EQ(h.status, "HTTP/1.1 416 Requested range not satisfiable");
    // 1 << 30 is 1073741824, the first size refused. The plain GET asked for no range, but the
    // answer still tells the client the total size, from which it can form ranges.
    EXPECT_EQ(Field(h, "Content-Range"), "bytes */1073741824");
    EXPECT_EQ(response.body, nullptr);

    // The last 10 bytes start at 1073741824 - 10 = 1073741814. They were never written, and a hole
    // in a sparse file reads as zeros.
    ASSERT_EQ(BuildHTTPResponse("h", 80, Request(2, big, 3, -10), &response), 0);
    h = SplitHeader(response.header);
    EXPECT_EQ(Field(h, "Content-Range"), "bytes 1073741814-1073741823/1073741824");
    ASSERT_EQ(response.bodyLength, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(response.body), 10), std::string(10, '\0'));

    // 0x3FFFFFFF is 1073741823, one byte below the limit. HEAD checks that the size is accepted
    // without building a body of almost 1 GiB.
    ASSERT_EQ(ftruncate(fd, 0x3FFFFFFF), 0);
    close(fd);
    ASSERT_EQ(BuildHTTPResponse("h", 80, Request(1, big), &response), 0);
    h = SplitHeader(response.header);
    EXPECT_EQ(h.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(Field(h, "Content-Length"), "1073741823");
    EXPECT_EQ(Field(h, "Content-Type"), "application/octet-stream");
    std::free(response.body);
}
