#pragma once
// What a file is before it is opened as a movie: a video elementary stream, an MPEG program stream or an
// MPEG transport stream, decided from fixed byte patterns of its first few kilobytes. Stateless; any thread.
//
// A file object the caller passes is opened, read and closed but stays the caller's; without one the probe
// makes its own from the file spec (aliases resolved) and deletes it on every path. File errors are
// thrown as LException with the File Manager's code, except that IsMPEGPS answers false for a missing item.

#include "foundation/TFSSpec.h"

#include <MacTypes.h>

class CBigFile;

namespace UQTUtils {

/// 'mpv ', 'mp4v', 'WVC1' or 'h264' from the first 4096 bytes; false and 0 for a shorter or other file.
bool IsElementaryStream(const TFSSpec& file, OSType& codecType, CBigFile* fileObject = nullptr);

/// An MPEG-1 or MPEG-2 pack after any leading zero bytes. Scrambling is looked for in MPEG-2 files named
/// .VOB, .AOB or .EVO only, in the first PES packet of the first 64 KB.
bool IsMPEGPS(const TFSSpec& file, bool& isMPEG2, bool& isScrambled, CBigFile* fileObject = nullptr);

/// 188- or 192-byte packets in sync over the first 8192 bytes. A name ending .mpg with a ".quillonr"
/// sibling sets hasRecordingFile whatever the stream test says.
bool IsMPEGTS(const TFSSpec& file, bool& hasRecordingFile, CBigFile* fileObject = nullptr);

}   // namespace UQTUtils
