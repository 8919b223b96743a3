// The movie opening and inspection methods of the utility interface called by the test parent in a real
// Kinoport child over the link, on ffmpeg-made files whose facts ffprobe gives.

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostUQTUtils64Chapters.h"
#include "rpc/host/CHostUQTUtils64Inspection.h"
#include "rpc/host/CKinoportParent.h"
#include "rpc/host/tests/EndToEndSupport.h"

#include "qtutils/chapters/CMovieFileFinisher.h"

#include "qtutils64/forms/UQTUtils64Forms.h"

#include "rpc/MxElement.h"
#include "rpc/MxFSSpecMarshal.h"
#include "rpc/MxMethod.h"

#include "foundation/LException.h"

#include <CoreFoundation/CFString.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string Utf8(const TCFString& s)
{
    char text[512] = {};
    if (!s.Get() || !CFStringGetCString(s.Get(), text, sizeof text, kCFStringEncodingUTF8))
        return "<none>";
    return text;
}

// The value is copied out because the record's offsets need not suit the type's alignment: the
// doubles lie at 36 and 44, which are not multiples of 8. The caller must keep offset plus the
// size of T inside the record.
template <class T> T At(const CHostBasicMovieInfo& info, size_t offset)
{
    T value;
    memcpy(&value, info.bytes + offset, sizeof value);   // host order, as the child lays it out
    return value;
}

// The table below fills these fields by position, so a new field belongs at the end with a
// default. Inserted earlier, it would silently shift the flags of the rows that set them.
struct Fixture {
    // Also the key that Named looks up, so it has to be unique in the table; of two equal names
    // only the first row would be found.
    const char* made;
    const char* args;   // ffmpeg's arguments, or the fixture mkvmerge remuxes into this one
    // Name of the copy the child opens. It may differ from the made name in extension or case: the
    // FLV file is opened as .avi and the WMV file as .WMV, so opening cannot rest on the extension
    // matching the content.
    const char* openedAs;
    uint32_t audioLanguage;   // of the first audio entry, 0 for none checked
    bool remux = false;
    bool muxed = false;           // one MPEG track holds every stream
    bool rateOfPackets = false;   // the frame rate is the packets over the stream's duration (a repeated frame)
    // This is ffprobe's stream index over all streams, not a count of sound tracks: in
    // e2e_two_audio.mov video is 0 and the sounds are 1 and 2, so 2 is the second sound. The
    // default of -1 matches no stream.
    int disabledStream = -1;      // ffmpeg marks a second sound track of a movie file an alternate
};

// Other tests pick rows by their made name, and the remux row names its source the same way, so
// renaming a row means changing those places too. The audio language of the first row is not the
// code for 'deu' that the language test expects, although the file is tagged deu; the two values
// must not be merged.
const Fixture kFixtures[] = {
    {"e2e_h264_stereo.mp4",
     "-f lavfi -i testsrc=duration=2:size=720x576:rate=25 -f lavfi -i sine=duration=2 -ac 2 -c:v libx264 -bf 2 "
     "-aspect 16:9 -c:a aac -metadata:s:a:0 language=deu",
     "e2e_h264_aac.mp4", 0x20676572},
    {"e2e_tc.mov", "-f lavfi -i testsrc=duration=2:size=320x240:rate=30000/1001 -c:v mpeg4 -timecode 01:00:00:00",
     "e2e_tc.mov", 0},
    {"e2e_flv_stereo.flv",
     "-f lavfi -i testsrc=duration=2:size=320x240:rate=25 -f lavfi -i sine=duration=2 -ac 2 -c:v flv1 "
     "-c:a libmp3lame -ar 44100",
     "e2e_flv_named.avi", 0},
    {"e2e_tc_remux.mkv", "e2e_tc.mov", "e2e_tc_remux.mkv", 0, true},
    {"e2e_mpeg4_mp3.avi",
     "-f lavfi -i testsrc=duration=2:size=320x240:rate=25 -f lavfi -i sine=duration=2 -c:v mpeg4 "
     "-c:a libmp3lame -ar 44100",
     "e2e_mpeg4_mp3.avi", 0x20656E67, false, false, true},
    {"e2e_wmv2.wmv",
     "-f lavfi -i testsrc=duration=2:size=320x240:rate=25 -f lavfi -i sine=duration=2 -c:v wmv2 -c:a wmav2",
     "e2e_wmv2.WMV", 0x20656E67},
    {"e2e_pal.dv",
     "-f lavfi -i testsrc=duration=2:size=720x576:rate=25 -f lavfi -i sine=duration=2:sample_rate=48000 "
     "-target pal-dv -aspect 16:9",
     "e2e_pal.dv", 0x20656E67},
    {"e2e_program.mpg",
     "-f lavfi -i testsrc=duration=2:size=320x240:rate=25 -f lavfi -i sine=duration=2 -c:v mpeg2video -c:a mp2 "
     "-f vob",
     "e2e_program.mpg", 0x20656E67, false, true},
    {"e2e_24bit.wav", "-f lavfi -i sine=duration=2:sample_rate=48000 -c:a pcm_s24le", "e2e_24bit.wav", 0x20656E67},
    {"e2e_two_audio.mov",
     "-f lavfi -i testsrc=duration=2:size=320x240:rate=25 -f lavfi -i sine=duration=2 -f lavfi "
     "-i sine=duration=2:frequency=880:sample_rate=22050 -map 0 -map 1 -map 2 -c:v mpeg4 -c:a pcm_s16be "
     "-ac:a:0 2 -metadata:s:a:1 language=fra",
     "e2e_two_audio.mov", 0, false, false, false, 2},
    {"e2e_mpeg2.mp4", "-f lavfi -i testsrc=duration=2:size=320x240:rate=25 -c:v mpeg2video", "e2e_mpeg2.mp4", 0},
};

const Fixture& Named(const char* made)
{
    for (const Fixture& f : kFixtures) {
        if (std::string(f.made) == made)
            return f;
    }
    // A misspelt name is an error in the test itself, so it throws instead of letting a check run
    // on some other row.
    throw std::logic_error(made);
}

// The fixture in the shared folder: made by ffmpeg, or remuxed by mkvmerge.
bool MakeOne(const Fixture& f, std::string* made)
{
    *made = FixtureFolder() + "/" + f.made;
    // For a remux row args is no ffmpeg command line but the made name of another row, which is
    // made first by recursion. e2e_tc_remux.mkv leads to e2e_tc.mov, which is not a remux, and the
    // recursion ends there; a row naming itself would never end.
    if (!f.remux)
        return MakeFixture(*made, f.args);
    std::string source;
    return MakeOne(Named(f.args), &source) && MakeRemuxFixture(*made, source);
}

using InspectionChild = TClientsChild<CHostQT64, CHostUQTUtils64Inspection, CHostUQTUtils64Chapters>;

class InspectionEndToEnd : public ::testing::Test {
protected:
    // A skip or a fatal failure here keeps the test body from running, so the bodies can rely on
    // both programs and on a folder that exists.
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg is not installed";
        ASSERT_FALSE(mFolder.path.empty());
    }
    // The private folder as configuration home keeps the user's own settings out of the results.
    // LANGUAGE and LC_ALL disagree about the first language on purpose:
    // LanguagesOfTheChildsEnvironment expects the default code to follow LC_ALL and the list to
    // follow LANGUAGE.
    std::vector<std::pair<std::string, std::string>> Settings() const
    {
        return {{"XDG_CONFIG_HOME", mFolder.path}, {"LANGUAGE", "fr:de:fr_CA"}, {"LC_ALL", "de_DE.UTF-8"}};
    }
    // GoogleTest builds a new fixture object for each test, so each test gets its own folder
    // object and copies made by one test are not shared through this member.
    CPrivateFolder mFolder{"inspection-remote"};
};

// Opens the fixture in the child and checks what the inspection methods give against ffprobe, then
// disposes of the movie through the raw interface.
void OpenAndCheck(InspectionChild& child, const Fixture& f, const std::string& folder)
{
    CHostQT64& raw = child.Get<CHostQT64>();
    CHostUQTUtils64Inspection& inspection = child.Get<CHostUQTUtils64Inspection>();
    SCOPED_TRACE(f.openedAs);
    std::string made;
    ASSERT_TRUE(MakeOne(f, &made));
    // The child opens a private copy while ffprobe reads the shared original, so the name under
    // test does not influence the expected values.
    const std::string path = folder + "/" + f.openedAs;
    RunCapture("cp " + ShellQuote(made) + " " + ShellQuote(path));
    TJsonValue probe;
    ASSERT_TRUE(FFprobe(made, {}, &probe));
    // These pointers lead into probe, which must stay alive and unchanged until the last check
    // that uses them. Only the first video stream counts, but all audio streams are kept in file
    // order, the order in which the record's entries are compared.
    const TJsonValue* video = nullptr;
    std::vector<const TJsonValue*> audio;
    long long videoPackets = 0;
    for (const TJsonValue& s : probe["streams"].items) {
        if (s["codec_type"].text == "video" && !video)
            video = &s;
        if (s["codec_type"].text == "audio")
            audio.push_back(&s);
    }
    for (const TJsonValue& p : probe["packets"].items)
        videoPackets += p["codec_type"].text == "video" ? 1 : 0;
    const TFSSpec spec(path.c_str());

    uint64_t movie = 0x5151;   // whatever the request carries is not read
    ASSERT_EQ(inspection.NewMovieExtended(spec, 0x800, movie), 0);
    ASSERT_NE(movie, 0u);
    // A reference equal to the value sent would mean that the output was never written.
    ASSERT_NE(movie, 0x5151u);

    CHostBasicMovieInfo info;
    // The fill makes bytes that the call leaves alone visible: the loop over the unused entries
    // below would find 0xAB where it wants 0.
    memset(info.bytes, 0xAB, sizeof info.bytes);
    ASSERT_EQ(inspection.GetBasicMovieInfo(movie, info, video != nullptr), 0);
    const double duration = std::stod(probe["format"]["duration"].text);
    EXPECT_NEAR(At<double>(info, 0), duration, 0.1);
    EXPECT_EQ(At<uint32_t>(info, 20), FourCC("qt  "));
    // Neither start value is a valid size, so the zeros expected of a file without video must
    // really have been written.
    int width = -1, height = -1;
    inspection.GetMovieNormalSize(movie, width, height);
    double pixelAspect = 1.0;
    if (video) {
        const TJsonValue& v = *video;
        EXPECT_EQ(At<int32_t>(info, 28), v["width"].Int());
        EXPECT_EQ(At<int32_t>(info, 32), v["height"].Int());
        // The record holds the inverse of ffprobe's ratio. 720x576 shown at 16:9 has a sample
        // aspect of 64:45, so 45/64 = 0.703125 is expected; a ratio that is not positive counts as
        // square pixels.
        const double sar = FFprobeRatio(v["sample_aspect_ratio"].text, ':');
        pixelAspect = sar > 0 ? 1 / sar : 1.0;
        EXPECT_NEAR(At<double>(info, 36), pixelAspect, 1e-6);
        double fps = FFprobeRatio(v["avg_frame_rate"].text, '/');
        // For such a row 50 video packets in a stream of 2 seconds give 25, whatever average
        // ffprobe states.
        if (f.rateOfPackets)
            fps = videoPackets / std::stod(v["duration"].text);
        EXPECT_NEAR(At<double>(info, 44), fps, fps * 0.015);
        EXPECT_EQ(height, v["height"].Int());
        // The rate comes back as 16.16 fixed point: 25 frames per second is 25 * 65536 = 1638400.
        // The 1.5 percent tolerance allows 0.375 either way at that rate.
        EXPECT_NEAR(inspection.GetMovieFrameRate(movie) / 65536.0, fps, fps * 0.015);
    } else {
        EXPECT_EQ(At<uint32_t>(info, 24), 0u);
        EXPECT_EQ(width, 0);
        EXPECT_EQ(height, 0);
    }
    // The count has to be right before the entries are read, hence ASSERT.
    ASSERT_EQ(At<int32_t>(info, 60), int32_t(audio.size()));
    for (size_t i = 0; i < audio.size(); ++i) {
        SCOPED_TRACE(i);
        // Entries are 28 bytes long and start at 68, so the second one starts at 96, with its
        // sample rate at 104 and its channels at 108. Up to byte 292 there is room for (292 - 68)
        // / 28 = 8 entries.
        const size_t entry = 68 + 28 * i;
        EXPECT_EQ(At<int32_t>(info, entry + 8), (*audio[i])["sample_rate"].Int());
        EXPECT_EQ(At<int32_t>(info, entry + 12), (*audio[i])["channels"].Int());
        if (i == 0 && f.audioLanguage) {
            EXPECT_EQ(At<uint32_t>(info, entry + 20), f.audioLanguage);
        }
    }
    // With one audio stream the check starts at 96, with two at 124.
    for (size_t unused = 68 + 28 * audio.size(); unused < 292; ++unused)
        ASSERT_EQ(info.bytes[unused], 0) << unused;

    long long bytes = 0;
    // The disabled stream is left out of the data rate, although it still counts among the audio
    // entries checked above. 250000 bytes over 2 seconds would make 1000000 bits per second.
    for (const TJsonValue& p : probe["packets"].items)
        bytes += p["stream_index"].Int() == f.disabledStream ? 0 : p["size"].Int(0);
    const double seconds = At<double>(info, 0);
    EXPECT_NEAR(inspection.GetMovieDataRate(movie), bytes * 8 / seconds, bytes * 8 / seconds * 0.03);
    EXPECT_FALSE(inspection.MovieHasRotation(movie));

    if (video) {
        int w = -1, h = -1;
        const double ratio = inspection.GetDefaultDimensions(info, 0, 0, 0, w, h);
        // Dividing by the pixel aspect turns the stored shape into the displayed one: 720 / 576 =
        // 1.25, and 1.25 / 0.703125 = 1.7778, which is 16:9.
        const double display = double(At<int32_t>(info, 28)) / At<int32_t>(info, 32) / pixelAspect;
        EXPECT_NEAR(ratio, display, 1e-9);
        EXPECT_EQ(w, At<int32_t>(info, 28) & ~1);
        // Both sides are rounded down to even numbers, the height after rounding to the nearest
        // integer: 720 / 1.7778 gives 405, and clearing the lowest bit leaves 404.
        EXPECT_EQ(h, int(std::lround(w / display)) & ~1);
    }

    const uint64_t track = inspection.GetFirstEnabledSoundTrack(movie);
    // In the muxed file the sound shares the one MPEG track with the picture, so there is audio
    // but no sound track to return.
    EXPECT_EQ(track != 0, !audio.empty() && !f.muxed);
    // The opened file, also where the importer copied the sound into its cache (WMV, DV).
    if (track) {
        TFSSpec source;
        EXPECT_EQ(inspection.GetTrackSourceFile(track, source), 0);
        EXPECT_TRUE(source == spec) << Utf8(source.CopyPath());
    }
    // The condition asks for audio and not for a sound track, so the muxed file is checked here as
    // well.
    if (!audio.empty()) {
        TFSSpec other;
        EXPECT_EQ(inspection.GetMovieSourceFile(movie, int(FourCC("ears")), other), 0);
        EXPECT_TRUE(other == spec) << Utf8(other.CopyPath());
    }
    // The time code 01:00:00:00 counts 3600 * 30 = 108000 frames, and each lasts 1001/30000
    // second, which makes 3603.6 seconds and not 3600.
    if (std::string(f.openedAs) == "e2e_tc.mov") {
        EXPECT_NEAR(inspection.GetMovieTimeCodeReference(movie), 3603.6, 1e-9);
    }

    if (video) {
        uint32_t mode = 0;
        EXPECT_EQ(inspection.SetMovieCleanApertureMode(movie, mode), 0);
        // The mode is passed by reference, so this call starts from whatever the first one left in
        // it; only the value after the second call is checked.
        EXPECT_EQ(inspection.SetMovieCleanApertureMode(movie, mode), 0);
        EXPECT_EQ(mode, FourCC("clea"));
    }

    // Once no visual track is enabled, a fill that needs video is refused; a muxed MPEG track is audible
    // and stays.
    inspection.DisableNonAudioTracks(movie);
    // This stays at the end because disabling tracks changes the movie and the call refills info,
    // while the checks above need the enabled tracks and the first record. The WAV file gets -208
    // too, as it never had video.
    EXPECT_EQ(inspection.GetBasicMovieInfo(movie, info, true), f.muxed ? 0 : -208);
    EXPECT_EQ(Outcome([&] { raw.DisposeMovie(movie); }), "0");
}

// Only this test walks the whole table and so reaches the remux row, which is why it alone needs
// mkvmerge. One child serves all the fixtures in turn.
TEST_F(InspectionEndToEnd, FixturesOpenAndAgreeWithFFprobe)
{
    if (!HaveProgram("mkvmerge"))
        GTEST_SKIP() << "mkvmerge is not installed";
    InspectionChild child(KINOPORT_PROGRAM, Settings());
    ASSERT_TRUE(child.Linked()) << "Kinoport did not link";
    for (const Fixture& f : kFixtures)
        OpenAndCheck(child, f, mFolder.path);
}

// The main-thread formats on a link whose requests the child serves on its main thread: the opener's job
// runs there at once instead of waiting for it.
TEST_F(InspectionEndToEnd, MainThreadFormatsOnAMainThreadLink)
{
    InspectionChild child(KINOPORT_PROGRAM, Settings(), true);
    ASSERT_TRUE(child.Linked()) << "Kinoport did not link";
    OpenAndCheck(child, Named("e2e_mpeg4_mp3.avi"), mFolder.path);
    OpenAndCheck(child, Named("e2e_wmv2.wmv"), mFolder.path);
    OpenAndCheck(child, Named("e2e_h264_stereo.mp4"), mFolder.path);
}

TEST_F(InspectionEndToEnd, RefusalsAndReferencesNeverHandedOut)
{
    InspectionChild child(KINOPORT_PROGRAM, Settings());
    ASSERT_TRUE(child.Linked()) << "Kinoport did not link";
    CHostUQTUtils64Inspection& inspection = child.Get<CHostUQTUtils64Inspection>();
    uint64_t movie = 0x4242;
    EXPECT_EQ(inspection.NewMovieExtended(TFSSpec((mFolder.path + "/missing.mp4").c_str()), 0, movie), -43);
    // A failed open must overwrite the caller's value with 0, so that no stale reference remains.
    EXPECT_EQ(movie, 0u);

    // A record one byte short is malformed before the library runs.
    MxStub<int32_t(CHostQT64Ref, TRecordBytes<FourCC("qBMI"), 291>&, bool)> shortInfo{
        kMxStatic, "UQTUtils64::GetBasicMovieInfo", {"QT64OSStatus", "QT64Movie", "BasicMovieInfo &", "bool"}};
    // This stub is built by hand and not by the client class, so it has to be bound to the child's
    // module before it is called.
    shortInfo.SetModule(child.parent.GetChildModule());
    TRecordBytes<FourCC("qBMI"), 291> shortRecord;
    // A zero movie with a record of full length gives -50 further down. The different error here
    // shows that the length was refused before the movie was looked at.
    EXPECT_EQ(Outcome([&] { shortInfo(CHostQT64Ref{0}, shortRecord, false); }), "-10101002 MxError");

    // These methods return their result directly and have no status, so an unknown reference and a
    // null one both show up as 0.
    EXPECT_EQ(inspection.GetMediaFrameRate(0x7777), 0);
    EXPECT_EQ(inspection.GetIndMediaSampleDescription(0x7777, 1), 0u);
    EXPECT_EQ(inspection.GetMediaFrameRate(0), 0);
    EXPECT_EQ(inspection.GetIndMediaSampleDescription(0, 1), 0u);

    CHostBasicMovieInfo info;
    memset(info.bytes, 0x5A, sizeof info.bytes);
    EXPECT_EQ(inspection.GetBasicMovieInfo(0, info, false), -50);
    // A refused call still resets the whole record; none of the 0x5A bytes may survive.
    EXPECT_EQ(info, CHostBasicMovieInfo{});
    // Plain division of 90000 by 23.976 gives about 3753.754. The exact 3753.75 is 90000 * 1001 /
    // 24000, so the rounded rate is taken as 24000/1001.
    EXPECT_EQ(inspection.GetFrameDuration90000(23.976), 3753.75);
    EXPECT_EQ(inspection.GetFrameDuration90000(25), 3600);
}

// A file finished with chapter markers, opened by the opener: the movie's markers and its one chapter track.
TEST_F(InspectionEndToEnd, FinishedFileOpensWithItsChapters)
{
    const std::string made = FixtureFolder() + "/e2e_chapters.mov";
    ASSERT_TRUE(MakeFixture(made, "-f lavfi -i testsrc=duration=4:size=160x120:rate=25 -f lavfi -i sine=duration=4 "
                                  "-c:v libx264 -c:a aac"));
    // The finisher changes the file it opens, so it works on a copy and the shared fixture stays
    // as made.
    const std::string path = mFolder.path + "/chapters.mov";
    RunCapture("cp " + ShellQuote(made) + " " + ShellQuote(path));
    ChapterMarkersSample second;
    second.start = 180000;
    second.duration = 0;
    second.title = TCFString("Zwei");
    CMovieFileFinisher finisher;
    ASSERT_EQ(finisher.Open(TFSSpec(path.c_str()), 4096, true), 0);
    ASSERT_EQ(finisher.SetChapterMarkers({second}), 0);
    // Finishing has to succeed before the child opens the file, since both imports below read the
    // markers from the finished result.
    ASSERT_EQ(finisher.Finish(), 0);

    InspectionChild child(KINOPORT_PROGRAM, Settings());
    ASSERT_TRUE(child.Linked()) << "Kinoport did not link";
    CHostQT64& raw = child.Get<CHostQT64>();
    CHostUQTUtils64Inspection& inspection = child.Get<CHostUQTUtils64Inspection>();
    CHostUQTUtils64Chapters& chapters = child.Get<CHostUQTUtils64Chapters>();
    const TFSSpec spec(path.c_str());
    std::vector<ChapterMarkersSample> fromFile, fromMovie;
    ASSERT_EQ(chapters.ImportChapterMarkers(spec, fromFile), 0);
    // One marker was set, yet at least two are read back, and the given one is expected last; code
    // that counts markers must allow for one before it.
    ASSERT_GE(fromFile.size(), 2u);
    EXPECT_EQ(Utf8(fromFile.back().title), "Zwei");
    uint64_t movie = 0;
    ASSERT_EQ(inspection.NewMovieExtended(spec, 0x804, movie), 0);
    ASSERT_NE(movie, 0u);
    EXPECT_EQ(chapters.ImportChapterMarkersFromMovie(movie, fromMovie), 0);
    // Equal sizes are required first because the loop indexes both lists by the same i.
    ASSERT_EQ(fromMovie.size(), fromFile.size());
    for (size_t i = 0; i < fromFile.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fromMovie[i].start, fromFile[i].start);
        EXPECT_EQ(fromMovie[i].duration, fromFile[i].duration);
        EXPECT_EQ(Utf8(fromMovie[i].title), Utf8(fromFile[i].title));
    }
    // The set starts with a value that is no track. One element afterwards, and a different one,
    // shows that the call replaces the content instead of adding to it.
    std::set<uint64_t> tracks = {0x1234};
    EXPECT_EQ(chapters.GetChapterTracks(movie, tracks), 1);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_NE(*tracks.begin(), 0x1234u);
    // The chapter track is no picture: the record still reports the movie's own video.
    CHostBasicMovieInfo info;
    ASSERT_EQ(inspection.GetBasicMovieInfo(movie, info, true), 0);
    EXPECT_EQ(At<uint32_t>(info, 24), FourCC("avc1"));
    EXPECT_EQ(At<int32_t>(info, 28), 160);
    EXPECT_EQ(Outcome([&] { raw.DisposeMovie(movie); }), "0");
}

// A wrong length is reported, but the copy is limited to the shorter of the two sizes, so a short
// payload is not read past its end and the remaining bytes of the value stay zero.
template <class T> T PayloadAs(const MxElement& e)
{
    T value{};
    EXPECT_EQ(e.Length(), sizeof value);
    memcpy(&value, e.Payload(), std::min<size_t>(sizeof value, e.Length()));
    return value;
}

// The replies as they lie on the wire: the status before the new movie (code 18), 0 for a missing file
// whatever the request carried; a void result as one code-1 element, before the sizes when there are some.
TEST_F(InspectionEndToEnd, RepliesLieInTheirForms)
{
    const Fixture& f = Named("e2e_tc.mov");
    std::string made;
    ASSERT_TRUE(MakeOne(f, &made));
    InspectionChild child(KINOPORT_PROGRAM, Settings());
    ASSERT_TRUE(child.Linked()) << "Kinoport did not link";
    CHostQT64& raw = child.Get<CHostQT64>();
    // The name is spelt out with the method, $st, the result type and then the parameter types,
    // divided by slashes. The elements of the request follow the same parameter order.
    const char* const kOpen = "UQTUtils64::NewMovieExtended$st/QT64OSStatus/const TFSSpec &/short/QT64Movie &";
    std::vector<MxElement> reply = raw.Raw(kOpen, {MxWriteTFSSpec(TFSSpec((mFolder.path + "/missing.mov").c_str())),
                                                   MxMakeTyped(6, short(0x800)), MxMakeTyped(18, uint64_t(0x4242))});
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0].Tag(), MxTypedTag(8));
    EXPECT_EQ(PayloadAs<int32_t>(reply[0]), -43);
    EXPECT_EQ(reply[1].Tag(), MxTypedTag(18));
    EXPECT_EQ(PayloadAs<uint64_t>(reply[1]), 0u);

    reply =
        raw.Raw(kOpen, {MxWriteTFSSpec(TFSSpec(made.c_str())), MxMakeTyped(6, short(0)), MxMakeTyped(18, uint64_t(0))});
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(PayloadAs<int32_t>(reply[0]), 0);
    // The tag is settled before the payload is read as a reference, because the calls after this
    // depend on it.
    ASSERT_EQ(reply[1].Tag(), MxTypedTag(18));
    const uint64_t movie = PayloadAs<uint64_t>(reply[1]);
    ASSERT_NE(movie, 0u);

    // The sevens only fill the places of the two reference parameters; the reply must carry 320
    // and 240 there, in parameter order after the void element.
    reply = raw.Raw("UQTUtils64::GetMovieNormalSize$st/void/QT64Movie/int &/int &",
                    {MxMakeTyped(18, movie), MxMakeTyped(8, int32_t(7)), MxMakeTyped(8, int32_t(7))});
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0].Tag(), MxTypedTag(1));
    EXPECT_EQ(reply[0].Length(), 1u);
    EXPECT_EQ(reply[1].Tag(), MxTypedTag(8));
    EXPECT_EQ(PayloadAs<int32_t>(reply[1]), 320);
    EXPECT_EQ(reply[2].Tag(), MxTypedTag(8));
    EXPECT_EQ(PayloadAs<int32_t>(reply[2]), 240);

    reply = raw.Raw("UQTUtils64::DisableNonAudioTracks$st/void/QT64Movie", {MxMakeTyped(18, movie)});
    // Without reference parameters the void element is the entire reply.
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].Tag(), MxTypedTag(1));
    EXPECT_EQ(reply[0].Length(), 1u);
    // The reference read from the raw reply works in the typed interface as well, so the movie is
    // disposed of in the usual way.
    EXPECT_EQ(Outcome([&] { raw.DisposeMovie(movie); }), "0");
}

TEST_F(InspectionEndToEnd, LanguagesOfTheChildsEnvironment)
{
    InspectionChild child(KINOPORT_PROGRAM, Settings());
    ASSERT_TRUE(child.Linked()) << "Kinoport did not link";
    CHostUQTUtils64Inspection& inspection = child.Get<CHostUQTUtils64Inspection>();
    EXPECT_EQ(inspection.GetDefaultLanguageCode(), 0x20646575);   // 'deu'
    std::vector<int> codes = {1, 2, 3, 4, 5};
    // fr and fr_CA share one language, so three entries in LANGUAGE give two codes, in the order
    // of first appearance. The five values put in beforehand must be gone.
    EXPECT_EQ(inspection.GetLanguageCodes(codes), 2);
    EXPECT_EQ(codes, (std::vector<int>{0x20667261, 0x20646575}));   // 'fra', 'deu'
    EXPECT_EQ(Utf8(inspection.GetLanguageStringFromISO639Code(0x20646575)), "Deutsch");
    EXPECT_EQ(Utf8(inspection.GetLanguageStringFromISO639Code(0)), "");
    // A code without a known name comes back as its own letters, and this one also lacks the
    // leading 0x20 byte that the other codes carry.
    EXPECT_EQ(Utf8(inspection.GetLanguageStringFromISO639Code(0x78797A)), "xyz");
    // Only the presence of a name is checked, not its wording, while an unknown media type has to
    // give an empty string.
    EXPECT_NE(Utf8(inspection.GetMediaName(FourCC("vide"))), "");
    EXPECT_EQ(Utf8(inspection.GetMediaName(FourCC("zzzz"))), "");
}

}   // namespace
