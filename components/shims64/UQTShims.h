#pragma once
// The file operations the client asks for through its shim interface: a JPEG preview picture made from one
// compressed frame, a handle added as a resource, a minimal alias record, and the finishing of a converted
// movie in place (captions, chapters and metadata). Each runs to completion on the calling thread.

#include "qtutils/chapters/ChapterSamples.h"
#include "qtutils/moviefile/QT64AtomHeader.h"

#include "foundation/TFSSpec.h"

#include <CarbonCore/Aliases.h>
#include <QuickTime/ImageCompression.h>

#include <MacTypes.h>

#include <vector>

namespace UQTShims {

/// Decodes the frame into a preview-sized 32-bit world and writes it as the only contents of a 'prvw' /
/// 'JPEG' file, replacing any file there. -43 for no data or a folder; otherwise the first failing
/// call's error. The current port is the same afterwards.
OSStatus SavePreview(const TFSSpec& file, int previewWidth, int previewHeight, int frameWidth, int frameHeight,
                     ImageDescriptionHandle description, const void* data, int count);

/// Adds the handle as resource (type, id) of the file's resource fork, made first when asked; the handle
/// stays the caller's. A missing file throws LException -43.
OSStatus AddResourceToFile(const TFSSpec& file, Handle data, OSType type, short id, bool createFork);

/// The file's minimal alias record, or null on failure. A missing file throws LException -43.
OSStatus NewAliasMinimal(AliasHandle& alias, const TFSSpec& file);

/// Adds chapters, then captions, then the 'meta' atom (null for none) to a finished movie file in place;
/// empty vectors are not handed over. 0 when there was nothing to do.
OSStatus AddMovieConverterTracksAndMetaData(const TFSSpec& file, int reserve, bool inFront,
                                            const TCFString& chapterPrefix, const TCFString& firstChapterName,
                                            const std::vector<ClosedCaptionSample>& captions,
                                            const std::vector<ChapterMarkersSample>& chapters,
                                            const QT64AtomHeader* meta);

}   // namespace UQTShims
