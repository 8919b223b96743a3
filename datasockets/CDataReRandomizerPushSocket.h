#pragma once
// A push socket that keeps the running position itself, so that the inner socket is always written at an
// explicit position even when the caller writes at the current one.

#include "datasockets/CDataSocket.h"

#include "foundation/CCountedObject.h"

#include <cstdint>

class CDataReRandomizerPushSocket : public CDataPushSocket {
public:
    /// Tracking starts at initialPosition; every explicit position replaces it.
    explicit CDataReRandomizerPushSocket(CDataPushSocket& inner, int64_t initialPosition = 0);
    ~CDataReRandomizerPushSocket() override = default;

    void WriteWithSideband(const void* data, int64_t frames, int64_t position,
                           const CSidebandList& sideband) override;
    void Flush(bool flag) override { mInner->Flush(flag); }

    int64_t GetTrackedPosition() const { return mTrackedPosition; }

private:
    CCountedPtr<CDataPushSocket> mInner;
    int64_t mTrackedPosition;
};
