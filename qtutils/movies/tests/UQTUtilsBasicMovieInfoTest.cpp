// The basic movie information and the default dimensions on movies built with the toolbox calls, and the
// record's layout byte by byte.

#include "qtutils/movies/UQTUtilsBasicMovieInfo.h"
#include "qtutils/movies/UQTUtilsMovieInspection.h"

#include "qtutils/video/UQTUtilsImageDescription.h"

#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

class BasicInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EnterMovies(), noErr);
        mMovie = NewMovie(0);
        ASSERT_NE(mMovie, nullptr);
    }
    void TearDown() override
    {
        if (mMovie)
            DisposeMovie(mMovie);
    }

    Track AddVideo(OSType codec, int w, int h, double pasp, unsigned char fields, int samples = 10)
    {
        Track track = NewMovieTrack(mMovie, Fixed(w) << 16, Fixed(h) << 16, 0);
        Media media = NewTrackMedia(track, FourCC("vide"), 600, nullptr, 0);
        ImageDescriptionHandle d = UQTUtils::CreateImageDescription(codec, w, h, 0, pasp, fields, fields ? 1 : 0);
        EXPECT_EQ(AddMediaSampleReference(media, 0, 1000, 20, reinterpret_cast<SampleDescriptionHandle>(d), samples, 0,
                                          nullptr),
                  noErr);
        DisposeHandle(reinterpret_cast<Handle>(d));
        EXPECT_EQ(InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x10000), noErr);
        return track;
    }

    Track AddSound(int rate, int channels, int bits, SInt16 macLanguage = 0)
    {
        Track track = NewMovieTrack(mMovie, 0, 0, 0x100);
        Media media = NewTrackMedia(track, FourCC("soun"), rate, nullptr, 0);
        SetMediaLanguage(media, macLanguage);
        Handle h = NewHandleClear(sizeof(SoundDescription));
        SoundDescription* sd = reinterpret_cast<SoundDescription*>(*h);
        sd->descSize = sizeof(SoundDescription);
        sd->dataFormat = FourCC("twos");
        sd->numChannels = SInt16(channels);
        sd->sampleSize = SInt16(bits);
        sd->sampleRate = UnsignedFixed(uint32_t(rate) << 16);
        EXPECT_EQ(AddMediaSampleReference(media, 0, channels * bits / 8, 1, h, rate, 0, nullptr), noErr);
        DisposeHandle(h);
        EXPECT_EQ(InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x10000), noErr);
        return track;
    }

    Movie mMovie = nullptr;
};

TEST(BasicMovieInfoLayoutTest, FieldsLieAtTheirOffsets)
{
    BasicMovieInfo info;
    memset(&info, 0, sizeof info);
    info.pixelAspect = 0.703125;
    info.frameRate = 29.97;
    info.width = 0x01020304;
    info.audioTrackCount = 5;
    info.audioTracks[7].language = 0x20676572;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    double d;
    memcpy(&d, bytes + 36, 8);
    EXPECT_EQ(d, 0.703125);
    memcpy(&d, bytes + 44, 8);
    EXPECT_EQ(d, 29.97);
    const uint8_t width[4] = {0x04, 0x03, 0x02, 0x01};   // host order, little-endian
    EXPECT_EQ(memcmp(bytes + 28, width, 4), 0);
    EXPECT_EQ(bytes[60], 5);
    const uint8_t ger[4] = {0x72, 0x65, 0x67, 0x20};
    EXPECT_EQ(memcmp(bytes + 68 + 7 * 28 + 20, ger, 4), 0);
}

TEST_F(BasicInfoTest, NullMovieGivesMinus50AndAZeroRecord)
{
    BasicMovieInfo info;
    memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(UQTUtils::GetBasicMovieInfo(nullptr, info, false), -50);
    const BasicMovieInfo zero{};
    EXPECT_EQ(memcmp(&info, &zero, sizeof info), 0);
}

struct VideoCase {
    const char* name;
    OSType codec;
    int width, height;
    double pasp;
    unsigned char fields;
    uint8_t interlaced;
    double pixelAspect;
};

const VideoCase kVideoCases[] = {
    {"hdv2 1080i", FourCC("hdv2"), 1440, 1080, 0, 0, 1, 0.75},
    {"hdv1 720p", FourCC("hdv1"), 1280, 720, 0, 0, 0, 1.0},
    {"imx 608", FourCC("mx5p"), 720, 608, 0, 0, 1, 720.0 / 608 * 0.75},
    {"pasp 40:33 stays", FourCC("avc1"), 720, 480, 33.0 / 40, 0, 0, 0.825},
    {"pasp near 16:9", FourCC("avc1"), 720, 576, 0.703, 0, 0, 720.0 / 576 * 9 / 16},
    {"pasp near 4:3", FourCC("avc1"), 720, 480, 1.126, 0, 0, 1.125},
    {"no pasp: square", FourCC("avc1"), 640, 480, 0, 0, 0, 1.0},
    {"two fields", FourCC("avc1"), 720, 576, 0, 2, 1, 1.0},
};

TEST_F(BasicInfoTest, VideoRuleTable)
{
    for (const VideoCase& c : kVideoCases) {
        SCOPED_TRACE(c.name);
        DisposeMovie(mMovie);
        mMovie = NewMovie(0);
        AddVideo(c.codec, c.width, c.height, c.pasp, c.fields);
        BasicMovieInfo info;
        ASSERT_EQ(UQTUtils::GetBasicMovieInfo(mMovie, info, true), noErr);
        EXPECT_EQ(info.videoCodec, c.codec);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.interlaced, c.interlaced);
        EXPECT_NEAR(double(info.pixelAspect), c.pixelAspect, 1e-4);
        EXPECT_EQ(info.containerFormat, FourCC("qt  "));
        EXPECT_NEAR(double(info.frameRate), 30.0, 1e-9);   // 10 samples of 20/600 s
        EXPECT_EQ(info.colorPrimaries, 1);
        EXPECT_EQ(info.hasColorInfo, 0);
        EXPECT_FALSE(GetMovieActive(mMovie));   // the activity is given back
    }
}

TEST_F(BasicInfoTest, MixedSizesFallBackToTheNormalSize)
{
    AddVideo(FourCC("avc1"), 640, 480, 0, 0);
    AddVideo(FourCC("avc1"), 720, 400, 0, 0);
    BasicMovieInfo info;
    ASSERT_EQ(UQTUtils::GetBasicMovieInfo(mMovie, info, true), noErr);
    int w = 0, h = 0;
    UQTUtils::GetMovieNormalSize(mMovie, w, h);
    EXPECT_EQ(info.width, w);
    EXPECT_EQ(info.height, h);
    EXPECT_EQ(info.videoCodec, FourCC("avc1"));
    EXPECT_EQ(double(info.pixelAspect), 1.0);
}

TEST_F(BasicInfoTest, SoundOnlyMovieAndRequiredVideo)
{
    AddSound(48000, 2, 16, 2);   // Mac code 2: German
    BasicMovieInfo info;
    EXPECT_EQ(UQTUtils::GetBasicMovieInfo(mMovie, info, true), -208);
    ASSERT_EQ(UQTUtils::GetBasicMovieInfo(mMovie, info, false), noErr);
    EXPECT_EQ(info.videoCodec, 0u);
    EXPECT_EQ(double(info.pixelAspect), 1.0);
    ASSERT_EQ(info.audioTrackCount, 1);
    EXPECT_EQ(info.audioTracks[0].format, FourCC("twos"));
    EXPECT_EQ(info.audioTracks[0].sampleRate, 48000);
    EXPECT_EQ(info.audioTracks[0].channels, 2);
    EXPECT_EQ(info.audioTracks[0].bitsPerSample, 16);
    EXPECT_EQ(info.audioTracks[0].language, 0x20676572u);   // 'ger'
}

TEST_F(BasicInfoTest, NineSoundTracksFillEightAndTheLastEnabledIsDefault)
{
    for (int i = 0; i < 9; ++i) {
        Track t = AddSound(44100 + i, 1, 16);
        if (i == 0 || i >= 3)
            SetTrackEnabled(t, false);
    }
    BasicMovieInfo info;
    ASSERT_EQ(UQTUtils::GetBasicMovieInfo(mMovie, info, false), noErr);
    EXPECT_EQ(info.audioTrackCount, 8);
    EXPECT_EQ(info.defaultAudioTrack, 2);
    EXPECT_EQ(info.audioTracks[7].sampleRate, 44107);
    EXPECT_EQ(info.audioTracks[0].sampleRate, 44100);
}

struct DimensionCase {
    int width, height;
    double pixelAspect, wanted;
    int maxWidth, maxHeight;
    int outWidth, outHeight;
    double ratio;
};

const DimensionCase kDimensionCases[] = {
    {720, 480, 0.84375, 9.0 / 16, 0, 0, 720, 404, 16.0 / 9},   {720, 480, 0.84375, 0, 0, 0, 720, 404, 16.0 / 9},
    {720, 480, 0.84375, 9.0 / 16, 640, 0, 640, 360, 16.0 / 9}, {1440, 1080, 0.75, 0, 0, 0, 1440, 810, 16.0 / 9},
    {1920, 1080, 1.0, 0, 0, 480, 852, 480, 16.0 / 9},          {640, 480, 1.0, 0.75, 0, 0, 640, 480, 4.0 / 3},
};

TEST(DefaultDimensionsTest, Table)
{
    for (const DimensionCase& c : kDimensionCases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " wanted " << c.wanted);
        BasicMovieInfo info{};
        info.width = c.width;
        info.height = c.height;
        info.pixelAspect = c.pixelAspect;
        int w = -1, h = -1;
        EXPECT_NEAR(UQTUtils::GetDefaultDimensions(info, c.wanted, c.maxWidth, c.maxHeight, &w, &h), c.ratio, 1e-9);
        EXPECT_EQ(w, c.outWidth);
        EXPECT_EQ(h, c.outHeight);
        // Either output may be absent.
        int only = -1;
        UQTUtils::GetDefaultDimensions(info, c.wanted, c.maxWidth, c.maxHeight, nullptr, &only);
        EXPECT_EQ(only, c.outHeight);
    }
}

TEST(DefaultDimensionsTest, EmptyRecordGivesTwoByTwo)
{
    const BasicMovieInfo info{};
    int w = -1, h = -1;
    UQTUtils::GetDefaultDimensions(info, 0, 0, 0, &w, &h);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
}

}   // namespace
