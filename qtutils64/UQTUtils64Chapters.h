#pragma once
// Adapters of the chapter and caption methods of the utility interface: each passes its arguments through
// to the library; the new description handle belongs to the client.

#include "qtutils64/UQTUtils64Conventions.h"

#include "qt64/QT64Types.h"

#include "foundation/TFSSpec.h"

#include <set>
#include <vector>

namespace UQTUtils64 {

QT64OSStatus AddClosedCaptionTrack(const TFSSpec& file, const std::vector<ClosedCaptionSample>& captions);
QT64OSStatus AddChapterTrack(const TFSSpec& file, const std::vector<ChapterMarkersSample>& markers);
/// The markers replace whatever the client sent in the vector.
QT64OSStatus ImportChapterMarkers(const TFSSpec& file, std::vector<ChapterMarkersSample>& markers);
QT64OSStatus ImportChapterMarkersFromMovie(QT64Movie movie, std::vector<ChapterMarkersSample>& markers);
/// The set is emptied and refilled; its size.
int GetChapterTracks(QT64Movie movie, std::set<QT64Track>& tracks);
QT64SampleDescriptionHandle CreateTextSampleDescription(QT64OSType format, int width, int height);

}   // namespace UQTUtils64
