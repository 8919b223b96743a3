#pragma once
// A fixed-size block of frames that is both a pull and a push socket: the unit that queues carry between
// threads, the block of the memory store and the window of the windowed cache.

#include "datasockets/CDataSocket.h"
#include "datasockets/CSidebandList.h"
#include "datasockets/TFrameArray.h"

#include <cstdint>

/// Content = storage frames [head, capacity - tail); position 0 is the content's first frame. The sideband
/// list counts from the content's first frame too.
class CDataBuffer : public CDataPullSocket, public CDataPushSocket {
public:
    /// Reads frames (kPositionCurrent: the source's length, -50 when that is unknown) from the source at
    /// position. Frames the source does not deliver read as zeros; the length stays the frames asked.
    CDataBuffer(CDataPullSocket& source, int64_t frames, int64_t position);
    /// Same frame sizes, margins and content; position 0 and no sideband entries.
    CDataBuffer(const CDataBuffer& other);
    /// Capacity frames + head + tail. With data the frames are copied behind zeroed margins; without, the
    /// storage is zeroed unless noClear. The list is copied. Negative sizes are -50.
    CDataBuffer(int32_t frameSize, int64_t frames, const void* data, bool noClear, const CSidebandList& sideband,
                int64_t headMargin = 0, int64_t tailMargin = 0);
    ~CDataBuffer() override;

    /// Copies the other's content and margins (-50 for another frame size); position 0; the list stays.
    CDataBuffer& operator=(const CDataBuffer& other);
    /// Storage of frames + head + tail frames; the content is not kept.
    void SetLength(int64_t frames);

    int64_t ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband) override;
    /// capacity - head - tail.
    int64_t GetLength() override;
    void WriteWithSideband(const void* data, int64_t frames, int64_t position,
                           const CSidebandList& sideband) override;
    void Flush(bool) override {}

    using CDataPullSocket::Read;
    using CDataPushSocket::Write;

    int32_t GetFrameSize() const { return CDataPullSocket::GetFrameSize(); }
    /// The content's first frame (null for an empty storage).
    uint8_t* GetData() const { return mStorage.GetData() ? mStorage.Frame(mHeadMargin) : nullptr; }
    int64_t GetCapacity() const { return mStorage.GetFrameCount(); }
    int64_t GetHeadMargin() const { return mHeadMargin; }
    int64_t GetTailMargin() const { return mTailMargin; }
    int64_t GetPosition() const { return mPosition; }
    void SetPosition(int64_t position) { mPosition = position; }
    CSidebandList& GetSideband() { return mSideband; }
    const CSidebandList& GetSideband() const { return mSideband; }

private:
    TFrameArray mStorage;
    int64_t mPosition = 0;
    int64_t mHeadMargin = 0;
    int64_t mTailMargin = 0;
    CSidebandList mSideband;
};
