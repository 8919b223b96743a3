#pragma once
// The samples of a track over a movie-time range, and movies made of such ranges: what the QuickTime
// movie exporter flattens and what its data-source cursors deliver.

#include "platform/quicktime/private/MovieModel.h"

#include <vector>

struct TrackRange {
    SampleList samples;             // media samples (0-based), in decode order
    TimeValue64 mediaStart = 0;     // the media display time the range starts at
    TimeValue64 movieLead = 0;      // movie time before the first media of the range (an empty edit)
    TimeValue64 movieDuration = 0;  // movie time the range covers with media
};

/// The samples whose display time falls in the media times the track's edits map [start, start +
/// duration) to (movie time scale), from the sync sample at or before the first of them on, with every
/// sample between in decode order; an empty range when nothing falls there.
TrackRange QTTrackRange(const TrackRecord& track, TimeValue64 start, TimeValue64 duration);

/// A new movie holding copies of the tracks (all, or only the one) cut to the range; media reference the
/// source's data refs and samples, nothing is read. The caller owns it.
MovieRecord* QTClipMovie(const MovieRecord& m, const TrackRecord* onlyThisTrack, TimeValue64 start,
                         TimeValue64 duration);

/// The movie and the one track (null: all) a movie export names, looked up: invalidMovie, invalidTrack (a
/// track of another movie) or paramErr (a negative start or duration) when they do not hold.
OSErr QTLookUpExportRange(Movie movie, Track onlyThisTrack, TimeValue start, TimeValue duration, MovieRecord** m,
                          const TrackRecord** only);
