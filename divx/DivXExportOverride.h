#pragma once
// The DivX exporter override: a movie-export component registered in this process in front of an installed
// DivX exporter that cannot export from procedures. It captures that exporter, passes it every call it
// does not handle, and answers an export from procedures itself: it asks the client's callback peer for
// the export's shape, builds a placeholder movie whose tracks stand for the client's data sources and
// names their procedures in its property atom, and has the captured exporter export that movie (the
// movie-exporter override then hands the exporter the client's procedures). It also repairs the output
// name of exports to an alias. No locks: it runs on the thread that makes the call.

#include <CarbonCore/Files.h>
#include <QuickTime/Components.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <MacTypes.h>

#include <cstddef>
#include <cstdint>

class CDivXExportOverrideCallback;

/// One movie-export data source as MovieExportAddDataSource gives it; present only when all four are set.
struct ExportDataSource {
    TimeScale timeScale;
    MovieExportGetPropertyProcPtr getProperty;
    MovieExportGetDataProcPtr getData;
    SRefCon refCon;

    bool Present() const { return timeScale != 0 && getProperty && getData && refCon; }
};

/// Instance storage, a cleared block. It never leaves the process, so its fields are pointer-wide. The
/// peer is not retained: it is looked up among the live proxies again whenever it is used.
struct ExportOverrideStorage {
    ComponentInstance self;
    ComponentInstance captured;   // an instance of the captured exporter, or null when it did not open
    ExportDataSource video;
    ExportDataSource sound;
    MovieProgressProcPtr progressProc;
    SRefCon progressRefCon;
    CDivXExportOverrideCallback* peer;
};

class DivXExportOverride {
public:
    using Storage = ExportOverrideStorage*;

    /// The first DivX exporter ('spit'/'VfW '/'DARC' under flags and mask 0x80000) that opens and cannot
    /// export from procedures gets the override registered in front of it (this process only) and is
    /// captured. The first call's answer on every call, null included; concurrent first callers wait for it.
    static Component Register();
    /// The exporter the override captured (the reference it is opened through), null before or without it.
    static Component CapturedExporter();

    static ComponentResult Dispatch(ComponentParameters* params, Handle storage);

    /// -108 without memory; GetComponentInfo's error (the storage freed); else noErr, the captured exporter
    /// opened for the instance when it opens.
    static ComponentResult Open(Storage storage, ComponentInstance self);
    static ComponentResult Close(Storage storage, ComponentInstance self);
    static ComponentResult SetProgressProc(Storage storage, MovieProgressProcPtr proc, SRefCon refCon);
    /// 'vide' and 'soun' replace the source of their kind; other track types -50. The track id stays.
    static ComponentResult AddDataSource(Storage storage, OSType trackType, TimeScale scale, SInt32* trackID,
                                         MovieExportGetPropertyProcPtr getProperty, MovieExportGetDataProcPtr getData,
                                         SRefCon refCon);
    /// 'VrNw' 'AVeX': the peer in its reference form, naming a live proxy (else -50, the peer kept);
    /// 'VrNw' 'NPrg': noErr with a captured instance; anything else -50.
    static ComponentResult SetComponentProperty(Storage storage, ComponentPropertyClass propertyClass,
                                                ComponentPropertyID propertyID, ByteCount size,
                                                ConstComponentValuePtr value);
    /// Exports the movie to the alias's target through the captured exporter; when the target is missing
    /// afterwards, the exporter's "(1).avi" sibling is renamed to it. A target whose name a file
    /// specification cannot hold goes to the exporter as an alias, or is refused with -37 (bdNamErr, nothing
    /// written) when the exporter takes no data reference. The same holds for FromProceduresToDataRef.
    static ComponentResult ToDataRef(Storage storage, Handle dataRef, OSType dataRefType, Movie movie, Track track,
                                     TimeValue start, TimeValue duration);
    /// The export of the added sources through a placeholder movie, shaped by the peer's answers.
    static ComponentResult FromProceduresToDataRef(Storage storage, Handle dataRef, OSType dataRefType);

    /// The proxy word of a peer reference: a non-zero container whose first child is a type-14 element of
    /// 8 bytes, all within the size; false for anything else.
    static bool ReadPeerReference(const void* bytes, size_t size, uint32_t* word);
};

/// The component property class and ids of the override.
inline constexpr OSType kDivXExportOverridePropertyClass = FourCC("VrNw");
inline constexpr OSType kDivXExportOverridePeerProperty = FourCC("AVeX");
inline constexpr OSType kDivXExportOverrideProgressProperty = FourCC("NPrg");
