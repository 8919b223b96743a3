// A movie whose '2vuy' video and 16-bit sound both lie on 'PATN' data, exported by the QuickTime movie
// exporter and read back by ffprobe and ffmpeg; and the same movie saved as a reference movie, opened again
// and read through the registered handler.

#include "components/datahandlers/PatternDataHandler.h"

#include "DataHandlerTestSupport.h"

#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace dhtest;

// Builds a two-second movie whose samples are all references into pattern files, and checks it in
// two independent ways. One test exports it and has ffprobe and ffmpeg judge the result; the other
// saves it with its references, opens it again and reads each sample through the handler. The
// constants below fix the sizes, offsets and counts that both the building and the checks use, so
// a change to one moves both sides together. Without the two programs the fixture skips both
// tests.
constexpr int kWidth = 320, kHeight = 240, kFrames = 50, kFramesPerChunk = 25;
// Two bytes for each pixel, so a frame has 153600 bytes.
constexpr SInt32 kFrameBytes = kWidth * kHeight * 2;
constexpr TimeScale kVideoScale = 600;
// 600 / 25 = 24 time units for each frame.
constexpr TimeValue kFrameDuration = kVideoScale / 25;
// The four bytes are the same, so a frame is an even grey wherever in the pattern it begins.
constexpr UInt32 kGrey = 0x80808080;
constexpr TimeScale kRate = 48000;
constexpr SInt32 kSoundFrames = 2 * kRate;
constexpr SInt32 kSoundFrameBytes = 4;   // 16-bit stereo

// 2 s of grey 320 x 240 '2vuy' frames at 25 fps and of silent 48 kHz stereo, both on 'PATN' data.
Movie MakePatternMovie()
{
    Movie m = NewMovie(0);
    Track vt = NewMovieTrack(m, Fixed(kWidth) << 16, Fixed(kHeight) << 16, 0);
    // The virtual file is just as long as the samples need: 50 frames of 153600 bytes, or 7680000.
    // A sample reference beyond that could not be read.
    Handle vref = PatternDataRef{kGrey, SInt64(kFrameBytes) * kFrames}.NewHandle();
    Media vm = NewTrackMedia(vt, FourCC("vide"), kVideoScale, vref, PatternDataRef::kType);
    DisposeHandle(vref);
    Handle vd = TwoVuyDescription(kWidth, kHeight);
    // Two chunks of 25 frames, the second at byte 3840000. Each call gives the duration of a
    // single frame, 24 units, and not that of the chunk.
    for (int chunk = 0; chunk < kFrames / kFramesPerChunk; ++chunk)
        EXPECT_EQ(AddMediaSampleReference(vm, chunk * kFramesPerChunk * kFrameBytes,
                                          UInt32(kFramesPerChunk * kFrameBytes), kFrameDuration, vd, kFramesPerChunk, 0,
                                          nullptr),
                  noErr);
    DisposeHandle(vd);
    EXPECT_EQ(InsertMediaIntoTrack(vt, 0, 0, GetMediaDuration(vm), 0x10000), noErr);

    Track st = NewMovieTrack(m, 0, 0, 0x100);
    Handle sref = PatternDataRef{0, SInt64(kSoundFrames) * kSoundFrameBytes}.NewHandle();
    Media sm = NewTrackMedia(st, FourCC("soun"), kRate, sref, PatternDataRef::kType);
    DisposeHandle(sref);
    Handle sd = StereoTwosDescription(kRate);
    // One chunk for each second. The loop counts frames, so the offset is scaled by 4 bytes: 0 and
    // then 192000.
    for (SInt32 at = 0; at < kSoundFrames; at += kRate)
        EXPECT_EQ(AddMediaSampleReference(sm, at * kSoundFrameBytes, UInt32(kRate * kSoundFrameBytes), 1, sd, kRate, 0,
                                          nullptr),
                  noErr);
    DisposeHandle(sd);
    EXPECT_EQ(InsertMediaIntoTrack(st, 0, 0, GetMediaDuration(sm), 0x10000), noErr);
    return m;
}

// An empty string also gives true, so the callers check the size as well.
bool AllBytesAre(const std::string& bytes, char value)
{
    return std::all_of(bytes.begin(), bytes.end(), [&](char c) { return c == value; });
}

class PatternMovieOracleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip leaves SetUp before a directory is made, and TearDown then finds dir empty and
        // removes nothing.
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        ASSERT_EQ(EnterMovies(), noErr);
        pattern = PatternDataHandler::Register();
        ASSERT_NE(pattern, nullptr);
        // mkdtemp writes the final name over the X characters in place. The name goes into dir
        // only after that has succeeded, so TearDown never runs its removal on the bare template.
        std::string tmpl = testing::TempDir() + "patnmovie.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
    Component pattern = nullptr;
    std::string dir;
};

TEST_F(PatternMovieOracleTest, ExportedPatternMovieReadsAsGreyFramesAndSilence)
{
    Movie m = MakePatternMovie();
    ASSERT_NE(m, nullptr);
    // The movie's own time scale is 600, so two seconds are 1200 units, whatever the scales of the
    // two media.
    ASSERT_EQ(GetMovieDuration(m), 2 * 600);
    ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    ASSERT_NE(exporter, nullptr);
    const std::string out = dir + "/pattern.mov";
    Handle alias = AliasOf(out);
    ASSERT_EQ(MovieExportToDataRef(exporter, alias, FourCC("alis"), m, nullptr, 0, GetMovieDuration(m)), noErr);
    DisposeHandle(alias);
    CloseComponent(exporter);
    DisposeMovie(m);

    TJsonValue probe;
    ASSERT_TRUE(FFprobe(out, {}, &probe));
    const TJsonValue& streams = probe["streams"];
    ASSERT_EQ(streams.items.size(), 2u);
    // The order of the streams is not taken for granted. If neither has the type looked for, the
    // second is used, and the checks of codec_type below then fail.
    const TJsonValue& video = streams.items[0]["codec_type"].text == "video" ? streams.items[0] : streams.items[1];
    const TJsonValue& sound = streams.items[0]["codec_type"].text == "audio" ? streams.items[0] : streams.items[1];
    EXPECT_EQ(video["codec_type"].text, "video");
    EXPECT_EQ(video["codec_name"].text, "rawvideo");
    EXPECT_EQ(video["pix_fmt"].text, "uyvy422");
    EXPECT_EQ(video["width"].Int(), kWidth);
    EXPECT_EQ(video["height"].Int(), kHeight);
    EXPECT_EQ(video["nb_frames"].Int(), kFrames);
    EXPECT_EQ(sound["codec_type"].text, "audio");
    EXPECT_EQ(sound["codec_name"].text, "pcm_s16be");
    EXPECT_EQ(sound["bits_per_sample"].Int(), 16);
    EXPECT_EQ(sound["sample_rate"].Int(), kRate);
    EXPECT_EQ(sound["channels"].Int(), 2);
    // Counted in the time base of the stream, so 96000 means one unit for each sound frame.
    EXPECT_EQ(sound["duration_ts"].Int(), kSoundFrames);

    int status = -1;
    const std::string frames =
        RunCapture("ffmpeg -v error -i " + ShellQuote(out) + " -map 0:v -f rawvideo -pix_fmt uyvy422 -", &status);
    EXPECT_EQ(status, 0);
    // Checks the length before the contents: lost or repeated frames would all be the same grey
    // and would not show in the bytes.
    EXPECT_EQ(frames.size(), size_t(kFrameBytes) * kFrames);
    EXPECT_TRUE(AllBytesAre(frames, char(0x80)));
    // Asks for little-endian samples although the file holds big-endian ones. For silence the
    // bytes are zero in either order.
    const std::string pcm = RunCapture("ffmpeg -v error -i " + ShellQuote(out) + " -map 0:a -f s16le -", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(pcm.size(), size_t(kSoundFrames) * kSoundFrameBytes);
    EXPECT_TRUE(AllBytesAre(pcm, 0));
}

TEST_F(PatternMovieOracleTest, SavedReferenceMovieReadsTheSameBytesThroughTheHandler)
{
    Movie m = MakePatternMovie();
    ASSERT_NE(m, nullptr);
    const std::string path = dir + "/reference.mov";
    Handle alias = AliasOf(path);
    ASSERT_EQ(CreateMovieStorage(alias, FourCC("alis"), FourCC("TVOD"), -1, SInt32(0xD0000000), nullptr, nullptr),
              noErr);
    ComponentInstance storage = nullptr;
    ASSERT_EQ(OpenMovieStorage(alias, FourCC("alis"), kDataHCanRead | kDataHCanWrite, &storage), noErr);
    // The movie is added and the storage closed before the original is disposed of, so what is
    // read below can come only from the saved file.
    ASSERT_EQ(AddMovieToStorage(m, storage), noErr);
    ASSERT_EQ(CloseMovieStorage(storage), noErr);
    DisposeMovie(m);

    // Taken before the movie is opened, since opening it and reading from it bring handler
    // instances into being.
    const SInt32 instancesBefore = CountComponentInstances(pattern);
    Movie reopened = nullptr;
    ASSERT_EQ(NewMovieFromDataRef(&reopened, 0, nullptr, alias, FourCC("alis")), noErr);
    DisposeHandle(alias);
    ASSERT_NE(reopened, nullptr);
    ASSERT_EQ(GetMovieTrackCount(reopened), 2);
    // Movie tracks are numbered from 1.
    for (SInt32 t = 1; t <= 2; ++t) {
        Media media = GetTrackMedia(GetMovieIndTrack(reopened, t));
        OSType mediaType = 0;
        GetMediaHandlerDescription(media, &mediaType, nullptr, nullptr);
        const bool isVideo = mediaType == FourCC("vide");
        SCOPED_TRACE(isVideo ? "video" : "sound");
        Handle ref = nullptr;
        OSType refType = 0;
        // The pattern reference has to come back from the file byte for byte as it was set, since
        // its 16 bytes are all that the handler has to make the samples from.
        ASSERT_EQ(GetMediaDataRef(media, 1, &ref, &refType, nullptr), noErr);
        EXPECT_EQ(refType, FourCC("PATN"));
        EXPECT_EQ(BytesOf(ref), isVideo ? PatternRefBytes(kGrey, SInt64(kFrameBytes) * kFrames)
                                        : PatternRefBytes(0, SInt64(kSoundFrames) * kSoundFrameBytes));
        DisposeHandle(ref);

        // A read takes one video frame of 153600 bytes or one second of sound, 192000 bytes. The
        // step is in media time, 24 or 48000 units, which makes 50 reads of video and 2 of sound.
        const ByteCount chunkBytes = isVideo ? ByteCount(kFrameBytes) : ByteCount(kRate) * kSoundFrameBytes;
        const TimeValue64 step = isVideo ? kFrameDuration : kRate;
        const int reads = isVideo ? kFrames : kSoundFrames / kRate;
        Bytes buffer(chunkBytes);
        SInt64 samples = 0;
        for (int k = 0; k < reads; ++k) {
            // Neither medium holds 0xEE, so bytes that a read leaves out cannot pass for those of
            // the read before.
            std::fill(buffer.begin(), buffer.end(), 0xEE);
            ByteCount size = 0;
            ItemCount got = 0;
            ASSERT_EQ(GetMediaSample2(media, buffer.data(), chunkBytes, &size, k * step, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, isVideo ? 1 : ItemCount(kRate), &got, nullptr),
                      noErr)
                << k;
            ASSERT_EQ(size, chunkBytes) << k;
            samples += SInt64(got);
            const UInt8 expected = isVideo ? 0x80 : 0x00;
            ASSERT_TRUE(std::all_of(buffer.begin(), buffer.end(), [&](UInt8 b) { return b == expected; })) << k;
        }
        EXPECT_EQ(samples, isVideo ? kFrames : kSoundFrames);
    }
    // Each media reads through an instance of the registered pattern handler.
    EXPECT_EQ(CountComponentInstances(pattern), instancesBefore + 2);
    DisposeMovie(reopened);
    // Disposing of the movie has to close the two handler instances it was reading through.
    EXPECT_EQ(CountComponentInstances(pattern), instancesBefore);
}

}   // namespace
