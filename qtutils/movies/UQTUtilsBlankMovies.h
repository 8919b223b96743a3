#pragma once
// Blank movies of a picture size, frame rate, duration and audio format whose samples a data handler
// serves (by default the pattern handler: a solid colour and silence), copies of open movies, and movies
// saved as a movie atom that refers to its media where they lie.

#include "foundation/TFSSpec.h"

#include <MacTypes.h>
#include <QuickTime/Movies.h>

namespace UQTUtils {

/// The blank movie written as a movie atom and opened from it: a video track unless width, height or frame
/// rate is 0, and a sound track. Null when QuickTime refuses the atom, when the sample rate is not
/// positive, when a rate or the duration is not finite, or when the counts and sizes do not fit the records.
Movie MakeBlankMovieWithAtoms(int width, int height, double frameRate, double duration, int sampleRate, short channels,
                              int videoTimeScale, bool use2vuy, bool floatAudio);
/// The movie atom MakeBlankMovieWithAtoms opens, in a new handle the caller owns; null as there.
Handle MakeBlankMovieAtom(int width, int height, double frameRate, double duration, int sampleRate, short channels,
                          int videoTimeScale, bool use2vuy, bool floatAudio);
/// The same movie made with the Movie Toolbox; each track uses the caller's data reference when both its
/// type and handle are non-zero (the handles stay the caller's).
Movie MakeBlankMovieWithDataHandler(int width, int height, double frameRate, double duration, int sampleRate,
                                    short channels, int videoTimeScale, bool use2vuy, bool floatAudio,
                                    OSType videoDataRefType, Handle videoDataRef, OSType audioDataRefType,
                                    Handle audioDataRef);
/// An independent copy: flattened and reopened, else made by segment insertion, whose status comes back
/// with the copy. -50 for a null pointer or source.
OSStatus DuplicateMovie(Movie source, Movie* copy);
/// Replaces the file's content (creating it as 'MooV'/'TVOD' when missing) with the movie's atom only;
/// failures are thrown as LException.
OSStatus SaveMovieWithDependencies(Movie movie, const TFSSpec& file);

}   // namespace UQTUtils
