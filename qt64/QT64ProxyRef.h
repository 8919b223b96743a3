#pragma once
// How the movie interface names the proxies of client objects: type 14, 8 bytes, the proxy's address in
// the low 32 bits (the high word is ignored). 0 is none; any other value must name a live proxy of the
// class, so that a client cannot hand an exporter an address to call through.

#include "rpc/MxMethod.h"
#include "rpc/MxPeer.h"

#include <cstdint>

/// The proxy a reference names: null for 0, a protocol error for a value that names no live proxy.
template <class P> P* QT64ResolveProxy(uint64_t reference)
{
    const uint32_t word = uint32_t(reference);
    if (word == 0)
        return nullptr;
    return MxPeer<P>::Resolve(word);
}

/// The live proxy at an address (a reference constant QuickTime hands back), or null.
template <class P> P* QT64FindLiveProxy(const void* address)
{
    if (!address)
        return nullptr;
    return static_cast<P*>(TLiveObjectRegistry<MxPeer<P>>::Find(uint64_t(uintptr_t(address))));
}

/// The type-14 form of a proxy pointer.
template <class P> struct QT64ProxyWire {
    using Local = P*;
    static P* Read(const uint8_t* element)
    {
        uint64_t value = 0;
        MxReadTypedValue(element, 14, &value, sizeof value);
        return QT64ResolveProxy<P>(value);
    }
    static void Write(MxElement& container, P* const& proxy)
    {
        const uint64_t value = proxy ? uint64_t(uint32_t(proxy->PeerID())) : 0;
        container.Append(MxMakeTyped(14, &value, sizeof value));
    }
};

/// Targets of the kind-3 keys resolve among the class's live proxies.
template <class P> struct QT64ProxyTarget {
    static P* Find(uint64_t id) { return MxPeer<P>::Resolve(uint32_t(id)); }
};
