#pragma once
// The proxy of the client's DivX export callback object: a peer object of this process bound to the
// client object it was made from ('OjSp'). The DivX exporter override asks it, before it builds its
// placeholder movie, for the frame size, total duration, sound rate and channels, frame rate and pixel
// format; each method calls the client object over the link and returns its answer, and every failure
// (binding, transport, error or exception reply, a malformed answer) reaches the caller as an exception.

#include "qtutils64/UQTUtils64Records.h"

#include "qt64/QT64Types.h"

#include "rpc/MxMethod.h"
#include "rpc/MxPeer.h"

#include <LowArena.h>

#include <cstdint>

class CDivXExportOverrideCallback : public MxPeer<CDivXExportOverrideCallback>, public CLowArenaObject {
public:
    CDivXExportOverrideCallback() = default;

    // Calls of the client object; an unbound proxy throws "unresolvable stub" and sends nothing.
    int GetDstWidth();
    int GetDstHeight();
    /// The answer must be 'qTiR' of exactly 16 bytes.
    QT64TimeRecord GetTotalDuration(bool wholeMovie);
    int GetSoundSampleRate();
    int GetSoundChannelCount();
    /// 16.16 fixed point.
    QT64Fixed GetImageFrameRate();
    bool GetYUVToRGBScaling();

    /// The live proxy a 32-bit word names (its address, as the class entry answered it), or null.
    static CDivXExportOverrideCallback* FindLive(uint32_t word);
    /// The class entry: a new proxy, bound when the reference names an object (id not 0) of a module (not
    /// all zero); its reference is its address, in the low 32 bits.
    static MxObjectRef New(const MxObjectSpec& client);
    /// The class entry, the peer operations, and per method the client's key and the local one. Once per
    /// process; true.
    static bool Register();
};

/// Targets of the kind-3 keys resolve among the live proxies.
template <> struct MxTarget<CDivXExportOverrideCallback> {
    static CDivXExportOverrideCallback* Find(uint64_t id) { return MxPeer<CDivXExportOverrideCallback>::Resolve(id); }
};
