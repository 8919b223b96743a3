#include "divx/DivXExportOverride.h"

#include "divx/CDivXExportOverrideCallback.h"
#include "divx/DivXGeometry.h"

#include "components/datahandlers/MovieExportDataHandler.h"
#include "components/datahandlers/MovieExportOverride.h"
#include "components/shims64/UQTShims64Hooks.h"
#include "qtutils/movies/UQTUtilsBlankMovies.h"
#include "qtutils/support/UQTUtilsComponents.h"

#include "qt64/CQT64CallbackScope.h"
#include "qt64/QT64ExportBridges.h"
#include "qt64/QT64Handles.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CFString.h>

#include <LiveObjectRegistry.h>
#include <LowArena.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr OSType kVideo = FourCC("vide");
constexpr OSType kSound = FourCC("soun");
constexpr OSType kAlias = FourCC("alis");
constexpr UInt32 kExporterFlags = 0x80000;      // the exporter must be asked for its source media type
constexpr int kNewestProceduresVersion = 519;   // exporters at or below it cannot take a placeholder
constexpr uint32_t kPeerElementTag = 0x4400000E;
constexpr UInt32 kPathBufferSize = 1023;

std::atomic<Component> sCaptured{nullptr};

ComponentDescription ExporterDescription()
{
    return {MovieExportType, FourCC("VfW "), FourCC("DARC"), kExporterFlags, kExporterFlags};
}

// Disposes a handle made here on every path.
struct OwnedHandle {
    Handle h = nullptr;
    OwnedHandle() = default;
    explicit OwnedHandle(Handle made) : h(made) {}
    ~OwnedHandle()
    {
        if (h)
            DisposeHandle(h);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
};

Component RegisterInFrontOfExporter()
{
    ComponentDescription looking = ExporterDescription();
    Component exporter = FindNextComponent(nullptr, &looking);
    if (!exporter)
        return nullptr;
    OwnedHandle name(NewHandle(0)), info(NewHandle(0));
    ComponentDescription description{};
    if (!name.h || !info.h || GetComponentInfo(exporter, &description, name.h, info.h, nullptr) != noErr)
        return nullptr;
    ComponentInstance probe = OpenComponent(exporter);
    if (!probe)
        return nullptr;
    const ComponentResult canDo = CallComponentCanDo(probe, kMovieExportFromProceduresToDataRefSelect);
    (void)CloseComponent(probe);   // only its answer was wanted
    if (canDo == 1)
        return nullptr;   // it exports from procedures itself
    Component registered = RegisterComponent(&description, &DivXExportOverride::Dispatch, 0, name.h, info.h, nullptr);
    if (!registered)
        return nullptr;
    sCaptured.store(CaptureComponent(exporter, registered), std::memory_order_release);
    return registered;
}

template <class Fn> ComponentResult Call(ComponentParameters* params, Handle storage, Fn fn)
{
    return CallComponentFunctionWithStorageProcInfo(storage, params, fn, 0);
}

bool HandledHere(SInt16 selector)
{
    switch (selector) {
    case kQTSetComponentPropertySelect:
    case kComponentCanDoSelect:
    case kComponentCloseSelect:
    case kComponentOpenSelect:
    case kMovieExportSetProgressProcSelect:
    case kMovieExportToDataRefSelect:
    case kMovieExportFromProceduresToDataRefSelect:
    case kMovieExportAddDataSourceSelect: return true;
    default: return false;
    }
}

// The target of an alias data reference: its reference, file specification, name and path.
struct Target {
    FSRef ref{};
    FSSpec spec{};
    HFSUniStr255 name{};
    std::string path;
};

OSErr ResolveTarget(Handle dataRef, Target* target)
{
    Boolean changed = false;
    if (const OSErr err = FSResolveAliasWithMountFlags(nullptr, reinterpret_cast<AliasHandle>(dataRef), &target->ref,
                                                       &changed, kResolveAliasFileNoUI))
        return err;
    if (const OSErr err =
            FSGetCatalogInfo(&target->ref, kFSCatInfoNone, nullptr, &target->name, &target->spec, nullptr))
        return err;
    UInt8 path[kPathBufferSize] = {};
    if (const OSErr err = FSRefMakePath(&target->ref, path, kPathBufferSize))
        return err;
    target->path = reinterpret_cast<const char*>(path);
    return noErr;
}

// Whether the file specification still names the target: a name longer than its 63 bytes comes back cut,
// one the system encoding cannot hold comes back with '?', and either would name another file.
bool SpecNamesTarget(const Target& target)
{
    const UInt8 length = target.spec.name[0];
    if (length >= sizeof target.spec.name)
        return false;
    CFStringRef text = CFStringCreateWithPascalString(nullptr, target.spec.name, kCFStringEncodingMacRoman);
    if (!text)
        return false;
    const CFIndex n = CFStringGetLength(text);
    bool same = n == CFIndex(target.name.length);
    if (same) {
        std::vector<UniChar> name(static_cast<size_t>(n));
        CFStringGetCharacters(text, CFRangeMake(0, n), name.data());
        same = std::equal(name.begin(), name.end(), target.name.unicode);
    }
    CFRelease(text);
    return same;
}

// How an export reaches the target and nowhere else: its file specification when that names it, else an
// alias to its reference when the exporter takes one; with neither, the export is refused.
enum class Route { kSpec, kAlias, kNone };

Route RouteTo(ComponentInstance exporter, const Target& target)
{
    if (SpecNamesTarget(target))
        return Route::kSpec;
    return CallComponentCanDo(exporter, kMovieExportToDataRefSelect) == 1 ? Route::kAlias : Route::kNone;
}

ComponentResult ExportToTarget(ComponentInstance exporter, Route route, const Target& target, Movie movie, Track track,
                               TimeValue start, TimeValue duration)
{
    if (route == Route::kSpec)
        return MovieExportToFile(exporter, &target.spec, movie, track, start, duration);
    if (route != Route::kAlias)
        return bdNamErr;
    AliasHandle alias = nullptr;
    if (const OSErr err = FSNewAliasMinimal(&target.ref, &alias))
        return err;
    OwnedHandle ref(reinterpret_cast<Handle>(alias));
    return MovieExportToDataRef(exporter, ref.h, kAlias, movie, track, start, duration);
}

// The name the exporter leaves its output under when it does not write the target: ".avi" (exact case)
// replaced, or anything else kept, then "(1).avi". A string of its own, so no path length overruns it.
std::string SiblingPath(std::string path)
{
    if (path.size() > 3 && path.compare(path.size() - 4, 4, ".avi") == 0)
        path.resize(path.size() - 4);
    return path + "(1).avi";
}

// The quadruple as the records keep it: procedures as words of ours, the reference constant as its low
// address. False when a present source has a value that no 32-bit word can name.
bool WordsOf(const ExportDataSource& source, QTDataSourceRecord* words)
{
    *words = {};
    if (!source.Present())
        return true;
    *words = {uint32_t(source.timeScale), ProcToWord(source.getProperty), ProcToWord(source.getData),
              LowAddressWord(source.refCon)};
    return words->getPropertyProc && words->getDataProc && words->refCon;
}

// The peer a client's video source answers for 'AVeX', when its procedures are the movie interface's
// forwarders; null for any failure, an exception from the client included.
CDivXExportOverrideCallback* PeerFromVideoSource(const ExportDataSource& video)
{
    if (video.getProperty != &QT64MovieExportGetPropertyProc || video.getData != &QT64MovieExportGetDataProc)
        return nullptr;
    QT64MoviePropertyDataSourceObject* source = QT64DataSourceFromRefcon(video.refCon);
    if (!source)
        return nullptr;
    const QT64Handle answer = QT64::NewHandleClear(0);
    if (!answer)
        return nullptr;
    CDivXExportOverrideCallback* peer = nullptr;
    try {
        if (source->GetProperty(0, kDivXExportOverridePeerProperty, answer) == noErr) {
            const char* bytes = QT64::DerefHandle(answer);
            const int size = QT64::GetHandleSize(answer);
            uint32_t word = 0;
            if (bytes && size > 0 && DivXExportOverride::ReadPeerReference(bytes, size_t(size), &word))
                peer = CDivXExportOverrideCallback::FindLive(word);
        }
    } catch (...) {
        peer = nullptr;   // the client's failure is no peer
    }
    QT64::DisposeHandle(answer);
    return peer;
}

struct PeerAnswers {
    int width = 0, height = 0;
    QT64TimeRecord duration{};
    int sampleRate = 0;
    short channels = 0;
    QT64Fixed frameRate = 0;
    bool yuvScaling = false;
};

}   // namespace

Component DivXExportOverride::Register()
{
    static const Component registered = RegisterInFrontOfExporter();
    return registered;
}

Component DivXExportOverride::CapturedExporter() { return sCaptured.load(std::memory_order_acquire); }

ComponentResult DivXExportOverride::Dispatch(ComponentParameters* params, Handle storage)
{
    if (!params)
        return paramErr;
    const auto* s = reinterpret_cast<const ExportOverrideStorage*>(storage);
    ComponentInstance captured = s ? s->captured : nullptr;
    switch (params->what) {
    case kComponentOpenSelect: return Call(params, storage, &DivXExportOverride::Open);
    case kComponentCloseSelect: return Call(params, storage, &DivXExportOverride::Close);
    case kComponentCanDoSelect: {
        if (params->paramSize != 4)
            return paramErr;
        const SInt16 selector = SInt16(ComponentParameter(params, 0));
        if (HandledHere(selector))
            return 1;
        return captured ? CallComponentCanDo(captured, selector) : 0;
    }
    case kQTSetComponentPropertySelect: {
        const ComponentResult own = Call(params, storage, &DivXExportOverride::SetComponentProperty);
        return own != noErr && captured ? DelegateComponentCall(params, captured) : own;
    }
    case kMovieExportSetProgressProcSelect:
        // The captured exporter reports the export's progress; the record here is the override's own.
        if (captured && DelegateComponentCall(params, captured) == noErr)
            return noErr;
        return Call(params, storage, &DivXExportOverride::SetProgressProc);
    case kMovieExportToDataRefSelect: return Call(params, storage, &DivXExportOverride::ToDataRef);
    case kMovieExportFromProceduresToDataRefSelect:
        return Call(params, storage, &DivXExportOverride::FromProceduresToDataRef);
    case kMovieExportAddDataSourceSelect: return Call(params, storage, &DivXExportOverride::AddDataSource);
    default: return captured ? DelegateComponentCall(params, captured) : ComponentResult(paramErr);
    }
}

ComponentResult DivXExportOverride::Open(Storage, ComponentInstance self)
{
    auto* s = reinterpret_cast<ExportOverrideStorage*>(NewPtrClear(sizeof(ExportOverrideStorage)));
    if (!s)
        return memFullErr;
    ComponentDescription description{};
    if (const OSErr err =
            GetComponentInfo(reinterpret_cast<Component>(self), &description, nullptr, nullptr, nullptr)) {
        DisposePtr(reinterpret_cast<Ptr>(s));   // nothing is attached, so nothing else would free it
        return err;
    }
    s->self = self;
    if (Component exporter = CapturedExporter())
        s->captured = OpenComponent(exporter);
    SetComponentInstanceStorage(self, reinterpret_cast<Handle>(s));
    return noErr;
}

ComponentResult DivXExportOverride::Close(Storage storage, ComponentInstance)
{
    if (!storage)
        return noErr;
    if (storage->captured)
        (void)CloseComponent(storage->captured);   // the instance ends whatever the exporter answers
    DisposePtr(reinterpret_cast<Ptr>(storage));
    return noErr;
}

ComponentResult DivXExportOverride::SetProgressProc(Storage storage, MovieProgressProcPtr proc, SRefCon refCon)
{
    if (!storage)
        return paramErr;
    storage->progressProc = proc;
    storage->progressRefCon = refCon;
    return noErr;
}

ComponentResult DivXExportOverride::AddDataSource(Storage storage, OSType trackType, TimeScale scale, SInt32*,
                                                  MovieExportGetPropertyProcPtr getProperty,
                                                  MovieExportGetDataProcPtr getData, SRefCon refCon)
{
    if (!storage)
        return paramErr;
    ExportDataSource* slot = trackType == kVideo ? &storage->video : trackType == kSound ? &storage->sound : nullptr;
    if (!slot)
        return paramErr;
    *slot = {scale, getProperty, getData, refCon};
    return noErr;
}

bool DivXExportOverride::ReadPeerReference(const void* bytes, size_t size, uint32_t* word)
{
    if (!bytes || size <= 7 || !word)
        return false;
    const auto* p = static_cast<const UInt8*>(bytes);
    uint32_t tag, length;
    std::memcpy(&tag, p, 4);
    std::memcpy(&length, p + 4, 4);
    if (tag == 0 || uint64_t(length) + 8 > size)
        return false;
    // The first child: whole within the container, a non-zero tag.
    if (length < 8)
        return false;
    uint32_t childTag, childLength;
    std::memcpy(&childTag, p + 8, 4);
    std::memcpy(&childLength, p + 12, 4);
    if (childTag == 0 || childLength > length - 8)
        return false;
    if (childTag != kPeerElementTag || childLength != 8)
        return false;
    uint64_t value;
    std::memcpy(&value, p + 16, 8);
    *word = uint32_t(value);
    return true;
}

ComponentResult DivXExportOverride::SetComponentProperty(Storage storage, ComponentPropertyClass propertyClass,
                                                         ComponentPropertyID propertyID, ByteCount size,
                                                         ConstComponentValuePtr value)
{
    if (!storage || propertyClass != kDivXExportOverridePropertyClass)
        return paramErr;
    switch (propertyID) {
    case kDivXExportOverridePeerProperty: {
        uint32_t word = 0;
        if (!ReadPeerReference(value, size, &word))
            return paramErr;
        // The value comes from the client: only a live proxy is kept.
        CDivXExportOverrideCallback* peer = CDivXExportOverrideCallback::FindLive(word);
        if (!peer)
            return paramErr;
        storage->peer = peer;
        return noErr;
    }
    case kDivXExportOverrideProgressProperty:
        return storage->captured ? ComponentResult(noErr) : ComponentResult(paramErr);
    default: return paramErr;
    }
}

ComponentResult DivXExportOverride::ToDataRef(Storage storage, Handle dataRef, OSType dataRefType, Movie movie,
                                              Track track, TimeValue start, TimeValue duration)
{
    if (!storage || !storage->captured || !dataRef || !IsHandleValid(dataRef) || dataRefType != kAlias)
        return paramErr;
    Target target;
    if (const OSErr err = ResolveTarget(dataRef, &target))
        return err;
    const Route route = RouteTo(storage->captured, target);
    if (route == Route::kNone)
        return bdNamErr;
    const std::string sibling = SiblingPath(target.path);
    const ComponentResult exported = ExportToTarget(storage->captured, route, target, movie, track, start, duration);
    // The path names the target whatever its name; its file specification may not.
    FSRef written{};
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(target.path.c_str()), &written, nullptr) == noErr)
        return exported;
    // The exporter wrote its output under the sibling name: give it the target's.
    FSRef siblingRef{};
    Boolean isDirectory = false;
    OSErr renamed = FSPathMakeRef(reinterpret_cast<const UInt8*>(sibling.c_str()), &siblingRef, &isDirectory);
    if (renamed == noErr)
        renamed = isDirectory ? OSErr(fnfErr)
                              : FSRenameUnicode(&siblingRef, target.name.length, target.name.unicode, 0, nullptr);
    return exported != noErr ? exported : ComponentResult(renamed);
}

ComponentResult DivXExportOverride::FromProceduresToDataRef(Storage storage, Handle dataRef, OSType dataRefType)
{
    if (!storage || !storage->captured || !dataRef || !IsHandleValid(dataRef) || dataRefType != kAlias)
        return paramErr;
    (void)MovieExportOverride::Register();   // the placeholder's data reaches the exporter through it
    if (!storage->video.Present() || GetComponentVersion(storage->captured) <= kNewestProceduresVersion)
        return paramErr;

    // A stored peer may have been ended by the client since it was set.
    CDivXExportOverrideCallback* peer = storage->peer
                                            ? CDivXExportOverrideCallback::FindLive(LowAddressWord(storage->peer))
                                            : PeerFromVideoSource(storage->video);
    if (!peer)
        return paramErr;

    Target target;
    if (const OSErr err = ResolveTarget(dataRef, &target))
        return err;
    const Route route = RouteTo(storage->captured, target);
    if (route == Route::kNone)
        return bdNamErr;   // before the peer is asked for the export's shape

    // The client's answers; a failed question is kept in the export's callback scope (or, outside one,
    // becomes the entry's status), and nothing is built.
    PeerAnswers a;
    const short asked = CQT64CallbackScope::Run([&]() -> short {
        a.width = peer->GetDstWidth();
        a.height = peer->GetDstHeight();
        if (a.width <= 0 || a.height <= 0)
            return paramErr;
        a.duration = peer->GetTotalDuration(true);
        a.sampleRate = peer->GetSoundSampleRate();
        a.channels = short(peer->GetSoundChannelCount());
        a.frameRate = peer->GetImageFrameRate();
        a.yuvScaling = peer->GetYUVToRGBScaling();
        return noErr;
    });
    if (asked != noErr)
        return asked;
    if (a.duration.scale == 0)
        return paramErr;   // no duration can be had from it

    QTDataSourceRecord video, sound;
    if (!WordsOf(storage->video, &video) || !WordsOf(storage->sound, &sound))
        return paramErr;
    OwnedHandle soundRef;
    if (storage->sound.Present()) {
        (void)MovieExportDataHandler::Register();   // an existing registration serves as well
        const MovieExportDataRef record{
            kSound, 2, storage->sound.timeScale, sound.getPropertyProc, sound.getDataProc, sound.refCon};
        soundRef.h = record.NewHandle();
        if (!soundRef.h)
            return memFullErr;
    }
    const double seconds = double(a.duration.value) / double(a.duration.scale);
    Movie placeholder = UQTUtils::MakeBlankMovieWithDataHandler(
        a.width, a.height, double(a.frameRate) / 65536.0, seconds, a.sampleRate, a.channels, DivXExportTimeScale(),
        !a.yuvScaling, false, 0, nullptr, soundRef.h ? MovieExportDataRef::kType : OSType(0), soundRef.h);
    if (!placeholder)
        return paramErr;
    SetMovieActive(placeholder, true);
    ComponentResult result = UQTUtils::SetMovieDataSourceProperties(placeholder, &video, &sound);
    if (result == noErr)
        result =
            ExportToTarget(storage->captured, route, target, placeholder, nullptr, 0, GetMovieDuration(placeholder));
    DisposeMovie(placeholder);
    return result;
}

namespace {
// The client's getter lives below this library and reaches the override through its hook.
const bool kHookFilled = [] {
    UQTShims64Hooks::SetDivXExportRegistrar(&DivXExportOverride::Register);
    return true;
}();
}   // namespace
