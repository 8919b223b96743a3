/*
 * Converts names and text between CFString, the File Manager's counted UTF-16 names and UTF-8, and
 * adds replacing and suffix testing on CFStrings. The functions are independent of each other and
 * share no state. A newly created CFString goes straight into a TCFString, while kTCFRetain marks
 * one that is only borrowed.
 */
#pragma once
// Conversions shared by the file-specification sources.

#include "foundation/TCFString.h"

#include <CarbonCore/Files.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <string>

namespace fileitems {

// At most 255 UTF-16 units of a CFString.
inline HFSUniStr255 ToHFS(CFStringRef s)
{
    HFSUniStr255 out;
    CFIndex n = std::min<CFIndex>(CFStringGetLength(s), 255);
    out.length = UInt16(n);
    CFStringGetCharacters(s, CFRangeMake(0, n), out.unicode);
    return out;
}

inline TCFString FromHFS(const HFSUniStr255& name)
{
    return TCFString(CFStringCreateWithCharacters(nullptr, name.unicode, name.length));
}

// Every occurrence of `find` replaced by `replacement`.
inline TCFString ReplaceAll(CFStringRef text, CFStringRef find, CFStringRef replacement)
{
    CFMutableStringRef m = CFStringCreateMutableCopy(nullptr, 0, text);
    if (!m)
        return TCFString(text, kTCFRetain);
    CFStringFindAndReplace(m, find, replacement, CFRangeMake(0, CFStringGetLength(m)), 0);
    return TCFString(m);
}

inline std::string ToUtf8(CFStringRef s)
{
    CFIndex n = CFStringGetLength(s);
    // The worst case for n units, plus one byte for the NUL that CFStringGetCString writes.
    CFIndex max = CFStringGetMaximumSizeForEncoding(n, kCFStringEncodingUTF8) + 1;
    std::string out(size_t(max), '\0');
    if (!CFStringGetCString(s, out.data(), max, kCFStringEncodingUTF8))
        return std::string();
    // Cuts the worst-case buffer back to the text itself; a U+0000 inside the string would end it
    // there.
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

inline TCFString FromUtf8(const std::string& s)
{
    return TCFString(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s.data()), CFIndex(s.size()),
                                             kCFStringEncodingUTF8, false));
}

inline bool EndsWithNoCase(CFStringRef s, CFStringRef suffix)
{
    CFIndex n = CFStringGetLength(s), k = CFStringGetLength(suffix);
    // Keeps n - k from going negative in the range below.
    if (k > n)
        return false;
    return CFStringCompareWithOptions(s, suffix, CFRangeMake(n - k, k), kCFCompareCaseInsensitive) == kCFCompareEqualTo;
}

} // namespace fileitems
