#pragma once
// A pull socket that serves any frame range from an inner socket that must be read in whole blocks at
// block-aligned positions, through a one-block cache.

#include "datasockets/CDataSocket.h"
#include "datasockets/CSidebandList.h"

#include "foundation/CCountedObject.h"

#include <cstdint>
#include <memory>

/// Starts with an empty cache at position 0. Aligned runs in the middle of a request go straight into the
/// caller's buffer; only the partial blocks at either end are copied.
class CBlockAlignmentSocket : public CDataPullSocket {
public:
    /// A block size below 1 is -50.
    CBlockAlignmentSocket(CDataPullSocket& inner, int64_t blockSize);
    ~CBlockAlignmentSocket() override;

    /// An explicit negative position is -50.
    int64_t ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband) override;
    int64_t GetLength() override { return mInner->GetLength(); }

    int64_t GetCurrentPosition() const { return mCurrentPosition; }

private:
    CCountedPtr<CDataPullSocket> mInner;
    std::unique_ptr<uint8_t[]> mBlock;
    int64_t mBlockSize;
    int64_t mCachedStart = 0;
    int64_t mCachedEnd = 0;
    int64_t mCurrentPosition = 0;
    CSidebandList mCachedSideband;
};
