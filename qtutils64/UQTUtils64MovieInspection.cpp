/*
 * Opens movies and answers questions about movies, tracks and media by unwrapping the client's
 * reference, calling the library and wrapping what comes back. The reference that opening yields
 * is the kind the movie queries take. Where the library's output type differs from the client's, a
 * local stands between the two and is copied over after the call. No state is kept here.
 */
#include "qtutils64/UQTUtils64MovieInspection.h"

#include "qtutils/movies/UQTUtilsBasicMovieInfo.h"
#include "qtutils/movies/UQTUtilsLanguages.h"
#include "qtutils/movies/UQTUtilsMovieInspection.h"
#include "qtutils/movies/UQTUtilsOpenMovie.h"
#include "qtutils/support/UQTUtilsTiming.h"

namespace UQTUtils64 {

QT64OSStatus NewMovieExtended(const TFSSpec& file, short flags, QT64Movie& movie)
{
    Movie opened = nullptr;
    // Cleared before the call, so that a failure, or an exception, leaves a null reference here
    // and not the one the request carried.
    movie = QT64Movie();
    const OSErr err = UQTUtils::NewMovieExtended(file, flags, &opened);
    // The local is wrapped on noErr alone; whatever a failing call may have left in it is not
    // passed to the client.
    if (err == noErr)
        movie = QT64Movie(opened);
    return StatusOf(err);
}

QT64OSStatus GetBasicMovieInfo(QT64Movie movie, BasicMovieInfo& info, bool videoRequired)
{
    return UQTUtils::GetBasicMovieInfo(movie.Get(), info, videoRequired);
}

double GetDefaultDimensions(const BasicMovieInfo& info, double wantedAspect, int maxWidth, int maxHeight, int& width,
                            int& height)
{
    return UQTUtils::GetDefaultDimensions(info, wantedAspect, maxWidth, maxHeight, &width, &height);
}

double GetMovieTimeCodeReference(QT64Movie movie) { return UQTUtils::GetMovieTimeCodeReference(movie.Get()); }

QT64OSStatus SetMovieCleanApertureMode(QT64Movie movie, QT64OSType& previousMode)
{
    // The client's value goes in through a local of the library's type. It is copied back whatever
    // the status, so if the library leaves it alone the client gets its own value again.
    OSType mode = previousMode;
    const OSStatus status = UQTUtils::SetMovieCleanApertureMode(movie.Get(), mode);
    previousMode = mode;
    return status;
}

void DisableNonAudioTracks(QT64Movie movie) { UQTUtils::DisableNonAudioTracks(movie.Get()); }

QT64Track GetFirstEnabledSoundTrack(QT64Movie movie)
{
    return QT64Track(UQTUtils::GetFirstEnabledSoundTrack(movie.Get()));
}

QT64OSStatus GetTrackSourceFile(QT64Track track, TFSSpec& file)
{
    return UQTUtils::GetTrackSourceFile(track.Get(), file);
}

QT64OSStatus GetMovieSourceFile(QT64Movie movie, int characteristic, TFSSpec& file)
{
    // The conversion to the unsigned code keeps the 32 bits: -1 goes to the library as 0xFFFFFFFF.
    return UQTUtils::GetMovieSourceFile(movie.Get(), OSType(characteristic), file);
}

bool MovieHasRotation(QT64Movie movie) { return UQTUtils::MovieHasRotation(movie.Get()); }

QT64SampleDescriptionHandle GetIndMediaSampleDescription(QT64Media media, int index)
{
    return QT64SampleDescriptionHandle(UQTUtils::GetIndMediaSampleDescription(media.Get(), index));
}

QT64Fixed GetMediaFrameRate(QT64Media media) { return UQTUtils::GetMediaFrameRate(media.Get()); }

QT64Fixed GetMovieFrameRate(QT64Movie movie) { return UQTUtils::GetMovieFrameRate(movie.Get()); }

void GetMovieNormalSize(QT64Movie movie, int& width, int& height)
{
    UQTUtils::GetMovieNormalSize(movie.Get(), width, height);
}

int GetMovieDataRate(QT64Movie movie) { return UQTUtils::GetMovieDataRate(movie.Get()); }

double GetFrameDuration90000(double framesPerSecond) { return UQTUtils::GetFrameDuration90000(framesPerSecond); }

bool DoubleToRational(double value, int numeratorLimit, int denominatorLimit, int& numerator, int& denominator)
{
    return UQTUtils::DoubleToRational(value, numeratorLimit, denominatorLimit, numerator, denominator);
}

int GetDefaultLanguageCode() { return UQTUtils::GetDefaultLanguageCode(); }

int GetLanguageCodes(std::vector<int>& codes) { return UQTUtils::GetLanguageCodes(codes); }

TCFString GetLanguageStringFromISO639Code(int code) { return UQTUtils::GetLanguageStringFromISO639Code(code); }

TCFString GetMediaName(QT64OSType mediaType) { return UQTUtils::GetMediaName(mediaType); }

}   // namespace UQTUtils64
