#pragma once
// What every adapter of the utility interface shares: the atom buffer's capacity rule, strings as
// Pascal strings, widened statuses and the track set over the interface's references.
//
// Zero-fill: every byte that the capacity rule or the size-used form adds, and every byte of a grown out
// record or block that nothing wrote, is zero before it goes back to the client; heap contents never do.

#include "qtutils64/forms/UQTUtils64Forms.h"

#include "qt64/QT64Types.h"

#include "rpc/MxMethod.h"

#include "foundation/TCFString.h"

#include <MacTypes.h>

#include <cstdint>
#include <functional>
#include <set>

using QT64OSStatus = int32_t;

namespace UQTUtils64 {

/// Grows a shorter atom to the capacity, its bytes kept and the added ones zero; a longer atom is kept.
/// An absent atom becomes 'qRwd'. The payload address, or null when the capacity and the atom are both
/// empty. A negative capacity is the protocol error.
uint8_t* PrepareAtomBuffer(MxAtom& atom, int capacity);
/// The size-used form: the atom's length becomes what the implementation used, grown with zeros when
/// that is more than it holds (a negative size counts as 0).
void SetAtomSizeUsed(MxAtom& atom, int used);

/// (bytes, count) of an atom reference; (null, 0) when it holds none.
inline const uint8_t* AtomBytes(const MxAtomRef& atom) { return atom.Bytes(); }
inline int AtomCount(const MxAtomRef& atom) { return int(atom.Length()); }

/// A Pascal string of at most 255 bytes in the buffer, or null for the empty string.
StringPtr PascalStringOrNull(const TCFString& text, Str255 buffer);

/// An OSErr widened by its sign.
inline QT64OSStatus StatusOf(OSErr error) { return QT64OSStatus(error); }

}   // namespace UQTUtils64

/// Tracks order as their words, unsigned, as the set travels.
template <> struct std::less<QT64Track> {
    bool operator()(QT64Track a, QT64Track b) const { return a.Word() < b.Word(); }
};

/// The server's track set: the forms' set of reference values, converted.
template <> struct MxWire<std::set<QT64Track>> {
    using Local = std::set<QT64Track>;
    static Local Read(const uint8_t* element);
    static void Write(MxElement& container, const Local& value);
};
