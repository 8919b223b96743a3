#pragma once
// A pull socket that holds back every read while a watched data queue is too full.

#include "datasockets/CDataQueueWatch.h"
#include "datasockets/CDataSocket.h"

#include "foundation/CCountedObject.h"

#include <cstdint>

/// Reads pass to the inner socket after the wait; the frame size and length are the inner socket's.
class CDataPullSocketRegulator : public CDataPullSocket {
public:
    template <class Watched>
    CDataPullSocketRegulator(CDataPullSocket& inner, Watched& watched, int32_t highMark, int32_t lowMark,
                             int32_t pauseMs)
        : CDataPullSocket(inner.GetFrameSize()), mInner(&inner), mWatch(watched, highMark, lowMark, pauseMs)
    {
    }
    ~CDataPullSocketRegulator() override = default;

    int64_t ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband) override;
    int64_t GetLength() override { return mInner->GetLength(); }

private:
    CCountedPtr<CDataPullSocket> mInner;
    CDataQueueWatch mWatch;
};
