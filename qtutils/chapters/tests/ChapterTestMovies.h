#pragma once
// Small movie files for the chapter tests, built field by field: a header atom per call, the rest
// assembled from parts.

#include <ByteOrder.h>
#include <MacTypes.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace chapters_test {

// A fresh private folder from the mkdtemp pattern ("" when none could be made), removed with everything in
// it when the test program ends, so that a test that stops early leaves nothing behind either.
inline std::string MakeTempFolder(const char* pattern)
{
    struct Folders {
        std::mutex mutex;
        std::vector<std::string> made;
        ~Folders()
        {
            for (const std::string& folder : made) {
                std::error_code ignored;
                std::filesystem::remove_all(folder, ignored);
            }
        }
    };
    static Folders sFolders;
    std::string folder = pattern;
    if (!mkdtemp(folder.data()))
        return "";
    std::lock_guard lock(sFolders.mutex);
    sFolders.made.push_back(folder);
    return folder;
}

using Bytes = std::vector<UInt8>;

inline Bytes U16(UInt16 v) { return {UInt8(v >> 8), UInt8(v)}; }
inline Bytes U32(UInt32 v) { return {UInt8(v >> 24), UInt8(v >> 16), UInt8(v >> 8), UInt8(v)}; }
inline Bytes U64(UInt64 v)
{
    Bytes b = U32(UInt32(v >> 32));
    const Bytes low = U32(UInt32(v));
    b.insert(b.end(), low.begin(), low.end());
    return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}
inline Bytes Atom(OSType type, std::initializer_list<Bytes> parts = {})
{
    const Bytes payload = Cat(parts);
    return Cat({U32(UInt32(payload.size() + 8)), U32(type), payload});
}
inline Bytes Zeros(size_t n) { return Bytes(n, 0); }
inline Bytes Text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

/// 'mvhd' version 0 (108 bytes): time scale, duration, next track ID.
inline Bytes Mvhd(UInt32 scale, UInt32 duration, UInt32 nextID)
{
    return Atom(FourCC("mvhd"),
                {U32(0), U32(0), U32(0), U32(scale), U32(duration), U32(0x10000), U16(0x100), Zeros(10), U32(0x10000),
                 Zeros(12), U32(0x10000), Zeros(12), U32(0x40000000), Zeros(24), U32(nextID)});
}
/// 'tkhd' version 0 (92 bytes).
inline Bytes Tkhd(UInt32 id, UInt32 duration, UInt32 width, UInt32 height, UInt32 flags = 0xF)
{
    return Atom(FourCC("tkhd"),
                {U32(flags), U32(0), U32(0), U32(id), U32(0), U32(duration), Zeros(8), U32(0), U32(0), U32(0x10000),
                 Zeros(12), U32(0x10000), Zeros(12), U32(0x40000000), U32(width << 16), U32(height << 16)});
}
inline Bytes Mdhd(UInt32 scale, UInt32 duration)
{
    return Atom(FourCC("mdhd"), {U32(0), U32(0), U32(0), U32(scale), U32(duration), U16(0), U16(0)});
}
inline Bytes Hdlr(OSType subtype)
{
    return Atom(FourCC("hdlr"), {U32(0), U32(FourCC("mhlr")), U32(subtype), Zeros(12), {0}});
}
inline Bytes FullTable(OSType type, std::initializer_list<std::pair<UInt32, UInt32>> entries)
{
    Bytes out = Cat({U32(0), U32(UInt32(entries.size()))});
    for (const auto& [a, b] : entries)
        out = Cat({out, U32(a), U32(b)});
    return Atom(type, {out});
}
/// 'stbl' of n samples of `size` bytes, one per chunk at the offsets, each lasting `delta`.
inline Bytes Stbl(OSType format, const Bytes& entryBody, const std::vector<UInt32>& offsets, UInt32 size, UInt32 delta)
{
    Bytes entry = Cat({U32(UInt32(16 + entryBody.size())), U32(format), Zeros(6), U16(1), entryBody});
    Bytes stco = Cat({U32(0), U32(UInt32(offsets.size()))});
    for (UInt32 o : offsets)
        stco = Cat({stco, U32(o)});
    return Atom(FourCC("stbl"),
                {Atom(FourCC("stsd"), {U32(0), U32(1), entry}),
                 FullTable(FourCC("stts"), {{UInt32(offsets.size()), delta}}),
                 Atom(FourCC("stsc"), {U32(0), U32(1), U32(1), U32(1), U32(1)}),
                 Atom(FourCC("stsz"), {U32(0), U32(size), U32(UInt32(offsets.size()))}), Atom(FourCC("stco"), {stco})});
}
/// A video sample entry body (70 bytes after the 16-byte header) of the given size.
inline Bytes VideoEntryBody(UInt16 width, UInt16 height)
{
    return Cat({Zeros(16), U16(width), U16(height), U32(0x480000), U32(0x480000), U32(0), U16(1), Zeros(32), U16(24),
                U16(0xFFFF)});
}
/// A data reference to the file that holds the movie.
inline Bytes Dinf()
{
    return Atom(FourCC("dinf"), {Atom(FourCC("dref"), {U32(0), U32(1), U32(12), U32(FourCC("alis")), U32(1)})});
}
inline Bytes Trak(std::initializer_list<Bytes> parts) { return Atom(FourCC("trak"), parts); }
inline Bytes VideoTrak(UInt32 id, const std::vector<UInt32>& offsets, UInt32 size)
{
    return Trak(
        {Tkhd(id, 600, 320, 240),
         Atom(FourCC("mdia"),
              {Mdhd(2500, 100 * UInt32(offsets.size())), Hdlr(FourCC("vide")),
               Atom(FourCC("minf"), {Dinf(), Stbl(FourCC("avc1"), VideoEntryBody(320, 240), offsets, size, 100)})})});
}

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}   // namespace chapters_test
