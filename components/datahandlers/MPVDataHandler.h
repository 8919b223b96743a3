#pragma once
// The MPEG-video data handler ('MPV '): an MPEG video stream that already lies in this process's memory,
// named by its 32-bit address and length, served as the file "video.mpg". The stream is neither copied nor
// owned. Since the record comes from whoever built the data reference, the named range must lie inside one
// live Memory Manager block, when it is set and again at every read.

#include "DataHandlerFrame.h"

#include <QuickTime/Components.h>

#include <MacTypes.h>

/// The 12-byte data reference, three 32-bit words in host order.
struct MPVDataRef {
    static constexpr OSType kType = FourCC("MPV ");
    static constexpr Size kSize = 12;

    UInt32 address = 0;   // the stream's first byte in this process
    SInt32 length = 0;

    bool operator==(const MPVDataRef&) const = default;

    /// The record of a live handle of at least 12 bytes tagged 'MPV ', else false.
    static bool FromHandle(Handle h, MPVDataRef* out);
    /// A new cleared handle of the record, or null.
    Handle NewHandle() const;
    /// Whether [address, address + length) lies inside one live block.
    bool NamesLiveMemory() const;
};

/// Instance storage, in a handle: both 0 until a reference is set.
struct MPVDataHandlerStorage {
    ComponentInstance self;
    UInt32 address;
    SInt32 length;
};

class MPVDataHandler : public TRecordDataHandler<MPVDataHandler, MPVDataHandlerStorage**> {
public:
    static Component Register();

    static ComponentResult Open(Storage storage, ComponentInstance self);
    static ComponentResult Close(Storage storage, ComponentInstance self);

    // Rules of their own rather than the record shape's.
    /// -50 for a malformed record or a range outside any live block (the storage then keeps what it had);
    /// otherwise the record is kept and the result is -50 unless address and length are usable.
    static ComponentResult SetDataRef(Storage storage, Handle dataRef);
    /// -50 and nil when the handle cannot be made.
    static ComponentResult GetDataRef(Storage storage, Handle* dataRef);
    /// noErr whatever the handle; equal only for the stored address and length.
    static ComponentResult CompareDataRef(Storage storage, Handle dataRef, Boolean* equal);
    static ComponentResult ResolveDataRef(Storage storage, Handle dataRef, Boolean* wasChanged, Boolean);
    static ComponentResult CanUseDataRef(Storage storage, Handle dataRef, SInt32* useFlags);

    /// count bytes at offset, copied from the stream while it is still live memory; -50 otherwise.
    static ComponentResult GetData(Storage storage, Ptr destination, SInt64 offset, SInt32 count);
    /// The length, 0 while no address is set.
    static ComponentResult GetFileSize(Storage storage, SInt32* size);
    static ComponentResult GetAvailableFileSize(Storage storage, SInt32* size) { return GetFileSize(storage, size); }
    static ComponentResult GetFileSize64(Storage storage, wide* size);

    static const DataHandlerFileKind& FileKind() { return MPEGVideoDataHandlerFileKind(); }

    // The record shape.
    using DataRef = MPVDataRef;
    static bool DecodeDataRef(Handle dataRef, DataRef* out) { return MPVDataRef::FromHandle(dataRef, out); }
    static Handle NewDataRefHandle(const DataRef& ref) { return ref.NewHandle(); }
    static DataRef StoredDataRef(const MPVDataHandlerStorage& s) { return {s.address, s.length}; }
    static void StoreDataRef(MPVDataHandlerStorage& s, const DataRef& ref)
    {
        s.address = ref.address;
        s.length = ref.length;
    }
};
