#pragma once
// The three procedures the movie interface hands exporters for the proxies of client objects, in
// process-wide slots set once when the interface registers. Each takes its proxy from the reference
// constant (a null or destroyed one: -50, nothing called), converts the exporter's arguments, calls the
// client through the proxy and converts the answer back.

#include "qt64/QT64MoviePropertyDataSourceObject.h"
#include "qt64/QT64MoviePropertyProgressObject.h"

#include <QuickTime/QuickTimeComponents.h>

OSErr QT64MovieExportGetPropertyProc(SRefCon refcon, SInt32 trackID, OSType propertyType, void* value);
OSErr QT64MovieExportGetDataProc(SRefCon refcon, MovieExportGetDataParams* params);
OSErr QT64MovieProgressProc(Movie movie, SInt16 message, SInt16 operation, Fixed percentDone, SRefCon refcon);

/// Fills the slots (once; at registration).
bool QT64InstallExportProcedures();
/// The slots: what every exporter of the process receives with a proxy; null before registration.
MovieExportGetPropertyProcPtr QT64GetPropertyProcedure();
MovieExportGetDataProcPtr QT64GetDataProcedure();
MovieProgressProcPtr QT64ProgressProcedure();

/// The live data-source proxy a reference constant names, or null (a data source added by the movie
/// interface is recognised by its procedures and reached this way).
QT64MoviePropertyDataSourceObject* QT64DataSourceFromRefcon(SRefCon refcon);

/// The native record as it travels: word 0 is 56, word 5 the data pointer's word when it fits (else 0),
/// word 7 the description handle's reference, word 14 the data pointer.
QT64MovieExportGetDataParams64 QT64WidenGetDataParams(const MovieExportGetDataParams& params);
/// Back into the native record: words 1-4 and 6-13, the description from word 7 and the data pointer
/// from word 14; the record size and word 5 are not taken.
void QT64NarrowGetDataParams(const QT64MovieExportGetDataParams64& wide, MovieExportGetDataParams& params);
