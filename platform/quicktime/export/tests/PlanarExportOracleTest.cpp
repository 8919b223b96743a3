// 4:2:0 pictures from an MPEG-2 program stream to H.264 as they stand: the media handler's 'y420' planes
// through the session encoder, against the same frames taken the way round '2vuy' (4:2:0 to 4:2:2 for the
// cursor, back to 4:2:0 for the encoder), and the whole recording through the MPEG-4 exporter; each
// decoded by ffmpeg and compared with ffmpeg's own decode of the recording, luma and chroma apart.

#include "VideoEncoderTestSupport.h"

#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <QuickTime/QuickTimeComponents.h>

#include <cmath>
#include <cstdio>

namespace {

using namespace videotest;
using exporttest::TempDir;

constexpr int kWidth = 320, kHeight = 240;
// Three bytes for every two pixels: 320 * 240 = 76800 luma bytes, then two chroma planes of 160 *
// 120 = 19200 each, 115200 in all. Indexing by frame holds only while the planes are packed
// without row padding.
constexpr size_t kLuma = size_t(kWidth) * kHeight, kFrameBytes = kLuma * 3 / 2;

struct Quality {
    double luma = 0, chroma = 0;   // dB over all frames
    size_t frames = 0;
};

// PSNR of every frame's luma and chroma planes against the reference frames, as packed yuv420p.
Quality Compare(const std::string& got, const std::string& want)
{
    // Only whole frames present in both strings are measured; a longer tail or a partial last
    // frame is ignored. Missing frames therefore don't lower the figures, and callers have to
    // check `frames` as well.
    Quality q;
    double sums[2] = {};
    size_t counts[2] = {};
    q.frames = std::min(got.size(), want.size()) / kFrameBytes;
    for (size_t f = 0; f < q.frames; ++f)
        for (size_t i = 0; i < kFrameBytes; ++i) {
            const double d = double(UInt8(got[f * kFrameBytes + i])) - double(UInt8(want[f * kFrameBytes + i]));
            // The comparison picks the slot: 0 for luma, 1 for both chroma planes pooled together.
            sums[i >= kLuma] += d * d;
            ++counts[i >= kLuma];
        }
    const auto db = [](double sum, size_t n) {
        // Identical planes have no error to divide by, so they score a fixed 99 dB, as does a
        // comparison of no frames at all. Otherwise a mean squared error of 6.5 gives 10 *
        // log10(65025 / 6.5), about 40 dB.
        return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / sum);
    };
    q.luma = db(sums[0], counts[0]);
    q.chroma = db(sums[1], counts[1]);
    return q;
}

std::string DecodeYUV(const std::string& path)
{
    // `-vsync 0` keeps ffmpeg from repeating or dropping frames to even out the rate, so frame n
    // of one decode can be set against frame n of another.
    return RunCapture("ffmpeg -v error -i " + ShellQuote(path) + " -map 0:v:0 -vsync 0 -f rawvideo -pix_fmt yuv420p -");
}

// Every picture of the movie's video through the 'MooV' exporter's cursor, asked for in `format`.
OSErr PullFrames(Movie movie, OSType format, std::vector<Bytes>* frames, Bytes* description, TimeValue* perFrame)
{
    ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    if (!exporter)
        return -1;
    const Bytes asked = exporttest::FormatDescription(FourCC("vide"), format);
    Handle h = nullptr;
    PtrToHand(asked.data(), &h, Size(asked.size()));
    OSErr err = OSErr(MovieExportSetSampleDescription(exporter, h, FourCC("vide")));
    DisposeHandle(h);
    TimeScale scale = 0;
    MovieExportGetPropertyProcPtr getProperty = nullptr;
    MovieExportGetDataProcPtr getData = nullptr;
    SRefCon refcon = nullptr;
    if (!err)
        err = OSErr(MovieExportNewGetDataAndPropertiesProcs(exporter, FourCC("vide"), &scale, movie, nullptr, 0, 0,
                                                            &getProperty, &getData, &refcon));
    // Asks for one picture after another until the getter answers eofErr, which is the normal end
    // and becomes noErr. Any other error ends the loop and is returned.
    for (TimeValue at = 0; !err;) {
        MovieExportGetDataParams p{};
        p.recordSize = sizeof(p);
        p.requestedTime = at;
        if ((err = getData(refcon, &p)) == eofErr) {
            err = noErr;
            break;
        }
        // The description comes from the first call that supplies one. Its bytes are copied out,
        // so they outlast the exporter, which is closed before the caller uses them.
        if (!err && description->empty() && p.desc)
            description->assign(reinterpret_cast<UInt8*>(*p.desc),
                                reinterpret_cast<UInt8*>(*p.desc) + GetHandleSize(p.desc));
        frames->emplace_back(reinterpret_cast<UInt8*>(p.dataPtr), reinterpret_cast<UInt8*>(p.dataPtr) + p.dataSize);
        *perFrame = p.durationPerSample;
        // The next request starts where this picture ends, by the time the getter reported rather
        // than the one asked for. At 25 pictures a second in a scale of 600 that would be 0, 24,
        // 48.
        at = p.actualTime + p.durationPerSample;
    }
    // `getData` is still null when the procedures could not be had. They belong to this exporter
    // instance, so they go before it is closed.
    if (getData)
        MovieExportDisposeGetDataAndPropertiesProcs(exporter, getProperty, getData, refcon);
    CloseComponent(exporter);
    return err;
}

class PlanarExportOracleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running.
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "no ffmpeg/ffprobe";
        ASSERT_EQ(EnterMovies(), noErr);
        ASSERT_FALSE(dir.path.empty());
    }
    std::string Path(const std::string& name) const { return dir.path + "/" + name; }
    TempDir dir;
};

// A single ffmpeg decode of the recording is the yardstick for three results: the encoder fed
// '2vuy', the encoder fed 'y420', and the full export, which is then judged against the first two.
TEST_F(PlanarExportOracleTest, H264FromTheDecodersOwnPlanesKeepsMoreOfTheRecording)
{
    const std::string recording = Path("recording.vob");
    // Two seconds at 25 frames a second make the 50 frames expected throughout. `-bf 2` allows B
    // frames, so pictures may be stored in another order than they are shown.
    ASSERT_TRUE(MakeFixture(recording, "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                                       "sine=frequency=440:sample_rate=48000 -t 2 -c:v mpeg2video -b:v 3000k -g 12 "
                                       "-bf 2 -c:a mp2 -b:a 128k -f vob"));
    const std::string reference = DecodeYUV(recording);
    ASSERT_EQ(reference.size() % kFrameBytes, 0u);
    ASSERT_EQ(reference.size() / kFrameBytes, 50u);
    Movie movie = exporttest::OpenMovie(recording);
    ASSERT_NE(movie, nullptr);

    // The same frames both ways into encoders of the settings the MPEG-4 exporter takes by default.
    Quality quality[2];
    // The order matters: the expectations after the loop read quality[0] as '2vuy' and quality[1]
    // as 'y420'.
    const OSType forms[2] = {FourCC("2vuy"), FourCC("y420")};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i ? "y420" : "2vuy");
        std::vector<Bytes> frames;
        Bytes description;
        TimeValue perFrame = 0;
        ASSERT_EQ(PullFrames(movie, forms[i], &frames, &description, &perFrame), noErr);
        ASSERT_EQ(frames.size(), 50u);
        ASSERT_GT(perFrame, 0);
        // Makes sure the exporter delivered the format asked for; with another one the two passes
        // would not compare what their names say.
        ASSERT_EQ(HeadOf(description).cType, forms[i]);
        if (forms[i] == FourCC("y420")) {
            // The pictures as the decoder gave them.
            for (size_t f = 0; f < frames.size(); ++f)
                ASSERT_EQ(0, std::memcmp(frames[f].data(), reference.data() + f * kFrameBytes, kFrameBytes)) << f;
        }
        std::unique_ptr<CExportEncoder> e;
        // The frame rate is 16.16 fixed point: 25 << 16 is 1638400. Each pass makes its own
        // encoder, so no state carries over from the first to the second.
        ASSERT_EQ(ExportMakeVideoEncoder(
                      Settings("avc1"),
                      {kWidth, kHeight, GetMediaTimeScale(GetTrackMedia(GetMovieIndTrack(movie, 1))), Fixed(25) << 16},
                      ExportForm::ISO, &e),
                  noErr);
        EXPECT_EQ(HeadOf(e->PreferredInputDescription()).cType, FourCC("y420"));
        Encoded out;
        ASSERT_EQ(EncodeFrames(
                      *e, description, int(frames.size()), perFrame, [&](int k) { return frames[size_t(k)]; }, &out),
                  noErr);
        const std::string path = Path(std::string("through-") + (i ? "y420" : "2vuy") + ".mp4");
        WriteMovie(out, kWidth, kHeight, path, true);
        quality[i] = Compare(DecodeYUV(path), reference);
        EXPECT_EQ(quality[i].frames, 50u);
    }
    std::printf("[ encoder ] through '2vuy': luma %.2f dB, chroma %.2f dB; as 'y420': luma %.2f dB, chroma %.2f dB\n",
                quality[0].luma, quality[0].chroma, quality[1].luma, quality[1].chroma);
    // Half a decibel more means about 11 per cent less squared error: with '2vuy' at 38.0 dB,
    // 'y420' has to exceed 38.5. Luma may fall by less than 0.3 dB, but must stay above 40.
    EXPECT_GT(quality[1].chroma, quality[0].chroma + 0.5) << "the chroma round trip no longer softens";
    EXPECT_GT(quality[1].luma, quality[0].luma - 0.3);
    EXPECT_GT(quality[1].luma, 40.0);

    // The whole recording through the MPEG-4 exporter takes the same way.
    const std::string exported = Path("exported.mp4");
    ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("mpg4"));
    ASSERT_NE(exporter, nullptr);
    Handle alias = exporttest::AliasOf(exported);
    // A null track with the full duration from 0 exports the whole movie. Being an EXPECT, a
    // failure still lets the alias and the exporter be released.
    EXPECT_EQ(MovieExportToDataRef(exporter, alias, FourCC("alis"), movie, nullptr, 0, GetMovieDuration(movie)), noErr);
    DisposeHandle(alias);
    CloseComponent(exporter);
    const Quality whole = Compare(DecodeYUV(exported), reference);
    std::printf("[ exporter ] luma %.2f dB, chroma %.2f dB over %zu frames\n", whole.luma, whole.chroma, whole.frames);
    EXPECT_EQ(whole.frames, 50u);
    // Beating the '2vuy' chroma and landing within 0.5 dB of the 'y420' pass on both counts ties
    // the exporter's result to the planar route.
    EXPECT_GT(whole.chroma, quality[0].chroma + 0.5);
    EXPECT_NEAR(whole.chroma, quality[1].chroma, 0.5);
    EXPECT_NEAR(whole.luma, quality[1].luma, 0.5);
    DisposeMovie(movie);
}

}   // namespace
