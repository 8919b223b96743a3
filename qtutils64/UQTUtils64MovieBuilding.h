#pragma once
// Adapters of the movie building methods of the utility interface: blank movies, copies and movies saved
// with their dependencies. The movies returned belong to the client.

#include "qtutils64/UQTUtils64Conventions.h"

#include "qt64/QT64Types.h"

#include "foundation/TFSSpec.h"

namespace UQTUtils64 {

QT64Movie MakeBlankMovieWithAtoms(int width, int height, double frameRate, double duration, int sampleRate,
                                  short channels, int videoTimeScale, bool use2vuy, bool floatAudio);
/// Each handle goes to the library as the client named it (the layer refuses a stale one) and stays the client's.
QT64Movie MakeBlankMovieWithDataHandler(int width, int height, double frameRate, double duration, int sampleRate,
                                        short channels, int videoTimeScale, bool use2vuy, bool floatAudio,
                                        QT64OSType videoDataRefType, QT64Handle videoDataRef,
                                        QT64OSType audioDataRefType, QT64Handle audioDataRef);
/// The copy's incoming value is not read; the new movie (or null) goes back after the status.
QT64OSStatus DuplicateMovie(QT64Movie source, QT64Movie& copy);
/// Failures are thrown, never answered as a status.
QT64OSStatus SaveMovieWithDependencies(QT64Movie movie, const TFSSpec& file);

}   // namespace UQTUtils64
