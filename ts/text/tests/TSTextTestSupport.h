#pragma once
// Helpers shared by the text tests: strings as UTF-16, and glibc iconv as the reference converter.

#include "foundation/TCFString.h"

#include <CoreFoundation/CoreFoundation.h>

#include <iconv.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

inline std::u16string Units(CFStringRef s)
{
    std::u16string out(size_t(CFStringGetLength(s)), u'\0');
    CFStringGetCharacters(s, CFRangeMake(0, CFIndex(out.size())), reinterpret_cast<UniChar*>(out.data()));
    return out;
}
inline std::u16string Units(const TCFString& s) { return Units(s.Get()); }

// bytes converted from the encoding to UTF-16 (host order) by iconv; nothing when iconv refuses them or
// does not know the encoding.
inline std::optional<std::u16string> Iconv(const char* from, const std::vector<uint8_t>& bytes)
{
    iconv_t cd = iconv_open("UTF-16LE", from);
    if (cd == iconv_t(-1))
        return std::nullopt;
    std::vector<char> in(bytes.begin(), bytes.end());
    std::vector<char> out(bytes.size() * 4 + 16);
    char* inP = in.data();
    char* outP = out.data();
    size_t inLeft = in.size(), outLeft = out.size();
    const bool ok = iconv(cd, &inP, &inLeft, &outP, &outLeft) != size_t(-1) &&
                    iconv(cd, nullptr, nullptr, &outP, &outLeft) != size_t(-1) && inLeft == 0;
    iconv_close(cd);
    if (!ok)
        return std::nullopt;
    std::u16string result((out.size() - outLeft) / 2, u'\0');
    std::memcpy(result.data(), out.data(), result.size() * 2);
    return result;
}

// UTF-16 text converted to an encoding by iconv.
inline std::vector<uint8_t> IconvFromUnits(const char* to, const std::u16string& text)
{
    iconv_t cd = iconv_open(to, "UTF-16LE");
    if (cd == iconv_t(-1))
        return {};
    std::vector<char> in(text.size() * 2);
    std::memcpy(in.data(), text.data(), in.size());
    std::vector<char> out(text.size() * 4 + 16);
    char* inP = in.data();
    char* outP = out.data();
    size_t inLeft = in.size(), outLeft = out.size();
    const bool ok = iconv(cd, &inP, &inLeft, &outP, &outLeft) != size_t(-1);
    iconv_close(cd);
    if (!ok)
        return {};
    return std::vector<uint8_t>(out.begin(), out.begin() + std::ptrdiff_t(out.size() - outLeft));
}
