#pragma once
// What the system's own data handlers share: their description and registration, the dispatch of a call
// to the handler function typed by the selector's own signature, the Component Manager selectors, the
// fixed answers, reads served inside the call, and the two kinds of data reference (records held in a
// handle, and aliases of a file read through a file object).
//
// A handler is a class H deriving from TRecordDataHandler<H, S> or TAliasFileDataHandler<H, S>, where S is
// its instance storage (a handle or a pointer to a record whose first member is the self instance). H
// supplies Open (S, ComponentInstance self) and Close (S, ComponentInstance self), FileKind (), and what
// its shape asks; it may add GetAvailableFileSize (S, SInt32*), GetScheduleAheadTime (S, SInt32*) and
// SetComponentProperty (S, ComponentPropertyClass, ComponentPropertyID, ByteCount, ConstComponentValuePtr),
// which are answered only when it has them. A selector function that H declares itself hides the shape's,
// so a handler whose rules differ in one selector writes only that one.

#include "foundation/CBigFile.h"
#include "foundation/LException.h"

#include <QuickTime/Components.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CFString.h>
#include <MacTypes.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

class LXMutex;

inline constexpr OSType kDataHandlerManufacturer = FourCC("VrNw");
inline constexpr ComponentResult kDataHandlerVersion = 0x10000;
inline constexpr UInt32 kDataHandlerInfoFlags = 2;

/// 'dhlr' / subtype / 'VrNw', flags 0, mask 0.
constexpr ComponentDescription DataHandlerDescription(OSType subtype)
{
    return {DataHandlerType, subtype, kDataHandlerManufacturer, 0, 0};
}

/// The process-wide component of one handler: registered by the first call that finds it empty, kept for
/// the life of the process. A failed registration leaves it empty, so the next call tries again. Calls
/// from several threads at once register once. Handlers keep theirs in a never-destroyed static, so that
/// a call during exit finds it intact.
class CDataHandlerRegistration {
public:
    CDataHandlerRegistration();
    ~CDataHandlerRegistration();
    CDataHandlerRegistration(const CDataHandlerRegistration&) = delete;
    CDataHandlerRegistration& operator=(const CDataHandlerRegistration&) = delete;

    /// RegisterComponent (description of the subtype, dispatcher, 0, nil, nil, nil) while empty; the kept
    /// component, null when registering failed.
    Component Register(OSType subtype, ComponentRoutineUPP dispatcher);
    Component Registered() const { return mComponent.load(std::memory_order_acquire); }

private:
    std::unique_ptr<LXMutex> mMutex;
    std::atomic<Component> mComponent{nullptr};
};

/// What QuickTime is told about the virtual file of a handler.
struct DataHandlerFileKind {
    const char* name;                 // GetFileName, GetFileNameCFString
    CFStringRef (*nameString)();      // the same as a constant CFString
    const char* mimeType;             // GetMIMEType
    OSType fileType;                  // GetMacOSFileType
};
/// "audio.aif", "audio/x-aiff", 'AIFC': the pattern, movie-export and raw-audio handlers.
const DataHandlerFileKind& AudioDataHandlerFileKind();
/// "test.mpg", "video/x-mpeg", 'MPEG': the transport-stream handler.
const DataHandlerFileKind& TransportStreamDataHandlerFileKind();
/// "video.mpg", "video/x-mpeg", 'MPEG': the MPEG-video handler.
const DataHandlerFileKind& MPEGVideoDataHandlerFileKind();

namespace DataHandlerFrame {

/// The CanDo answer of every handler: true for 10, 11, 12, 14, 15, 17, 18, 19, 37, 38, 39, 40, 46, 48, 76
/// and -1 to -6, whether or not the handler answers the selector itself.
bool CanDo(SInt16 selector);

/// A 64-bit file offset from its wide record.
inline SInt64 WideValue(const wide& w) { return SInt64(UInt64(UInt32(w.hi)) << 32 | w.lo); }
inline wide WideOf(SInt64 v) { return wide{UInt32(UInt64(v)), SInt32(UInt64(v) >> 32)}; }

/// Whether a handle is live and has contents.
bool HasContents(Handle h);

/// Writes a Str255 (length byte, then the characters, at most 255).
void CopyStr255(const char* text, StringPtr out);

/// Calls the completion procedure, when given, with (destination, refCon, result) and returns the result.
ComponentResult Complete(ComponentResult result, Ptr destination, SRefCon refCon, DataHCompletionUPP completion);

/// The storage's record: the block a handle holds, or the block a pointer names; null for nil storage.
template <class S>
auto* StorageRecord(S storage)
{
    if constexpr (std::is_pointer_v<std::remove_pointer_t<S>>)
        return storage ? *storage : nullptr;
    else
        return storage;
}

/// Open of a handle storage: a cleared block holding Record, self set; -108 when it cannot be made.
template <class Record>
ComponentResult OpenHandleStorage(ComponentInstance self)
{
    static_assert(std::is_trivially_copyable_v<Record> && std::is_standard_layout_v<Record>,
                  "a handle holds plain bytes");
    static_assert(offsetof(Record, self) == 0, "every storage begins with the self instance");
    Handle h = NewHandleClear(sizeof(Record));
    if (!h || !*h)
        return memFullErr;
    Record* record = new (*h) Record{};
    record->self = self;
    SetComponentInstanceStorage(self, h);
    return noErr;
}

/// Close of a handle storage that owns nothing else; nil storage is noErr.
template <class S>
ComponentResult CloseHandleStorage(S storage)
{
    if (storage)
        DisposeHandle(reinterpret_cast<Handle>(storage));
    return noErr;
}

}   // namespace DataHandlerFrame

/// The dispatch rule, the Component Manager selectors and the fixed answers, for handler H with storage S.
template <class H, class S>
class TDataHandlerFrame {
public:
    using Storage = S;

    /// The entry point.
    static ComponentResult Dispatch(ComponentParameters* params, Handle storage)
    {
        if (!params)
            return paramErr;
        const auto call = [&](auto fn) { return CallComponentFunctionWithStorageProcInfo(storage, params, fn, 0); };
        switch (params->what) {
        case kComponentOpenSelect: return call(&H::Open);
        case kComponentCloseSelect: return call(&H::Close);
        case kComponentCanDoSelect: return call(&TDataHandlerFrame::ComponentCanDo);
        case kComponentVersionSelect: return call(&TDataHandlerFrame::ComponentVersion);
        case kComponentRegisterSelect: return call(&TDataHandlerFrame::ComponentRegister);
        case kComponentTargetSelect: return call(&TDataHandlerFrame::ComponentTarget);
        case kQTSetComponentPropertySelect:
            if constexpr (requires { H::SetComponentProperty; })
                return call(H::SetComponentProperty);
            else
                return paramErr;
        case kDataHOpenForReadSelect:
        case kDataHCloseForReadSelect: return noErr;
        case kDataHSetDataRefSelect: return call(&H::SetDataRef);
        case kDataHGetDataRefSelect: return call(&H::GetDataRef);
        case kDataHCompareDataRefSelect: return call(&H::CompareDataRef);
        case kDataHTaskSelect: return call(&TDataHandlerFrame::Task);
        case kDataHScheduleDataSelect: return call(&TDataHandlerFrame::ScheduleData);
        case kDataHFinishDataSelect: return call(&TDataHandlerFrame::FinishData);
        case kDataHResolveDataRefSelect: return call(&H::ResolveDataRef);
        case kDataHGetFileSizeSelect: return call(&H::GetFileSize);
        case kDataHCanUseDataRefSelect: return call(&H::CanUseDataRef);
        case kDataHGetScheduleAheadTimeSelect:
            if constexpr (requires { H::GetScheduleAheadTime; })
                return call(H::GetScheduleAheadTime);
            else
                return badComponentSelector;
        case kDataHGetFileNameSelect: return call(&TDataHandlerFrame::GetFileName);
        case kDataHGetAvailableFileSizeSelect:
            if constexpr (requires { H::GetAvailableFileSize; })
                return call(H::GetAvailableFileSize);
            else
                return badComponentSelector;
        case kDataHGetMacOSFileTypeSelect: return call(&TDataHandlerFrame::GetMacOSFileType);
        case kDataHGetMIMETypeSelect: return call(&TDataHandlerFrame::GetMIMEType);
        case kDataHGetInfoFlagsSelect: return call(&TDataHandlerFrame::GetInfoFlags);
        case kDataHScheduleData64Select: return call(&TDataHandlerFrame::ScheduleData64);
        case kDataHGetFileSize64Select: return call(&H::GetFileSize64);
        case kDataHGetFileNameCFStringSelect: return call(&TDataHandlerFrame::GetFileNameCFString);
        default: return params->what < 0 ? ComponentResult(paramErr) : badComponentSelector;
        }
    }

    static ComponentResult ComponentCanDo(S, SInt16 selector) { return DataHandlerFrame::CanDo(selector) ? 1 : 0; }
    static ComponentResult ComponentVersion(S) { return kDataHandlerVersion; }
    static ComponentResult ComponentRegister(S) { return noErr; }
    static ComponentResult ComponentTarget(S storage, ComponentInstance target)
    {
        if (auto* record = DataHandlerFrame::StorageRecord(storage))
            record->self = target;
        return noErr;
    }

    // Reads are served inside the call: nothing is queued, so Task and FinishData have nothing to do.
    static ComponentResult Task(S) { return noErr; }
    static ComponentResult FinishData(S, Ptr, Boolean) { return noErr; }

    static ComponentResult GetFileName(S, StringPtr name)
    {
        if (!name)
            return paramErr;
        DataHandlerFrame::CopyStr255(H::FileKind().name, name);
        return noErr;
    }
    static ComponentResult GetFileNameCFString(S, CFStringRef* name)
    {
        if (!name)
            return paramErr;
        *name = CFStringRef(CFRetain(H::FileKind().nameString()));
        return noErr;
    }
    static ComponentResult GetMIMEType(S, StringPtr mimeType)
    {
        if (!mimeType)
            return paramErr;
        DataHandlerFrame::CopyStr255(H::FileKind().mimeType, mimeType);
        return noErr;
    }
    static ComponentResult GetMacOSFileType(S, OSType* fileType)
    {
        if (!fileType)
            return paramErr;
        *fileType = H::FileKind().fileType;
        return noErr;
    }
    static ComponentResult GetInfoFlags(S, UInt32* flags)
    {
        if (!flags)
            return paramErr;
        *flags = kDataHandlerInfoFlags;
        return noErr;
    }

    /// ScheduleData64 with the 32-bit offset sign-extended.
    static ComponentResult ScheduleData(S storage, Ptr destination, SInt32 offset, SInt32 count, SRefCon refCon,
                                        DataHSchedulePtr, DataHCompletionUPP completion)
    {
        return DataHandlerFrame::Complete(H::GetData(storage, destination, SInt64(offset), count), destination,
                                          refCon, completion);
    }
    /// The handler's GetData fills the destination at once; the completion procedure follows.
    static ComponentResult ScheduleData64(S storage, Ptr destination, const wide* offset, SInt32 count,
                                          SRefCon refCon, DataHSchedulePtr, DataHCompletionUPP completion)
    {
        const ComponentResult result =
            offset ? H::GetData(storage, destination, DataHandlerFrame::WideValue(*offset), count) : paramErr;
        return DataHandlerFrame::Complete(result, destination, refCon, completion);
    }
};

/// Handlers whose data reference is a record in a handle. H supplies DataRef (a value with ==),
/// DecodeDataRef (Handle, DataRef*) -> bool (the tag and size checks), NewDataRefHandle (const DataRef&)
/// -> Handle, and StoredDataRef / StoreDataRef on its storage record.
template <class H, class S>
class TRecordDataHandler : public TDataHandlerFrame<H, S> {
public:
    static ComponentResult SetDataRef(S storage, Handle dataRef)
    {
        typename H::DataRef ref;
        if (!H::DecodeDataRef(dataRef, &ref))
            return paramErr;
        auto* record = DataHandlerFrame::StorageRecord(storage);
        if (!record)
            return paramErr;
        H::StoreDataRef(*record, ref);
        return noErr;
    }
    /// A new handle of the stored reference, owned by the caller; nil and -108 when it cannot be made.
    static ComponentResult GetDataRef(S storage, Handle* dataRef)
    {
        if (!dataRef)
            return paramErr;
        *dataRef = nullptr;
        auto* record = DataHandlerFrame::StorageRecord(storage);
        if (!record)
            return paramErr;
        *dataRef = H::NewDataRefHandle(H::StoredDataRef(*record));
        return *dataRef ? ComponentResult(noErr) : ComponentResult(memFullErr);
    }
    static ComponentResult CompareDataRef(S storage, Handle dataRef, Boolean* equal)
    {
        if (!equal)
            return paramErr;
        *equal = false;
        typename H::DataRef ref;
        auto* record = DataHandlerFrame::StorageRecord(storage);
        if (!H::DecodeDataRef(dataRef, &ref) || !record)
            return paramErr;
        *equal = H::StoredDataRef(*record) == ref;
        return noErr;
    }
    static ComponentResult ResolveDataRef(S, Handle dataRef, Boolean* wasChanged, Boolean)
    {
        if (wasChanged)
            *wasChanged = false;
        return H::DecodeDataRef(dataRef, nullptr) ? ComponentResult(noErr) : ComponentResult(paramErr);
    }
    /// Readable for a valid record, nothing otherwise; noErr either way.
    static ComponentResult CanUseDataRef(S, Handle dataRef, SInt32* useFlags)
    {
        if (!useFlags)
            return paramErr;
        *useFlags = H::DecodeDataRef(dataRef, nullptr) ? kDataHCanRead : 0;
        return noErr;
    }
};

// The alias operations of the alias-file handlers, over the file object (a CBigFile subclass) that the
// handler's storage holds. An LException from the file object becomes the result.
namespace AliasFileDataRef {
/// Resolves the alias and only then closes, re-targets and opens the file read-only, so that an alias
/// that does not resolve leaves the previous file open.
ComponentResult SetDataRef(CBigFile* file, Handle dataRef);
/// A new minimal alias of the file, owned by the caller.
ComponentResult GetDataRef(CBigFile* file, Handle* dataRef);
ComponentResult CompareDataRef(CBigFile* file, Handle dataRef, Boolean* equal);
ComponentResult ResolveDataRef(Handle dataRef, Boolean* wasChanged);
ComponentResult CanUseDataRef(Handle dataRef, SInt32* useFlags);
/// The code of an LException thrown by body, else noErr (-108 when memory ran out).
template <class Body>
ComponentResult Guarded(Body&& body);
}   // namespace AliasFileDataRef

/// Handlers whose data reference is an alias of a file. H supplies File (S) -> the file object or null,
/// VirtualSize (file&) -> SInt64 and ReadVirtual (file&, void*, SInt32 count, SInt64 offset), its sizes
/// and converting read, which throw LException on failure.
template <class H, class S>
class TAliasFileDataHandler : public TDataHandlerFrame<H, S> {
public:
    static ComponentResult SetDataRef(S storage, Handle dataRef)
    {
        return AliasFileDataRef::SetDataRef(H::File(storage), dataRef);
    }
    static ComponentResult GetDataRef(S storage, Handle* dataRef)
    {
        return AliasFileDataRef::GetDataRef(H::File(storage), dataRef);
    }
    static ComponentResult CompareDataRef(S storage, Handle dataRef, Boolean* equal)
    {
        return AliasFileDataRef::CompareDataRef(H::File(storage), dataRef, equal);
    }
    static ComponentResult ResolveDataRef(S, Handle dataRef, Boolean* wasChanged, Boolean)
    {
        return AliasFileDataRef::ResolveDataRef(dataRef, wasChanged);
    }
    static ComponentResult CanUseDataRef(S, Handle dataRef, SInt32* useFlags)
    {
        return AliasFileDataRef::CanUseDataRef(dataRef, useFlags);
    }
    /// The low 32 bits of the size; 0 without a file object.
    static ComponentResult GetFileSize(S storage, SInt32* size)
    {
        return AnswerSize(storage, size, [](SInt64 v) { return SInt32(UInt32(UInt64(v))); });
    }
    /// The size capped at 0x7FFFFFFF.
    static ComponentResult GetAvailableFileSize(S storage, SInt32* size)
    {
        return AnswerSize(storage, size, [](SInt64 v) { return SInt32(v > 0x7FFFFFFF ? 0x7FFFFFFF : v); });
    }
    static ComponentResult GetFileSize64(S storage, wide* size)
    {
        return AnswerSize(storage, size, [](SInt64 v) { return DataHandlerFrame::WideOf(v); });
    }
    /// The file object's converting read; -50 without one or for a negative count.
    static ComponentResult GetData(S storage, Ptr destination, SInt64 offset, SInt32 count)
    {
        auto* file = H::File(storage);
        if (!file || count < 0 || (count > 0 && !destination))
            return paramErr;
        if (count == 0)
            return noErr;
        return AliasFileDataRef::Guarded([&] { H::ReadVirtual(*file, destination, count, offset); });
    }

private:
    template <class Out, class Convert>
    static ComponentResult AnswerSize(S storage, Out* out, Convert convert)
    {
        if (!out)
            return paramErr;
        *out = convert(0);
        auto* file = H::File(storage);
        if (!file)
            return noErr;
        return AliasFileDataRef::Guarded([&] { *out = convert(H::VirtualSize(*file)); });
    }
};

template <class Body>
ComponentResult AliasFileDataRef::Guarded(Body&& body)
{
    try {
        body();
        return noErr;
    } catch (const LException& e) {
        return e.GetCode();
    } catch (const std::bad_alloc&) {
        return memFullErr;
    }
}
