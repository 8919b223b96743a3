// The inspection calls on movies built with the toolbox calls: rotation, disabling, frame rates, time codes
// and the clean-aperture switch.

#include "qtutils/movies/UQTUtilsMovieInspection.h"

#include "platform/quicktime/private/MovieModel.h"

#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>

#include <CarbonCore/MacMemory.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

Handle VideoDescription()
{
    Handle h = NewHandleClear(sizeof(ImageDescription));
    ImageDescription* d = reinterpret_cast<ImageDescription*>(*h);
    d->idSize = sizeof(ImageDescription);
    d->cType = FourCC("raw ");
    d->width = 64;
    d->height = 48;
    return h;
}

class InspectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EnterMovies(), noErr);
        mMovie = NewMovie(0);
        ASSERT_NE(mMovie, nullptr);
    }
    void TearDown() override { DisposeMovie(mMovie); }

    // A track of the media type with samples of 24 units in scale 600.
    Track Add(OSType type, int samples = 10)
    {
        Track track = NewMovieTrack(mMovie, 64 << 16, 48 << 16, type == FourCC("soun") ? 0x100 : 0);
        Media media = NewTrackMedia(track, type, 600, nullptr, 0);
        Handle d = VideoDescription();
        EXPECT_EQ(AddMediaSampleReference(media, 0, 100, 24, reinterpret_cast<SampleDescriptionHandle>(d), samples, 0,
                                          nullptr),
                  noErr);
        DisposeHandle(d);
        EXPECT_EQ(InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x10000), noErr);
        return track;
    }

    // A time-code track whose one sample holds the frame counter, starting at movie time start.
    Track AddTimeCode(OSType type, SInt64 counter, TimeValue start)
    {
        const int bytes = type == FourCC("tc64") ? 8 : 4;
        std::vector<UInt8> ref(5, 0);   // a 'hndl' reference: an empty name, then the data atom
        const UInt32 atomSize = UInt32(8 + bytes);
        for (int i = 3; i >= 0; --i)
            ref.push_back(UInt8(atomSize >> (8 * i)));
        for (char c : {'d', 'a', 't', 'a'})
            ref.push_back(UInt8(c));
        for (int i = bytes - 1; i >= 0; --i)
            ref.push_back(UInt8(counter >> (8 * i)));
        Handle refH = nullptr;
        PtrToHand(ref.data(), &refH, Size(ref.size()));
        Track track = NewMovieTrack(mMovie, 0, 0, 0);
        Media media = NewTrackMedia(track, type, 30000, refH, FourCC("hndl"));
        DisposeHandle(refH);
        Handle desc = NewHandleClear(sizeof(TimeCodeDescription));
        TimeCodeDescription* d = reinterpret_cast<TimeCodeDescription*>(*desc);
        d->descSize = sizeof(TimeCodeDescription);
        d->dataFormat = type;
        d->timeCodeDef = TimeCodeDef{0, 30000, 1001, 30, 0};
        EXPECT_EQ(AddMediaSampleReference(media, 0, bytes, 1001 * 300, reinterpret_cast<SampleDescriptionHandle>(desc),
                                          1, 0, nullptr),
                  noErr);
        DisposeHandle(desc);
        if (start > 0) {
            EXPECT_EQ(InsertEmptyTrackSegment(track, 0, start), noErr);
        }
        EXPECT_EQ(InsertMediaIntoTrack(track, start, 0, GetMediaDuration(media), 0x10000), noErr);
        return track;
    }

    Movie mMovie = nullptr;
};

MatrixRecord Matrix(Fixed a, Fixed b, Fixed c, Fixed d, Fixed tx, Fixed ty)
{
    MatrixRecord m{};
    m.matrix[0][0] = a;
    m.matrix[0][1] = b;
    m.matrix[1][0] = c;
    m.matrix[1][1] = d;
    m.matrix[2][0] = tx;
    m.matrix[2][1] = ty;
    m.matrix[2][2] = 0x40000000;
    return m;
}

// A plain translation counts as rotated, a linear matrix without translation does not; the movie matrix
// counts whatever the tracks hold, a track matrix only on an enabled visual track.
TEST_F(InspectionTest, RotationByMatrixType)
{
    const MatrixRecord identity = Matrix(0x10000, 0, 0, 0x10000, 0, 0);
    const MatrixRecord translate = Matrix(0x10000, 0, 0, 0x10000, 10 << 16, 0);
    const MatrixRecord rotate90 = Matrix(0, 0x10000, -0x10000, 0, 0, 0);
    const MatrixRecord scale = Matrix(0x20000, 0, 0, 0x10000, 0, 0);
    const struct {
        const char* name;
        MatrixRecord movie, track;
        OSType type;
        bool enabled, rotated;
    } kCases[] = {
        {"identity", identity, identity, FourCC("vide"), true, false},
        {"track translated", identity, translate, FourCC("vide"), true, true},
        {"track rotated 90", identity, rotate90, FourCC("vide"), true, false},
        {"track scaled", identity, scale, FourCC("vide"), true, false},
        {"movie translated", translate, identity, FourCC("vide"), true, true},
        {"movie rotated 90", rotate90, identity, FourCC("vide"), true, false},
        {"disabled track translated", identity, translate, FourCC("vide"), false, false},
        {"sound track translated", identity, translate, FourCC("soun"), true, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        DisposeMovie(mMovie);
        mMovie = NewMovie(0);
        Track track = Add(c.type);
        LookUpMovie(mMovie)->matrix = c.movie;   // the toolbox has no setter for it
        SetTrackMatrix(track, &c.track);
        SetTrackEnabled(track, c.enabled);
        EXPECT_EQ(UQTUtils::MovieHasRotation(mMovie), c.rotated);
    }
}

TEST_F(InspectionTest, DisablingLeavesSoundAndTweenTracks)
{
    const struct {
        OSType type;
        bool enabledAfter;
    } kTracks[] = {{FourCC("vide"), false}, {FourCC("soun"), true}, {FourCC("text"), false},
                   {FourCC("twen"), true},  {FourCC("musi"), true}, {FourCC("tmcd"), false}};
    std::vector<Track> tracks;
    for (const auto& t : kTracks)
        tracks.push_back(Add(t.type));
    SetTrackEnabled(tracks[1], false);   // never enabled again
    UQTUtils::DisableNonAudioTracks(mMovie);
    for (size_t i = 0; i < tracks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bool(GetTrackEnabled(tracks[i])), i == 1 ? false : kTracks[i].enabledAfter);
    }
    EXPECT_EQ(UQTUtils::GetFirstEnabledSoundTrack(mMovie), nullptr);
}

// Without 'orat' the rate is samples over duration, rounded in 16.16; the movie's rate is its first
// track with a frame rate.
TEST_F(InspectionTest, FrameRatesFromSampleCounts)
{
    Track sound = Add(FourCC("soun"), 7);
    EXPECT_EQ(UQTUtils::GetMovieFrameRate(mMovie), 0);
    Track video = Add(FourCC("vide"), 250);   // 250 samples of 24/600 s: 10 s
    EXPECT_EQ(UQTUtils::GetMediaFrameRate(GetTrackMedia(video)), Fixed(25 << 16));
    EXPECT_EQ(UQTUtils::GetMovieFrameRate(mMovie), Fixed(25 << 16));
    EXPECT_EQ(UQTUtils::GetMediaFrameRate(GetTrackMedia(sound)), Fixed(std::lround(7 * 600 * 65536.0 / (7 * 24))));
    Media empty = NewTrackMedia(NewMovieTrack(mMovie, 0, 0, 0), FourCC("vide"), 600, nullptr, 0);
    EXPECT_EQ(UQTUtils::GetMediaFrameRate(empty), 0);
    // 3 samples over 1001/30000 s each: 29.97, rounded half away from zero in 16.16.
    Track ntsc = NewMovieTrack(mMovie, 0, 0, 0);
    Media media = NewTrackMedia(ntsc, FourCC("vide"), 30000, nullptr, 0);
    Handle d = VideoDescription();
    ASSERT_EQ(AddMediaSampleReference(media, 0, 100, 1001, reinterpret_cast<SampleDescriptionHandle>(d), 3, 0, nullptr),
              noErr);
    DisposeHandle(d);
    EXPECT_EQ(UQTUtils::GetMediaFrameRate(media), Fixed(std::lround(30000 * 65536.0 / 1001)));
}

// Frame 3600 x 30 of 1001/30000 is 3603.6 s; a track starting 2 s into the movie is read 2 s of media time
// before its first sample, the time code of movie time 0; 'tc64' comes before 'tmcd'.
TEST_F(InspectionTest, TimeCodeReferenceTable)
{
    const struct {
        const char* name;
        std::vector<std::pair<OSType, SInt64>> tracks;
        TimeValue start;
        double seconds;
    } kCases[] = {
        {"no time code", {}, 0, 0},
        {"tmcd", {{FourCC("tmcd"), 108000}}, 0, 3603.6},
        // Read 2 s before its first sample: 60 frames of 1001 earlier (59.94 rounded down).
        {"tmcd two seconds late", {{FourCC("tmcd"), 108000}}, 1200, 107940 * 1001 / 30000.0},
        {"tc64 two seconds late", {{FourCC("tc64"), 108000}}, 1200, 107940 * 1001 / 30000.0},
        {"tc64", {{FourCC("tc64"), 108000}}, 0, 3603.6},
        {"tc64 wins over tmcd", {{FourCC("tmcd"), 54000}, {FourCC("tc64"), 108000}}, 0, 3603.6},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        DisposeMovie(mMovie);
        mMovie = NewMovie(0);
        Add(FourCC("vide"), 250);
        for (const auto& [type, counter] : c.tracks)
            AddTimeCode(type, counter, c.start);
        EXPECT_NEAR(UQTUtils::GetMovieTimeCodeReference(mMovie), c.seconds, 1e-9);
    }
}

// The first switch generates the aperture dimensions and reports the mode before; the second reports
// the clean aperture it set.
TEST_F(InspectionTest, CleanApertureModeTwice)
{
    Add(FourCC("vide"));
    Boolean has = true;
    ASSERT_EQ(QTGetMovieProperty(mMovie, kQTPropertyClass_Visual, kQTVisualPropertyID_HasApertureModeDimensions,
                                 sizeof has, &has, nullptr),
              noErr);
    EXPECT_FALSE(has);
    OSType before = 0;
    ASSERT_EQ(QTGetMovieProperty(mMovie, kQTPropertyClass_Visual, kQTVisualPropertyID_ApertureMode, sizeof before,
                                 &before, nullptr),
              noErr);
    OSType previous = 0;
    EXPECT_EQ(UQTUtils::SetMovieCleanApertureMode(mMovie, previous), noErr);
    EXPECT_EQ(previous, before);
    ASSERT_EQ(QTGetMovieProperty(mMovie, kQTPropertyClass_Visual, kQTVisualPropertyID_HasApertureModeDimensions,
                                 sizeof has, &has, nullptr),
              noErr);
    EXPECT_TRUE(has);
    EXPECT_EQ(UQTUtils::SetMovieCleanApertureMode(mMovie, previous), noErr);
    EXPECT_EQ(previous, FourCC("clea"));
    // A stale movie gives the toolbox's status back at the first step, the mode untouched.
    previous = FourCC("keep");
    EXPECT_NE(UQTUtils::SetMovieCleanApertureMode(reinterpret_cast<Movie>(uintptr_t(8)), previous), noErr);
    EXPECT_EQ(previous, FourCC("keep"));
}

}   // namespace
