#pragma once
// Path and size rules of the thumbnail tool, written down here because the tool leaves them to the
// platform's path-extension rules:
//  - the "file://localhost" prefix is removed only when the location starts with it;
//  - a trailing "/" is dropped before an extension is taken off or added;
//  - the extension is the text after the last "." of the last path component, unless that "." is the
//    component's first character (".profile" has none);
//  - appending an extension adds "." and the extension;
//  - thumbnail path = base + ".thumbnail.tiff", image path = base + ".tiff", each percent-unescaped as UTF-8;
//    an invalid escape, invalid UTF-8 or an escaped NUL makes the path missing.

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <string>

namespace lumetta {

constexpr size_t kThumbnailHeight = 150;

// W = the truncation of 150.0 / (h / w), in double precision; 0 when the result is not a usable size.
size_t ThumbnailWidth(size_t width, size_t height);
// 4 W H + 15 H + 15 W + 100: the buffer the bitmap's 4 W H bytes sit at the start of.
size_t PixelBufferSize(size_t width);

// Each returns a new string the caller releases, or null.
CFStringRef CopyWithoutLocalhostPrefix(CFStringRef location);
CFStringRef CopyDeletingPathExtension(CFStringRef path);
CFStringRef CopyAppendingPathExtension(CFStringRef path, CFStringRef extension);

struct DerivedPaths {
    std::string thumbnail;   // UTF-8, as the file system takes them
    std::string image;
};

// False when either path is missing.
bool DerivePaths(CFStringRef location, DerivedPaths& out);

}   // namespace lumetta
