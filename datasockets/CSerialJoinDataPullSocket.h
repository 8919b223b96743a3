#pragma once
// An ordered list of pull sockets presented as one continuous pull socket, part after part.

#include "datasockets/CDataSocket.h"

#include "foundation/CCountedObject.h"

#include <cstdint>
#include <memory>

/// Every part has the joined socket's frame size. Starts and the total are valid after each Recompute; a
/// part whose length changes later is not noticed before the next insert, removal or Recompute.
class CSerialJoinDataPullSocket : public CDataPullSocket {
public:
    explicit CSerialJoinDataPullSocket(int32_t frameSize);
    ~CSerialJoinDataPullSocket() override;

    /// Reads across parts; a part that delivers less ends the read there.
    int64_t ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband) override;
    /// The total length as last recomputed.
    int64_t GetLength() override { return mTotalLength; }

    /// Recomputes the starts and the total from the parts' lengths (-50 for a negative one); returns the total.
    virtual int64_t Recompute();
    virtual int32_t GetPartCount() const { return mPartCount; }
    /// Inserts at index (appends when the index is out of range); -50 for another frame size, nothing
    /// inserted. Returns the new total.
    virtual int64_t InsertPart(CDataPullSocket& part, int32_t index);
    /// Removes the part at index (nothing when out of range).
    virtual void RemovePart(int32_t index);

    int32_t GetPartCapacity() const { return mPartCapacity; }
    int64_t GetPartStart(int32_t index) const { return mParts[index].start; }
    int64_t GetCurrentPosition() const { return mCurrentPosition; }

private:
    struct Part {
        CCountedPtr<CDataPullSocket> socket;
        int64_t start = -1;
        int64_t length = -1;
    };

    int32_t mPartCount = 0;
    int32_t mPartCapacity = 0;
    std::unique_ptr<Part[]> mParts;
    int64_t mTotalLength = 0;
    int64_t mCurrentPosition = 0;
};
