// URLs as text plus an optional base, parsed on demand. File URLs carry UTF-8 paths with percent escapes.
#include "CFInternal.h"

#include <CoreFoundation/CFURL.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Represents a URL as escaped ASCII text plus an optional retained base. The creators near the end
// turn strings, bytes or file paths into that text. Nothing parsed is kept: queries split the text
// again with Parse, some of them after Resolve has merged it with the base. Functions that derive
// a new URL parse the text, edit the path, put the parts together with Compose and carry the base
// over. File paths go through Escape on the way in and Unescape on the way out. The one thing that
// changes after construction is the string cached by CFURLGetString.
struct __CFURL : cf::CFObject {
    // Takes its own reference on the base, so a creator still owns, and must release, the one it
    // passed in.
    __CFURL(std::string text, CFURLRef base) : CFObject(cf::kTypeURL), mText(std::move(text)), mBase(base)
    {
        if (mBase)
            CFRetain(mBase);
    }
    // CFRelease ignores null, so a missing base or a string that was never asked for needs no
    // test.
    ~__CFURL() override
    {
        CFRelease(mBase);
        CFRelease(mString);
    }
    bool Equal(const CFObject& o) const override
    {
        const __CFURL& u = static_cast<const __CFURL&>(o);
        return mText == u.mText && CFEqual(mBase, u.mBase);
    }
    // Leaves the base out. Equal URLs still hash alike because their texts match; URLs that differ
    // just in base collide and are told apart by Equal.
    CFHashCode Hash() const override { return CFHashCode(std::hash<std::string>()(mText)); }
    std::u16string Description() const override
    {
        std::u16string d = cf::Utf8ToUtf16(mText);
        if (mBase)
            d += u" -- " + cf::DescriptionOf(mBase);
        return d;
    }
    std::string mText;   // ASCII: every other byte is escaped
    // Not changed after construction, so the borrowed pointer from CFURLGetBaseURL lasts as long
    // as this URL.
    CFURLRef mBase;
    // Guards mString, because threads sharing one const URL may ask for the string at the same
    // time.
    mutable std::once_flag mStringOnce;
    mutable CFStringRef mString = nullptr;   // CFURLGetString's answer, made on first use
};

namespace cf {
namespace {

// The public functions test this result for null and then give up with null or false.
const __CFURL* Url(CFURLRef u) { return As<__CFURL>(u, kTypeURL); }

struct Parts {
    std::string scheme;
    bool hasAuthority = false;
    std::string authority;
    std::string path;
    bool hasQuery = false, hasFragment = false;
    std::string query, fragment;
};

// The casts matter: isalpha and isdigit are undefined for negative char values.
bool IsSchemeChar(char c, bool first)
{
    return isalpha(UInt8(c)) || (!first && (isdigit(UInt8(c)) || c == '+' || c == '-' || c == '.'));
}

Parts Parse(const std::string& s)
{
    Parts p;
    size_t i = 0;
    size_t colon = s.find(':');
    // A colon alone does not make a scheme: in "a/b:c" the '/' before it is no scheme character,
    // so the whole text is a path.
    if (colon != std::string::npos && colon > 0) {
        bool ok = true;
        for (size_t k = 0; k < colon && ok; ++k)
            ok = IsSchemeChar(s[k], k == 0);
        if (ok) {
            p.scheme = s.substr(0, colon);
            i = colon + 1;
        }
    }
    if (s.compare(i, 2, "//") == 0) {
        p.hasAuthority = true;
        size_t end = s.find_first_of("/?#", i + 2);
        p.authority = s.substr(i + 2, end == std::string::npos ? std::string::npos : end - i - 2);
        i = end == std::string::npos ? s.size() : end;
    }
    size_t end = s.find_first_of("?#", i);
    p.path = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
    i = end == std::string::npos ? s.size() : end;
    if (i < s.size() && s[i] == '?') {
        p.hasQuery = true;
        end = s.find('#', i);
        p.query = s.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
        i = end == std::string::npos ? s.size() : end;
    }
    if (i < s.size() && s[i] == '#') {
        p.hasFragment = true;
        p.fragment = s.substr(i + 1);
    }
    return p;
}

// Tests the flags rather than the strings, so an empty authority or query keeps its delimiter.
std::string Compose(const Parts& p)
{
    std::string s;
    if (!p.scheme.empty())
        s += p.scheme + ":";
    if (p.hasAuthority)
        s += "//" + p.authority;
    s += p.path;
    if (p.hasQuery)
        s += "?" + p.query;
    if (p.hasFragment)
        s += "#" + p.fragment;
    return s;
}

// Moves segments from the front of in to out, dropping "." and letting ".." take back the last
// one. For "/a/b/../c", once "/a" and "/b" have moved, "/../c" becomes "/c" and out shrinks from
// "/a/b" to "/a", which ends in "/a/c". Each branch shortens in, so the loop ends.
std::string RemoveDotSegments(std::string in)
{
    std::string out;
    while (!in.empty()) {
        if (in.compare(0, 3, "../") == 0)
            in.erase(0, 3);
        else if (in.compare(0, 2, "./") == 0)
            in.erase(0, 2);
        else if (in.compare(0, 3, "/./") == 0)
            in.replace(0, 3, "/");
        else if (in == "/.")
            in = "/";
        else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
            in = in.size() == 3 ? "/" : in.substr(3);
            // Climbing above the root has nothing to take back: for "/../a" out is already empty
            // and the result is "/a".
            size_t cut = out.rfind('/');
            out.erase(cut == std::string::npos ? 0 : cut);
        } else if (in == "." || in == "..")
            in.clear();
        else {
            // The search starts past a leading slash so that the slash moves with its segment.
            // Starting at 0 would find that same slash, erase nothing and loop forever.
            size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

std::string Resolve(const __CFURL* u)
{
    // Without a base the text comes back untouched, dot segments included.
    if (!u->mBase)
        return u->mText;
    Parts r = Parse(u->mText);
    if (!r.scheme.empty())
        return u->mText;
    Parts b = Parse(Resolve(Url(u->mBase)));
    Parts t;
    t.scheme = b.scheme;
    if (r.hasAuthority) {
        t.hasAuthority = true;
        t.authority = r.authority;
        t.path = RemoveDotSegments(r.path);
        t.hasQuery = r.hasQuery;
        t.query = r.query;
    } else {
        t.hasAuthority = b.hasAuthority;
        t.authority = b.authority;
        // An empty path refers to the base's own path. The base's query comes along unless the URL
        // has one, even an empty one.
        if (r.path.empty()) {
            t.path = b.path;
            t.hasQuery = r.hasQuery || b.hasQuery;
            t.query = r.hasQuery ? r.query : b.query;
        } else {
            if (r.path[0] == '/')
                t.path = RemoveDotSegments(r.path);
            else {
                std::string merged;
                if (b.hasAuthority && b.path.empty())
                    merged = "/" + r.path;
                else {
                    // Replaces what follows the base's last slash: "c" over "/a/b" merges to
                    // "/a/c", but over "/a/b/" to "/a/b/c". This is why directory URLs must keep
                    // their trailing slash.
                    size_t cut = b.path.rfind('/');
                    merged = (cut == std::string::npos ? "" : b.path.substr(0, cut + 1)) + r.path;
                }
                t.path = RemoveDotSegments(merged);
            }
            t.hasQuery = r.hasQuery;
            t.query = r.query;
        }
    }
    // The fragment is never inherited from the base.
    t.hasFragment = r.hasFragment;
    t.fragment = r.fragment;
    return Compose(t);
}

// '/' counts as unreserved, so a whole path can be escaped in one go; '?', '#' and '%' do not.
// strchr also matches the terminating zero, so a caller must rule out 0 first.
bool Unreserved(UInt8 c)
{
    return isalnum(c) || strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
}

// Works byte by byte, so a UTF-8 character of two bytes, such as C3 A9, becomes "%C3%A9". A '%' is
// escaped as well: "a b%" gives "a%20b%25". Text that already holds escapes needs '%' in alsoKeep,
// or they are escaped twice.
std::string Escape(const std::string& bytes, const char* alsoKeep = "")
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (c != 0 && (Unreserved(c) || strchr(alsoKeep, c)))
            out.push_back(char(c));
        else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Returns -1 for anything but a hex digit; check the sign before combining two results.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// On a malformed escape it returns false with out holding what was decoded so far, so out must not
// be used then. The result is raw bytes: it need not be valid UTF-8 and may hold a zero from
// "%00".
bool Unescape(const std::string& s, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Both digits must exist: "%41" passes with i + 2 = 2 below the size 3, while "%4" fails.
        if (i + 2 >= s.size())
            return false;
        int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(char(hi * 16 + lo));
        i += 2;
    }
    return true;
}

// Checks characters and escapes, not structure. Text that passes is printable ASCII with complete
// escapes and at most one '#'; empty text passes too.
bool ValidURLText(const std::string& s)
{
    int hashes = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        UInt8 c = UInt8(s[i]);
        if (c <= 0x20 || c >= 0x7F || strchr("<>\"{}|\\^`", c))
            return false;
        if (c == '#' && ++hashes > 1)
            return false;
        if (c == '%' && (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0))
            return false;
    }
    return true;
}

// Mount points of real file systems, from the kernel's table.
std::vector<std::string> MountPoints()
{
    static const char* const kPseudo[] = {"proc", "sysfs", "devpts", "cgroup", "cgroup2", "mqueue", "debugfs",
                                          "tracefs", "securityfs", "pstore", "bpf", "configfs", "fusectl",
                                          "hugetlbfs", "autofs", "binfmt_misc", "devtmpfs", "nsfs", "rpc_pipefs"};
    std::vector<std::string> points;
    // If the table cannot be opened the list stays empty, and callers work as if root were the
    // sole volume.
    std::ifstream f("/proc/self/mountinfo");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string id, parent, dev, root, point, field;
        in >> id >> parent >> dev >> root >> point;
        // The number of optional fields varies from line to line; "-" ends them and the file
        // system type follows it.
        while (in >> field && field != "-") {
        }
        std::string type;
        in >> type;
        bool pseudo = false;
        for (const char* p : kPseudo)
            pseudo = pseudo || type == p;
        if (pseudo)
            continue;
        std::string decoded;   // the table writes blanks and the like as \ooo
        for (size_t i = 0; i < point.size(); ++i) {
            // The three digits are octal: \040 is 32, a blank, so "/media/My\040Disk" decodes to
            // "/media/My Disk".
            if (point[i] == '\\' && i + 3 < point.size()) {
                decoded.push_back(char(std::stoi(point.substr(i + 1, 3), nullptr, 8)));
                i += 3;
            } else
                decoded.push_back(point[i]);
        }
        points.push_back(decoded);
    }
    return points;
}

// "/media/USB" gives "USB". The root has no last component, so it gets a fixed name, which
// HFSToPOSIX recognises.
std::string VolumeName(const std::string& mountPoint)
{
    if (mountPoint == "/")
        return "root";
    return mountPoint.substr(mountPoint.rfind('/') + 1);
}

// Swaps '/' and ':' in one path component (HFS and POSIX names differ in just that).
std::string SwapSeparators(std::string s)
{
    // The swap is its own inverse, so both conversion directions share it.
    for (char& c : s)
        c = c == '/' ? ':' : c == ':' ? '/' : c;
    return s;
}

// Splits at ':' and joins with '/'. A leading ':' marks a relative path, so ":a:b" gives "a/b";
// otherwise the first part names a volume, so "root:a:b" gives "/a/b". In both cases part 0 is
// used up before the joining loop.
std::string HFSToPOSIX(const std::string& hfs, bool& relative)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (true) {
        size_t next = hfs.find(':', at);
        parts.push_back(hfs.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos)
            break;
        at = next + 1;
    }
    relative = !hfs.empty() && hfs[0] == ':';
    std::string out;
    size_t first = 0;
    if (relative)
        first = 1;
    else {
        const std::string volume = parts[0];
        std::string root = "/";
        // A volume that matches no mount point becomes a top-level folder: "Data:x" gives
        // "/Data/x". If two mounts share a name, the first in the table wins.
        if (volume != "root") {
            root = "/" + SwapSeparators(volume);
            for (const std::string& m : MountPoints())
                if (m != "/" && VolumeName(m) == volume) {
                    root = m;
                    break;
                }
        }
        out = root;
        first = 1;
    }
    for (size_t i = first; i < parts.size(); ++i) {
        // "::a" splits into "", "" and "a"; the second part adds ".." and the result is "../a".
        if (parts[i].empty()) {
            // "::" climbs one level; a trailing ':' marks a folder.
            if (i + 1 < parts.size()) {
                if (!out.empty() && out.back() != '/')
                    out += "/";
                out += "..";
            }
            continue;
        }
        if (!out.empty() && out.back() != '/')
            out += "/";
        out += SwapSeparators(parts[i]);
    }
    return out;
}

// A relative path gets a leading colon: "a/b" gives ":a:b". An absolute one starts with its
// volume: with a mount at "/media/USB", "/media/USB/x" gives "USB:x". Empty components from
// doubled or trailing slashes are dropped.
std::string POSIXToHFS(const std::string& path)
{
    if (path.empty() || path[0] != '/') {
        std::string out = ":";
        size_t at = 0;
        while (at <= path.size()) {
            size_t next = path.find('/', at);
            std::string c = path.substr(at, next == std::string::npos ? std::string::npos : next - at);
            // out holds just the leading colon before the first component; a second colon there
            // would mean the parent folder.
            if (!c.empty())
                out += (out.size() > 1 ? ":" : "") + SwapSeparators(c);
            if (next == std::string::npos)
                break;
            at = next + 1;
        }
        return out;
    }
    std::string best = "/";
    // The longest matching mount wins, and the match must end at a component boundary, so
    // "/media/USB" does not claim "/media/USB2/x".
    for (const std::string& m : MountPoints())
        if (m.size() > best.size() && path.compare(0, m.size(), m) == 0 && (path.size() == m.size() || path[m.size()] == '/'))
            best = m;
    std::string out = VolumeName(best);
    std::string rest = path.substr(best == "/" ? 1 : best.size());
    size_t at = 0;
    bool any = false;
    while (at <= rest.size()) {
        size_t next = rest.find('/', at);
        std::string c = rest.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (!c.empty()) {
            out += ":" + SwapSeparators(c);
            any = true;
        }
        if (next == std::string::npos)
            break;
        at = next + 1;
    }
    if (!any)
        out += ":";   // the volume itself
    return out;
}

// The trailing slash is the sole record of whether the URL is a directory, so isDirectory
// overrides how the path was written. An absolute path ignores the base. The caller owns the
// result.
CFURLRef MakeFileURL(std::string posix, bool isDirectory, CFURLRef base)
{
    if (isDirectory && (posix.empty() || posix.back() != '/'))
        posix += "/";
    // The size test keeps "/" from becoming empty.
    if (!isDirectory && posix.size() > 1 && posix.back() == '/')
        posix.pop_back();
    std::string escaped = Escape(posix);
    if (!posix.empty() && posix[0] == '/')
        return new __CFURL("file://" + escaped, nullptr);
    // The working directory is captured now, so a later chdir does not change what the URL means.
    // The nested call gets an absolute path and goes no deeper.
    if (!base) {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return nullptr;
        CFURLRef dir = MakeFileURL(cwd, true, nullptr);
        CFURLRef u = new __CFURL(escaped.empty() ? "./" : escaped, dir);
        // The new URL holds its own reference to dir; this drops the one from creating it.
        CFRelease(dir);
        return u;
    }
    return new __CFURL(escaped, base);
}

// The path of a URL (resolved or not), unescaped to bytes.
bool PathBytes(const __CFURL* u, bool resolve, std::string& out)
{
    // Parsing comes before unescaping, so a "%3F" or "%23" in a file name is not taken for the
    // start of a query or fragment.
    Parts p = Parse(resolve ? Resolve(u) : u->mText);
    return Unescape(p.path, out);
}

// "/a/b/" gives "b", "/" stays "/", and an empty path gives an empty name.
std::string LastComponentOf(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p == "/")
        return p;
    size_t cut = p.rfind('/');
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

}   // namespace
}   // namespace cf

using namespace cf;

CFTypeID CFURLGetTypeID(void) { return kTypeURL; }

CFURLRef CFURLCreateWithFileSystemPathRelativeToBase(CFAllocatorRef, CFStringRef filePath, CFURLPathStyle pathStyle,
                                                     Boolean isDirectory, CFURLRef baseURL)
{
    if (!Str(filePath))
        return nullptr;
    std::string path = Utf16ToUtf8(Text(filePath));
    // Other path styles are rewritten with '/' first, so MakeFileURL handles a single form.
    if (pathStyle == kCFURLHFSPathStyle) {
        bool relative;
        path = HFSToPOSIX(path, relative);
    } else if (pathStyle == kCFURLWindowsPathStyle) {
        for (char& c : path)
            c = c == '\\' ? '/' : c;
    }
    return MakeFileURL(path, isDirectory, baseURL);
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath, CFURLPathStyle pathStyle,
                                       Boolean isDirectory)
{
    return CFURLCreateWithFileSystemPathRelativeToBase(allocator, filePath, pathStyle, isDirectory, nullptr);
}

// Takes the bytes as they are, without checking that they are UTF-8.
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer, CFIndex bufLen, Boolean isDirectory)
{
    if (!buffer || bufLen < 0)
        return nullptr;
    std::string path(reinterpret_cast<const char*>(buffer), size_t(bufLen));
    // Stops at the first zero, so a fixed-size buffer may be passed with its full length.
    if (size_t nul = path.find('\0'); nul != std::string::npos)
        path.resize(nul);
    return MakeFileURL(path, isDirectory, nullptr);
}

// Refuses rather than repairs: a blank or a character outside ASCII gives null.
CFURLRef CFURLCreateWithString(CFAllocatorRef, CFStringRef URLString, CFURLRef baseURL)
{
    if (!Str(URLString))
        return nullptr;
    std::string text = Utf16ToUtf8(Text(URLString));
    if (!ValidURLText(text))
        return nullptr;
    // Text with a scheme is complete, so the base is dropped and CFURLGetBaseURL returns null.
    return new __CFURL(text, Parse(text).scheme.empty() ? baseURL : nullptr);
}

// Keeps '%', '#', '?', '[' and ']' while escaping, so delimiters and existing escapes survive: "a
// b%20c" becomes "a%20b%20c".
CFURLRef CFURLCreateWithBytes(CFAllocatorRef allocator, const UInt8* URLBytes, CFIndex length, CFStringEncoding encoding,
                              CFURLRef baseURL)
{
    CFStringRef s = CFStringCreateWithBytes(allocator, URLBytes, length, encoding, false);
    if (!s)
        return nullptr;
    // Bytes outside ASCII are escaped as UTF-8 rather than refused.
    std::string text = Escape(Utf16ToUtf8(Text(s)), "%#?[]");
    CFRelease(s);
    // Still needed after escaping: a kept '%' may lack its digits, and '#' may occur twice.
    if (!ValidURLText(text))
        return nullptr;
    return new __CFURL(text, Parse(text).scheme.empty() ? baseURL : nullptr);
}

// The caller owns one reference either way; without a base it is a further reference to the same
// object.
CFURLRef CFURLCopyAbsoluteURL(CFURLRef relativeURL)
{
    const __CFURL* u = Url(relativeURL);
    if (!u)
        return nullptr;
    if (!u->mBase)
        return static_cast<CFURLRef>(CFRetain(u));
    return new __CFURL(Resolve(u), nullptr);
}

// The string belongs to the URL. Callers must not release it, and must retain it to keep it longer
// than the URL.
CFStringRef CFURLGetString(CFURLRef anURL)
{
    const __CFURL* u = Url(anURL);
    if (!u)
        return nullptr;
    std::call_once(u->mStringOnce, [u] { u->mString = MakeString(u->mText.c_str()); });
    return u->mString;
}

CFURLRef CFURLGetBaseURL(CFURLRef anURL)
{
    const __CFURL* u = Url(anURL);
    return u ? u->mBase : nullptr;
}

Boolean CFURLCanBeDecomposed(CFURLRef anURL)
{
    const __CFURL* u = Url(anURL);
    if (!u)
        return false;
    Parts p = Parse(Resolve(u));
    return p.hasAuthority || (!p.path.empty() && p.path[0] == '/');
}

// Resolves first, so a relative URL reports its base's scheme.
CFStringRef CFURLCopyScheme(CFURLRef anURL)
{
    const __CFURL* u = Url(anURL);
    if (!u)
        return nullptr;
    Parts p = Parse(Resolve(u));
    return p.scheme.empty() ? nullptr : MakeString(p.scheme.c_str());
}

CFStringRef CFURLCopyHostName(CFURLRef anURL)
{
    const __CFURL* u = Url(anURL);
    if (!u)
        return nullptr;
    Parts p = Parse(Resolve(u));
    if (!p.hasAuthority)
        return nullptr;
    std::string host = p.authority.substr(p.authority.find('@') == std::string::npos ? 0 : p.authority.find('@') + 1);
    if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
        host.resize(colon);
    std::string out;
    return Unescape(host, out) ? MakeString(out.c_str()) : nullptr;
}

// Gives the path of the URL's own text, with escapes intact and the base ignored.
CFStringRef CFURLCopyPath(CFURLRef anURL)
{
    const __CFURL* u = Url(anURL);
    return u ? MakeString(Parse(u->mText).path.c_str()) : nullptr;
}

// Does not resolve: a relative URL gives a relative path, so go through CFURLCopyAbsoluteURL first
// for a full one. Bytes that do not decode as UTF-8 give null.
CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle)
{
    const __CFURL* u = Url(anURL);
    std::string path;
    if (!u || !PathBytes(u, false, path))
        return nullptr;
    // The slash just marks a directory and is no part of the name; the root keeps its own.
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    std::u16string text;
    if (!Decode(reinterpret_cast<const UInt8*>(path.data()), path.size(), kCFStringEncodingUTF8, false, text))
        return nullptr;
    if (pathStyle == kCFURLHFSPathStyle)
        return MakeString(POSIXToHFS(Utf16ToUtf8(text)).c_str());
    return MakeString(std::move(text));
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer, CFIndex maxBufLen)
{
    const __CFURL* u = Url(url);
    std::string path;
    if (!u || !buffer || maxBufLen <= 0 || !PathBytes(u, resolveAgainstBase, path))
        return false;
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // A zero byte from "%00" would cut the path short for C callers. The >= leaves room for the
    // terminator: a path of 5 bytes needs a buffer of 6.
    if (path.find('\0') != std::string::npos || CFIndex(path.size()) >= maxBufLen)
        return false;
    memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

// Judges by the trailing slash in the text; the disk is not consulted.
Boolean CFURLHasDirectoryPath(CFURLRef anURL)
{
    const __CFURL* u = Url(anURL);
    if (!u)
        return false;
    std::string path = Parse(u->mText).path;
    return !path.empty() && path.back() == '/';
}

// Resolves first, so a URL with an empty path yields the last component of its base.
CFStringRef CFURLCopyLastPathComponent(CFURLRef url)
{
    const __CFURL* u = Url(url);
    std::string path, last;
    if (!u || !PathBytes(u, true, path))
        return nullptr;
    last = LastComponentOf(path);
    std::u16string text;
    if (!Decode(reinterpret_cast<const UInt8*>(last.data()), last.size(), kCFStringEncodingUTF8, false, text))
        return nullptr;
    return MakeString(std::move(text));
}

CFStringRef CFURLCopyPathExtension(CFURLRef url)
{
    CFStringRef last = CFURLCopyLastPathComponent(url);
    if (!last)
        return nullptr;
    std::u16string t = Text(last);
    CFRelease(last);
    size_t dot = t.rfind(u'.');
    // "a.tar.gz" gives "gz"; a name with just a leading dot, such as ".profile", and one ending in
    // a dot, such as "a.", have no extension.
    if (dot == std::u16string::npos || dot == 0 || dot + 1 == t.size())
        return nullptr;
    return MakeString(t.substr(dot + 1));
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef pathComponent,
                                               Boolean isDirectory)
{
    const __CFURL* u = Url(url);
    if (!u || !Str(pathComponent))
        return nullptr;
    Parts p = Parse(u->mText);
    if (p.path.empty() || p.path.back() != '/')
        p.path += "/";
    p.path += Escape(Utf16ToUtf8(Text(pathComponent)));
    if (isDirectory && p.path.back() != '/')
        p.path += "/";
    return new __CFURL(Compose(p), u->mBase);
}

CFURLRef CFURLCreateCopyDeletingLastPathComponent(CFAllocatorRef, CFURLRef url)
{
    const __CFURL* u = Url(url);
    if (!u)
        return nullptr;
    Parts p = Parse(u->mText);
    std::string path = p.path;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // The root has no parent, so the step up is written out as "/../". Otherwise the cut keeps the
    // slash: "/a/b/" becomes "/a/".
    if (path == "/")
        p.path = "/../";
    else if (size_t cut = path.rfind('/'); cut != std::string::npos)
        p.path = path.substr(0, cut + 1);
    else
        p.path = "./";
    p.hasQuery = p.hasFragment = false;
    return new __CFURL(Compose(p), u->mBase);
}

CFURLRef CFURLCreateCopyAppendingPathExtension(CFAllocatorRef, CFURLRef url, CFStringRef extension)
{
    const __CFURL* u = Url(url);
    if (!u || !Str(extension))
        return nullptr;
    Parts p = Parse(u->mText);
    // The directory slash comes off and goes back on, so "/a/b/" with "app" becomes "/a/b.app/".
    bool dir = !p.path.empty() && p.path.back() == '/' && p.path.size() > 1;
    if (dir)
        p.path.pop_back();
    p.path += "." + Escape(Utf16ToUtf8(Text(extension)));
    if (dir)
        p.path += "/";
    return new __CFURL(Compose(p), u->mBase);
}

CFURLRef CFURLCreateCopyDeletingPathExtension(CFAllocatorRef, CFURLRef url)
{
    const __CFURL* u = Url(url);
    if (!u)
        return nullptr;
    Parts p = Parse(u->mText);
    bool dir = p.path.size() > 1 && p.path.back() == '/';
    std::string path = dir ? p.path.substr(0, p.path.size() - 1) : p.path;
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // The dot must lie past the first character of the last component. In "/a/.profile" the slash
    // is at 2 and the dot at 3, so the name stays; in "/a.b/c" the dot belongs to a folder.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
        path.resize(dot);
    p.path = path + (dir ? "/" : "");
    return new __CFURL(Compose(p), u->mBase);
}

// True for files and directories alike. stat follows symbolic links, so a link with no target
// counts as unreachable.
Boolean CFURLResourceIsReachable(CFURLRef url, struct __CFError**)
{
    UInt8 path[PATH_MAX];
    struct stat st;
    return CFURLGetFileSystemRepresentation(url, true, path, sizeof path) &&
           stat(reinterpret_cast<const char*>(path), &st) == 0;
}

CFStringRef CFURLCreateStringByReplacingPercentEscapes(CFAllocatorRef, CFStringRef originalString,
                                                       CFStringRef charactersToLeaveEscaped)
{
    if (!Str(originalString))
        return nullptr;
    if (!charactersToLeaveEscaped)   // no set at all: every escape stays as it is
        return CFStringCreateCopy(nullptr, originalString);
    std::string s = Utf16ToUtf8(Text(originalString));
    std::string keep = Utf16ToUtf8(Text(charactersToLeaveEscaped));
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
            char c = char(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
            // An escape to be kept falls through: its '%' is copied below and the two digits
            // follow as plain characters, so "%2F" stays whole when '/' is in the set.
            if (keep.find(c) == std::string::npos || c == 0) {
                out.push_back(c);
                i += 2;
                continue;
            }
        } else if (s[i] == '%') {
            // One malformed escape fails the whole call.
            return nullptr;
        }
        out.push_back(s[i]);
    }
    std::u16string text;
    // Decoding waits until all bytes are gathered, because a character such as "%C3%A9" spans
    // several escapes.
    if (!Decode(reinterpret_cast<const UInt8*>(out.data()), out.size(), kCFStringEncodingUTF8, false, text))
        return nullptr;
    return MakeString(std::move(text));
}

// "a b/c" with '/' to be escaped gives "a%20b%2Fc". A '%' is escaped too, so "%20" turns into
// "%2520" unless '%' is among the characters to leave.
CFStringRef CFURLCreateStringByAddingPercentEscapes(CFAllocatorRef, CFStringRef originalString,
                                                    CFStringRef charactersToLeaveUnescaped,
                                                    CFStringRef legalURLCharactersToBeEscaped, CFStringEncoding encoding)
{
    if (!Str(originalString))
        return nullptr;
    const std::u16string& t = Text(originalString);
    CFIndex used = 0;
    // The first call has no buffer and just counts; the second fills a string of that size.
    Encode(t.data(), t.size(), encoding, '?', false, nullptr, -1, &used);
    std::string bytes(static_cast<size_t>(used), '\0');
    Encode(t.data(), t.size(), encoding, '?', false, reinterpret_cast<UInt8*>(bytes.data()), used, &used);
    std::string leave = charactersToLeaveUnescaped ? Utf16ToUtf8(Text(charactersToLeaveUnescaped)) : "";
    std::string force = legalURLCharactersToBeEscaped ? Utf16ToUtf8(Text(legalURLCharactersToBeEscaped)) : "";
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        bool legal = c > 0x20 && c < 0x7F && !strchr("<>\"{}|\\^`%#[] ", c);
        // A character in both sets stays unescaped. A zero byte is always escaped, since a raw one
        // would end out.c_str() early.
        bool keep = (legal && force.find(char(c)) == std::string::npos) || (leave.find(char(c)) != std::string::npos && c);
        if (keep)
            out.push_back(char(c));
        else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return MakeString(out.c_str());
}
