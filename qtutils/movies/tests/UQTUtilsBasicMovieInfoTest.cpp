// The basic movie information and the default dimensions on movies built with the toolbox calls, and the
// record's layout byte by byte.

#include "qtutils/movies/UQTUtilsBasicMovieInfo.h"
#include "qtutils/movies/UQTUtilsMovieInspection.h"

#include "qtutils/video/UQTUtilsImageDescription.h"

#include <QuickTime/ImageCompression.h>
#include <QuickTime/Movies.h>

#include <CoreAudio/CoreAudioTypes.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Builds small in-memory movies and checks the record that GetBasicMovieInfo fills from them, the
// dimensions derived from such a record, and the byte offsets of its fields. The fixture opens an
// inactive, empty movie for each test. The Add helpers append tracks that only reference media
// data, so no sample bytes exist and the descriptions carry what the fill can read. The table
// tests dispose the shared movie and open a new one per row, because tracks left from an earlier
// row would change the result. The layout and dimension tests need no movie and work on a plain
// record.
class BasicInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EnterMovies(), noErr);
        mMovie = NewMovie(0);
        ASSERT_NE(mMovie, nullptr);
    }
    // Runs even when an assertion in SetUp has failed, so the movie may still be null here.
    void TearDown() override
    {
        if (mMovie)
            DisposeMovie(mMovie);
    }

    // Appends a video track of 1000-byte samples, each 20 units long in a media time scale of 600,
    // which gives 30 frames per second. A pasp or fields value of 0 stands for a description
    // without that information.
    Track AddVideo(OSType codec, int w, int h, double pasp, unsigned char fields, int samples = 10)
    {
        // Track dimensions are 16.16 fixed point, so 720 pixels become 720 << 16.
        Track track = NewMovieTrack(mMovie, Fixed(w) << 16, Fixed(h) << 16, 0);
        Media media = NewTrackMedia(track, FourCC("vide"), 600, nullptr, 0);
        ImageDescriptionHandle d = UQTUtils::CreateImageDescription(codec, w, h, 0, pasp, fields, fields ? 1 : 0);
        EXPECT_EQ(AddMediaSampleReference(media, 0, 1000, 20, reinterpret_cast<SampleDescriptionHandle>(d), samples, 0,
                                          nullptr),
                  noErr);
        // The description handle belongs to this helper and is released once the media has taken
        // the samples.
        DisposeHandle(reinterpret_cast<Handle>(d));
        // Samples in the media do not play until an edit places them in the track. The last
        // argument is the media rate in 16.16, so 0x10000 is normal speed.
        EXPECT_EQ(InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x10000), noErr);
        return track;
    }

    // Appends one second of sound: the media time scale equals the rate, and rate samples of one
    // unit each are added.
    Track AddSound(int rate, int channels, int bits, SInt16 macLanguage = 0)
    {
        // A sound track has no size. Its volume is 8.8 fixed point, so 0x100 is full volume.
        Track track = NewMovieTrack(mMovie, 0, 0, 0x100);
        Media media = NewTrackMedia(track, FourCC("soun"), rate, nullptr, 0);
        SetMediaLanguage(media, macLanguage);
        Handle h = NewHandleClear(sizeof(SoundDescription));
        SoundDescription* sd = reinterpret_cast<SoundDescription*>(*h);
        sd->descSize = sizeof(SoundDescription);
        sd->dataFormat = FourCC("twos");
        sd->numChannels = SInt16(channels);
        sd->sampleSize = SInt16(bits);
        // The shift is done unsigned because common rates overflow a signed 32-bit value: 48000 <<
        // 16 is 0xBB800000. The 16.16 field holds whole rates up to 65535.
        sd->sampleRate = UnsignedFixed(uint32_t(rate) << 16);
        // The sample size is that of one frame over all channels: 2 channels of 16 bits give 4
        // bytes.
        EXPECT_EQ(AddMediaSampleReference(media, 0, channels * bits / 8, 1, h, rate, 0, nullptr), noErr);
        DisposeHandle(h);
        EXPECT_EQ(InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x10000), noErr);
        return track;
    }

    // A v2 sound description: 64-bit rate, 32-bit channel count, constant bits and format flags.
    Track AddSoundV2(OSType format, double rate, UInt32 channels, UInt32 bits, UInt32 flags)
    {
        Track track = NewMovieTrack(mMovie, 0, 0, 0x100);
        // The time scale stays 48000 whatever rate the description states, so a test that expects
        // 96000 proves the value came from the description and not from the media.
        Media media = NewTrackMedia(track, FourCC("soun"), 48000, nullptr, 0);
        Handle h = NewHandleClear(sizeof(SoundDescriptionV2));
        SoundDescriptionV2* sd = reinterpret_cast<SoundDescriptionV2*>(*h);
        sd->descSize = sizeof(SoundDescriptionV2);
        sd->dataFormat = format;
        sd->version = 2;
        sd->always3 = 3;
        sd->always16 = 16;
        sd->alwaysMinus2 = -2;
        sd->always65536 = 65536;
        sd->sizeOfStructOnly = 72;
        // This field is a 64-bit float, so it can hold 192000 or 44100.9, where the 16.16 field of
        // the older description cannot reach the first.
        sd->audioSampleRate = rate;
        sd->numAudioChannels = channels;
        sd->always7F000000 = 0x7F000000;
        sd->constBitsPerChannel = bits;
        sd->formatSpecificFlags = flags;
        // For 6 channels of 24 bits this is 18 bytes per packet.
        sd->constBytesPerAudioPacket = channels * bits / 8;
        sd->constLPCMFramesPerAudioPacket = 1;
        EXPECT_EQ(AddMediaSampleReference(media, 0, channels * bits / 8, 1, h, 48000, 0, nullptr), noErr);
        DisposeHandle(h);
        EXPECT_EQ(InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x10000), noErr);
        return track;
    }

    // A track of the media type, one sample and no description the fill reads.
    Track AddOther(OSType type)
    {
        Track track = NewMovieTrack(mMovie, 0, 0, 0);
        Media media = NewTrackMedia(track, type, 600, nullptr, 0);
        // Sixteen bytes are just the generic sample description head, whose first field is its own
        // size. Nothing specific to a media type follows it.
        Handle h = NewHandleClear(16);
        *reinterpret_cast<SInt32*>(*h) = 16;
        // One sample of 600 units in scale 600 makes the track one second long.
        EXPECT_EQ(AddMediaSampleReference(media, 0, 10, 600, h, 1, 0, nullptr), noErr);
        DisposeHandle(h);
        EXPECT_EQ(InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x10000), noErr);
        return track;
    }

    // Owned by the fixture. A test that replaces it must dispose the old movie first, and TearDown
    // disposes whichever one is left.
    Movie mMovie = nullptr;
};

// A description with a 'colr' extension of the type and indexes, big-endian after the host-order head.
ImageDescriptionHandle WithColour(ImageDescriptionHandle d, OSType type, uint16_t primaries, uint16_t transfer,
                                  uint16_t matrix)
{
    // The old size is where the extension starts, so it is taken before the handle grows.
    const Size at = GetHandleSize(reinterpret_cast<Handle>(d));
    SetHandleSize(reinterpret_cast<Handle>(d), at + 18);
    // Growing a handle may move its block, so the master pointer is read again only after
    // SetHandleSize.
    uint8_t* p = reinterpret_cast<uint8_t*>(*d) + at;
    // The 18 bytes are a 4-byte size, the 4-byte tag, the 4-byte type and three 2-byte indexes.
    // Writing them byte by byte keeps them big-endian on any host.
    const uint8_t colr[18] = {0,
                              0,
                              0,
                              18,
                              'c',
                              'o',
                              'l',
                              'r',
                              uint8_t(type >> 24),
                              uint8_t(type >> 16),
                              uint8_t(type >> 8),
                              uint8_t(type),
                              uint8_t(primaries >> 8),
                              uint8_t(primaries),
                              uint8_t(transfer >> 8),
                              uint8_t(transfer),
                              uint8_t(matrix >> 8),
                              uint8_t(matrix)};
    memcpy(p, colr, sizeof colr);
    (*d)->idSize = SInt32(at + 18);
    // The same handle comes back, now larger, and the caller still has to dispose it.
    return d;
}

// Writes recognisable values through the field names and reads them back at fixed offsets, so a
// reordered, resized or newly padded field fails here.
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
    // Offsets 36 and 44 are not multiples of eight, so the doubles are copied out rather than read
    // through a cast pointer.
    memcpy(&d, bytes + 36, 8);
    EXPECT_EQ(d, 0.703125);
    memcpy(&d, bytes + 44, 8);
    EXPECT_EQ(d, 29.97);
    const uint8_t width[4] = {0x04, 0x03, 0x02, 0x01};   // host order, little-endian
    EXPECT_EQ(memcmp(bytes + 28, width, 4), 0);
    EXPECT_EQ(bytes[60], 5);
    // The code 0x20676572 is a space followed by 'ger'; in little-endian memory its bytes run
    // backwards.
    const uint8_t ger[4] = {0x72, 0x65, 0x67, 0x20};
    // Entries start at 68 and take 28 bytes each, with the language 20 bytes in, so that of entry
    // 7 lies at 68 + 196 + 20 = 284.
    EXPECT_EQ(memcmp(bytes + 68 + 7 * 28 + 20, ger, 4), 0);
}

TEST_F(BasicInfoTest, NullMovieGivesMinus50AndAZeroRecord)
{
    BasicMovieInfo info;
    // Filling the record with a non-zero pattern first makes any byte the call leaves untouched
    // show up in the comparison.
    memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(UQTUtils::GetBasicMovieInfo(nullptr, info, false), -50);
    const BasicMovieInfo zero{};
    EXPECT_EQ(memcmp(&info, &zero, sizeof info), 0);
}

// One row of the video table: what the description is built from, then the expected interlaced
// flag and pixel aspect. The aspect is pixel height over width, so 1440x1080 at 0.75 shows as 1440
// by 810, which is 16:9.
struct VideoCase {
    const char* name;
    OSType codec;
    int width, height;
    double pasp;
    unsigned char fields;
    uint8_t interlaced;
    double pixelAspect;
};

// Without a pasp the codec decides: hdv2 and mx5p count as interlaced and get a non-square aspect
// though no field count is given. A pasp close to the one that makes the picture exactly 16:9 or
// 4:3 is replaced by it: for 720x576, 0.703 becomes 720/576 * 9/16 = 0.703125, and for 720x480,
// 1.126 becomes 1.125. The value 0.825 is 0.01875 away from the 16:9 value 0.84375 and is kept.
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
        // A second video track of another size would send the fill to the movie's normal size, so
        // each row starts from an empty movie.
        DisposeMovie(mMovie);
        mMovie = NewMovie(0);
        AddVideo(c.codec, c.width, c.height, c.pasp, c.fields);
        BasicMovieInfo info;
        ASSERT_EQ(UQTUtils::GetBasicMovieInfo(mMovie, info, true), noErr);
        EXPECT_EQ(info.videoCodec, c.codec);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.interlaced, c.interlaced);
        // The tolerance is tighter than the smallest correction in the table, 0.703 to 0.703125,
        // so an uncorrected pasp fails. The cast passes a copy, not a reference to the field.
        EXPECT_NEAR(double(info.pixelAspect), c.pixelAspect, 1e-4);
        EXPECT_EQ(info.containerFormat, FourCC("qt  "));
        EXPECT_NEAR(double(info.frameRate), 30.0, 1e-9);   // 10 samples of 20/600 s
        // Without a colour extension the index keeps its default of 1 while the flag stays 0, so
        // the flag is what tells a default from a stated value.
        EXPECT_EQ(info.colorPrimaries, 1);
        EXPECT_EQ(info.hasColorInfo, 0);
        EXPECT_FALSE(GetMovieActive(mMovie));   // the activity is given back
    }
}

// Two video tracks that disagree on size leave no single coded size to report, so the record takes
// the movie's normal size, with square pixels.
TEST_F(BasicInfoTest, MixedSizesFallBackToTheNormalSize)
{
    AddVideo(FourCC("avc1"), 640, 480, 0, 0);
    AddVideo(FourCC("avc1"), 720, 400, 0, 0);
    BasicMovieInfo info;
    ASSERT_EQ(UQTUtils::GetBasicMovieInfo(mMovie, info, true), noErr);
    int w = 0, h = 0;
    // The expected size is asked from the inspection call, which ties the two functions together
    // instead of fixing numbers here.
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
    // The last argument demands a video track, so the same movie is refused here and accepted with
    // false on the next call.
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
        // Each track gets its own rate, 44100 to 44108, so a rate in the record identifies the
        // track it came from.
        Track t = AddSound(44100 + i, 1, 16);
        // Only tracks 1 and 2 stay enabled. Disabled tracks are still listed, but the default is
        // the last enabled one, index 2.
        if (i == 0 || i >= 3)
            SetTrackEnabled(t, false);
    }
    BasicMovieInfo info;
    ASSERT_EQ(UQTUtils::GetBasicMovieInfo(mMovie, info, false), noErr);
    EXPECT_EQ(info.audioTrackCount, 8);
    EXPECT_EQ(info.defaultAudioTrack, 2);
    // The eighth track fills the last slot; the ninth, at 44108, is left out and the count stays
    // at 8.
    EXPECT_EQ(info.audioTracks[7].sampleRate, 44107);
    EXPECT_EQ(info.audioTracks[0].sampleRate, 44100);
}

// 'colr' of type 'nclc' sets the flag and the low bytes of its indexes; another type leaves the defaults.
TEST_F(BasicInfoTest, ColourDescriptionTable)
{
    // Each row gives the extension's type and 16-bit indexes, then the expected flag and bytes. In
    // the third row 0x0102, 0x0207 and 0x0309 must come out as 2, 7 and 9.
    const struct {
        const char* name;
        OSType type;
        uint16_t primaries, transfer, matrix;
        uint8_t has, outPrimaries, outTransfer, outMatrix;
    } kCases[] = {
        {"bt.709", FourCC("nclc"), 1, 1, 1, 1, 1, 1, 1},
        {"bt.601 625", FourCC("nclc"), 5, 1, 6, 1, 5, 1, 6},
        {"high bytes dropped", FourCC("nclc"), 0x0102, 0x0207, 0x0309, 1, 2, 7, 9},
        {"prof", FourCC("prof"), 5, 1, 6, 0, 1, 1, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        DisposeMovie(mMovie);
        mMovie = NewMovie(0);
        // The track is built by hand because AddVideo makes its own description and offers no
        // place to add the extension.
        Track track = NewMovieTrack(mMovie, 720 << 16, 576 << 16, 0);
        Media media = NewTrackMedia(track, FourCC("vide"), 600, nullptr, 0);
        ImageDescriptionHandle d = WithColour(UQTUtils::CreateImageDescription(FourCC("avc1"), 720, 576, 0, 0, 0, 0),
                                              c.type, c.primaries, c.transfer, c.matrix);
        ASSERT_EQ(
            AddMediaSampleReference(media, 0, 1000, 24, reinterpret_cast<SampleDescriptionHandle>(d), 10, 0, nullptr),
            noErr);
        DisposeHandle(reinterpret_cast<Handle>(d));
        ASSERT_EQ(InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x10000), noErr);
        BasicMovieInfo info;
        ASSERT_EQ(UQTUtils::GetBasicMovieInfo(mMovie, info, true), noErr);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
        // Bytes 54 to 57 are the flag and the three indexes, read by offset so that the layout is
        // checked along with the values.
        EXPECT_EQ(bytes[54], c.has);
        EXPECT_EQ(bytes[55], c.outPrimaries);
        EXPECT_EQ(bytes[56], c.outTransfer);
        EXPECT_EQ(bytes[57], c.outMatrix);
        EXPECT_EQ(bytes[53], 0);
        // The OR is zero only when both bytes are zero.
        EXPECT_EQ(bytes[58] | bytes[59], 0);
    }
}

// A v2 'lpcm' entry takes the classic format of its bits and flags, its 64-bit rate truncated and its
// 32-bit channel count; another v2 format stays.
TEST_F(BasicInfoTest, VersionTwoSoundEntries)
{
    // The rows take signed 24-bit big-endian to 'in24', signed 16-bit without the big-endian flag
    // to 'sowt', and 32-bit float without it to '23lf'. A depth of 20 bits has no classic format
    // here and stays 'lpcm'. The rate 44100.9 is cut to 44100, not rounded up.
    const struct {
        OSType format;
        double rate;
        UInt32 channels, bits, flags;
        OSType out;
        int32_t outRate;
    } kCases[] = {
        {FourCC("lpcm"), 96000.0, 6, 24, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian, FourCC("in24"),
         96000},
        {FourCC("lpcm"), 44100.9, 2, 16, kAudioFormatFlagIsSignedInteger, FourCC("sowt"), 44100},
        {FourCC("lpcm"), 192000.0, 8, 32, kAudioFormatFlagIsFloat, FourCC("23lf"), 192000},
        {FourCC("lpcm"), 48000.0, 2, 20, kAudioFormatFlagIsSignedInteger, FourCC("lpcm"), 48000},
        {FourCC("alac"), 88200.0, 2, 24, 1, FourCC("alac"), 88200},
    };
    for (const auto& c : kCases) {
        // The expected rate differs in every row, so it is enough to name the failing one.
        SCOPED_TRACE(c.outRate);
        DisposeMovie(mMovie);
        mMovie = NewMovie(0);
        Track track = AddSoundV2(c.format, c.rate, c.channels, c.bits, c.flags);
        BasicMovieInfo info;
        ASSERT_EQ(UQTUtils::GetBasicMovieInfo(mMovie, info, false), noErr);
        ASSERT_EQ(info.audioTrackCount, 1);
        const auto* entry = reinterpret_cast<const uint8_t*>(&info) + 68;
        // Seven 32-bit values cover one 28-byte entry: format, track ID, rate, channels, bits,
        // language and a last value that stays 0.
        int32_t v[7];
        memcpy(v, entry, sizeof v);
        EXPECT_EQ(uint32_t(v[0]), c.out);
        EXPECT_EQ(v[1], int32_t(GetTrackID(track)));
        EXPECT_EQ(v[2], c.outRate);
        EXPECT_EQ(v[3], int32_t(c.channels));
        EXPECT_EQ(v[4], int32_t(c.bits));
        EXPECT_EQ(v[6], 0);
    }
}

// An enabled streaming track ends the fill with -208, keeping what came before; a disabled one is skipped.
TEST_F(BasicInfoTest, StreamingTrackRefusesTheFill)
{
    // The streaming track sits between two sound tracks, so the results show where the fill
    // stopped: the first sound track is recorded, the second is not.
    AddSound(44100, 2, 16);
    Track stream = AddOther(FourCC("strm"));
    AddSound(22050, 1, 16);
    BasicMovieInfo info;
    EXPECT_EQ(UQTUtils::GetBasicMovieInfo(mMovie, info, false), -208);
    EXPECT_EQ(info.audioTrackCount, 1);
    EXPECT_EQ(info.audioTracks[0].sampleRate, 44100);
    // The duration is already filled when the call fails; each of the three tracks lasts one
    // second.
    EXPECT_NEAR(double(info.duration), 1.0, 1e-9);
    // The movie must get its inactive state back on the failing path as well.
    EXPECT_FALSE(GetMovieActive(mMovie));
    SetTrackEnabled(stream, false);
    ASSERT_EQ(UQTUtils::GetBasicMovieInfo(mMovie, info, false), noErr);
    EXPECT_EQ(info.audioTrackCount, 2);
    EXPECT_EQ(info.audioTracks[1].sampleRate, 22050);
}

// A music track is audible: its entry is fixed at 48 kHz stereo 16-bit, with the media's language; as the
// last enabled audio track it is the default.
TEST_F(BasicInfoTest, MusicTrackGivesItsFixedEntry)
{
    // This track's rate, channels and bits all differ from the fixed music values, so the second
    // entry cannot have been copied from it.
    AddSound(22050, 1, 8);
    Track music = AddOther(FourCC("musi"));
    SetMediaLanguage(GetTrackMedia(music), 2);   // German
    BasicMovieInfo info;
    ASSERT_EQ(UQTUtils::GetBasicMovieInfo(mMovie, info, false), noErr);
    ASSERT_EQ(info.audioTrackCount, 2);
    EXPECT_EQ(info.defaultAudioTrack, 1);
    // Skips the 68 bytes before the entries and the first 28-byte entry.
    const auto* entry = reinterpret_cast<const uint8_t*>(&info) + 68 + 28;
    int32_t v[7];
    memcpy(v, entry, sizeof v);
    EXPECT_EQ(uint32_t(v[0]), FourCC("musi"));
    EXPECT_EQ(v[1], int32_t(GetTrackID(music)));
    EXPECT_EQ(v[2], 48000);
    EXPECT_EQ(v[3], 2);
    EXPECT_EQ(v[4], 16);
    EXPECT_EQ(uint32_t(v[5]), 0x20676572u);   // 'ger'
    EXPECT_EQ(v[6], 0);
}

// One row of the dimension table. The wanted aspect is height over width, while the returned ratio
// is width over height; 0 for wanted or for a limit means none is given.
struct DimensionCase {
    int width, height;
    double pixelAspect, wanted;
    int maxWidth, maxHeight;
    int outWidth, outHeight;
    double ratio;
};

// Sizes are cut down to even numbers: 720x480 at 0.84375 gives a height of 405, stored as 404, and
// a height limit of 480 on 1920x1080 gives a width of 853.3, stored as 852. The ratio is that of
// the unrounded shape, 720/405 = 16/9.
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
        // Starting from -1 shows whether the call really wrote each output.
        int w = -1, h = -1;
        // The tight tolerance tells the exact 16/9 from the ratio of the rounded size: 720/404 is
        // about 1.782.
        EXPECT_NEAR(UQTUtils::GetDefaultDimensions(info, c.wanted, c.maxWidth, c.maxHeight, &w, &h), c.ratio, 1e-9);
        EXPECT_EQ(w, c.outWidth);
        EXPECT_EQ(h, c.outHeight);
        // Either output may be absent.
        int only = -1;
        UQTUtils::GetDefaultDimensions(info, c.wanted, c.maxWidth, c.maxHeight, nullptr, &only);
        EXPECT_EQ(only, c.outHeight);
    }
}

// A zero record has no size and a zero pixel aspect, yet the result must still be a usable, even,
// non-zero size.
TEST(DefaultDimensionsTest, EmptyRecordGivesTwoByTwo)
{
    const BasicMovieInfo info{};
    int w = -1, h = -1;
    UQTUtils::GetDefaultDimensions(info, 0, 0, 0, &w, &h);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
}

}   // namespace
