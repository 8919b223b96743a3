// Movies, tracks and media: construction, properties and durations.

#include "private/MovieModel.h"
#include "private/MoviesErrors.h"

#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/MacMemory.h>

#include <algorithm>
#include <cstring>

namespace {

// Implements the calls that create, query and change movies, tracks and media, over records that
// own one another: a movie deletes its tracks, and a track deletes its media. Records join a
// registry when built and leave it when destroyed, and the reference a caller holds is looked up
// there before the record is used. Most calls pass through Checked, which does that look-up,
// reports the error state and then runs the body. Edit durations are kept in the movie's time
// scale, while sample times are in the media's own.
void IdentityMatrix(MatrixRecord& m)
{
    m = MatrixRecord{};
    // The first two diagonal entries are 16.16 fixed point, where 0x10000 is 1.0; the last is
    // 2.30, where 1.0 is 0x40000000.
    m.matrix[0][0] = 0x10000;
    m.matrix[1][1] = 0x10000;
    m.matrix[2][2] = 0x40000000;
}

// Lets a body report an error and return its failure value in one statement. Callers name T
// outright, since a bare nullptr would not deduce to a Track or Media.
template <class T>
T Fail(OSErr err, T value)
{
    QTReportMoviesError(err);
    return value;
}

// One name for the three look-ups, so that the Checked templates choose the registry by the type
// of the reference. Each has already reported its own error when it returns null.
MovieRecord* LookUp(Movie m) { return LookUpMovie(m); }
TrackRecord* LookUp(Track t) { return LookUpTrack(t); }
MediaRecord* LookUp(Media m) { return LookUpMedia(m); }

// The checked accessor: a stale or unknown reference answers `otherwise` with the look-up's error;
// for a live one the call reports noErr unless the body reports otherwise, and answers what the body
// gives for the record.
template <class Ref, class Result, class Body>
Result Checked(Ref ref, Result otherwise, Body&& body)
{
    auto* r = LookUp(ref);
    if (!r)
        return otherwise;
    // Must come before the body, so that an error the body reports is the last one reported.
    QTReportMoviesError(noErr);
    return body(r);
}

// The same for a call that answers nothing.
template <class Ref, class Body>
void Checked(Ref ref, Body&& body)
{
    if (auto* r = LookUp(ref)) {
        QTReportMoviesError(noErr);
        body(r);
    }
}

}   // namespace

MediaRecord::MediaRecord() { TLiveObjectRegistry<MediaRecord>::Add(this); }
MediaRecord::~MediaRecord()
{
    // Leaves the registry first, so a look-up made while the handler closes no longer finds this
    // half-destroyed record.
    TLiveObjectRegistry<MediaRecord>::Remove(this);
    if (handler)
        CloseComponent(handler);   // refused harmlessly when already closed
}
TrackRecord::TrackRecord()
{
    IdentityMatrix(matrix);
    TLiveObjectRegistry<TrackRecord>::Add(this);
}
// Does not take the track out of its movie's list. DisposeMovieTrack does that beforehand, and
// ~MovieRecord relies on it, since it walks the list while deleting.
TrackRecord::~TrackRecord()
{
    TLiveObjectRegistry<TrackRecord>::Remove(this);
    delete media;
}
MovieRecord::MovieRecord()
{
    IdentityMatrix(matrix);
    timeBase = new TimeBaseRecord;
    timeBase->movie = this;
    userData = new UserDataRecord;
    // Registered last, once the time base and user data exist, so a look-up cannot find a movie
    // without them.
    TLiveObjectRegistry<MovieRecord>::Add(this);
}
MovieRecord::~MovieRecord()
{
    TLiveObjectRegistry<MovieRecord>::Remove(this);
    for (TrackRecord* t : tracks)
        delete t;
    delete timeBase;
    delete userData;
}

TimeValue64 TrackRecord::Duration() const
{
    // The sum is in the movie's time scale. A track with no edits lasts 0, whatever samples its
    // media holds.
    TimeValue64 sum = 0;
    for (const EditRecord& e : edits)
        sum += e.trackDuration;
    return sum;
}

TimeValue64 MovieRecord::Duration() const
{
    // Worked out anew on each call, so a changed edit shows at once. Tracks of 600 and 900 units
    // give 900, and a movie without tracks gives 0.
    TimeValue64 longest = 0;
    for (const TrackRecord* t : tracks)
        longest = std::max(longest, t->Duration());
    return longest;
}

void MediaRecord::AppendChunk(SInt32 descriptionIndex, SInt64 dataOffset, const std::vector<SampleRun>& runs)
{
    // All the runs go into a single chunk: runs of 3 and 2 samples make one chunk of 5. Negative
    // counts add nothing to the total, and a total of 0 records no chunk at all.
    SInt64 n = 0;
    for (const SampleRun& r : runs)
        n += std::max<SInt64>(r.count, 0);
    if (n == 0)
        return;
    chunks.Append(descriptionIndex, dataOffset, n);
    for (const SampleRun& r : runs)
        samples.Append(r.count, r.size, r.duration, r.displayOffset, r.sync);
}

SInt64 MediaRecord::SampleAtDecodeTime(TimeValue64 t) const
{
    return samples.AtDecodeTime(t);
}

ChunkRecord MediaRecord::Chunk(size_t k) const
{
    const ChunkTable::Run& r = chunks.RunOfChunk(k);
    // Chunks are stored as runs with equal sample counts, so the first sample is computed: in a
    // run that starts at chunk 4 and sample 100 with 10 samples per chunk, chunk 6 starts at
    // sample 120. The index k is not checked here, so the caller must pass an existing chunk.
    const SInt64 first = r.firstSample + (SInt64(k) - r.firstChunk) * r.samplesPerChunk;
    ChunkRecord c{r.description, chunks.Offset(k), r.samplesPerChunk, samples.Size(first), first};
    // sampleSize is the size shared by every sample in the chunk, or 0 when they differ. The scan
    // stops at the first difference and is skipped when the whole media has one size.
    if (!samples.ConstantSize())
        for (SInt64 s = first + 1; s < first + c.sampleCount && c.sampleSize; ++s)
            if (samples.Size(s) != c.sampleSize)
                c.sampleSize = 0;
    return c;
}

std::optional<ChunkRecord> MediaRecord::ChunkOfSample(SInt64 sample, SInt64* byteOffset) const
{
    // Sample numbers start at 0. The sample must be known to both the sample table and the chunk
    // table; otherwise byteOffset is left untouched.
    if (sample < 0 || sample >= samples.Count() || sample >= chunks.Samples())
        return std::nullopt;
    const ChunkRecord chunk = Chunk(chunks.OfSample(sample));
    SInt64 offset = chunk.dataOffset;
    // With a shared size the offset is a multiplication: sample 23 in a chunk at 5000 that starts
    // with sample 20, at 100 bytes each, lies at 5300. A size of 0 means mixed sizes or empty
    // samples, and the sample table then adds up the bytes before it.
    if (chunk.sampleSize)
        offset += (sample - chunk.firstSample) * SInt64(chunk.sampleSize);
    else
        offset += SInt64(samples.Bytes(chunk.firstSample, sample - chunk.firstSample));
    if (byteOffset)
        *byteOffset = offset;
    return chunk;
}

// Reports only a failure. On success the error state stays as it was, which is why Checked reports
// noErr itself.
MovieRecord* LookUpMovie(Movie m)
{
    MovieRecord* r = TLiveObjectRegistry<MovieRecord>::Find(uintptr_t(m));
    if (!r)
        QTReportMoviesError(invalidMovie);
    return r;
}
TrackRecord* LookUpTrack(Track t)
{
    TrackRecord* r = TLiveObjectRegistry<TrackRecord>::Find(uintptr_t(t));
    if (!r)
        QTReportMoviesError(invalidTrack);
    return r;
}
MediaRecord* LookUpMedia(Media m)
{
    MediaRecord* r = TLiveObjectRegistry<MediaRecord>::Find(uintptr_t(m));
    if (!r)
        QTReportMoviesError(invalidMedia);
    return r;
}

// Makes an empty media with the source's settings, data references and descriptions; samples,
// chunks and the open handler are not carried over. The owner must not have a media yet, because
// its pointer is overwritten without a delete.
MediaRecord* CopyMediaHeader(const MediaRecord& src, TrackRecord& owner)
{
    MediaRecord* md = new MediaRecord;
    md->track = &owner;
    md->handlerType = src.handlerType;
    md->timeScale = src.timeScale;
    md->language = src.language;
    md->quality = src.quality;
    md->dataRefs = src.dataRefs;
    md->descriptions = src.descriptions;
    md->graphicsMode = src.graphicsMode;
    owner.media = md;
    return md;
}

// Leaves the identity and content of dst alone: its ID, movie, edits, references and media are not
// touched.
void CopyTrackHeader(const TrackRecord& src, TrackRecord& dst)
{
    dst.enabled = src.enabled;
    dst.layer = src.layer;
    dst.alternateGroup = src.alternateGroup;
    dst.volume = src.volume;
    dst.width = src.width;
    dst.height = src.height;
    dst.matrix = src.matrix;
    dst.hasAperture = src.hasAperture;
    std::copy(&src.aperture[0][0], &src.aperture[0][0] + 6, &dst.aperture[0][0]);
}

TimeValue64 MediaToMovieTime(TimeValue64 mediaDuration, TimeScale mediaScale, TimeScale movieScale, Fixed rate)
{
    // Guards the division below: a media scale of zero or less, or a rate of zero, gives a
    // duration of 0.
    if (mediaScale <= 0 || rate == 0)
        return 0;
    // The product of a 64-bit duration, a 32-bit scale and 0x10000 can exceed 64 bits, hence the
    // wider type. The factor 0x10000 cancels the fixed-point rate, where 0x10000 is normal speed.
    const __int128 num = __int128(mediaDuration) * movieScale * 0x10000;
    const __int128 den = __int128(mediaScale) * (rate < 0 ? -rate : rate);
    // Adding half the divisor rounds to the nearest unit: 1001 units at scale 30000 are 20.02 at
    // scale 600 and give 20. At rate 0x8000, 600 units last 1200 when both scales are equal. The
    // sign of the rate is dropped, so reverse play lasts as long as forward play.
    return TimeValue64((num + den / 2) / den);
}

// Answers from the type alone, and false for a characteristic it does not list.
// TrackMediaHasCharacteristic asks the media handler when this says no.
bool MediaTypeHasCharacteristic(OSType mediaType, OSType characteristic)
{
    switch (characteristic) {
    case FourCC("eyes"):
        return mediaType == FourCC("vide") || mediaType == FourCC("text") || mediaType == FourCC("tx3g") ||
               mediaType == FourCC("clcp") || mediaType == FourCC("sbtl");
    case FourCC("ears"):
        return mediaType == FourCC("soun") || mediaType == FourCC("musi");
    case FourCC("vfrr"):
        return mediaType == FourCC("vide");
    default:
        return false;
    }
}

const char* MediaTypeName(OSType mediaType)
{
    switch (mediaType) {
    case FourCC("vide"): return "Video";
    case FourCC("soun"): return "Sound";
    case FourCC("text"): return "Text";
    case FourCC("tx3g"): return "Text";
    case FourCC("clcp"): return "Closed Caption";
    case FourCC("tmcd"): return "Timecode";
    case FourCC("tc64"): return "Timecode";
    case FourCC("sbtl"): return "Subtitle";
    case FourCC("meta"): return "Metadata";
    case FourCC("musi"): return "Music";
    default: return "Generic";
    }
}

// ---- Movies

Movie NewMovie(SInt32 flags)
{
    // The caller owns the movie and gives it back with DisposeMovie. Of the flags, only
    // newMovieActive is looked at.
    MovieRecord* m = new MovieRecord;
    m->active = (flags & newMovieActive) ? 1 : 0;
    QTReportMoviesError(noErr);
    return m;
}

void DisposeMovie(Movie theMovie)
{
    Checked(theMovie, [&](MovieRecord* m) {
        // Takes the tracks and their media along, so the caller's references to those also stop
        // being valid. Nothing may use m after this.
        delete m;
    });
}

TimeScale GetMovieTimeScale(Movie theMovie)
{
    return Checked(theMovie, TimeScale(0), [](const MovieRecord* m) { return m->timeScale; });
}

void SetMovieTimeScale(Movie theMovie, TimeScale timeScale)
{
    Checked(theMovie, [&](MovieRecord* m) {
        if (timeScale <= 0) {
            QTReportMoviesError(paramErr);
            return;
        }
        // Only the track durations of the edits are rescaled, since media times do not depend on
        // the movie's scale. Going from 600 to 1000, an edit of 300 becomes 500. Each edit is
        // rounded on its own, so the new total can differ slightly from the old total converted in
        // one step.
        for (TrackRecord* t : m->tracks)
            for (EditRecord& e : t->edits)
                e.trackDuration = MediaToMovieTime(e.trackDuration, m->timeScale, timeScale, 0x10000);
        m->currentTime = MediaToMovieTime(m->currentTime, m->timeScale, timeScale, 0x10000);
        // Has to come last, because the conversions above still need the old scale.
        m->timeScale = timeScale;
    });
}

TimeValue GetMovieDuration(Movie theMovie)
{
    return Checked(theMovie, TimeValue(0), [](const MovieRecord* m) { return TimeValue(m->Duration()); });
}

void SetMovieActive(Movie theMovie, Boolean active)
{
    Checked(theMovie, [&](MovieRecord* m) {
        m->active = active;
    });
}

Boolean GetMovieActive(Movie theMovie)
{
    return Checked(theMovie, Boolean(0), [](const MovieRecord* m) { return m->active; });
}

void GetMovieNaturalBoundsRect(Movie theMovie, Rect* naturalBounds)
{
    Checked(theMovie, [&](MovieRecord* m) {
        if (!naturalBounds) {
            QTReportMoviesError(paramErr);
            return;
        }
        // Takes the largest width and the largest height separately, over all tracks, disabled
        // ones included, and ignores their matrices. Starting from 0 gives an empty rectangle for
        // a movie without tracks. Adding 0x8000 before the shift rounds the fixed-point size, so
        // 320.5 becomes 321.
        Fixed w = 0, h = 0;
        for (const TrackRecord* t : m->tracks) {
            w = std::max(w, t->width);
            h = std::max(h, t->height);
        }
        *naturalBounds = Rect{0, 0, SInt16((h + 0x8000) >> 16), SInt16((w + 0x8000) >> 16)};
    });
}

void GetMovieBox(Movie theMovie, Rect* boxRect)
{
    Checked(theMovie, [&](MovieRecord* m) {
        if (!boxRect) {
            QTReportMoviesError(paramErr);
            return;
        }
        // Until SetMovieBox has been called, the box follows the tracks' natural bounds and
        // changes as tracks come and go.
        if (m->boxSet)
            *boxRect = m->box;
        else
            GetMovieNaturalBoundsRect(theMovie, boxRect);
    });
}

void SetMovieBox(Movie theMovie, const Rect* boxRect)
{
    Checked(theMovie, [&](MovieRecord* m) {
        // A null rectangle is an error here and does not bring back the natural bounds.
        if (!boxRect) {
            QTReportMoviesError(paramErr);
            return;
        }
        m->box = *boxRect;
        m->boxSet = true;
    });
}

void GetMovieMatrix(Movie theMovie, MatrixRecord* matrix)
{
    Checked(theMovie, [&](MovieRecord* m) {
        if (matrix)
            *matrix = m->matrix;
        QTReportMoviesError(matrix ? OSErr(noErr) : OSErr(paramErr));
    });
}

void SetMovieVolume(Movie theMovie, SInt16 volume)
{
    Checked(theMovie, [&](MovieRecord* m) {
        m->volume = volume;
    });
}

void SetMovieGWorld(Movie theMovie, CGrafPtr port, GDHandle gdh)
{
    // Only the port and device references are stored. ~MovieRecord does not dispose of them, so
    // they remain the caller's.
    Checked(theMovie, [&](MovieRecord* m) {
        m->port = port;
        m->device = gdh;
    });
}

void GetMovieGWorld(Movie theMovie, CGrafPtr* port, GDHandle* gdh)
{
    Checked(theMovie, [&](MovieRecord* m) {
        if (port)
            *port = m->port;
        if (gdh)
            *gdh = m->device;
    });
}

// ---- Tracks

SInt32 GetMovieTrackCount(Movie theMovie)
{
    return Checked(theMovie, SInt32(0), [](const MovieRecord* m) { return SInt32(m->tracks.size()); });
}

Track GetMovieIndTrack(Movie theMovie, SInt32 index)
{
    // Indexes start at 1 and follow the order of the list, so disposing of a track moves the later
    // ones down by one. A track's ID does not change that way.
    return Checked(theMovie, Track(nullptr), [&](MovieRecord* m) -> Track {
        if (index < 1 || size_t(index) > m->tracks.size())
            return Fail<Track>(invalidTrack, nullptr);
        return m->tracks[size_t(index) - 1];
    });
}

namespace {

// The media handler decides, as it does for a caller asking it: a muxed MPEG media is visual and audible
// by what its stream holds, which its type alone does not say.
bool TrackMediaHasCharacteristic(MediaRecord* media, OSType characteristic)
{
    // The cheap test by type comes first, so the handler is fetched only when the type does not
    // settle the answer. A missing handler or a failed query counts as no.
    if (MediaTypeHasCharacteristic(media->handlerType, characteristic))
        return true;
    MediaHandler handler = GetMediaHandler(Media(media));
    Boolean has = false;
    return handler && MediaHasCharacteristic(handler, characteristic, &has) == noErr && has;
}

}   // namespace

Track GetMovieIndTrackType(Movie theMovie, SInt32 index, OSType trackType, SInt32 flags)
{
    return Checked(theMovie, Track(nullptr), [&](MovieRecord* m) -> Track {
        // Counts matching tracks only: with video, sound and video tracks, index 2 for 'vide'
        // gives the third track. If both kinds of match are requested, the media type wins; if
        // neither is, trackType is ignored and every track counts. A track without media cannot
        // match by type or characteristic.
        SInt32 seen = 0;
        for (TrackRecord* t : m->tracks) {
            if ((flags & movieTrackEnabledOnly) && !t->enabled)
                continue;
            bool match = true;
            if (flags & movieTrackMediaType)
                match = t->media && t->media->handlerType == trackType;
            else if (flags & movieTrackCharacteristic)
                match = t->media && TrackMediaHasCharacteristic(t->media, trackType);
            if (match && ++seen == index) {
                // Reported again because handler calls made during the search may have left
                // another error behind.
                QTReportMoviesError(noErr);
                return t;
            }
        }
        return Fail<Track>(invalidTrack, nullptr);
    });
}

Track NewMovieTrack(Movie theMovie, Fixed width, Fixed height, SInt16 trackVolume)
{
    return Checked(theMovie, Track(nullptr), [&](MovieRecord* m) -> Track {
        TrackRecord* t = new TrackRecord;
        t->movie = m;
        // IDs come from a counter that DisposeMovieTrack does not wind back, so a reference to a
        // disposed track does not land on a newer one.
        t->id = m->nextTrackID++;
        t->width = width;
        t->height = height;
        t->volume = trackVolume;
        m->tracks.push_back(t);
        return t;
    });
}

void DisposeMovieTrack(Track theTrack)
{
    Checked(theTrack, [&](TrackRecord* t) {
        auto& tracks = t->movie->tracks;
        // Must come before the delete, or the movie would keep a dangling pointer and ~MovieRecord
        // would delete the track a second time.
        tracks.erase(std::remove(tracks.begin(), tracks.end(), t), tracks.end());
        delete t;
    });
}

Movie GetTrackMovie(Track theTrack)
{
    return Checked(theTrack, Movie(nullptr), [](const TrackRecord* t) { return t->movie; });
}

SInt32 GetTrackID(Track theTrack)
{
    return Checked(theTrack, SInt32(0), [](const TrackRecord* t) { return t->id; });
}

Boolean GetTrackEnabled(Track theTrack)
{
    return Checked(theTrack, Boolean(false), [](const TrackRecord* t) { return t->enabled; });
}

void SetTrackEnabled(Track theTrack, Boolean isEnabled)
{
    Checked(theTrack, [&](TrackRecord* t) {
        // Stored as exactly 1 or 0, whatever nonzero value the caller passes.
        t->enabled = isEnabled ? 1 : 0;
    });
}

void GetTrackMatrix(Track theTrack, MatrixRecord* matrix)
{
    Checked(theTrack, [&](TrackRecord* t) {
        if (matrix)
            *matrix = t->matrix;
        QTReportMoviesError(matrix ? OSErr(noErr) : OSErr(paramErr));
    });
}

void SetTrackMatrix(Track theTrack, const MatrixRecord* matrix)
{
    Checked(theTrack, [&](TrackRecord* t) {
        // Unlike in GetTrackMatrix, null is allowed here and restores the identity matrix.
        if (matrix)
            t->matrix = *matrix;
        else
            IdentityMatrix(t->matrix);
    });
}

void GetTrackDimensions(Track theTrack, Fixed* width, Fixed* height)
{
    Checked(theTrack, [&](TrackRecord* t) {
        if (width)
            *width = t->width;
        if (height)
            *height = t->height;
    });
}

TimeValue GetTrackDuration(Track theTrack)
{
    return Checked(theTrack, TimeValue(0), [](const TrackRecord* t) { return TimeValue(t->Duration()); });
}

OSErr AddTrackReference(Track theTrack, Track refTrack, OSType refType, SInt32* addedIndex)
{
    return Checked(theTrack, OSErr(invalidTrack), [&](TrackRecord* t) -> OSErr {
        TrackRecord* r = LookUpTrack(refTrack);
        if (!r)
            return invalidTrack;
        // References are stored as track IDs, which identify a track only within its own movie, so
        // both tracks must belong to the same one.
        if (r->movie != t->movie)
            return QTReportMoviesError(paramErr);
        std::vector<SInt32>& ids = t->references[refType];
        // Duplicates are not filtered: adding the same track twice gives it two indexes. The index
        // handed back starts at 1.
        ids.push_back(r->id);
        if (addedIndex)
            *addedIndex = SInt32(ids.size());
        return noErr;
    });
}

Track GetTrackReference(Track theTrack, OSType refType, SInt32 index)
{
    return Checked(theTrack, Track(nullptr), [&](TrackRecord* t) -> Track {
        const auto it = t->references.find(refType);
        // A missing reference is not an error: the answer is null with noErr, unlike in
        // GetMovieIndTrack.
        if (it == t->references.end() || index < 1 || size_t(index) > it->second.size())
            return Fail<Track>(noErr, nullptr);
        const SInt32 id = it->second[size_t(index) - 1];
        // The ID is resolved on each call, so a reference to a track disposed of since then gives
        // null. GetTrackReferenceCount still counts that entry.
        for (TrackRecord* other : t->movie->tracks)
            if (other->id == id)
                return other;
        return Fail<Track>(noErr, nullptr);
    });
}

SInt32 GetTrackReferenceCount(Track theTrack, OSType refType)
{
    return Checked(theTrack, SInt32(0), [&](TrackRecord* t) -> SInt32 {
        // Uses find rather than the index operator, which would add an empty list for a type that
        // is only being asked about.
        const auto it = t->references.find(refType);
        return it == t->references.end() ? 0 : SInt32(it->second.size());
    });
}

// ---- Media

Media NewTrackMedia(Track theTrack, OSType mediaType, TimeScale timeScale, Handle dataRef, OSType dataRefType)
{
    return Checked(theTrack, Media(nullptr), [&](TrackRecord* t) -> Media {
        // All checks come before the old media is deleted, so a refused call leaves the track as
        // it was. A null dataRef is accepted and gives a media with no data references.
        if (timeScale <= 0)
            return Fail<Media>(paramErr, nullptr);
        if (dataRef && !IsHandleValid(dataRef))
            return Fail<Media>(nilHandleErr, nullptr);
        if (t->media)   // one media per track: the new one replaces the old
            delete t->media;
        MediaRecord* md = new MediaRecord;
        md->track = t;
        md->handlerType = mediaType;
        md->timeScale = timeScale;
        if (dataRef) {
            const UInt8* p = reinterpret_cast<const UInt8*>(*dataRef);
            // The bytes are copied out, so the handle stays the caller's to dispose of.
            md->dataRefs.push_back({dataRefType, std::vector<UInt8>(p, p + GetHandleSize(dataRef)), 0});
        }
        t->media = md;
        return md;
    });
}

Media GetTrackMedia(Track theTrack)
{
    return Checked(theTrack, Media(nullptr), [](const TrackRecord* t) { return t->media; });
}

Track GetMediaTrack(Media theMedia)
{
    return Checked(theMedia, Track(nullptr), [](const MediaRecord* md) { return md->track; });
}

TimeScale GetMediaTimeScale(Media theMedia)
{
    return Checked(theMedia, TimeScale(0), [](const MediaRecord* md) { return md->timeScale; });
}

TimeValue GetMediaDuration(Media theMedia)
{
    // The end of the samples in decode time, in the media's own scale. Display offsets count only
    // in the two display calls below.
    return Checked(theMedia, TimeValue(0), [](const MediaRecord* md) { return TimeValue(md->DecodeEnd()); });
}

namespace {

void DisplayRange(const MediaRecord& md, TimeValue64* start, TimeValue64* end)
{
    // Must set both values even for a media without samples, because the callers pass
    // uninitialised variables.
    md.samples.DisplaySpan(start, end);
}

}   // namespace

TimeValue64 GetMediaDisplayStartTime(Media theMedia)
{
    return Checked(theMedia, TimeValue64(0), [&](MediaRecord* md) -> TimeValue64 {
        TimeValue64 start, end;
        DisplayRange(*md, &start, &end);
        return start;
    });
}

TimeValue64 GetMediaDisplayDuration(Media theMedia)
{
    return Checked(theMedia, TimeValue64(0), [&](MediaRecord* md) -> TimeValue64 {
        TimeValue64 start, end;
        DisplayRange(*md, &start, &end);
        // Time before the first displayed sample is not counted: a span from 1001 to 31031 lasts
        // 30030.
        return end - start;
    });
}

SInt16 GetMediaLanguage(Media theMedia)
{
    return Checked(theMedia, SInt16(0), [](const MediaRecord* md) { return md->language; });
}

void SetMediaLanguage(Media theMedia, SInt16 language)
{
    Checked(theMedia, [&](MediaRecord* md) {
        md->language = language;
    });
}

SInt32 GetMediaSampleCount(Media theMedia)
{
    return Checked(theMedia, SInt32(0), [](const MediaRecord* md) { return SInt32(md->samples.Count()); });
}

SInt32 GetMediaSampleDescriptionCount(Media theMedia)
{
    return Checked(theMedia, SInt32(0), [](const MediaRecord* md) { return SInt32(md->descriptions.size()); });
}

void GetMediaSampleDescription(Media theMedia, SInt32 index, SampleDescriptionHandle descH)
{
    Checked(theMedia, [&](MediaRecord* md) {
        if (!descH || !IsHandleValid(descH)) {
            QTReportMoviesError(nilHandleErr);
            return;
        }
        if (index < 1 || size_t(index) > md->descriptions.size()) {
            QTReportMoviesError(invalidSampleDescIndex);
            return;
        }
        const std::vector<UInt8>& d = md->descriptions[size_t(index) - 1];
        // The handle is resized to fit the description exactly, and the size is checked again
        // before copying. Resizing may move the block, so *descH must not be read until
        // afterwards.
        SetHandleSize(descH, Size(d.size()));
        if (MemError() != noErr || GetHandleSize(descH) != Size(d.size())) {
            QTReportMoviesError(memFullErr);
            return;
        }
        std::memcpy(*descH, d.data(), d.size());
    });
}

OSErr GetMediaDataRef(Media theMedia, SInt16 index, Handle* dataRef, OSType* dataRefType, SInt32* dataRefAttributes)
{
    return Checked(theMedia, OSErr(invalidMedia), [&](MediaRecord* md) -> OSErr {
        if (index < 1 || size_t(index) > md->dataRefs.size())
            return QTReportMoviesError(badDataRefIndex);
        const MediaDataRef& r = md->dataRefs[size_t(index) - 1];
        // PtrToHand allocates a new handle that the caller must dispose of. Clearing the output
        // first leaves null there if the copy fails, and in that case the type and attributes are
        // not written.
        if (dataRef) {
            *dataRef = nullptr;
            const OSErr err = PtrToHand(r.bytes.data(), dataRef, Size(r.bytes.size()));
            if (err != noErr)
                return QTReportMoviesError(err);
        }
        if (dataRefType)
            *dataRefType = r.type;
        if (dataRefAttributes)
            *dataRefAttributes = r.attributes;
        return noErr;
    });
}

OSErr AddMediaDataRef(Media theMedia, SInt16* index, Handle dataRef, OSType dataRefType)
{
    return Checked(theMedia, OSErr(invalidMedia), [&](MediaRecord* md) -> OSErr {
        if (!dataRef || !IsHandleValid(dataRef))
            return QTReportMoviesError(nilHandleErr);
        // Indexes are SInt16, so the list stops at 0x7FFF entries and the last index still fits.
        if (md->dataRefs.size() >= 0x7FFF)
            return QTReportMoviesError(paramErr);
        const UInt8* p = reinterpret_cast<const UInt8*>(*dataRef);
        md->dataRefs.push_back({dataRefType, std::vector<UInt8>(p, p + GetHandleSize(dataRef)), 0});
        if (index)
            *index = SInt16(md->dataRefs.size());
        return noErr;
    });
}

OSErr SetMediaDataRefAttributes(Media theMedia, SInt16 index, SInt32 dataRefAttributes)
{
    return Checked(theMedia, OSErr(invalidMedia), [&](MediaRecord* md) -> OSErr {
        if (index < 1 || size_t(index) > md->dataRefs.size())
            return QTReportMoviesError(badDataRefIndex);
        md->dataRefs[size_t(index) - 1].attributes = dataRefAttributes;
        return noErr;
    });
}

SInt16 GetMediaDataRefCount(Media theMedia)
{
    return Checked(theMedia, SInt16(0), [](const MediaRecord* md) { return SInt16(md->dataRefs.size()); });
}

void GetMediaHandlerDescription(Media theMedia, OSType* mediaType, Str255 creatorName, OSType* creatorManufacturer)
{
    Checked(theMedia, [&](MediaRecord* md) {
        if (mediaType)
            *mediaType = md->handlerType;
        // Written as a Pascal string, a length byte and then the text with no terminator: "Sound"
        // is stored as 5 followed by its five letters. The name depends only on the media type; no
        // handler is opened for it.
        if (creatorName) {
            const char* name = MediaTypeName(md->handlerType);
            const size_t n = std::strlen(name);
            creatorName[0] = UInt8(n);
            std::memcpy(creatorName + 1, name, n);
        }
        if (creatorManufacturer)
            *creatorManufacturer = FourCC("appl");
    });
}
