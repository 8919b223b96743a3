#pragma once
// A pull socket that copies everything read through it into a push socket as a side stream.

#include "datasockets/CDataSocket.h"

#include "foundation/CCountedObject.h"

#include <cstdint>

/// The dump receives each delivery at the read's own position (explicit or kPositionCurrent) with its list.
/// A dump write that throws makes the read throw, although the frames were read.
class CDataDumperSocket : public CDataPullSocket {
public:
    CDataDumperSocket(CDataPullSocket& inner, CDataPushSocket& dump);
    ~CDataDumperSocket() override = default;

    int64_t ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband) override;
    int64_t GetLength() override { return mInner->GetLength(); }

private:
    CCountedPtr<CDataPullSocket> mInner;
    CCountedPtr<CDataPushSocket> mDump;
};
