#pragma once
// Shared by the ATSC table tests: texts of CFStrings, multiple string structures and channel records in
// bytes, and sections parsed from exact-size heap copies (so that a read past the data shows under ASan).

#include "ts/testing/TSSectionBuilder.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace atsctest {

using Bytes = std::vector<uint8_t>;

inline std::u16string Text(CFStringRef s)
{
    std::u16string out;
    for (CFIndex i = 0; i < CFStringGetLength(s); ++i)
        out.push_back(char16_t(CFStringGetCharacterAtIndex(s, i)));
    return out;
}

// A multiple string structure: per string a language and its uncompressed mode-0 segment texts.
inline Bytes Strings(const std::vector<std::pair<const char*, std::vector<std::string>>>& strings)
{
    Bytes b{uint8_t(strings.size())};
    for (const auto& [language, segments] : strings) {
        b.insert(b.end(), {uint8_t(language[0]), uint8_t(language[1]), uint8_t(language[2]),
                           uint8_t(segments.size())});
        for (const std::string& text : segments) {
            b.insert(b.end(), {0, 0, uint8_t(text.size())});
            for (char c : text)
                b.push_back(uint8_t(c));
        }
    }
    return b;
}

// A section class over an exact-size heap copy of bytes, which it keeps alive.
template <class T> struct Parsed {
    explicit Parsed(const Bytes& bytes) : copy(new uint8_t[bytes.size() ? bytes.size() : 1])
    {
        std::copy(bytes.begin(), bytes.end(), copy.get());
        section = std::make_unique<T>(nullptr, copy.get(), int32_t(bytes.size()));
    }
    const T* operator->() const { return section.get(); }
    const T& operator*() const { return *section; }
    std::unique_ptr<uint8_t[]> copy;
    std::unique_ptr<T> section;
};

}   // namespace atsctest
