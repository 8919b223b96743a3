// Recordings opened through the real data handlers, which fill the component hooks at start-up: raw
// AC-3, raw DTS and an MPEG-2 transport stream with AC-3 sound made by ffmpeg, against what ffprobe says
// of each (duration, sample rate, channels, picture size). Audio-only recordings get the desktop picture;
// an AIFF with an ID3 cover gets its cover through the real cover reader.

#include "qtutils/movies/UQTUtilsRecordingMovie.h"

#include "foundation/TCFString.h"
#include "foundation/TFSSpec.h"

#include <CarbonCore/MacMemory.h>
#include <CoreFoundation/CoreFoundation.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QTAtomContainers.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The zeros mean that nothing was found. A movie without a matching track gives them back
// unchanged, and the comparisons with ffprobe's values then fail.
struct SoundFacts {
    double rate = 0;
    int channels = 0;
    OSType dataRefType = 0;
};

// The sound of a recording: a 'soun' track's description, or the audio 'genl' atom of a muxed 'MPEG'
// track's description; the data-reference type of that track.
SoundFacts SoundOf(Movie m)
{
    SoundFacts facts;
    // Track indices start at 1. The loop returns at the first sound or MPEG track, so later ones
    // are not looked at.
    for (SInt32 i = 1; i <= GetMovieTrackCount(m); ++i) {
        Media media = GetTrackMedia(GetMovieIndTrack(m, i));
        OSType handler = 0;
        GetMediaHandlerDescription(media, &handler, nullptr, nullptr);
        if (handler != FourCC("soun") && handler != FourCC("MPEG"))
            continue;
        // Starts empty because GetMediaSampleDescription resizes the handle to fit. The size read
        // afterwards tells which structure may be laid over the bytes.
        Handle d = NewHandle(0);
        GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(d));
        const Size size = GetHandleSize(d);
        if (handler == FourCC("soun") && size >= Size(sizeof(SoundDescription))) {
            const SoundDescription& s = *reinterpret_cast<SoundDescription*>(*d);
            facts.channels = s.numChannels;
            // The rate is 16.16 fixed point. 48000 is stored as 0xBB800000, which is negative as a
            // signed number, so it is made unsigned before the shift gives 0xBB80, or 48000.
            facts.rate = double(UInt32(s.sampleRate) >> 16);
            // A version 2 description has its own rate and channel fields, which replace the
            // values just read. The second size check is needed because that structure is longer.
            if (s.version == 2 && size >= Size(sizeof(SoundDescriptionV2))) {
                const SoundDescriptionV2& v2 = *reinterpret_cast<SoundDescriptionV2*>(*d);
                facts.rate = v2.audioSampleRate;
                facts.channels = int(v2.numAudioChannels);
            }
        } else if (handler == FourCC("MPEG") && size > 16) {
            // The atom container behind the description's 16-byte header.
            Handle c = NewHandle(size - 16);
            // The atom calls want a handle that begins with the container itself, so the bytes
            // after the header get a handle of their own. The test for more than 16 bytes above
            // keeps this length positive.
            std::memcpy(*c, *d + 16, size_t(size - 16));
            QTAtomID id = 0;
            const QTAtom audio = QTFindChildByIndex(c, kParentAtomIsContainer, FourCC("m12a"), 1, &id);
            // QTFindChildByIndex gives 0 when there is no such child. Without the check on audio,
            // the second search would not start from the atom it is meant to look in.
            const QTAtom genl = audio ? QTFindChildByIndex(c, audio, FourCC("genl"), 1, &id) : 0;
            SInt32 length = 0;
            Ptr p = nullptr;
            // The last value read is 4 bytes at offset 28, which ends at byte 32, hence the
            // smallest length accepted.
            if (genl && QTGetAtomDataPtr(c, genl, &length, &p) == noErr && length >= 32) {
                UInt16 channels = 0;
                UInt32 rate = 0;
                // Copied instead of read through a cast pointer, since p need not be aligned for
                // these types. No byte swapping is done, so the values are taken in the machine's
                // own order.
                std::memcpy(&channels, p + 24, 2);
                std::memcpy(&rate, p + 28, 4);
                facts.channels = channels;
                facts.rate = rate;
            }
            // p points into this container, so it can go only after both values have been copied
            // out.
            DisposeHandle(c);
        }
        DisposeHandle(d);
        Handle ref = nullptr;
        SInt32 attributes = 0;
        // The call hands over a handle to the reference. Just the type is wanted here, so the
        // handle is released at once.
        if (GetMediaDataRef(media, 1, &ref, &facts.dataRefType, &attributes) == noErr && ref)
            DisposeHandle(ref);
        return facts;
    }
    return facts;
}

class RecordingHandlers : public ::testing::Test {
protected:
    // The order matters: the private preferences folder has to be in the environment before SetUp
    // writes the desktop picture, or the user's own setting would be changed.
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the six X's in this string in place, so afterwards sPrefs is the real
        // folder name that the environment variable and the clean-up use.
        sPrefs = testing::TempDir() + "recordinghandlerprefs.XXXXXX";
        ASSERT_NE(mkdtemp(sPrefs.data()), nullptr);
        setenv("XDG_CONFIG_HOME", sPrefs.c_str(), 1);
        ASSERT_EQ(EnterMovies(), noErr);
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + sPrefs + "'").c_str()); }
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        const std::string desktop = FixtureFolder() + "/recording-handlers-desktop.png";
        ASSERT_TRUE(MakeFixture(desktop, "-f lavfi -i testsrc2=size=640x480 -frames:v 1"));
        const TCFString path(desktop.c_str());
        const void* innerKeys[] = {CFSTR("ImageFilePath")};
        const void* innerValues[] = {path.Get()};
        // Builds {"default": {"ImageFilePath": path}}. The type callbacks make each dictionary
        // retain its contents, so both can be released once the preference is set.
        CFDictionaryRef inner = CFDictionaryCreate(nullptr, innerKeys, innerValues, 1, &kCFTypeDictionaryKeyCallBacks,
                                                   &kCFTypeDictionaryValueCallBacks);
        const void* keys[] = {CFSTR("default")};
        const void* values[] = {inner};
        CFDictionaryRef outer = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                   &kCFTypeDictionaryValueCallBacks);
        CFPreferencesSetAppValue(CFSTR("Background"), outer, CFSTR("com.apple.desktop"));
        // Writes the value out, so that the code under test finds it when it looks for a desktop
        // picture.
        ASSERT_TRUE(CFPreferencesAppSynchronize(CFSTR("com.apple.desktop")));
        CFRelease(outer);
        CFRelease(inner);
    }
    static std::string sPrefs;
};
std::string RecordingHandlers::sPrefs;

}   // namespace

TEST_F(RecordingHandlers, EachRecordingKindOpensThroughItsHandler)
{
    // 640 x 480 is halved to 320 x 240, which is still wider than 300, and again to 160 x 120. The
    // transport stream has video of its own, so its 320 x 240 is expected as it stands.
    const struct Case {
        const char* file;
        const char* args;
        OSType kind;
        std::pair<int, int> box;   // the picture's, or the desktop picture's 640 x 480 halved to 160 x 120
    } kCases[] = {
        {"recording.ac3",
         "-f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t 3 -c:a ac3 -b:a 192k",
         FourCC("AC-3"),
         {160, 120}},
        {"recording.dts",
         "-f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t 3 -c:a dca -strict -2",
         FourCC("DTS "),
         {160, 120}},
        {"recording.ts",
         "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 "
         "-c:v mpeg2video -c:a ac3 -ac 2 -f mpegts",
         FourCC("MPTS"),
         {320, 240}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        const std::string path = FixtureFolder() + "/" + c.file;
        ASSERT_TRUE(MakeFixture(path, c.args));
        TJsonValue probe;
        ASSERT_TRUE(FFprobe(path, {}, &probe));
        const TJsonValue* audio = nullptr;
        // The loop does not stop at a match, so the last audio stream would win; these fixtures
        // have one each.
        for (const TJsonValue& s : probe["streams"].items)
            if (s["codec_type"].text == "audio")
                audio = &s;
        ASSERT_NE(audio, nullptr);

        Movie m = UQTUtils::NewMovieForRecording(TFSSpec(path.c_str()));
        ASSERT_NE(m, nullptr);
        const SoundFacts sound = SoundOf(m);
        EXPECT_EQ(sound.dataRefType, c.kind);
        // ffprobe writes the sample rate as a string and the channel count as a number, hence the
        // two ways of reading them.
        EXPECT_EQ(sound.rate, double(std::stoi((*audio)["sample_rate"].text)));
        EXPECT_EQ(sound.channels, (*audio)["channels"].Int());
        const double seconds = double(GetMovieDuration(m)) / GetMovieTimeScale(m);
        // Compressed sound comes in whole frames, so the length is not exactly 3 seconds. At 48
        // kHz that is 144000 samples, or 93.75 AC-3 frames of 1536, which the tolerance allows
        // for.
        EXPECT_NEAR(seconds, std::stod(probe["format"]["duration"].text), 0.1);
        Rect box{};
        GetMovieBox(m, &box);
        EXPECT_EQ(std::make_pair(box.right - box.left, box.bottom - box.top), c.box);
        DisposeMovie(m);
    }
}

// The cover's 96 x 64 differs from the desktop picture's 160 x 120, so the box alone tells which
// of the two was taken.
TEST_F(RecordingHandlers, AnAIFFWithAnID3CoverGetsThatCover)
{
    const std::string cover = FixtureFolder() + "/recording-handlers-cover.png";
    ASSERT_TRUE(MakeFixture(cover, "-f lavfi -i testsrc2=size=96x64 -frames:v 1"));
    const std::string aiff = FixtureFolder() + "/recording-handlers-covered.aiff";
    // Input 0 is the tone and input 1 the cover. The attached_pic disposition makes the image a
    // cover, and the AIFF writer stores it only with ID3 writing turned on. The byte comparison
    // below rests on ffmpeg's second PNG encoding giving the same bytes as the cover file.
    ASSERT_TRUE(MakeFixture(aiff, "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -i " +
                                      ShellQuote(cover) +
                                      " -map 0 -map 1 -c:a pcm_s16be -c:v png -disposition:v attached_pic "
                                      "-write_id3v2 1 -id3v2_version 3"));
    Movie m = UQTUtils::NewMovieForRecording(TFSSpec(aiff.c_str()));
    ASSERT_NE(m, nullptr);
    Rect box{};
    GetMovieBox(m, &box);
    EXPECT_EQ(std::make_pair(box.right - box.left, box.bottom - box.top), std::make_pair(96, 64));
    // The picture sample is the cover's bytes as the file holds them.
    Media video = nullptr;
    for (SInt32 i = 1; i <= GetMovieTrackCount(m) && !video; ++i) {
        Media media = GetTrackMedia(GetMovieIndTrack(m, i));
        OSType handler = 0;
        GetMediaHandlerDescription(media, &handler, nullptr, nullptr);
        if (handler == FourCC("vide"))
            video = media;
    }
    ASSERT_NE(video, nullptr);
    Handle sample = NewHandle(0);
    SInt32 size = 0;
    // Asks for one sample from time 0 with no limit on its size. The handle grows to fit, and size
    // receives the number of bytes.
    ASSERT_EQ(GetMediaSample(video, sample, 0, &size, 0, nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr),
              noErr);
    std::ifstream in(cover, std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The length is passed explicitly because PNG data contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(std::string(*sample, size_t(size)), expected);
    DisposeHandle(sample);
    // The sound still comes through the alias handler, so none of the recording handlers claimed
    // the AIFF.
    EXPECT_EQ(SoundOf(m).dataRefType, FourCC("alis"));
    DisposeMovie(m);
}
