/*
 * Answers questions about the running program through Core Foundation bundles, Gestalt, the
 * Component Manager and the process, and reports failure as an error code, null or a default
 * value. Overloads that take no bundle, display or Gestalt function forward to the general ones
 * with the main bundle, display 0 or the system's Gestalt. Several keep their first answer in a
 * function-local static, so a later change goes unnoticed. The location functions convert between
 * TFSSpec, FSRef and CFURL, and the two loaders build a bundle from such a location and hand it to
 * Load, which settles who owns the reference.
 */
#include "foundation/BundleServices.h"

#include "foundation/CFStringUtils.h"
#include "foundation/LException.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/BundleResourceMap.h>
#include <CarbonCore/CFURLFSRef.h>
#include <CarbonCore/Folders.h>
#include <CarbonCore/MacMemory.h>
#include <CarbonCore/OSUtils.h>
#include <CarbonSound/Sound.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Gestalt.h>
#include <HIServices/Processes.h>
#include <QuickTime/Components.h>

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr OSStatus kBundleLoadFailed = -4960;

// The result is borrowed from the bundle's information dictionary, so callers retain it before
// giving it away. A property list may hold a number or boolean under the key; the type check turns
// those into null instead of a bad cast.
CFStringRef StringValue(CFBundleRef bundle, CFStringRef key)
{
    CFTypeRef v = bundle ? CFBundleGetValueForInfoDictionaryKey(bundle, key) : nullptr;
    return v && CFGetTypeID(v) == CFStringGetTypeID() ? static_cast<CFStringRef>(v) : nullptr;
}

// The final true marks the URL as a directory whatever is on disk. The caller owns the result.
CFURLRef DirectoryURL(const char* path)
{
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path),
                                                   CFIndex(std::strlen(path)), true);
}

OSErr ResourceFSRef(CFStringRef name, FSRef* outRef, CFStringRef subfolder)
{
    CFBundleRef main = CFBundleGetMainBundle();
    if (!main || !name || !outRef)
        return fnfErr;
    // An empty subfolder becomes null, so both forms search the bundle's ordinary resource places.
    TCFType<CFURLRef> url(CFBundleCopyResourceURL(
        main, name, nullptr, subfolder && CFStringGetLength(subfolder) > 0 ? subfolder : nullptr));
    if (!url || !CFURLGetFSRef(url, outRef))
        return fnfErr;
    return noErr;
}

std::string ExecutablePath()
{
    char buf[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length; a failure
    // returns -1 and gives an empty string.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Loads a made bundle, releasing it when its code cannot be loaded.
OSStatus Load(CFBundleRef bundle, CFBundleRef* outBundle)
{
    // Null means that the bundle could not even be made, and gives the same code as a failed load,
    // so callers can pass a creation result straight in.
    if (!bundle)
        return kBundleLoadFailed;
    // Load consumes the caller's reference: success moves it to outBundle, failure releases it. A
    // caller must not release the bundle again after this call.
    if (!CFBundleLoadExecutable(bundle)) {
        CFRelease(bundle);
        return kBundleLoadFailed;
    }
    *outBundle = bundle;
    return noErr;
}

}   // namespace

bool IsOpenGLAccelerated() { return IsOpenGLAccelerated(0); }

bool IsOpenGLAccelerated(CGDirectDisplayID display)
{
    return CGDisplayUsesOpenGLAcceleration(display ? display : CGMainDisplayID());
}

void PlayAlertSound(SInt16 soundID)
{
    Handle sound = Get1Resource(FourCC("snd "), soundID);
    if (!sound) {
        SysBeep(1);
        return;
    }
    // SndPlay gets false for its asynchronous argument and returns when the sound has ended. The
    // handle therefore has to stay locked only across this call, and can be unlocked directly
    // after it.
    HLock(sound);
    (void)SndPlay(nullptr, sound, false);   // nothing to tell the caller: the sound is best effort
    HUnlock(sound);
}

SInt32 GetPowerPCFeatureBit6()
{
    SInt32 v = 0;
    // Shifting by 6 brings the wanted bit to the bottom: a response of 0x50 gives 1, since 0x40 is
    // set, and 0x3F gives 0.
    return Gestalt(gestaltPowerPCProcessorFeatures, &v) == noErr ? (v >> 6) & 1 : 0;
}

bool HasComponent(OSType type, OSType subType)
{
    ComponentDescription looking{type, subType, 0, 0, 0};
    // Null starts the search at the beginning of the component list; the first match settles the
    // answer and no component is opened.
    return FindNextComponent(nullptr, &looking) != nullptr;
}

// Components registered after the first question are not seen: the answer is the process's.
bool HasOggImporter()
{
    static const bool has = HasComponent(FourCC("eat "), FourCC("OggS"));
    return has;
}

bool HasMPEG2MediaHandler()
{
    static const bool has = HasComponent(FourCC("mhlr"), FourCC("m2s "));
    return has;
}

SInt32 GetQuickTimeVersion()
{
    // The fallback is cached like a real answer, so a failed first query is not repeated.
    static const SInt32 version = [] {
        SInt32 v = 0;
        return Gestalt(gestaltQuickTimeVersion, &v) == noErr ? v : SInt32(0x01000000);
    }();
    return version;
}

// Each part gets three decimal digits below the major number, so versions compare as plain
// integers: 10.6.8 becomes 10006008. When no selector answers, the result is 0, which lies below
// every release tested for.
SInt32 GetSystemVersion(GestaltFunction gestalt)
{
    SInt32 major = 0, minor = 0, bugFix = 0;
    if (gestalt(gestaltSystemVersionMajor, &major) == noErr) {
        // Once the major number is known, a missing minor or bug fix number counts as 0 and does
        // not lead to the packed selector.
        if (gestalt(gestaltSystemVersionMinor, &minor) != noErr)
            minor = 0;
        if (gestalt(gestaltSystemVersionBugFix, &bugFix) != noErr)
            bugFix = 0;
    } else {
        SInt32 v = 0;
        if (gestalt(gestaltSystemVersion, &v) != noErr)
            v = 0;
        // The packed answer holds one decimal digit in each group of four bits, with two groups
        // for the major number. 0x1049 gives 1 * 10 + 0 = 10, then 4 and 9, so the result is
        // 10004009.
        major = ((v >> 12) & 15) * 10 + ((v >> 8) & 15);
        minor = (v >> 4) & 15;
        bugFix = v & 15;
    }
    return major * 1000000 + minor * 1000 + bugFix;
}

SInt32 GetSystemVersion()
{
    static const SInt32 version = GetSystemVersion(&Gestalt);
    return version;
}

// 10005999 is the top of the range for 10.5, so 10.5.8 (10005008) fails and 10.6.0 (10006000)
// passes.
bool IsSystem10_6OrLater() { return GetSystemVersion() > 10005999; }
bool IsSystem10_5OrLater() { return GetSystemVersion() > 10004999; }

SInt32 GetBuildNumber(CFBundleRef bundle)
{
    CFTypeRef v = bundle ? CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("BuildNumber")) : nullptr;
    SInt32 n = 0;
    // CFNumberGetValue returns false when the number does not fit the type exactly, so 2.5 or
    // 3000000000 gives 0 just as a missing key does.
    if (!v || CFGetTypeID(v) != CFNumberGetTypeID() || !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt32Type, &n))
        return 0;
    return n < 0 ? 0 : n;
}

SInt32 GetBuildNumber()
{
    static const SInt32 n = GetBuildNumber(CFBundleGetMainBundle());
    return n;
}

void GetBundleVersionText(CFBundleRef bundle, char* text)
{
    // Set first, so that the early return leaves an empty text.
    text[0] = 0;
    CFStringRef v = StringValue(bundle, kCFBundleVersionKey);
    if (!v)
        return;
    // At most 255 bytes, cut on a character boundary.
    CFIndex used = 0;
    CFStringGetBytes(v, CFRangeMake(0, CFStringGetLength(v)), kCFStringEncodingUTF8, 0, false,
                     reinterpret_cast<UInt8*>(text), 255, &used);
    // The conversion adds no terminator. At most 255 bytes are used, so this index stays inside
    // the 256 byte buffer.
    text[used] = 0;
}

const char* GetBundleVersionText()
{
    static char text[256];
    static std::once_flag once;
    // The shared buffer is filled once even when threads race for the first call; later calls only
    // read it. The returned pointer stays valid for the process and must not be freed.
    std::call_once(once, [] { GetBundleVersionText(CFBundleGetMainBundle(), text); });
    return text;
}

CFStringRef CopyApplicationName(CFBundleRef bundle)
{
    CFStringRef name = StringValue(bundle, kCFBundleNameKey);
    if (!name)
        name = StringValue(bundle, kCFBundleExecutableKey);
    if (!name)
        name = CFSTR("###MISSING###");
    // The name is borrowed from the bundle or is a constant; retaining it in either case lets the
    // caller release it without knowing which.
    return static_cast<CFStringRef>(CFRetain(name));
}

CFStringRef CopyApplicationName()
{
    // The static keeps one reference that is not given up, and every call adds another for its
    // caller. Returning the static without that retain would let callers release the cached string
    // away.
    static const CFStringRef name = CopyApplicationName(CFBundleGetMainBundle());   // kept for the process
    return static_cast<CFStringRef>(CFRetain(name));
}

OSErr GetBundleResourceFSRef(CFStringRef name, FSRef* outRef, CFStringRef subfolder)
{
    return ResourceFSRef(name, outRef, subfolder);
}

OSErr GetBundleResourceFileSpec(CFStringRef name, TFSSpec* outSpec, CFStringRef subfolder)
{
    FSRef ref;
    if (!outSpec)
        return fnfErr;
    if (OSErr e = ResourceFSRef(name, &ref, subfolder))
        return e;
    // Making the TFSSpec may throw; the exception ends here as fnfErr, and outSpec keeps its old
    // value.
    try {
        *outSpec = TFSSpec(ref);
    } catch (...) {
        return fnfErr;
    }
    return noErr;
}

ResFileRefNum OpenMainBundleResourceMap()
{
    // Every call returns the same reference number, so a caller that closes it closes it for the
    // others too.
    static const ResFileRefNum refNum = CFBundleOpenBundleResourceMap(CFBundleGetMainBundle());
    return refNum;
}

CFStringRef CopyCurrentLocalizationName(CFBundleRef bundle)
{
    // The bundle search picks the file for the localisation in use, and its folder tells the name:
    // for French.lproj/Localizable.strings the last component is removed, French.lproj is taken
    // and its extension dropped, giving French.
    TCFType<CFURLRef> strings(bundle ? CFBundleCopyResourceURL(bundle, CFSTR("Localizable"), CFSTR("strings"), nullptr)
                                     : nullptr);
    if (strings) {
        TCFType<CFURLRef> folder(CFURLCreateCopyDeletingLastPathComponent(nullptr, strings));
        TCFString folderName(folder ? CFURLCopyLastPathComponent(folder) : nullptr);
        if (!folderName.IsEmpty())
            return CFStringDeleteExtension(folderName).Retain();
    }
    return CFSTR("English");
}

CFStringRef CopyCurrentLocalizationName() { return CopyCurrentLocalizationName(CFBundleGetMainBundle()); }

bool IsRunningFromLockedVolume()
{
    try {
        const std::string exe = ExecutablePath();
        if (exe.empty())
            return false;
        TFSSpec spec(exe.c_str());
        // The tests run left to right and all must hold: an executable that is merely
        // write-protected on an unlocked volume gives false.
        return spec.Exists() && !spec.IsWritable() && TFSSpec::IsVolumeLocked(spec.GetVolume());
    } catch (...) {
        return false;
    }
}

bool IsUIElementApplication(CFBundleRef bundle)
{
    CFStringRef v = StringValue(bundle, CFSTR("LSUIElement"));
    return v && CFEqual(v, CFSTR("1"));
}

bool IsUIElementApplication() { return IsUIElementApplication(CFBundleGetMainBundle()); }

void ShowURL(CFURLRef url)
{
    if (url)
        CFShow(url);
    else
        CFShow(CFSTR("<CFURL NULL>"));
}

CFURLRef CreateRootURL() { return CFURLCreateWithFileSystemPath(nullptr, CFSTR("/"), kCFURLPOSIXPathStyle, true); }

CFURLRef CreateHomeDirectoryURL()
{
    // The lookup uses the real user ID, so the HOME variable has no influence. getpwuid returns
    // static storage that a later lookup may overwrite, so the path is turned into a URL at once.
    const passwd* pw = getpwuid(getuid());
    return DirectoryURL(pw && pw->pw_dir ? pw->pw_dir : "");
}

CFURLRef CopyMainBundleURL() { return CFBundleCopyBundleURL(CFBundleGetMainBundle()); }
CFURLRef CopyBuiltInPlugInsURL() { return CFBundleCopyBuiltInPlugInsURL(CFBundleGetMainBundle()); }
CFURLRef CopyResourcesDirectoryURL() { return CFBundleCopyResourcesDirectoryURL(CFBundleGetMainBundle()); }

void CreateURLFromTFSSpec(CFURLRef* outURL, const TFSSpec& spec)
{
    if (!outURL)
        return;
    *outURL = nullptr;
    try {
        FSRef ref;
        // An FSRef can only describe an existing item. Otherwise the function calls itself for the
        // containing folder and appends the name to that URL.
        if (spec.GetFSRef(&ref)) {
            *outURL = CFURLCreateFromFSRef(nullptr, &ref);
            return;
        }
        // With no name there is nothing to append, so the URL stays null and the recursion ends
        // here.
        const TCFString& name = spec.GetRawName();
        if (name.IsEmpty())
            return;
        CFURLRef parent = nullptr;
        CreateURLFromTFSSpec(&parent, TFSSpec(spec.GetVolume(), spec.GetDirectoryID()));
        if (!parent)
            return;
        // Holds the folder's reference, so it is released even when building the component throws.
        TCFType<CFURLRef> held(parent);
        // An HFS name may hold '/', which a POSIX name writes as ':'.
        TCFString component = ReplaceCharactersInCFString(name, TCFString("/"), TCFString(":"));
        *outURL = CFURLCreateCopyAppendingPathComponent(nullptr, parent, component, false);
    } catch (...) {
        *outURL = nullptr;
    }
}

CFURLRef CopyResolvedURL(CFURLRef url, bool resolveLinks, bool resolveAliases)
{
    if (!url)
        return nullptr;
    // Makes a relative URL independent of its base before its path is examined.
    TCFType<CFURLRef> result(CFURLCopyAbsoluteURL(url));
    if (!result)
        return nullptr;
    if (resolveLinks) {
        char path[1024], real[PATH_MAX];
        // realpath fails for a missing item, which then keeps its absolute URL. An unchanged path
        // needs no new URL.
        if (CFURLGetFileSystemRepresentation(result, true, reinterpret_cast<UInt8*>(path), sizeof path) &&
            realpath(path, real) && std::strcmp(path, real) != 0) {
            // Carries the directory mark over to the new URL, since realpath returns no trailing
            // slash to tell it by.
            const bool directory = CFURLHasDirectoryPath(result);
            TCFType<CFURLRef> resolved(CFURLCreateFromFileSystemRepresentation(
                nullptr, reinterpret_cast<const UInt8*>(real), CFIndex(std::strlen(real)), directory));
            if (resolved)
                result = resolved;
        }
    }
    if (resolveAliases) {
        FSRef ref;
        Boolean isFolder = false, wasAliased = false;
        // Runs after link resolution, so a link to an alias file is followed through both. Chains
        // of aliases are followed to their end, and no dialog may appear. A failure, or an item
        // that is no alias, leaves the URL as it was.
        if (CFURLGetFSRef(result, &ref) &&
            FSResolveAliasFileWithMountFlags(&ref, true, &isFolder, &wasAliased, kResolveAliasFileNoUI) == noErr &&
            wasAliased) {
            TCFType<CFURLRef> target(CFURLCreateFromFSRef(nullptr, &ref));
            if (target)
                result = target;
        }
    }
    // Gives the reference to the caller; without Detach the holder would release it on return.
    return result.Detach();
}

OSStatus GetBundleVersionOfPath(const char* posixPath, UInt32* outVersion)
{
    if (!posixPath || !outVersion)
        return paramErr;
    TCFType<CFURLRef> url(DirectoryURL(posixPath));
    TCFType<CFBundleRef> bundle(url ? CFBundleCreate(nullptr, url) : nullptr);
    // A bundle that cannot be made and one without a usable version both give 0 and end as
    // paramErr, with outVersion untouched.
    const UInt32 version = bundle ? CFBundleGetVersionNumber(bundle) : 0;
    if (version == 0)
        return paramErr;
    *outVersion = version;
    return noErr;
}

OSErr GetApplicationLocation(SInt16* outVolume, SInt32* outDirectoryID)
{
    ProcessSerialNumber psn;
    if (OSErr e = GetCurrentProcess(&psn))
        return e;
    FSSpec spec{};
    // Clearing the record leaves its name pointer null, so no name is written. The length and the
    // spec pointer must be set before the call, which fills spec through that pointer.
    ProcessInfoRec info{};
    info.processInfoLength = sizeof info;
    info.processAppSpec = &spec;
    if (OSErr e = GetProcessInformation(&psn, &info))
        return e;
    if (outVolume)
        *outVolume = spec.vRefNum;
    if (outDirectoryID)
        *outDirectoryID = spec.parID;
    return noErr;
}

OSStatus CreateBundleFromTFSSpec(const TFSSpec& spec, CFBundleRef* outBundle)
{
    if (!outBundle)
        return paramErr;
    *outBundle = nullptr;
    try {
        const FSRef ref = spec.MakeFSRef();
        TCFType<CFURLRef> url(CFURLCreateFromFSRef(nullptr, &ref));
        if (!url)
            return fnfErr;
        *outBundle = CFBundleCreate(nullptr, url);
        return *outBundle ? noErr : OSStatus(fnfErr);
    } catch (const LException& e) {
        return e.GetCode();
    } catch (...) {
        return fnfErr;
    }
}

OSStatus LoadFrameworkBundle(CFStringRef name, bool isPrivate, CFBundleRef* outBundle)
{
    if (!name || !outBundle)
        return paramErr;
    *outBundle = nullptr;
    FSRef folder;
    // kDontCreateFolder makes a missing folder an error instead of creating it.
    if (OSErr e = FSFindFolder(kSystemDomain, isPrivate ? FourCC("pfrm") : FourCC("fram"), kDontCreateFolder, &folder))
        return e;
    TCFType<CFURLRef> folderURL(CFURLCreateFromFSRef(nullptr, &folder));
    // The name is appended as given, so it must include the extension, as in Carbon.framework.
    TCFType<CFURLRef> url(folderURL ? CFURLCreateCopyAppendingPathComponent(nullptr, folderURL, name, true) : nullptr);
    return Load(url ? CFBundleCreate(nullptr, url) : nullptr, outBundle);
}

OSStatus LoadBundleNextToApplication(CFStringRef name, CFBundleRef* outBundle)
{
    if (!name || !outBundle)
        return paramErr;
    *outBundle = nullptr;
    SInt16 volume = 0;
    SInt32 directory = 0;
    if (OSErr e = GetApplicationLocation(&volume, &directory))
        return e;
    // Kept in a local until Load succeeds, so outBundle stays null when the bundle is made but its
    // code cannot be loaded.
    CFBundleRef bundle = nullptr;
    try {
        if (OSStatus e = CreateBundleFromTFSSpec(TFSSpec(volume, directory, TCFString(name, kTCFRetain)), &bundle))
            return e;
    } catch (const LException& e) {
        return e.GetCode();
    }
    return Load(bundle, outBundle);
}
