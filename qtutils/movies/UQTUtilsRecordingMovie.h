#pragma once
// Opening a recording's media file as a movie: through the program's own data handlers when one takes the
// file, else as any movie file; a movie without a picture gets a still one (its cover, the application's
// picture resource or the desktop picture), and a DV movie the box of its display aspect ratio.

#include "foundation/TFSSpec.h"

#include <QuickTime/Movies.h>

namespace UQTUtils {

/// The recording's movie, owned by the caller; null when the file cannot be opened or an audio-only
/// recording finds no picture.
Movie NewMovieForRecording(const TFSSpec& file);

/// The current desktop picture from the "com.apple.desktop" preferences ("Background" › "default" ›
/// "ImageFilePath"), else the system's default picture. A path whose folder is missing is thrown as
/// LException -43, as TFSSpec throws it.
TFSSpec GetDesktopPictureFile();

}   // namespace UQTUtils
