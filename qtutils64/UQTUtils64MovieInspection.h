#pragma once
// Adapters of the movie opening and inspection methods of the utility interface: each passes its arguments
// through to the library. The opened movie and a copied description belong to the client, which disposes
// of them through the movie interface.

#include "qtutils64/UQTUtils64Conventions.h"

#include "qtutils/movies/BasicMovieInfo.h"

#include "qt64/QT64Types.h"

#include "rpc/MxMethod.h"

#include "foundation/TCFString.h"
#include "foundation/TFSSpec.h"

#include <vector>

template <> struct MxWire<BasicMovieInfo> : MxWireRecord<BasicMovieInfo, FourCC("qBMI")> {
};

namespace UQTUtils64 {

/// The flags are widened by their sign; the movie the request carried is never read.
QT64OSStatus NewMovieExtended(const TFSSpec& file, short flags, QT64Movie& movie);
QT64OSStatus GetBasicMovieInfo(QT64Movie movie, BasicMovieInfo& info, bool videoRequired);
double GetDefaultDimensions(const BasicMovieInfo& info, double wantedAspect, int maxWidth, int maxHeight, int& width,
                            int& height);
double GetMovieTimeCodeReference(QT64Movie movie);
QT64OSStatus SetMovieCleanApertureMode(QT64Movie movie, QT64OSType& previousMode);
void DisableNonAudioTracks(QT64Movie movie);
QT64Track GetFirstEnabledSoundTrack(QT64Movie movie);
QT64OSStatus GetTrackSourceFile(QT64Track track, TFSSpec& file);
QT64OSStatus GetMovieSourceFile(QT64Movie movie, int characteristic, TFSSpec& file);
bool MovieHasRotation(QT64Movie movie);
QT64SampleDescriptionHandle GetIndMediaSampleDescription(QT64Media media, int index);
QT64Fixed GetMediaFrameRate(QT64Media media);
QT64Fixed GetMovieFrameRate(QT64Movie movie);
void GetMovieNormalSize(QT64Movie movie, int& width, int& height);
int GetMovieDataRate(QT64Movie movie);
double GetFrameDuration90000(double framesPerSecond);
/// The fraction the library finds for the value within the limits; both outputs are always written.
bool DoubleToRational(double value, int numeratorLimit, int denominatorLimit, int& numerator, int& denominator);
int GetDefaultLanguageCode();
/// The codes replace whatever the client sent.
int GetLanguageCodes(std::vector<int>& codes);
TCFString GetLanguageStringFromISO639Code(int code);
TCFString GetMediaName(QT64OSType mediaType);

}   // namespace UQTUtils64
