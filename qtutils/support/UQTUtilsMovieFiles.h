#pragma once
// A movie written to a plain file as a reference movie: its atoms through PutMovieIntoHandle, the file
// created or truncated. Stateless; any thread.

#include <QuickTime/Movies.h>

namespace UQTUtils {

/// 0; -50 for a null movie or path, -108 when no handle can be had, the writer's error, or -36 when the
/// file cannot be written whole.
OSErr WriteMovieToPath(Movie movie, const char* path);

}   // namespace UQTUtils
