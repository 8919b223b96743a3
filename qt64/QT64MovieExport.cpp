/*
 * Passes export requests to QuickTime's exporter components. For an export fed by a client, the
 * data sources, property source and progress object are installed first, each as a bridge
 * procedure plus a proxy pointer; the export call then triggers those procedures while it runs. A
 * proxy therefore has to outlive the export, since the bridge answers paramErr once it no longer
 * finds it.
 */
#include "qt64/QT64MovieExport.h"

#include "qt64/CQT64CallbackScope.h"
#include "qt64/QT64ExportBridges.h"

#include <QuickTime/QuickTimeComponents.h>

namespace QT64 {

QT64ComponentResult MovieExportGetSettingsAsAtomContainer(QT64MovieExportComponent exporter,
                                                          QT64AtomContainer& settings)
{
    // The exporter writes through a native variable, so the caller's value goes in and whatever
    // the variable holds afterwards comes out, also when the result is an error.
    QTAtomContainer c = settings.Get();
    const ComponentResult result = ::MovieExportGetSettingsAsAtomContainer(exporter, &c);
    settings = QT64AtomContainer(c);
    return result;
}

QT64ComponentResult MovieExportSetSettingsFromAtomContainer(QT64MovieExportComponent exporter,
                                                            QT64AtomContainer settings)
{
    return ::MovieExportSetSettingsFromAtomContainer(exporter, settings);
}

QT64ComponentResult MovieExportAddDataSourceObject(QT64MovieExportComponent exporter, QT64OSType trackType,
                                                   QT64TimeScale scale, int& trackID,
                                                   QT64MoviePropertyDataSourceObject* source)
{
    SInt32 id = trackID;
    // The procedures are the same for each source added; the last argument, handed back to them as
    // the reference constant, tells them which client object to ask.
    const ComponentResult result = ::MovieExportAddDataSource(
        exporter, trackType, scale, &id, QT64GetPropertyProcedure(), QT64GetDataProcedure(), source);
    trackID = id;
    return result;
}

QT64ComponentResult MovieExportSetGetMoviePropertyObject(QT64MovieExportComponent exporter,
                                                         QT64MoviePropertyDataSourceObject* source)
{
    return ::MovieExportSetGetMoviePropertyProc(exporter, QT64GetPropertyProcedure(), source);
}

QT64ComponentResult MovieExportSetProgressObject(QT64MovieExportComponent exporter,
                                                 QT64MoviePropertyProgressObject* progress)
{
    return ::MovieExportSetProgressProc(exporter, QT64ProgressProcedure(), progress);
}

QT64ComponentResult MovieExportToDataRef(QT64MovieExportComponent exporter, QT64Handle dataRef, QT64OSType dataRefType,
                                         QT64Movie movie, QT64Track track, QT64TimeValue start, QT64TimeValue duration)
{
    // Opened before the exporter starts, because the bridge procedures are called back from inside
    // the export call.
    CQT64CallbackScope scope;
    const ComponentResult result =
        ::MovieExportToDataRef(exporter, dataRef, dataRefType, movie, track, start, duration);
    // A C++ exception must not unwind through the exporter's own frames, so a failed client call
    // is thrown again only here, after the exporter has returned and in place of its result.
    scope.RethrowKept();
    return result;
}

QT64ComponentResult MovieExportFromProceduresToDataRef(QT64MovieExportComponent exporter, QT64Handle dataRef,
                                                       QT64OSType dataRefType)
{
    // No movie is passed here: the data comes from sources added beforehand with
    // MovieExportAddDataSourceObject.
    CQT64CallbackScope scope;
    const ComponentResult result = ::MovieExportFromProceduresToDataRef(exporter, dataRef, dataRefType);
    scope.RethrowKept();
    return result;
}

}   // namespace QT64
