#pragma once
// The answer side of the HTTP file server: status and header lines and, for GET, the body in memory.
// Request paths are file-system paths: the file system the process can read is published under "/".

#include "HTTPRequest.h"

#include <cstdint>

/// Owned by the caller and reused from request to request; the caller frees the last body with free().
struct HTTPResponse {
    /// Status line and header lines, each ending in CR LF, then an empty line; NUL-terminated.
    char header[1024] = {};
    /// Zero-filled malloc block, or null.
    uint8_t* body = nullptr;
    /// Valid body bytes; 0 when no body is to be sent.
    int32_t bodyLength = 0;
};

/// Builds the answer for a GET or HEAD of a local file or folder (folders get their index page; host and
/// port appear only in its footer). 0 when built for an existing item, the stat error number (with a 404)
/// when it is missing, -50 (header empty) for a request without a method or path.
[[nodiscard]] int32_t BuildHTTPResponse(const char* host, uint16_t port, const HTTPRequest& request,
                                        HTTPResponse* response);

/// "Sun, 6 Nov 1994 08:49:37 GMT"; time 0 is now. buffer needs 64 bytes. Returns buffer.
char* FormatHTTPDate(char* buffer, int32_t time);
