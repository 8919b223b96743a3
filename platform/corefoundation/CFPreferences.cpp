// Preferences: one property-list file per application in the user's configuration folder, cached in memory
// and written back on synchronisation.
#include "CFInternal.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

CF_CONSTANT_STRING(kCFPreferencesAnyApplication, "kCFPreferencesAnyApplication");
CF_CONSTANT_STRING(kCFPreferencesCurrentApplication, "kCFPreferencesCurrentApplication");
CF_CONSTANT_STRING(kCFPreferencesAnyHost, "kCFPreferencesAnyHost");
CF_CONSTANT_STRING(kCFPreferencesCurrentHost, "kCFPreferencesCurrentHost");
CF_CONSTANT_STRING(kCFPreferencesAnyUser, "kCFPreferencesAnyUser");
CF_CONSTANT_STRING(kCFPreferencesCurrentUser, "kCFPreferencesCurrentUser");

namespace cf {
namespace {

struct Domain {
    CFMutableDictionaryRef values = nullptr;   // loaded on first use
    // Set when values differs from the file; cleared only after Save has put the new file in
    // place.
    bool dirty = false;
};

// Guards the domain map and the dictionaries in it. Load and Save do not take it themselves, so
// each caller holds it across the whole use of a Domain. It is not recursive: the public functions
// must not call each other while holding it.
std::mutex& PrefsMutex()
{
    static std::mutex m;
    return m;
}

std::map<std::u16string, Domain>& Domains()   // guarded by PrefsMutex
{
    // Allocated and never deleted, so preferences can still be used while static objects are being
    // destroyed at exit.
    static auto* domains = new std::map<std::u16string, Domain>;
    return *domains;
}

// Picks the base folder: XDG_CONFIG_HOME if it is an absolute path, else .config under HOME, else
// /tmp. A relative XDG_CONFIG_HOME is ignored.
std::string Folder()
{
    std::string base;
    if (const char* x = getenv("XDG_CONFIG_HOME"); x && *x == '/')
        base = x;
    else if (const char* h = getenv("HOME"); h && *h)
        base = std::string(h) + "/.config";
    else
        base = "/tmp";
    return base + "/kinoport/Preferences";
}

// Creates each level in turn. For "/a/b" it makes "/a" and then "/a/b"; starting at 1 skips the
// leading slash. A level that already exists is fine, and new ones are open to the user only.
bool MakeFolders(const std::string& path)
{
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Null and the current-application constant both mean this process, so they share one entry in the
// map and one file.
std::u16string DomainName(CFStringRef app)
{
    if (!app || CFEqual(app, kCFPreferencesCurrentApplication))
        return CurrentApplicationID();
    return Text(app);
}

std::string FileFor(const std::u16string& domain)
{
    std::string name = domain == Text(kCFPreferencesAnyApplication) ? ".GlobalPreferences" : Utf16ToUtf8(domain);
    // An application id is a file name here: keep it from naming another folder.
    for (char& c : name)
        if (c == '/' || c == 0)
            c = '_';
    if (name == "." || name == "..")
        name = "_";
    return Folder() + "/" + name + ".plist";
}

// Returns the domain, reading its file on first use. A missing file, or one that is not a
// dictionary, gives an empty dictionary, so values is never null afterwards. The reference stays
// valid while other domains are added, as std::map does not move its elements.
Domain& Load(const std::u16string& name)
{
    Domain& d = Domains()[name];
    if (d.values)
        return d;
    d.values = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    FILE* f = fopen(FileFor(name).c_str(), "rb");
    if (!f)
        return d;
    std::vector<UInt8> bytes;
    UInt8 chunk[8192];
    size_t n;
    // Reading stops once 64 MiB have been collected, which bounds the memory a huge file can take.
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() < (64u << 20))
        bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    CFDataRef data = CFDataCreate(nullptr, bytes.data(), CFIndex(bytes.size()));
    CFPropertyListRef p = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    if (p && CFGetTypeID(p) == CFDictionaryGetTypeID()) {
        CFRelease(d.values);
        // The parsed dictionary is immutable, while CFPreferencesSetValue edits values in place,
        // hence the mutable copy.
        d.values = CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(p));
    }
    CFRelease(p);
    return d;
}

// Writes the domain as XML if it has changes, and returns true at once if not. On failure dirty
// stays set, so a later synchronisation tries again.
bool Save(const std::u16string& name, Domain& d)
{
    if (!d.dirty)
        return true;
    CFDataRef data = CFPropertyListCreateData(nullptr, d.values, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    if (!data || !MakeFolders(Folder())) {
        CFRelease(data);
        return false;
    }
    const std::string path = FileFor(name);
    // The data goes to a second file in the same folder and is then renamed over the real one, so
    // a reader finds either the old file or the new one, never half of it. The process id keeps
    // two processes from writing to the same temporary file.
    const std::string temp = path + ".tmp." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool ok = fd >= 0;
    if (ok) {
        const UInt8* p = CFDataGetBytePtr(data);
        size_t left = size_t(CFDataGetLength(data));
        while (ok && left > 0) {
            ssize_t w = write(fd, p, left);
            ok = w > 0;
            // write may take fewer bytes than offered, so the loop moves on by what was taken
            // until nothing is left.
            if (ok) {
                p += w;
                left -= size_t(w);
            }
        }
        // close stands first so that the descriptor is closed even when a write failed; its own
        // error also stops the rename.
        ok = close(fd) == 0 && ok;
        ok = ok && rename(temp.c_str(), path.c_str()) == 0;
        if (!ok)
            unlink(temp.c_str());
    }
    CFRelease(data);
    if (ok)
        d.dirty = false;
    return ok;
}

// The first locale name the environment gives for a category ("de_DE.UTF-8@euro" -> "de_DE"), or "".
std::string EnvironmentLocale(const char* category)
{
    for (const char* var : {"LC_ALL", category, "LANG"}) {
        const char* v = var ? getenv(var) : nullptr;
        // An empty variable counts as unset and the search goes on. "C" or "POSIX", in contrast,
        // ends it: LC_ALL=C with LANG=de_DE gives "".
        if (!v || !*v)
            continue;
        std::string s = v;
        s = s.substr(0, s.find_first_of(".@"));
        if (s == "C" || s == "POSIX")
            return "";
        return s;
    }
    return "";
}

// Supplies the two keys that have a default outside the files, as new objects owned by the caller.
// Other keys give null.
CFTypeRef EnvironmentDefault(const std::u16string& key)
{
    if (key == u"AppleLanguages") {
        std::vector<std::string> langs;
        // The LANGUAGE list counts only when the message locale is a real one, not "C" or unset,
        // which is also how gettext treats it.
        if (const char* l = getenv("LANGUAGE"); l && *l && !EnvironmentLocale("LC_MESSAGES").empty()) {
            std::string all = l;
            size_t at = 0;
            // Splits at the colons and drops empty parts: "de_AT:de::en" gives de_AT, de and en.
            // The array below then writes them with dashes, as de-AT, de and en.
            while (at <= all.size()) {
                size_t next = all.find(':', at);
                std::string one = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
                if (!one.empty())
                    langs.push_back(one.substr(0, one.find_first_of(".@")));
                if (next == std::string::npos)
                    break;
                at = next + 1;
            }
        }
        if (langs.empty()) {
            std::string l = EnvironmentLocale("LC_MESSAGES");
            langs.push_back(l.empty() ? "en" : l);
        }
        CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        for (std::string l : langs) {
            for (char& c : l)
                c = c == '_' ? '-' : c;
            CFStringRef s = MakeString(l.c_str());
            CFArrayAppendValue(a, s);
            CFRelease(s);
        }
        return a;
    }
    if (key == u"AppleLocale") {
        std::string l = EnvironmentLocale("LC_TIME");
        return MakeString(l.empty() ? "en_US" : l.c_str());
    }
    return nullptr;
}

}   // namespace
}   // namespace cf

using namespace cf;

// Looks in the application's domain, then in the one shared by all applications, and last in the
// environment. The first hit wins, and the caller owns it.
CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID)
{
    if (!Str(key))
        return nullptr;
    const std::u16string name = DomainName(applicationID);
    {
        std::lock_guard<std::mutex> lock(PrefsMutex());
        for (const std::u16string& domain : {name, Text(kCFPreferencesAnyApplication)}) {
            CFTypeRef v = CFDictionaryGetValue(Load(domain).values, key);
            // Retained while the lock is still held; afterwards another thread could remove the
            // value from the dictionary.
            if (v)
                return CFRetain(v);
        }
    }
    return EnvironmentDefault(Text(key));
}

// Unlike CFPreferencesCopyAppValue, looks in the one named domain only, with no shared or
// environment fallback. The user and host arguments have no effect.
CFPropertyListRef CFPreferencesCopyValue(CFStringRef key, CFStringRef applicationID, CFStringRef, CFStringRef)
{
    if (!Str(key))
        return nullptr;
    std::lock_guard<std::mutex> lock(PrefsMutex());
    CFTypeRef v = CFDictionaryGetValue(Load(DomainName(applicationID)).values, key);
    return v ? CFRetain(v) : nullptr;
}

// Accepts a boolean, a number, or one of six exact strings. Case matters: "YES" and "true" are
// valid, "Yes" is not. Anything else returns false and reports the key as not valid, the same as a
// missing key.
Boolean CFPreferencesGetAppBooleanValue(CFStringRef key, CFStringRef applicationID, Boolean* keyExistsAndHasValidFormat)
{
    CFPropertyListRef v = CFPreferencesCopyAppValue(key, applicationID);
    bool valid = false, value = false;
    if (v && CFGetTypeID(v) == CFBooleanGetTypeID()) {
        valid = true;
        value = CFBooleanGetValue(static_cast<CFBooleanRef>(v));
    } else if (v && CFGetTypeID(v) == CFNumberGetTypeID()) {
        int64_t n = 0;
        valid = true;
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n);
        value = n != 0;
    } else if (v && CFGetTypeID(v) == CFStringGetTypeID()) {
        const std::u16string& t = Text(static_cast<CFStringRef>(v));
        if (t == u"YES" || t == u"true" || t == u"1")
            valid = value = true;
        else if (t == u"NO" || t == u"false" || t == u"0")
            valid = true;
    }
    CFRelease(v);
    if (keyExistsAndHasValidFormat)
        *keyExistsAndHasValidFormat = valid;
    return value;
}

// Accepts numbers and decimal strings; a floating number is cut toward zero, so 3.7 gives 3. Other
// types, booleans included, return 0 and are reported as not valid.
CFIndex CFPreferencesGetAppIntegerValue(CFStringRef key, CFStringRef applicationID, Boolean* keyExistsAndHasValidFormat)
{
    CFPropertyListRef v = CFPreferencesCopyAppValue(key, applicationID);
    bool valid = false;
    int64_t n = 0;
    if (v && CFGetTypeID(v) == CFNumberGetTypeID()) {
        valid = true;
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n);
    } else if (v && CFGetTypeID(v) == CFStringGetTypeID()) {
        std::string s = Utf16ToUtf8(Text(static_cast<CFStringRef>(v)));
        char* end = nullptr;
        n = strtoll(s.c_str(), &end, 10);
        // The whole string has to be a number: "42" is valid, while "42px" stops at the p and
        // gives 0. The empty string needs its own test, since end then points at the terminating
        // zero too.
        valid = !s.empty() && end && *end == 0;
        if (!valid)
            n = 0;
    }
    CFRelease(v);
    if (keyExistsAndHasValidFormat)
        *keyExistsAndHasValidFormat = valid;
    return CFIndex(n);
}

// Changes only the copy in memory; the file follows at CFPreferencesSynchronize. A null value
// removes the key. A value that cannot be written as an XML property list is ignored, because it
// would make Save fail for the whole domain.
void CFPreferencesSetValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID, CFStringRef, CFStringRef)
{
    if (!Str(key) || (value && !CFPropertyListIsValid(value, kCFPropertyListXMLFormat_v1_0)))
        return;
    std::lock_guard<std::mutex> lock(PrefsMutex());
    Domain& d = Load(DomainName(applicationID));
    if (value)
        CFDictionarySetValue(d.values, key, value);
    else
        CFDictionaryRemoveValue(d.values, key);
    d.dirty = true;
}

void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID)
{
    CFPreferencesSetValue(key, value, applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}

// Saves first and rereads afterwards; the other way round would throw away unsaved changes. If
// saving fails, the values in memory are kept. Only the named domain is handled, not the shared
// one.
Boolean CFPreferencesSynchronize(CFStringRef applicationID, CFStringRef, CFStringRef)
{
    const std::u16string name = DomainName(applicationID);
    std::lock_guard<std::mutex> lock(PrefsMutex());
    Domain& d = Load(name);
    bool ok = Save(name, d);
    if (ok) {
        // Reread, to see what other processes wrote.
        CFRelease(d.values);
        // Load reads the file only when values is null, so this is what forces the reread. It
        // fills the same map entry that d refers to.
        d.values = nullptr;
        Load(name);
    }
    return ok;
}

Boolean CFPreferencesAppSynchronize(CFStringRef applicationID)
{
    return CFPreferencesSynchronize(applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}

// Lists the keys of one domain, without those of the shared domain. An empty domain gives null,
// not an empty array.
CFArrayRef CFPreferencesCopyKeyList(CFStringRef applicationID, CFStringRef, CFStringRef)
{
    std::lock_guard<std::mutex> lock(PrefsMutex());
    Domain& d = Load(DomainName(applicationID));
    CFIndex n = CFDictionaryGetCount(d.values);
    if (n == 0)
        return nullptr;
    std::vector<const void*> keys(static_cast<size_t>(n));
    CFDictionaryGetKeysAndValues(d.values, keys.data(), nullptr);
    // The new array retains the keys, so it stays usable after the lock is released and the
    // dictionary changes.
    return CFArrayCreate(nullptr, keys.data(), n, &kCFTypeArrayCallBacks);
}
