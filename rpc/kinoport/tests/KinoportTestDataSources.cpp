// A remote method of the test build of Kinoport only: the procedures a movie's data-source property atom
// names, asked for through the movie-exporter override as an export asks for them, and called once each
// inside a callback scope, so that the test parent sees what the client's data sources answer.

#include "components/datahandlers/MovieExportOverride.h"

#include "qt64/CQT64CallbackScope.h"
#include "qt64/QT64Types.h"

#include "rpc/MxMethod.h"

#include "foundation/LException.h"

#include <QuickTime/QuickTimeComponents.h>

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

const MxMethodRow kRows[] = {
    MxServe<&CallDataSourceThroughOverride>(kMxStatic, "KinoportTest::CallDataSourceThroughOverride",
                                            {"int", "QT64Movie", "QT64OSType", "int", "QT64OSType", "MxAtom &",
                                             "MxAtom &", "int &", "int &", "std::string &"}),
};
const bool kRegistered = MxRegisterMethods(kRows);

}   // namespace
