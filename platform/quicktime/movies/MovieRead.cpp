// Data-ref resolution, the read path of samples, and the data-handler writer.

#include "private/DataHandlers.h"
#include "private/MoviesErrors.h"

#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <optional>
#include <cstdint>
#include <cstring>

namespace {

// Tells a call the component does not implement from one that failed. Only the former makes the
// code below fall back to an older call.
bool NotOffered(ComponentResult r) { return r == badComponentSelector; }

// The low half goes first, so this relies on wide declaring lo before hi. For 4294967298, which is
// 2^32 + 2, it gives lo 2 and hi 1.
wide Wide(SInt64 v) { return wide{UInt32(v), SInt32(v >> 32)}; }

}   // namespace

void MediaDataReaderDeleter::operator()(MediaDataReader* r) const { delete r; }

// Read access is closed before the component, since the first call still needs the open instance.
MediaDataReader::~MediaDataReader()
{
    if (handler) {
        DataHCloseForRead(handler);
        CloseComponent(handler);
    }
}

// Serves small reads from a buffered window of the file and sends the others straight to the data
// handler. Sample reads tend to run forward, so one handler call can cover many of them.
OSErr MediaDataReader::Read(SInt64 offset, UInt8* dst, size_t size)
{
    if (size == 0)
        return noErr;
    // Both ends must lie inside the window. With 500 bytes buffered from 1000, a read of 100 at
    // 1400 ends at 1500 and hits, while 101 bytes miss.
    if (offset >= windowStart && offset + SInt64(size) <= windowStart + SInt64(windowBytes)) {
        std::memcpy(dst, window.data() + (offset - windowStart), size);
        return noErr;
    }
    // Large reads gain nothing from the window but a copy.
    const bool fits = size <= kWindow / 8 && fileSize >= 0 && offset + SInt64(size) <= fileSize;
    // The limit is in fact an eighth of the window. A read that would pass the known end of the
    // file also goes this way, leaving the handler to judge it, and the window keeps its contents.
    if (!fits) {   // larger than the window, or the size is unknown: straight into the caller's buffer
        const wide at = Wide(offset);
        // With no schedule record and no completion routine the call reads synchronously, so dst
        // is filled on return. The size is narrowed to SInt32, so callers must stay within
        // 0x7FFFFFFF.
        return OSErr(DataHScheduleData64(handler, reinterpret_cast<Ptr>(dst), &at, SInt32(size), nullptr, nullptr,
                                         nullptr));
    }
    // Slide the window to start at this read: the samples after it are read with it.
    const size_t span = size_t(std::min<SInt64>(SInt64(kWindow), fileSize - offset));
    // The buffer takes its full size even when the end of the file makes span shorter;
    // windowBytes, not the vector's size, tells how much is valid.
    window.resize(kWindow);
    const wide at = Wide(offset);
    const OSErr err = OSErr(DataHScheduleData64(handler, reinterpret_cast<Ptr>(window.data()), &at, SInt32(span),
                                                nullptr, nullptr, nullptr));
    // The failed read may have overwritten part of the buffer, so the old window is dropped. With
    // zero valid bytes the hit test above cannot succeed.
    if (err != noErr) {
        windowBytes = 0;
        return err;
    }
    windowStart = offset;
    windowBytes = span;
    std::memcpy(dst, window.data(), size);
    return noErr;
}

// Finds, opens and points a handler at a data ref. On success the caller owns the instance and
// must close it; on failure *dh stays null and an instance already opened has been closed here.
OSErr OpenDataHandlerFor(OSType type, const std::vector<UInt8>& ref, DataHandler* dh)
{
    *dh = nullptr;
    // The data ref type serves as the component subtype. The zeros leave manufacturer and flags
    // open, and the first match is taken.
    ComponentDescription looking{DataHandlerType, type, 0, 0, 0};
    Component c = FindNextComponent(nullptr, &looking);
    if (!c)
        return noDataHandler;
    DataHandler handler = nullptr;
    if (const OSErr err = OpenAComponent(c, &handler))
        return err;
    Handle h = nullptr;
    if (PtrToHand(ref.data(), &h, Size(ref.size())) != noErr) {
        CloseComponent(handler);
        return memFullErr;
    }
    const ComponentResult r = DataHSetDataRef(handler, h);
    // Disposed before the result is examined, so success and failure both free it.
    DisposeHandle(h);
    if (r != noErr) {
        CloseComponent(handler);
        return OSErr(r);
    }
    *dh = handler;
    return noErr;
}

namespace {

// The reader of a media's data ref (1-based), opened on first use.
OSErr ReaderFor(MediaRecord& md, SInt32 refIndex, MediaDataReader** out)
{
    // The index comes from sample descriptions or callers, so it is checked before it reaches the
    // vectors.
    if (refIndex < 1 || size_t(refIndex) > md.dataRefs.size())
        return badDataRefIndex;
    // Readers run parallel to the data refs and are only ever grown here. Growing moves the owning
    // pointers, not the readers, so pointers handed out earlier stay valid.
    if (md.readers.size() < md.dataRefs.size())
        md.readers.resize(md.dataRefs.size());
    auto& slot = md.readers[size_t(refIndex) - 1];
    // An open reader is reused without comparing it to the current ref, so code that changes a
    // data ref has to empty its slot as well.
    if (slot) {
        *out = slot.get();
        return noErr;
    }
    const MediaDataRef* ref = &md.dataRefs[size_t(refIndex) - 1];
    // A self reference stands for the data ref the movie came from.
    if ((ref->attributes & dataRefSelfContained) && ref->bytes.empty()) {
        // The movie's source supplies the real location, so a media without a track, or a movie
        // without a source, cannot resolve a self reference.
        const MovieRecord* movie = md.track ? md.track->movie : nullptr;
        if (!movie || !movie->source.type)
            return couldNotResolveDataRef;
        ref = &movie->source;
    }
    // Held locally until everything has succeeded. An early return destroys it and leaves the slot
    // empty, so the next call tries afresh.
    std::unique_ptr<MediaDataReader, MediaDataReaderDeleter> reader(new MediaDataReader);
    if (const OSErr err = OpenDataHandlerFor(ref->type, ref->bytes, &reader->handler))
        return err;
    if (const ComponentResult r = DataHOpenForRead(reader->handler))
        return OSErr(r);
    wide size64{};
    // A missing size does not fail the open. Read treats a negative fileSize as unknown and then
    // bypasses its window.
    ComponentResult r = DataHGetFileSize64(reader->handler, &size64);
    if (r == noErr) {
        // The low half is unsigned, so joining it does not disturb the high bits: hi 1 and lo 2
        // give 4294967298.
        reader->fileSize = (SInt64(size64.hi) << 32) | size64.lo;
    } else if (NotOffered(r)) {
        SInt32 size32 = 0;
        if (DataHGetFileSize(reader->handler, &size32) == noErr)
            reader->fileSize = size32;
    }
    *out = reader.get();
    // The raw pointer was taken above because this move empties reader. The media keeps ownership,
    // and callers only borrow.
    slot = std::move(reader);
    return noErr;
}

// Reads the 16-bit data ref index at bytes 14 and 15 of the sample description header, in native
// byte order. A description under 16 bytes falls back to the first data ref. The description index
// is 1-based and must be valid, as it is not checked here.
SInt32 DataRefIndexOf(const MediaRecord& md, SInt32 descriptionIndex)
{
    const std::vector<UInt8>& d = md.descriptions[size_t(descriptionIndex) - 1];
    SInt16 index = 1;
    if (d.size() >= 16)
        std::memcpy(&index, &d[14], 2);
    return index;
}

}   // namespace

// Reads raw bytes at an offset within the data ref, without consulting the sample table. The error
// is returned but not passed to QTReportMoviesError, which is left to the caller.
OSErr QTReadMediaData(MediaRecord& md, SInt32 dataRefIndex, SInt64 offset, UInt8* dst, size_t size)
{
    MediaDataReader* reader = nullptr;
    if (const OSErr err = ReaderFor(md, dataRefIndex, &reader))
        return err;
    return reader->Read(offset, dst, size);
}

SInt32 QTDataRefIndexOfDescription(const MediaRecord& md, SInt32 descriptionIndex)
{
    return DataRefIndexOf(md, descriptionIndex);
}

// Returns a run of samples starting at the one found for decodeTime. The run never leaves that
// sample's chunk, where the samples lie back to back, so a single read fetches them all. Without
// dataOut nothing is read and only sizes and timing are reported, which GetMediaSample uses for
// its first pass.
OSErr GetMediaSample2(Media theMedia, UInt8* dataOut, ByteCount maxDataSize, ByteCount* size,
                      TimeValue64 decodeTime, TimeValue64* sampleDecodeTime, TimeValue64* decodeDuration,
                      TimeValue64* displayOffset, SampleDescriptionHandle sampleDescriptionH,
                      ItemCount* sampleDescriptionIndex, ItemCount maxNumberOfSamples, ItemCount* numberOfSamples,
                      MediaSampleFlags* sampleFlags)
{
    MediaRecord* md = LookUpMedia(theMedia);
    if (!md)
        return invalidMedia;
    const SInt64 first = md->SampleAtDecodeTime(decodeTime);
    if (first < 0)
        return QTReportMoviesError(timeNotInMedia);
    SInt64 byteOffset = 0;
    const std::optional<ChunkRecord> chunk = md->ChunkOfSample(first, &byteOffset);
    // Adjacent samples of the chunk, as many as asked and as fit.
    const SInt64 chunkEnd = chunk->firstSample + chunk->sampleCount;
    // Asking for 0 samples means one.
    const ItemCount wanted = std::max<ItemCount>(maxNumberOfSamples, 1);
    SInt64 count = 1;
    const SampleTable& st = md->samples;
    UInt64 bytes = st.Size(first);
    // Not even the first sample fits. Its size is still reported, so the caller can grow the
    // buffer and ask again; the other results stay untouched.
    if (dataOut && bytes > maxDataSize) {
        if (size)
            *size = ByteCount(bytes);
        return QTReportMoviesError(maxSizeToGrowTooSmall);
    }
    // The total is kept to what a signed 32-bit size can hold, because the data handler takes the
    // length as SInt32.
    const UInt64 limit = dataOut ? std::min<UInt64>(maxDataSize, 0x7FFFFFFF) : 0x7FFFFFFF;
    if (st.ConstantSize()) {
        // Equal sizes: as many as fit, at once.
        const SInt64 most = std::min<SInt64>(SInt64(std::min<UInt64>(wanted, UInt64(INT64_MAX))), chunkEnd - first);
        // For 4-byte samples, a limit of 4096 allows 1024; if the chunk has 500 left and 2000 are
        // wanted, the count is 500. Samples of size 0 take the whole run, which also avoids
        // dividing by zero.
        count = bytes ? std::max<SInt64>(1, std::min<SInt64>(most, SInt64(limit / bytes))) : most;
        if (bytes && bytes > limit)
            count = 1;
        bytes *= UInt64(count);
    }
    // Adds samples one by one when sizes vary. Sizes 100, 200 and 300 with room for 350 stop at
    // two samples and 300 bytes. After the equal-size branch it ends at once, since that count is
    // already the largest allowed.
    while (count < SInt64(wanted) && first + count < chunkEnd) {
        const UInt64 next = bytes + st.Size(first + count);
        if ((dataOut && next > maxDataSize) || next > 0x7FFFFFFF)
            break;
        bytes = next;
        ++count;
    }
    if (dataOut) {
        MediaDataReader* reader = nullptr;
        if (const OSErr err = ReaderFor(*md, DataRefIndexOf(*md, chunk->descriptionIndex), &reader))
            return QTReportMoviesError(err);
        if (const OSErr err = reader->Read(byteOffset, dataOut, size_t(bytes)))
            return QTReportMoviesError(err);
    }
    if (sampleDescriptionH) {
        // The outcome of this call is picked up from the movies error, where the next line fetches
        // it.
        GetMediaSampleDescription(theMedia, chunk->descriptionIndex, sampleDescriptionH);
        if (const OSErr err = GetMoviesError())
            return err;
    }
    if (size)
        *size = ByteCount(bytes);
    // The times, offset and sync flag describe the first sample of the run only.
    if (sampleDecodeTime)
        *sampleDecodeTime = st.DecodeTime(first);
    if (decodeDuration)
        *decodeDuration = st.Duration(first);
    if (displayOffset)
        *displayOffset = st.DisplayOffset(first);
    if (sampleDescriptionIndex)
        *sampleDescriptionIndex = ItemCount(chunk->descriptionIndex);
    if (numberOfSamples)
        *numberOfSamples = ItemCount(count);
    if (sampleFlags)
        *sampleFlags = st.IsSync(first) ? 0 : mediaSampleNotSync;
    return QTReportMoviesError(noErr);
}

// The handle version of GetMediaSample2, called twice: once without a buffer to learn count and
// size, then again to read into the resized handle. Times are narrowed to 32 bits on the way out.
OSErr GetMediaSample(Media theMedia, Handle dataOut, SInt32 maxSizeToGrow, SInt32* size, TimeValue time,
                     TimeValue* sampleTime, TimeValue* durationPerSample, SampleDescriptionHandle sampleDescriptionH,
                     SInt32* sampleDescriptionIndex, SInt32 maxNumberOfSamples, SInt32* numberOfSamples,
                     SInt16* sampleFlags)
{
    if (!LookUpMedia(theMedia))
        return invalidMedia;
    if (dataOut && !IsHandleValid(dataOut))
        return QTReportMoviesError(nilHandleErr);
    // Sizes first, then the bytes into the grown handle.
    ByteCount bytes = 0;
    ItemCount count = 0;
    // A negative sample count is raised to 0, which GetMediaSample2 in turn treats as one.
    OSErr err = GetMediaSample2(theMedia, nullptr, 0, &bytes, time, nullptr, nullptr, nullptr, nullptr, nullptr,
                                ItemCount(std::max(maxNumberOfSamples, 0)), &count, nullptr);
    if (err)
        return err;
    // Zero or less sets no limit of the caller's own, leaving just the signed 32-bit maximum.
    const ByteCount limit = maxSizeToGrow > 0 ? ByteCount(maxSizeToGrow) : 0x7FFFFFFF;
    TimeValue64 decodeTime = 0, duration = 0;
    ItemCount descIndex = 0;
    MediaSampleFlags flags = 0;
    if (dataOut) {
        // With three samples of 100 bytes and a limit of 250, the handle becomes 250 bytes, the
        // second pass fits two samples, and the handle is then cut to 200.
        const ByteCount grow = std::min(bytes, limit);
        SetHandleSize(dataOut, Size(grow));
        if (MemError() != noErr)
            return QTReportMoviesError(memFullErr);
        // The handle is dereferenced only now, because resizing may have moved its block.
        err = GetMediaSample2(theMedia, reinterpret_cast<UInt8*>(*dataOut), grow, &bytes, time, &decodeTime,
                              &duration, nullptr, sampleDescriptionH, &descIndex, count, &count, &flags);
        if (err == noErr && GetHandleSize(dataOut) != Size(bytes))
            SetHandleSize(dataOut, Size(bytes));
    } else {
        err = GetMediaSample2(theMedia, nullptr, 0, &bytes, time, &decodeTime, &duration, nullptr, sampleDescriptionH,
                              &descIndex, count, &count, &flags);
    }
    // Written before the error check so that, on maxSizeToGrowTooSmall, the caller learns how many
    // bytes the first sample needs.
    if (size)
        *size = SInt32(bytes);
    if (err)
        return err;
    if (sampleTime)
        *sampleTime = TimeValue(decodeTime);
    if (durationPerSample)
        *durationPerSample = TimeValue(duration);
    if (sampleDescriptionIndex)
        *sampleDescriptionIndex = SInt32(descIndex);
    if (numberOfSamples)
        *numberOfSamples = SInt32(count);
    if (sampleFlags)
        *sampleFlags = SInt16(flags);
    return QTReportMoviesError(noErr);
}

// The choice rests on the subtype alone. Null means no handler was found, with noDataHandler
// reported as the movies error.
Component GetDataHandler(Handle dataRef, OSType dataHandlerSubType, SInt32 flags)
{
    (void)dataRef;
    (void)flags;
    ComponentDescription looking{DataHandlerType, dataHandlerSubType, 0, 0, 0};
    Component c = FindNextComponent(nullptr, &looking);
    QTReportMoviesError(c ? OSErr(noErr) : OSErr(noDataHandler));
    return c;
}

// The caller owns the opened instance and must close it. *dh is cleared before the data ref is
// checked, so a failure does not leave an old instance in it.
OSErr OpenADataHandler(Handle dataRef, OSType dataHandlerSubType, Handle anchorDataRef, OSType anchorDataRefType,
                       TimeBase tb, SInt32 flags, ComponentInstance* dh)
{
    (void)anchorDataRef;
    (void)anchorDataRefType;
    (void)tb;
    (void)flags;
    if (!dh)
        return QTReportMoviesError(paramErr);
    *dh = nullptr;
    if (!dataRef || !IsHandleValid(dataRef))
        return QTReportMoviesError(nilHandleErr);
    const UInt8* p = reinterpret_cast<const UInt8*>(*dataRef);
    return QTReportMoviesError(
        OpenDataHandlerFor(dataHandlerSubType, std::vector<UInt8>(p, p + GetHandleSize(dataRef)), dh));
}

// ---- Writer

CDataHandlerWriter::~CDataHandlerWriter() { Close(); }

// Any previous target is closed first, so one writer can be reused. File type, creation and
// opening for writing follow in that order, and a failure at creation or opening closes the
// handler again.
OSErr CDataHandlerWriter::Open(OSType type, const std::vector<UInt8>& ref, bool create, bool deleteExisting,
                               OSType creator, UInt32 createFlags, OSType fileType)
{
    Close();
    if (const OSErr err = OpenDataHandlerFor(type, ref, &mHandler))
        return err;
    if (create && fileType)
        DataHSetMacOSFileType(mHandler, fileType);   // a handler without Finder types ignores it
    if (create) {
        ComponentResult r = DataHCreateFileWithFlags(mHandler, creator, deleteExisting, createFlags);
        // The older call takes no flags, so createFlags has no effect on this path.
        if (NotOffered(r))
            r = DataHCreateFile(mHandler, creator, deleteExisting);
        if (r != noErr) {
            Close();
            return OSErr(r);
        }
    }
    if (const ComponentResult r = DataHOpenForWrite(mHandler)) {
        Close();
        return OSErr(r);
    }
    // Set last, because Write depends on it and Close uses it to decide whether write access has
    // to be ended.
    mOpen = true;
    return noErr;
}

OSErr CDataHandlerWriter::Write(SInt64 offset, const void* data, SInt32 size)
{
    if (!mOpen)
        return dataNotOpenForWrite;
    const wide at = Wide(offset);
    ComponentResult r = DataHWrite64(mHandler, reinterpret_cast<Ptr>(const_cast<void*>(data)), &at, size, nullptr,
                                     nullptr);
    // The older call takes a 32-bit offset, so it can stand in only up to 0x7FFFFFFF. Beyond that
    // the badComponentSelector error goes back to the caller.
    if (NotOffered(r) && offset <= 0x7FFFFFFF)
        r = DataHWrite(mHandler, reinterpret_cast<Ptr>(const_cast<void*>(data)), SInt32(offset), size, nullptr,
                       nullptr);
    return OSErr(r);
}

// Needs an attached handler. On the 32-bit path *size is written even if that call fails, so the
// return value must be checked before the size is used.
OSErr CDataHandlerWriter::Size(SInt64* size)
{
    if (!mHandler)
        return dataNoDataRef;
    wide w{};
    ComponentResult r = DataHGetFileSize64(mHandler, &w);
    if (r == noErr) {
        *size = (SInt64(w.hi) << 32) | w.lo;
        return noErr;
    }
    if (NotOffered(r)) {
        SInt32 s32 = 0;
        r = DataHGetFileSize(mHandler, &s32);
        *size = s32;
    }
    return OSErr(r);
}

// Can be called repeatedly; without a handler it does nothing and returns noErr. The destructor
// drops the result, so a caller who must know whether ending the write succeeded has to call this
// itself.
OSErr CDataHandlerWriter::Close()
{
    OSErr err = noErr;
    if (mHandler) {
        if (mOpen)
            err = OSErr(DataHCloseForWrite(mHandler));
        // The component is closed even if ending write access failed; that error is kept and
        // returned.
        CloseComponent(mHandler);
    }
    mHandler = nullptr;
    mOpen = false;
    return err;
}
