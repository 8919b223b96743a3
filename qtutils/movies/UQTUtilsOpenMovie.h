#pragma once
// Opening a movie file: the artwork cache, sound files, the program's own FLV and Matroska importers, the
// formats whose importer must run on the main thread, and QuickTime's own opener with a repair pass for
// MPEG-4 files that carry MPEG-1/2 video under 'mp4v'. Runs on the calling thread, except the main-thread
// formats, for which the calling thread waits.

#include "foundation/TFSSpec.h"

#include <QuickTime/Movies.h>

#include <MacTypes.h>

namespace UQTUtils {

/// The movie of the file, owned by the caller (null on any failure). 0x800 in flags adds 4. -43 without a
/// file, -208 when a path gives no movie, else the status of the importer or of QuickTime. Failures to read
/// the file's catalog information or to allocate the repaired movie atom are thrown.
OSErr NewMovieExtended(const TFSSpec& file, short flags, Movie* movie);

}   // namespace UQTUtils
