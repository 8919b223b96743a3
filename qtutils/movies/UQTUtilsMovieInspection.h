#pragma once
// Read-mostly questions about an open movie: start time code, source files, the first enabled sound track,
// rotation, frame rates, natural size and data rate; the switch to clean-aperture mode and the disabling
// of every track that is not sound. The movie and its tracks stay the caller's. Any thread that may use
// the movie.

#include "foundation/TCFString.h"
#include "foundation/TFSSpec.h"

#include <QuickTime/Movies.h>

#include <MacTypes.h>

#include <cstdint>

/// What GetMovieStreamSummary reports; the two names are owned by the record.
struct MovieStreamSummary {
    int32_t request = 0;   // 0: only run the movie's tasks
    double videoFrameRate = 0;
    int32_t untouched = 0;
    int32_t audioSampleRate = 0;
    int32_t audioBitRate = 0;
    int32_t videoBitRate = 0;
    OSType videoCodec = 0;
    OSType audioCodec = 0;
    TCFString audioCodecName;
    TCFString videoCodecName;
};

namespace UQTUtils {

/// Seconds of the first time-code sample ('tc64' before 'tmcd'); 0 without one.
double GetMovieTimeCodeReference(Movie movie);
/// The previous aperture mode, then 'clea'; the first failing status.
OSStatus SetMovieCleanApertureMode(Movie movie, OSType& previousMode);
/// Every track that is not audible disabled; tween tracks stay as they are.
void DisableNonAudioTracks(Movie movie);
Track GetFirstEnabledSoundTrack(Movie movie);
/// The file of the track media's first data reference; -50 for a null track, -43 without a reference.
OSStatus GetTrackSourceFile(Track track, TFSSpec& file);
/// The source file of the first track with the characteristic; -50 for a null movie or no such track.
OSStatus GetMovieSourceFile(Movie movie, OSType characteristic, TFSSpec& file);
/// True when the movie matrix or an enabled visual track's matrix translates or distorts.
bool MovieHasRotation(Movie movie);
/// A new copy of the 1-based description, owned by the caller; null out of range or under 16 bytes.
SampleDescriptionHandle GetIndMediaSampleDescription(Media media, int index);
/// Frames per second in 16.16, saturated; 0 when unknown.
Fixed GetMediaFrameRate(Media media);
Fixed GetMovieFrameRate(Movie movie);
/// The box in the movie's own pixels (its matrix undone); both 0 first.
void GetMovieNormalSize(Movie movie, int& width, int& height);
/// Bits per second over the whole movie, truncated to 32 bits; 0 for an empty movie.
int GetMovieDataRate(Movie movie);
/// Never throws: an LException gives its code, anything else -1; a null movie gives 'nilP'.
OSStatus GetMovieStreamSummary(Movie movie, MovieStreamSummary& summary);

}   // namespace UQTUtils
