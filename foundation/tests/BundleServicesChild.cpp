// Runs inside the fixture bundle and prints the main bundle's answers, one "key=value" line each, with the
// language list given as its argument (comma-separated) pinned first.

#include "foundation/BundleServices.h"
#include "foundation/CFStringUtils.h"
#include "foundation/LException.h"
#include "foundation/LXThread.h"
#include "foundation/ResourceStrings.h"
#include "foundation/SystemQueries.h"

#include <CarbonCore/BundleResourceMap.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Outside any anonymous namespace, so that the optimiser leaves the call in the object's slot.
// This program names none of the error-trap functions: a pure virtual call still reaches ours.
class Abstract;
// Declared ahead of the class because the constructor below calls it. The attribute stops the
// compiler from inlining the body or reasoning across the call, so the call in it stays a real
// virtual dispatch.
__attribute__((noipa)) int CallValueOf(const Abstract* a);
class Abstract {
public:
    // While this constructor runs, the object's dynamic type is still Abstract, even when a
    // Concrete is being built. The call therefore lands in the pure virtual slot and not in
    // Concrete's override.
    Abstract() { CallValueOf(this); }
    virtual ~Abstract() = default;
    virtual int Value() const = 0;
};
class Concrete : public Abstract {
public:
    int Value() const override { return 1; }
};
int CallValueOf(const Abstract* a) { return a->Value(); }

namespace {

std::string Text(CFStringRef s)
{
    std::string out;
    // A null string gives an empty result, so a missing value prints as its key with nothing after
    // the equals sign.
    if (s)
        CFStringToStdString(TCFString(s, kTCFRetain), out, kCFStringEncodingUTF8);
    return out;
}

// Resolves the URL against its base to an absolute path; a null URL or a failed conversion gives
// an empty string.
std::string PathOf(CFURLRef url)
{
    char path[4096];
    return url && CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(path), sizeof path) ? path : "";
}

// Splits the list at commas and drops empty pieces: "de,,en" gives de and en. With "de," the last
// pass starts at 3, the list's size, where substr is still valid and yields an empty piece.
void PinLanguages(const std::string& list)
{
    CFMutableArrayRef languages = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    size_t at = 0;
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        std::string one = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!one.empty()) {
            TCFString s(one.c_str());
            // The array's callbacks retain the string, so it outlives the wrapper that ends with
            // this block.
            CFArrayAppendValue(languages, s.Get());
        }
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    CFPreferencesSetAppValue(CFSTR("AppleLanguages"), languages, kCFPreferencesCurrentApplication);
    CFRelease(languages);
}

int FunctionOfTheChild() { return 0; }


}   // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || LXInitialize() != 0)
        return 2;
    // Must come before the bundle queries below, whose choice of localization depends on the
    // preferred languages.
    PinLanguages(argv[1]);

    std::printf("build=%d\n", int(GetBuildNumber()));
    std::printf("version=%s\n", GetBundleVersionText());
    CFStringRef name = CopyApplicationName();
    std::printf("name=%s\n", Text(name).c_str());
    CFRelease(name);
    CFStringRef localization = CopyCurrentLocalizationName();
    std::printf("localization=%s\n", Text(localization).c_str());
    CFRelease(localization);
    std::printf("uielement=%d\n", int(IsUIElementApplication()));
    std::printf("lockedvolume=%d\n", int(IsRunningFromLockedVolume()));

    // With no default value given, a key that isn't found comes back as itself, so
    // "greeting=Greeting" means the lookup failed.
    TCFString greeting(CFBundleCopyLocalizedString(CFBundleGetMainBundle(), CFSTR("Greeting"), nullptr, nullptr));
    std::printf("greeting=%s\n", Text(greeting).c_str());
    const ResFileRefNum map = OpenMainBundleResourceMap();
    std::printf("resourcemap=%d\n", int(map > 0));
    std::printf("str1=%s\n", Text(GetResourceCFString(128, 1)).c_str());
    std::printf("str2=%s\n", Text(GetResourceCFString(128, 2)).c_str());

    FSRef ref;
    UInt8 path[4096] = {};
    OSErr e = GetBundleResourceFSRef(CFSTR("notes.txt"), &ref, CFSTR(""));
    // The path is made only from a valid reference. After a failed lookup, the printed code is the
    // lookup's own and the zeroed buffer prints as an empty path.
    if (e == noErr)
        e = FSRefMakePath(&ref, path, sizeof path);
    std::printf("notes=%d %s\n", int(e), reinterpret_cast<char*>(path));
    std::printf("missing=%d\n", int(GetBundleResourceFSRef(CFSTR("absent.txt"), &ref, CFSTR(""))));
    TFSSpec spec;
    std::printf("notesspec=%d\n", int(GetBundleResourceFileSpec(CFSTR("notes.txt"), &spec, nullptr)));
    std::printf("notesspecname=%s\n", Text(spec.GetName()).c_str());

    CFURLRef mainURL = CopyMainBundleURL();
    const std::string bundlePath = PathOf(mainURL);
    std::printf("bundle=%s\n", bundlePath.c_str());
    CFRelease(mainURL);
    CFURLRef resources = CopyResourcesDirectoryURL();
    std::printf("resources=%s\n", PathOf(resources).c_str());
    CFRelease(resources);
    // The function's address stands for the image that contains it. The result may be null, and so
    // may the URL taken from it, hence the checks before each release.
    CFBundleRef own = CopyBundleOfFunction(reinterpret_cast<void*>(&FunctionOfTheChild));
    CFURLRef ownURL = own ? CFBundleCopyBundleURL(own) : nullptr;
    std::printf("bundleoffunction=%s\n", PathOf(ownURL).c_str());
    if (ownURL)
        CFRelease(ownURL);
    if (own)
        CFRelease(own);
    UInt32 version = 0;
    const OSStatus versionStatus = GetBundleVersionOfPath(bundlePath.c_str(), &version);
    std::printf("versionofpath=%d %08x\n", int(versionStatus), unsigned(version));
    int pureVirtualCode = 0;
    try {
        // Construction throws from inside the base constructor, so c never comes to exist. If
        // nothing is thrown, the printed code stays 0.
        Concrete c;
        (void)c;
    } catch (const LException& e) {
        pureVirtualCode = e.GetCode();
    }
    std::printf("purevirtual=%d\n", pureVirtualCode);

    // The files' loaded resources go with them.
    if (map > 0)
        CFBundleCloseBundleResourceMap(CFBundleGetMainBundle(), map);
    return 0;
}
