/*
 * Feeds raw request text to ParseHTTPRequest and compares the result code, the filled record and
 * the text printed to standard output. Parse wraps one call, so the tables hold little more than
 * an input and its outcome. The record's flags tell which parts were found: 1 for the path, 2 for
 * a range start, 4 for a range end. Method 1 is HEAD, 2 is GET and 0 means none was recognised.
 */
#include "httpserver/HTTPRequest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct Parsed {
    int32_t result;
    HTTPRequest request;
    std::string output;   // what went to standard output
};

// The size goes along with the pointer, so a NUL inside the text reaches the parser as data.
// Capturing around this one call keeps the messages of one case out of the next.
Parsed Parse(const std::string& text)
{
    Parsed p;
    testing::internal::CaptureStdout();
    p.result = ParseHTTPRequest(text.data(), int32_t(text.size()), &p.request);
    std::fflush(stdout);
    p.output = testing::internal::GetCapturedStdout();
    return p;
}

}   // namespace

TEST(HTTPRequestTest, RequestLineTable)
{
    struct Case {
        const char* name;
        std::string text;
        int32_t result, method, flags;
        const char* path;
        const char* output;
    };
    // A refusal can leave the method set: a bad path gives -50 with method 2 and flags 0. The path
    // limit counts decoded characters: a slash, 1020 letters and %41 are 1024 characters raw but
    // 1022 decoded, so they pass. The raw NUL case states its length, 21, because a string built
    // from the bare literal would stop at the NUL.
    const Case kCases[] = {
        {"escaped blank", "GET /Movies/a%20b.mov HTTP/1.1\r\n\r\n", 0, 2, 1, "/Movies/a b.mov", ""},
        {"HEAD in any case", "Head /x HTTP/1.0\r\n\r\n", 0, 1, 1, "/x", ""},
        {"other method", "POST /x HTTP/1.1\r\n\r\n", -50, 0, 0, "", "unsupported request\n"},
        {"no protocol", "GET /x\r\n\r\n", -50, 2, 0, "", "malformed header\n"},
        {"protocol in any case", "get /x http/1.1\r\n\r\n", 0, 2, 1, "/x", ""},
        {"root kept", "GET / HTTP/1.1\r\n\r\n", 0, 2, 1, "/", ""},
        {"trailing slash removed", "GET /dir/ HTTP/1.1\r\n\r\n", 0, 2, 1, "/dir", ""},
        {"empty path", "GET  HTTP/1.1\r\n\r\n", -50, 2, 0, "", "malformed header path\n"},
        {"escaped slash", "GET /a%2Fb+c HTTP/1.1\r\n\r\n", 0, 2, 1, "/a/b+c", ""},
        {"dot segments kept", "GET /a/../b HTTP/1.1\r\n\r\n", 0, 2, 1, "/a/../b", ""},
        {"escaped dot segments", "GET /a/%2e%2e/b HTTP/1.1\r\n\r\n", 0, 2, 1, "/a/../b", ""},
        {"NUL escape", "GET /etc/passwd%00.mov HTTP/1.1\r\n\r\n", -50, 2, 0, "", "malformed header path\n"},
        {"NUL escape at the end", "GET /a%00 HTTP/1.1\r\n\r\n", -50, 2, 0, "", "malformed header path\n"},
        {"raw NUL", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), -50, 2, 0, "", "malformed header path\n"},
        {"path of 1023", "GET /" + std::string(1022, 'p') + " HTTP/1.1\r\n\r\n", 0, 2, 1, nullptr, ""},
        {"path of 1024", "GET /" + std::string(1023, 'p') + " HTTP/1.1\r\n\r\n", -50, 2, 0, "",
         "malformed header path\n"},
        {"path of 1024 escapes to fewer", "GET /" + std::string(1020, 'p') + "%41 HTTP/1.1\r\n\r\n", 0, 2, 1,
         nullptr, ""},
        {"last line without line feed", "GET /x HTTP/1.1\r\nHost: h", 0, 2, 1, "/x",
         "fgets returned an incomplete line\n"},
        {"request line without line feed", "GET /x HTTP/1.1", -50, 0, 0, "", "fgets returned an incomplete line\n"},
        {"empty text", "", -50, 0, 0, "", ""},
        {"header ends parsing", "GET /x HTTP/1.1\r\n\r\nRange: bytes=1-2\r\n", 0, 2, 1, "/x", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Parsed p = Parse(c.text);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.request.method, c.method);
        EXPECT_EQ(p.request.flags, c.flags);
        // Null for the two long accepted paths, whose text is not compared.
        if (c.path) {
            EXPECT_STREQ(p.request.path, c.path);
        }
        EXPECT_EQ(p.output, c.output);
    }
}

TEST(HTTPRequestTest, RangeTable)
{
    struct Case {
        const char* name;
        std::string lines;   // header lines after the request line
        int32_t flags;
        int64_t start, end;
    };
    // A suffix is kept as a negative start, so -500 gives flags 1 + 2 = 3. A range that cannot be
    // parsed is ignored without a message. A second line without an end keeps the first one's: 0-9
    // and then 100- give 100 and 9 with flags 7. Negative values saturate at -INT64_MAX, not
    // INT64_MIN.
    const Case kCases[] = {
        {"suffix", "Range: bytes=-500\r\n", 3, -500, 0},
        {"open end", "Range: bytes=100-\r\n", 3, 100, 0},
        {"both ends", "Range: bytes=100-199\r\n", 7, 100, 199},
        {"blanks around =", "Range: bytes = 1-2\r\n", 1, 0, 0},
        {"two blanks after the colon", "Range:  bytes=1-2\r\n", 1, 0, 0},
        {"any case", "rAnGe: BYTES=5-6\r\n", 7, 5, 6},
        {"first of a list", "Range: bytes=0-9,20-29\r\n", 7, 0, 9},
        {"not a number", "Range: bytes=x-9\r\n", 1, 0, 0},
        {"a dash alone", "Range: bytes=-\r\n", 1, 0, 0},
        {"other lines skipped", "Host: a\r\nRange: bytes=1-2\r\nAccept: */*\r\n", 7, 1, 2},
        {"later line overwrites, flags stay", "Range: bytes=0-9\r\nRange: bytes=100-\r\n", 7, 100, 9},
        {"later suffix", "Range: bytes=0-9\r\nRange: bytes=-5\r\n", 7, -5, 9},
        {"30 digits saturate", "Range: bytes=123456789012345678901234567890-\r\n", 3, INT64_MAX, 0},
        {"30-digit end saturates", "Range: bytes=0-999999999999999999999999999999\r\n", 7, 0, INT64_MAX},
        {"30-digit suffix saturates", "Range: bytes=-999999999999999999999999999999\r\n", 3, -INT64_MAX, 0},
        {"largest exact", "Range: bytes=9223372036854775807-\r\n", 3, INT64_MAX, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Parsed p = Parse("GET /f HTTP/1.1\r\n" + c.lines + "\r\n");
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.request.flags, c.flags);
        EXPECT_EQ(p.request.rangeStart, c.start);
        EXPECT_EQ(p.request.rangeEnd, c.end);
        EXPECT_EQ(p.output, "");
    }
}

TEST(HTTPRequestTest, LineLengthLimit)
{
    // 4095 bytes with CR LF fit the line buffer; 4096 do not.
    const std::string request = "GET /f HTTP/1.1\r\n";
    // 8 bytes of name, colon and blank plus 2 for CR LF leave 4085 letters.
    const std::string fits = "X-Long: " + std::string(4095 - 8 - 2, 'a') + "\r\n";
    ASSERT_EQ(fits.size(), 4095u);
    Parsed p = Parse(request + fits + "Range: bytes=1-2\r\n\r\n");
    EXPECT_EQ(p.output, "");
    EXPECT_EQ(p.request.flags, 7);

    const std::string tooLong = "X-Long: " + std::string(4096 - 8 - 2, 'a') + "\r\n";
    ASSERT_EQ(tooLong.size(), 4096u);
    p = Parse(request + tooLong + "Range: bytes=1-2\r\n\r\n");
    EXPECT_EQ(p.output, "fgets returned an incomplete line\n");
    // The request line was read before the overlong one, so the request still succeeds.
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.request.flags, 1);   // the range after it was never read

    // A request line of 4096 bytes cannot be read either.
    p = Parse("GET /" + std::string(4096 - 16, 'p') + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(p.output, "fgets returned an incomplete line\n");
    EXPECT_EQ(p.result, -50);
}

// Starts from a record full of old values and has the method refused: the earlier path and range
// must not survive even a failed parse.
TEST(HTTPRequestTest, ClearsTheRecordFirst)
{
    HTTPRequest request;
    request.method = 2;
    request.flags = 7;
    request.rangeStart = 5;
    request.rangeEnd = 6;
    request.path[0] = 'x';
    testing::internal::CaptureStdout();
    EXPECT_EQ(ParseHTTPRequest("PUT / HTTP/1.1\r\n", 16, &request), -50);
    // Ends the capture and drops the message; googletest allows one capture of standard output at
    // a time.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(request.method, 0);
    EXPECT_EQ(request.flags, 0);
    EXPECT_EQ(request.rangeStart, 0);
    EXPECT_EQ(request.rangeEnd, 0);
    EXPECT_EQ(request.path[0], '\0');
}
