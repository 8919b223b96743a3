#pragma once
// A push socket that holds back every write while a watched data queue is too full, so that a producer
// cannot run ahead of a consumer that drains the queue on another thread.

#include "datasockets/CDataQueueWatch.h"
#include "datasockets/CDataSocket.h"

#include "foundation/CCountedObject.h"

#include <cstdint>

/// Writes pass to the inner socket after the wait; Flush does not reach it.
class CDataPushSocketRegulator : public CDataPushSocket {
public:
    template <class Watched>
    CDataPushSocketRegulator(CDataPushSocket& inner, Watched& watched, int32_t highMark, int32_t lowMark,
                             int32_t pauseMs)
        : CDataPushSocket(inner.GetFrameSize()), mInner(&inner), mWatch(watched, highMark, lowMark, pauseMs)
    {
    }
    ~CDataPushSocketRegulator() override = default;

    void WriteWithSideband(const void* data, int64_t frames, int64_t position,
                           const CSidebandList& sideband) override;

private:
    CCountedPtr<CDataPushSocket> mInner;
    CDataQueueWatch mWatch;
};
