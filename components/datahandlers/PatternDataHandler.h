#pragma once
// The pattern data handler ('PATN'): a virtual read-only file of a given size whose bytes repeat one 32-bit
// pattern, big-endian from every offset that is a multiple of 4. Placeholder movies refer to it for solid
// colour frames and silent sound.

#include "DataHandlerFrame.h"

#include "qtutils/movies/PatternDataRef.h"

#include <QuickTime/Components.h>

#include <MacTypes.h>

/// Instance storage, in a cleared handle: pattern and size (host order) are 0 until a reference is set.
struct PatternDataHandlerStorage {
    ComponentInstance self;
    UInt32 pattern;
    SInt64 size;
};

class PatternDataHandler : public TRecordDataHandler<PatternDataHandler, PatternDataHandlerStorage**> {
public:
    /// Registers the handler once per process, for this process only; the same component on every call,
    /// null when registering failed (the next call tries again).
    static Component Register();

    /// A cleared storage {self, 0, 0}; -108 when it cannot be made.
    static ComponentResult Open(Storage storage, ComponentInstance self);
    static ComponentResult Close(Storage storage, ComponentInstance self);

    /// Fills count bytes of the virtual file at offset: nothing for a count of 0 or less; -50, with the
    /// destination untouched, for a read outside the file.
    static ComponentResult GetData(Storage storage, Ptr destination, SInt64 offset, SInt32 count);

    /// The size clamped to the signed 32-bit range.
    static ComponentResult GetFileSize(Storage storage, SInt32* size);
    static ComponentResult GetFileSize64(Storage storage, wide* size);

    static const DataHandlerFileKind& FileKind() { return AudioDataHandlerFileKind(); }

    // The record shape.
    using DataRef = PatternDataRef;
    static bool DecodeDataRef(Handle dataRef, DataRef* out) { return PatternDataRef::FromHandle(dataRef, out); }
    static Handle NewDataRefHandle(const DataRef& ref) { return ref.NewHandle(); }
    static DataRef StoredDataRef(const PatternDataHandlerStorage& s) { return {s.pattern, s.size}; }
    static void StoreDataRef(PatternDataHandlerStorage& s, const DataRef& ref)
    {
        s.pattern = ref.pattern;
        s.size = ref.size;
    }
};
