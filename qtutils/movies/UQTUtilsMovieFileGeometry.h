#pragma once
// The picture size and pixel shape of a movie file read from its movie atom, without opening the movie.
// Any thread.

#include "foundation/TFSSpec.h"

#include <MacTypes.h>

namespace UQTUtils {

/// The first video track's stored width and height and its pixel aspect ratio (1.0 without 'pasp'); the
/// outputs start at 0, 0 and 1.0. -208 without a movie atom or a video track with a description.
OSStatus GetMovieFileVideoGeometry(const TFSSpec& file, int& width, int& height, double& pixelAspect);

}   // namespace UQTUtils
