/*
 * Turns the raw bytes of a request into an HTTPRequest, one line at a time. The first line must be
 * a GET or HEAD with a usable path; the lines after it are looked at just for a byte range.
 * Reading ends at the blank line, at the end of the bytes, or at the first line that cannot be
 * used. Whatever was stored by then stays in the record, and the result tells whether method and
 * path are both there.
 */
#include "HTTPRequest.h"

#include "qtutils/support/UQTUtilsText.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

constexpr int kLineBufferSize = 4096;
constexpr int32_t kParamErr = -50;

void Diagnose(const char* text)
{
    std::printf("%s\n", text);
}

bool HasPrefix(const char* text, size_t length, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    // The length test comes first, so the comparison stays inside the line.
    return length >= n && strncasecmp(text, prefix, n) == 0;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Leading decimal digits; saturates at INT64_MAX rather than overflowing.
int64_t ReadNumber(const char*& p, const char* end)
{
    int64_t value = 0;
    for (; p < end && IsDigit(*p); ++p) {
        const int digit = *p - '0';
        // The limit is tested before multiplying. Once the value is INT64_MAX it fails the test
        // for each further digit and stays there.
        value = value > (INT64_MAX - digit) / 10 ? INT64_MAX : value * 10 + digit;
    }
    return value;
}

// Only "Range: bytes=" lines count, and only the first range of a list.
void ReadRange(const char* line, size_t length, HTTPRequest* request)
{
    static const char kRange[] = "Range: ";
    static const char kBytes[] = "bytes=";
    if (!HasPrefix(line, length, kRange))
        return;
    const size_t skip = sizeof kRange - 1;
    if (!HasPrefix(line + skip, length - skip, kBytes))
        return;
    const char* p = line + skip + sizeof kBytes - 1;
    const char* end = line + length;
    // A suffix range: "bytes=-500" stores -500, meaning the last 500 bytes.
    if (p < end && *p == '-' && p + 1 < end && IsDigit(p[1])) {
        ++p;
        request->rangeStart = -ReadNumber(p, end);
        request->flags |= kHTTPRequestHasRangeStart;
    } else if (p < end && IsDigit(*p)) {
        request->rangeStart = ReadNumber(p, end);
        request->flags |= kHTTPRequestHasRangeStart;
        // "bytes=100-199" sets both ends, while "bytes=100-" sets the start alone and leaves the
        // range open.
        if (p < end && *p == '-' && p + 1 < end && IsDigit(p[1])) {
            ++p;
            request->rangeEnd = ReadNumber(p, end);
            request->flags |= kHTTPRequestHasRangeEnd;
        }
    }
}

// False when parsing must end.
bool ReadRequestLine(const char* line, size_t length, HTTPRequest* request)
{
    size_t skip;
    if (HasPrefix(line, length, "HEAD ")) {
        request->method = kHTTPMethodHEAD;
        skip = 5;
    } else if (HasPrefix(line, length, "GET ")) {
        request->method = kHTTPMethodGET;
        skip = 4;
    } else {
        Diagnose("unsupported request");
        return false;
    }
    const char* path = line + skip;
    const char* blank = static_cast<const char*>(std::memchr(path, ' ', length - skip));
    // The version must follow the first blank, so "GET /a" without one is refused.
    if (!blank || !HasPrefix(blank + 1, size_t(line + length - (blank + 1)), "HTTP/")) {
        Diagnose("malformed header");
        return false;
    }
    const int pathLength = int(blank - path);
    char decoded[kLineBufferSize];
    int n = UQTUtils::URLDecode(path, pathLength, decoded);
    // A NUL (from "%00") would cut the path, so the item opened would not be the one named.
    if (n == 0 || n >= int(sizeof request->path) || std::memchr(decoded, '\0', size_t(n))) {
        Diagnose("malformed header path");
        return false;
    }
    // "/docs/" becomes "/docs", while "/" itself is kept.
    if (n > 1 && decoded[n - 1] == '/')
        decoded[--n] = '\0';
    std::memcpy(request->path, decoded, size_t(n) + 1);
    request->flags |= kHTTPRequestHasPath;
    return true;
}

}   // namespace

int32_t ParseHTTPRequest(const char* bytes, int32_t length, HTTPRequest* request)
{
    *request = HTTPRequest();
    BufferLineReader reader{bytes, length < 0 ? 0 : length, 0};
    char line[kLineBufferSize];
    for (;;) {
        const int64_t before = reader.position;
        if (!UQTUtils::ReadBufferLine(line, sizeof line, &reader))
            break;
        const size_t n = size_t(reader.position - before);   // the line may hold NUL bytes
        if (line[0] == '\r')
            break;
        if (line[n - 1] != '\n') {
            Diagnose("fgets returned an incomplete line");
            break;
        }
        // The method is still unset just for the first line, because a refused request line ends
        // the loop.
        if (request->method == kHTTPMethodNone) {
            if (!ReadRequestLine(line, n, request))
                break;
        } else {
            ReadRange(line, n, request);
        }
    }
    // The method is stored before the path is checked, so a malformed "GET" line leaves a method
    // without the path flag and must fail here.
    const bool complete = (request->method == kHTTPMethodHEAD || request->method == kHTTPMethodGET) &&
                          (request->flags & kHTTPRequestHasPath);
    return complete ? 0 : kParamErr;
}
