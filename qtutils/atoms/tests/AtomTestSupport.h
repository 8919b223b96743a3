#pragma once
// Byte builders and readers for the writer's tests: the expected atoms are assembled field by field,
// big-endian, and compared with what the writer serialised.

#include "qtutils/atoms/CQTAtom.h"

#include <ByteOrder.h>
#include <CarbonCore/MacMemory.h>
#include <MacTypes.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace atoms_test {

using Bytes = std::vector<UInt8>;

inline Bytes U16(UInt32 v) { return {UInt8(v >> 8), UInt8(v)}; }
inline Bytes U32(UInt32 v) { return {UInt8(v >> 24), UInt8(v >> 16), UInt8(v >> 8), UInt8(v)}; }
inline Bytes U64(UInt64 v)
{
    Bytes b = U32(UInt32(v >> 32));
    for (UInt8 x : U32(UInt32(v)))
        b.push_back(x);
    return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}
inline Bytes Atom(const char (&type)[5], std::initializer_list<Bytes> parts = {})
{
    const Bytes payload = Cat(parts);
    return Cat({U32(UInt32(payload.size() + 8)), U32(FourCC(type)), payload});
}
inline Bytes Zeros(size_t n) { return Bytes(n, 0); }
inline Bytes Matrix()
{
    return Cat({U32(0x10000), U32(0), U32(0), U32(0), U32(0x10000), U32(0), U32(0), U32(0), U32(0x40000000)});
}
inline Bytes Pascal(const std::string& s)
{
    Bytes b{UInt8(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

/// What an atom's Write appends, checked against its GetSize and the cursor's advance.
inline Bytes Serialise(CQTAtom& atom)
{
    const UInt32 size = atom.GetSize();
    Bytes out(size + 64, 0xEE);
    TQTAtomCursor cursor{out.data() + 16, SInt32(size), 0};
    atom.Write(&cursor);
    if (cursor.position != SInt32(size))
        return Bytes{0xBA, 0xD0};   // the serialisation contract was broken
    for (size_t i = 0; i < 16; ++i)
        if (out[i] != 0xEE || out[16 + size + i] != 0xEE)
            return Bytes{0xBA, 0xD1};   // bytes written outside the atom
    return Bytes(out.begin() + 16, out.begin() + 16 + size);
}

/// A native-order handle of the given bytes.
inline Handle MakeHandle(const Bytes& bytes)
{
    Handle h = NewHandle(Size(bytes.size()));
    if (h && !bytes.empty())
        std::memcpy(*h, bytes.data(), bytes.size());
    return h;
}

/// Native-order field writers for descriptions made in the test.
template <class T> inline void PutNative(Bytes& b, size_t offset, T v) { std::memcpy(b.data() + offset, &v, sizeof v); }

}   // namespace atoms_test
