#pragma once
// Small movie files for the patch and metadata tests: track headers, sample descriptions, tracks, movie
// atoms padded to a usable size, and files written to and read from a private folder.

#include "qtutils/moviefile/tests/MovieAtomBytes.h"

#include <ByteOrder.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace moviefile_test {

inline Bytes Tkhd(UInt32 width, UInt32 height)
{
    return Atom(FourCC("tkhd"), {Bytes(76, 0), U32(width << 16), U32(height << 16)});
}

inline Bytes U16(UInt16 v) { return {UInt8(v >> 8), UInt8(v)}; }

/// A video sample description: 86 bytes of fields, then the extensions.
inline Bytes VideoDescription(OSType format, UInt16 width, UInt16 height, const Bytes& extensions = {},
                              UInt16 version = 1, UInt16 revision = 1)
{
    Bytes fields =
        Cat({Bytes(6, 0), U16(1), U16(version), U16(revision), U32(FourCC("appl")), U32(0), U32(0), U16(width),
             U16(height), U32(0x00480000), U32(0x00480000), U32(0), U16(1), Bytes(32, 0), U16(24), U16(0xFFFF)});
    return Atom(format, {fields, extensions});
}

inline Bytes SoundDescription(OSType format, const Bytes& extensions = {})
{
    return Atom(format, {Bytes(6, 0), U16(1), U16(0), U16(0), U32(0), U16(2), U16(16), U16(0), U16(0),
                         U32(48000u << 16), extensions});
}

inline Bytes VideoTrack(const Bytes& tkhd, OSType handler, std::initializer_list<Bytes> descriptions,
                        std::initializer_list<Bytes> stblRest = {})
{
    Bytes entries = Cat(descriptions);
    Bytes stsd = Atom(FourCC("stsd"), {U32(0), U32(UInt32(descriptions.size())), entries});
    Bytes hdlr = Atom(FourCC("hdlr"), {U32(0), U32(FourCC("mhlr")), U32(handler), U32(0), U32(0), U32(0)});
    return Atom(
        FourCC("trak"),
        {tkhd, Atom(FourCC("mdia"), {hdlr, Atom(FourCC("minf"), {Atom(FourCC("stbl"), {stsd, Cat(stblRest)})})})});
}

/// 'moov' {'mvhd' 108, children, 'free' padding to at least 256 bytes}.
inline Bytes Moov(std::initializer_list<Bytes> children, size_t atLeast = 256)
{
    Bytes body = Cat({Atom(FourCC("mvhd"), {Bytes(100, 0)}), Cat(children)});
    if (body.size() + 8 < atLeast)
        body = Cat({body, Atom(FourCC("free"), {Bytes(atLeast - body.size() - 16, 0)})});
    return Cat({U32(UInt32(body.size() + 8)), U32(FourCC("moov")), body});
}

inline Bytes FtypOf(size_t size)
{
    return Atom(FourCC("ftyp"), {U32(FourCC("qt  ")), U32(0x200), Bytes(size - 16, 0)});
}

inline Bytes MdatOf(size_t size, UInt8 fill = 0x5A) { return Atom(FourCC("mdat"), {Bytes(size - 8, fill)}); }

inline Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

/// A private folder removed with the object.
class TempFolder {
public:
    TempFolder()
    {
        char pattern[] = "/tmp/moviefile-patch-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            mPath = pattern;
    }
    ~TempFolder()
    {
        if (!mPath.empty())
            std::system(("rm -rf '" + mPath + "'").c_str());
    }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }
    bool Ok() const { return !mPath.empty(); }

private:
    std::string mPath;
};

/// The position of the first occurrence of a four-character type in the bytes, or npos.
inline size_t FindType(const Bytes& bytes, OSType type, size_t from = 0)
{
    for (size_t i = from; i + 4 <= bytes.size(); ++i)
        if (LoadBE32(bytes.data() + i) == type)
            return i - 4;
    return std::string::npos;
}

}   // namespace moviefile_test
