#pragma once
// The raw-pointer argument of the media interfaces ("void *" in a signature): the element as it came, turned
// into a local address only for the byte count the method is about to use, so that a peer's pointer never
// reaches past the chunk or region it names.

#include "sharedpool/CSharedRawPointer.h"

#include "rpc/MxMethod.h"

#include <cstdint>

class CRawPointerArg {
public:
    CRawPointerArg() = default;
    /// The argument element, or null when the request had none.
    explicit CRawPointerArg(const uint8_t* element) : mElement(element) {}

    /// The local address of count bytes: null for no element, the null form and any other tag; 'ShRP'
    /// through CSharedRawPointer::PeerAddress(count); 'vmAd' only when offset + count lie inside its
    /// region. Anything else, a malformed 'ShRP' or 'vmAd' included, throws "MxError".
    void* Resolve(uint64_t count) const;
    /// True when the argument names no memory at all (no element, the null form, another tag).
    bool IsNull() const;
    const uint8_t* Element() const { return mElement; }

private:
    const uint8_t* mElement = nullptr;
};

/// Read: the request's own element, resolved later by the adapter. Write: the element, or the null form
/// when there is none, so that the arguments after it keep their places.
template <> struct MxWire<CRawPointerArg> {
    using Local = CRawPointerArg;
    static CRawPointerArg Read(const uint8_t* element) { return CRawPointerArg(element); }
    static void Write(MxElement& container, const CRawPointerArg& value);
};

/// A "char *" result: MarshalRawPointer of the address; read back by UnmarshalRawPointer.
template <> struct MxWire<char*> {
    using Local = char*;
    static char* Read(const uint8_t* element) { return static_cast<char*>(UnmarshalRawPointer(element)); }
    static void Write(MxElement& container, char* const& value) { container.Append(MarshalRawPointer(value)); }
};
