#pragma once
// File-name extensions to MIME types for the HTTP file server.

#include <cstddef>

struct HTTPMIMEType {
    const char* extension;   // lowercase; "" ends the table
    const char* type;
};

/// The known extensions in byte order, then an entry with an empty extension.
inline constexpr size_t kMIMETypeCount = 173;
extern const HTTPMIMEType kMIMETypeTable[kMIMETypeCount + 1];

/// The type of a path's extension (case ignored); "application/octet-stream" when it has none or an
/// unknown one. Returns a constant text.
const char* GetMIMEType(const char* path);
