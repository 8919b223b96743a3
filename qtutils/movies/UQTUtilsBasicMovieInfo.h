#pragma once
// The basic information of an open movie and the output size it suggests. The fill activates and prerolls
// the caller's movie, so the movie must not be in use elsewhere meanwhile.

#include "qtutils/movies/BasicMovieInfo.h"

#include <QuickTime/Movies.h>

namespace UQTUtils {

/// Zeroes and fills info: 0 on success, -50 for a null movie, -208 for an enabled streaming track or a
/// required video that is missing, or the preroll's failure. A missing scratch world is thrown.
OSStatus GetBasicMovieInfo(Movie movie, BasicMovieInfo& info, bool videoRequired);

/// The even output size for a wanted aspect (height / width; 0 or less: the movie's own) within the limits
/// (0: none); either output may be null. The display aspect ratio used, width / height.
double GetDefaultDimensions(const BasicMovieInfo& info, double wantedAspect, int maxWidth, int maxHeight, int* width,
                            int* height);

}   // namespace UQTUtils
