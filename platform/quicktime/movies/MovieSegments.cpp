// Copying segments of one movie into another.

#include "private/MovieModel.h"
#include "private/MoviesErrors.h"

#include <algorithm>

namespace {

// A new track of dst like src, with a copy of src's media (no readers or handler: they open on use).
TrackRecord* CopyTrack(const TrackRecord& src, MovieRecord& dst)
{
    TrackRecord* t = new TrackRecord;
    t->movie = &dst;
    // The ID comes from the destination's own counter, because the source track's ID may already
    // be taken there.
    t->id = dst.nextTrackID++;
    CopyTrackHeader(src, *t);
    if (src.media) {
        const MediaRecord& sm = *src.media;
        MediaRecord* md = CopyMediaHeader(sm, *t);
        // A self reference of the source stands for the source's own data ref.
        for (MediaDataRef& r : md->dataRefs)
            if ((r.attributes & dataRefSelfContained) && r.bytes.empty() && src.movie->source.type)
                r = MediaDataRef{src.movie->source.type, src.movie->source.bytes, 0};
        // Chunks and samples are copied whole, whatever segment was asked for. The edits that
        // PlaceEdits adds decide which part of them is shown.
        md->chunks = sm.chunks;
        md->samples = sm.samples;
    }
    dst.tracks.push_back(t);
    return t;
}

// The source track's edits within [from, to) (source movie time), rescaled to dst's time scale and
// appended after an empty lead of `at` (dst time).
void PlaceEdits(const TrackRecord& src, TrackRecord& dst, TimeValue64 from, TimeValue64 to, TimeValue64 at)
{
    const TimeScale srcScale = src.movie->timeScale, dstScale = dst.movie->timeScale;
    const TimeScale mediaScale = src.media ? src.media->timeScale : srcScale;
    std::vector<EditRecord> placed;
    TimeValue64 t = 0;
    for (const EditRecord& e : src.edits) {
        // The part of the edit inside the segment, where t is the edit's start. An edit that lies
        // outside gives a >= b and is skipped.
        const TimeValue64 a = std::max(t, from), b = std::min(t + e.trackDuration, to);
        if (a < b) {
            EditRecord piece = e;
            // Both sides are movie time, so only the scale changes and the rate passed is 1.0: 300
            // units at scale 600 become 500 at scale 1000.
            piece.trackDuration = MediaToMovieTime(b - a, srcScale, dstScale, 0x10000);
            // Skips the media that the cut removes. With the edit starting at 0, the segment at
            // 300, scales 600 and 30000 and rate 1.0, the media time moves on by 15000. Empty
            // edits keep their -1, so gaps inside the segment survive.
            if (e.mediaTime >= 0)
                piece.mediaTime = e.mediaTime + MediaToMovieTime(a - t, srcScale, mediaScale, 0x10000) * e.mediaRate / 0x10000;
            // A short piece can round to nothing in a coarser destination scale, and is then left
            // out.
            if (piece.trackDuration > 0)
                placed.push_back(piece);
        }
        t += e.trackDuration;
    }
    if (at > 0)
        dst.edits.push_back({at, -1, 0x10000});
    dst.edits.insert(dst.edits.end(), placed.begin(), placed.end());
}

}   // namespace

OSErr InsertMovieSegment(Movie srcMovie, Movie dstMovie, TimeValue srcIn, TimeValue srcDuration, TimeValue dstIn)
{
    MovieRecord* src = LookUpMovie(srcMovie);
    if (!src)
        return invalidMovie;
    MovieRecord* dst = LookUpMovie(dstMovie);
    if (!dst)
        return invalidMovie;
    if (srcIn < 0 || srcDuration < 0 || dstIn < 0)
        return QTReportMoviesError(invalidTime);
    // CopyTrack appends to the destination's track list, so a movie is not accepted as its own
    // source.
    if (src == dst)
        return QTReportMoviesError(paramErr);
    const std::vector<TrackRecord*> tracks = src->tracks;
    for (const TrackRecord* t : tracks) {
        // Each source track gets a new track in the destination. Existing tracks there are neither
        // extended nor shifted.
        TrackRecord* copy = CopyTrack(*t, *dst);
        // The start is widened before the addition, so the end of the segment cannot overflow 32
        // bits.
        PlaceEdits(*t, *copy, srcIn, TimeValue64(srcIn) + srcDuration, dstIn);
    }
    return QTReportMoviesError(noErr);
}

void SetMovieSelection(Movie theMovie, TimeValue selectionTime, TimeValue selectionDuration)
{
    if (MovieRecord* m = LookUpMovie(theMovie)) {
        m->selectionStart = selectionTime;
        m->selectionDuration = selectionDuration;
        QTReportMoviesError(noErr);
    }
}

void GetMovieSelection(Movie theMovie, TimeValue* selectionTime, TimeValue* selectionDuration)
{
    if (MovieRecord* m = LookUpMovie(theMovie)) {
        if (selectionTime)
            *selectionTime = m->selectionStart;
        if (selectionDuration)
            *selectionDuration = m->selectionDuration;
        QTReportMoviesError(noErr);
    }
}

OSErr AddMovieSelection(Movie theMovie, Movie src)
{
    MovieRecord* dst = LookUpMovie(theMovie);
    if (!dst)
        return invalidMovie;
    MovieRecord* s = LookUpMovie(src);
    if (!s)
        return invalidMovie;
    if (s == dst)
        return QTReportMoviesError(paramErr);
    const std::vector<TrackRecord*> tracks = s->tracks;
    for (const TrackRecord* t : tracks) {
        TrackRecord* copy = CopyTrack(*t, *dst);
        // Each track is placed in full, using its own duration, at the start of the destination's
        // selection. A negative start counts as 0, and the selection's duration plays no part.
        PlaceEdits(*t, *copy, 0, t->Duration(), std::max<TimeValue>(dst->selectionStart, 0));
    }
    return QTReportMoviesError(noErr);
}
