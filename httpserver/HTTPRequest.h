#pragma once
// The request side of the HTTP file server: GET and HEAD for local files and folders, one byte range.
// The caller owns the network; this works on the request bytes it read.

#include <cstdint>

/// Request flag bits.
enum : int32_t {
    kHTTPRequestHasPath = 1,
    kHTTPRequestHasRangeStart = 2,
    kHTTPRequestHasRangeEnd = 4,
};

/// Request methods.
enum : int32_t {
    kHTTPMethodNone = 0,
    kHTTPMethodHEAD = 1,
    kHTTPMethodGET = 2,
};

/// A parsed request, filled by ParseHTTPRequest.
struct HTTPRequest {
    int32_t method = kHTTPMethodNone;
    int32_t flags = 0;
    /// URL-decoded, at most 1023 characters, no trailing "/" unless it is "/" itself.
    char path[1024] = {};
    /// First byte of the range; a suffix range "-N" is stored as -N.
    int64_t rangeStart = 0;
    /// Last byte of the range (inclusive), valid with kHTTPRequestHasRangeEnd.
    int64_t rangeEnd = 0;
};

/// Clears the record and fills it from the request bytes; 0 when it holds a GET or HEAD with a path,
/// else -50 (what was read stays). Diagnostics go to standard output.
[[nodiscard]] int32_t ParseHTTPRequest(const char* bytes, int32_t length, HTTPRequest* request);
