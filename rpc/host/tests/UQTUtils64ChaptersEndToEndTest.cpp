// The chapter and caption methods of the utility interface called by the test parent in a real Kinoport
// child over the link, on ffmpeg movies that ffprobe and ffmpeg's caption decoder then read.

#include "rpc/host/tests/EndToEndSupport.h"

#include "rpc/host/CHostQT64.h"
#include "rpc/host/CHostUQTUtils64Chapters.h"
#include "rpc/host/CKinoportParent.h"

#include "qtutils/chapters/CMovieFileFinisher.h"

#include "qtutils64/forms/UQTUtils64Forms.h"

#include "rpc/MxFSSpecMarshal.h"

#include "foundation/LException.h"

#include <CoreFoundation/CFString.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using ChaptersChild = TQTAndClientChild<CHostUQTUtils64Chapters>;
using Bytes = std::vector<uint8_t>;

const std::string kRefused = "-10101002 MxError";
// One 90 kHz tick, and the microsecond ffprobe prints to.
constexpr double kOneTick = 1.0 / 90000 + 1e-6;
const char* const kImport = "UQTUtils64::ImportChapterMarkers$st/QT64OSStatus/const TFSSpec &/std::vector< "
                            "ChapterMarkersSample> &";
const char* const kAddCaptions = "UQTUtils64::AddClosedCaptionTrack$st/QT64OSStatus/const TFSSpec &/const "
                                 "std::vector< ClosedCaptionSample> &";
const char* const kKeys[] = {
    "UQTUtils64::AddChapterTrack$st/QT64OSStatus/const TFSSpec &/const std::vector< ChapterMarkersSample> &",
    kAddCaptions,
    kImport,
    "UQTUtils64::ImportChapterMarkersFromMovie$st/QT64OSStatus/QT64Movie/std::vector< ChapterMarkersSample> &",
    "UQTUtils64::GetChapterTracks$st/int/QT64Movie/std::set< QT64Track> &",
    "UQTUtils64::CreateTextSampleDescription$st/QT64SampleDescriptionHandle/QT64OSType/int/int",
};

std::string Utf8(CFStringRef s)
{
    char text[512] = {};
    CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8);
    return text;
}

struct Probed {
    double start, end;
    std::string title;
};

std::vector<Probed> ProbeChapters(const std::string& path)
{
    std::vector<Probed> out;
    TJsonValue probe;
    TProbeOptions options;
    options.chapters = true;
    if (FFprobe(path, options, &probe))
        for (const TJsonValue& c : probe["chapters"].items)
            out.push_back({std::atof(c["start_time"].text.c_str()), std::atof(c["end_time"].text.c_str()),
                           c["tags"]["title"].text});
    return out;
}

class ChaptersEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg is not installed";
        const std::string source = FixtureFolder() + "/chapters-remote.mov";
        ASSERT_TRUE(MakeFixture(source, "-f lavfi -i testsrc=duration=4:size=160x120:rate=25 -f lavfi -i "
                                        "sine=duration=4 -c:v libx264 -c:a aac"));
        ASSERT_FALSE(mFolder.path.empty());
        mPath = mFolder.path + "/movie.mov";
        WriteFile(mPath, ReadFile(source));
    }
    CPrivateFolder mFolder{"chapters-remote"};
    std::string mPath;
};

const char* const kTitles[] = {"Vorspann",
                               "\xC3\x9C"
                               "bersicht",
                               "Schluss"};

TEST_F(ChaptersEndToEnd, ProductionProgramAddsAndImports)
{
    ChaptersChild child(KINOPORT_PROGRAM);
    ASSERT_TRUE(child.qt) << "Kinoport did not link";
    std::set<uint64_t> messages;
    for (const char* key : kKeys) {
        uint64_t typed = 0, message = 0;
        EXPECT_EQ(child.qt->Lookup(key, &typed, &message), 0) << key;
        EXPECT_NE(typed, 0u);
        EXPECT_TRUE(messages.insert(message).second) << key;
    }
    uint64_t typed = 0, message = 0;
    EXPECT_EQ(child.qt->Lookup("KinoportTest::OpenMovieFile$st/QT64Movie/const TFSSpec &", &typed, &message),
              -10101010);

    const TFSSpec spec(mPath.c_str());
    EXPECT_EQ(child.client->AddChapterTrack(spec, {Marker(0, 90000, kTitles[0]), Marker(90000, 90000, kTitles[1]),
                                                   Marker(216000, 144000, kTitles[2])}),
              0);
    EXPECT_EQ(child.client->AddClosedCaptionTrack(
                  spec, {Caption(45000, {0x94, 0x20, 0x94, 0x20, 0xC8, 0x49, 0x94, 0x2F, 0x94, 0x2F}),
                         Caption(180000, {0x94, 0x2C, 0x94, 0x2C})}),
              0);
    const std::vector<Probed> probed = ProbeChapters(mPath);
    ASSERT_EQ(probed.size(), 3u);
    const double starts[] = {0, 1.0, 2.4};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(probed[i].title, kTitles[i]);
        EXPECT_NEAR(probed[i].start, starts[i], 0.002);
    }
    const std::string srt =
        RunCapture("ffmpeg -nostdin -v error -i " + ShellQuote(mPath) + " -map 0:s:0 -f srt - 2>/dev/null");
    EXPECT_NE(srt.find("HI"), std::string::npos) << srt;
    EXPECT_NE(srt.find("00:00:00,000 --> 00:00:02,0"), std::string::npos) << srt;

    // The import answers the status and then the markers, from an empty vector.
    std::vector<ChapterMarkersSample> markers;
    EXPECT_EQ(child.client->ImportChapterMarkers(spec, markers), 0);
    ASSERT_EQ(markers.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Utf8(markers[i].title), probed[i].title);
        EXPECT_NEAR(double(markers[i].start) / 90000, probed[i].start, kOneTick);
        EXPECT_NEAR(double(markers[i].start + markers[i].duration) / 90000, probed[i].end, kOneTick);
    }
    // Markers sent in do not survive: the vector is refilled.
    std::vector<ChapterMarkersSample> stale = {Marker(7, 7, "stale")};
    EXPECT_EQ(child.client->ImportChapterMarkers(spec, stale), 0);
    ASSERT_EQ(stale.size(), 3u);
    EXPECT_EQ(Utf8(stale[0].title), kTitles[0]);
    EXPECT_EQ(child.client->ImportChapterMarkers(TFSSpec((mPath + "-missing").c_str()), stale), -43);
    EXPECT_TRUE(stale.empty());

    // The request without its vector is refused; with an empty "StVc" it answers code 8, then the vector.
    EXPECT_EQ(Outcome([&] { child.qt->Raw(kImport, {MxWriteTFSSpec(spec)}); }), kRefused);
    const std::vector<MxElement> reply = child.qt->Raw(kImport, {MxWriteTFSSpec(spec), MxElement(kUQTVectorTag, 0)});
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0].Tag(), MxTypedTag(8));
    EXPECT_EQ(reply[1].Tag(), kUQTVectorTag);
    EXPECT_EQ(UnmarshalChapterMarkersSamples(reply[1].Bytes()).size(), 3u);

    // An empty caption vector reaches the library, which refuses it; a vector of another tag does not.
    EXPECT_EQ(child.client->AddClosedCaptionTrack(spec, {}), -50);
    MxElement wrongTag(FourCC("StVx"), 0);
    EXPECT_EQ(Outcome([&] { child.qt->Raw(kAddCaptions, {MxWriteTFSSpec(spec), wrongTag}); }), kRefused);
    // A caption whose bytes are type-2 elements is refused before the file is touched.
    const Bytes before = ReadFile(mPath);
    MxElement bytes(kUQTVectorTag, 0);
    bytes.Append(MxMakeTyped(2, uint8_t(0x94)));
    MxElement record(kUQTCaptionTag, 0);
    record.Append(MxMakeTyped(10, int64_t(0)));
    record.Append(MxMakeTyped(10, int64_t(90000)));
    record.Append(bytes);
    MxElement vector(kUQTVectorTag, 0);
    vector.Append(record);
    EXPECT_EQ(Outcome([&] { child.qt->Raw(kAddCaptions, {MxWriteTFSSpec(spec), vector}); }), kRefused);
    EXPECT_EQ(ReadFile(mPath), before);

    // The text description's bytes, through the movie interface's handle methods.
    const uint64_t h = child.client->CreateTextSampleDescription(FourCC("tx3g"), 320, 240);
    ASSERT_NE(h, 0u);
    const MxElement data = child.qt->GetHandleData(h);
    ASSERT_EQ(data.Length(), 72u);
    // Fixed fields in the child's (little-endian) order, the font table big-endian.
    const Bytes expected = {
        72,  0,   0,   0,   'g', '3', 'x', 't', 0,   0,   0,   0,   0,  0, 1, 0,   // size, format, data reference 1
        0,   0,   0,   0,                                                          // display flags
        0,   0,   0,   0,   0,   255,                                              // justification, background RGBA
        0,   0,   0,   0,   240, 0,   64,  1,                                      // text box: 0, 0, 240, 320
        0,   0,   25,  0,   1,   0,   0,   13,                            // style characters, font ID, face, size
        255, 255, 255, 255,                                               // text colour
        0,   0,   0,   26,  'f', 't', 'a', 'b', 0,   1,   0,   1,   13,   // 'ftab': one font, ID 1, 13 bytes
        'L', 'u', 'c', 'i', 'd', 'a', ' ', 'G', 'r', 'a', 'n', 'd', 'e'};
    ASSERT_EQ(expected.size(), 72u);
    EXPECT_EQ(Bytes(data.Bytes() + 8, data.Bytes() + 8 + 72), expected);
    child.qt->DisposeHandle(h);
}

// A file finished in front, opened in the child by the test build's method: the movie-path import and the
// chapter tracks agree with the file import.
TEST_F(ChaptersEndToEnd, FinishedMovieThroughTheMovieToolbox)
{
    CMovieFileFinisher finisher;
    ASSERT_EQ(finisher.Open(TFSSpec(mPath.c_str()), 4096, true), 0);
    ASSERT_EQ(finisher.SetChapterMarkers({Marker(90000, 0, ""), Marker(180000, 0, "Zwei")}), 0);
    ASSERT_EQ(finisher.Finish(), 0);

    ChaptersChild child(KINOPORT_TEST_PROGRAM);
    ASSERT_TRUE(child.qt) << "Kinoport-test did not link";
    const TFSSpec spec(mPath.c_str());
    std::vector<ChapterMarkersSample> fromFile, fromMovie;
    ASSERT_EQ(child.client->ImportChapterMarkers(spec, fromFile), 0);
    ASSERT_EQ(fromFile.size(), 3u);
    EXPECT_EQ(Utf8(fromFile[0].title), "Beginning");
    EXPECT_EQ(Utf8(fromFile[1].title), "Chapter 1");
    EXPECT_EQ(Utf8(fromFile[2].title), "Zwei");

    const uint64_t movie = child.client->OpenMovieFile(spec);
    ASSERT_NE(movie, 0u);
    EXPECT_EQ(child.client->ImportChapterMarkersFromMovie(movie, fromMovie), 0);
    ASSERT_EQ(fromMovie.size(), fromFile.size());
    for (size_t i = 0; i < fromFile.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fromMovie[i].start, fromFile[i].start);
        EXPECT_EQ(fromMovie[i].duration, fromFile[i].duration);
        EXPECT_EQ(Utf8(fromMovie[i].title), Utf8(fromFile[i].title));
    }
    // Tracks sent in are dropped; the one chapter track comes back.
    std::set<uint64_t> tracks = {0x1234};
    EXPECT_EQ(child.client->GetChapterTracks(movie, tracks), 1);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_NE(*tracks.begin(), 0x1234u);
    EXPECT_EQ(child.client->ImportChapterMarkersFromMovie(0, fromMovie), -43);
    child.qt->DisposeMovie(movie);
}

}   // namespace
