/*
 * Maps the interface's movie and graphics-world types onto single toolbox calls, converting
 * arguments and results on the way; no state is kept between calls.
 */
#include "qt64/QT64Movies.h"

#include <QuickTime/Movies.h>

namespace QT64 {

QT64Movie NewMovie(int flags) { return ::NewMovie(flags); }

void DisposeMovie(QT64Movie movie) { ::DisposeMovie(movie); }

QT64TimeValue GetMovieDuration(QT64Movie movie) { return ::GetMovieDuration(movie); }

QT64TimeScale GetMovieTimeScale(QT64Movie movie) { return ::GetMovieTimeScale(movie); }

void SetMovieActive(QT64Movie movie, QT64Byte active) { ::SetMovieActive(movie, Boolean(active.value)); }

bool GetMovieActive(QT64Movie movie) { return ::GetMovieActive(movie) != 0; }

// The null device is deliberate: when the port is a graphics world, the toolbox uses that world's
// own device.
void SetMovieGWorld(QT64Movie movie, QT64GWorldPtr world) { ::SetMovieGWorld(movie, world.Get(), nullptr); }

void DisposeGWorld(QT64GWorldPtr world) { ::DisposeGWorld(world); }

void GetMovieBox(QT64Movie movie, QT64Rect& box)
{
    // The placeholder's bytes never go back: an unknown movie leaves the box untouched.
    box = Rect{};
    ::GetMovieBox(movie, &box);
}

}   // namespace QT64
