// The resource files of a bundle, opened into the resource chain.

#include <CarbonCore/BundleResourceMap.h>
#include <CarbonCore/Files.h>

#include <climits>
#include <map>
#include <mutex>
#include <vector>

namespace {

std::mutex sOpenMutex;
// Maps each bundle to the files opened for it and not yet closed. The key is the bare pointer; the
// map does not retain the bundle.
std::map<CFBundleRef, std::vector<ResFileRefNum>> sOpen;   // guarded by sOpenMutex

// Takes over the URL reference and releases it, whether or not the file opens. A null URL, which
// is how a missing resource arrives, gives -1.
ResFileRefNum OpenURL(CFURLRef url)
{
    if (!url)
        return -1;
    UInt8 path[PATH_MAX];
    const bool havePath = CFURLGetFileSystemRepresentation(url, true, path, sizeof path);
    CFRelease(url);
    FSRef ref;
    if (!havePath || FSPathMakeRef(path, &ref, nullptr) != noErr)
        return -1;
    ResFileRefNum n = FSOpenResFile(&ref, fsRdPerm);
    return n > 0 ? n : ResFileRefNum(-1);
}

}   // namespace

ResFileRefNum CFBundleOpenBundleResourceMap(CFBundleRef bundle)
{
    if (!bundle)
        return -1;
    std::vector<ResFileRefNum> opened;
    CFTypeRef exe = CFBundleGetValueForInfoDictionaryKey(bundle, kCFBundleExecutableKey);
    // An information dictionary value can have another type, so it is checked before the cast to a
    // string.
    if (exe && CFGetTypeID(exe) == CFStringGetTypeID())
        if (ResFileRefNum n = OpenURL(CFBundleCopyResourceURL(bundle, static_cast<CFStringRef>(exe), CFSTR("rsrc"),
                                                              nullptr));
            n > 0)
            opened.push_back(n);
    // Opened last, so that it is searched first.
    if (ResFileRefNum n = OpenURL(CFBundleCopyResourceURL(bundle, CFSTR("Localized"), CFSTR("rsrc"), nullptr)); n > 0)
        opened.push_back(n);
    if (opened.empty())
        return -1;
    const ResFileRefNum top = opened.back();
    std::lock_guard<std::mutex> lock(sOpenMutex);
    std::vector<ResFileRefNum>& list = sOpen[bundle];
    // Appending keeps the files of an earlier opening of the same bundle listed, so one close
    // takes them all.
    list.insert(list.end(), opened.begin(), opened.end());
    return top;
}

void CFBundleCloseBundleResourceMap(CFBundleRef bundle, ResFileRefNum refNum)
{
    // refNum goes first and is closed even when the bundle has no entry.
    std::vector<ResFileRefNum> toClose{refNum};
    {
        // The files opened together with refNum go with it.
        std::lock_guard<std::mutex> lock(sOpenMutex);
        auto it = sOpen.find(bundle);
        if (it != sOpen.end()) {
            // Taken out of the list so that it is not closed twice.
            std::erase(it->second, refNum);
            for (ResFileRefNum n : it->second)
                toClose.push_back(n);
            sOpen.erase(it);
        }
    }
    // Runs after the lock is released, on a private list.
    for (ResFileRefNum n : toClose)
        if (n > 0)
            CloseResFile(n);
}
