/*
 * Adds chapters, captions and metadata to a movie file by driving one finisher: names, open, then
 * the parts that were given, then the closing step. The first non-zero status is returned at once,
 * so Finish runs only when each earlier step succeeded.
 */
#include "components/shims64/UQTShims.h"

#include "qtutils/chapters/CMovieFileFinisher.h"

namespace UQTShims {

OSStatus AddMovieConverterTracksAndMetaData(const TFSSpec& file, int reserve, bool inFront,
                                            const TCFString& chapterPrefix, const TCFString& firstChapterName,
                                            const std::vector<ClosedCaptionSample>& captions,
                                            const std::vector<ChapterMarkersSample>& chapters,
                                            const QT64AtomHeader* meta)
{
    // One finisher per request, gone on every way out.
    CMovieFileFinisher finisher;
    finisher.SetChapterNames(chapterPrefix, firstChapterName);
    if (OSStatus status = finisher.Open(file, reserve, inFront))
        return status;
    // An empty list or null metadata skips its step and is no error.
    if (!chapters.empty())
        if (OSStatus status = finisher.SetChapterMarkers(chapters))
            return status;
    if (!captions.empty())
        if (OSStatus status = finisher.SetClosedCaptions(captions))
            return status;
    if (meta)
        if (OSStatus status = finisher.SetMetaData(meta))
            return status;
    return finisher.Finish();
}

}   // namespace UQTShims
