/*
 * Builds the complete answer to a parsed request: a header text and, for GET, a body held in
 * memory. BuildHTTPResponse looks the path up on disk, takes the size and type from the file or
 * from a generated folder page, and has ComputeRange turn the requested range into an offset and
 * length. The success header is written before the body is fetched, and is replaced by a 403 if
 * the body cannot be filled. The page block is either handed over as the body or freed at the end.
 */
#include "HTTPResponse.h"

#include "HTTPIndexPages.h"
#include "HTTPMIMETypes.h"
#include "foundation/TFSSpec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr int32_t kParamErr = -50;
// One response holds at most this many body bytes in memory; larger items are fetched in ranges.
constexpr int64_t kMaxBodyLength = 0x3FFFFFFF;
// The longest lists of folder items a thread keeps for its next folder.
constexpr size_t kKeptListLength = 8192;

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Stays invalid until all checks in ComputeRange have passed, so an early return means the range
// is refused.
struct TRange {
    bool valid = false;
    int64_t offset = 0;
    int64_t length = 0;
};

// Every step is checked, so no client value can overflow the arithmetic.
TRange ComputeRange(const HTTPRequest& request, int64_t size)
{
    TRange r;
    int64_t offset = 0, length = size;
    if (request.flags & kHTTPRequestHasRangeStart) {
        const int64_t start = request.rangeStart;
        if (start < 0) {
            // INT64_MIN has no positive counterpart, so negating it would overflow.
            if (start == INT64_MIN)
                return r;
            // For a size of 1000, a start of -300 gives length 300 and offset 700.
            length = -start;
            offset = size - length;
            if (offset < 0)
                return r;
        } else if (request.flags & kHTTPRequestHasRangeEnd) {
            offset = start;
            // The end is inclusive, so 100 to 199 gives 199 - 100 + 1 = 100 bytes. An end that was
            // saturated at INT64_MAX with start 0 overflows on the added 1 and is refused.
            if (__builtin_sub_overflow(request.rangeEnd, start, &length) || __builtin_add_overflow(length, 1, &length))
                return r;
        } else {
            offset = start;
            length = size - start;
        }
    }
    // The offset is known to lie within the size before size - offset is formed, so that
    // difference cannot be negative. The body limit applies to requests without a range too.
    if (offset < 0 || offset > size || length < 0 || length > kMaxBodyLength || length > size - offset)
        return r;
    r.valid = true;
    r.offset = offset;
    r.length = length;
    return r;
}

// Declared separately to carry the attribute, which has the compiler check the arguments against
// the format.
void Header(HTTPResponse* response, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Header(HTTPResponse* response, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(response->header, sizeof response->header, format, args);
    va_end(args);
}

// Overwrites the header already built, so the client never sees the success status.
void Forbidden(HTTPResponse* response, const char* date)
{
    Header(response, "HTTP/1.1 403 Forbidden\r\nDate: %s\r\nContent-Length: %lld\r\n\r\n", date, 0LL);
}

}   // namespace

char* FormatHTTPDate(char* buffer, int32_t time)
{
    time_t t = time;
    if (time == 0) {
        timeval now;
        gettimeofday(&now, nullptr);
        t = now.tv_sec;
    }
    tm parts;
    // A time that cannot be converted gives an empty text.
    if (!gmtime_r(&t, &parts)) {
        buffer[0] = '\0';
        return buffer;
    }
    // tm_wday counts from Sunday as 0 and tm_mon from January as 0, matching the two tables;
    // tm_year counts from 1900, so 110 prints as 2010. The tables keep the names English in any
    // locale.
    std::sprintf(buffer, "%s, %d %s %d %02d:%02d:%02d GMT", kWeekdays[parts.tm_wday], parts.tm_mday,
                 kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

int32_t BuildHTTPResponse(const char* host, uint16_t port, const HTTPRequest& request, HTTPResponse* response)
{
    response->header[0] = '\0';
    // A response can be reused, but its body must be null or a malloc block when it comes in, as
    // it is freed here.
    std::free(response->body);
    response->body = nullptr;
    response->bodyLength = 0;
    if ((request.method != kHTTPMethodHEAD && request.method != kHTTPMethodGET) ||
        !(request.flags & kHTTPRequestHasPath))
        return kParamErr;

    // One byte larger than the request's path, leaving room for an added leading slash: 1 + 1023
    // characters + the terminator.
    char path[sizeof request.path + 1];
    std::snprintf(path, sizeof path, "%s%.*s", request.path[0] == '/' ? "" : "/", int(sizeof request.path - 1),
                  request.path);
    char date[64];
    FormatHTTPDate(date, 0);
    struct stat info;
    if (stat(path, &info) != 0) {
        // Saved at once, because formatting the header could change errno.
        const int error = errno;
        Header(response, "HTTP/1.1 404 Not found\r\nDate: %s\r\nContent-Length: %lld\r\n\r\n", date, 0LL);
        return error;
    }

    char* page = nullptr;
    int32_t pageLength = 0;
    const bool folder = S_ISDIR(info.st_mode);
    int64_t size;
    const char* type;
    if (folder) {
        // The lists of a folder's items are kept from request to request of a thread (up to a bound), so
        // a listing neither grows them step by step nor takes fresh memory for them each time.
        thread_local std::vector<TFSSpec> items;
        thread_local std::vector<FSCatalogInfo> listed;   // what the listing read of each item, for the page
        items.clear();
        listed.clear();
        try {
            // If this throws before a page exists, the page stays null with length 0, and the
            // folder is answered as an empty HTML text.
            const TFSSpec spec(path);
            spec.ListDirectory(items, false, &listed);
            (void)BuildDirectoryIndexPage(host, port, spec, items, listed, &page, &pageLength);   // always 0
        } catch (...) {
            // a folder that cannot be listed gets an empty page
        }
        items.clear();   // no item outlives its request
        listed.clear();
        // clear() keeps the capacity, so swapping with an empty temporary is what gives the memory
        // of a very long list back.
        if (items.capacity() > kKeptListLength) {
            std::vector<TFSSpec>().swap(items);
            std::vector<FSCatalogInfo>().swap(listed);
        }
        size = pageLength;
        type = "text/html";
    } else {
        size = int64_t(info.st_size);
        type = GetMIMEType(path);
    }

    // The folder page is built for HEAD as well, since its length is needed for the range and the
    // Content-Length.
    const TRange range = ComputeRange(request, size);
    const bool ranged = request.flags & kHTTPRequestHasRangeStart;
    if (!range.valid) {
        Header(response,
               "HTTP/1.1 416 Requested range not satisfiable\r\nDate: %s\r\nContent-Range: bytes */%lld\r\n"
               "Content-Length: %lld\r\n\r\n",
               date, (long long)size, 0LL);
    } else if (ranged) {
        Header(response,
               "HTTP/1.1 206 Partial content\r\nDate: %s\r\nAccept-Ranges: bytes\r\n"
               "Content-Range: bytes %lld-%lld/%lld\r\nContent-Length: %lld\r\nContent-Type: %s\r\n"
               "Cache-Control: no-cache\r\n\r\n",
               date, (long long)range.offset, (long long)(range.offset + range.length - 1), (long long)size,
               (long long)range.length, type);
    } else {
        Header(response,
               "HTTP/1.1 200 OK\r\nDate: %s\r\nAccept-Ranges: bytes\r\nContent-Length: %lld\r\nContent-Type: %s\r\n"
               "Cache-Control: no-cache\r\n\r\n",
               date, (long long)range.length, type);
    }

    // HEAD, a refused range and an empty item are done with the header alone.
    if (range.valid && request.method == kHTTPMethodGET && range.length > 0) {
        bool filled = false;
        if (folder && page && range.offset == 0 && range.length == pageLength) {
            // The whole page: its block, every byte written, becomes the body rather than being copied.
            response->body = reinterpret_cast<uint8_t*>(page);
            // The response owns the block now; clearing the pointer keeps the free at the end from
            // releasing it.
            page = nullptr;
            filled = true;
        } else {
            // A failed allocation leaves the body null, which skips both copy branches and ends in
            // the 403.
            response->body = static_cast<uint8_t*>(std::calloc(size_t(range.length), 1));
        }
        if (filled) {
            // handed over whole
        } else if (response->body && folder) {
            if (page && int64_t(pageLength) - range.offset >= range.length) {
                std::memcpy(response->body, page + range.offset, size_t(range.length));
                filled = true;
            }
        } else if (response->body) {
            const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
            if (fd >= 0) {
                const ssize_t got = pread(fd, response->body, size_t(range.length), off_t(range.offset));
                // A short read, for example from a file that shrank after stat, counts as a
                // failure because the header has already promised the full length.
                filled = got == ssize_t(range.length);
                close(fd);
            }
        }
        // bodyLength is set just for a filled body, so it is what tells whether there is content
        // to send.
        if (filled)
            response->bodyLength = int32_t(range.length);
        else
            Forbidden(response, date);
    }
    // Releases a page that was not handed over, as after HEAD or a partial range; free does
    // nothing for null.
    std::free(page);
    return 0;
}
