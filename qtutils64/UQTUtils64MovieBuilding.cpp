/*
 * Unwraps the client's movie and handle references for the library and wraps the movies it makes
 * as references to send back. Arguments keep their order and values, no state is held between
 * calls, and an exception from the library passes through uncaught.
 */
#include "qtutils64/UQTUtils64MovieBuilding.h"

#include "qtutils/movies/UQTUtilsBlankMovies.h"

namespace UQTUtils64 {

QT64Movie MakeBlankMovieWithAtoms(int width, int height, double frameRate, double duration, int sampleRate,
                                  short channels, int videoTimeScale, bool use2vuy, bool floatAudio)
{
    return QT64Movie(UQTUtils::MakeBlankMovieWithAtoms(width, height, frameRate, duration, sampleRate, channels,
                                                       videoTimeScale, use2vuy, floatAudio));
}

QT64Movie MakeBlankMovieWithDataHandler(int width, int height, double frameRate, double duration, int sampleRate,
                                        short channels, int videoTimeScale, bool use2vuy, bool floatAudio,
                                        QT64OSType videoDataRefType, QT64Handle videoDataRef,
                                        QT64OSType audioDataRefType, QT64Handle audioDataRef)
{
    return QT64Movie(UQTUtils::MakeBlankMovieWithDataHandler(width, height, frameRate, duration, sampleRate, channels,
                                                             videoTimeScale, use2vuy, floatAudio, videoDataRefType,
                                                             videoDataRef.Get(), audioDataRefType, audioDataRef.Get()));
}

QT64OSStatus DuplicateMovie(QT64Movie source, QT64Movie& copy)
{
    // Starts as null, so a failed copy that leaves it alone gives the client a null movie and not
    // an undefined word.
    Movie made = nullptr;
    const OSStatus status = UQTUtils::DuplicateMovie(source.Get(), &made);
    // Assigned whatever the status, so the client's incoming reference is replaced even when the
    // copy fails.
    copy = QT64Movie(made);
    return status;
}

QT64OSStatus SaveMovieWithDependencies(QT64Movie movie, const TFSSpec& file)
{
    return UQTUtils::SaveMovieWithDependencies(movie.Get(), file);
}

}   // namespace UQTUtils64
