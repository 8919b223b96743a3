/*
 * Forwards closed-caption and chapter calls to UQTUtils, unwrapping movies with Get() and wrapping
 * returned tracks and descriptions in QT64 types. Sample vectors pass by reference, so the library
 * reads or fills the caller's own.
 */
#include "qtutils64/UQTUtils64Chapters.h"

#include "qtutils/chapters/UQTUtilsChapterImport.h"
#include "qtutils/chapters/UQTUtilsChapterTracks.h"

namespace UQTUtils64 {

QT64OSStatus AddClosedCaptionTrack(const TFSSpec& file, const std::vector<ClosedCaptionSample>& captions)
{
    return UQTUtils::AddClosedCaptionTrack(file, captions);
}

QT64OSStatus AddChapterTrack(const TFSSpec& file, const std::vector<ChapterMarkersSample>& markers)
{
    return UQTUtils::AddChapterTrack(file, markers);
}

QT64OSStatus ImportChapterMarkers(const TFSSpec& file, std::vector<ChapterMarkersSample>& markers)
{
    return UQTUtils::ImportChapterMarkers(file, markers);
}

QT64OSStatus ImportChapterMarkersFromMovie(QT64Movie movie, std::vector<ChapterMarkersSample>& markers)
{
    return UQTUtils::ImportChapterMarkersFromMovie(movie.Get(), markers);
}

int GetChapterTracks(QT64Movie movie, std::set<QT64Track>& tracks)
{
    // The library fills a set of its own Track type, so the elements are wrapped one by one
    // afterwards. Earlier contents of the caller's set are discarded, and the count returned is
    // the library's, not the size of the set.
    std::set<Track> found;
    const int count = UQTUtils::GetChapterTracks(movie.Get(), found);
    tracks.clear();
    for (Track track : found)
        tracks.insert(QT64Track(track));
    return count;
}

QT64SampleDescriptionHandle CreateTextSampleDescription(QT64OSType format, int width, int height)
{
    return QT64SampleDescriptionHandle(UQTUtils::CreateTextSampleDescription(format, width, height));
}

}   // namespace UQTUtils64
