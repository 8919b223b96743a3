#pragma once
// The movie-atom writer's base: a tree of atom objects that serialises itself, big-endian, through one
// write cursor. GetSize is the exact number of bytes Write appends; a size of 0 writes nothing.

#include <ByteOrder.h>
#include <MacTypes.h>

#include <cstdint>
#include <cstring>

/// Where the next byte of a serialised tree goes.
struct TQTAtomCursor {
    UInt8* base;
    SInt32 capacity;   // what the buffer was sized for; not consulted while writing
    SInt32 position;
};

class CQTAtom {
public:
    explicit CQTAtom(CQTAtom* parent) : parent(parent) {}
    virtual ~CQTAtom() = default;
    CQTAtom(const CQTAtom&) = delete;
    CQTAtom& operator=(const CQTAtom&) = delete;

    /// Records the cursor position; subclasses do nothing here.
    virtual void Prepare(TQTAtomCursor* cursor);
    /// Records the position, writes the atom at it and advances the cursor by GetSize().
    virtual void Write(TQTAtomCursor* cursor);
    /// Total size including the 8-byte header and every child.
    virtual UInt32 GetSize();

    CQTAtom* parent;   // not owned; null for the movie atom
    SInt32 position = 0;
};

namespace qtatoms {

constexpr OSStatus kParamErr = -50;
constexpr OSStatus kMemFullErr = -108;

/// Appends bytes at the cursor.
inline void Emit(TQTAtomCursor* c, const void* bytes, size_t n)
{
    std::memcpy(c->base + c->position, bytes, n);
    c->position += SInt32(n);
}
inline void Emit32(TQTAtomCursor* c, UInt32 v)
{
    StoreBE32(c->base + c->position, v);
    c->position += 4;
}
inline void Emit16(TQTAtomCursor* c, UInt32 v)
{
    StoreBE16(c->base + c->position, v);
    c->position += 2;
}

/// The 8-byte atom header.
inline void EmitHeader(TQTAtomCursor* c, UInt32 size, OSType type)
{
    Emit32(c, size);
    Emit32(c, type);
}

/// Local time in seconds since 1904, low 32 bits, as the header atoms stamp it.
UInt32 LocalTime1904();

/// The 36-byte identity matrix, big-endian.
void EmitIdentityMatrix(TQTAtomCursor* c);

}   // namespace qtatoms
