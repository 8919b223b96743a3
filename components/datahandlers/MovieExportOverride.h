#pragma once
// The movie-exporter override: registered in this process under the description of the QuickTime movie
// exporter, which it captures. It answers the request for a movie's data-source procedures (256, and their
// disposal 257) from the 'VrNw' atom of the movie's property atom, which names the client's procedures
// for 'vide' and 'soun'; every other call, and those it cannot answer, go to its own instance of the
// captured exporter. Exporters that take their data through 256 so receive what the client delivers.

#include <QuickTime/Components.h>
#include <QuickTime/QuickTimeComponents.h>

#include <MacTypes.h>

/// One track's procedures as the movie names them.
struct MovieExportOverrideSource {
    TimeScale scale;
    MovieExportGetPropertyProcPtr getProperty;
    MovieExportGetDataProcPtr getData;
    SRefCon refCon;
};

/// Instance storage, a cleared block: the self instance, the captured exporter's instance opened for this
/// instance, and the procedures last handed out for video and for sound.
struct MovieExportOverrideStorage {
    ComponentInstance self;
    ComponentInstance captured;
    MovieExportOverrideSource video;
    MovieExportOverrideSource sound;
};

class MovieExportOverride {
public:
    using Storage = MovieExportOverrideStorage*;

    /// Registers the override once per process: the first 'spit'/'MooV'/'appl' exporter under flags and
    /// mask 0x80000, re-registered with its description, name and info and then captured. The same
    /// component on every call; null when there was no exporter or the attempt failed, for good.
    static Component Register();
    /// The exporter the override captured (the reference it is opened through), null before or without it.
    static Component CapturedExporter();

    static ComponentResult Dispatch(ComponentParameters* params, Handle storage);

    static ComponentResult Open(Storage storage, ComponentInstance self);
    static ComponentResult Close(Storage storage, ComponentInstance self);

    /// The procedures the movie names for the track type ('vide' or 'soun'): -50 for missing arguments,
    /// another track type or procedure words that are not ours; -50 without the atom; else the atom
    /// calls' error. Track, start and duration are not looked at.
    static ComponentResult NewGetDataAndPropertiesProcs(Storage storage, OSType trackType, TimeScale* scale,
                                                        Movie movie, Track track, TimeValue start, TimeValue duration,
                                                        MovieExportGetPropertyUPP* getProperty,
                                                        MovieExportGetDataUPP* getData, SRefCon* refCon);
    /// noErr, clearing them, when the three are those handed out for video or sound; -50 otherwise.
    static ComponentResult DisposeGetDataAndPropertiesProcs(Storage storage, MovieExportGetPropertyUPP getProperty,
                                                            MovieExportGetDataUPP getData, SRefCon refCon);
};
