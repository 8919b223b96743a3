#include "MovieClip.h"

#include <algorithm>
#include <optional>
#include <limits>

TrackRange QTTrackRange(const TrackRecord& track, TimeValue64 start, TimeValue64 duration)
{
    TrackRange r;
    const MediaRecord* md = track.media;
    const MovieRecord* m = track.movie;
    if (!md || !m || duration <= 0 || md->samples.Empty())
        return r;
    const TimeScale movieScale = m->timeScale > 0 ? m->timeScale : 600;
    const TimeValue64 end = start + duration;
    // The media times the edits map the range to, as one span (gaps between edits stay out of it).
    TimeValue64 lo = -1, hi = -1, firstCovered = -1, lastCovered = -1;
    TimeValue64 at = 0, firstEdit = -1, lastEditEnd = 0;
    std::vector<EditRecord> edits = track.edits;
    if (edits.empty())   // no edit list: the media from movie time 0
        edits.push_back({MediaToMovieTime(md->DecodeEnd(), md->timeScale, movieScale, 0x10000), 0, 0x10000});
    for (const EditRecord& e : edits) {
        if (e.mediaTime >= 0 && e.trackDuration > 0) {
            if (firstEdit < 0)
                firstEdit = at;
            lastEditEnd = at + e.trackDuration;
        }
        const TimeValue64 a = std::max(at, start), b = std::min(at + e.trackDuration, end);
        if (a < b && e.mediaTime >= 0) {
            const TimeValue64 ma = e.mediaTime + (a - at) * md->timeScale / movieScale;
            const TimeValue64 mb = e.mediaTime + ((b - at) * md->timeScale + movieScale - 1) / movieScale;
            lo = lo < 0 ? ma : std::min(lo, ma);
            hi = std::max(hi, mb);
            if (firstCovered < 0)
                firstCovered = a;
            lastCovered = b;
        }
        at += e.trackDuration;
    }
    if (lo < 0)
        return r;
    // A range that reaches the track's first (last) media keeps the samples before (after) its edits too:
    // encoder priming and trailing packets belong to the media's start and end.
    const TimeValue64 selectFrom = start <= firstEdit ? std::numeric_limits<TimeValue64>::min() : lo;
    const TimeValue64 selectTo = end >= lastEditEnd ? std::numeric_limits<TimeValue64>::max() : hi;
    // Every sample shown in the span, also one that starts before it.
    SInt64 first = -1, last = -1;
    const SampleTable& st = md->samples;
    using Wide = __int128;
    const auto shown = [&](SInt64 b, SInt64 n) {
        r.samples.Add(b, n);
        if (first < 0)
            first = b;
        last = b + n - 1;
    };
    // Within a span display times step by one duration: the samples shown are one stretch of it.
    st.ForEachSpan(0, st.Count(), [&](SInt64 b, SInt64 n, TimeValue64 t, TimeValue d, SInt32 o) {
        const Wide t0 = Wide(t) + o;
        if (d <= 0) {
            for (SInt64 k = 0; k < n; ++k) {
                const Wide display = t0 + Wide(k) * d;
                if (display + std::max<TimeValue>(d, 1) > selectFrom && display < selectTo)
                    shown(b + k, 1);
            }
            return;
        }
        // k from: t0 + k d + d > selectFrom; k to: t0 + k d < selectTo.
        const auto floorDiv = [](Wide x, Wide y) { return x / y - ((x % y != 0) && ((x < 0) != (y < 0))); };
        const Wide kFrom = std::max<Wide>(0, floorDiv(Wide(selectFrom) - t0 - d, d) + 1);
        const Wide kTo = std::min<Wide>(n, floorDiv(Wide(selectTo) - t0 - 1, d) + 1);
        if (kFrom < kTo)
            shown(b + SInt64(kFrom), SInt64(kTo - kFrom));
    });
    // The frames shown need the sync sample they decode from and every sample between in decode order
    // (with reordering, the references shown after them). A compressed sound packet (one that lasts more
    // than a tick) decodes overlapped with the one before it, which comes along too.
    if (first >= 0) {
        SInt64 from = std::max<SInt64>(st.SyncAtOrBefore(first), 0);
        if (from > 0 && from == first && md->handlerType == FourCC("soun") && st.Duration(from) > 1)
            --from;
        if (from < first || SInt64(r.samples.size()) != last - first + 1) {
            r.samples.clear();
            r.samples.Add(from, last - from + 1);
        }
    }
    r.mediaStart = lo;
    r.movieLead = firstCovered - start;
    r.movieDuration = lastCovered - firstCovered;
    return r;
}

namespace {

// The source's edits over [start, start + duration), for media whose decode times start `firstDecode`
// later: empty edits (a late start, a pause) stay where they were; none after the last media.
std::vector<EditRecord> ClipEdits(const TrackRecord& src, TimeValue64 start, TimeValue64 duration,
                                  TimeValue64 firstDecode)
{
    const MediaRecord& md = *src.media;
    const TimeScale movieScale = src.movie && src.movie->timeScale > 0 ? src.movie->timeScale : 600;
    std::vector<EditRecord> edits = src.edits, out;
    if (edits.empty())
        edits.push_back({MediaToMovieTime(md.DecodeEnd(), md.timeScale, movieScale, 0x10000), 0, 0x10000});
    const TimeValue64 end = start + duration;
    TimeValue64 at = 0;
    for (const EditRecord& e : edits) {
        const TimeValue64 a = std::max(at, start), b = std::min(at + e.trackDuration, end);
        if (a < b) {
            if (e.mediaTime < 0) {
                out.push_back({b - a, -1, e.mediaRate});
            } else {
                const TimeValue64 into = (a - at) * md.timeScale / movieScale * e.mediaRate / 0x10000;
                out.push_back({b - a, std::max<TimeValue64>(0, e.mediaTime + into - firstDecode), e.mediaRate});
            }
        }
        at += e.trackDuration;
    }
    while (!out.empty() && out.back().mediaTime < 0)
        out.pop_back();
    return out;
}

TrackRecord* ClipTrack(const TrackRecord& src, MovieRecord* into, TimeValue64 start, TimeValue64 duration, bool whole)
{
    const MediaRecord* sm = src.media;
    TrackRecord* t = new TrackRecord;
    t->movie = into;
    t->id = src.id;
    CopyTrackHeader(src, *t);
    t->references = src.references;
    if (!sm) {
        t->edits = src.edits;
        return t;
    }
    MediaRecord* md = CopyMediaHeader(*sm, *t);
    if (whole) {
        md->chunks = sm->chunks;
        md->samples = sm->samples;
        t->edits = src.edits;
        return t;
    }
    const TrackRange range = QTTrackRange(src, start, duration);
    // Runs of samples that lie back to back in one source chunk become one chunk.
    std::vector<SampleRun> runs;
    for (const SampleList::Range& g : range.samples.Ranges())
        for (SInt64 s = g.first; s < g.first + g.count;) {
            SInt64 offset = 0;
            const std::optional<ChunkRecord> c = sm->ChunkOfSample(s, &offset);
            if (!c) {
                ++s;
                continue;
            }
            const SInt64 n = std::min(g.first + g.count, c->firstSample + c->sampleCount) - s;
            runs.clear();
            sm->samples.RunsOf(s, n, runs);
            md->AppendChunk(c->descriptionIndex, offset, runs);
            s += n;
        }
    if (!md->samples.Empty())
        t->edits = ClipEdits(src, start, duration, sm->samples.DecodeTime(range.samples.front()));
    return t;
}

}   // namespace

MovieRecord* QTClipMovie(const MovieRecord& m, const TrackRecord* onlyThisTrack, TimeValue64 start,
                         TimeValue64 duration)
{
    MovieRecord* c = new MovieRecord;
    c->timeScale = m.timeScale;
    c->preferredRate = m.preferredRate;
    c->volume = m.volume;
    c->boxSet = m.boxSet;
    c->box = m.box;
    c->matrix = m.matrix;
    c->nextTrackID = m.nextTrackID;
    c->source = m.source;
    c->hasApertureModes = m.hasApertureModes;
    c->apertureMode = m.apertureMode;
    const bool whole = start <= 0 && start + duration >= m.Duration();
    for (const TrackRecord* t : m.tracks) {
        if (onlyThisTrack && t != onlyThisTrack)
            continue;
        TrackRecord* copy = ClipTrack(*t, c, std::max<TimeValue64>(start, 0), duration, whole);
        if (!whole && copy->media && copy->media->samples.Empty()) {
            delete copy;   // nothing of it lies in the range
            continue;
        }
        c->tracks.push_back(copy);
    }
    return c;
}

OSErr QTLookUpExportRange(Movie movie, Track onlyThisTrack, TimeValue start, TimeValue duration, MovieRecord** m,
                          const TrackRecord** only)
{
    *m = LookUpMovie(movie);
    *only = nullptr;
    if (!*m)
        return invalidMovie;
    if (onlyThisTrack) {
        *only = LookUpTrack(onlyThisTrack);
        if (!*only || (*only)->movie != *m)
            return invalidTrack;
    }
    if (start < 0 || duration < 0)
        return paramErr;
    return noErr;
}
