#pragma once
// The data reference of the pattern data handler ('PATN'): 16 bytes, all big-endian: the characters
// "PATN", the 32-bit pattern that the handler repeats as its data, and the 64-bit size of that data.

#include <MacTypes.h>

#include <cstdint>

struct PatternDataRef {
    static constexpr OSType kType = FourCC("PATN");   // also the data-reference type
    static constexpr Size kSize = 16;

    UInt32 pattern = 0;
    SInt64 size = 0;

    bool operator==(const PatternDataRef&) const = default;

    /// Writes the 16 bytes.
    void Write(UInt8* out) const;
    /// Reads a reference: false unless the bytes are exactly 16 and begin with "PATN".
    static bool Read(const UInt8* bytes, Size length, PatternDataRef* out);

    /// A new cleared handle holding the reference, owned by the caller; null when it cannot be made.
    Handle NewHandle() const;
    /// Reads the reference a handle holds: false for a null handle or contents, or a record that Read refuses.
    static bool FromHandle(Handle h, PatternDataRef* out);
};
