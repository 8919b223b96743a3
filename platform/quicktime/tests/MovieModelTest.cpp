/*
 * Exercises an implementation of the QuickTime movie, track and media calls, checking the tables
 * it builds rather than any playback. Small builders make sample descriptions and a movie with one
 * track and one media. Most tests then add sample references to the media, insert a stretch of it
 * into the track, and read the outcome back through public getters and through QTMediaChunks,
 * QTTrackEdits and QTMediaDisplayOffsets. Times change scale on the way: sample durations count in
 * the media's scale, edit durations in the movie's. Handles made by a test are disposed by that
 * test, while tracks and media go with their movie.
 */
#include "../private/MovieTesting.h"

#include <QuickTime/Movies.h>

#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// A sound description of 36 bytes in host order.
Handle SoundDesc(OSType format, SInt16 channels, SInt16 bits, UInt32 rate)
{
    // The handle is cleared, so fields not set below are zero and two calls with equal arguments
    // give byte-equal descriptions. The caller disposes of the handle.
    Handle h = NewHandleClear(sizeof(SoundDescription));
    SoundDescription* d = reinterpret_cast<SoundDescription*>(*h);
    d->descSize = sizeof(SoundDescription);
    d->dataFormat = format;
    d->numChannels = channels;
    d->sampleSize = bits;
    // The rate is 16.16 fixed point, so 48000 becomes 3145728000. That fits in 32 bits only
    // because rate is unsigned; a signed value would overflow.
    d->sampleRate = rate << 16;
    return h;
}

// Picture counterpart of SoundDesc, cleared in the same way. The test that expects equal
// descriptions to be reused relies on there being no stray bytes. The caller disposes of the
// result.
Handle VideoDesc(OSType codec, SInt16 width, SInt16 height)
{
    Handle h = NewHandleClear(sizeof(ImageDescription));
    ImageDescription* d = reinterpret_cast<ImageDescription*>(*h);
    d->idSize = sizeof(ImageDescription);
    d->cType = codec;
    d->width = width;
    d->height = height;
    return h;
}

Handle Bytes(const char* s)
{
    Handle h = nullptr;
    PtrToHand(s, &h, Size(std::strlen(s)));
    return h;
}

// Plain references with no destructor. Tests dispose of movie alone, which takes the track and
// media with it.
struct Built {
    Movie movie;
    Track track;
    Media media;
};

// Scale is the media's unit for sample durations, and movieScale the unit for edits. With the
// default of 600, one second of edit is 600 units whatever the media counts in.
Built NewMedia(OSType type, TimeScale scale, TimeScale movieScale = 600)
{
    Built b;
    b.movie = NewMovie(0);
    SetMovieTimeScale(b.movie, movieScale);
    // Width and height are 16.16 fixed point, hence the shifts.
    b.track = NewMovieTrack(b.movie, 320 << 16, 240 << 16, 0);
    Handle ref = Bytes("/tmp/media");
    b.media = NewTrackMedia(b.track, type, scale, ref, FourCC("alis"));
    // The reference handle is gone before the media is used, so every test built on this also
    // depends on the media keeping its own copy.
    DisposeHandle(ref);
    return b;
}

// One reference record per second of frames, as the silent and blank movie builders lay out sound.
std::vector<SampleReferenceRecord> PerSecond(SInt64 frames, SInt32 rate, SInt32 bytesPerFrame)
{
    std::vector<SampleReferenceRecord> refs;
    SInt32 offset = 0;
    // Zero frames yields an empty vector, since the loop body never runs.
    for (SInt64 done = 0; done < frames;) {
        // The last record takes whatever is left: 72000 frames at 48000 give records of 48000 and
        // 24000.
        const SInt32 n = SInt32(std::min<SInt64>(rate, frames - done));
        refs.push_back({offset, n * bytesPerFrame, 1, n, 0});
        // Records lie end to end in the data. At 4 bytes per frame the second one starts at 48000
        // * 4 = 192000. The offset is a signed 32-bit value, so the total must stay below 2 GB.
        offset += n * bytesPerFrame;
        done += n;
    }
    return refs;
}

// Each reference record must come out as its own chunk, even though the records are contiguous and
// share one description. Merging them would fail the chunk counts here.
TEST(MovieModelTest, SoundReferencesBecomeOneChunkPerRecord)
{
    struct Case {
        const char* name;
        double seconds;
        std::vector<SInt64> chunkCounts;
        std::vector<SInt64> chunkOffsets;
    };
    const Case cases[] = {
        {"1.5 s", 1.5, {48000, 24000}, {0, 192000}},
        {"2.5 s", 2.5, {48000, 48000, 24000}, {0, 192000, 384000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Built b = NewMedia(FourCC("soun"), 48000);
        Handle desc = SoundDesc(FourCC("twos"), 2, 16, 48000);
        const SInt64 frames = SInt64(c.seconds * 48000);
        std::vector<SampleReferenceRecord> refs = PerSecond(frames, 48000, 4);
        // Starts at -1 so that the 0 expected below shows the call really wrote the start time.
        TimeValue first = -1;
        ASSERT_EQ(AddMediaSampleReferences(b.media, desc, SInt32(refs.size()), refs.data(), &first), noErr);
        EXPECT_EQ(first, 0);
        EXPECT_EQ(GetMediaSampleCount(b.media), frames);
        EXPECT_EQ(GetMediaDuration(b.media), frames);
        EXPECT_EQ(GetMediaSampleDescriptionCount(b.media), 1);
        const std::vector<ChunkRecord> chunks = QTMediaChunks(b.media);
        // An assertion rather than an expectation, because the loop below indexes the expected
        // vectors by chunk number.
        ASSERT_EQ(chunks.size(), c.chunkCounts.size());
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].sampleCount, c.chunkCounts[i]);
            EXPECT_EQ(chunks[i].dataOffset, c.chunkOffsets[i]);
            // Two channels of 16 bits make 4 bytes per frame, which is also the record's byte size
            // over its sample count: 192000 / 48000.
            EXPECT_EQ(chunks[i].sampleSize, 4u);
        }
        // 0x10000 is 1.0 in 16.16 fixed point, so the media plays at its normal rate.
        ASSERT_EQ(InsertMediaIntoTrack(b.track, 0, 0, GetMediaDuration(b.media), 0x10000), noErr);
        // The edit is converted from media to movie units: 72000 * 600 / 48000 = 900 for the 1.5 s
        // case.
        EXPECT_EQ(GetMovieDuration(b.movie), TimeValue(c.seconds * 600));
        DisposeHandle(desc);
        DisposeMovie(b.movie);
    }
}

TEST(MovieModelTest, VideoAtNtscRateInScale30000)
{
    // 29.97 fps for 1 s: 30 frames of 1001 units, one record of 29 and one of 1.
    Built b = NewMedia(FourCC("vide"), 30000, 30000);
    Handle desc = VideoDesc(FourCC("raw "), 320, 240);
    const SInt32 frameBytes = 320 * 240 * 4;
    // The 64-bit offsets are written with the low word first, so the second record starts at 29 *
    // 307200 = 8908800, right after the first one's data.
    SampleReference64Record refs[2] = {
        {{0, 0}, UInt32(29 * frameBytes), 1001, 29, 0},
        {{UInt32(29 * frameBytes), 0}, UInt32(frameBytes), 1001, 1, 0},
    };
    ASSERT_EQ(AddMediaSampleReferences64(b.media, desc, 2, refs, nullptr), noErr);
    EXPECT_EQ(GetMediaSampleCount(b.media), 30);
    // Duration is the sum over samples, 30 * 1001, and so slightly more than one second at scale
    // 30000.
    EXPECT_EQ(GetMediaDuration(b.media), 30030);
    const std::vector<ChunkRecord> chunks = QTMediaChunks(b.media);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].sampleCount, 29);
    EXPECT_EQ(chunks[1].sampleCount, 1);
    EXPECT_EQ(chunks[1].dataOffset, 29 * frameBytes);
    // A byte-equal description is reused; another one is appended.
    TimeValue at = 0;
    // The new sample is appended in time wherever its data lies: the offset jumps to 1 << 30, yet
    // the sample starts at 30030, the old end of the media.
    ASSERT_EQ(AddMediaSampleReference(b.media, 1 << 30, frameBytes, 1001, desc, 1, 0, &at), noErr);
    EXPECT_EQ(at, 30030);
    EXPECT_EQ(GetMediaSampleDescriptionCount(b.media), 1);
    Handle other = VideoDesc(FourCC("raw "), 640, 480);
    ASSERT_EQ(AddMediaSampleReference(b.media, 0, frameBytes, 1001, other, 1, 0, nullptr), noErr);
    EXPECT_EQ(GetMediaSampleDescriptionCount(b.media), 2);
    // The description comes back in a handle resized to fit, with data ref 1 filled in.
    Handle out = NewHandle(16);
    // Returns nothing, so success has to be read from GetMoviesError. The index counts from 1.
    GetMediaSampleDescription(b.media, 2, out);
    ASSERT_EQ(GetMoviesError(), noErr);
    ASSERT_EQ(GetHandleSize(out), Size(sizeof(ImageDescription)));
    EXPECT_EQ(reinterpret_cast<ImageDescription*>(*out)->width, 640);
    EXPECT_EQ(reinterpret_cast<ImageDescription*>(*out)->dataRefIndex, 1);
    GetMediaSampleDescription(b.media, 3, out);
    EXPECT_NE(GetMoviesError(), noErr);
    DisposeHandle(out);
    DisposeHandle(other);
    DisposeHandle(desc);
    DisposeMovie(b.movie);
}

// Every refused call must leave the media untouched, which the sample count of 0 checks before the
// first valid reference is added.
TEST(MovieModelTest, BadReferenceRecordsAreRefused)
{
    Built b = NewMedia(FourCC("soun"), 48000);
    Handle desc = SoundDesc(FourCC("twos"), 2, 16, 48000);
    // Has 400 bytes of data but a sample count of 0, which is what gets it refused.
    SampleReferenceRecord zero{0, 400, 1, 0, 0};
    EXPECT_EQ(AddMediaSampleReferences(b.media, desc, 1, &zero, nullptr), paramErr);
    // The code a call returns is also kept as the status that GetMoviesError reports.
    EXPECT_EQ(GetMoviesError(), paramErr);
    EXPECT_EQ(AddMediaSampleReference(b.media, 0, 400, 1, desc, 0, 0, nullptr), paramErr);
    EXPECT_EQ(AddMediaSampleReference(b.media, 0, 400, 1, nullptr, 100, 0, nullptr), paramErr);   // no description yet
    Handle badRef = SoundDesc(FourCC("twos"), 2, 16, 48000);
    reinterpret_cast<SoundDescription*>(*badRef)->dataRefIndex = 2;   // the media has one data ref
    EXPECT_EQ(AddMediaSampleReference(b.media, 0, 400, 1, badRef, 100, 0, nullptr), badDataRefIndex);
    EXPECT_EQ(GetMediaSampleCount(b.media), 0);
    // The failure switch answers once.
    QTMovieFailNext(kQTMovieFailSampleReferences, -108);
    EXPECT_EQ(AddMediaSampleReference(b.media, 0, 400, 1, desc, 100, 0, nullptr), -108);
    // The same arguments as the failed call now succeed, so the error came from the switch and not
    // from the input.
    EXPECT_EQ(AddMediaSampleReference(b.media, 0, 400, 1, desc, 100, 0, nullptr), noErr);
    DisposeHandle(badRef);
    DisposeHandle(desc);
    DisposeMovie(b.movie);
}

TEST(MovieModelTest, SampleTableWithDisplayOffsets)
{
    // I P B B P B B decode order at 25 fps in scale 1000 (40 each); offsets as a Matroska reader makes
    // them after shifting the smallest to 0.
    Built b = NewMedia(FourCC("vide"), 1000);
    Handle desc = VideoDesc(FourCC("avc1"), 320, 240);
    const UInt32 sizes[7] = {900, 300, 100, 120, 310, 90, 80};
    std::vector<SampleReference64Record> refs;
    UInt32 offset = 48;
    for (UInt32 s : sizes) {
        // Only the first frame is a sync sample. refs is still empty when its flag is chosen, and
        // every later frame is marked mediaSampleNotSync.
        refs.push_back({{offset, 0}, s, 40, 1, SInt16(refs.empty() ? 0 : mediaSampleNotSync)});
        offset += s;
    }
    // Display time is decode time plus offset. The second frame decodes at 40 and shows at 40 +
    // 120 = 160; the third decodes at 80 and shows there.
    const TimeValue offsets[7] = {40, 120, 0, 0, 120, 0, 0};
    QTMutableSampleTableRef table = nullptr;
    ASSERT_EQ(QTSampleTableCreateMutable(nullptr, 1000, nullptr, &table), noErr);
    QTSampleDescriptionID id = 0;
    ASSERT_EQ(QTSampleTableAddSampleDescription(table, desc, 1, &id), noErr);
    SInt64 firstEntry = 0;
    // Entry numbers count from 1, so the seven entries are 1 to 7 and a range of 8 from entry 1
    // runs past the end.
    ASSERT_EQ(QTSampleTableAddEntriesFromSampleRefs(table, id, 7, refs.data(), &firstEntry), noErr);
    EXPECT_EQ(firstEntry, 1);
    EXPECT_EQ(QTSampleTableSetEntriesDisplayOffsets(table, 1, 8, offsets), paramErr);   // past the end
    ASSERT_EQ(QTSampleTableSetEntriesDisplayOffsets(table, 1, 7, offsets), noErr);
    TimeValue64 decodeTime = -1;
    ASSERT_EQ(AddSampleTableToMedia(b.media, table, 1, 7, &decodeTime), noErr);
    // The table is released before any result is read, so the media must hold all it needs by now.
    QTSampleTableRelease(table);
    EXPECT_EQ(decodeTime, 0);
    EXPECT_EQ(GetMediaSampleCount(b.media), 7);
    EXPECT_EQ(GetMediaDuration(b.media), 280);
    // Display times: 40, 160, 80, 120, 280, 200, 240 -> start 40, end 320.
    EXPECT_EQ(GetMediaDisplayStartTime(b.media), 40);
    EXPECT_EQ(GetMediaDisplayDuration(b.media), 280);
    EXPECT_EQ(QTMediaDisplayOffsets(b.media), (std::vector<SInt32>(offsets, offsets + 7)));
    // Contiguous entries of one description are one chunk with per-sample sizes.
    const std::vector<ChunkRecord> chunks = QTMediaChunks(b.media);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].dataOffset, 48);
    EXPECT_EQ(chunks[0].sampleCount, 7);
    // A size of 0 says the samples differ in size and no single value fits the chunk.
    EXPECT_EQ(chunks[0].sampleSize, 0u);
    // The edit begins at the display start, 40, not at 0. Movie time 0 then falls on the first
    // frame shown instead of on a 40-unit gap.
    ASSERT_EQ(InsertMediaIntoTrack(b.track, 0, TimeValue(GetMediaDisplayStartTime(b.media)),
                                   TimeValue(GetMediaDisplayDuration(b.media)), 0x10000), noErr);
    EXPECT_EQ(GetTrackDuration(b.track), 168);   // 280 ms at 600
    EXPECT_EQ(TrackTimeToMediaTime(0, b.track), 40);
    DisposeHandle(desc);
    DisposeMovie(b.movie);
}

// Inserting at a time splits the edit found there and pushes the rest later; inserting beyond the
// end fills the gap with an empty edit. Edit durations are in movie units and media times in media
// units, with -1 marking an empty edit.
TEST(MovieModelTest, EditsSplitAndRound)
{
    struct Case {
        const char* name;
        TimeValue at;   // insertion point of 1 s of media (600 units), -1 = the end
        std::vector<TimeValue64> durations;
        std::vector<TimeValue64> mediaTimes;
    };
    // Each starts from: an empty segment of 300, then media 0..2 s (1200).
    const Case cases[] = {
        {"at the start", 0, {600, 300, 1200}, {0, -1, 0}},
        {"inside the empty edit", 100, {100, 600, 200, 1200}, {-1, 0, -1, 0}},
        {"inside the media edit", 900, {300, 600, 600, 600}, {-1, 0, 0, 48000}},
        {"at the end", -1, {300, 1200, 600}, {-1, 0, 0}},
        {"past the end", 2000, {300, 1200, 500, 600}, {-1, 0, -1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Built b = NewMedia(FourCC("soun"), 48000);
        Handle desc = SoundDesc(FourCC("twos"), 2, 16, 48000);
        ASSERT_EQ(AddMediaSampleReference(b.media, 0, 96000 * 4, 1, desc, 96000, 0, nullptr), noErr);
        ASSERT_EQ(InsertEmptyTrackSegment(b.track, 0, 300), noErr);
        ASSERT_EQ(InsertMediaIntoTrack(b.track, -1, 0, 96000, 0x10000), noErr);
        // For the insertion at 900, the media edit covers 300 to 1500 and is cut after 600 units.
        // Its second half therefore resumes at media time 600 * 48000 / 600 = 48000. For 2000, the
        // track ends at 1500, so 500 empty units come first.
        ASSERT_EQ(InsertMediaIntoTrack(b.track, c.at, 0, 48000, 0x10000), noErr);
        const std::vector<EditRecord> edits = QTTrackEdits(b.track);
        ASSERT_EQ(edits.size(), c.durations.size());
        TimeValue64 sum = 0;
        for (size_t i = 0; i < edits.size(); ++i) {
            EXPECT_EQ(edits[i].trackDuration, c.durations[i]) << i;
            EXPECT_EQ(edits[i].mediaTime, c.mediaTimes[i]) << i;
            sum += edits[i].trackDuration;
        }
        // Edits leave no holes between them, so the track and movie durations both equal their
        // sum.
        EXPECT_EQ(GetTrackDuration(b.track), sum);
        EXPECT_EQ(GetMovieDuration(b.movie), sum);
        DisposeHandle(desc);
        DisposeMovie(b.movie);
    }
    // Media time to movie time rounds to nearest: 1001/30000 s is 20.02 units at 600.
    Built b = NewMedia(FourCC("vide"), 30000);
    Handle desc = VideoDesc(FourCC("raw "), 16, 16);
    ASSERT_EQ(AddMediaSampleReference(b.media, 0, 1024, 1001, desc, 3, 0, nullptr), noErr);
    ASSERT_EQ(InsertMediaIntoTrack(b.track, 0, 0, 1001, 0x10000), noErr);
    ASSERT_EQ(InsertMediaIntoTrack(b.track, -1, 1001, 2002, 0x10000), noErr);
    // Each edit is rounded by itself: 1001 units give 20.02, so 20, and 2002 give 40.04, so 40.
    EXPECT_EQ(GetTrackDuration(b.track), 20 + 40);
    EXPECT_EQ(TrackTimeToMediaTime(0, b.track), 0);
    // A time on the boundary belongs to the later edit, whose media starts at 1001.
    EXPECT_EQ(TrackTimeToMediaTime(20, b.track), 1001);
    EXPECT_EQ(TrackTimeToMediaTime(60, b.track), -1);   // past the end
    // Of the negative times tried here, -1 means append and -5 is an error.
    EXPECT_EQ(InsertMediaIntoTrack(b.track, -5, 0, 1001, 0x10000), invalidTime);
    DisposeHandle(desc);
    DisposeMovie(b.movie);
}

TEST(MovieModelTest, TracksAndDataRefs)
{
    Movie m = NewMovie(newMovieActive);
    EXPECT_EQ(GetMovieActive(m), 1);
    SetMovieActive(m, 7);   // the byte is kept
    EXPECT_EQ(GetMovieActive(m), 7);
    Track v = NewMovieTrack(m, 640 << 16, 360 << 16, 0);
    Track s = NewMovieTrack(m, 0, 0, 0x100);
    Media vm = NewTrackMedia(v, FourCC("vide"), 25, nullptr, 0);
    Media sm = NewTrackMedia(s, FourCC("soun"), 44100, nullptr, 0);
    EXPECT_EQ(GetMovieTrackCount(m), 2);
    EXPECT_EQ(GetTrackID(v), 1);
    EXPECT_EQ(GetTrackID(s), 2);
    // Track indexes count from 1.
    EXPECT_EQ(GetMovieIndTrack(m, 2), s);
    EXPECT_EQ(GetTrackMedia(s), sm);
    EXPECT_EQ(GetMediaTrack(vm), v);
    EXPECT_EQ(GetTrackMovie(v), m);
    // The index counts matching tracks only: the sound track is second in the movie but first of
    // its type.
    EXPECT_EQ(GetMovieIndTrackType(m, 1, FourCC("soun"), movieTrackMediaType), s);
    EXPECT_EQ(GetMovieIndTrackType(m, 1, FourCC("eyes"), movieTrackCharacteristic), v);
    // With the one visual track disabled, the search limited to enabled tracks finds nothing,
    // although the same search without that flag found it above.
    SetTrackEnabled(v, false);
    EXPECT_EQ(GetMovieIndTrackType(m, 1, FourCC("eyes"), movieTrackCharacteristic | movieTrackEnabledOnly),
              nullptr);
    Rect box;
    GetMovieBox(m, &box);
    EXPECT_EQ(box.right, 640);
    EXPECT_EQ(box.bottom, 360);
    // A Rect lists top, left, bottom, right, so this one is 200 wide and 100 high.
    const Rect over{0, 0, 100, 200};
    SetMovieBox(m, &over);
    GetMovieBox(m, &box);
    EXPECT_EQ(box.right, 200);
    GetMovieNaturalBoundsRect(m, &box);
    EXPECT_EQ(box.right, 640);   // still computed
    SInt32 added = 0;
    ASSERT_EQ(AddTrackReference(s, v, FourCC("chap"), &added), noErr);
    EXPECT_EQ(added, 1);
    EXPECT_EQ(GetTrackReferenceCount(s, FourCC("chap")), 1);
    EXPECT_EQ(GetTrackReference(s, FourCC("chap"), 1), v);
    EXPECT_EQ(GetTrackReference(s, FourCC("chap"), 2), nullptr);

    // Data refs are copies; equal ones are not merged.
    Handle ref = Bytes("file:///a.mov");
    SInt16 index = 0;
    // This media was created with a null reference and holds none yet, so the first one added gets
    // index 1.
    ASSERT_EQ(AddMediaDataRef(sm, &index, ref, FourCC("url ")), noErr);
    EXPECT_EQ(index, 1);
    ASSERT_EQ(AddMediaDataRef(sm, &index, ref, FourCC("url ")), noErr);
    EXPECT_EQ(index, 2);
    (*ref)[0] = 'X';
    ASSERT_EQ(SetMediaDataRefAttributes(sm, 2, dataRefSelfContained), noErr);
    Handle got = nullptr;
    OSType type = 0;
    SInt32 attributes = -1;
    ASSERT_EQ(GetMediaDataRef(sm, 2, &got, &type, &attributes), noErr);
    EXPECT_EQ(type, FourCC("url "));
    EXPECT_EQ(attributes, dataRefSelfContained);
    ASSERT_EQ(GetHandleSize(got), 13);
    // The original text must come back although the caller's handle was changed after the calls.
    EXPECT_EQ(std::memcmp(*got, "file:///a.mov", 13), 0);
    EXPECT_EQ(GetMediaDataRef(sm, 3, &got, &type, &attributes), badDataRefIndex);
    DisposeHandle(got);
    DisposeHandle(ref);
    DisposeMovieTrack(v);
    EXPECT_EQ(GetMovieTrackCount(m), 1);
    EXPECT_EQ(GetTrackReference(s, FourCC("chap"), 1), nullptr);   // the referenced track is gone
    DisposeMovie(m);
}

// References to disposed objects must be recognised and answered with a neutral value, such as 0,
// nullptr or -1, plus the error code for their kind. Two movies are used so that both disposal of
// a single track and disposal of a whole movie are covered.
TEST(MovieModelTest, StaleReferencesGiveTheirErrors)
{
    Movie m = NewMovie(0);
    Track t = NewMovieTrack(m, 0, 0, 0);
    Media md = NewTrackMedia(t, FourCC("soun"), 8000, nullptr, 0);
    Movie m2 = NewMovie(0);
    Track t2 = NewMovieTrack(m2, 0, 0, 0);
    Media md2 = NewTrackMedia(t2, FourCC("soun"), 8000, nullptr, 0);
    DisposeMovieTrack(t2);   // takes its media with it
    DisposeMovie(m);         // takes its tracks and media with it

    EXPECT_EQ(GetMovieDuration(m), 0);
    EXPECT_EQ(GetMoviesError(), invalidMovie);
    EXPECT_EQ(NewMovieTrack(m, 0, 0, 0), nullptr);
    EXPECT_EQ(GetMoviesError(), invalidMovie);
    EXPECT_EQ(GetMovieIndTrack(m, 1), nullptr);
    EXPECT_EQ(GetMoviesError(), invalidMovie);
    DisposeMovie(m);   // a second disposal is refused, not a double free
    EXPECT_EQ(GetMoviesError(), invalidMovie);

    // The last value never was a track. It has to be rejected without being dereferenced, as there
    // is no object at that address.
    for (Track stale : {t, t2, reinterpret_cast<Track>(uintptr_t(0x1234))}) {
        EXPECT_EQ(GetTrackMedia(stale), nullptr);
        EXPECT_EQ(GetMoviesError(), invalidTrack);
        EXPECT_EQ(InsertEmptyTrackSegment(stale, 0, 10), invalidTrack);
        EXPECT_EQ(NewTrackMedia(stale, FourCC("vide"), 600, nullptr, 0), nullptr);
        EXPECT_EQ(GetMoviesError(), invalidTrack);
        EXPECT_EQ(TrackTimeToMediaTime(0, stale), -1);
        EXPECT_EQ(GetMoviesError(), invalidTrack);
    }
    for (Media stale : {md, md2}) {
        EXPECT_EQ(GetMediaSampleCount(stale), 0);
        EXPECT_EQ(GetMoviesError(), invalidMedia);
        // The description is null too, which gives paramErr on a live media, so the media has to
        // be checked first.
        EXPECT_EQ(AddMediaSampleReference(stale, 0, 4, 1, nullptr, 1, 0, nullptr), invalidMedia);
        EXPECT_EQ(GetMediaTrack(stale), nullptr);
        EXPECT_EQ(GetMoviesError(), invalidMedia);
    }
    // The other movie still works.
    EXPECT_EQ(GetMovieTrackCount(m2), 0);
    // A successful call resets the status, clearing the invalidMedia left by the loop above.
    EXPECT_EQ(GetMoviesError(), noErr);
    // The status is per thread.
    OSErr there = 1;
    std::thread other([&] { there = GetMoviesError(); });
    // Joining first makes it valid to read there, which the other thread writes.
    other.join();
    EXPECT_EQ(there, noErr);
    (void)GetMediaTrack(md);
    // This thread makes a successful call while the main thread's status is invalidMedia. Neither
    // may affect the other: noErr is read here, and invalidMedia is still in place on the main
    // thread afterwards.
    std::thread again([&] {
        (void)GetMovieTrackCount(m2);
        there = GetMoviesError();
    });
    again.join();
    EXPECT_EQ(there, noErr);
    EXPECT_EQ(GetMoviesError(), invalidMedia);
    DisposeMovie(m2);
}

}  // namespace
