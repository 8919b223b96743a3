#pragma once
// The movie-export data handler ('MExp'): a virtual sound file made of what an export data source delivers.
// Its data reference names the source's get-property and get-data procedures; reads ask get-data for one
// second of samples at a time, always for the time just after what is cached, and keep the bytes in a
// sliding cache. One time unit of the track is 4 bytes of the file. A placeholder movie's sound track so
// refers to sound that is produced only while the export runs.

#include "DataHandlerFrame.h"

#include <QuickTime/Components.h>
#include <QuickTime/QuickTimeComponents.h>

#include <MacTypes.h>

/// The 28-byte data reference: seven 32-bit words in host order. The procedures are words made with
/// ProcToWord; the refCon reaches both procedures zero-extended.
struct MovieExportDataRef {
    static constexpr OSType kType = FourCC("MExp");
    static constexpr Size kSize = 28;

    OSType trackType = 0;
    SInt32 trackID = 0;
    TimeScale timeScale = 0;
    UInt32 getPropertyProc = 0;
    UInt32 getDataProc = 0;
    UInt32 refCon = 0;

    bool operator==(const MovieExportDataRef&) const = default;

    /// The record of a live handle of exactly 28 bytes tagged 'MExp', else false.
    static bool FromHandle(Handle h, MovieExportDataRef* out);
    /// The 28 bytes {'MExp', the six fields}.
    void Write(UInt8* out) const;
    /// A new cleared handle of the record, or null.
    Handle NewHandle() const;
};

/// Instance storage, in a cleared handle: the reference's six fields, then the sample cache (a malloc'd
/// buffer of capacity bytes holding length bytes of the file from start; empty: start 0, length 0).
struct MovieExportDataHandlerStorage {
    ComponentInstance self;
    OSType trackType;
    SInt32 trackID;
    TimeScale timeScale;
    UInt32 getPropertyProc;
    UInt32 getDataProc;
    UInt32 refCon;
    UInt8* cache;
    SInt64 cacheCapacity;
    SInt64 cacheStart;
    SInt64 cacheLength;
};

class MovieExportDataHandler : public TRecordDataHandler<MovieExportDataHandler, MovieExportDataHandlerStorage**> {
public:
    /// The cache holds at most this much; a read that needs more answers -50.
    static constexpr SInt64 kCacheLimit = 0x10000000;
    /// Past this many cached bytes, the first kCacheSlide are dropped before the next fetch.
    static constexpr SInt64 kCacheHigh = 0x300000;
    static constexpr SInt64 kCacheSlide = 0x200000;
    static constexpr SInt64 kCacheFirstCapacity = 0x80000;

    /// Registers the handler once per process, for this process only; null when registering failed.
    static Component Register();

    static ComponentResult Open(Storage storage, ComponentInstance self);
    /// Releases the cache buffer and the storage.
    static ComponentResult Close(Storage storage, ComponentInstance self);

    /// noErr for ('dhlr', 'eofs'), whatever the value; -50 otherwise.
    static ComponentResult SetComponentProperty(Storage storage, ComponentPropertyClass propertyClass,
                                                ComponentPropertyID propertyID, ByteCount size,
                                                ConstComponentValuePtr value);
    static ComponentResult GetScheduleAheadTime(Storage storage, SInt32* millisecs);

    /// The source's duration in the track's time scale, times 4; -50 for an invalid source or a size
    /// beyond 64 bits, else get-property's own error (size 0 then).
    static ComponentResult GetFileSize64(Storage storage, wide* size);
    /// The low 32 bits of GetFileSize64's size, with its result.
    static ComponentResult GetFileSize(Storage storage, SInt32* size);

    /// count bytes at offset, from the cache and what get-data delivers; -50 for an invalid source or
    /// read, for an empty delivery and for a cache that would pass kCacheLimit; get-data's own errors.
    static ComponentResult GetData(Storage storage, Ptr destination, SInt64 offset, SInt32 count);

    static const DataHandlerFileKind& FileKind() { return AudioDataHandlerFileKind(); }

    // The record shape.
    using DataRef = MovieExportDataRef;
    static bool DecodeDataRef(Handle dataRef, DataRef* out) { return MovieExportDataRef::FromHandle(dataRef, out); }
    static Handle NewDataRefHandle(const DataRef& ref) { return ref.NewHandle(); }
    static DataRef StoredDataRef(const MovieExportDataHandlerStorage& s)
    {
        return {s.trackType, s.trackID, s.timeScale, s.getPropertyProc, s.getDataProc, s.refCon};
    }
    static void StoreDataRef(MovieExportDataHandlerStorage& s, const DataRef& ref)
    {
        s.trackType = ref.trackType;
        s.trackID = ref.trackID;
        s.timeScale = ref.timeScale;
        s.getPropertyProc = ref.getPropertyProc;
        s.getDataProc = ref.getDataProc;
        s.refCon = ref.refCon;
    }
};
