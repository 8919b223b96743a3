// A placeholder movie whose sound lies on 'MExp' data and whose property atom names a client's procedures,
// built with the Toolbox calls an export from procedures uses: 2 s of 320 x 240 '2vuy' 'PATN' video at 25
// fps and 16-bit stereo 48 kHz sound. Local procedures deliver a known tone and 50 distinct frames. Flattened
// by the QuickTime movie exporter, exported by the MPEG-4 exporter and by the recording exporter through the
// movie-exporter override, and read back by ffprobe and ffmpeg. The override stays registered for the rest
// of the process, so this program is its own.

#include "components/datahandlers/MovieExportDataHandler.h"
#include "components/datahandlers/MovieExportOverride.h"
#include "components/datahandlers/PatternDataHandler.h"
#include "qtutils/support/UQTUtilsComponents.h"

#include "DataHandlerTestSupport.h"

#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>
#include <QuickTimeTesting/TRecordingExporter.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>

#include <LiveObjectRegistry.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace dhtest;

// Fifty frames at 25 fps last 2 s, the same as kSoundFrames at kRate, so both tracks end together.
constexpr int kWidth = 320, kHeight = 240, kFrames = 50;
// '2vuy' takes two bytes a pixel, so a frame is 320 * 240 * 2 = 153600 bytes.
constexpr SInt32 kFrameBytes = kWidth * kHeight * 2;
constexpr TimeScale kVideoMediaScale = 30000;
// 30000 / 25 = 1200 divides without remainder, so 50 frames add up to exactly 60000 units, or 2 s.
constexpr TimeValue kFrameDuration = kVideoMediaScale / 25;
constexpr TimeScale kRate = 48000;
constexpr SInt32 kSoundFrames = 2 * kRate;
// Goes into the 'MExp' record of the sound track, which is the second track MakePlaceholderMovie
// creates.
constexpr SInt32 kSoundTrackID = 2;
constexpr double kPi = 3.14159265358979323846;

// The tone: a slow sweep on each channel (left 330 Hz up by 110 Hz a second, right 550 Hz up by 165 Hz a
// second), so that no shift of it looks like the tone itself.
SInt16 ToneAt(SInt64 frame, int channel)
{
    const double t = double(frame) / kRate;
    // The frequency at time t is f0 + rise * t.
    const double f0 = channel == 0 ? 330.0 : 550.0, rise = channel == 0 ? 110.0 : 165.0;
    // The phase is the integral of that frequency, hence rise / 2 * t * t and not rise * t * t. On
    // the left channel the frequency reaches 330 + 110 * 2 = 550 Hz at the end of the 2 s. The
    // amplitude of 9000 stays well inside SInt16.
    return SInt16(std::lround(9000.0 * std::sin(2 * kPi * (f0 * t + rise / 2 * t * t))));
}

// Frame k: smooth waves that move with k, so every frame differs and each still compresses well.
Bytes FrameOf(int k)
{
    Bytes b(static_cast<size_t>(kFrameBytes));
    // Each step of x writes one four-byte group: two pixels with a luma each and one shared Cb and
    // Cr. The width must therefore be even.
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; x += 2) {
            UInt8* p = &b[size_t((y * kWidth + x) * 2)];
            // Luma stays within 56 to 196 and chroma within 88 to 168, so no value is clipped.
            // From one frame to the next the pattern moves 5 pixels to the left and 2 lines down.
            const auto luma = [&](int px) {
                return UInt8(std::lround(126 + 70 * std::sin(2 * kPi * (px + 5 * k) / 80.0) *
                                                   std::cos(2 * kPi * (y - 2 * k) / 60.0)));
            };
            p[0] = UInt8(std::lround(128 + 40 * std::sin(2 * kPi * (y + 3 * k) / 120.0)));   // Cb
            p[1] = luma(x);
            // This wave repeats in k only after 80 frames, while the one along x in the luma is
            // back after 16; it keeps all 50 frames distinct.
            p[2] = UInt8(std::lround(128 + 40 * std::cos(2 * kPi * (x + 2 * k) / 160.0)));   // Cr
            p[3] = luma(x + 1);
        }
    return b;
}

// What the client's procedures delivered, call by call.
struct Delivery {
    OSType type;
    TimeValue time;
    // A copy, because the source's buffer is overwritten by its next call.
    Bytes bytes;
};

// The state behind one refCon. The buffer has to outlive ClientGetData, since the caller gets a
// bare pointer into it; it stays valid until the next call for the same source.
struct ClientSource {
    OSType type;
    std::vector<Delivery> delivered;
    Bytes buffer;
};

// Globals, because the procedures are plain functions that reach their state through the refCon
// alone. All the tests share them, and SetUp empties the logs between tests.
ClientSource gVideo{FourCC("vide"), {}, {}};
ClientSource gSound{FourCC("soun"), {}, {}};

// The refCons are small numbers: the records carry them in 32 bits.
ClientSource& SourceOf(SRefCon refCon) { return uintptr_t(refCon) == 1 ? gVideo : gSound; }
// SourceOf takes 1 as video and any other value as sound.
constexpr UInt32 kVideoRefCon = 1, kSoundRefCon = 2;

// Answers for both sources through one procedure. The value is copied out in the width the
// property calls for, and a property the source doesn't have returns -2. The track ID isn't looked
// at.
OSErr ClientGetProperty(SRefCon refCon, SInt32, OSType property, void* value)
{
    const bool video = SourceOf(refCon).type == FourCC("vide");
    switch (property) {
    // The scale given here is also the unit of the requestedTime that ClientGetData expects: video
    // reports 50 at 25, sound 96000 at 48000, both 2 s.
    case FourCC("dura"): {
        TimeRecord r{};
        r.value = video ? kFrames : kSoundFrames;
        r.scale = video ? 25 : kRate;
        std::memcpy(value, &r, sizeof r);
        return noErr;
    }
    case FourCC("wdth"):
    case FourCC("hegt"): {
        if (!video)
            return -2;
        // A 16.16 value: a width of 320 becomes 0x01400000.
        const Fixed v = Fixed(property == FourCC("wdth") ? kWidth : kHeight) << 16;
        std::memcpy(value, &v, 4);
        return noErr;
    }
    case FourCC("ssrt"): {
        // 48000 shifted left by 16 is 0xBB800000, which has its top bit set, so the unsigned type
        // is needed to keep the rate positive.
        const UnsignedFixed v = UnsignedFixed(kRate) << 16;
        std::memcpy(value, &v, 4);
        // The value has been written by now in either case; it is the result that tells a caller
        // asking about the video source that there is no such property.
        return video ? OSErr(-2) : OSErr(noErr);
    }
    case FourCC("ssct"): {
        const OSType v = FourCC("twos");
        std::memcpy(value, &v, 4);
        return video ? OSErr(-2) : OSErr(noErr);
    }
    case FourCC("ssss"):
    case FourCC("sscc"): {
        const SInt16 v = property == FourCC("ssss") ? 16 : 2;   // bits per sample, channels
        std::memcpy(value, &v, 2);
        return video ? OSErr(-2) : OSErr(noErr);
    }
    default: return -2;
    }
}

// Delivers one frame or a run of sound and logs a copy of it, so that the tests can compare what
// was handed over with what reached the output. requestedTime counts frames for video and sample
// frames for sound, which makes it a direct index for FrameOf and ToneAt.
OSErr ClientGetData(SRefCon refCon, MovieExportGetDataParams* p)
{
    ClientSource& s = SourceOf(refCon);
    const bool video = s.type == FourCC("vide");
    const SInt32 total = video ? kFrames : kSoundFrames;
    // Outside the source the answer is noErr with no data. Such a call is not logged, so the
    // delivered counts in the tests leave out the request that finds the end.
    if (p->requestedTime < 0 || p->requestedTime >= total) {
        p->dataSize = 0;
        return noErr;
    }
    if (video) {
        s.buffer = FrameOf(int(p->requestedTime));
        p->actualSampleCount = 1;
        p->descType = FourCC("2vuy");
    } else {
        // A request that names no count gets 4800 frames, a tenth of a second.
        const SInt32 wanted = p->requestedSampleCount > 0 ? p->requestedSampleCount : 4800;
        // The last run is cut at the end: 4800 frames wanted at time 95000 give 96000 - 95000 =
        // 1000.
        const SInt32 n = std::min(wanted, total - p->requestedTime);
        s.buffer.clear();
        for (SInt64 i = p->requestedTime; i < p->requestedTime + n; ++i)
            for (int c = 0; c < 2; ++c) {
                // Made unsigned first, so that the shift below splits negative samples into plain
                // bytes.
                const UInt16 v = UInt16(ToneAt(i, c));
                s.buffer.push_back(UInt8(v >> 8));   // 'twos': big-endian
                s.buffer.push_back(UInt8(v));
            }
        p->actualSampleCount = n;
        p->descType = FourCC("twos");
    }
    p->actualTime = p->requestedTime;
    p->durationPerSample = 1;
    // Taken after the buffer is complete, as growing it may move its storage.
    p->dataPtr = reinterpret_cast<Ptr>(s.buffer.data());
    p->dataSize = SInt32(s.buffer.size());
    p->desc = nullptr;
    p->sampleFlags = 0;
    s.delivered.push_back({s.type, p->requestedTime, s.buffer});
    return noErr;
}

// Joins the deliveries in the order of the calls, not by time. The result equals the source's data
// just when the calls ran forward without gaps or repeats.
Bytes Concatenated(const ClientSource& s)
{
    Bytes all;
    for (const Delivery& d : s.delivered)
        all.insert(all.end(), d.bytes.begin(), d.bytes.end());
    return all;
}

// Grey 'PATN' frames for the video, the client's sound on 'MExp' data, and both sources in 'VrNw'.
Movie MakePlaceholderMovie()
{
    // The caller owns the movie and disposes of it. A failed step in here is recorded as a test
    // failure but doesn't stop the build-up.
    Movie m = NewMovie(0);
    Track vt = NewMovieTrack(m, Fixed(kWidth) << 16, Fixed(kHeight) << 16, 0);
    // The data reference promises 153600 * 50 = 7680000 bytes, enough for all the sample
    // references added below.
    Handle vref = PatternDataRef{0x80108010, SInt64(kFrameBytes) * kFrames}.NewHandle();
    Media vm = NewTrackMedia(vt, FourCC("vide"), kVideoMediaScale, vref, PatternDataRef::kType);
    DisposeHandle(vref);
    Handle vd = TwoVuyDescription(kWidth, kHeight);
    // One call adds all 50 samples, which share a size, a duration of 1200 and a description.
    EXPECT_EQ(AddMediaSampleReference(vm, 0, UInt32(kFrames * kFrameBytes), kFrameDuration, vd, kFrames, 0, nullptr),
              noErr);
    DisposeHandle(vd);
    // The rate 0x10000 is 1.0 in fixed point, so the media's 2 s take 2 s in the track.
    EXPECT_EQ(InsertMediaIntoTrack(vt, 0, 0, GetMediaDuration(vm), 0x10000), noErr);

    // A sound track has no picture size; 0x100 is full volume in 8.8 fixed point.
    Track st = NewMovieTrack(m, 0, 0, 0x100);
    // The record carries the procedures' addresses as words together with the refCon, so they hold
    // good only within this process.
    const MovieExportDataRef sref{
        FourCC("soun"), kSoundTrackID, kRate, ProcToWord(&ClientGetProperty), ProcToWord(&ClientGetData), kSoundRefCon};
    Handle sh = sref.NewHandle();
    Media sm = NewTrackMedia(st, FourCC("soun"), kRate, sh, MovieExportDataRef::kType);
    DisposeHandle(sh);
    Handle sd = StereoTwosDescription(kRate);
    // Two references of one second each, at byte offsets 0 and 192000 with four bytes a frame. The
    // flattening test relies on this split when it expects exactly two calls, at times 0 and
    // 48000.
    for (SInt32 at = 0; at < kSoundFrames; at += kRate)
        EXPECT_EQ(AddMediaSampleReference(sm, at * 4, UInt32(kRate * 4), 1, sd, kRate, 0, nullptr), noErr);
    DisposeHandle(sd);
    EXPECT_EQ(InsertMediaIntoTrack(st, 0, 0, GetMediaDuration(sm), 0x10000), noErr);
    SetMovieActive(m, true);

    // The first field is the time scale of each source and has to agree with the scale
    // ClientGetProperty gives for 'dura'.
    const QTDataSourceRecord video{25, ProcToWord(&ClientGetProperty), ProcToWord(&ClientGetData), kVideoRefCon};
    const QTDataSourceRecord sound{UInt32(kRate), ProcToWord(&ClientGetProperty), ProcToWord(&ClientGetData),
                                   kSoundRefCon};
    EXPECT_EQ(UQTUtils::SetMovieDataSourceProperties(m, &video, &sound), noErr);
    return m;
}

// The tone as ffmpeg writes it with -f s16le.
Bytes ToneS16LE(SInt64 frames)
{
    // Low byte first, the reverse of what ClientGetData delivers.
    Bytes b;
    for (SInt64 i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c) {
            const UInt16 v = UInt16(ToneAt(i, c));
            b.push_back(UInt8(v));
            b.push_back(UInt8(v >> 8));
        }
    return b;
}

// Compares one frame that starts at byte `at`, over luma and chroma alike. The caller must have
// checked that the decoded data reaches at + expected.size(). Identical frames give 99, which
// avoids a division by zero. The 35 dB the MPEG-4 test asks for is a mean squared error of about
// 20.6, or some 4.5 levels a byte.
double FramePSNR(const std::string& decoded, size_t at, const Bytes& expected)
{
    double sum = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const double d = double(UInt8(decoded[at + i])) - double(expected[i]);
        sum += d * d;
    }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(expected.size()) / sum);
}

// The best SNR of the decoded sound against the tone over the middle second, for lags of up to 2048
// frames either way (the encoder's priming may or may not have been cut by the reader).
double ToneSNR(const std::string& pcm, int* lagOut)
{
    // Copied with memcpy, as the string's bytes needn't be aligned for SInt16. The value is read
    // in the host's byte order, so s16le data needs a little-endian host.
    const auto sample = [&](SInt64 frame, int c) {
        SInt16 v;
        std::memcpy(&v, pcm.data() + (frame * 2 + c) * 2, 2);
        return double(v);
    };
    const SInt64 frames = SInt64(pcm.size() / 4);
    double best = -100;
    // A positive lag means that the decoded sound comes late: at lag 1024, tone frame 24000 is
    // compared with decoded frame 25024.
    for (int lag = -2048; lag <= 2048; ++lag) {
        double signal = 0, noise = 0;
        for (SInt64 i = kRate / 2; i < kRate * 3 / 2; ++i) {
            const SInt64 j = i + lag;
            // Pairs outside the decoded sound count for neither signal nor noise. With no pair at
            // all the noise would be 0 and score 99, so the caller checks the length first.
            if (j < 0 || j >= frames)
                continue;
            for (int c = 0; c < 2; ++c) {
                const double ref = ToneAt(i, c);
                signal += ref * ref;
                noise += (sample(j, c) - ref) * (sample(j, c) - ref);
            }
        }
        // At 30 dB the error holds a thousandth of the tone's power.
        const double snr = noise == 0 ? 99 : 10 * std::log10(signal / noise);
        if (snr > best) {
            best = snr;
            *lagOut = lag;
        }
    }
    return best;
}

// Needs the components registered once for the suite and gives each test empty logs and a folder
// of its own.
class PlaceholderExportOracleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(EnterMovies(), noErr);
        // Both data handlers have to be registered before a movie is made, because the media name
        // them by their data reference types.
        ASSERT_NE(PatternDataHandler::Register(), nullptr);
        ASSERT_NE(MovieExportDataHandler::Register(), nullptr);
        ASSERT_NE(MovieExportOverride::Register(), nullptr);
    }
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        // The tests count deliveries, so none may be left from the test before.
        gVideo.delivered.clear();
        gSound.delivered.clear();
        std::string tmpl = testing::TempDir() + "placeholder.XXXXXX";
        // mkdtemp writes the final name over the X characters, hence the writable string. The
        // member is set only after success.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp; dir is still empty then and there is nothing
        // to remove.
        if (!dir.empty())
            std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string dir;
};

TEST_F(PlaceholderExportOracleTest, FlattenedMovieHoldsTheSoundGetDataDelivered)
{
    Movie m = MakePlaceholderMovie();
    ASSERT_NE(m, nullptr);
    // Two seconds in the movie's own time scale, checked before any export relies on it.
    ASSERT_EQ(GetMovieDuration(m), 2 * GetMovieTimeScale(m));
    ComponentInstance exporter = OpenComponent(MovieExportOverride::CapturedExporter());
    ASSERT_NE(exporter, nullptr);
    const std::string out = dir + "/flat.mov";
    Handle alias = AliasOf(out);
    ASSERT_EQ(MovieExportToDataRef(exporter, alias, FourCC("alis"), m, nullptr, 0, GetMovieDuration(m)), noErr);
    DisposeHandle(alias);
    CloseComponent(exporter);
    DisposeMovie(m);

    // Through 'MExp', one second per call from time 0, in order, and nothing from the video procedures.
    ASSERT_EQ(gSound.delivered.size(), 2u);
    EXPECT_EQ(gSound.delivered[0].time, 0);
    EXPECT_EQ(gSound.delivered[1].time, kRate);
    EXPECT_TRUE(gVideo.delivered.empty());

    TJsonValue probe;
    ASSERT_TRUE(FFprobe(out, {}, &probe));
    const TJsonValue* sound = nullptr;
    for (const TJsonValue& s : probe["streams"].items)
        if (s["codec_type"].text == "audio")
            sound = &s;
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ((*sound)["codec_name"].text, "pcm_s16be");
    EXPECT_EQ((*sound)["sample_rate"].Int(), kRate);
    EXPECT_EQ((*sound)["channels"].Int(), 2);
    EXPECT_EQ((*sound)["duration_ts"].Int(), kSoundFrames);
    int status = -1;
    const std::string pcm = RunCapture("ffmpeg -v error -i " + ShellQuote(out) + " -map 0:a -f s16le -", &status);
    EXPECT_EQ(status, 0);
    // Checked before the comparison below, which reads as many bytes from pcm as the expected tone
    // has.
    ASSERT_EQ(pcm.size(), size_t(kSoundFrames) * 4);
    const Bytes expected = ToneS16LE(kSoundFrames);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reinterpret_cast<const UInt8*>(pcm.data())));
    // And the delivered bytes are that tone, big-endian.
    Bytes delivered = Concatenated(gSound);
    // Swapping each pair turns the big-endian deliveries into the order of ToneS16LE. PCM loses
    // nothing, so the match must be exact.
    for (size_t i = 0; i + 1 < delivered.size(); i += 2)
        std::swap(delivered[i], delivered[i + 1]);
    EXPECT_TRUE(delivered == expected);
}

TEST_F(PlaceholderExportOracleTest, MPEG4ExportThroughTheOverrideCarriesTheClientsFramesAndTone)
{
    Movie m = MakePlaceholderMovie();
    ASSERT_NE(m, nullptr);
    const std::string out = dir + "/client.mp4";
    ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("mpg4"));
    ASSERT_NE(exporter, nullptr);
    Handle alias = AliasOf(out);
    ASSERT_EQ(MovieExportToDataRef(exporter, alias, FourCC("alis"), m, nullptr, 0, GetMovieDuration(m)), noErr);
    DisposeHandle(alias);
    CloseComponent(exporter);
    DisposeMovie(m);
    // Every frame came from the client's video procedures, in order.
    ASSERT_EQ(gVideo.delivered.size(), size_t(kFrames));
    for (int k = 0; k < kFrames; ++k)
        EXPECT_EQ(gVideo.delivered[size_t(k)].time, k);

    TJsonValue probe;
    TProbeOptions options;
    // Without the count of decoded frames ffprobe reports no nb_read_frames.
    options.countFrames = true;
    ASSERT_TRUE(FFprobe(out, options, &probe));
    const TJsonValue* video = nullptr;
    const TJsonValue* sound = nullptr;
    // Whatever isn't video is taken as sound; the codec check further down confirms it.
    for (const TJsonValue& s : probe["streams"].items)
        (s["codec_type"].text == "video" ? video : sound) = &s;
    ASSERT_NE(video, nullptr);
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ((*video)["codec_name"].text, "h264");
    EXPECT_EQ((*video)["nb_read_frames"].Int(), kFrames);
    EXPECT_EQ((*video)["width"].Int(), kWidth);
    EXPECT_EQ((*video)["height"].Int(), kHeight);
    EXPECT_EQ((*video)["r_frame_rate"].text, "25/1");
    EXPECT_DOUBLE_EQ(std::stod((*video)["start_time"].text), 0.0);
    EXPECT_NEAR(std::stod((*video)["duration"].text), 2.0, 1e-3);
    EXPECT_EQ((*sound)["codec_name"].text, "aac");
    EXPECT_EQ((*sound)["sample_rate"].Int(), kRate);
    EXPECT_EQ((*sound)["channels"].Int(), 2);
    // The tolerance of 2048 / 48000, about 43 ms, is two AAC frames of 1024 samples and leaves
    // room for priming and padding.
    EXPECT_NEAR(std::stod((*sound)["start_time"].text), 0.0, 2048.0 / kRate);
    EXPECT_NEAR(std::stod((*sound)["duration"].text), 2.0, 2048.0 / kRate);
    // Decodable from its first packet: a sync sample at time 0.
    const TJsonValue* first = nullptr;
    for (const TJsonValue& pk : probe["packets"].items)
        if (pk["codec_type"].text == "video" && !first)
            first = &pk;
    ASSERT_NE(first, nullptr);
    // ffprobe marks a key frame's packet with K.
    EXPECT_NE((*first)["flags"].text.find('K'), std::string::npos);
    EXPECT_DOUBLE_EQ(std::stod((*first)["pts_time"].text), 0.0);
    int status = -1;
    // At this log level ffmpeg prints errors alone, and 2>&1 brings them into the captured text,
    // so an empty result means a decode without complaints.
    const std::string messages =
        RunCapture("ffmpeg -nostdin -v error -i " + ShellQuote(out) + " -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(messages, "");

    // uyvy422 has the byte order Cb, Y, Cr, Y of '2vuy', so the output compares byte for byte with
    // FrameOf.
    const std::string frames = RunCapture(
        "ffmpeg -nostdin -v error -i " + ShellQuote(out) + " -map 0:v -f rawvideo -pix_fmt uyvy422 -", &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(frames.size(), size_t(kFrameBytes) * kFrames);
    for (int k = 0; k < kFrames; ++k) {
        const double psnr = FramePSNR(frames, size_t(k) * kFrameBytes, FrameOf(k));
        EXPECT_GE(psnr, 35.0) << "frame " << k;
        // Each frame is its own, not a neighbour's.
        if (k + 1 < kFrames) {
            // A shift by one frame could still look similar, so the frame must also match its own
            // source better than the next one.
            EXPECT_GT(psnr, FramePSNR(frames, size_t(k) * kFrameBytes, FrameOf(k + 1))) << "frame " << k;
        }
    }
    const std::string pcm =
        RunCapture("ffmpeg -nostdin -v error -i " + ShellQuote(out) + " -map 0:a -f s16le -ac 2 -ar 48000 -", &status);
    EXPECT_EQ(status, 0);
    // At least 72000 frames, which covers the middle second that ToneSNR measures at lag 0.
    ASSERT_GE(pcm.size(), size_t(kRate) * 3 / 2 * 4);
    int lag = 0;
    EXPECT_GE(ToneSNR(pcm, &lag), 30.0) << "lag " << lag;
}

TEST_F(PlaceholderExportOracleTest, RecordingExporterReceivesWhatTheProceduresDelivered)
{
    // Declared before the export and read after the exporter is closed, so the recorded samples
    // must belong to this object and not to the component instance.
    TRecordingExporter recording;
    Movie m = MakePlaceholderMovie();
    ASSERT_NE(m, nullptr);
    ComponentInstance exporter = OpenComponent(recording.Component());
    ASSERT_NE(exporter, nullptr);
    const std::string out = dir + "/rec.out";
    Handle alias = AliasOf(out);
    ASSERT_EQ(MovieExportToDataRef(exporter, alias, FourCC("alis"), m, nullptr, 0, GetMovieDuration(m)), noErr);
    DisposeHandle(alias);
    CloseComponent(exporter);
    DisposeMovie(m);

    Bytes video, sound;
    for (const RecordedExportSample& s : recording.Samples()) {
        // The tracks may be interleaved in the recording; sorting them by type restores each one's
        // own order for the comparison with the delivery logs.
        Bytes& into = s.trackType == FourCC("vide") ? video : sound;
        into.insert(into.end(), s.bytes.begin(), s.bytes.end());
    }
    EXPECT_EQ(video.size(), size_t(kFrameBytes) * kFrames);
    EXPECT_EQ(sound.size(), size_t(kSoundFrames) * 4);
    EXPECT_TRUE(video == Concatenated(gVideo));
    EXPECT_TRUE(sound == Concatenated(gSound));
    // Both pulls ended as a source ends, the override's answers taking them to the client.
    const auto pulls = recording.PullResults();
    // Both types must be present, as the loop below would pass over a missing one in silence.
    ASSERT_EQ(pulls.count(FourCC("vide")), 1u);
    ASSERT_EQ(pulls.count(FourCC("soun")), 1u);
    for (const auto& [type, result] : pulls)
        EXPECT_TRUE(result == noErr || result == eofErr) << type << ": " << result;
}

}   // namespace
