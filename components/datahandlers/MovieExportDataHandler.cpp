/*
 * Presents the output of two export callbacks as a seekable sound file. The instance storage holds
 * the reference words and a malloc'd window of the file, and SourceOf turns the words into
 * callable procedures each time before they are used. GetData copies what the window holds and
 * otherwise asks the source for the samples at its end, with MakeRoom sliding or growing the
 * buffer for them. The file size comes from the source's duration property and never touches the
 * cache. Close releases the buffer along with the storage.
 */
#include "MovieExportDataHandler.h"

#include <LiveObjectRegistry.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

bool MovieExportDataRef::FromHandle(Handle h, MovieExportDataRef* out)
{
    if (!DataHandlerFrame::HasContents(h) || GetHandleSize(h) != kSize)
        return false;
    UInt32 words[7];
    std::memcpy(words, *h, sizeof words);
    if (words[0] != kType)
        return false;
    // The braces fill the fields in declaration order, which is also the word order of Write. All
    // three have to change together.
    if (out)
        *out = {words[1], SInt32(words[2]), TimeScale(words[3]), words[4], words[5], words[6]};
    return true;
}

void MovieExportDataRef::Write(UInt8* out) const
{
    const UInt32 words[7] = {kType,           trackType,   UInt32(trackID), UInt32(timeScale),
                             getPropertyProc, getDataProc, refCon};
    std::memcpy(out, words, sizeof words);
}

Handle MovieExportDataRef::NewHandle() const
{
    Handle h = NewHandleClear(kSize);
    if (h && *h)
        Write(reinterpret_cast<UInt8*>(*h));
    return h;
}

namespace {

constexpr OSType kSoundTrack = FourCC("soun");

// The stored reference as callable procedures: only words that were made in this process from functions
// of ours become procedures, so a reference built elsewhere cannot send a call to an arbitrary address.
struct Source {
    MovieExportGetPropertyProcPtr getProperty = nullptr;
    MovieExportGetDataProcPtr getData = nullptr;
    SRefCon refCon = nullptr;
    SInt32 trackID = 0;
    TimeScale timeScale = 0;
};

// When this returns false, out may already be partly filled, for example with one procedure null,
// so callers must not use it.
bool SourceOf(const MovieExportDataHandlerStorage* s, Source* out)
{
    if (!s || s->timeScale == 0 || s->trackType != kSoundTrack)
        return false;
    out->getProperty = WordToProc<OSErr(SRefCon, SInt32, OSType, void*)>(s->getPropertyProc);
    out->getData = WordToProc<OSErr(SRefCon, MovieExportGetDataParams*)>(s->getDataProc);
    out->refCon = reinterpret_cast<SRefCon>(uintptr_t(s->refCon));
    out->trackID = s->trackID;
    out->timeScale = s->timeScale;
    return out->getProperty && out->getData;
}

// Drops the first kCacheSlide bytes once more than kCacheHigh are held, then makes room for count more:
// the capacity doubles from kCacheFirstCapacity until it holds them. -50 past kCacheLimit or without memory.
OSErr MakeRoom(MovieExportDataHandlerStorage& s, SInt64 count)
{
    // Sliding moves cacheStart up by as much as cacheLength shrinks, so the end of the window,
    // where the next fetch continues, stays put. With 0x300004 bytes held, the last 0x100004
    // remain. memmove is needed because after a large delivery the kept part can overlap its new
    // place.
    if (s.cacheLength > MovieExportDataHandler::kCacheHigh) {
        constexpr SInt64 slide = MovieExportDataHandler::kCacheSlide;
        std::memmove(s.cache, s.cache + slide, size_t(s.cacheLength - slide));
        s.cacheStart += slide;
        s.cacheLength -= slide;
    }
    const SInt64 total = s.cacheLength + count;
    if (total <= s.cacheCapacity)
        return noErr;
    if (total > MovieExportDataHandler::kCacheLimit)
        return paramErr;
    // A total of 600000 bytes doubles 0x80000 (524288) once, to 1048576. The limit is itself
    // 0x80000 doubled nine times, so a total that passed the check above cannot push the capacity
    // beyond it.
    SInt64 capacity = std::max(s.cacheCapacity, MovieExportDataHandler::kCacheFirstCapacity);
    while (capacity < total)
        capacity *= 2;
    // The old buffer is freed only after the copy, so a failed allocation leaves the cache intact
    // for later reads.
    auto* grown = static_cast<UInt8*>(std::malloc(size_t(capacity)));
    if (!grown)
        return paramErr;
    if (s.cacheLength > 0)
        std::memcpy(grown, s.cache, size_t(s.cacheLength));
    std::free(s.cache);
    s.cache = grown;
    s.cacheCapacity = capacity;
    return noErr;
}

}   // namespace

Component MovieExportDataHandler::Register()
{
    static CDataHandlerRegistration& sRegistration = *new CDataHandlerRegistration;
    return sRegistration.Register(MovieExportDataRef::kType, &MovieExportDataHandler::Dispatch);
}

ComponentResult MovieExportDataHandler::Open(Storage, ComponentInstance self)
{
    return DataHandlerFrame::OpenHandleStorage<MovieExportDataHandlerStorage>(self);
}

ComponentResult MovieExportDataHandler::Close(Storage storage, ComponentInstance)
{
    // The storage handle holds only a pointer to the cache, so the buffer has to be freed while
    // the record can still be reached.
    if (auto* s = DataHandlerFrame::StorageRecord(storage)) {
        std::free(s->cache);
        s->cache = nullptr;
    }
    return DataHandlerFrame::CloseHandleStorage(storage);
}

ComponentResult MovieExportDataHandler::SetComponentProperty(Storage storage, ComponentPropertyClass propertyClass,
                                                             ComponentPropertyID propertyID, ByteCount,
                                                             ConstComponentValuePtr)
{
    const bool endOfFile = propertyClass == DataHandlerType && propertyID == FourCC("eofs");
    return DataHandlerFrame::StorageRecord(storage) && endOfFile ? ComponentResult(noErr) : ComponentResult(paramErr);
}

ComponentResult MovieExportDataHandler::GetScheduleAheadTime(Storage, SInt32* millisecs)
{
    if (!millisecs)
        return paramErr;
    *millisecs = 0;
    return noErr;
}

ComponentResult MovieExportDataHandler::GetFileSize64(Storage storage, wide* size)
{
    if (!size)
        return paramErr;
    *size = DataHandlerFrame::WideOf(0);
    Source source;
    if (!SourceOf(DataHandlerFrame::StorageRecord(storage), &source))
        return paramErr;
    TimeRecord duration{};
    if (const OSErr err = source.getProperty(source.refCon, source.trackID, FourCC("dura"), &duration))
        return err;
    // The client's duration times the scale can pass 64 bits: worked out wide, refused when it does not fit.
    __int128 bytes = __int128(duration.value) * source.timeScale;
    // Dividing after the multiplication keeps fractions of a second: 1500 at scale 600 with a
    // track scale of 44100 gives 110250 units, then 441000 bytes. The division drops any partial
    // unit before the factor 4, so the size is a multiple of 4. A duration scale of 0 skips the
    // division, which treats the value as whole seconds.
    if (duration.scale != 0)
        bytes /= duration.scale;
    bytes *= 4;
    if (bytes > std::numeric_limits<SInt64>::max() || bytes < std::numeric_limits<SInt64>::min())
        return paramErr;
    *size = DataHandlerFrame::WideOf(SInt64(bytes));
    return noErr;
}

ComponentResult MovieExportDataHandler::GetFileSize(Storage storage, SInt32* size)
{
    if (!size)
        return paramErr;
    wide size64{};
    const ComponentResult result = GetFileSize64(storage, &size64);
    *size = SInt32(size64.lo);
    return result;
}

ComponentResult MovieExportDataHandler::GetData(Storage storage, Ptr destination, SInt64 offset, SInt32 count)
{
    Source source;
    if (!SourceOf(DataHandlerFrame::StorageRecord(storage), &source) || !destination || count < 0 || offset < 0)
        return paramErr;
    auto* out = reinterpret_cast<UInt8*>(destination);
    // Each turn either copies from the window or fetches one delivery and tries again, so a read
    // may span several deliveries. If an error ends the loop, the bytes copied so far remain in
    // destination.
    while (count > 0) {
        // Dereferenced again each turn: get-data may run anything, the storage handle may move meanwhile.
        MovieExportDataHandlerStorage& s = **storage;
        // The window only grows at its end, so a read before its start empties it and fetching
        // begins again at time 0. Later turns then work forward to offset.
        if (offset < s.cacheStart)
            s.cacheStart = s.cacheLength = 0;
        const SInt64 cacheEnd = s.cacheStart + s.cacheLength;
        // An offset at or past the end fetches from the window's end and not from offset, so
        // skipped sound is still requested in order and the cached bytes stay contiguous.
        if (offset < cacheEnd) {
            const SInt32 n = SInt32(std::min<SInt64>(cacheEnd - offset, count));
            std::memcpy(out, s.cache + (offset - s.cacheStart), size_t(n));
            out += n;
            offset += n;
            count -= n;
            continue;
        }
        // The words are decoded again because an earlier get-data call in this loop may have led
        // to a different stored reference.
        if (!SourceOf(&s, &source))
            return paramErr;
        // Requests carry 32-bit times: a position past them cannot be asked for.
        const SInt64 requested = cacheEnd / 4;
        // Four bytes make one time unit, so a window ending at byte 176400 asks for time 44100.
        if (requested > std::numeric_limits<TimeValue>::max())
            return paramErr;
        MovieExportGetDataParams params{};
        params.recordSize = sizeof params;
        params.trackID = source.trackID;
        params.sourceTimeScale = source.timeScale;
        params.requestedTime = TimeValue(requested);
        params.requestedSampleCount = source.timeScale;
        if (const OSErr err = source.getData(source.refCon, &params))
            return err;
        // An empty delivery has to be an error: the window would not grow, and the same request
        // would repeat forever.
        if (!params.dataPtr || params.dataSize <= 0)
            return paramErr;
        // The record is looked up again after the callback, since the reference s may point to
        // where the handle's block used to be.
        MovieExportDataHandlerStorage& after = **storage;
        if (const OSErr err = MakeRoom(after, params.dataSize))
            return err;
        std::memcpy(after.cache + after.cacheLength, params.dataPtr, size_t(params.dataSize));
        // The size delivered, not the size requested, moves the end: 4096 bytes from an empty
        // window at 0 make the next request start at time 1024.
        after.cacheLength += params.dataSize;
    }
    return noErr;
}
