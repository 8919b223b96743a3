#pragma once
// Pass-through sockets that hold back every transfer while a watched data queue is too full, so that a
// producer cannot run ahead of a consumer that drains the queue on another thread.

#include "datasockets/CDataQueue.h"
#include "datasockets/CDataSocket.h"

#include "foundation/CCountedObject.h"

#include <cstdint>

/// The watched level: the buffers queued behind an input or output socket of a data queue. Once it has
/// reached the high mark, transfers wait (sleeping the pause between looks, without a time limit) until it
/// is below the low mark. The drain must run on another thread.
class CDataQueueWatch {
public:
    CDataQueueWatch(CDataQueueInputSocket& watched, int32_t highMark, int32_t lowMark, int32_t pauseMs);
    CDataQueueWatch(CDataQueueOutputSocket& watched, int32_t highMark, int32_t lowMark, int32_t pauseMs);

    /// Returns when the transfer may go on.
    void Wait() const;
    int32_t GetLevel() const { return mQueue->GetCount(); }

private:
    CCountedPtr<CDataSocket> mWatched;
    CDataQueue* mQueue;
    int32_t mHighMark;
    int32_t mLowMark;
    int32_t mPause;
};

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
