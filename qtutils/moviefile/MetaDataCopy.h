#pragma once
// The iTunes-style metadata atom of movie files read and put in, and movies turned into M4A audio files.

#include "qtutils/moviefile/QT64AtomHeader.h"

#include "foundation/TFSSpec.h"

#include <MacTypes.h>

namespace UQTUtils {

/// A calloc'ed copy of the first usable 'meta' atom under 'moov'/'udta', 4096 zero bytes longer; null when
/// there is none. The caller frees it. The file is opened for reading and writing.
UInt8* GetMetaData(const TFSSpec& file);
/// Puts a complete 'meta' atom (its header says its size) into the movie atom's first 'udta', replacing the
/// one there. 0, -43 (no file, unusable atom), -208 (not a well-formed movie file), -50 from the editor.
OSStatus AddMetaData(const TFSSpec& file, const QT64AtomHeader* meta);
/// One AAC or Apple Lossless sound track under an 'M4A ' type atom. 0 or -43, the file unchanged on -43.
OSStatus ConvertFileToM4A(const TFSSpec& file);

}   // namespace UQTUtils
