#pragma once
// A push socket that takes frames of one size and writes them to an inner socket of another.

#include "datasockets/CDataSocket.h"

#include "foundation/CCountedObject.h"

#include <cstdint>

/// Its own frame size is the outer size; counts and positions must be whole inner frames (-50).
class CFrameSizeChangerPushSocket : public CDataPushSocket {
public:
    /// Frame sizes (outer or inner) below 1 are -50.
    CFrameSizeChangerPushSocket(CDataPushSocket& inner, int32_t outerFrameSize);
    ~CFrameSizeChangerPushSocket() override = default;

    void WriteWithSideband(const void* data, int64_t frames, int64_t position,
                           const CSidebandList& sideband) override;
    void Flush(bool flag) override { mInner->Flush(flag); }

private:
    CCountedPtr<CDataPushSocket> mInner;
};
