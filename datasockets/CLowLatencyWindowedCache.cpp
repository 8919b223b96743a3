/*
 * Serves reads out of a fixed set of window buffers filled from the source. A read copies from one
 * slot after another, loads a window that is missing, and leaves its end position in mPosition.
 * The feed loop derives the wanted range from that position and loads whatever part of it no slot
 * holds. Both paths go through LoadWindow, which gives up an empty slot or an old one outside the
 * range. Slots, position and use counter are shared, so these paths run with mLock held.
 */
#include "CLowLatencyWindowedCache.h"

#include "CSidebandList.h"
#include "DataSocketErrors.h"

#include "foundation/LXThread.h"
#include "foundation/LXThreadController.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Holds the cache's lock for one operation, also on the way out of an exception.
class Held {
public:
    explicit Held(LXTimedLock& lock) : mLock(lock) { (void)mLock.Lock(kLXDeadlineForever); }
    ~Held() { mLock.Unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    LXTimedLock& mLock;
};

}   // namespace

CLowLatencyWindowedCache::CLowLatencyWindowedCache(CDataPullSocket& source, bool centered, bool noPrefetch,
                                                   int32_t windowCount, int32_t span, int64_t windowFrames)
    : CDataPullSocket(source.GetFrameSize()), mSource(&source), mCentered(centered), mNoPrefetch(noPrefetch),
      mWindowCount(windowCount), mSpan(span), mWindowFrames(windowFrames)
{
    // A span below the window count means the wanted range can never fill all slots, so at least
    // one is left to load into.
    if (span > 1024 || span >= windowCount || span < 0 || windowFrames < 1)
        ThrowIfError(kDataSocketParamErr);
    mSlots = std::make_unique<Slot[]>(size_t(windowCount));
    const CSidebandList none;
    for (int32_t i = 0; i < windowCount; ++i)
        mSlots[i].buffer = new CDataBuffer(mFrameSize, windowFrames, nullptr, true, none);
    mController = new LXThreadController(32, false);
    // Started last, because the feed thread uses the slots and settings set up above.
    auto* feed = new CWindowStoreFeedThread(this);
    feed->AddToController(mController);
    feed->Start();
}

// The wait for the feed's start is limited to 10 seconds. The slots go only after StopAll, since
// Feed loads into their buffers.
CLowLatencyWindowedCache::~CLowLatencyWindowedCache()
{
    (void)mFeedStarted.Wait(LXTime::Now() + 10 * 1000000000LL);
    (void)mController->StopAll();
    mSlots.reset();
    mController->Release();
}

int32_t CLowLatencyWindowedCache::GetWindowCount()
{
    const int64_t length = mSource->GetLength();
    if (length <= 0)
        return 0;
    // Rounds up, so a partial last window counts: 10 frames in windows of 4 give 9 / 4 + 1 = 3.
    return int32_t(std::min<int64_t>((length - 1) / mWindowFrames + 1, std::numeric_limits<int32_t>::max()));
}

void CLowLatencyWindowedCache::GetWantedRange(int32_t& lo, int32_t& hi)
{
    // The cap keeps the lower bound within int32_t for the casts below.
    const int64_t current = std::min<int64_t>(mPosition / mWindowFrames, std::numeric_limits<int32_t>::max() / 2);
    // With a span of 4 at window 10, centered wants [8, 12) and otherwise [10, 14). At the start
    // the range is cut, not shifted: centered at window 1 gives [0, 3).
    int64_t low = mCentered ? current - mSpan / 2 : current;
    int64_t high = low + mSpan;
    low = std::max<int64_t>(low, 0);
    high = std::min<int64_t>(high, GetWindowCount());
    // A position past the last window gives an empty range.
    if (high < low)
        low = high;
    lo = int32_t(low);
    hi = int32_t(high);
}

// Takes the first slot that holds nothing, otherwise the least recently used one outside the
// wanted range. Returns -1 when neither exists, which LoadWindow reports as kDataSocketRefused.
int32_t CLowLatencyWindowedCache::ChooseSlot()
{
    int32_t lo, hi;
    GetWantedRange(lo, hi);
    int32_t best = -1;
    int64_t bestAge = 0;
    for (int32_t i = 0; i < mWindowCount; ++i) {
        const Slot& slot = mSlots[i];
        if (slot.window < 0)
            return i;
        if (slot.window >= lo && slot.window < hi)
            continue;
        const int64_t age = int64_t(mUseCounter) - slot.lastUse;
        if (age > bestAge) {
            best = i;
            bestAge = age;
        }
    }
    return best;
}

int32_t CLowLatencyWindowedCache::FindMissingWindow()
{
    int32_t lo, hi;
    GetWantedRange(lo, hi);
    if (hi <= lo)
        return -1;
    uint8_t held[129] = {};   // one bit per window of the range: the span is at most 1024
    for (int32_t i = 0; i < mWindowCount; ++i) {
        const int32_t w = mSlots[i].window;
        if (w >= lo && w < hi)
            held[(w - lo) / 8] |= uint8_t(1u << ((w - lo) % 8));
    }
    // The lowest missing window comes first, so loading runs forward from the start of the range.
    for (int32_t w = lo; w < hi; ++w)
        if (!(held[(w - lo) / 8] & (1u << ((w - lo) % 8))))
            return w;
    return -1;
}

void CLowLatencyWindowedCache::LoadWindow(int32_t window)
{
    const int32_t s = ChooseSlot();
    if (s < 0)
        ThrowIfError(kDataSocketRefused);
    Slot& slot = mSlots[s];
    slot.window = window;
    slot.lastUse = ++mUseCounter;
    const int64_t first = int64_t(window) * mWindowFrames;
    int64_t frames = mWindowFrames;
    const int64_t length = mSource->GetLength();
    // A negative length does not limit the load; a full window is then requested.
    if (length >= 0)
        frames = std::min(mWindowFrames, length - first);
    uint8_t* data = slot.buffer->GetData();
    if (frames > 0) {
        try {
            frames = mSource->Read(data, frames, first);
        } catch (...) {
            slot.window = -1;   // a window whose load failed is never served
            throw;
        }
    }
    frames = std::clamp<int64_t>(frames, 0, mWindowFrames);
    // The buffer may still hold an older window's data, so what a short read leaves is zeroed.
    if (frames < mWindowFrames)
        std::memset(data + frames * mFrameSize, 0, size_t(mWindowFrames - frames) * size_t(mFrameSize));
}

void CLowLatencyWindowedCache::Feed()
{
    mFeedStarted.Signal();
    for (;;) {
        LXSleepMilliseconds(50);   // a stop request ends the thread here
        // Taken after the sleep and released at the end of each turn, so readers get in between
        // passes.
        const Held held(mLock);
        if (mNoPrefetch)
            continue;
        // Searched again after each load. ChooseSlot spares windows inside the range, so a load
        // does not push out one the pass has just brought in.
        for (int32_t w = FindMissingWindow(); w >= 0; w = FindMissingWindow())
            LoadWindow(w);
    }
}

int64_t CLowLatencyWindowedCache::ReadWithSideband(void* buffer, int64_t frames, int64_t position,
                                                   CSidebandList& sideband)
{
    sideband.Clear();
    const Held held(mLock);
    if (position == kPositionCurrent)
        position = mPosition;
    // A negative position has no window: its slot arithmetic would serve memory never filled.
    if (position < 0)
        ThrowIfError(kDataSocketParamErr);
    const int64_t length = std::max<int64_t>(mSource->GetLength(), 0);
    frames = std::clamp<int64_t>(frames, 0, std::max<int64_t>(length - position, 0));
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t remaining = frames;
    while (remaining > 0) {
        const int64_t w = position / mWindowFrames;
        if (w > std::numeric_limits<int32_t>::max())
            ThrowIfError(kDataSocketParamErr);
        // After a load the loop comes round again and finds the window here, so hits and misses
        // share the copy below.
        int32_t found = -1;
        for (int32_t i = 0; i < mWindowCount && found < 0; ++i)
            if (mSlots[i].window == int32_t(w))
                found = i;
        if (found < 0) {
            mPosition = position;   // the wanted range follows the reader
            LoadWindow(int32_t(w));
            continue;
        }
        Slot& slot = mSlots[found];
        // Stops at the window's end: with windows of 4, position 6 and 10 frames remaining, w is 1
        // and n is 8 - 6 = 2.
        const int64_t n = std::min(remaining, (w + 1) * mWindowFrames - position);
        // A list per piece, so that the shift by the window's start does not touch entries already
        // appended.
        CSidebandList fresh;
        (void)slot.buffer->ReadWithSideband(out, n, position - w * mWindowFrames, fresh);
        fresh.Rescale(w * mWindowFrames, 1.0);
        sideband.AppendAll(fresh);
        slot.lastUse = ++mUseCounter;
        position += n;
        remaining -= n;
        out += n * mFrameSize;
    }
    mPosition = position;
    return frames;
}

void CLowLatencyWindowedCache::GetWantedRangeNow(int32_t& lo, int32_t& hi)
{
    const Held held(mLock);
    GetWantedRange(lo, hi);
}

int64_t CLowLatencyWindowedCache::GetPosition()
{
    const Held held(mLock);
    return mPosition;
}
