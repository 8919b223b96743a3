#pragma once
// A frame stream held in memory that can be written and read back at any position, like a file that grows
// wherever it is touched. Frames live in equal blocks, so growing never moves frames already stored.

#include "datasockets/CDataBuffer.h"
#include "datasockets/CDataSocket.h"

#include "foundation/CCountedObject.h"

#include <cstdint>
#include <memory>

/// Both a pull and a push socket with independent read and write positions. Reads beyond the stored frames
/// grow the store and deliver zeros.
class CDataMemoryStoreSocket : public CDataPullSocket, public CDataPushSocket {
public:
    /// Block frames below 1 are -50: such a store could never grow.
    CDataMemoryStoreSocket(int32_t frameSize, int64_t blockFrames);
    ~CDataMemoryStoreSocket() override;

    /// Adds zeroed blocks until the capacity is at least frames; returns the capacity.
    int64_t EnsureCapacity(int64_t frames);

    /// An explicit negative position, or one whose end overflows, is -50.
    int64_t ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband) override;
    /// The capacity.
    int64_t GetLength() override { return mCapacity; }
    void WriteWithSideband(const void* data, int64_t frames, int64_t position,
                           const CSidebandList& sideband) override;
    void Flush(bool) override {}

    using CDataPullSocket::Read;
    using CDataPushSocket::Write;

    int32_t GetFrameSize() const { return CDataPullSocket::GetFrameSize(); }
    int32_t GetBlockCount() const { return mBlocksInUse; }
    int32_t GetBlockArraySize() const { return mArraySize; }
    int64_t GetReadPosition() const { return mReadPosition; }
    int64_t GetWritePosition() const { return mWritePosition; }

private:
    int64_t CheckedEnd(int64_t position, int64_t frames) const;

    int64_t mReadPosition = 0;
    int64_t mWritePosition = 0;
    int64_t mBlockFrames;
    int64_t mCapacity = 0;
    std::unique_ptr<CCountedPtr<CDataBuffer>[]> mBlocks;
    int32_t mBlockFrameSize;
    int32_t mBlocksInUse = 0;
    int32_t mArraySize = 0;
};
