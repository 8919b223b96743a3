// The movie opening and inspection methods of the utility interface called by the test parent in a real
// Kinoport child over the link, on ffmpeg-made files whose facts ffprobe gives.

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostUQTUtils64Chapters.h"
#include "rpc/host/CHostUQTUtils64Inspection.h"
#include "rpc/host/CKinoportParent.h"
#include "rpc/host/tests/EndToEndSupport.h"

#include "qtutils/chapters/CMovieFileFinisher.h"

#include "qtutils64/forms/UQTUtils64Forms.h"

#include "rpc/MxMethod.h"

#include "foundation/LException.h"

#include <CoreFoundation/CFString.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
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

template <class T> T At(const CHostBasicMovieInfo& info, size_t offset)
{
    T value;
    memcpy(&value, info.bytes + offset, sizeof value);   // host order, as the child lays it out
    return value;
}

struct Fixture {
    const char* made;
    const char* args;
    const char* openedAs;
    double pixelAspect;       // 1 / ffprobe's SAR
    bool exactDataSize;       // the toolbox's data size covers every packet
    uint32_t audioLanguage;   // of the first audio entry, 0 for none checked
};

const Fixture kFixtures[] = {
    {"e2e_h264_stereo.mp4",
     "-f lavfi -i testsrc=duration=2:size=720x576:rate=25 -f lavfi -i sine=duration=2 -ac 2 -c:v libx264 -bf 2 "
     "-aspect 16:9 -c:a aac -metadata:s:a:0 language=deu",
     "e2e_h264_aac.mp4", 0.703125, false, 0x20676572},
    {"e2e_tc.mov", "-f lavfi -i testsrc=duration=2:size=320x240:rate=30000/1001 -c:v mpeg4 -timecode 01:00:00:00",
     "e2e_tc.mov", 1.0, true, 0},
    {"e2e_flv_stereo.flv",
     "-f lavfi -i testsrc=duration=2:size=320x240:rate=25 -f lavfi -i sine=duration=2 -ac 2 -c:v flv1 "
     "-c:a libmp3lame -ar 44100",
     "e2e_flv_named.avi", 1.0, true, 0},
};

class InspectionChild : public CLinkedChild {
public:
    explicit InspectionChild(const std::vector<std::pair<std::string, std::string>>& settings)
        : CLinkedChild(KINOPORT_PROGRAM, settings)
    {
        if (!Linked())
            return;
        raw = std::make_unique<CHostQT64>(Module());
        inspection = std::make_unique<CHostUQTUtils64Inspection>(Module());
        chapters = std::make_unique<CHostUQTUtils64Chapters>(Module());
    }
    std::unique_ptr<CHostQT64> raw;
    std::unique_ptr<CHostUQTUtils64Inspection> inspection;
    std::unique_ptr<CHostUQTUtils64Chapters> chapters;
};

class InspectionEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg is not installed";
        char pattern[] = "/tmp/inspection-remote-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mFolder = pattern;
    }
    void TearDown() override
    {
        if (!mFolder.empty())
            std::system(("rm -rf " + ShellQuote(mFolder)).c_str());
    }
    std::vector<std::pair<std::string, std::string>> Settings() const
    {
        return {{"XDG_CONFIG_HOME", mFolder}, {"LANGUAGE", "fr:de:fr_CA"}, {"LC_ALL", "de_DE.UTF-8"}};
    }
    std::string mFolder;
};

TEST_F(InspectionEndToEnd, FixturesOpenAndAgreeWithFFprobe)
{
    InspectionChild child(Settings());
    ASSERT_TRUE(child.raw) << "Kinoport did not link";
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.openedAs);
        const std::string made = FixtureFolder() + "/" + f.made;
        ASSERT_TRUE(MakeFixture(made, f.args));
        const std::string path = mFolder + "/" + f.openedAs;
        RunCapture("cp " + ShellQuote(made) + " " + ShellQuote(path));
        TJsonValue probe;
        ASSERT_TRUE(FFprobe(made, {}, &probe));
        const TJsonValue* video = nullptr;
        const TJsonValue* audio = nullptr;
        for (const TJsonValue& s : probe["streams"].items) {
            if (s["codec_type"].text == "video" && !video)
                video = &s;
            if (s["codec_type"].text == "audio" && !audio)
                audio = &s;
        }
        ASSERT_NE(video, nullptr);
        const TFSSpec spec(path.c_str());

        uint64_t movie = 0x5151;   // whatever the request carries is not read
        ASSERT_EQ(child.inspection->NewMovieExtended(spec, 0x800, movie), 0);
        ASSERT_NE(movie, 0u);
        ASSERT_NE(movie, 0x5151u);

        CHostBasicMovieInfo info;
        memset(info.bytes, 0xAB, sizeof info.bytes);
        ASSERT_EQ(child.inspection->GetBasicMovieInfo(movie, info, true), 0);
        const double duration = std::stod(probe["format"]["duration"].text);
        EXPECT_NEAR(At<double>(info, 0), duration, 0.1);
        EXPECT_EQ(At<uint32_t>(info, 20), FourCC("qt  "));
        EXPECT_EQ(At<int32_t>(info, 28), video->operator[]("width").Int());
        EXPECT_EQ(At<int32_t>(info, 32), video->operator[]("height").Int());
        EXPECT_NEAR(At<double>(info, 36), f.pixelAspect, 1e-6);
        const std::string rate = video->operator[]("avg_frame_rate").text;
        const double fps = std::stod(rate.substr(0, rate.find('/'))) / std::stod(rate.substr(rate.find('/') + 1));
        EXPECT_NEAR(At<double>(info, 44), fps, fps * 0.015);
        EXPECT_EQ(At<int32_t>(info, 60), audio ? 1 : 0);
        if (audio) {
            EXPECT_EQ(At<int32_t>(info, 68 + 8), audio->operator[]("sample_rate").Int());
            EXPECT_EQ(At<int32_t>(info, 68 + 12), audio->operator[]("channels").Int());
            if (f.audioLanguage) {
                EXPECT_EQ(At<uint32_t>(info, 68 + 20), f.audioLanguage);
            }
        }
        for (size_t unused = 68 + 28; unused < 292; ++unused)
            ASSERT_EQ(info.bytes[unused], 0) << unused;

        int width = -1, height = -1;
        child.inspection->GetMovieNormalSize(movie, width, height);
        EXPECT_EQ(height, video->operator[]("height").Int());
        EXPECT_NEAR(child.inspection->GetMovieFrameRate(movie) / 65536.0, fps, fps * 0.015);
        long long bytes = 0;
        for (const TJsonValue& p : probe["packets"].items)
            bytes += p["size"].Int(0);
        const double seconds = At<double>(info, 0);
        if (f.exactDataSize) {
            EXPECT_NEAR(child.inspection->GetMovieDataRate(movie), bytes * 8 / seconds, bytes * 8 / seconds * 0.03);
        } else {
            EXPECT_GT(child.inspection->GetMovieDataRate(movie), 0);
        }
        EXPECT_FALSE(child.inspection->MovieHasRotation(movie));

        int w = -1, h = -1;
        const double ratio = child.inspection->GetDefaultDimensions(info, 0, 0, 0, w, h);
        const double display = double(At<int32_t>(info, 28)) / At<int32_t>(info, 32) / f.pixelAspect;
        EXPECT_NEAR(ratio, display, 1e-9);
        EXPECT_EQ(w, At<int32_t>(info, 28) & ~1);
        EXPECT_EQ(h, int(std::lround(w / display)) & ~1);

        if (audio) {
            const uint64_t track = child.inspection->GetFirstEnabledSoundTrack(movie);
            ASSERT_NE(track, 0u);
            TFSSpec source;
            EXPECT_EQ(child.inspection->GetTrackSourceFile(track, source), 0);
            EXPECT_TRUE(source == spec);
            TFSSpec other;
            EXPECT_EQ(child.inspection->GetMovieSourceFile(movie, int(FourCC("ears")), other), 0);
            EXPECT_TRUE(other == spec);
        }
        if (std::string(f.openedAs) == "e2e_tc.mov") {
            EXPECT_NEAR(child.inspection->GetMovieTimeCodeReference(movie), 3603.6, 1e-9);
        }

        uint32_t mode = 0;
        EXPECT_EQ(child.inspection->SetMovieCleanApertureMode(movie, mode), 0);
        EXPECT_EQ(child.inspection->SetMovieCleanApertureMode(movie, mode), 0);
        EXPECT_EQ(mode, FourCC("clea"));

        // Once no visual track is enabled, a fill that needs video is refused.
        child.inspection->DisableNonAudioTracks(movie);
        EXPECT_EQ(child.inspection->GetBasicMovieInfo(movie, info, true), -208);
        EXPECT_EQ(Outcome([&] { child.raw->DisposeMovie(movie); }), "0");
    }
}

TEST_F(InspectionEndToEnd, RefusalsAndReferencesNeverHandedOut)
{
    InspectionChild child(Settings());
    ASSERT_TRUE(child.raw) << "Kinoport did not link";
    uint64_t movie = 0x4242;
    EXPECT_EQ(child.inspection->NewMovieExtended(TFSSpec((mFolder + "/missing.mp4").c_str()), 0, movie), -43);
    EXPECT_EQ(movie, 0u);

    // A record one byte short is malformed before the library runs.
    MxStub<int32_t(CHostQT64Ref, TRecordBytes<FourCC("qBMI"), 291>&, bool)> shortInfo{
        kMxStatic, "UQTUtils64::GetBasicMovieInfo", {"QT64OSStatus", "QT64Movie", "BasicMovieInfo &", "bool"}};
    shortInfo.SetModule(child.parent.GetChildModule());
    TRecordBytes<FourCC("qBMI"), 291> shortRecord;
    EXPECT_EQ(Outcome([&] { shortInfo(CHostQT64Ref{0}, shortRecord, false); }), "-10101002 MxError");

    EXPECT_EQ(child.inspection->GetMediaFrameRate(0x7777), 0);
    EXPECT_EQ(child.inspection->GetIndMediaSampleDescription(0x7777, 1), 0u);
    EXPECT_EQ(child.inspection->GetMediaFrameRate(0), 0);
    EXPECT_EQ(child.inspection->GetIndMediaSampleDescription(0, 1), 0u);

    CHostBasicMovieInfo info;
    memset(info.bytes, 0x5A, sizeof info.bytes);
    EXPECT_EQ(child.inspection->GetBasicMovieInfo(0, info, false), -50);
    EXPECT_EQ(info, CHostBasicMovieInfo{});
    EXPECT_EQ(child.inspection->GetFrameDuration90000(23.976), 3753.75);
    EXPECT_EQ(child.inspection->GetFrameDuration90000(25), 3600);
}

// A file finished with chapter markers, opened by the opener: the movie's markers and its one chapter track.
TEST_F(InspectionEndToEnd, FinishedFileOpensWithItsChapters)
{
    const std::string made = FixtureFolder() + "/e2e_chapters.mov";
    ASSERT_TRUE(MakeFixture(made, "-f lavfi -i testsrc=duration=4:size=160x120:rate=25 -f lavfi -i sine=duration=4 "
                                  "-c:v libx264 -c:a aac"));
    const std::string path = mFolder + "/chapters.mov";
    RunCapture("cp " + ShellQuote(made) + " " + ShellQuote(path));
    ChapterMarkersSample second;
    second.start = 180000;
    second.duration = 0;
    second.title = TCFString("Zwei");
    CMovieFileFinisher finisher;
    ASSERT_EQ(finisher.Open(TFSSpec(path.c_str()), 4096, true), 0);
    ASSERT_EQ(finisher.SetChapterMarkers({second}), 0);
    ASSERT_EQ(finisher.Finish(), 0);

    InspectionChild child(Settings());
    ASSERT_TRUE(child.raw) << "Kinoport did not link";
    const TFSSpec spec(path.c_str());
    std::vector<ChapterMarkersSample> fromFile, fromMovie;
    ASSERT_EQ(child.chapters->ImportChapterMarkers(spec, fromFile), 0);
    ASSERT_GE(fromFile.size(), 2u);
    EXPECT_EQ(Utf8(fromFile.back().title), "Zwei");
    uint64_t movie = 0;
    ASSERT_EQ(child.inspection->NewMovieExtended(spec, 0x804, movie), 0);
    ASSERT_NE(movie, 0u);
    EXPECT_EQ(child.chapters->ImportChapterMarkersFromMovie(movie, fromMovie), 0);
    ASSERT_EQ(fromMovie.size(), fromFile.size());
    for (size_t i = 0; i < fromFile.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fromMovie[i].start, fromFile[i].start);
        EXPECT_EQ(fromMovie[i].duration, fromFile[i].duration);
        EXPECT_EQ(Utf8(fromMovie[i].title), Utf8(fromFile[i].title));
    }
    std::set<uint64_t> tracks = {0x1234};
    EXPECT_EQ(child.chapters->GetChapterTracks(movie, tracks), 1);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_NE(*tracks.begin(), 0x1234u);
    // The chapter track is no picture: the record still reports the movie's own video.
    CHostBasicMovieInfo info;
    ASSERT_EQ(child.inspection->GetBasicMovieInfo(movie, info, true), 0);
    EXPECT_EQ(At<uint32_t>(info, 24), FourCC("avc1"));
    EXPECT_EQ(At<int32_t>(info, 28), 160);
    EXPECT_EQ(Outcome([&] { child.raw->DisposeMovie(movie); }), "0");
}

TEST_F(InspectionEndToEnd, LanguagesOfTheChildsEnvironment)
{
    InspectionChild child(Settings());
    ASSERT_TRUE(child.raw) << "Kinoport did not link";
    EXPECT_EQ(child.inspection->GetDefaultLanguageCode(), 0x20646575);   // 'deu'
    std::vector<int> codes = {1, 2, 3, 4, 5};
    EXPECT_EQ(child.inspection->GetLanguageCodes(codes), 2);
    EXPECT_EQ(codes, (std::vector<int>{0x20667261, 0x20646575}));   // 'fra', 'deu'
    EXPECT_EQ(Utf8(child.inspection->GetLanguageStringFromISO639Code(0x20646575)), "Deutsch");
    EXPECT_EQ(Utf8(child.inspection->GetLanguageStringFromISO639Code(0)), "");
    EXPECT_EQ(Utf8(child.inspection->GetLanguageStringFromISO639Code(0x78797A)), "xyz");
    EXPECT_NE(Utf8(child.inspection->GetMediaName(FourCC("vide"))), "");
    EXPECT_EQ(Utf8(child.inspection->GetMediaName(FourCC("zzzz"))), "");
}

}   // namespace
