#pragma once
// Containers of settings atoms built with the atom calls, sources and byte helpers for the DivX tests.

#include "qtutils/support/AVSourceInfo.h"

#include <QuickTime/QTAtomContainers.h>

#include <CarbonCore/MacMemory.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

/// Runs the checks in a child process (a death test's statement): each failure is a line on standard error
/// and counts in the local int failures, which the child exits with.
#define CHILD_CHECK(condition)                                                                                         \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "failed: %s\n", #condition);                                                          \
            failures++;                                                                                                \
        }                                                                                                              \
    } while (0)

namespace divxtest {

using Bytes = std::vector<uint8_t>;

inline uint32_t Code(const char (&s)[5]) { return FourCC(s); }

/// An owned container of top-level atoms, each id 1, in the order given.
class Container {
public:
    Container() { QTNewAtomContainer(&mC); }
    explicit Container(const std::vector<std::pair<uint32_t, Bytes>>& atoms) : Container()
    {
        for (const auto& [type, bytes] : atoms)
            Add(type, bytes);
    }
    ~Container()
    {
        if (mC)
            QTDisposeAtomContainer(mC);
    }
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;
    QTAtomContainer Get() const { return mC; }
    OSErr Add(uint32_t type, const Bytes& bytes)
    {
        return QTInsertChild(mC, kParentAtomIsContainer, QTAtomType(type), 1, 0, SInt32(bytes.size()), bytes.data(),
                             nullptr);
    }
    /// The atom's bytes, or an empty vector when it is missing.
    Bytes Atom(uint32_t type) const { return AtomOf(mC, type); }
    /// The whole handle.
    Bytes Image() const
    {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(*mC);
        return Bytes(p, p + GetHandleSize(mC));
    }
    static Bytes AtomOf(QTAtomContainer c, uint32_t type)
    {
        const QTAtom a = QTFindChildByID(c, kParentAtomIsContainer, QTAtomType(type), 1, nullptr);
        SInt32 size = 0;
        Ptr data = nullptr;
        if (!a || QTGetAtomDataPtr(c, a, &size, &data) != noErr || !data)
            return {};
        return Bytes(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + size);
    }

private:
    QTAtomContainer mC = nullptr;
};

inline uint32_t LE32(const Bytes& b, size_t at)
{
    return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 |
           uint32_t(b.at(at + 3)) << 24;
}
inline uint32_t BE32(const Bytes& b, size_t at)
{
    return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 |
           uint32_t(b.at(at + 3));
}
inline float LEFloat(const Bytes& b, size_t at)
{
    const uint32_t bits = LE32(b, at);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
inline void PutLE32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.at(at + i) = uint8_t(v >> (8 * i));
}
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

/// An XML property list dictionary with the given body, padded with a comment to at least 100 bytes.
inline Bytes PlistXML(const std::string& body, bool pad = true)
{
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<plist version=\"1.0\">\n<dict>\n" +
                    body + "</dict>\n</plist>\n";
    if (pad && s.size() < 100)
        s += std::string(100 - s.size(), ' ');
    return Text(s);
}

/// A block of bytes that are all the fill value (so that untouched ones are visible).
inline Bytes Filled(size_t n, uint8_t fill) { return Bytes(n, fill); }

inline AVSourceInfo Source(int width, int height, double frameRate, int sampleRate, double displayRatio = 0,
                           double pixelRatio = 1.0, int channels = 2)
{
    AVSourceInfo s;
    std::memset(&s, 0, sizeof s);
    s.width = width;
    s.height = height;
    s.pixelRatio = pixelRatio;
    s.frameRate = frameRate;
    s.channelCount = int16_t(channels);
    s.sampleRate = sampleRate;
    s.displayRatio = displayRatio;
    return s;
}

}   // namespace divxtest
