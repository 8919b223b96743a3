// Interesting times, data sizes and the playback clock.

#include "private/MovieModel.h"
#include "private/MoviesErrors.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

struct Event {
    TimeValue64 time;       // track time, movie scale
    TimeValue64 duration;
};

// Converts a length that already has the edit's rate taken out, hence the fixed 1.0. The track
// must have a media.
TimeValue64 MovieUnits(const TrackRecord& t, TimeValue64 mediaUnits)
{
    return MediaToMovieTime(mediaUnits, t.media->timeScale, t.movie->timeScale, 0x10000);
}

// The events of a track that the flags ask for, in time order.
std::vector<Event> TrackEvents(const TrackRecord& t, SInt16 flags)
{
    std::vector<Event> events;
    TimeValue64 at = 0;
    const bool samples = flags & (nextTimeMediaSample | nextTimeSyncSample);
    for (const EditRecord& e : t.edits) {
        // nextTimeTrackEdit asks for every edit, empty ones included, while nextTimeMediaEdit
        // leaves out those without media.
        if ((flags & nextTimeTrackEdit) || ((flags & nextTimeMediaEdit) && e.mediaTime >= 0))
            events.push_back({at, e.trackDuration});
        if (samples && e.mediaTime >= 0 && t.media && e.trackDuration > 0) {
            const MediaRecord& md = *t.media;
            const TimeValue64 mediaEnd = e.mediaTime + MediaToMovieTime(e.trackDuration, t.movie->timeScale,
                                                                        md.timeScale, 0x10000) * e.mediaRate / 0x10000;
            // Sample display starts inside the edit's media range, mapped to track time.
            std::vector<Event> inEdit;
            // Looks at all samples, because display offsets can put them on screen in another
            // order than the table's.
            for (SInt64 i = 0; i < md.samples.Count(); ++i) {
                if ((flags & nextTimeSyncSample) && !md.samples.IsSync(i))
                    continue;
                const TimeValue64 s = md.samples.DisplayTime(i);
                const TimeValue64 end = s + md.samples.Duration(i);
                if (end <= e.mediaTime || s >= mediaEnd)
                    continue;
                const TimeValue64 from = std::max(s, e.mediaTime);
                const TimeValue64 to = std::min(end, mediaEnd);
                // With equal scales, an edit at track time 600 with media time 100 and rate 2.0,
                // and a sample shown over [80, 120), from is clamped to 100. The event starts at
                // 600 and lasts 20 / 2 = 10.
                const TimeValue64 start = at + MovieUnits(t, (from - e.mediaTime) * 0x10000 / e.mediaRate);
                // This applies only when sync samples alone are asked for. With
                // nextTimeMediaSample also set, the part shown inside the edit still counts.
                if ((flags & nextTimeSyncSample) && !(flags & nextTimeMediaSample) && s < e.mediaTime)
                    continue;   // a sync sample begun before the edit is not a sync point inside it
                inEdit.push_back({start, std::max<TimeValue64>(
                                             at + MovieUnits(t, (to - e.mediaTime) * 0x10000 / e.mediaRate) - start, 0)});
            }
            std::sort(inEdit.begin(), inEdit.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
            events.insert(events.end(), inEdit.begin(), inEdit.end());
        }
        at += e.trackDuration;
    }
    // A stable sort keeps an edit's own event ahead of a sample event of that edit at the same
    // time, in the order they were added.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
    return events;
}

// Relies on events being in time order: the first match from the front, or from the back for a
// negative rate, is the nearest. With events at 0, 100 and 200 and time 100, forward gives 200,
// backward gives 0, and nextTimeEdgeOK gives 100 either way. A rate of 0 counts as forward.
bool Pick(const std::vector<Event>& events, SInt16 flags, TimeValue64 time, Fixed rate, Event* found)
{
    const bool edge = flags & nextTimeEdgeOK;
    if (rate >= 0) {
        for (const Event& e : events)
            if (e.time > time || (edge && e.time == time)) {
                *found = e;
                return true;
            }
    } else {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->time < time || (edge && it->time == time)) {
                *found = *it;
                return true;
            }
    }
    return false;
}

// Finding nothing is answered with time -1 and duration 0. Either output pointer may be null.
void Answer(bool ok, const Event& e, TimeValue* interestingTime, TimeValue* interestingDuration)
{
    if (interestingTime)
        *interestingTime = ok ? TimeValue(e.time) : -1;
    if (interestingDuration)
        *interestingDuration = ok ? TimeValue(e.duration) : 0;
}

uint64_t NowNanos()
{
    // The steady clock does not follow changes to the system time, so the difference of two
    // readings is never negative.
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

bool InstantClock()
{
    // Read again on each call, so a change of the variable takes effect at the next MoviesTask
    // with a nonzero rate.
    const char* v = std::getenv("QT_PLAYBACK_CLOCK");
    return v && std::strcmp(v, "instant") == 0;
}

}   // namespace

void GetTrackNextInterestingTime(Track theTrack, SInt16 interestingTimeFlags, TimeValue time, Fixed rate,
                                 TimeValue* interestingTime, TimeValue* interestingDuration)
{
    TrackRecord* t = LookUpTrack(theTrack);
    if (!t) {
        Answer(false, {}, interestingTime, interestingDuration);
        return;
    }
    Event e{};
    const bool ok = Pick(TrackEvents(*t, interestingTimeFlags), interestingTimeFlags, time, rate, &e);
    Answer(ok, e, interestingTime, interestingDuration);
    QTReportMoviesError(noErr);
}

void GetMovieNextInterestingTime(Movie theMovie, SInt16 interestingTimeFlags, SInt16 numMediaTypes,
                                 const OSType* whichMediaTypes, TimeValue time, Fixed rate,
                                 TimeValue* interestingTime, TimeValue* interestingDuration)
{
    MovieRecord* m = LookUpMovie(theMovie);
    if (!m) {
        Answer(false, {}, interestingTime, interestingDuration);
        return;
    }
    bool any = false;
    Event best{};
    for (const TrackRecord* t : m->tracks) {
        if (!t->enabled || !t->media)
            continue;
        // The filter applies only with a positive count and a list; otherwise tracks of all media
        // types take part.
        if (numMediaTypes > 0 && whichMediaTypes &&
            std::find(whichMediaTypes, whichMediaTypes + numMediaTypes, t->media->handlerType) ==
                whichMediaTypes + numMediaTypes)
            continue;
        Event e{};
        if (!Pick(TrackEvents(*t, interestingTimeFlags), interestingTimeFlags, time, rate, &e))
            continue;
        const bool nearer = rate >= 0 ? e.time < best.time : e.time > best.time;
        // The any flag is needed because best starts out at time 0, which would otherwise compete
        // with real events. When two tracks have an event at the same time, the shorter one wins.
        if (!any || nearer || (e.time == best.time && e.duration < best.duration))
            best = e;
        any = true;
    }
    Answer(any, best, interestingTime, interestingDuration);
    QTReportMoviesError(noErr);
}

namespace {

// Bytes of the samples whose display interval overlaps media time [from, to): an edit names display
// times, and a reordered stream shows its first key frame after it decodes. Display offsets lie in
// [offsetLow, offsetHigh], which bounds the samples to look at in decode order.
UInt64 SampleBytesShownIn(const SampleTable& st, TimeValue64 from, TimeValue64 to, SInt32 offsetLow, SInt32 offsetHigh)
{
    // A sample displays at its decode time plus an offset of at most offsetHigh, so samples ending
    // before from - offsetHigh cannot reach the range. With from 1000 and offsets in [0, 200], the
    // search starts at decode time 800.
    SInt64 lo = std::max<SInt64>(st.LastStartingAtOrBefore(from - offsetHigh), 0);
    // Samples without duration share a decode time with their neighbour, so the start moves back
    // to the first of them.
    while (lo > 0 && st.DecodeTime(lo - 1) == st.DecodeTime(lo))
        --lo;
    // A sample that decodes at or after to - offsetLow displays at to or later, so the scan can
    // stop there.
    const SInt64 hi = st.FirstStartingAtOrAfter(to - offsetLow);
    UInt64 bytes = 0;
    st.ForEachSpan(lo, hi, [&](SInt64 first, SInt64 n, TimeValue64 t, TimeValue d, SInt32 o) {
        // Sample k of the span shows over [t + o + k d, t + o + k d + max(d, 1)).
        const TimeValue64 shown = t + o;
        SInt64 k0 = 0, k1 = n;   // [k0, k1) overlap
        // A sample without duration is treated as shown for one unit, so that it can still overlap
        // a range. Dividing by d is ruled out for it anyway.
        if (d <= 0) {
            if (!(shown < to && shown + 1 > from))
                return;
        } else {
            // For d 10, shown 0 and range [25, 45), before is 15 and k0 is 2. Then until is 45 and
            // k1 is 44 / 10 + 1 = 5, so samples 2 to 4, covering [20, 50), are counted.
            const TimeValue64 before = from - shown - d;   // k d must exceed it
            k0 = before < 0 ? 0 : before / d + 1;
            const TimeValue64 until = to - shown;   // k d must stay below it
            k1 = until <= 0 ? 0 : std::min<SInt64>(n, (until - 1) / d + 1);
        }
        if (k0 < k1)
            bytes += st.Bytes(first + k0, k1 - k0);
    });
    return bytes;
}

}   // namespace

OSErr GetMovieDataSize64(Movie theMovie, TimeValue startTime, TimeValue duration, SInt64* dataSize)
{
    MovieRecord* m = LookUpMovie(theMovie);
    if (!m)
        return invalidMovie;
    if (!dataSize || startTime < 0 || duration < 0)
        return QTReportMoviesError(paramErr);
    SInt64 total = 0;
    const TimeValue64 rangeEnd = TimeValue64(startTime) + duration;
    for (const TrackRecord* t : m->tracks) {
        if (!t->enabled || !t->media)
            continue;
        const MediaRecord& md = *t->media;
        // Both bounds start at 0, so the interval also covers samples shown without any offset.
        SInt32 offsetLow = 0, offsetHigh = 0;
        for (const SampleTable::OffsetRun& r : md.samples.OffsetRuns()) {
            offsetLow = std::min(offsetLow, r.offset);
            offsetHigh = std::max(offsetHigh, r.offset);
        }
        TimeValue64 at = 0;
        for (const EditRecord& e : t->edits) {
            const TimeValue64 from = std::max<TimeValue64>(at, startTime);
            const TimeValue64 to = std::min(at + e.trackDuration, rangeEnd);
            if (e.mediaTime >= 0 && from < to) {
                const auto toMedia = [&](TimeValue64 movieTime) {
                    return e.mediaTime + MediaToMovieTime(movieTime - at, m->timeScale, md.timeScale, 0x10000) *
                                             e.mediaRate / 0x10000;
                };
                const TimeValue64 mFrom = toMedia(from), mTo = toMedia(to);
                // Counted per edit, so a sample shown by two edits adds its bytes twice.
                total += SampleBytesShownIn(md.samples, mFrom, mTo, offsetLow, offsetHigh);
            }
            at += e.trackDuration;
        }
    }
    *dataSize = total;
    return QTReportMoviesError(noErr);
}

SInt32 GetMovieDataSize(Movie theMovie, TimeValue startTime, TimeValue duration)
{
    SInt64 size = 0;
    if (GetMovieDataSize64(theMovie, startTime, duration, &size) != noErr)
        return 0;
    // The size is capped at the largest SInt32, as a plain conversion could turn a large total
    // negative. An error and an empty range both give 0.
    return SInt32(std::min<SInt64>(size, 0x7FFFFFFF));
}

// ---- Clock

TimeBase GetMovieTimeBase(Movie theMovie)
{
    MovieRecord* m = LookUpMovie(theMovie);
    if (!m)
        return nullptr;
    QTReportMoviesError(noErr);
    return m->timeBase;
}

void SetMovieRate(Movie theMovie, Fixed rate)
{
    if (MovieRecord* m = LookUpMovie(theMovie)) {
        m->rate = rate;
        // Restarting the clock and dropping the remainder keeps time that passed before this call
        // from being counted at the new rate.
        m->lastTaskNanos = NowNanos();
        m->clockCarry = 0;
        QTReportMoviesError(noErr);
    }
}

Fixed GetMovieRate(Movie theMovie)
{
    MovieRecord* m = LookUpMovie(theMovie);
    if (!m)
        return 0;
    QTReportMoviesError(noErr);
    return m->rate;
}

void StartMovie(Movie theMovie)
{
    if (MovieRecord* m = LookUpMovie(theMovie)) {
        m->rate = m->preferredRate;
        m->lastTaskNanos = NowNanos();
        m->clockCarry = 0;
        QTReportMoviesError(noErr);
    }
}

void StopMovie(Movie theMovie)
{
    // A rate of 0 stops the clock but leaves the current time where it was.
    SetMovieRate(theMovie, 0);
}

void MoviesTask(Movie theMovie, SInt32 maxMilliSecToUse)
{
    (void)maxMilliSecToUse;
    // A null movie is accepted as a call that has nothing to do, while an unknown one returns
    // without reporting noErr.
    if (!theMovie) {
        QTReportMoviesError(noErr);
        return;
    }
    MovieRecord* m = LookUpMovie(theMovie);
    if (!m)
        return;
    const TimeValue64 end = m->Duration();
    const uint64_t now = NowNanos();
    if (m->rate != 0) {
        if (InstantClock()) {
            // The instant clock jumps straight to the end in the direction of play, so IsMovieDone
            // is true after one task.
            m->currentTime = m->rate > 0 ? end : 0;
        } else {
            // The remainder carries over, so frequent tasks do not lose the fractions of a unit.
            const __int128 scaled = __int128(now - m->lastTaskNanos) * m->timeScale * m->rate + m->clockCarry;
            // Nanoseconds times scale times 16.16 rate, over this divisor, gives movie units. At
            // scale 600 and rate 1.0, a task after 1 ms is worth 0.6 units: the first adds 0 and
            // carries 0.6, the second reaches 1.2, adds 1 and carries 0.2. The product can outgrow
            // 64 bits, hence the wider type.
            const __int128 per = __int128(1000000000) * 0x10000;
            m->currentTime += TimeValue64(scaled / per);
            m->clockCarry = int64_t(scaled % per);
            m->currentTime = std::clamp<TimeValue64>(m->currentTime, 0, end);
        }
    }
    // Updated even at rate 0, so time spent paused is not counted later.
    m->lastTaskNanos = now;
    QTReportMoviesError(noErr);
}

Boolean IsMovieDone(Movie theMovie)
{
    MovieRecord* m = LookUpMovie(theMovie);
    if (!m)
        return true;
    QTReportMoviesError(noErr);
    // Playing backward is done at 0 and playing forward at the end. A stopped movie is judged as
    // if it played forward.
    return m->rate >= 0 ? m->currentTime >= m->Duration() : m->currentTime <= 0;
}

OSErr PrerollMovie(Movie theMovie, TimeValue time, Fixed rate)
{
    (void)time;
    (void)rate;
    // Nothing is loaded ahead here; the call only reports whether the movie is known.
    return LookUpMovie(theMovie) ? QTReportMoviesError(noErr) : OSErr(invalidMovie);
}

void SetMovieTimeValue(Movie theMovie, TimeValue newtime)
{
    if (MovieRecord* m = LookUpMovie(theMovie)) {
        // Keeps the position within the movie, as MoviesTask does. The clock restarts from here,
        // so time from before the jump is not added to the new position.
        m->currentTime = std::clamp<TimeValue64>(newtime, 0, m->Duration());
        m->lastTaskNanos = NowNanos();
        m->clockCarry = 0;
        QTReportMoviesError(noErr);
    }
}

TimeValue GetMovieTime(Movie theMovie, TimeRecord* currentTime)
{
    MovieRecord* m = LookUpMovie(theMovie);
    if (!m)
        return 0;
    // The record is optional and pairs the time with the movie's scale, while the return value is
    // the same time narrowed to TimeValue.
    if (currentTime)
        *currentTime = TimeRecord{m->currentTime, m->timeScale, {}};
    QTReportMoviesError(noErr);
    return TimeValue(m->currentTime);
}
