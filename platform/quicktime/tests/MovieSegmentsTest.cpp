/*
 * Checks copying between movies: InsertMovieSegment takes a time range into a destination with
 * another time scale, and AddMovieSelection lays a whole movie alongside existing tracks. Both
 * tests start from the movie built by Source and verify the result through edits, durations and
 * track-to-media time mapping. Expected values mix movie units and media units, so changing a
 * scale or the empty lead in Source shifts most of them.
 */
#include "../private/MovieTesting.h"

#include <QuickTime/Movies.h>

#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

namespace {

// A movie at 600 with one sound track: media 0..2 s at 1000 per second after an empty lead of 300.
Movie Source()
{
    Movie m = NewMovie(0);
    Track t = NewMovieTrack(m, 0, 0, 0x100);
    Handle ref = nullptr;
    PtrToHand("file:///s.mov", &ref, 13);
    Media md = NewTrackMedia(t, FourCC("soun"), 1000, ref, FourCC("url "));
    DisposeHandle(ref);
    Handle desc = NewHandleClear(sizeof(SoundDescription));
    reinterpret_cast<SoundDescription*>(*desc)->descSize = sizeof(SoundDescription);
    EXPECT_EQ(AddMediaSampleReference(md, 0, 8000, 1, desc, 2000, 0, nullptr), noErr);
    DisposeHandle(desc);
    EXPECT_EQ(InsertEmptyTrackSegment(t, 0, 300), noErr);
    // Start -1 appends, so the empty lead must go in first. The 2000 media units last 2 s, or 1200
    // movie units, making the track 1500 long.
    EXPECT_EQ(InsertMediaIntoTrack(t, -1, 0, 2000, 0x10000), noErr);
    return m;
}

TEST(MovieSegmentsTest, InsertMovieSegmentClipsEditsAndCopiesMedia)
{
    Movie src = Source();
    Movie dst = NewMovie(0);
    // Twice the source's scale, so 600 source units become 1200 here.
    SetMovieTimeScale(dst, 1200);
    // Source time 600..1200 (0.5 s into the media for 1 s) placed at destination time 240.
    ASSERT_EQ(InsertMovieSegment(src, dst, 600, 600, 240), noErr);
    ASSERT_EQ(GetMovieTrackCount(dst), 1);
    Track t = GetMovieIndTrack(dst, 1);
    // The first edit is the empty gap up to 240. The second starts 600 - 300 = 300 units past the
    // source's lead, which is 0.5 s or media time 500.
    const std::vector<EditRecord> edits = QTTrackEdits(t);
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_EQ(edits[0].trackDuration, 240);
    EXPECT_EQ(edits[0].mediaTime, -1);
    EXPECT_EQ(edits[1].trackDuration, 1200);
    EXPECT_EQ(edits[1].mediaTime, 500);
    EXPECT_EQ(GetMovieDuration(dst), 1440);
    Media md = GetTrackMedia(t);
    // The media is copied whole; only the edit is clipped.
    EXPECT_EQ(GetMediaSampleCount(md), 2000);
    EXPECT_EQ(GetMediaTimeScale(md), 1000);
    Handle ref = nullptr;
    OSType type = 0;
    ASSERT_EQ(GetMediaDataRef(md, 1, &ref, &type, nullptr), noErr);
    EXPECT_EQ(type, FourCC("url "));
    DisposeHandle(ref);
    // The copy stands alone once the source is gone.
    DisposeMovie(src);
    EXPECT_EQ(GetMediaSampleCount(md), 2000);
    // 600 units at 1200 per second are 0.5 s, so media time is 500 + 500.
    EXPECT_EQ(TrackTimeToMediaTime(240 + 600, t), 1000);
    EXPECT_EQ(InsertMovieSegment(src, dst, 0, 10, 0), invalidMovie);
    DisposeMovie(dst);
}

TEST(MovieSegmentsTest, AddMovieSelectionPutsTracksInParallelAtTheSelection)
{
    Movie src = Source();
    Movie dst = Source();
    // A zero-length selection only marks the insertion point.
    SetMovieSelection(dst, 900, 0);
    TimeValue start = 0, duration = -1;
    GetMovieSelection(dst, &start, &duration);
    EXPECT_EQ(start, 900);
    EXPECT_EQ(duration, 0);
    ASSERT_EQ(AddMovieSelection(dst, src), noErr);
    ASSERT_EQ(GetMovieTrackCount(dst), 2);
    EXPECT_EQ(GetTrackDuration(GetMovieIndTrack(dst, 1)), 1500);   // untouched
    Track added = GetMovieIndTrack(dst, 2);
    EXPECT_EQ(GetTrackID(added), 2);
    // The added track gets 900 of empty time, then all 1500 units of the source.
    EXPECT_EQ(GetTrackDuration(added), 900 + 1500);
    // The source's own 300 lead is kept, so media begins at 1200.
    EXPECT_EQ(TrackTimeToMediaTime(900 + 299, added), -1);
    EXPECT_EQ(TrackTimeToMediaTime(900 + 300, added), 0);
    EXPECT_EQ(GetMovieDuration(dst), 2400);
    EXPECT_EQ(AddMovieSelection(dst, dst), paramErr);
    DisposeMovie(src);
    DisposeMovie(dst);
}

}  // namespace
