// A remote method of the test build of Kinoport only: the procedures a movie's data-source property atom
// names, asked for through the movie-exporter override as an export asks for them, and called once each
// inside a callback scope, so that the test parent sees what the client's data sources answer.

#include "components/datahandlers/MovieExportDataHandler.h"
#include "components/datahandlers/MovieExportOverride.h"

#include "qt64/CQT64CallbackScope.h"
#include "qt64/QT64Types.h"

#include "rpc/MxMethod.h"

#include "foundation/LException.h"

#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <LowArena.h>

#include <cstring>
#include <string>

namespace {

/// The track type's procedures from the override; the get-property procedure on the value's bytes (the
/// whole element is the buffer) and, when the record holds a native get-data record, the get-data procedure
/// on it. scale: the record's time scale; dataStatus: the get-data answer; kept: "code text" of the
/// exception the scope kept, or "". The result is the override's status, else the get-property answer.
int CallDataSourceThroughOverride(QT64Movie movie, QT64OSType trackType, int trackID, QT64OSType property,
                                  MxAtom& value, MxAtom& record, int& scale, int& dataStatus, std::string& kept)
{
    scale = 0;
    dataStatus = 0;
    kept.clear();
    if (!MovieExportOverride::Register())
        return -2003;
    MovieExportComponent exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    if (!exporter)
        return -2003;
    TimeScale ts = 0;
    MovieExportGetPropertyUPP getProperty = nullptr;
    MovieExportGetDataUPP getData = nullptr;
    SRefCon refCon = nullptr;
    ComponentResult result = MovieExportNewGetDataAndPropertiesProcs(exporter, trackType, &ts, movie.Get(), nullptr, 0,
                                                                     0, &getProperty, &getData, &refCon);
    if (result == noErr) {
        scale = int(ts);
        CQT64CallbackScope scope;
        result = getProperty(refCon, trackID, property, value.Length() ? value.Payload() : nullptr);
        MovieExportGetDataParams params{};
        if (record.Length() == sizeof params) {
            std::memcpy(&params, record.Payload(), sizeof params);
            dataStatus = getData(refCon, &params);
            record = MxAtom(MxElement(FourCC("qRwd"), sizeof params, &params));
        }
        try {
            scope.RethrowKept();
        } catch (const LException& e) {
            kept = std::to_string(e.GetCode()) + " " + e.what();
        }
        (void)MovieExportDisposeGetDataAndPropertiesProcs(exporter, getProperty, getData, refCon);
    }
    (void)CloseComponent(exporter);   // the answers are taken
    return int(result);
}

/// A placeholder movie of seconds of stereo 16-bit sound on 'MExp' data that the movie's 'soun' data source
/// delivers (its procedures asked of the override), exported by the movie exporter into the data reference
/// inside a callback scope, as the export of a client's recording runs. kept: as above.
int ExportSoundThroughOverride(QT64Movie movie, int seconds, QT64Handle dataRef, QT64OSType dataRefType,
                               std::string& kept)
{
    kept.clear();
    if (!MovieExportOverride::Register() || !MovieExportDataHandler::Register())
        return -2003;
    MovieExportComponent exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    if (!exporter)
        return -2003;
    TimeScale scale = 0;
    MovieExportGetPropertyUPP getProperty = nullptr;
    MovieExportGetDataUPP getData = nullptr;
    SRefCon refCon = nullptr;
    ComponentResult result = MovieExportNewGetDataAndPropertiesProcs(exporter, FourCC("soun"), &scale, movie.Get(),
                                                                     nullptr, 0, 0, &getProperty, &getData, &refCon);
    if (result == noErr && (scale <= 0 || seconds <= 0))
        result = paramErr;
    Movie placeholder = result == noErr ? NewMovie(0) : nullptr;
    if (placeholder) {
        Track track = NewMovieTrack(placeholder, 0, 0, 0x100);
        const MovieExportDataRef ref{FourCC("soun"),        1, scale, ProcToWord(getProperty), ProcToWord(getData),
                                     LowAddressWord(refCon)};
        Handle refHandle = ref.NewHandle();
        Media media = NewTrackMedia(track, FourCC("soun"), scale, refHandle, MovieExportDataRef::kType);
        DisposeHandle(refHandle);
        Handle desc = NewHandleClear(sizeof(SoundDescription));
        auto* d = reinterpret_cast<SoundDescription*>(*desc);
        d->descSize = sizeof(SoundDescription);
        d->dataFormat = FourCC("twos");
        d->dataRefIndex = 1;
        d->numChannels = 2;
        d->sampleSize = 16;
        d->sampleRate = UnsignedFixed(scale) << 16;
        for (SInt32 at = 0; media && result == noErr && at < seconds * scale; at += scale)
            result = AddMediaSampleReference(media, at * 4, UInt32(scale * 4), 1,
                                             reinterpret_cast<SampleDescriptionHandle>(desc), scale, 0, nullptr);
        DisposeHandle(desc);
        if (result == noErr)
            result = InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x10000);
        if (result == noErr) {
            CQT64CallbackScope scope;
            result = MovieExportToDataRef(exporter, dataRef.Get(), dataRefType, placeholder, nullptr, 0,
                                          GetMovieDuration(placeholder));
            try {
                scope.RethrowKept();
            } catch (const LException& e) {
                kept = std::to_string(e.GetCode()) + " " + e.what();
            }
        }
        DisposeMovie(placeholder);
    }
    if (getProperty)
        (void)MovieExportDisposeGetDataAndPropertiesProcs(exporter, getProperty, getData, refCon);
    (void)CloseComponent(exporter);   // the export has ended
    return int(result);
}

const MxMethodRow kRows[] = {
    MxServe<&CallDataSourceThroughOverride>(kMxStatic, "KinoportTest::CallDataSourceThroughOverride",
                                            {"int", "QT64Movie", "QT64OSType", "int", "QT64OSType", "MxAtom &",
                                             "MxAtom &", "int &", "int &", "std::string &"}),
    MxServe<&ExportSoundThroughOverride>(kMxStatic, "KinoportTest::ExportSoundThroughOverride",
                                         {"int", "QT64Movie", "int", "QT64Handle", "QT64OSType", "std::string &"}),
};
const bool kRegistered = MxRegisterMethods(kRows);

}   // namespace
