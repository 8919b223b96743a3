// Movies whose atom the writer made, read by ffprobe, ffmpeg and mediainfo and by the layer's own reader:
// a test-written 'mdat' of raw frames and PCM samples, then the writer's 'moov', its 'url ' references
// naming the file itself.

#include "AtomTestSupport.h"
#include "qtutils/atoms/CMovieAtom.h"

#include <QuickTime/Movies.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace atoms_test;

namespace {

// Builds small movie files from generated frames and samples and checks that separate readers find
// in them what went in. The tests make raw fixtures with ffmpeg, hand the bytes and a sound
// description to WriteMovie, then probe the file by its path. The chunk offsets in the 'moov', the
// order of the bytes in the 'mdat' and the sizes in the descriptions have to agree, so a change to
// one needs the others changed too. The movie toolbox is entered before the tests run, and both
// tests skip when ffmpeg or ffprobe is absent.
class MoviesEnvironment : public ::testing::Environment {
public:
    // A fatal failure in a global set-up makes googletest leave out the tests, so none runs
    // without the toolbox.
    void SetUp() override { ASSERT_EQ(EnterMovies(), noErr); }
};
// The pointer exists to make the registration run during static initialisation, before main starts
// the tests; googletest takes ownership of the environment.
const auto* const kMovies = ::testing::AddGlobalTestEnvironment(new MoviesEnvironment);

// mediainfo is left out because its check is optional and the first test looks for it separately.
bool HaveTools() { return HaveProgram("ffmpeg") && HaveProgram("ffprobe"); }

std::string Folder()
{
    const std::string dir = FixtureFolder() + "/qtutils-atoms";
    std::system(("mkdir -p " + ShellQuote(dir)).c_str());
    return dir;
}

// A file that can't be opened gives an empty result, not an error, so the first test asserts the
// sizes before using the bytes.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A frame is 32 x 24 x 4 = 3072 bytes and ten make 30,720. The ffmpeg arguments in the tests spell
// out the same size, rate and count, so change them together.
constexpr int kWidth = 32, kHeight = 24, kFrames = 10, kFrameBytes = kWidth * kHeight * 4;
// One second of sound: 8000 frames of two 16-bit channels, 32,000 bytes.
constexpr int kRate = 8000, kChannels = 2, kAudioFrames = 8000;

// Lays out an ImageDescription field by field in native byte order, the in-memory form the toolbox
// uses, and not the big-endian form of the file.
Bytes VideoDescription()
{
    Bytes d(86, 0);
    PutNative<UInt32>(d, 0, 86);
    PutNative<UInt32>(d, 4, FourCC("raw "));
    // Data reference index 1, the one WriteMovie adds to the media before the samples.
    PutNative<UInt16>(d, 14, 1);
    PutNative<UInt16>(d, 16, 1);
    PutNative<UInt32>(d, 24, 0x400);
    PutNative<UInt32>(d, 28, 0x400);
    PutNative<UInt16>(d, 32, kWidth);
    PutNative<UInt16>(d, 34, kHeight);
    // Resolutions are 16.16 fixed point, here 72 pixels per inch.
    PutNative<UInt32>(d, 36, 72u << 16);
    PutNative<UInt32>(d, 40, 72u << 16);
    PutNative<UInt32>(d, 44, kFrameBytes);
    PutNative<UInt16>(d, 48, 1);
    // A depth of 32 bits matches the four bytes a pixel of the argb fixture; the -1 after it means
    // no colour table.
    PutNative<UInt16>(d, 82, 32);
    PutNative<SInt16>(d, 84, -1);
    return d;
}

// Fills the 36 bytes that the three versions of a sound description share; a larger size leaves
// zeroed room behind them for the version's own fields. The rate is 16.16 fixed point, so it can't
// express 65,536 Hz or more.
Bytes SoundHead(size_t size, OSType format, UInt16 version, UInt16 channels, UInt16 bits, UInt32 rate16)
{
    Bytes d(size, 0);
    PutNative<UInt32>(d, 0, UInt32(size));
    PutNative<UInt32>(d, 4, format);
    PutNative<UInt16>(d, 14, 1);
    PutNative<UInt16>(d, 16, version);
    PutNative<UInt16>(d, 24, channels);
    PutNative<UInt16>(d, 26, bits);
    PutNative<UInt32>(d, 32, rate16);
    return d;
}
Bytes TwosV0(int rate, int channels)
{
    return SoundHead(36, FourCC("twos"), 0, UInt16(channels), 16, UInt32(rate) << 16);
}
Bytes SowtV1(int rate, int channels)
{
    Bytes d = SoundHead(52, FourCC("sowt"), 1, UInt16(channels), 16, UInt32(rate) << 16);
    PutNative<UInt16>(d, 28, UInt16(-1));
    PutNative<UInt32>(d, 36, 1);
    PutNative<UInt32>(d, 40, 2);
    // Bytes per frame: two for each channel, so 2 for the mono case.
    PutNative<UInt32>(d, 44, UInt32(2 * channels));
    PutNative<UInt32>(d, 48, 2);
    return d;
}
Bytes LpcmV2(int rate, int channels)
{
    // In version 2 the old fields hold fixed values, so this 3 is not the channel count and
    // 0x00010000 is not the rate. The real ones follow at offsets 48 and 40, the rate as a double,
    // which is how 96,000 Hz fits.
    Bytes d = SoundHead(72, FourCC("lpcm"), 2, 3, 16, 0x00010000);
    PutNative<UInt16>(d, 28, UInt16(-2));
    PutNative<UInt32>(d, 36, 72);
    PutNative<double>(d, 40, double(rate));
    PutNative<UInt32>(d, 48, UInt32(channels));
    PutNative<UInt32>(d, 52, 0x7F000000);
    PutNative<UInt32>(d, 56, 16);
    PutNative<UInt32>(d, 60, 0x0C);   // signed integer, packed, little-endian
    PutNative<UInt32>(d, 64, UInt32(2 * channels));
    PutNative<UInt32>(d, 68, 1);
    return d;
}

// Splits the offset into a signed high and an unsigned low half: 0x100000010 becomes hi 1 and lo
// 0x10. The duration counts units of the media's time scale, and the fields not set here stay
// zero.
SampleReference64Record Ref(SInt64 offset, UInt32 size, TimeValue duration, UInt32 samples)
{
    SampleReference64Record r{};
    r.dataOffset.hi = SInt32(UInt64(offset) >> 32);
    r.dataOffset.lo = UInt32(UInt64(offset));
    r.dataSize = size;
    r.durationPerSample = duration;
    r.numberOfSamples = samples;
    return r;
}

Handle UrlRef(const std::string& path)
{
    const std::string url = "file://" + path;
    return MakeHandle(Bytes(url.c_str(), url.c_str() + url.size() + 1));
}

// Writes 'mdat' (video, then audio) and the writer's 'moov' of both tracks; the movie handle stays the caller's.
Handle WriteMovie(const std::string& path, const Bytes& video, const Bytes& audio, const Bytes& soundDescription,
                  int rate, int bytesPerFrame)
{
    CMovieAtom movie;
    // Offsets count from the start of the file, past the 8-byte 'mdat' header. With 30,720 bytes
    // of video the sound starts at 30,728.
    const SInt64 videoAt = 8, audioAt = 8 + SInt64(video.size());
    Handle url = UrlRef(path);
    {
        CTrackAtom* track = movie.AddTrack(kWidth << 16, kHeight << 16, 0);
        CMediaAtom* media = track->NewMedia(FourCC("vide"), 600, nullptr, 0);
        EXPECT_EQ(media->AddDataRef(nullptr, url, FourCC("url ")), noErr);
        // Two chunks of five frames, 60 units each at 600.
        const SampleReference64Record refs[2] = {Ref(videoAt, 5 * kFrameBytes, 60, 5),
                                                 Ref(videoAt + 5 * kFrameBytes, 5 * kFrameBytes, 60, 5)};
        Handle desc = MakeHandle(VideoDescription());
        EXPECT_EQ(media->AddSampleReferences64(desc, 2, refs, nullptr), noErr);
        DisposeHandle(desc);
        // Has to follow the sample references, because the media's duration comes from them: 10
        // frames x 60 units = 600, inserted at rate 1.0.
        EXPECT_EQ(track->InsertMedia(0, 0, TimeValue(media->GetDuration()), 0x10000), noErr);
    }
    {
        CTrackAtom* track = movie.AddTrack(0, 0, 0x100);
        // The time scale equals the sample rate, so one audio frame lasts one unit.
        CMediaAtom* media = track->NewMedia(FourCC("soun"), rate, nullptr, 0);
        EXPECT_EQ(media->AddDataRef(nullptr, url, FourCC("url ")), noErr);
        const UInt32 frames = UInt32(audio.size() / size_t(bytesPerFrame));
        std::vector<SampleReference64Record> refs;
        // Cuts the sound into quarter-second chunks, the last one taking what is left. At 22,050
        // Hz, 11,025 frames become 5512, 5512 and 1. The rate must be at least 4, or the step is
        // zero and the loop doesn't end.
        for (UInt32 at = 0; at < frames; at += UInt32(rate / 4)) {
            const UInt32 n = std::min<UInt32>(UInt32(rate / 4), frames - at);
            refs.push_back(Ref(audioAt + SInt64(at) * bytesPerFrame, n * UInt32(bytesPerFrame), 1, n));
        }
        Handle desc = MakeHandle(soundDescription);
        EXPECT_EQ(media->AddSampleReferences64(desc, long(refs.size()), refs.data(), nullptr), noErr);
        DisposeHandle(desc);
        EXPECT_EQ(track->InsertMedia(0, 0, TimeValue(media->GetDuration()), 0x10000), noErr);
    }
    // Both tracks have used the reference by now, and the movie is serialised after its release.
    DisposeHandle(url);
    Handle h = movie.CreateMovieHandle();
    if (!h)
        return nullptr;
    // The stream is closed when the function returns, so the readers find the complete file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The 'mdat' must come first, since the offsets above assume it. Its size counts its own
    // header: 8 + 30,720 + 32,000 = 62,728, which is where the 'moov' begins.
    const Bytes mdat = Cat({U32(UInt32(8 + video.size() + audio.size())), U32(FourCC("mdat")), video, audio});
    out.write(reinterpret_cast<const char*>(mdat.data()), std::streamsize(mdat.size()));
    out.write(*h, GetHandleSize(h));
    return h;
}

// Gives the first stream of that kind, or null. The pointer leads into the probe result, which has
// to outlive it.
const TJsonValue* Stream(const TJsonValue& probe, const char* kind)
{
    for (const TJsonValue& s : probe["streams"].items)
        if (s["codec_type"].text == kind)
            return &s;
    return nullptr;
}

// Takes the text after the last comma of the framemd5 lines for one single-digit stream.
// Timestamps are left out because they depend on the container's time base; a space before the
// hash stays, which does no harm when both sides pass through here.
std::vector<std::string> Md5Column(const std::vector<std::string>& lines, char stream)
{
    std::vector<std::string> out;
    for (const std::string& line : lines)
        if (!line.empty() && line[0] == stream)
            out.push_back(line.substr(line.rfind(',') + 1));
    return out;
}

}   // namespace

TEST(MovieAtomWriterOracle, RawVideoAndTwosSoundReadAsWritten)
{
    if (!HaveTools())
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    const std::string dir = Folder();
    const std::string rawVideo = dir + "/frames.argb", rawAudio = dir + "/sine.s16be";
    ASSERT_TRUE(MakeFixture(rawVideo, "-f lavfi -i testsrc=size=32x24:rate=10 -frames:v 10 -pix_fmt argb -f rawvideo"));
    ASSERT_TRUE(MakeFixture(rawAudio, "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 1 -ac 2 -f s16be"));
    const Bytes video = ReadFile(rawVideo), audio = ReadFile(rawAudio);
    // Stops here if the fixture arguments and the constants have drifted apart.
    ASSERT_EQ(video.size(), size_t(kFrames * kFrameBytes));
    ASSERT_EQ(audio.size(), size_t(kAudioFrames * kChannels * 2));

    const std::string path = dir + "/written-raw-twos.mov";
    Handle h = WriteMovie(path, video, audio, TwosV0(kRate, kChannels), kRate, 4);
    ASSERT_NE(h, nullptr);

    TJsonValue probe;
    TProbeOptions options;
    // ffprobe fills nb_read_frames only when told to count the frames.
    options.countFrames = true;
    ASSERT_TRUE(FFprobe(path, options, &probe));
    const TJsonValue* v = Stream(probe, "video");
    const TJsonValue* a = Stream(probe, "audio");
    ASSERT_TRUE(v && a);
    EXPECT_EQ((*v)["codec_name"].text, "rawvideo");
    EXPECT_EQ((*v)["width"].Int(), kWidth);
    EXPECT_EQ((*v)["height"].Int(), kHeight);
    EXPECT_EQ((*v)["nb_read_frames"].Int(), kFrames);
    EXPECT_EQ((*v)["duration"].text, "1.000000");
    EXPECT_EQ((*v)["start_time"].text, "0.000000");
    EXPECT_EQ((*a)["codec_name"].text, "pcm_s16be");
    EXPECT_EQ((*a)["sample_rate"].Int(), kRate);
    EXPECT_EQ((*a)["channels"].Int(), kChannels);
    EXPECT_EQ((*a)["duration"].text, "1.000000");
    EXPECT_EQ((*a)["start_time"].text, "0.000000");

    // Each video packet is one frame of the bytes written, in order.
    const std::vector<std::string> written = Md5Column(FrameMD5(path), '0');
    // Raw video has no header, so its format, size and rate must be given on the command line.
    const std::string rawArgs = "-f rawvideo -pix_fmt argb -s 32x24 -r 10 -i " + ShellQuote(rawVideo);
    std::vector<std::string> expected;
    {
        std::istringstream in(RunCapture("ffmpeg -v error " + rawArgs + " -c copy -f framemd5 - 2>/dev/null"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '#')
                lines.push_back(line);
        expected = Md5Column(lines, '0');
    }
    // Without this count, two empty lists would compare equal and the check would pass on no
    // frames.
    ASSERT_EQ(expected.size(), size_t(kFrames));
    EXPECT_EQ(written, expected);
    // The sound decodes to the samples written.
    int status = -1;
    const std::string decoded =
        RunCapture("ffmpeg -v error -i " + ShellQuote(path) + " -map 0:a -f s16be - 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    // Compared as a truth value, so a mismatch prints the length and not 32,000 bytes of sound.
    EXPECT_TRUE(decoded == std::string(audio.begin(), audio.end())) << decoded.size();

    TJsonValue info;
    if (HaveProgram("mediainfo") && MediaInfo(path, &info)) {
        // Counted because a report with no matching tracks would otherwise pass unnoticed.
        int tracks = 0;
        for (const TJsonValue& t : info["media"]["track"].items)
            if (t["@type"].text == "Video" || t["@type"].text == "Audio") {
                EXPECT_EQ(t["Duration"].text, "1.000") << t["@type"].text;
                ++tracks;
            }
        EXPECT_EQ(tracks, 2);
    }

    // The layer's reader opens the handle and reads the same bytes through the 'url ' references.
    Movie movie = nullptr;
    ASSERT_EQ(NewMovieFromHandle(&movie, h, 0, nullptr), noErr);
    DisposeHandle(h);
    ASSERT_EQ(GetMovieTrackCount(movie), 2);
    // One second at the movie's 600 units.
    EXPECT_EQ(GetMovieDuration(movie), 600);
    struct Expect {
        int track;
        const Bytes* bytes;
        SInt32 samples;
        size_t sampleBytes;
        TimeValue sampleDuration;
    };
    for (const Expect& e :
         {Expect{1, &video, kFrames, size_t(kFrameBytes), 60}, Expect{2, &audio, kAudioFrames, size_t(4 * 2000), 1}}) {
        SCOPED_TRACE(e.track);
        Media media = GetTrackMedia(GetMovieIndTrack(movie, e.track));
        EXPECT_EQ(GetMediaSampleCount(media), e.samples);
        Bytes read;
        // Steps by what was delivered: video at 0, 60 and on to 540, one frame a call, and sound
        // by up to 2000 samples a call. Either request fits the one-megabyte buffer.
        for (TimeValue64 t = 0; t < GetMediaDuration(media);) {
            Bytes buffer(1 << 20);
            ByteCount size = 0;
            ItemCount n = 0;
            TimeValue64 duration = 0;
            ASSERT_EQ(GetMediaSample2(media, buffer.data(), ByteCount(buffer.size()), &size, t, nullptr, &duration,
                                      nullptr, nullptr, nullptr, e.track == 1 ? 1 : 2000, &n, nullptr),
                      noErr);
            // With no samples returned the time would not advance and the loop would not end.
            ASSERT_GT(n, 0u);
            read.insert(read.end(), buffer.begin(), buffer.begin() + size);
            t += TimeValue64(n) * e.sampleDuration;
        }
        EXPECT_TRUE(read == *e.bytes) << read.size();
    }
    DisposeMovie(movie);
}

TEST(MovieAtomWriterOracle, SoundDescriptionVersionsGiveRateAndChannels)
{
    if (!HaveTools())
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    struct Case {
        const char* name;
        Bytes description;
        int rate, channels;
        const char* codec;
    };
    // The cases pair the three description layouts with different rates and channel counts, and
    // the codec name shows that the byte order was understood: 'twos' is big-endian, the other two
    // little-endian.
    const Case cases[] = {
        {"sowt-v1", SowtV1(22050, 1), 22050, 1, "pcm_s16le"},
        {"lpcm-v2", LpcmV2(96000, 3), 96000, 3, "pcm_s16le"},
        {"twos-v0", TwosV0(16000, 2), 16000, 2, "pcm_s16be"},
    };
    const std::string dir = Folder();
    const std::string rawVideo = dir + "/frames.argb";
    ASSERT_TRUE(MakeFixture(rawVideo, "-f lavfi -i testsrc=size=32x24:rate=10 -frames:v 10 -pix_fmt argb -f rawvideo"));
    const Bytes video = ReadFile(rawVideo);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int bytesPerFrame = 2 * c.channels;
        // Half a second of sound, 11,025 frames or 22,050 bytes in the first case, hence the
        // duration of 0.500000 below.
        Bytes audio(size_t(c.rate / 2) * size_t(bytesPerFrame));
        // A plain byte pattern is enough, as this test compares what the description yields and
        // not the samples.
        for (size_t i = 0; i < audio.size(); ++i)
            audio[i] = UInt8(i * 7);
        const std::string path = dir + "/written-" + c.name + ".mov";
        Handle h = WriteMovie(path, video, audio, c.description, c.rate, bytesPerFrame);
        ASSERT_NE(h, nullptr);
        DisposeHandle(h);
        TJsonValue probe;
        ASSERT_TRUE(FFprobe(path, TProbeOptions{}, &probe));
        const TJsonValue* a = Stream(probe, "audio");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ((*a)["codec_name"].text, c.codec);
        EXPECT_EQ((*a)["sample_rate"].Int(), c.rate);
        EXPECT_EQ((*a)["channels"].Int(), c.channels);
        EXPECT_EQ((*a)["duration"].text, "0.500000");
    }
}
