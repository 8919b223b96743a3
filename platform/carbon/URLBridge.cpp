// File URLs and FSRefs.

#include <CarbonCore/CFURLFSRef.h>

#include "CarbonInternal.h"

#include <string>

using namespace carbon;

// File URLs and FSRefs are converted into each other by way of the file system path, and a display
// name is derived from either the catalog or the URL's text. A relative URL is resolved against
// its base first. A path that does not fit the buffer, or one FSPathMakeRef refuses, gives false.
Boolean CFURLGetFSRef(CFURLRef url, FSRef* fsRef)
{
    if (!url || !fsRef)
        return false;
    UInt8 path[4096];
    if (!CFURLGetFileSystemRepresentation(url, true, path, sizeof path))
        return false;
    return FSPathMakeRef(path, fsRef, nullptr) == noErr;
}

CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef* fsRef)
{
    RefData d;
    std::string path;
    if (ResolveRef(fsRef, d, path))
        return nullptr;
    // The directory flag comes from the resolved item, since the path alone need not show it. The
    // caller owns the returned URL.
    return CFURLCreateFromFileSystemRepresentation(allocator, reinterpret_cast<const UInt8*>(path.data()),
                                                   CFIndex(path.size()), d.isDir);
}

OSStatus LSCopyDisplayNameForURL(CFURLRef inURL, CFStringRef* outDisplayName)
{
    if (!outDisplayName || !inURL)
        return paramErr;
    *outDisplayName = nullptr;
    FSRef ref;
    // An item that can be found uses its catalog name; otherwise the URL's last component serves,
    // so the item need not exist.
    if (CFURLGetFSRef(inURL, &ref)) {
        HFSUniStr255 name;
        if (FSGetCatalogInfo(&ref, kFSCatInfoNone, nullptr, &name, nullptr, nullptr) == noErr) {
            *outDisplayName = CFStringCreateWithCharacters(nullptr, name.unicode, name.length);
            return *outDisplayName ? OSStatus(noErr) : OSStatus(memFullErr);
        }
    }
    CFStringRef last = CFURLCopyLastPathComponent(inURL);
    if (!last)
        return fnfErr;
    CFIndex n = CFStringGetLength(last);
    std::u16string u(size_t(n), u'\0');
    CFStringGetCharacters(last, CFRangeMake(0, n), reinterpret_cast<UniChar*>(u.data()));
    CFRelease(last);
    // A colon in a POSIX name stands for a slash in the displayed name, so "a:b" is shown as
    // "a/b".
    for (char16_t& c : u)
        if (c == u':')
            c = u'/';
    *outDisplayName = CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(u.data()), CFIndex(u.size()));
    return *outDisplayName ? OSStatus(noErr) : OSStatus(memFullErr);
}
