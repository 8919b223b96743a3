#pragma once
// A pull socket in front of another that reports a fixed length instead of the inner socket's own.

#include "datasockets/CDataSocket.h"

#include "foundation/CCountedObject.h"

#include <cstdint>

/// Reads pass through unchanged (the forced length does not limit them); the frame size is the inner one's.
class CDataForcedFrameCountSocket : public CDataPullSocket {
public:
    CDataForcedFrameCountSocket(CDataPullSocket& inner, int64_t forcedLength);
    ~CDataForcedFrameCountSocket() override = default;

    int64_t ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband) override
    {
        return mInner->ReadWithSideband(buffer, frames, position, sideband);
    }
    int64_t GetLength() override { return mForcedLength; }

private:
    CCountedPtr<CDataPullSocket> mInner;
    int64_t mForcedLength;
};
