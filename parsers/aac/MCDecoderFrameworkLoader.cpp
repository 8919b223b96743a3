/*
 * Finds a framework in the private frameworks folder of the bundle that holds this code, loads its
 * executable and keeps the address of one entry function. The load builds the path, opens the
 * bundle and looks up the entry, recording the outcome in the caller's MCDecoderFramework under
 * its lock. Callers load first and then fetch the entry, which stays null until a load has
 * succeeded.
 */
#include "MCDecoderFrameworkLoader.h"

#include "foundation/SystemQueries.h"

#include <CarbonCore/Files.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr OSErr kFileNotFound = -43;
constexpr size_t kPathCapacity = 1024;

// Owns one Create/Copy reference and drops it on every return path. Don't copy one: both copies
// would release the same reference.
template <typename T> struct Released {
    T ref;
    ~Released()
    {
        // CFRelease crashes on null, and a failed Create or Copy leaves ref null.
        if (ref)
            CFRelease(ref);
    }
};

}   // namespace

CFBundleRef CopyOwnBundle()
{
    return CopyBundleOfFunction(reinterpret_cast<const void*>(&CopyOwnBundle));
}

OSErr GetMCDecoderFrameworkPath(const char* frameworkName, char* path)
{
    if (!frameworkName || !path)
        return kFileNotFound;
    path[0] = 0;
    Released<CFBundleRef> bundle{CopyOwnBundle()};
    if (!bundle.ref)
        return kFileNotFound;
    Released<CFURLRef> folder{CFBundleCopyPrivateFrameworksURL(bundle.ref)};
    char folderPath[kPathCapacity];
    if (!folder.ref ||
        !CFURLGetFileSystemRepresentation(folder.ref, true, reinterpret_cast<UInt8*>(folderPath), sizeof folderPath))
        return kFileNotFound;
    // snprintf returns the length it wanted, so 1023 characters still fit with the terminator and
    // 1024 means a cut path.
    const int n = std::snprintf(path, kPathCapacity, "%s/%s", folderPath, frameworkName);
    if (n < 0 || size_t(n) >= kPathCapacity) {
        path[0] = 0;
        return kFileNotFound;   // a cut path would name another file
    }
    FSRef ref;
    // The FSRef is discarded; the call serves to report whether the path resolves, and path stays
    // filled even on an error.
    return FSPathMakeRef(reinterpret_cast<const UInt8*>(path), &ref, nullptr);
}

OSErr LoadMCDecoderFramework(MCDecoderFramework& framework)
{
    // Two threads constructing decoders at once must not both load: the attempt runs under the lock.
    std::lock_guard<std::mutex> hold(framework.lock);
    if (framework.loaded)
        return noErr;
    if (framework.attempted)
        return kFileNotFound;
    // Set before any step can fail, so a failed attempt is final for this record.
    framework.attempted = true;
    char path[kPathCapacity];
    const OSErr pathResult = GetMCDecoderFrameworkPath(framework.frameworkName, path);
    if (pathResult != noErr)
        return pathResult;
    Released<CFURLRef> url{CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path),
                                                                   CFIndex(std::strlen(path)), true)};
    if (!url.ref)
        return kFileNotFound;
    // The bundle stays: its executable is never unloaded.
    CFBundleRef bundle = CFBundleCreate(nullptr, url.ref);
    if (!bundle)
        return kFileNotFound;
    Released<CFStringRef> name{CFStringCreateWithCString(nullptr, framework.entryName, kCFStringEncodingUTF8)};
    void* entry = CFBundleLoadExecutable(bundle) && name.ref ? CFBundleGetFunctionPointerForName(bundle, name.ref)
                                                              : nullptr;
    if (!entry) {
        CFRelease(bundle);
        return kFileNotFound;
    }
    framework.entry = entry;
    framework.loaded = true;
    return noErr;
}

void* GetMCDecoderFrameworkEntry(MCDecoderFramework& framework)
{
    // Waits out a load in progress on another thread, but never starts one.
    std::lock_guard<std::mutex> hold(framework.lock);
    return framework.loaded ? framework.entry : nullptr;
}
