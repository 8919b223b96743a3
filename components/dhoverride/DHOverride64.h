#pragma once
// The override object a 64-bit client makes in this process: its three callbacks are methods of the
// client's peer object, reached over the link while the override writes. Static methods tie an alias to
// such an object, read the tie back and hand out the override component.

#include "components/dhoverride/DHOverride.h"
#include "components/dhoverride/forms/AVFileChunkInfoWire.h"

#include "qt64/QT64ProxyRef.h"
#include "qt64/QT64Types.h"

#include "rpc/MxPeer.h"

#include <cstdint>

class DHOverride64 : public MxPeer<DHOverride64>, public DHOverride {
public:
    /// The remote destructor takes a target of 0 as nothing to do.
    static constexpr bool kDestroyNullIsNothing = true;

    DHOverride64() = default;
    ~DHOverride64() noexcept(false) override = default;

    /// Copies the written bytes into a block of this thread that a peer can map, and tells the client.
    void WriteCallback(char* data, int32_t length, int64_t position) override;
    /// Fetches the client's information into chunkInfo.
    AVFileChunkInfo* GetFileChunkInfo() override;
    int64_t GetHeaderSize() override { return DHGetHeaderSize64(); }

    // Calls of the client object; an unbound object throws "unresolvable stub" and sends nothing.
    void DHWriteCallback64(char* data, int length, int64_t position);
    AVFileChunkInfo DHGetFileChunkInfo64();
    int64_t DHGetHeaderSize64();

    /// What the client answered last; disabled and empty before the first fetch.
    AVFileChunkInfo chunkInfo;

    /// The peer operations, the declared client keys and the methods; once per process.
    static bool RegisterMethods();
};

template <> struct MxWire<DHOverride64*> : QT64ProxyWire<DHOverride64> {
};
template <> struct MxTarget<DHOverride64> : QT64ProxyTarget<DHOverride64> {
};
template <> struct MxClassNameOf<DHOverride64> {
    static const char* Get() { return "DHOverride64"; }
};

namespace DHOverride64Methods {
/// The constructor: a new object, bound when the reference names an object of a module.
MxObjectRef New(const MxObjectSpec& client);
void SetAliasOverride(QT64Handle alias, DHOverride64* object);
DHOverride64* GetAliasOverride(QT64Handle alias);
QT64Component GetDataHandler();
}   // namespace DHOverride64Methods

/// Registers the class's rows (at static initialisation of this library); true.
bool RegisterDHOverride64Methods();
