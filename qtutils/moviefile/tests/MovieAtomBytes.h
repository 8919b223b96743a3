/*
 * Builds the byte vectors that the movie tests write to disk and compare against. Parts are laid
 * end to end and the size in front of an atom is computed from its finished payload, so nested
 * atoms must be built from the inside out.
 */
#pragma once
// Big-endian atom bytes for tests: atoms built from parts, fields read back.

#include <ByteOrder.h>
#include <MacTypes.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace moviefile_test {

using Bytes = std::vector<UInt8>;

inline Bytes U32(UInt32 v) { return {UInt8(v >> 24), UInt8(v >> 16), UInt8(v >> 8), UInt8(v)}; }
inline Bytes U64(UInt64 v)
{
    Bytes b = U32(UInt32(v >> 32));
    Bytes low = U32(UInt32(v));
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

/// {8 + payload, type, payload}
inline Bytes Atom(OSType type, std::initializer_list<Bytes> parts = {})
{
    Bytes payload = Cat(parts);
    return Cat({U32(UInt32(payload.size() + 8)), U32(type), payload});
}

/// A chunk-offset table: 'stco' with 32-bit entries or 'co64' with 64-bit ones.
inline Bytes ChunkTable(OSType type, const std::vector<UInt64>& entries)
{
    // Version and count bring the atom to 16 bytes before the first entry: two entries make 24
    // bytes as 'stco' and 32 as 'co64'. In 'stco' an offset beyond 32 bits loses its upper half.
    Bytes payload = Cat({U32(0), U32(UInt32(entries.size()))});
    for (UInt64 e : entries) {
        Bytes b = type == FourCC("co64") ? U64(e) : U32(UInt32(e));
        payload.insert(payload.end(), b.begin(), b.end());
    }
    return Cat({U32(UInt32(payload.size() + 8)), U32(type), payload});
}

inline Bytes Track(std::initializer_list<Bytes> stblChildren, OSType handler = FourCC("vide"))
{
    // The 8 is a placeholder. Once the children are appended, the first four bytes are overwritten
    // with the full size, 48 for one 40-byte child.
    Bytes stbl = Cat({U32(8), U32(FourCC("stbl"))});
    for (const Bytes& c : stblChildren)
        stbl.insert(stbl.end(), c.begin(), c.end());
    const Bytes size = U32(UInt32(stbl.size()));
    std::copy(size.begin(), size.end(), stbl.begin());
    Bytes hdlr = Atom(FourCC("hdlr"), {U32(0), U32(FourCC("mhlr")), U32(handler), U32(0), U32(0), U32(0)});
    return Atom(FourCC("trak"),
                {Atom(FourCC("tkhd"), {Bytes(84, 0)}), Atom(FourCC("mdia"), {hdlr, Atom(FourCC("minf"), {stbl})})});
}

}   // namespace moviefile_test
