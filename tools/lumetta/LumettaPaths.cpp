/*
 * Turns a recording's location into the UTF-8 paths of its image and thumbnail, and works out the
 * thumbnail's width and pixel buffer size. DerivePaths takes the localhost prefix off first, then
 * the extension, and only then adds each new extension and undoes the percent escapes. The string
 * edits run on UTF-16 copies, and each intermediate CFString is released by the function that
 * asked for it.
 */
#include "tools/lumetta/LumettaPaths.h"

#include <cmath>
#include <vector>

namespace lumetta {
namespace {

std::u16string Units(CFStringRef s)
{
    const CFIndex n = CFStringGetLength(s);
    std::u16string out(size_t(n), u'\0');
    if (n > 0)
        CFStringGetCharacters(s, CFRangeMake(0, n), reinterpret_cast<UniChar*>(out.data()));
    return out;
}

CFStringRef Make(const std::u16string& units)
{
    return CFStringCreateWithCharacters(nullptr, reinterpret_cast<const UniChar*>(units.data()), CFIndex(units.size()));
}

void DropTrailingSlash(std::u16string& s)
{
    // A lone "/" is kept, and just one slash is dropped.
    if (s.size() > 1 && s.back() == u'/')
        s.pop_back();
}

// UTF-8 of an unescaped path; false when it is empty or holds a NUL, which no file name can.
bool Utf8Path(CFStringRef s, std::string& out)
{
    // The assignment below stops at the first NUL, so "a\0b" would otherwise pass as the different
    // path "a".
    if (Units(s).find(u'\0') != std::u16string::npos)
        return false;
    const CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::vector<char> buffer(static_cast<size_t>(max));
    if (!CFStringGetCString(s, buffer.data(), max, kCFStringEncodingUTF8))
        return false;
    out.assign(buffer.data());
    return !out.empty();
}

bool Unescaped(CFStringRef base, const char* extension, std::string& out)
{
    CFStringRef ext = CFStringCreateWithCString(nullptr, extension, kCFStringEncodingUTF8);
    CFStringRef withExtension = CopyAppendingPathExtension(base, ext);
    CFRelease(ext);
    if (!withExtension)
        return false;
    CFStringRef plain = CFURLCreateStringByReplacingPercentEscapes(nullptr, withExtension, CFSTR(""));
    CFRelease(withExtension);
    if (!plain)
        return false;
    const bool ok = Utf8Path(plain, out);
    CFRelease(plain);
    return ok;
}

}   // namespace

size_t ThumbnailWidth(size_t width, size_t height)
{
    // For 1920x1080 the ratio is 0.5625 and 150 / 0.5625 = 266.67, which truncates to 266.
    const double w = 150.0 / (double(height) / double(width));
    // Checked before the conversion, because casting an infinite, NaN or too large double to an
    // integer is undefined. A zero height gives infinity and so 0.
    if (!std::isfinite(w) || w < 0 || w >= 4294967296.0)
        return 0;
    return size_t(w);
}

size_t PixelBufferSize(size_t width)
{
    return 4 * width * kThumbnailHeight + 15 * kThumbnailHeight + 15 * width + 100;
}

CFStringRef CopyWithoutLocalhostPrefix(CFStringRef location)
{
    if (!location)
        return nullptr;
    static const std::u16string kPrefix = u"file://localhost";
    std::u16string s = Units(location);
    if (s.compare(0, kPrefix.size(), kPrefix) == 0)
        s.erase(0, kPrefix.size());
    return Make(s);
}

CFStringRef CopyDeletingPathExtension(CFStringRef path)
{
    if (!path)
        return nullptr;
    std::u16string s = Units(path);
    DropTrailingSlash(s);
    const size_t slash = s.rfind(u'/');
    const size_t componentStart = slash == std::u16string::npos ? 0 : slash + 1;
    const size_t dot = s.rfind(u'.');
    // In "/a/b.d/Rec" the dot is at 4 and the component starts at 7, so the folder's dot is left
    // alone.
    if (dot != std::u16string::npos && dot > componentStart)
        s.erase(dot);
    return Make(s);
}

CFStringRef CopyAppendingPathExtension(CFStringRef path, CFStringRef extension)
{
    if (!path || !extension)
        return nullptr;
    std::u16string s = Units(path);
    DropTrailingSlash(s);
    s += u'.';
    s += Units(extension);
    return Make(s);
}

bool DerivePaths(CFStringRef location, DerivedPaths& out)
{
    if (!location || CFGetTypeID(location) != CFStringGetTypeID())
        return false;
    CFStringRef stripped = CopyWithoutLocalhostPrefix(location);
    CFStringRef base = CopyDeletingPathExtension(stripped);
    CFRelease(stripped);
    if (!base)
        return false;
    const bool ok = Unescaped(base, "thumbnail.tiff", out.thumbnail) && Unescaped(base, "tiff", out.image);
    CFRelease(base);
    return ok;
}

}   // namespace lumetta
