#pragma once
// The bridges between file URLs and FSRefs, and the display name of a URL's item.

#include <CarbonCore/Files.h>
#include <CoreFoundation/CFURL.h>

// True when the URL is a file URL of an existing item.
Boolean CFURLGetFSRef(CFURLRef url, FSRef* fsRef);
// The file URL of the item (a directory URL for a folder); null when the ref is stale.
CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef* fsRef);
// The last path component as the File Manager shows it (':' read as '/'); the caller releases it.
OSStatus LSCopyDisplayNameForURL(CFURLRef inURL, CFStringRef* outDisplayName);
