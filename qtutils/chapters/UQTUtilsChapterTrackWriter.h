#pragma once
// Caption and chapter 'trak' atoms built with the movie-atom writer instead of a scratch movie: the same
// media, description and samples as MakeCaptionTrackAtom and MakeChapterTrackAtom.

#include "qtutils/chapters/UQTUtilsChapterTracks.h"

#include <MacTypes.h>

#include <vector>

namespace UQTUtils {

/// A whole 'trak' of 'clcp' media over the references (calloc'ed, 4096 spare bytes; the caller frees it)
/// with the track ID; null with length 0 for an empty list, a time scale of 0 or less, or a refusal.
UInt8* MakeCaptionTrackAtomWithWriter(const std::vector<SampleReference>& sampleRefs, int width, int height,
                                      TimeScale movieTimeScale, TimeScale mediaTimeScale, SInt32 trackID,
                                      SInt32& atomLength);
/// The same of 'text' media, the track disabled.
UInt8* MakeChapterTrackAtomWithWriter(const std::vector<SampleReference>& sampleRefs, int width, int height,
                                      TimeScale movieTimeScale, TimeScale mediaTimeScale, SInt32 trackID,
                                      SInt32& atomLength);

}   // namespace UQTUtils
