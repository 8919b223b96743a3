/*
 * Carries the non-template half of the data handlers: one-time component registration, the
 * constant file descriptions, and the helpers that the dispatch templates call. The alias
 * functions follow one path: check the arguments, let the Alias Manager read or resolve the alias,
 * then work on the file object inside Guarded, which turns exceptions into result codes. Outputs
 * are given a neutral value before the work that can fail. The file object belongs to the caller;
 * the one piece of state kept here is the registered component.
 */
#include "DataHandlerFrame.h"

#include "foundation/LXMutex.h"
#include "foundation/TFSSpec.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>

#include <algorithm>
#include <cstring>

CDataHandlerRegistration::CDataHandlerRegistration() : mMutex(std::make_unique<LXMutex>()) {}

// Defined here because the header only forward-declares LXMutex, and unique_ptr needs the complete
// type to delete it.
CDataHandlerRegistration::~CDataHandlerRegistration() = default;

Component CDataHandlerRegistration::Register(OSType subtype, ComponentRoutineUPP dispatcher)
{
    // Once registered, calls end here without the lock; the acquire load pairs with the release
    // store below.
    if (Component kept = Registered())
        return kept;
    // Requests of different links arrive on different threads: the first two calls must not both register.
    LXMutexHolder hold(*mMutex);
    // A thread that waited for the mutex finds the component its predecessor stored; without this
    // second look it would register another.
    if (Component kept = Registered())
        return kept;
    const ComponentDescription description = DataHandlerDescription(subtype);
    Component registered = RegisterComponent(&description, dispatcher, 0, nullptr, nullptr, nullptr);
    if (registered)
        mComponent.store(registered, std::memory_order_release);
    return registered;
}

namespace {

// CFSTR is not a constant expression, so the constexpr descriptions hold a function pointer
// instead. The string is a constant that GetFileNameCFString retains before handing it out.
CFStringRef AudioFileName() { return CFSTR("audio.aif"); }
CFStringRef TransportStreamFileName() { return CFSTR("test.mpg"); }
CFStringRef MPEGVideoFileName() { return CFSTR("video.mpg"); }

constexpr DataHandlerFileKind kAudioFile{"audio.aif", &AudioFileName, "audio/x-aiff", FourCC("AIFC")};
constexpr DataHandlerFileKind kTransportStreamFile{"test.mpg", &TransportStreamFileName, "video/x-mpeg",
                                                   FourCC("MPEG")};
constexpr DataHandlerFileKind kMPEGVideoFile{"video.mpg", &MPEGVideoFileName, "video/x-mpeg", FourCC("MPEG")};

// Kept separately from the switch in Dispatch: kDataHTaskSelect and kDataHGetInfoFlagsSelect are
// dispatched but not listed, so CanDo answers false for them.
constexpr SInt16 kCanDoSelectors[] = {
    kComponentTargetSelect,      kComponentRegisterSelect,         kComponentVersionSelect,
    kComponentCanDoSelect,       kComponentCloseSelect,            kComponentOpenSelect,
    kDataHSetDataRefSelect,      kDataHGetDataRefSelect,           kDataHCompareDataRefSelect,
    kDataHScheduleDataSelect,    kDataHFinishDataSelect,           kDataHResolveDataRefSelect,
    kDataHGetFileSizeSelect,     kDataHCanUseDataRefSelect,        kDataHGetFileNameSelect,
    kDataHGetAvailableFileSizeSelect, kDataHGetMacOSFileTypeSelect, kDataHGetMIMETypeSelect,
    kDataHScheduleData64Select,  kDataHGetFileSize64Select,        kDataHGetFileNameCFStringSelect,
};

}   // namespace

const DataHandlerFileKind& AudioDataHandlerFileKind() { return kAudioFile; }
const DataHandlerFileKind& TransportStreamDataHandlerFileKind() { return kTransportStreamFile; }
const DataHandlerFileKind& MPEGVideoDataHandlerFileKind() { return kMPEGVideoFile; }

namespace DataHandlerFrame {

bool CanDo(SInt16 selector)
{
    for (SInt16 s : kCanDoSelectors)
        if (s == selector)
            return true;
    return false;
}

// The order matters: the master pointer may be read only after the handle proves non-nil and
// valid.
bool HasContents(Handle h) { return h && IsHandleValid(h) && *h; }

void CopyStr255(const char* text, StringPtr out)
{
    // The length must fit in one byte. "audio.aif" becomes 9 and nine characters, so out needs n +
    // 1 bytes; no terminator is written.
    const size_t n = std::min<size_t>(std::strlen(text), 255);
    out[0] = UInt8(n);
    std::memcpy(out + 1, text, n);
}

ComponentResult Complete(ComponentResult result, Ptr destination, SRefCon refCon, DataHCompletionUPP completion)
{
    // Runs before the call returns, on failure as well as success. The procedure gets the result
    // narrowed to 16 bits, the caller the full value.
    if (completion)
        completion(destination, refCon, OSErr(result));
    return result;
}

}   // namespace DataHandlerFrame

namespace AliasFileDataRef {

namespace {

AliasHandle AliasOf(Handle dataRef) { return reinterpret_cast<AliasHandle>(dataRef); }

// The alias must at least describe its target before anything resolves it.
OSStatus CopyInfo(Handle dataRef)
{
    // With every output null, only the status is wanted; the alias is read but its target is not
    // looked up.
    return FSCopyAliasInfo(AliasOf(dataRef), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}   // namespace

ComponentResult SetDataRef(CBigFile* file, Handle dataRef)
{
    if (!file || !DataHandlerFrame::HasContents(dataRef))
        return paramErr;
    if (const OSStatus err = CopyInfo(dataRef))
        return err;
    FSRef target;
    Boolean wasChanged = false;
    if (const OSErr err = FSResolveAlias(nullptr, AliasOf(dataRef), &target, &wasChanged))
        return err;
    // If Open throws, the previous file is already closed and the spec already names the new
    // target; the error code is returned.
    return Guarded([&] {
        if (file->IsOpen())
            file->Close();
        file->SetSpec(TFSSpec(target));
        file->Open(fsRdPerm);
    });
}

ComponentResult GetDataRef(CBigFile* file, Handle* dataRef)
{
    if (!dataRef)
        return paramErr;
    *dataRef = nullptr;
    if (!file)
        return paramErr;
    OSErr result = noErr;
    // Failures arrive two ways: exceptions through thrown, the Alias Manager's status through
    // result. After an exception, dataRef is still null.
    const ComponentResult thrown = Guarded([&] {
        const FSRef ref = file->GetSpec().MakeFSRef();
        AliasHandle alias = nullptr;
        result = FSNewAliasMinimal(&ref, &alias);
        *dataRef = reinterpret_cast<Handle>(alias);
    });
    return thrown ? thrown : result;
}

ComponentResult CompareDataRef(CBigFile* file, Handle dataRef, Boolean* equal)
{
    if (!equal)
        return paramErr;
    *equal = false;
    // An empty reference simply equals nothing, so it is answered before the file object is even
    // required.
    if (!DataHandlerFrame::HasContents(dataRef))
        return noErr;
    if (!file)
        return paramErr;
    FSRef target;
    Boolean wasChanged = false;
    if (const OSErr err = FSResolveAlias(nullptr, AliasOf(dataRef), &target, &wasChanged))
        return err;
    OSErr compared = noErr;
    if (const ComponentResult thrown = Guarded([&] {
            const FSRef mine = file->GetSpec().MakeFSRef();
            compared = FSCompareFSRefs(&target, &mine);
        }))
        return thrown;
    // FSCompareFSRefs gives noErr only for the same object; any other status is passed on with
    // equal left false.
    if (compared != noErr)
        return compared;
    *equal = true;
    return noErr;
}

ComponentResult ResolveDataRef(Handle dataRef, Boolean* wasChanged)
{
    if (!DataHandlerFrame::HasContents(dataRef))
        return paramErr;
    if (const OSStatus err = CopyInfo(dataRef))
        return err;
    FSRef target;
    Boolean changed = false;
    const OSErr err = FSResolveAlias(nullptr, AliasOf(dataRef), &target, &changed);
    // Written even when resolving failed; the earlier returns leave it untouched.
    if (wasChanged)
        *wasChanged = changed;
    return err;
}

ComponentResult CanUseDataRef(Handle dataRef, SInt32* useFlags)
{
    if (!useFlags)
        return paramErr;
    *useFlags = 0;
    if (!DataHandlerFrame::HasContents(dataRef))
        return paramErr;
    // The target is not resolved, so a readable alias earns kDataHCanRead even if its file is
    // gone; SetDataRef reports that later.
    const OSStatus err = CopyInfo(dataRef);
    if (err == noErr)
        *useFlags = kDataHCanRead;
    return err;
}

}   // namespace AliasFileDataRef
