// Bundles over folders; executables through dlopen.
#include "CFInternal.h"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <climits>
#include <cwctype>
#include <cstdio>
#include <dirent.h>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

CF_CONSTANT_STRING(kCFBundleInfoDictionaryVersionKey, "CFBundleInfoDictionaryVersion");
CF_CONSTANT_STRING(kCFBundleExecutableKey, "CFBundleExecutable");
CF_CONSTANT_STRING(kCFBundleIdentifierKey, "CFBundleIdentifier");
CF_CONSTANT_STRING(kCFBundleVersionKey, "CFBundleVersion");
CF_CONSTANT_STRING(kCFBundleDevelopmentRegionKey, "CFBundleDevelopmentRegion");
CF_CONSTANT_STRING(kCFBundleNameKey, "CFBundleName");
CF_CONSTANT_STRING(kCFBundleLocalizationsKey, "CFBundleLocalizations");

struct __CFBundle : cf::CFObject {
    __CFBundle() : CFObject(cf::kTypeBundle) {}
    ~__CFBundle() override;
    std::u16string Description() const override { return u"CFBundle " + cf::Utf8ToUtf16(mPath); }

    std::string mPath;          // the bundle folder, no trailing '/'
    std::string mContents;      // where Info.plist, MacOS/ and Frameworks/ are
    std::string mResources;     // the resources folder
    std::string mExecutableDir;
    std::string mExecutablePath;   // set for the main bundle
    CFDictionaryRef mInfo = nullptr;
    std::once_flag mLocalOnce;
    CFDictionaryRef mLocalInfo = nullptr;   // InfoPlist.strings, read on first use
    std::mutex mLoadMutex;
    void* mHandle = nullptr;    // guarded by mLoadMutex
    bool mMain = false;
};

namespace cf {
namespace {

std::mutex& RegistryMutex()
{
    static std::mutex m;
    return m;
}
std::vector<__CFBundle*>& Registry()   // bundles alive, guarded by RegistryMutex
{
    static auto* r = new std::vector<__CFBundle*>;
    return *r;
}

bool IsDir(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

CFDictionaryRef ReadPlistFile(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return nullptr;
    std::vector<UInt8> bytes;
    UInt8 chunk[8192];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() < (16u << 20))
        bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    CFDataRef data = CFDataCreate(nullptr, bytes.data(), CFIndex(bytes.size()));
    CFPropertyListRef p = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    if (p && CFGetTypeID(p) != CFDictionaryGetTypeID()) {
        CFRelease(p);
        return nullptr;
    }
    return static_cast<CFDictionaryRef>(p);
}

CFURLRef DirURL(const std::string& path)
{
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                   CFIndex(path.size()), true);
}

CFURLRef FileURL(const std::string& path)
{
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.data()),
                                                   CFIndex(path.size()), false);
}

std::string StringValue(CFDictionaryRef info, CFStringRef key)
{
    CFTypeRef v = info ? CFDictionaryGetValue(info, key) : nullptr;
    return v && CFGetTypeID(v) == CFStringGetTypeID() ? Utf16ToUtf8(Text(static_cast<CFStringRef>(v))) : std::string();
}

__CFBundle* MakeBundle(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (!IsDir(path))
        return nullptr;
    __CFBundle* b = new __CFBundle;
    b->mPath = path;
    if (IsDir(path + "/Contents")) {
        b->mContents = path + "/Contents";
        b->mResources = b->mContents + "/Resources";
        b->mExecutableDir = b->mContents + "/MacOS";
        b->mInfo = ReadPlistFile(b->mContents + "/Info.plist");
    } else if (IsFile(path + "/Resources/Info.plist")) {
        b->mContents = path;
        b->mResources = path + "/Resources";
        b->mExecutableDir = path;
        b->mInfo = ReadPlistFile(b->mResources + "/Info.plist");
    } else {
        b->mContents = path;
        b->mResources = IsDir(path + "/Resources") ? path + "/Resources" : path;
        b->mExecutableDir = path;
        b->mInfo = ReadPlistFile(path + "/Info.plist");
    }
    if (!b->mInfo)
        b->mInfo = CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks);
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().push_back(b);
    return b;
}

std::string ExecutablePath()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    return std::string(buf, size_t(n));
}

std::string Dirname(const std::string& p)
{
    size_t cut = p.rfind('/');
    return cut == std::string::npos ? "." : cut == 0 ? "/" : p.substr(0, cut);
}

std::string Basename(const std::string& p) { return p.substr(p.rfind('/') + 1); }

std::vector<std::string> Localizations(__CFBundle* b)
{
    std::vector<std::string> out;
    CFTypeRef langs = CFPreferencesCopyAppValue(CFSTR("AppleLanguages"), kCFPreferencesCurrentApplication);
    if (langs && CFGetTypeID(langs) == CFArrayGetTypeID()) {
        CFArrayRef a = static_cast<CFArrayRef>(langs);
        for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) {
            CFTypeRef l = CFArrayGetValueAtIndex(a, i);
            if (CFGetTypeID(l) != CFStringGetTypeID())
                continue;
            std::string s = Utf16ToUtf8(Text(static_cast<CFStringRef>(l)));
            out.push_back(s);
            std::string underscore = s;
            std::replace(underscore.begin(), underscore.end(), '-', '_');
            if (underscore != s)
                out.push_back(underscore);
            if (size_t cut = s.find_first_of("-_"); cut != std::string::npos)
                out.push_back(s.substr(0, cut));
        }
    }
    CFRelease(langs);
    std::string dev = StringValue(b->mInfo, kCFBundleDevelopmentRegionKey);
    if (!dev.empty())
        out.push_back(dev);
    for (const char* fallback : {"Base", "en", "English"})
        out.push_back(fallback);
    return out;
}

std::string FindResource(__CFBundle* b, const std::string& file, const std::string& sub)
{
    const std::string base = b->mResources + (sub.empty() ? "" : "/" + sub);
    if (IsFile(base + "/" + file) || IsDir(base + "/" + file))
        return base + "/" + file;
    for (const std::string& lang : Localizations(b)) {
        std::string p = b->mResources + "/" + lang + ".lproj" + (sub.empty() ? "" : "/" + sub) + "/" + file;
        if (IsFile(p) || IsDir(p))
            return p;
    }
    return std::string();
}

bool SafeName(const std::string& name)
{
    // A resource name names a file in the bundle, never a path out of it.
    return name.find('/') == std::string::npos && name != "." && name != "..";
}

bool SafeSubfolder(const std::string& sub)
{
    size_t at = 0;
    while (at <= sub.size()) {
        size_t next = sub.find('/', at);
        std::string part = sub.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (part == "..")
            return false;
        if (next == std::string::npos)
            break;
        at = next + 1;
    }
    return true;
}

// "key" = "value"; pairs of an old-style strings file, with \" \\ \n \t and \Uxxxx escapes and comments.
CFDictionaryRef ParseStrings(const std::u16string& t)
{
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    size_t i = 0;
    auto skip = [&] {
        while (i < t.size()) {
            if (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r' || t[i] == 0xFEFF)
                ++i;
            else if (t.compare(i, 2, u"//") == 0)
                while (i < t.size() && t[i] != '\n')
                    ++i;
            else if (t.compare(i, 2, u"/*") == 0) {
                size_t end = t.find(u"*/", i + 2);
                i = end == std::u16string::npos ? t.size() : end + 2;
            } else
                break;
        }
    };
    auto token = [&](std::u16string& out) {
        out.clear();
        if (i >= t.size())
            return false;
        if (t[i] != '"') {
            while (i < t.size() && (iswalnum(t[i]) || t[i] == '_' || t[i] == '.' || t[i] == '-'))
                out.push_back(t[i++]);
            return !out.empty();
        }
        ++i;
        while (i < t.size() && t[i] != '"') {
            char16_t c = t[i++];
            if (c == '\\' && i < t.size()) {
                c = t[i++];
                if (c == 'n') c = '\n';
                else if (c == 't') c = '\t';
                else if (c == 'r') c = '\r';
                else if ((c == 'U' || c == 'u') && i + 4 <= t.size()) {
                    c = char16_t(std::stoi(Utf16ToUtf8(t.substr(i, 4)), nullptr, 16));
                    i += 4;
                }
            }
            out.push_back(c);
        }
        if (i >= t.size())
            return false;
        ++i;
        return true;
    };
    std::u16string key, value;
    while (true) {
        skip();
        if (!token(key))
            break;
        skip();
        if (i < t.size() && t[i] == '=') {
            ++i;
            skip();
            if (!token(value))
                break;
            skip();
        } else {
            value = key;
        }
        if (i < t.size() && t[i] == ';')
            ++i;
        CFStringRef k = MakeString(key), v = MakeString(value);
        CFDictionarySetValue(d, k, v);
        CFRelease(k);
        CFRelease(v);
    }
    return d;
}

CFDictionaryRef ReadStringsFile(const std::string& path)
{
    if (CFDictionaryRef p = ReadPlistFile(path))
        return p;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return nullptr;
    std::vector<UInt8> bytes;
    UInt8 chunk[8192];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() < (16u << 20))
        bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    std::u16string text;
    bool utf16 = bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF));
    if (!Decode(bytes.data(), bytes.size(), utf16 ? kCFStringEncodingUnicode : kCFStringEncodingUTF8, true, text))
        return nullptr;
    return ParseStrings(text);
}

}   // namespace

std::u16string CurrentApplicationID()
{
    CFStringRef id = CFBundleGetIdentifier(CFBundleGetMainBundle());
    if (id)
        return Text(id);
    std::string exe = ExecutablePath();
    return Utf8ToUtf16(exe.empty() ? std::string("kinoport") : Basename(exe));
}

}   // namespace cf

using namespace cf;

__CFBundle::~__CFBundle()
{
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        std::erase(Registry(), this);
    }
    if (mHandle && !mMain)
        dlclose(mHandle);
    CFRelease(mInfo);
    CFRelease(mLocalInfo);
}

CFTypeID CFBundleGetTypeID(void) { return kTypeBundle; }

CFBundleRef CFBundleGetMainBundle(void)
{
    static CFBundleRef main = [] {
        std::string exe = ExecutablePath();
        std::string dir = Dirname(exe);
        std::string path = dir;
        if (Basename(dir) == "MacOS" && Basename(Dirname(dir)) == "Contents")
            path = Dirname(Dirname(dir));
        __CFBundle* b = MakeBundle(path);
        if (!b)
            b = MakeBundle("/");
        b->MakeImmortal();
        b->mMain = true;
        b->mExecutablePath = exe;
        b->mExecutableDir = dir;
        if (!CFDictionaryContainsKey(b->mInfo, kCFBundleExecutableKey)) {
            CFMutableDictionaryRef info = CFDictionaryCreateMutableCopy(nullptr, 0, b->mInfo);
            CFStringRef name = MakeString(Basename(exe).c_str());
            CFDictionarySetValue(info, kCFBundleExecutableKey, name);
            CFRelease(name);
            CFRelease(b->mInfo);
            b->mInfo = info;
        }
        return static_cast<CFBundleRef>(b);
    }();
    return main;
}

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID)
{
    if (!Str(bundleID))
        return nullptr;
    CFBundleRef main = CFBundleGetMainBundle();
    std::lock_guard<std::mutex> lock(RegistryMutex());
    if (CFEqual(CFBundleGetIdentifier(main), bundleID))
        return main;
    for (__CFBundle* b : Registry())
        if (CFEqual(CFBundleGetIdentifier(b), bundleID))
            return b;
    return nullptr;
}

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL)
{
    char path[PATH_MAX];
    if (!CFURLGetFileSystemRepresentation(bundleURL, true, reinterpret_cast<UInt8*>(path), sizeof path))
        return nullptr;
    return MakeBundle(path);
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) { return bundle ? DirURL(bundle->mPath) : nullptr; }

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle)
{
    CFTypeRef v = bundle ? CFDictionaryGetValue(bundle->mInfo, kCFBundleIdentifierKey) : nullptr;
    return v && CFGetTypeID(v) == CFStringGetTypeID() ? static_cast<CFStringRef>(v) : nullptr;
}

CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle) { return bundle ? bundle->mInfo : nullptr; }

CFDictionaryRef CFBundleGetLocalInfoDictionary(CFBundleRef bundle)
{
    if (!bundle)
        return nullptr;
    std::call_once(bundle->mLocalOnce, [bundle] {
        std::string path = FindResource(bundle, "InfoPlist.strings", "");
        bundle->mLocalInfo = path.empty() ? nullptr : ReadStringsFile(path);
    });
    return bundle->mLocalInfo;
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key)
{
    if (!bundle || !key)
        return nullptr;
    return CFDictionaryGetValue(bundle->mInfo, key);
}

UInt32 CFBundleGetVersionNumber(CFBundleRef bundle)
{
    std::string v = StringValue(bundle ? bundle->mInfo : nullptr, kCFBundleVersionKey);
    if (v.empty())
        return 0;
    size_t i = 0;
    auto number = [&](unsigned limit, unsigned& out) {
        size_t start = i;
        out = 0;
        while (i < v.size() && isdigit(UInt8(v[i])) && i - start < 3)
            out = out * 10 + unsigned(v[i++] - '0');
        return i > start && out <= limit;
    };
    unsigned major = 0, minor = 0, bug = 0, build = 0, stage = 0x80;
    if (!number(99, major))
        return 0;
    if (i < v.size() && v[i] == '.') {
        ++i;
        if (!number(9, minor))
            return 0;
        if (i < v.size() && v[i] == '.') {
            ++i;
            if (!number(9, bug))
                return 0;
        }
    }
    if (i < v.size()) {
        if (v.compare(i, 2, "fc") == 0) {
            stage = 0x80;
            i += 2;
        } else if (v[i] == 'd' || v[i] == 'a' || v[i] == 'b') {
            stage = v[i] == 'd' ? 0x20 : v[i] == 'a' ? 0x40 : 0x60;
            ++i;
        } else {
            return 0;
        }
        if (!number(255, build) || i != v.size())
            return 0;
    }
    return UInt32(major) << 24 | UInt32(minor) << 20 | UInt32(bug) << 16 | UInt32(stage) << 8 | UInt32(build);
}

void CFBundleGetPackageInfo(CFBundleRef bundle, UInt32* packageType, UInt32* packageCreator)
{
    auto code = [](const std::string& s, UInt32 fallback) {
        if (s.size() != 4)
            return fallback;
        return UInt32(UInt8(s[0])) << 24 | UInt32(UInt8(s[1])) << 16 | UInt32(UInt8(s[2])) << 8 | UInt32(UInt8(s[3]));
    };
    UInt32 type = FourCC("BNDL"), creator = FourCC("????");
    if (bundle) {
        std::string t = StringValue(bundle->mInfo, CFSTR("CFBundlePackageType"));
        std::string c = StringValue(bundle->mInfo, CFSTR("CFBundleSignature"));
        if (t.empty() || c.empty()) {
            if (FILE* f = fopen((bundle->mContents + "/PkgInfo").c_str(), "rb")) {
                char buf[8];
                if (fread(buf, 1, 8, f) == 8) {
                    if (t.empty())
                        t.assign(buf, 4);
                    if (c.empty())
                        c.assign(buf + 4, 4);
                }
                fclose(f);
            }
        }
        type = code(t, type);
        creator = code(c, creator);
    }
    if (packageType)
        *packageType = type;
    if (packageCreator)
        *packageCreator = creator;
}

CFStringRef CFBundleGetDevelopmentRegion(CFBundleRef bundle)
{
    CFTypeRef v = bundle ? CFDictionaryGetValue(bundle->mInfo, kCFBundleDevelopmentRegionKey) : nullptr;
    return v && CFGetTypeID(v) == CFStringGetTypeID() ? static_cast<CFStringRef>(v) : nullptr;
}

CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle) { return bundle ? DirURL(bundle->mResources) : nullptr; }

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle)
{
    if (!bundle)
        return nullptr;
    if (!bundle->mExecutablePath.empty())
        return FileURL(bundle->mExecutablePath);
    std::string name = StringValue(bundle->mInfo, kCFBundleExecutableKey);
    if (name.empty() || !SafeName(name))
        return nullptr;
    for (std::string candidate : {bundle->mExecutableDir + "/" + name, bundle->mExecutableDir + "/" + name + ".so",
                                  bundle->mExecutableDir + "/lib" + name + ".so"})
        if (IsFile(candidate))
            return FileURL(candidate);
    return nullptr;
}

CFURLRef CFBundleCopyPrivateFrameworksURL(CFBundleRef bundle)
{
    return bundle ? DirURL(bundle->mContents + "/Frameworks") : nullptr;
}

CFURLRef CFBundleCopySharedFrameworksURL(CFBundleRef bundle)
{
    return bundle ? DirURL(bundle->mContents + "/SharedFrameworks") : nullptr;
}

CFURLRef CFBundleCopySharedSupportURL(CFBundleRef bundle)
{
    return bundle ? DirURL(bundle->mContents + "/SharedSupport") : nullptr;
}

CFURLRef CFBundleCopyBuiltInPlugInsURL(CFBundleRef bundle)
{
    return bundle ? DirURL(bundle->mContents + "/PlugIns") : nullptr;
}

CFURLRef CFBundleCopySupportFilesDirectoryURL(CFBundleRef bundle) { return bundle ? DirURL(bundle->mContents) : nullptr; }

CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName, CFStringRef resourceType,
                                 CFStringRef subDirName)
{
    if (!bundle || !Str(resourceName))
        return nullptr;
    std::string name = Utf16ToUtf8(Text(resourceName));
    std::string type = resourceType ? Utf16ToUtf8(Text(resourceType)) : "";
    if (!type.empty() && type[0] == '.')
        type.erase(0, 1);
    std::string sub = subDirName ? Utf16ToUtf8(Text(subDirName)) : "";
    std::string file = type.empty() ? name : name + "." + type;
    if (!SafeName(file) || !SafeSubfolder(sub))
        return nullptr;
    std::string path = FindResource(bundle, file, sub);
    if (path.empty())
        return nullptr;
    return IsDir(path) ? DirURL(path) : FileURL(path);
}

CFArrayRef CFBundleCopyResourceURLsOfType(CFBundleRef bundle, CFStringRef resourceType, CFStringRef subDirName)
{
    CFMutableArrayRef out = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    if (!bundle)
        return out;
    std::string type = resourceType ? Utf16ToUtf8(Text(resourceType)) : "";
    std::string sub = subDirName ? Utf16ToUtf8(Text(subDirName)) : "";
    if (!SafeSubfolder(sub))
        return out;
    std::string dir = bundle->mResources + (sub.empty() ? "" : "/" + sub);
    if (DIR* d = opendir(dir.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == ".." || (!type.empty() && (n.size() <= type.size() + 1 ||
                                                            n.compare(n.size() - type.size() - 1, std::string::npos,
                                                                      "." + type) != 0)))
                continue;
            names.push_back(n);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            CFURLRef u = IsDir(dir + "/" + n) ? DirURL(dir + "/" + n) : FileURL(dir + "/" + n);
            CFArrayAppendValue(out, u);
            CFRelease(u);
        }
    }
    return out;
}

CFArrayRef CFBundleCopyBundleLocalizations(CFBundleRef bundle)
{
    CFMutableArrayRef out = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    if (!bundle)
        return out;
    if (DIR* d = opendir(bundle->mResources.c_str())) {
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 6 && n.compare(n.size() - 6, 6, ".lproj") == 0)
                names.push_back(n.substr(0, n.size() - 6));
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            CFStringRef s = MakeString(n.c_str());
            CFArrayAppendValue(out, s);
            CFRelease(s);
        }
    }
    return out;
}

CFStringRef CFBundleCopyLocalizedString(CFBundleRef bundle, CFStringRef key, CFStringRef value, CFStringRef tableName)
{
    auto fallback = [&]() -> CFStringRef {
        CFStringRef f = value && CFStringGetLength(value) > 0 ? value : key;
        return f ? CFStringCreateCopy(nullptr, f) : nullptr;
    };
    if (!bundle || !Str(key))
        return fallback();
    std::string table = tableName && CFStringGetLength(tableName) ? Utf16ToUtf8(Text(tableName)) : "Localizable";
    if (!SafeName(table + ".strings"))
        return fallback();
    std::string path = FindResource(bundle, table + ".strings", "");
    CFDictionaryRef d = path.empty() ? nullptr : ReadStringsFile(path);
    CFTypeRef v = d ? CFDictionaryGetValue(d, key) : nullptr;
    CFStringRef result = v && CFGetTypeID(v) == CFStringGetTypeID() ? CFStringCreateCopy(nullptr, static_cast<CFStringRef>(v))
                                                                    : fallback();
    CFRelease(d);
    return result;
}

Boolean CFBundleLoadExecutable(CFBundleRef bundle)
{
    if (!bundle)
        return false;
    std::lock_guard<std::mutex> lock(bundle->mLoadMutex);
    if (bundle->mHandle)
        return true;
    if (bundle->mMain) {
        bundle->mHandle = dlopen(nullptr, RTLD_NOW);
        return bundle->mHandle != nullptr;
    }
    CFURLRef exe = CFBundleCopyExecutableURL(bundle);
    char path[PATH_MAX];
    bool ok = exe && CFURLGetFileSystemRepresentation(exe, true, reinterpret_cast<UInt8*>(path), sizeof path);
    CFRelease(exe);
    if (!ok)
        return false;
    bundle->mHandle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    return bundle->mHandle != nullptr;
}

Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle)
{
    if (!bundle)
        return false;
    std::lock_guard<std::mutex> lock(bundle->mLoadMutex);
    return bundle->mHandle != nullptr;
}

void CFBundleUnloadExecutable(CFBundleRef bundle)
{
    if (!bundle || bundle->mMain)
        return;
    std::lock_guard<std::mutex> lock(bundle->mLoadMutex);
    if (bundle->mHandle)
        dlclose(bundle->mHandle);
    bundle->mHandle = nullptr;
}

void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName)
{
    if (!Str(functionName) || !CFBundleLoadExecutable(bundle))
        return nullptr;
    std::lock_guard<std::mutex> lock(bundle->mLoadMutex);
    return dlsym(bundle->mHandle, Utf16ToUtf8(Text(functionName)).c_str());
}

void* CFBundleGetDataPointerForName(CFBundleRef bundle, CFStringRef symbolName)
{
    return CFBundleGetFunctionPointerForName(bundle, symbolName);
}
