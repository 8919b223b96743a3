#pragma once
// A push socket that reverses the byte order of every frame on its way to the inner socket, through a
// scratch buffer allocated once, so that the caller's data stays untouched.

#include "datasockets/CDataSocket.h"

#include "foundation/CCountedObject.h"

#include <cstdint>
#include <memory>

/// The frame size is the inner socket's. Writes go on in chunks of at most the chunk capacity.
class CEndianSwapperPushSocket : public CDataPushSocket {
public:
    /// A chunk capacity below 1 is -50.
    CEndianSwapperPushSocket(CDataPushSocket& inner, int64_t chunkCapacity);
    ~CEndianSwapperPushSocket() override = default;

    void WriteWithSideband(const void* data, int64_t frames, int64_t position,
                           const CSidebandList& sideband) override;
    void Flush(bool flag) override { mInner->Flush(flag); }

private:
    CCountedPtr<CDataPushSocket> mInner;
    int64_t mChunkCapacity;
    std::unique_ptr<uint8_t[]> mScratch;
};
