#pragma once
// Views of the movie model for the tests, and the failure switch that the test support exposes.

#include "MovieModel.h"

#include <vector>

enum QTMovieFailKind {
    kQTMovieFailSampleReferences,   // AddMediaSampleReference(s)(64)
    kQTMovieFailSampleTable,        // QTSampleTable* and AddSampleTableToMedia
    kQTMovieFailEdits,              // InsertMediaIntoTrack, InsertEmptyTrackSegment
    kQTMovieFailKindCount
};

/// The next call of that kind answers err (once), without doing anything.
void QTMovieFailNext(QTMovieFailKind kind, OSErr err);

std::vector<EditRecord> QTTrackEdits(Track theTrack);
std::vector<ChunkRecord> QTMediaChunks(Media theMedia);
std::vector<SInt32> QTMediaDisplayOffsets(Media theMedia);
// What a media's sample and chunk tables keep, as the movie-file reader budgets them.
UInt64 QTMediaTableBytes(Media theMedia);

/// The reader refuses a media of this many samples or more (2^31 unless set; fuzzing sets less).
void QTSetMovieSampleCap(SInt64 samples);
/// The memory the samples of one media may take (0: half the physical memory); the previous budget.
UInt64 QTSetMovieMemoryBudget(UInt64 bytes);
