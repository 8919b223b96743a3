#pragma once
// Data-source cursors over a movie's track: what selector 256 of the QuickTime movie exporter hands
// out as a get-property and get-data procedure with the cursor as their reference constant, and what
// 257 disposes of. Video comes one frame per call, compressed sound one sample per call, PCM about half
// a second per call. Samples come as stored unless the asking exporter set an uncompressed format: then
// uncompressed ones are converted and compressed ones decoded (display order, edits applied); uncompressed
// sound of a layout that cannot be read is refused with badFormat.

#include <QuickTime/ImageCompression.h>
#include <QuickTime/QuickTimeComponents.h>

/// Makes a cursor owned by the exporter instance `owner` (any address naming it). Without a track, the
/// first enabled one of the type, else one whose media handler decodes that kind: invalidTrack when no
/// track has it, the handler's own error when it refuses.
ComponentResult QTNewSourceCursor(const void* owner, OSType trackType, TimeScale* scale, Movie movie, Track track,
                                  TimeValue start, TimeValue duration, SampleDescriptionHandle format,
                                  MovieExportGetPropertyProcPtr* getProperty, MovieExportGetDataProcPtr* getData,
                                  SRefCon* refcon);
/// For a cursor of ours that delivers samples as stored: the media time its range is shown from, counted
/// from the decode time of the first sample it delivers, for how long, and how long after the range's
/// start that is shown (the track starts late: an empty edit), all in the media scale. False for other
/// procedures and for cursors that decode (they deliver their first sample at its time in the range).
/// Its samples start at a sync sample, so the range may begin later than they do; a source's own edit
/// (encoder priming) shows here too.
bool QTSourceCursorPresentation(MovieExportGetPropertyProcPtr getProperty, MovieExportGetDataProcPtr getData,
                                SRefCon refcon, TimeValue64* start, TimeValue64* duration, TimeValue64* lead);

/// Disposes of a cursor of that owner; paramErr when the three do not name one.
ComponentResult QTDisposeSourceCursor(const void* owner, MovieExportGetPropertyProcPtr getProperty,
                                      MovieExportGetDataProcPtr getData, SRefCon refcon);
/// Disposes of every cursor the owner still has.
void QTDisposeCursorsOf(const void* owner);
