#pragma once
// The movie and graphics-world methods of the movie interface: one Movie Toolbox or QuickDraw call each.
// The movie registry and the live graphics worlds refuse a stale or unknown reference.

#include "qt64/QT64Types.h"

namespace QT64 {

/// A new movie, or 0.
QT64Movie NewMovie(int flags);
void DisposeMovie(QT64Movie movie);
QT64TimeValue GetMovieDuration(QT64Movie movie);
QT64TimeScale GetMovieTimeScale(QT64Movie movie);
/// The byte goes on as it came (2 stays 2).
void SetMovieActive(QT64Movie movie, QT64Byte active);
/// 1 for any non-zero answer, else 0.
bool GetMovieActive(QT64Movie movie);
/// The world as the port, never a device.
void SetMovieGWorld(QT64Movie movie, QT64GWorldPtr world);
void DisposeGWorld(QT64GWorldPtr world);
/// The box is overwritten whole (zeros when the movie gives none).
void GetMovieBox(QT64Movie movie, QT64Rect& box);

}   // namespace QT64
