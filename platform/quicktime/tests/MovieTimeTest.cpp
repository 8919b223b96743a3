#include <QuickTime/Movies.h>

#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace {

Handle VideoDesc()
{
    Handle h = NewHandleClear(sizeof(ImageDescription));
    ImageDescription* d = reinterpret_cast<ImageDescription*>(*h);
    d->idSize = sizeof(ImageDescription);
    d->cType = FourCC("raw ");
    d->width = 16;
    d->height = 16;
    return h;
}

// Ten samples of 60 units (movie and media at 600), sync at 0, 4 and 8; the media starts after an
// empty edit of 300.
struct SparseSync : ::testing::Test {
    void SetUp() override
    {
        movie = NewMovie(0);
        track = NewMovieTrack(movie, 16 << 16, 16 << 16, 0);
        media = NewTrackMedia(track, FourCC("vide"), 600, nullptr, 0);
        Handle desc = VideoDesc();
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(AddMediaSampleReference(media, 100 * i, 100, 60, desc, 1,
                                              (i % 4 == 0) ? 0 : mediaSampleNotSync, nullptr),
                      noErr);
        DisposeHandle(desc);
        ASSERT_EQ(InsertEmptyTrackSegment(track, 0, 300), noErr);
        ASSERT_EQ(InsertMediaIntoTrack(track, -1, 0, 600, 0x10000), noErr);
    }
    void TearDown() override { DisposeMovie(movie); }
    Movie movie = nullptr;
    Track track = nullptr;
    Media media = nullptr;
};

TEST_F(SparseSync, TrackTimeToMediaTime)
{
    EXPECT_EQ(TrackTimeToMediaTime(0, track), -1);   // inside the empty edit
    EXPECT_EQ(TrackTimeToMediaTime(299, track), -1);
    EXPECT_EQ(TrackTimeToMediaTime(300, track), 0);
    EXPECT_EQ(TrackTimeToMediaTime(450, track), 150);
    EXPECT_EQ(TrackTimeToMediaTime(900, track), -1);   // past the end
    EXPECT_EQ(GetTrackDuration(track), 900);
}

TEST_F(SparseSync, NextInterestingTimes)
{
    struct Case {
        SInt16 flags;
        TimeValue from;
        Fixed rate;
        TimeValue time;
        TimeValue duration;
    };
    const Case cases[] = {
        // The next media sample from inside the empty edit, edge accepted (the time-code reference's ask).
        {nextTimeMediaSample | nextTimeEdgeOK, 0, 0x10000, 300, 60},
        {nextTimeMediaSample | nextTimeEdgeOK, 0, 0, 300, 60},
        {nextTimeMediaSample | nextTimeEdgeOK, 100, -0x10000, -1, 0},   // nothing before the media
        {nextTimeMediaSample | nextTimeEdgeOK, 360, 0x10000, 360, 60},
        {nextTimeMediaSample, 360, 0x10000, 420, 60},
        {nextTimeMediaSample, 360, -0x10000, 300, 60},
        {nextTimeMediaSample, 840, 0x10000, -1, 0},
        // Sync samples: 300, 540, 780.
        {nextTimeSyncSample, 0, 0x10000, 300, 60},
        {nextTimeSyncSample, 300, 0x10000, 540, 60},
        {nextTimeSyncSample, 300, 0, 540, 60},   // rate 0 searches forward (the poster-frame search)
        {nextTimeSyncSample | nextTimeEdgeOK, 540, 0x10000, 540, 60},
        {nextTimeSyncSample, 780, 0x10000, -1, 0},
        {nextTimeSyncSample, 780, -0x10000, 540, 60},
        {nextTimeSyncSample, 700, -0x10000, 540, 60},
        {nextTimeSyncSample, 300, -0x10000, -1, 0},
        // Edits: the empty one at 0, the media at 300.
        {nextTimeTrackEdit, 0, 0x10000, 300, 600},
        {nextTimeTrackEdit | nextTimeEdgeOK, 0, 0x10000, 0, 300},
        {nextTimeMediaEdit | nextTimeEdgeOK, 0, 0x10000, 300, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "flags " << c.flags << " from " << c.from << " rate " << c.rate);
        TimeValue time = -2, duration = -2;
        GetTrackNextInterestingTime(track, c.flags, c.from, c.rate, &time, &duration);
        EXPECT_EQ(time, c.time);
        EXPECT_EQ(duration, c.duration);
        const OSType vide = FourCC("vide");
        time = duration = -2;
        GetMovieNextInterestingTime(movie, c.flags, 1, &vide, c.from, c.rate, &time, &duration);
        EXPECT_EQ(time, c.time);
    }
    TimeValue time = 0;
    const OSType soun = FourCC("soun");
    GetMovieNextInterestingTime(movie, nextTimeMediaSample, 1, &soun, 0, 0x10000, &time, nullptr);
    EXPECT_EQ(time, -1);   // no track of that type
    GetTrackNextInterestingTime(reinterpret_cast<Track>(uintptr_t(8)), nextTimeMediaSample, 0, 0x10000, &time,
                                nullptr);
    EXPECT_EQ(time, -1);
    EXPECT_EQ(GetMoviesError(), invalidTrack);
}

TEST_F(SparseSync, DataSizeOverEnabledTracks)
{
    EXPECT_EQ(GetMovieDataSize(movie, 0, 900), 1000);
    EXPECT_EQ(GetMovieDataSize(movie, 0, 300), 0);     // the empty edit
    EXPECT_EQ(GetMovieDataSize(movie, 300, 120), 200);
    EXPECT_EQ(GetMovieDataSize(movie, 330, 60), 200);  // touches two samples
    SInt64 size = -1;
    EXPECT_EQ(GetMovieDataSize64(movie, 0, 900, &size), noErr);
    EXPECT_EQ(size, 1000);
    SetTrackEnabled(track, false);
    EXPECT_EQ(GetMovieDataSize(movie, 0, 900), 0);
}

// A reordered stream as an encoder with B frames writes it: decode order I P B B at 0, 60, 120, 180, shown
// at 60, 240, 120, 180, and an edit from media time 60 (the first shown frame). The size of a time range
// counts the samples shown in it, so the key frame that decodes before the edit counts too.
TEST(DataSize, ReorderedSamplesCountByTheirDisplayTime)
{
    Movie movie = NewMovie(0);
    Track track = NewMovieTrack(movie, 16 << 16, 16 << 16, 0);
    Media media = NewTrackMedia(track, FourCC("vide"), 600, nullptr, 0);
    Handle desc = VideoDesc();
    QTMutableSampleTableRef table = nullptr;
    ASSERT_EQ(QTSampleTableCreateMutable(nullptr, 600, nullptr, &table), noErr);
    QTSampleDescriptionID id = 0;
    ASSERT_EQ(QTSampleTableAddSampleDescription(table, reinterpret_cast<SampleDescriptionHandle>(desc), 0, &id), noErr);
    DisposeHandle(desc);
    SampleReference64Record refs[4] = {};
    const UInt32 sizes[4] = {1000, 200, 30, 4};
    SInt64 at = 0;
    for (int i = 0; i < 4; ++i) {
        refs[i].dataOffset = wide{UInt32(at), 0};
        refs[i].dataSize = sizes[i];
        refs[i].durationPerSample = 60;
        refs[i].numberOfSamples = 1;
        refs[i].sampleFlags = i == 0 ? 0 : mediaSampleNotSync;
        at += sizes[i];
    }
    SInt64 first = 0;
    ASSERT_EQ(QTSampleTableAddEntriesFromSampleRefs(table, id, 4, refs, &first), noErr);
    const TimeValue offsets[4] = {60, 180, 0, 0};
    ASSERT_EQ(QTSampleTableSetEntriesDisplayOffsets(table, first, 4, offsets), noErr);
    ASSERT_EQ(AddSampleTableToMedia(media, table, first, 4, nullptr), noErr);
    QTSampleTableRelease(table);
    ASSERT_EQ(InsertMediaIntoTrack(track, 0, 60, 240, 0x10000), noErr);

    const struct {
        TimeValue start, duration;
        SInt64 bytes;
    } kRanges[] = {
        {0, 240, 1234},   // every sample
        {0, 60, 1000},    // media 60-120: the key frame alone
        {60, 60, 30},     // media 120-180: the first B frame, which decodes at 120 too
        {120, 60, 4},     // media 180-240: the second B frame, not the P frame decoding at 60
        {180, 60, 200},   // media 240-300: the P frame
        {30, 60, 1030},   // touches two shown frames
        {240, 60, 0},     // past the edit
    };
    for (const auto& r : kRanges) {
        SCOPED_TRACE(::testing::Message() << r.start << " + " << r.duration);
        SInt64 size = -1;
        EXPECT_EQ(GetMovieDataSize64(movie, r.start, r.duration, &size), noErr);
        EXPECT_EQ(size, r.bytes);
        EXPECT_EQ(GetMovieDataSize(movie, r.start, r.duration), SInt32(r.bytes));
    }
    DisposeMovie(movie);
}

TEST_F(SparseSync, InstantClockEndsInOneTask)
{
    setenv("QT_PLAYBACK_CLOCK", "instant", 1);
    EXPECT_FALSE(IsMovieDone(movie));
    StartMovie(movie);
    MoviesTask(movie, 0);
    EXPECT_TRUE(IsMovieDone(movie));
    EXPECT_EQ(GetMovieTime(movie, nullptr), 900);
    unsetenv("QT_PLAYBACK_CLOCK");
    EXPECT_NE(GetMovieTimeBase(movie), nullptr);
    EXPECT_EQ(PrerollMovie(movie, 0, 0x10000), noErr);
}

TEST(MovieClockTest, WallClockRunsInRealTime)
{
    unsetenv("QT_PLAYBACK_CLOCK");
    Movie movie = NewMovie(0);
    SetMovieTimeScale(movie, 1000);
    Track track = NewMovieTrack(movie, 0, 0, 0x100);
    Media media = NewTrackMedia(track, FourCC("soun"), 1000, nullptr, 0);
    Handle desc = NewHandleClear(sizeof(SoundDescription));
    reinterpret_cast<SoundDescription*>(*desc)->descSize = sizeof(SoundDescription);
    ASSERT_EQ(AddMediaSampleReference(media, 0, 200, 1, desc, 200, 0, nullptr), noErr);
    ASSERT_EQ(InsertMediaIntoTrack(track, 0, 0, 200, 0x10000), noErr);
    DisposeHandle(desc);
    ASSERT_EQ(GetMovieDuration(movie), 200);

    const auto start = std::chrono::steady_clock::now();
    StartMovie(movie);
    const auto deadline = start + std::chrono::seconds(10);
    while (!IsMovieDone(movie) && std::chrono::steady_clock::now() < deadline)
        MoviesTask(movie, 0);   // called as often as possible: no fraction may be lost
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(IsMovieDone(movie));
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
    EXPECT_EQ(GetMovieTime(movie, nullptr), 200);   // stops at the end
    DisposeMovie(movie);
}

}  // namespace
