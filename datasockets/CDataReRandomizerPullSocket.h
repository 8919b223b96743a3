#pragma once
// A pull socket that keeps the running position itself, so that the inner socket is always read at an
// explicit position even when the caller reads at the current one.

#include "datasockets/CDataSocket.h"

#include "foundation/CCountedObject.h"

#include <cstdint>

class CDataReRandomizerPullSocket : public CDataPullSocket {
public:
    /// Tracking starts at initialPosition; every explicit position replaces it.
    explicit CDataReRandomizerPullSocket(CDataPullSocket& inner, int64_t initialPosition = 0);
    ~CDataReRandomizerPullSocket() override = default;

    int64_t ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband) override;
    int64_t GetLength() override { return mInner->GetLength(); }

    int64_t GetTrackedPosition() const { return mTrackedPosition; }

private:
    CCountedPtr<CDataPullSocket> mInner;
    int64_t mTrackedPosition;
};
