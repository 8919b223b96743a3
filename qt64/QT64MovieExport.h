#pragma once
// The movie-export methods of the movie interface: one exporter call each. The installing methods hand
// the exporter the process-wide bridge procedures with the client's proxy as reference constant; the
// two export methods run the export inside a callback scope, so a client call that failed ends the
// request with the client's own exception once the exporter has returned.

#include "qt64/QT64MoviePropertyDataSourceObject.h"
#include "qt64/QT64MoviePropertyProgressObject.h"
#include "qt64/QT64Types.h"

namespace QT64 {

/// The exporter's settings as a new container, the client's; the placeholder comes back when none is given.
QT64ComponentResult MovieExportGetSettingsAsAtomContainer(QT64MovieExportComponent exporter,
                                                          QT64AtomContainer& settings);
QT64ComponentResult MovieExportSetSettingsFromAtomContainer(QT64MovieExportComponent exporter,
                                                            QT64AtomContainer settings);
/// One track from the client's data source; the track ID the exporter assigns comes back.
QT64ComponentResult MovieExportAddDataSourceObject(QT64MovieExportComponent exporter, QT64OSType trackType,
                                                   QT64TimeScale scale, int& trackID,
                                                   QT64MoviePropertyDataSourceObject* source);
QT64ComponentResult MovieExportSetGetMoviePropertyObject(QT64MovieExportComponent exporter,
                                                         QT64MoviePropertyDataSourceObject* source);
QT64ComponentResult MovieExportSetProgressObject(QT64MovieExportComponent exporter,
                                                 QT64MoviePropertyProgressObject* progress);
QT64ComponentResult MovieExportToDataRef(QT64MovieExportComponent exporter, QT64Handle dataRef, QT64OSType dataRefType,
                                         QT64Movie movie, QT64Track track, QT64TimeValue start, QT64TimeValue duration);
QT64ComponentResult MovieExportFromProceduresToDataRef(QT64MovieExportComponent exporter, QT64Handle dataRef,
                                                       QT64OSType dataRefType);

}   // namespace QT64
