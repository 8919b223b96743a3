// Opening ffmpeg-made files through every way in, and the inspection of what comes out, against ffprobe.

#include "qtutils/movies/UQTUtilsOpenMovie.h"
#include "qtutils/movies/UQTUtilsBasicMovieInfo.h"
#include "qtutils/movies/UQTUtilsBlankMovies.h"
#include "qtutils/movies/UQTUtilsMovieFileGeometry.h"
#include "qtutils/movies/UQTUtilsMovieInspection.h"

#include "qtutils/moviefile/UQTUtilsMovieFile.h"
#include "qtutils/video/UQTUtilsCodecSettings.h"
#include "qtutils/video/UQTUtilsImageDescription.h"
#include "qtutils/video/UQTUtilsVideoCodecConfig.h"

#include "parsers/flv/FLVImporter.h"

#include <ByteOrder.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <CarbonCore/Aliases.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

namespace {

// One row per fixture. The name is the file ffmpeg or mkvmerge writes into the fixture folder, and
// the flags tell the comparisons which answers of ffprobe need another reading for that container.
// The trailing members have defaults, so a short row means a plain file with no remux, one track
// per stream and no substitute language.
struct OpenCase {
    const char* name;
    const char* args;     // ffmpeg's arguments, or the fixture mkvmerge remuxes into this one
    const char* copyAs;   // opened under this name instead (empty: as made)
    bool wholeDataSize;   // the toolbox's data size covers every packet shown
    // When set, args is not a command line but the name of another row, which Make builds first
    // and then hands to mkvmerge as the source.
    bool remux = false;
    bool muxed = false;           // one MPEG track holds every stream
    bool rateOfPackets = false;   // the frame rate is the packets over the stream's duration (a repeated frame)
    uint32_t untagged = 0;        // the language of a track the file names none for
};

// A language code is stored as three letters packed behind a leading space: 0x20, 'e', 'n', 'g'.
constexpr uint32_t kEng = 0x20656E67;

// The order matters: tests below take rows 0 to 3 by index (H.264, time code, FLV, MPEG-2) and
// look up others by name, so new rows belong at the end. The flags are positional, so the AVI
// row's "true, false, false, true, kEng" reads as wholeDataSize, no remux, not muxed,
// rateOfPackets, and English for the untagged sound track.
const OpenCase kCases[] = {
    {"om_h264_stereo.mp4",
     "-f lavfi -i testsrc=duration=2:size=720x576:rate=25 -f lavfi -i sine=duration=2 -ac 2 -c:v libx264 -bf 2 "
     "-aspect 16:9 -c:a aac -metadata:s:a:0 language=deu",
     "", true},
    {"om_tc.mov", "-f lavfi -i testsrc=duration=2:size=320x240:rate=30000/1001 -c:v mpeg4 -timecode 01:00:00:00", "",
     true},
    {"om_flv.flv",
     "-f lavfi -i testsrc=duration=2:size=320x240:rate=25 -f lavfi -i sine=duration=2 -c:v flv1 "
     "-c:a libmp3lame -ar 44100",
     "om_flv_named.avi", true, false, false, false, kEng},
    {"om_mpeg2.mp4", "-f lavfi -i testsrc=duration=2:size=320x240:rate=25 -c:v mpeg2video", "", true},
    {"om_tc_remux.mkv", "om_tc.mov", "", true, true},
    {"om_mpeg4_mp3.avi",
     "-f lavfi -i testsrc=duration=2:size=320x240:rate=25 -f lavfi -i sine=duration=2 -c:v mpeg4 "
     "-c:a libmp3lame -ar 44100",
     "", true, false, false, true, kEng},
    {"om_wmv2.wmv",
     "-f lavfi -i testsrc=duration=2:size=320x240:rate=25 -f lavfi -i sine=duration=2 -c:v wmv2 -c:a wmav2", "", true,
     false, false, false, kEng},
    {"om_pal.dv",
     "-f lavfi -i testsrc=duration=2:size=720x576:rate=25 -f lavfi -i sine=duration=2:sample_rate=48000 "
     "-target pal-dv -aspect 16:9",
     "", true, false, false, false, kEng},
    {"om_program.mpg",
     "-f lavfi -i testsrc=duration=2:size=320x240:rate=25 -f lavfi -i sine=duration=2 -c:v mpeg2video -c:a mp2 "
     "-f vob",
     "", true, false, true, false, kEng},
    {"om_24bit.wav", "-f lavfi -i sine=duration=2:sample_rate=48000 -c:a pcm_s24le", "", true, false, false, false,
     kEng},
    {"om_two_audio.mov",
     "-f lavfi -i testsrc=duration=2:size=320x240:rate=25 -f lavfi -i sine=duration=2 -f lavfi "
     "-i sine=duration=2:frequency=880:sample_rate=22050 -map 0 -map 1 -map 2 -c:v mpeg4 -c:a pcm_s16be "
     "-ac:a:0 2 -metadata:s:a:1 language=fra",
     "", true},
};

std::string Folder() { return FixtureFolder(); }

// Looks a row up by its exact name. The reference points into the static table, so it stays valid
// for the whole run. An unknown name throws instead of returning a default, which turns a misspelt
// name in a test into an immediate failure.
const OpenCase& Case(const char* name)
{
    for (const OpenCase& c : kCases) {
        if (std::string(c.name) == name)
            return c;
    }
    throw std::logic_error(name);
}

// Builds the row's file and gives back the path to open. For a remux row it calls itself on the
// source row, so om_tc_remux.mkv first makes om_tc.mov. The path is written only on success. With
// copyAs set it names the copy, while the file under the row's own name stays in the folder for
// ffprobe.
bool Make(const OpenCase& c, std::string* path)
{
    const std::string made = Folder() + "/" + c.name;
    std::string source;
    if (c.remux ? !(Make(Case(c.args), &source) && MakeRemuxFixture(made, source)) : !MakeFixture(made, c.args))
        return false;
    *path = made;
    if (*c.copyAs) {
        *path = Folder() + "/" + c.copyAs;
        RunCapture("cp " + ShellQuote(made) + " " + ShellQuote(*path));
    }
    return true;
}

// Runs the importer directly, without the opener's choice of a way in, to give a movie to compare
// with. BuildMovie runs only if Open succeeded, and the first error is returned. The importer is
// destroyed on return while the caller goes on using the movie, and the caller must dispose of it.
OSErr OpenWithFLVImporter(const std::string& path, Movie* movie)
{
    FLVImporter importer;
    OSErr err = importer.Open(path.c_str(), -1);
    if (err == noErr)
        err = importer.BuildMovie(movie);
    return err;
}

// The sound description's format of ffprobe's codec.
OSType AudioFormat(const std::string& codec)
{
    // The entry for wmav2 is written as a number because it is 'ms' followed by the two-byte WAVE
    // format tag 0x0161, whose first byte is no printable character. A codec missing from the
    // table yields 0, so a new fixture with another sound codec needs an entry here or its format
    // comparison fails.
    static const std::pair<const char*, OSType> kFormats[] = {
        {"aac", FourCC("mp4a")},       {"mp3", FourCC(".mp3")},       {"mp2", FourCC("m1a ")},
        {"wmav2", 0x6D730161},         {"pcm_s16le", FourCC("sowt")}, {"pcm_s16be", FourCC("twos")},
        {"pcm_s24le", FourCC("in24")},
    };
    for (const auto& f : kFormats) {
        if (codec == f.first)
            return f.second;
    }
    return 0;
}

// The stored entry of a language tag ffprobe reads: the table's first code for the Mac language.
uint32_t Language(const std::string& tag, uint32_t untagged)
{
    // ffprobe reports the terminology codes "deu" and "fra", while the stored entries use the
    // bibliographic forms "ger" and "fre", hence the translation.
    if (tag == "deu")
        return 0x20676572;   // 'ger'
    if (tag == "fra")
        return 0x20667265;   // 'fre'
    if (tag == "eng")
        return kEng;
    // A tag that is not listed is treated like an absent one, so the row's own value decides in
    // both cases.
    return untagged;
}

// Counts the tracks of one media type by asking for the first, second, third and so on until the
// toolbox returns null. Track indexes start at 1, and the last argument, 1, makes the search go by
// media type rather than by characteristic.
int Tracks(Movie movie, OSType type)
{
    int n = 0;
    for (SInt32 i = 1; GetMovieIndTrackType(movie, i, type, 1); ++i)
        ++n;
    return n;
}

// Shared start for the tests that need made files. The toolbox has to be entered before any movie
// call, and a skip raised in SetUp keeps the test body from running, so a machine without the two
// programs reports skipped tests instead of failures.
class OpenMovieTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EnterMovies(), noErr);
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }
};

// Duration, track kinds, sample counts, size, frame rate, pixel aspect, data rate and each audio track agree
// with ffprobe for every way in.
TEST_F(OpenMovieTest, FixturesOpenAsFFprobeReadsThem)
{
    // One row alone needs mkvmerge, the Matroska remux, but the table is walked as a whole, so the
    // entire test is skipped without it.
    if (!HaveProgram("mkvmerge"))
        GTEST_SKIP() << "mkvmerge is needed";
    for (const OpenCase& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string path;
        ASSERT_TRUE(Make(c, &path));
        TJsonValue probe;
        // The probe reads the file under its original name, not the path that is opened. For the
        // FLV row these differ: the toolbox gets the ".avi" copy and ffprobe the ".flv" file with
        // the same bytes.
        ASSERT_TRUE(FFprobe(Folder() + "/" + c.name, {}, &probe));
        Movie movie = reinterpret_cast<Movie>(1);
        ASSERT_EQ(UQTUtils::NewMovieExtended(TFSSpec(path.c_str()), 0x800, &movie), noErr);
        ASSERT_NE(movie, nullptr);
        // These pointers refer to elements inside probe, so probe must stay alive and unchanged
        // until the end of the pass.
        const TJsonValue* videoStream = nullptr;
        std::vector<const TJsonValue*> audioStreams;
        long long videoPackets = 0;
        for (const TJsonValue& s : probe["streams"].items) {
            if (s["codec_type"].text == "video" && !videoStream)
                videoStream = &s;
            if (s["codec_type"].text == "audio")
                audioStreams.push_back(&s);
        }
        for (const TJsonValue& p : probe["packets"].items)
            videoPackets += p["codec_type"].text == "video" ? 1 : 0;
        // A program stream arrives as a single 'MPEG' track, so counting 'vide' and 'soun' tracks
        // would give 0 for both. The per-type counts are therefore checked only for the other
        // containers.
        if (c.muxed) {
            EXPECT_EQ(GetMovieTrackCount(movie), 1);
            EXPECT_EQ(Tracks(movie, FourCC("MPEG")), 1);
        } else {
            EXPECT_EQ(Tracks(movie, FourCC("vide")), videoStream ? 1 : 0);
            EXPECT_EQ(Tracks(movie, FourCC("soun")), int(audioStreams.size()));
        }
        // A track search by characteristic finds the picture and the sound whatever holds them.
        EXPECT_EQ(GetMovieIndTrackType(movie, 1, FourCC("eyes"), movieTrackCharacteristic) != nullptr,
                  videoStream != nullptr);
        EXPECT_EQ(GetMovieIndTrackType(movie, 1, FourCC("ears"), movieTrackCharacteristic) != nullptr,
                  !audioStreams.empty());
        if (videoStream && !c.muxed) {
            Track video = GetMovieIndTrackType(movie, 1, FourCC("vide"), 1);
            ASSERT_NE(video, nullptr);
            EXPECT_EQ(GetMediaSampleCount(GetTrackMedia(video)), videoPackets);
        }
        // The duration is in units of the movie's own time scale, so dividing gives seconds: 1200
        // units at a scale of 600 are 2 s. The tolerance of 0.1 s leaves room for sound frames
        // that do not end exactly with the picture.
        const double seconds = double(GetMovieDuration(movie)) / GetMovieTimeScale(movie);
        EXPECT_NEAR(seconds, std::stod(probe["format"]["duration"].text), 0.1);

        int width = 0, height = 0;
        UQTUtils::GetMovieNormalSize(movie, width, height);
        EXPECT_EQ(width > 0, videoStream != nullptr);
        BasicMovieInfo info;
        ASSERT_EQ(UQTUtils::GetBasicMovieInfo(movie, info, videoStream != nullptr), noErr);
        if (videoStream) {
            const TJsonValue& s = *videoStream;
            // Only the height of the normal size is compared, because pixels that are not square
            // can change the displayed width. The stored width and height are both checked through
            // the info record instead.
            EXPECT_EQ(height, s["height"].Int());
            EXPECT_EQ(info.width, s["width"].Int());
            EXPECT_EQ(info.height, s["height"].Int());
            // ffprobe writes the rate as a fraction such as "25/1" or "30000/1001", which the
            // helper splits at the slash.
            double fps = FFprobeRatio(s["avg_frame_rate"].text, '/');
            if (c.rateOfPackets)
                fps = videoPackets / std::stod(s["duration"].text);
            // The FLV index gives the last frame a longer duration: samples over duration is 1.2 % lower.
            EXPECT_NEAR(UQTUtils::GetMovieFrameRate(movie) / 65536.0, fps, fps * 0.015);
            EXPECT_NEAR(double(info.frameRate), fps, fps * 0.015);
            // ffprobe gives the sample aspect as width over height, and the record holds the
            // inverse. A ratio of 0 means that the stream states none, which counts as square
            // pixels.
            const double sar = FFprobeRatio(s["sample_aspect_ratio"].text, ':');
            EXPECT_NEAR(double(info.pixelAspect), sar > 0 ? 1 / sar : 1.0, 1e-9);
        }
        // This one has to be an ASSERT, because the loop below indexes audioTracks by ffprobe's
        // stream count.
        ASSERT_EQ(info.audioTrackCount, int(audioStreams.size()));
        for (size_t i = 0; i < audioStreams.size(); ++i) {
            SCOPED_TRACE(i);
            const TJsonValue& s = *audioStreams[i];
            const BasicMovieAudioTrack& a = info.audioTracks[i];
            EXPECT_EQ(a.sampleRate, s["sample_rate"].Int());
            EXPECT_EQ(a.channels, s["channels"].Int());
            // ffprobe reports 0 bits for compressed sound such as AAC or MP3, where the record is
            // expected to say 16. PCM is compared as it stands, so the 24-bit WAV must give 24.
            EXPECT_EQ(a.bitsPerSample, s["bits_per_sample"].Int(0) > 0 ? s["bits_per_sample"].Int() : 16);
            EXPECT_EQ(a.format, AudioFormat(s["codec_name"].text));
            EXPECT_EQ(a.language, Language(s["tags"]["language"].text, c.untagged));
        }
        // The data rate is the sum of the packet sizes of the enabled tracks over the duration (a second
        // sound track of a movie file is an alternate, disabled).
        long long bytes = 0;
        for (const TJsonValue& p : probe["packets"].items) {
            // ffprobe numbers streams from 0 and the toolbox numbers tracks from 1, so stream 0 is
            // track 1. This relies on the tracks being in stream order. For a program stream the
            // packets are all charged to its single track.
            Track track =
                c.muxed ? GetMovieIndTrack(movie, 1) : GetMovieIndTrack(movie, SInt32(p["stream_index"].Int() + 1));
            ASSERT_NE(track, nullptr);
            bytes += GetTrackEnabled(track) ? p["size"].Int(0) : 0;
        }
        // Bytes times 8 over seconds makes this a rate in bits per second. For example, 250000
        // bytes over 2 s are 1000000 bit/s, and the 3 % tolerance then accepts 970000 to 1030000.
        if (c.wholeDataSize)
            EXPECT_NEAR(UQTUtils::GetMovieDataRate(movie), bytes * 8.0 / seconds, bytes * 8.0 / seconds * 0.03);
        else
            EXPECT_GT(UQTUtils::GetMovieDataRate(movie), 0);
        DisposeMovie(movie);
    }
}

// The summary with its request set: the enabled video and sound tracks' rates, formats and names, the
// MPEG records' bit rates for a program stream; a movie without sound answers the toolbox's refusal of
// the search. Without the request nothing is read.
TEST_F(OpenMovieTest, StreamSummaryAgainstFFprobe)
{
    const struct {
        const char* name;
        OSStatus status;
        OSType video, audio;
        bool mpeg;
        const char* videoName;
    } kSummaries[] = {
        {"om_h264_stereo.mp4", noErr, FourCC("avc1"), FourCC("mp4a"), false, "H.264"},
        {"om_program.mpg", noErr, FourCC("m2s "), FourCC("m2s "), true, ""},
        {"om_tc.mov", -2009, FourCC("mp4v"), 0, false, ""},
    };
    for (const auto& c : kSummaries) {
        SCOPED_TRACE(c.name);
        std::string path;
        ASSERT_TRUE(Make(Case(c.name), &path));
        TJsonValue probe;
        ASSERT_TRUE(FFprobe(path, {}, &probe));
        const TJsonValue *video = nullptr, *audio = nullptr;
        for (const TJsonValue& s : probe["streams"].items) {
            if (s["codec_type"].text == "video" && !video)
                video = &s;
            if (s["codec_type"].text == "audio" && !audio)
                audio = &s;
        }
        ASSERT_NE(video, nullptr);
        Movie movie = nullptr;
        ASSERT_EQ(UQTUtils::NewMovieExtended(TFSSpec(path.c_str()), 0, &movie), noErr);
        // A record whose request is left at its default: the call must answer 0 and leave the rate
        // and codec at zero, although the movie has a video track.
        MovieStreamSummary idle;
        idle.untouched = 77;
        EXPECT_EQ(UQTUtils::GetMovieStreamSummary(movie, idle), 0);
        EXPECT_EQ(idle.videoFrameRate, 0);
        EXPECT_EQ(idle.videoCodec, 0u);

        MovieStreamSummary summary;
        summary.request = 1;
        // The value 77 is a marker: finding it again after a full request shows that the call does
        // not write this field.
        summary.untouched = 77;
        // The status speaks for the sound search alone. For om_tc.mov it is -2009, yet the video
        // rate and codec checked below must still be filled in, so a caller cannot take an error
        // as an empty record.
        EXPECT_EQ(UQTUtils::GetMovieStreamSummary(movie, summary), c.status);
        EXPECT_EQ(summary.untouched, 77);
        const double fps = FFprobeRatio((*video)["avg_frame_rate"].text, '/');
        EXPECT_NEAR(summary.videoFrameRate, fps, fps * 0.001);
        EXPECT_EQ(summary.videoCodec, c.video);
        EXPECT_EQ(summary.audioCodec, c.audio);
        if (c.mpeg) {
            // The expected maximum comes from the side data that ffprobe attaches to the video
            // stream. It starts at -1 so that a missing entry and an entry of 0 both fall back to
            // the marker. The sequence header counts in units of 400 bit/s, so the marker stands
            // for 262143 * 400 = 104857200.
            long long maxRate = -1;
            for (const TJsonValue& side : (*video)["side_data_list"].items) {
                if (side.Has("max_bitrate"))
                    maxRate = side["max_bitrate"].Int();
            }
            // Without a rate given to ffmpeg the sequence header carries the "variable" marker, 0x3FFFF.
            EXPECT_EQ(summary.videoBitRate, maxRate > 0 ? maxRate : 0x3FFFF * 400);
            // The sound stream is read here without a null check, so a row with mpeg set must
            // describe a file that has sound.
            EXPECT_EQ(summary.audioBitRate, (*audio)["bit_rate"].Int());
        } else {
            EXPECT_EQ(summary.videoBitRate, 0);
            EXPECT_EQ(summary.audioBitRate, 0);
        }
        // The decoder's name by format and vendor: ffmpeg's own vendor code names none.
        char name[64] = {};
        CFStringGetCString(summary.videoCodecName.Get(), name, sizeof name, kCFStringEncodingUTF8);
        EXPECT_STREQ(name, c.videoName);
        EXPECT_EQ(summary.audioSampleRate, audio ? (*audio)["sample_rate"].Int() : 0);
        DisposeMovie(movie);
    }
}

// Content probes come before the extension table: an FLV file named ".avi" opens through the FLV importer
// on the calling thread, so a worker finishes while this thread runs no loop; the same bytes of an AVI
// would wait for the main thread. The movie is the importer's own reference movie.
TEST_F(OpenMovieTest, FLVNamedAviOpensOnTheCallingThread)
{
    std::string path;
    ASSERT_TRUE(Make(Case("om_flv.flv"), &path));
    // The promise is shared and the path is copied into the worker, because the thread is
    // detached. If the wait below times out, this function returns while the worker may still be
    // running, and references to locals would then dangle. A future from std::async would not do
    // either, since its destructor would block on the worker.
    auto opened = std::make_shared<std::promise<std::pair<OSErr, Movie>>>();
    std::future<std::pair<OSErr, Movie>> result = opened->get_future();
    std::thread([opened, path] {
        Movie movie = nullptr;
        const OSErr err = UQTUtils::NewMovieExtended(TFSSpec(path.c_str()), 0, &movie);
        opened->set_value({err, movie});
    }).detach();
    // The wait runs no event loop, so an opener that handed its work to the main thread would
    // never finish. The time limit turns that deadlock into a failure.
    ASSERT_EQ(result.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "waited for the main thread";
    const auto [err, movie] = result.get();
    ASSERT_EQ(err, noErr);
    ASSERT_NE(movie, nullptr);
    Movie direct = nullptr;
    // The same file goes straight through the importer. Equal track counts, durations and sample
    // counts then show that the opener took this way in and no other importer's.
    ASSERT_EQ(OpenWithFLVImporter(path, &direct), noErr);
    EXPECT_EQ(GetMovieTrackCount(movie), GetMovieTrackCount(direct));
    EXPECT_EQ(GetMovieDuration(movie), GetMovieDuration(direct));
    for (SInt32 i = 1; i <= GetMovieTrackCount(movie); ++i) {
        SCOPED_TRACE(i);
        Media a = GetTrackMedia(GetMovieIndTrack(movie, i)), b = GetTrackMedia(GetMovieIndTrack(direct, i));
        EXPECT_EQ(GetMediaSampleCount(a), GetMediaSampleCount(b));
        EXPECT_EQ(GetMediaDuration(a), GetMediaDuration(b));
    }
    DisposeMovie(direct);
    DisposeMovie(movie);
}

// Turns a file specification into text for the failure messages below. The buffer starts zeroed,
// so it is terminated from the outset.
std::string PathOf(const TFSSpec& file)
{
    char buffer[2048] = {};
    CFStringGetCString(file.CopyPath().Get(), buffer, sizeof buffer, kCFStringEncodingUTF8);
    return buffer;
}

// Every track names the file that was opened, also where the importer copied the samples into its cache
// (WMV, DV) rather than referencing it in place (AVI).
TEST_F(OpenMovieTest, SourceFileIsTheOpenedFileWhereverTheSamplesLie)
{
    for (const char* name : {"om_wmv2.wmv", "om_pal.dv", "om_mpeg4_mp3.avi"}) {
        SCOPED_TRACE(name);
        std::string path;
        ASSERT_TRUE(Make(Case(name), &path));
        const TFSSpec opened(path.c_str());
        Movie movie = nullptr;
        ASSERT_EQ(UQTUtils::NewMovieExtended(opened, 0x800, &movie), noErr);
        ASSERT_NE(movie, nullptr);
        ASSERT_EQ(GetMovieTrackCount(movie), 2);
        for (SInt32 i = 1; i <= GetMovieTrackCount(movie); ++i) {
            SCOPED_TRACE(i);
            TFSSpec source;
            EXPECT_EQ(UQTUtils::GetTrackSourceFile(GetMovieIndTrack(movie, i), source), noErr);
            EXPECT_TRUE(source == opened) << PathOf(source);
        }
        // The same question asked of the movie instead of a track: the source of whatever track
        // can be heard, then of whatever can be seen.
        for (const OSType characteristic : {FourCC("ears"), FourCC("eyes")}) {
            TFSSpec source;
            EXPECT_EQ(UQTUtils::GetMovieSourceFile(movie, characteristic, source), noErr);
            EXPECT_TRUE(source == opened) << PathOf(source);
        }
        // The samples are still found wherever they lie: a flat export and a saved reference movie read as
        // the source, picture packet by packet, sound as one run of bytes (DV's sound is cut differently).
        const std::string flat = Folder() + "/" + name + ".flat.mov", saved = Folder() + "/" + name + ".ref.mov";
        ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
        ASSERT_NE(exporter, nullptr);
        {
            // An FSRef can only be made for a file that exists, so an empty one is created first.
            // The alias made from it then serves as the data reference the exporter writes to.
            std::fclose(std::fopen(flat.c_str(), "wb"));
            FSRef ref;
            AliasHandle alias = nullptr;
            ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(flat.c_str()), &ref, nullptr), noErr);
            ASSERT_EQ(FSNewAliasMinimal(&ref, &alias), noErr);
            // The null track means the whole movie, and the range runs from 0 to its full
            // duration.
            EXPECT_EQ(MovieExportToDataRef(exporter, reinterpret_cast<Handle>(alias), FourCC("alis"), movie, nullptr, 0,
                                           GetMovieDuration(movie)),
                      noErr);
            DisposeHandle(reinterpret_cast<Handle>(alias));
        }
        CloseComponent(exporter);
        ASSERT_EQ(UQTUtils::SaveMovieWithDependencies(movie, TFSSpec(saved.c_str())), noErr);
        // Keeps the hashes of stream 0, which is the picture in these three fixtures. A line such
        // as "0, 0, 0, 1, 5000, ab12" is reduced to ", ab12". Times are dropped because containers
        // count them in different scales, and header lines fall out because they do not start with
        // "0,".
        const auto video = [](const std::vector<std::string>& lines) {
            std::vector<std::string> out;
            for (const std::string& line : lines)
                if (line.rfind("0,", 0) == 0)
                    out.push_back(line.substr(line.rfind(',')));
            return out;
        };
        // Hashes the first sound stream as one undecoded run of bytes, so cutting it into packets
        // of other sizes does not change the result. The follow options let ffmpeg read samples
        // that lie in another file, which the saved reference movie needs.
        const auto soundBytes = [](const std::string& file, bool follow) {
            return RunCapture(std::string("ffmpeg -v error ") +
                              (follow ? "-enable_drefs 1 -use_absolute_path 1 " : "") + "-i " + ShellQuote(file) +
                              " -map 0:a:0 -c copy -f hash -hash md5 - 2>/dev/null");
        };
        const std::vector<std::string> pictures = video(FrameMD5(path));
        ASSERT_FALSE(pictures.empty());
        EXPECT_EQ(video(FrameMD5(flat)), pictures);
        EXPECT_EQ(video(FrameMD5(saved, true)), pictures);
        const std::string sound = soundBytes(path, false);
        // A failed ffmpeg run prints no hash, and empty strings would compare equal below. The
        // prefix check, like the one for empty pictures above, keeps such a run from passing.
        ASSERT_EQ(sound.rfind("MD5=", 0), 0u) << sound;
        EXPECT_EQ(soundBytes(flat, false), sound);
        EXPECT_EQ(soundBytes(saved, true), sound);
        DisposeMovie(movie);
    }
}

TEST_F(OpenMovieTest, TimeCodeOfTheMovFixture)
{
    std::string path;
    ASSERT_TRUE(Make(kCases[1], &path));
    Movie movie = nullptr;
    ASSERT_EQ(UQTUtils::NewMovieExtended(TFSSpec(path.c_str()), 0, &movie), noErr);
    // The time code 01:00:00:00 counts 3600 * 30 = 108000 frames at the nominal rate. Each lasts
    // 1001/30000 s, so the reference is 108000 * 1001 / 30000 = 3603.6 s, not 3600.
    EXPECT_NEAR(UQTUtils::GetMovieTimeCodeReference(movie), 3603.6, 1e-9);
    DisposeMovie(movie);
}

// MPEG-2 video under 'mp4v' is opened with the preferred codec in its description, whatever the case of
// the name; under another name the refusal stands.
TEST_F(OpenMovieTest, MPEG2InMP4IsRepairedOnlyUnderItsName)
{
    std::string path;
    ASSERT_TRUE(Make(kCases[3], &path));
    const struct {
        const char* name;
        OSErr status;
    } kNames[] = {{"om_mpeg2_copy.mp4", noErr}, {"om_mpeg2_copy.MP4", noErr}, {"om_mpeg2_copy.mov", -2010}};
    const std::vector<std::string> hashes = FrameMD5(path);
    for (const auto& n : kNames) {
        SCOPED_TRACE(n.name);
        const std::string copy = Folder() + "/" + n.name;
        RunCapture("cp " + ShellQuote(path) + " " + ShellQuote(copy));
        // Starts as a non-null dummy so that the refused name can show that the opener itself sets
        // the movie to null on failure.
        Movie movie = reinterpret_cast<Movie>(1);
        ASSERT_EQ(UQTUtils::NewMovieExtended(TFSSpec(copy.c_str()), 0, &movie), n.status);
        if (n.status != noErr) {
            EXPECT_EQ(movie, nullptr);
            continue;
        }
        Track track = GetMovieIndTrackType(movie, 1, FourCC("vide"), 1);
        ASSERT_NE(track, nullptr);
        // The returned handle belongs to the caller, which is why it is disposed of after the
        // codec has been compared.
        SampleDescriptionHandle d = UQTUtils::GetIndMediaSampleDescription(GetTrackMedia(track), 1);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(reinterpret_cast<ImageDescription*>(*d)->cType, UQTUtils::GetPreferredMPEG2CodecType());
        DisposeHandle(reinterpret_cast<Handle>(d));
        // The file has a video stream alone, so the number of packet hashes equals the number of
        // samples the track must hold.
        EXPECT_EQ(GetMediaSampleCount(GetTrackMedia(track)), SInt32(hashes.size()));
        DisposeMovie(movie);
    }
}

// A fragmented MPEG-4 Visual file is refused as a movie file; its movie atom keeps 'mp4v' (object type
// 0x20 is no MPEG-1 or MPEG-2 video) and the opener answers what the toolbox makes of that atom.
TEST_F(OpenMovieTest, FragmentedMPEG4VisualKeepsItsFormat)
{
    const std::string path = Folder() + "/om_fragmented.mp4";
    ASSERT_TRUE(MakeFixture(path, "-f lavfi -i testsrc=duration=2:size=320x240:rate=25 -c:v mpeg4 "
                                  "-movflags frag_keyframe+empty_moov"));
    const std::vector<TFileSampleDescription> entries = FileSampleDescriptions(path);
    ASSERT_EQ(entries.size(), 1u);
    // A sample description entry starts with a four-byte size followed by its four-byte format, so
    // at least 8 bytes are needed before the comparison at offset 4.
    ASSERT_GE(entries[0].bytes.size(), 8u);
    ASSERT_EQ(memcmp(&entries[0].bytes[4], "mp4v", 4), 0);

    const TFSSpec file(path.c_str());
    FSRef ref;
    ASSERT_TRUE(file.GetFSRef(&ref));
    // The alias serves both opens below, first as the file to open and then as the place where the
    // atom's samples lie, so it is disposed of only after the second.
    AliasHandle alias = nullptr;
    ASSERT_EQ(FSNewAliasMinimal(&ref, &alias), noErr);
    Movie direct = nullptr;
    short id = 0;
    EXPECT_EQ(NewMovieFromDataRef(&direct, 0, &id, reinterpret_cast<Handle>(alias), FourCC("alis")), -2010);
    EXPECT_EQ(direct, nullptr);
    // The second open, as the opener makes it from the unchanged atom.
    SInt32 length = 0;
    // The atom comes back in a malloc buffer that the caller frees. The toolbox call below takes a
    // handle, so the bytes are copied into one first.
    UInt8* atom = UQTUtils::ReadMovieAtom(file, length);
    ASSERT_NE(atom, nullptr);
    ASSERT_GT(length, 0);
    Handle bytes = NewHandle(length);
    memcpy(*bytes, atom, size_t(length));
    free(atom);
    Movie fromAtom = nullptr;
    Boolean changed = false;
    const OSErr second =
        NewMovieForDataRefFromHandle(&fromAtom, bytes, 0, &changed, reinterpret_cast<Handle>(alias), FourCC("alis"));
    DisposeHandle(bytes);
    DisposeHandle(reinterpret_cast<Handle>(alias));

    Movie movie = reinterpret_cast<Movie>(1);
    // The expected status is whatever the toolbox gave for the same atom just above. A refusal is
    // therefore a valid outcome, and the test then ends once the movie is seen to be null.
    ASSERT_EQ(UQTUtils::NewMovieExtended(file, 0, &movie), second);
    if (second != noErr) {
        EXPECT_EQ(movie, nullptr);
        return;
    }
    ASSERT_NE(movie, nullptr);
    ASSERT_NE(fromAtom, nullptr);
    Track track = GetMovieIndTrackType(movie, 1, FourCC("vide"), 1);
    ASSERT_NE(track, nullptr);
    SampleDescriptionHandle d = UQTUtils::GetIndMediaSampleDescription(GetTrackMedia(track), 1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(reinterpret_cast<ImageDescription*>(*d)->cType, FourCC("mp4v"));
    EXPECT_EQ(UQTUtils::GetMPEG4VideoObjectType(reinterpret_cast<ImageDescription*>(*d)), 0x20);
    DisposeHandle(reinterpret_cast<Handle>(d));
    Track other = GetMovieIndTrackType(fromAtom, 1, FourCC("vide"), 1);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(GetMediaSampleCount(GetTrackMedia(track)), GetMediaSampleCount(GetTrackMedia(other)));
    EXPECT_EQ(GetMovieDuration(movie), GetMovieDuration(fromAtom));
    DisposeMovie(fromAtom);
    DisposeMovie(movie);
}

// The geometry comes from the movie atom alone: ffprobe's size and 1 / SAR, and -208 without a movie atom.
TEST_F(OpenMovieTest, FileVideoGeometryWithoutOpening)
{
    const struct {
        // A reference into the shared table, so a fixture's command line is written in one place
        // only.
        const OpenCase& fixture;
        OSStatus status;
        // For 720x576 shown at 16:9 a pixel is (16/9) / (720/576) = 64/45 as wide as it is high,
        // and the inverse is 45/64 = 0.703125. That value is exact in binary, so the test can
        // compare it with plain equality.
        double pixelAspect;
    } kGeometry[] = {{kCases[0], noErr, 45.0 / 64},  {kCases[1], noErr, 1.0},
                     {kCases[2], -208, 1.0},         {Case("om_two_audio.mov"), noErr, 1.0},
                     {Case("om_pal.dv"), -208, 1.0}, {Case("om_24bit.wav"), -208, 1.0}};
    for (const auto& g : kGeometry) {
        SCOPED_TRACE(g.fixture.name);
        std::string path;
        ASSERT_TRUE(Make(g.fixture, &path));
        TJsonValue probe;
        ASSERT_TRUE(FFprobe(Folder() + "/" + g.fixture.name, {}, &probe));
        // Values no result can have, so the checks below show that the outputs are written on the
        // error path as well: size 0 by 0 and a pixel aspect of 1. The PAL DV row thus expects 1.0
        // although its picture is 16:9.
        int width = -1, height = -1;
        double aspect = -1;
        ASSERT_EQ(UQTUtils::GetMovieFileVideoGeometry(TFSSpec(path.c_str()), width, height, aspect), g.status);
        EXPECT_EQ(aspect, g.pixelAspect);
        if (g.status != noErr) {
            EXPECT_EQ(width, 0);
            EXPECT_EQ(height, 0);
            continue;
        }
        for (const TJsonValue& s : probe["streams"].items) {
            if (s["codec_type"].text != "video")
                continue;
            EXPECT_EQ(width, s["width"].Int());
            EXPECT_EQ(height, s["height"].Int());
            const std::string sar = s["sample_aspect_ratio"].text;
            // A ratio that is absent, "0:1" or "1:1" has nothing to invert, and the expected 1.0
            // was already checked above. Otherwise "64:45" is split at the colon and gives 45 /
            // 64.
            if (!sar.empty() && sar != "0:1" && sar != "1:1") {
                const double n = std::stod(sar.substr(0, sar.find(':'))), d = std::stod(sar.substr(sar.find(':') + 1));
                EXPECT_NEAR(aspect, d / n, 1e-9);
            }
        }
    }
}

// ffmpeg's NTSC DV frames behind a movie built with the toolbox calls: the frame's own aspect flag sets
// the pixel aspect of the record, and DV is interlaced.
TEST_F(OpenMovieTest, DVFramesSetThePixelAspect)
{
    // This local table hides the file-wide kCases inside the test.
    const struct {
        const char* name;
        const char* aspect;
        // The record's value is the frame's width over height divided by the picture's aspect: 1.5
        // * 9 / 16 = 0.84375 for wide pixels and 1.5 * 3 / 4 = 1.125 for narrow ones.
        double pixelAspect;
    } kCases[] = {{"om_ntsc_169.dv", "16:9", 720.0 / 480 * 9 / 16}, {"om_ntsc_43.dv", "4:3", 720.0 / 480 * 3 / 4}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = Folder() + "/" + c.name;
        ASSERT_TRUE(MakeFixture(path, std::string("-f lavfi -i testsrc=duration=0.2:size=720x480:rate=30000/1001 "
                                                  "-target ntsc-dv -an -aspect ") +
                                          c.aspect));
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // An NTSC DV frame always takes 120000 bytes, so the file size gives the frame count:
        // 720000 bytes are 6 frames. The same constant gives the sample offsets below.
        const int frames = int(st.st_size / 120000);
        ASSERT_GT(frames, 0);
        FSRef ref;
        ASSERT_TRUE(TFSSpec(path.c_str()).GetFSRef(&ref));
        AliasHandle alias = nullptr;
        ASSERT_EQ(FSNewAliasMinimal(&ref, &alias), noErr);
        Movie movie = NewMovie(0);
        // Track dimensions are 16.16 fixed-point numbers, hence the shift.
        Track track = NewMovieTrack(movie, 720 << 16, 480 << 16, 0);
        // At a time scale of 30000 the 1001 units given to each sample below make exactly the NTSC
        // frame rate. The media keeps its own copy of the data reference, so the alias can be
        // released right after this call.
        Media media = NewTrackMedia(track, FourCC("vide"), 30000, reinterpret_cast<Handle>(alias), FourCC("alis"));
        DisposeHandle(reinterpret_cast<Handle>(alias));
        ASSERT_NE(media, nullptr);
        ImageDescriptionHandle d = UQTUtils::CreateImageDescription(FourCC("dvc "), 720, 480, 0, 0, 0, 0);
        for (int i = 0; i < frames; ++i) {
            // Adds one sample per frame by reference: frame i starts at i * 120000, and no bytes
            // are copied into the movie. The flags of 0 mark it as a key frame, which holds for DV
            // because its frames do not depend on each other.
            ASSERT_EQ(AddMediaSampleReference(media, i * 120000, 120000, 1001,
                                              reinterpret_cast<SampleDescriptionHandle>(d), 1, 0, nullptr),
                      noErr);
        }
        DisposeHandle(reinterpret_cast<Handle>(d));
        // Samples in a media are not played until an edit puts them on the track. This places the
        // whole media at time 0 with a rate of 0x10000, which is 1.0 in fixed point.
        ASSERT_EQ(InsertMediaIntoTrack(track, 0, 0, GetMediaDuration(media), 0x10000), noErr);
        BasicMovieInfo info;
        ASSERT_EQ(UQTUtils::GetBasicMovieInfo(movie, info, true), noErr);
        EXPECT_EQ(info.videoCodec, FourCC("dvc "));
        EXPECT_EQ(info.width, 720);
        EXPECT_EQ(info.height, 480);
        EXPECT_NEAR(double(info.pixelAspect), c.pixelAspect, 1e-12);
        EXPECT_EQ(info.interlaced, 1);
        EXPECT_NEAR(double(info.frameRate), 30000.0 / 1001, 1e-3);
        DisposeMovie(movie);
    }
}

// An artwork-cache file around a PNG: 284-byte header with 'itch' and 'artw', an 'item' whose image starts
// 208 bytes in.
std::vector<uint8_t> ArtworkFile(const std::vector<uint8_t>& png)
{
    // The filler is 0x5A rather than zero, so the fields not set below hold visible rubbish. The
    // size leaves at least 16 bytes of it behind the image, which a reader must not take for
    // picture data.
    std::vector<uint8_t> b(std::max<size_t>(4096, 284 + 208 + png.size() + 16), 0x5A);
    StoreBE32(b.data(), 284);
    memcpy(&b[4], "itch", 4);
    memcpy(&b[24], "artw", 4);
    // The item's size covers its 208 leading bytes and the image but not the filler behind it. For
    // a PNG of 1000 bytes it is 1208, and the image occupies bytes 492 to 1491 of the file.
    StoreBE32(b.data() + 284, uint32_t(208 + png.size()));
    memcpy(&b[284 + 4], "item", 4);
    // The image offset counts from the start of the item, not of the file. This and the sizes
    // above are stored big-endian.
    StoreBE32(b.data() + 284 + 8, 208);
    memcpy(&b[284 + 208], png.data(), png.size());
    return b;
}

// The artwork cache is told by its name and content: one picture of 6000 ticks of 90 kHz.
TEST_F(OpenMovieTest, ArtworkCacheFileOpensAsOnePicture)
{
    const std::string png = Folder() + "/om_cover.png";
    ASSERT_TRUE(MakeFixture(png, "-f lavfi -i testsrc=size=48x24 -frames:v 1"));
    std::ifstream in(png, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(bytes.size(), 100u);
    const std::vector<uint8_t> itc = ArtworkFile(bytes);
    for (const char* name : {"om_cover.itc", "om_cover.ITC"}) {
        SCOPED_TRACE(name);
        const std::string path = Folder() + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the opener reads the file.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(itc.data()), std::streamsize(itc.size()));
        Movie movie = nullptr;
        ASSERT_EQ(UQTUtils::NewMovieExtended(TFSSpec(path.c_str()), 0, &movie), noErr);
        ASSERT_NE(movie, nullptr);
        EXPECT_EQ(GetMovieTimeScale(movie), 600);
        // 6000 ticks at 90 kHz are 1/15 s, which is 40 units at the movie's time scale of 600.
        EXPECT_EQ(GetMovieDuration(movie), 40);
        int w = 0, h = 0;
        UQTUtils::GetMovieNormalSize(movie, w, h);
        EXPECT_EQ(w, 48);
        EXPECT_EQ(h, 24);
        DisposeMovie(movie);
    }
    // The same bytes under another name are no movie the toolbox knows.
    const std::string other = Folder() + "/om_cover.bin";
    std::ofstream(other, std::ios::binary)
        .write(reinterpret_cast<const char*>(itc.data()), std::streamsize(itc.size()));
    Movie movie = reinterpret_cast<Movie>(1);
    EXPECT_NE(UQTUtils::NewMovieExtended(TFSSpec(other.c_str()), 0, &movie), noErr);
    EXPECT_EQ(movie, nullptr);
}

// A path longer than the 1023 bytes the probes take still opens through the toolbox.
TEST_F(OpenMovieTest, LongPathOpens)
{
    std::string path;
    ASSERT_TRUE(Make(kCases[0], &path));
    // Common file systems limit a single name to 255 bytes, so the length has to come from nested
    // folders, each with a name of 200 characters.
    std::string folder = Folder();
    while (folder.size() < 1050)
        folder += "/" + std::string(200, 'd');
    ASSERT_EQ(std::system(("mkdir -p " + ShellQuote(folder)).c_str()), 0);
    std::string longPath = folder + "/";
    longPath += std::string(1100 - longPath.size() - 4, 'm') + ".mp4";
    ASSERT_EQ(longPath.size(), 1100u);
    RunCapture("cp " + ShellQuote(path) + " " + ShellQuote(longPath));
    Movie movie = nullptr;
    EXPECT_EQ(UQTUtils::NewMovieExtended(TFSSpec(longPath.c_str()), 0, &movie), noErr);
    EXPECT_NE(movie, nullptr);
    if (movie)
        DisposeMovie(movie);
    RunCapture("rm -rf " + ShellQuote(Folder() + "/" + std::string(200, 'd')));
}

// A plain TEST rather than one on the fixture class: it needs no made file and so also runs where
// ffmpeg is missing. A leftover of that name is removed first, and the dummy pointer shows that
// the opener clears the movie.
TEST(OpenMovieEdgeTest, MissingFileGivesMinus43AndNoMovie)
{
    Movie movie = reinterpret_cast<Movie>(1);
    const std::string path = FixtureFolder() + "/om_no_such_file.mp4";
    std::remove(path.c_str());
    EXPECT_EQ(UQTUtils::NewMovieExtended(TFSSpec(path.c_str()), 0, &movie), -43);
    EXPECT_EQ(movie, nullptr);
}

// Descriptions by index: 0 and one past the count are none.
TEST(MovieInspectionTest, SampleDescriptionIndexesOutOfRangeAreNull)
{
    Movie movie = NewMovie(0);
    ASSERT_NE(movie, nullptr);
    // A sound track has no size, and 0x100 is full volume in 8.8 fixed point. The media gets no
    // samples and so no descriptions, which makes index 1 already one past the end.
    Track track = NewMovieTrack(movie, 0, 0, 0x100);
    Media media = NewTrackMedia(track, FourCC("soun"), 44100, nullptr, 0);
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(UQTUtils::GetIndMediaSampleDescription(media, 0), nullptr);
    EXPECT_EQ(UQTUtils::GetIndMediaSampleDescription(media, 1), nullptr);
    // A new track starts out enabled, so it is found at once. After being disabled it must be
    // passed over, and with no other sound track the answer is null.
    EXPECT_EQ(UQTUtils::GetFirstEnabledSoundTrack(movie), track);
    SetTrackEnabled(track, false);
    EXPECT_EQ(UQTUtils::GetFirstEnabledSoundTrack(movie), nullptr);
    DisposeMovie(movie);
}

TEST(MovieInspectionTest, NullArgumentsAreRefused)
{
    TFSSpec file;
    EXPECT_EQ(UQTUtils::GetTrackSourceFile(nullptr, file), -50);
    EXPECT_EQ(UQTUtils::GetMovieSourceFile(nullptr, FourCC("ears"), file), -50);
    EXPECT_FALSE(UQTUtils::MovieHasRotation(nullptr));
    MovieStreamSummary summary;
    // The request is not set here, yet the answer is an error and not the 0 an idle record gets
    // for a real movie, so the null movie is refused even when nothing is asked for. The status is
    // the four characters 'nilP' read as a number.
    EXPECT_EQ(UQTUtils::GetMovieStreamSummary(nullptr, summary), OSStatus(FourCC("nilP")));
}

}   // namespace
