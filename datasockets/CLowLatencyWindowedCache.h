#pragma once
// A pull socket that keeps windows of a slow source of known length in memory, so that reads near the
// current position are served from there. A feed thread loads the windows the reader is expected to need
// next every 50 ms; a read whose window is missing loads it itself.

#include "datasockets/CDataBuffer.h"
#include "datasockets/CDataSocket.h"

#include "foundation/CCountedObject.h"
#include "foundation/LXSemaphore.h"
#include "foundation/LXTimedLock.h"
#include "foundation/MxThreadRunner.h"

#include <cstdint>
#include <memory>

class LXThreadController;

/// Window w covers the source frames [w × window frames, (w + 1) × window frames). The reader and the feed
/// thread take the lock for their whole operation; source reads happen under it.
class CLowLatencyWindowedCache : public CDataPullSocket {
public:
    /// A span above 1024 or not below the window count, a negative span or window frames below 1 are -50.
    /// The feed thread starts here (it loads nothing with noPrefetch).
    CLowLatencyWindowedCache(CDataPullSocket& source, bool centered, bool noPrefetch, int32_t windowCount,
                             int32_t span, int64_t windowFrames);
    /// Stops the feed thread and waits for it before anything is freed.
    ~CLowLatencyWindowedCache() override;

    /// A negative position is -50. Cut to the source's length (none reads as empty).
    int64_t ReadWithSideband(void* buffer, int64_t frames, int64_t position, CSidebandList& sideband) override;
    int64_t GetLength() override { return mSource->GetLength(); }

    /// The feed thread's body: a pass over the missing windows every 50 ms, until stopped.
    void Feed();

    /// The wanted range at the current position, [lo, hi), for callers that watch the cache.
    void GetWantedRangeNow(int32_t& lo, int32_t& hi);
    int64_t GetPosition();

private:
    struct Slot {
        int32_t window = -1;
        int32_t lastUse = 0;
        CCountedPtr<CDataBuffer> buffer;
    };

    // All with the lock held.
    int32_t GetWindowCount();
    void GetWantedRange(int32_t& lo, int32_t& hi);
    int32_t ChooseSlot();
    int32_t FindMissingWindow();
    void LoadWindow(int32_t window);

    CCountedPtr<CDataPullSocket> mSource;
    bool mCentered;
    bool mNoPrefetch;
    LXTimedLock mLock;
    int32_t mWindowCount;
    int32_t mSpan;
    int64_t mWindowFrames;
    int64_t mPosition = 0;
    int32_t mUseCounter = 1;
    std::unique_ptr<Slot[]> mSlots;
    LXThreadController* mController = nullptr;
    // Signalled when the feed thread's body begins: a thread stopped before that never runs its body, and
    // its runner would never be freed.
    LXSemaphore mFeedStarted{0};
};

/// The feed thread of a cache, which outlives it: the cache stops the thread before it goes.
class CWindowStoreFeedThread : public MxThreadRunner {
public:
    explicit CWindowStoreFeedThread(CLowLatencyWindowedCache* cache) : mCache(cache) {}
    void Run() override { mCache->Feed(); }

private:
    CLowLatencyWindowedCache* mCache;
};
