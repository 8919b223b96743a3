/*
 * Puts a component in front of the installed movie exporter, so that a movie can supply its own
 * export procedures. Register finds the exporter, registers the override under the same
 * description and captures the original; it has to run before Open can find an exporter to
 * delegate to. Each instance opens its own instance of the captured exporter, and Dispatch sends
 * it the calls that the override does not handle. Procedures read from the movie's property atom
 * are remembered in one video and one sound slot, which lets the dispose call tell them from the
 * exporter's own.
 */
#include "MovieExportOverride.h"

#include "qtutils/support/UQTUtilsAtomData.h"

#include <QuickTime/Movies.h>

#include <CarbonCore/MacMemory.h>

#include <LiveObjectRegistry.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace {

constexpr OSType kVideo = FourCC("vide");
constexpr OSType kSound = FourCC("soun");
constexpr OSType kPropertyParent = FourCC("VrNw");
constexpr UInt32 kExporterFlags = 0x80000;

// Set once; links call from several threads, so the first attempt is made under the lock. The captured
// exporter is read without it: the override's Open runs while anyone may be registering.
struct Registration {
    std::mutex lock;
    bool attempted = false;
    Component registered = nullptr;
    std::atomic<Component> captured{nullptr};
};
Registration& State()
{
    static Registration& state = *new Registration;   // never destroyed: a call during exit finds it
    return state;
}

Component RegisterOverCapturedExporter(Component* captured)
{
    // The flag is given both as value and as mask, so only an exporter that has it set matches.
    ComponentDescription looking{MovieExportType, FourCC("MooV"), FourCC("appl"), kExporterFlags, kExporterFlags};
    Component exporter = FindNextComponent(nullptr, &looking);
    if (!exporter)
        return nullptr;
    ComponentDescription description{};
    // GetComponentInfo fills these empty handles, and the override is then registered with the
    // exporter's own name, info and description, so a search that matches one matches the other.
    Handle name = NewHandle(0);
    Handle info = NewHandle(0);
    Component registered = nullptr;
    if (name && info && GetComponentInfo(exporter, &description, name, info, nullptr) == noErr) {
        registered = RegisterComponent(&description, &MovieExportOverride::Dispatch, 0, name, info, nullptr);
        // Capturing needs the replacement component, so it comes after a successful registration.
        // If that fails, the original exporter stays uncaptured and in use.
        if (registered)
            *captured = CaptureComponent(exporter, registered);
    }
    if (name)
        DisposeHandle(name);
    if (info)
        DisposeHandle(info);
    return registered;
}

// Other track types have no slot. The null makes NewGetDataAndPropertiesProcs fail, and Dispatch
// then passes the request to the captured exporter.
MovieExportOverrideSource* SlotOf(MovieExportOverrideStorage& s, OSType trackType)
{
    return trackType == kVideo ? &s.video : trackType == kSound ? &s.sound : nullptr;
}

// A slot that handed out these procedures and was not disposed of since.
bool Holds(const MovieExportOverrideSource& slot, MovieExportGetPropertyUPP getProperty, MovieExportGetDataUPP getData,
           SRefCon refCon)
{
    // A non-null getData marks a slot as occupied. Without that test, a dispose call with all null
    // arguments would match an empty slot.
    return slot.getData && slot.getProperty == getProperty && slot.getData == getData && slot.refCon == refCon;
}

template <class Fn> ComponentResult Call(ComponentParameters* params, Handle storage, Fn fn)
{
    return CallComponentFunctionWithStorageProcInfo(storage, params, fn, 0);
}

}   // namespace

Component MovieExportOverride::Register()
{
    Registration& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.attempted) {
        // Set before the outcome is known, so a failed attempt is not repeated and later calls
        // keep returning null.
        state.attempted = true;
        Component captured = nullptr;
        state.registered = RegisterOverCapturedExporter(&captured);
        // The release store pairs with the acquire load in CapturedExporter, which Open calls
        // without taking the lock.
        state.captured.store(captured, std::memory_order_release);
    }
    return state.registered;
}

Component MovieExportOverride::CapturedExporter() { return State().captured.load(std::memory_order_acquire); }

ComponentResult MovieExportOverride::Dispatch(ComponentParameters* params, Handle storage)
{
    if (!params)
        return paramErr;
    const auto* s = reinterpret_cast<MovieExportOverrideStorage*>(storage);
    // There is no captured instance before Open has set the storage, or when no exporter could be
    // opened. Calls that would be passed on then answer paramErr.
    ComponentInstance captured = s ? s->captured : nullptr;
    const auto passOn = [&]() -> ComponentResult {
        return captured ? DelegateComponentCall(params, captured) : ComponentResult(paramErr);
    };
    switch (params->what) {
    case kComponentOpenSelect: return Call(params, storage, &MovieExportOverride::Open);
    case kComponentCloseSelect: return Call(params, storage, &MovieExportOverride::Close);
    case kComponentCanDoSelect: {
        if (params->paramSize != 4)
            return paramErr;
        const SInt16 selector = SInt16(ComponentParameter(params, 0));
        if (selector == kComponentOpenSelect || selector == kComponentCloseSelect || selector == kComponentCanDoSelect)
            return 1;
        // The two procedure selectors are not listed above, so the answer for them is whatever the
        // captured exporter says, and 0 without one.
        return captured ? CallComponentCanDo(captured, selector) : 0;
    }
    case kMovieExportNewGetDataAndPropertiesProcsSelect:
    case kMovieExportDisposeGetDataAndPropertiesProcsSelect: {
        // The own handler runs first, and any error from it leads to a second try with the same
        // parameters by the captured exporter. That works because NewGetDataAndPropertiesProcs
        // writes to the caller's variables only once nothing can fail any more. Without a captured
        // exporter the handler's own error is returned.
        const ComponentResult own = params->what == kMovieExportNewGetDataAndPropertiesProcsSelect
                                        ? Call(params, storage, &MovieExportOverride::NewGetDataAndPropertiesProcs)
                                        : Call(params, storage, &MovieExportOverride::DisposeGetDataAndPropertiesProcs);
        // Not the movie's own procedures: the captured exporter's source cursor, or its own disposal.
        return own != noErr && captured ? DelegateComponentCall(params, captured) : own;
    }
    default: return passOn();
    }
}

ComponentResult MovieExportOverride::Open(Storage, ComponentInstance self)
{
    ComponentDescription description{};
    if (const OSErr err = GetComponentInfo(reinterpret_cast<Component>(self), &description, nullptr, nullptr, nullptr))
        return err;
    auto* s = reinterpret_cast<MovieExportOverrideStorage*>(NewPtrClear(sizeof(MovieExportOverrideStorage)));
    if (!s)
        return memFullErr;
    s->self = self;
    // An instance opens even if there is no exporter to capture or it cannot be opened. The field
    // then stays null from the cleared allocation, and the override still serves movies that bring
    // their own procedures.
    if (Component exporter = CapturedExporter())
        s->captured = OpenComponent(exporter);
    SetComponentInstanceStorage(self, reinterpret_cast<Handle>(s));
    return noErr;
}

ComponentResult MovieExportOverride::Close(Storage storage, ComponentInstance)
{
    // An instance whose Open failed has no storage, so there is nothing to release.
    if (!storage)
        return noErr;
    // The captured instance is closed first because the block disposed of next holds the only
    // reference to it.
    if (storage->captured)
        CloseComponent(storage->captured);
    DisposePtr(reinterpret_cast<Ptr>(storage));
    return noErr;
}

ComponentResult MovieExportOverride::NewGetDataAndPropertiesProcs(Storage storage, OSType trackType, TimeScale* scale,
                                                                  Movie movie, Track, TimeValue, TimeValue,
                                                                  MovieExportGetPropertyUPP* getProperty,
                                                                  MovieExportGetDataUPP* getData, SRefCon* refCon)
{
    if (!storage || !scale || !movie || !getProperty || !getData || !refCon)
        return paramErr;
    // There is one slot for each track type, so a second successful request for the same type
    // replaces the first, whose procedures the dispose call will no longer recognise unless they
    // are identical.
    MovieExportOverrideSource* slot = SlotOf(*storage, trackType);
    if (!slot)
        return paramErr;
    QTAtomContainer atoms = nullptr;
    if (const OSErr err = GetMoviePropertyAtom(movie, &atoms))
        return err;
    // The words are, in order, the time scale, the get-property procedure, the get-data procedure
    // and the refCon.
    UInt32 words[4] = {};
    const OSStatus found =
        UQTUtils::GetAtomData(atoms, kPropertyParent, trackType, sizeof words, words, UQTUtils::kSwap32Array);
    // The container is disposed of before the result is examined, so it is released on the failing
    // path too.
    QTDisposeAtomContainer(atoms);
    if (found != noErr)
        return ComponentResult(found);
    // The words come from the client's atom: only procedures made here are called.
    const MovieExportOverrideSource source{TimeScale(words[0]),
                                           WordToProc<OSErr(SRefCon, SInt32, OSType, void*)>(words[1]),
                                           WordToProc<OSErr(SRefCon, MovieExportGetDataParams*)>(words[2]),
                                           reinterpret_cast<SRefCon>(uintptr_t(words[3]))};
    // Both procedures must have been accepted by WordToProc. Until here neither the slot nor the
    // caller's variables have changed, so a refusal leaves earlier procedures registered.
    if (!source.getProperty || !source.getData)
        return paramErr;
    *slot = source;
    *scale = source.scale;
    *getProperty = source.getProperty;
    *getData = source.getData;
    *refCon = source.refCon;
    return noErr;
}

ComponentResult MovieExportOverride::DisposeGetDataAndPropertiesProcs(Storage storage,
                                                                      MovieExportGetPropertyUPP getProperty,
                                                                      MovieExportGetDataUPP getData, SRefCon refCon)
{
    if (!storage)
        return paramErr;
    // Only the first matching slot is cleared, video before sound. Disposing of the same
    // procedures again finds no match unless the other slot holds them too, and the resulting
    // paramErr sends the call on to the captured exporter. The scale is left as it was, since an
    // empty slot is recognised by getData alone.
    for (MovieExportOverrideSource* slot : {&storage->video, &storage->sound})
        if (Holds(*slot, getProperty, getData, refCon)) {
            slot->getProperty = nullptr;
            slot->getData = nullptr;
            slot->refCon = nullptr;
            return noErr;
        }
    return paramErr;
}
