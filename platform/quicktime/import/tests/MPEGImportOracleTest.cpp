// The MPEG importer and the 'MPEG' media handler over ffmpeg-made program streams, elementary streams
// and a program stream converted from a transport stream block by block (as the transport-stream data
// handler serves it): the 'genl' records against ffprobe, frame and sync counts, characteristics and
// 'orat', and pictures decoded at three times against ffmpeg's own decode.

#include "DecodedSourceChecks.h"
#include "ImportTestSupport.h"
#include "platform/quicktime/icm/tests/GuardedBytes.h"
#include "platform/quicktime/private/MovieModel.h"

#include <QuickTime/GraphicsImport.h>
#include <QuickTime/QuickDraw.h>

#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

using namespace importtest;

namespace {

// Shared set-up for tests that make a clip with ffmpeg, open it as a movie through the importer
// and compare what the toolbox reports or draws with ffprobe's figures or ffmpeg's own decode. The
// Movie Toolbox is entered once for the suite, before a test opens a movie. A skip in SetUp keeps
// the test body from running, so the bodies can rely on both programs being there.
class MPEGImportOracleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "needs ffmpeg and ffprobe";
    }
};

// A file that cannot be opened gives an empty vector rather than an error, since the iterators
// then meet at once.
std::vector<UInt8> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<UInt8>(std::istreambuf_iterator<char>(in), {});
}

// A transport stream as the transport-stream data handler presents it: each 188-byte packet becomes a
// 198-byte block; PES starts get a pack header in front, continuations a minimal PES header, the rest
// zeros.
std::vector<UInt8> BlocksFromTransportStream(const std::vector<UInt8>& ts, UInt16 videoPid, UInt16 audioPid)
{
    std::vector<UInt8> out;
    // Stream ids by slot, picture first and sound second. Each PES start replaces its slot's id,
    // and these values serve continuations that come before a first start.
    UInt8 streamOf[2] = {0xE0, 0xBD};
    // Packets of other PIDs and packets without payload still add a block of zeros, so block n
    // stays packet n. A partial packet at the end is dropped.
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const UInt8* p = &ts[at];
        std::vector<UInt8> block(198, 0);
        const UInt16 pid = UInt16((p[1] & 0x1F) << 8 | p[2]);
        const bool start = p[1] & 0x40;
        // The payload follows the 4-byte packet header, or the adaptation field when there is one:
        // its length byte at p[4] does not count itself, hence 5 + p[4].
        size_t payload = 4;
        if (p[3] & 0x20)
            payload = 5 + p[4];
        const int which = pid == videoPid ? 0 : pid == audioPid ? 1 : -1;
        if (p[0] == 0x47 && which >= 0 && (p[3] & 0x10) && payload < 188) {
            // Payload goes to offset 14 whatever comes before it. A full one has 188 - 4 = 184
            // bytes and ends exactly at 14 + 184 = 198; a shorter one leaves zeros behind it.
            const size_t l = 188 - payload;
            std::memcpy(&block[14], p + payload, l);
            if (start) {
                // The payload begins with its own PES header, so block[17] is the stream id and 18
                // to 19 the packet length. The length is rewritten to end with this block, because
                // the rest of the PES comes under new headers: 184 - 6 = 178 for a full payload.
                streamOf[which] = block[17];
                block[18] = UInt8((l - 6) >> 8), block[19] = UInt8(l - 6);
                // MPEG-2 pack header; the clock reference itself does not matter to a reader.
                const UInt8 pack[14] = {0, 0, 1, 0xBA, 0x44, 0, 0x04, 0, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8};
                std::memcpy(&block[0], pack, 14);
            } else {
                // The length counts the three header bytes after it as well as the payload, 184 +
                // 3 = 187 for a full one. These 9 bytes fill offsets 5 to 13 and so touch the
                // payload at 14; the five bytes before them stay zero.
                const UInt8 head[9] = {0, 0, 1, streamOf[which], UInt8((l + 3) >> 8), UInt8(l + 3), 0x80, 0, 0};
                std::memcpy(&block[5], head, 9);
            }
        }
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

struct GenlVideo {
    UInt32 flags, bytesPerSecond, width, height;
    UInt8 aspect;
    Fixed rate;
    UInt8 progressive;
};
// Sound fields of a 'genl' record; unlike the picture's, the rate is a whole number of samples per
// second.
struct GenlAudio {
    UInt32 flags, bytesPerSecond;
    UInt16 channels;
    UInt32 rate;
};

// The records of an 'MPEG' description, read at their byte offsets.
bool ReadGenl(const std::vector<UInt8>& d, GenlVideo* v, GenlAudio* a, bool* hasV, bool* hasA)
{
    *hasV = *hasA = false;
    if (d.size() < 48)
        return false;
    // The first 16 bytes are the general sample description header (size, format, reserved bytes,
    // data reference index). What follows is an atom container, copied into a handle of its own
    // because the QT atom calls work on handles.
    Handle c = NewHandle(Size(d.size() - 16));
    std::memcpy(*c, d.data() + 16, d.size() - 16);
    QTAtomID id;
    SInt32 size = 0;
    Ptr p = nullptr;
    // A missing record is not an error here: hasV or hasA stays false, the function still returns
    // true, and the caller compares the flags with what the clip should have.
    if (QTAtom m = QTFindChildByIndex(c, kParentAtomIsContainer, FourCC("m12v"), 1, &id))
        if (QTAtom g = QTFindChildByIndex(c, m, FourCC("genl"), 1, &id); g && QTGetAtomDataPtr(c, g, &size, &p) == noErr) {
            EXPECT_EQ(size, 80);
            // Values are copied out because p points into the container, which is disposed of
            // before the return.
            std::memcpy(&v->flags, p + 24, 4), std::memcpy(&v->bytesPerSecond, p + 28, 4);
            std::memcpy(&v->width, p + 56, 4), std::memcpy(&v->height, p + 60, 4);
            v->aspect = UInt8(p[64]);
            std::memcpy(&v->rate, p + 72, 4);
            v->progressive = UInt8(p[77]);
            *hasV = true;
        }
    if (QTAtom m = QTFindChildByIndex(c, kParentAtomIsContainer, FourCC("m12a"), 1, &id))
        if (QTAtom g = QTFindChildByIndex(c, m, FourCC("genl"), 1, &id); g && QTGetAtomDataPtr(c, g, &size, &p) == noErr) {
            EXPECT_EQ(size, 32);
            std::memcpy(&a->flags, p + 16, 4), std::memcpy(&a->bytesPerSecond, p + 20, 4);
            std::memcpy(&a->channels, p + 24, 2), std::memcpy(&a->rate, p + 28, 4);
            *hasA = true;
        }
    EXPECT_NE(QTFindChildByIndex(c, kParentAtomIsContainer, FourCC("time"), 1, &id), 0);
    DisposeHandle(c);
    return true;
}

// Turns ffprobe's "numerator/denominator" text into a number, "25/1" into 25. The text has to
// contain the slash.
double FrameRateOf(const std::string& ratio)
{
    const size_t slash = ratio.find('/');
    return std::stod(ratio.substr(0, slash)) / std::stod(ratio.substr(slash + 1));
}

// The display aspect ratio as ffprobe prints it. Codes 2 to 4 name the ratio of the whole picture;
// any other code is taken as square pixels, so the ratio is that of the size itself.
std::string AspectOfCode(UInt8 code, UInt32 w, UInt32 h)
{
    if (code == 2)
        return "4:3";
    if (code == 3)
        return "16:9";
    if (code == 4)
        return "221:100";
    // Euclid's algorithm leaves the greatest common divisor in a. For 176x144 the pair runs (144,
    // 32), (32, 16), (16, 0), so a is 16 and the result "11:9".
    UInt32 a = w, b = h;
    while (b)
        std::swap(a, b), b %= a;
    return std::to_string(w / a) + ":" + std::to_string(h / a);
}

// Peak signal-to-noise ratio in dB over the three colour bytes of each pixel. Identical pictures
// would divide by zero, so they give 99. A root mean square error of 2.55 levels gives exactly 40
// dB.
double PSNR(const UInt8* a, const UInt8* b, size_t pixels)
{
    double sum = 0;
    for (size_t i = 0; i < pixels; ++i)
        for (int c = 1; c < 4; ++c) {   // ARGB: alpha is not compared
            const double d = double(a[i * 4 + c]) - double(b[i * 4 + c]);
            sum += d * d;
        }
    const double mse = sum / double(pixels * 3);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Pictures drawn by the handler at three times against ffmpeg's decode of the same file.
void ExpectPicturesMatch(const std::string& path, MediaHandler mh, UInt32 w, UInt32 h, TimeValue frameDur)
{
    // With -vsync 0 ffmpeg neither repeats nor drops frames to keep a steady rate, so frame n of
    // the raw output can stand against picture n of the media.
    const std::string raw = RunCapture("ffmpeg -v error -i " + ShellQuote(path) +
                                       " -map 0:v:0 -vsync 0 -f rawvideo -pix_fmt argb -");
    const size_t frameBytes = size_t(w) * h * 4;
    const size_t frames = raw.size() / frameBytes;
    // Also keeps frames - 2 below from wrapping round when ffmpeg gives no output. A failed ASSERT
    // leaves this helper alone; the calling test goes on.
    ASSERT_GT(frames, 10u);
    const Rect bounds{0, 0, SInt16(h), SInt16(w)};
    GWorldPtr world = nullptr;
    ASSERT_EQ(QTNewGWorld(&world, k32ARGBPixelFormat, &bounds, nullptr, nullptr, 0), noErr);
    PixMapHandle pm = GetGWorldPixMap(world);
    const size_t rowBytes = size_t(GetPixRowBytes(pm));
    // The first picture, one just past the middle and the last but one: 0, 31 and 58 of a 60-frame
    // clip. Each draw is thus a jump, not a step to the next picture.
    for (const size_t n : {size_t(0), frames / 2 + 1, frames - 2}) {
        SCOPED_TRACE("frame " + std::to_string(n));
        // Half a frame in, so the time lies inside the picture's interval.
        ASSERT_EQ(MediaDrawFrameAtTime(mh, TimeValue(n * frameDur + frameDur / 2), pm), noErr);
        std::vector<UInt8> got(frameBytes);
        // Rows are copied one at a time because the world's rows may be longer than w * 4 bytes,
        // while ffmpeg's are packed.
        for (UInt32 y = 0; y < h; ++y)
            std::memcpy(&got[size_t(y) * w * 4], reinterpret_cast<UInt8*>(GetPixBaseAddr(pm)) + y * rowBytes, w * 4);
        EXPECT_GE(PSNR(got.data(), reinterpret_cast<const UInt8*>(raw.data()) + n * frameBytes, size_t(w) * h), 40.0);

    }
    DisposeGWorld(world);
}

// One clip and what its import should show. The three flags say whether it has picture and sound
// and whether the picture is MPEG-2; format is the type expected at byte 4 of the sample
// description. audioInput comes last so that rows without such options can leave it out.
struct Fixture {
    const char* name;
    const char* file;
    const char* args;
    bool video, audio, mpeg2;
    OSType format;
    bool fromTransportStream;
    const char* audioInput = "";   // options before the sound input
};

// The space at the end matters, as the command line is made by joining strings. 2.4 seconds at 25
// frames per second are 60 pictures.
const char kVideoIn[] = "-f lavfi -i testsrc2=size=176x144:rate=25:duration=2.4 ";
// 2.4 seconds at 48000 Hz are 115200 samples, the length of 100 Layer II frames of 1152.
const char kAudioIn[] = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2.4 ";

// The picture clips use B frames (-bf), so their coded order differs from the order of display and
// a draw by time has to account for it.
const Fixture kFixtures[] = {
    {"vob mpeg2 + mp2", "imp_mp2.vob",
     "-c:v mpeg2video -b:v 800k -maxrate 800k -bufsize 400k -g 12 -bf 2 -aspect 4:3 -c:a mp2 -b:a 128k -ac 2 -f vob",
     true, true, true, FourCC("m2s "), false},
    {"vob mpeg2 + ac3", "imp_ac3.vob",
     "-c:v mpeg2video -b:v 800k -maxrate 800k -bufsize 400k -g 12 -bf 2 -aspect 16:9 -c:a ac3 -b:a 192k -ac 2 -f vob",
     true, true, true, FourCC("m2s "), false},
    {"mpeg1 system stream", "imp_mpeg1.mpg",
     "-c:v mpeg1video -b:v 700k -maxrate 700k -bufsize 300k -g 10 -bf 1 -c:a mp2 -b:a 96k -ac 1 -f mpeg", true, true,
     false, FourCC("m1s "), false},
    {"elementary mpeg2 video", "imp_video.m2v",
     "-an -c:v mpeg2video -b:v 600k -maxrate 600k -bufsize 300k -g 15 -bf 2 -f mpeg2video", true, false, true,
     FourCC("m2v "), false},
    {"transport stream blocks", "imp_ts.ts",
     "-c:v mpeg2video -b:v 800k -maxrate 800k -bufsize 400k -g 12 -bf 2 -c:a ac3 -b:a 192k -ac 2 -f mpegts", true,
     true, true, FourCC("m2s "), true},
    {"sound starting after the picture", "imp_late.mpg",
     "-c:v mpeg2video -b:v 800k -maxrate 800k -bufsize 400k -g 12 -bf 2 -c:a mp2 -b:a 128k -ac 2 -f mpeg", true, true,
     true, FourCC("m2s "), false, "-itsoffset 0.1 "},
    {"mp2 audio", "imp_audio.mp2", "-vn -c:a mp2 -b:a 160k -ac 2 -f mp2", false, true, false, FourCC("m1a "),
     false},
};

TEST_F(MPEGImportOracleTest, RecordsCountsAndPicturesMatchFFmpeg)
{
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        const std::string path = FixtureFolder() + "/" + f.file;
        // The picture input comes first, which also decides the PIDs used below. audioInput stands
        // directly before the sound input because ffmpeg applies such options to the next -i.
        const std::string inputs =
            std::string(f.video ? kVideoIn : "") + (f.audio ? std::string(f.audioInput) + kAudioIn : "");
        ASSERT_TRUE(MakeFixture(path, inputs + f.args));
        TJsonValue probe;
        TProbeOptions options;
        options.countFrames = true;
        ASSERT_TRUE(FFprobe(path, options, &probe));
        const TJsonValue *vs = nullptr, *as = nullptr;
        // vs and as point into probe, which therefore has to outlive them. Any stream that is not
        // video is taken as the sound.
        for (const TJsonValue& s : probe["streams"].items)
            (s["codec_type"].text == "video" ? vs : as) = &s;
        ASSERT_EQ(vs != nullptr, f.video);
        ASSERT_EQ(as != nullptr, f.audio);
        // 0x100 and 0x101 are the PIDs ffmpeg's transport stream muxer gives its first two streams
        // by default, here picture and then sound.
        const std::vector<UInt8> bytes =
            f.fromTransportStream ? BlocksFromTransportStream(ReadFile(path), 0x100, 0x101) : ReadFile(path);
        // Through 'alis' (not for the converted stream, which exists only in memory) and through a handler
        // that serves the bytes as "test.mpg".
        for (const bool viaAlias : {true, false}) {
            if (viaAlias && f.fromTransportStream)
                continue;
            SCOPED_TRACE(viaAlias ? "alis" : "hndl");
            Movie movie = nullptr;
            const OSErr err = viaAlias ? OpenMovie(AliasRef(path), FourCC("alis"), &movie)
                                       : OpenMovie(HandleRef(bytes, "test.mpg", FourCC("MPEG"), "video/x-mpeg"),
                                                   FourCC("hndl"), &movie);
            ASSERT_EQ(err, noErr);
            // Picture and sound share a single 'MPEG' track; they are not split into a track each.
            ASSERT_EQ(GetMovieTrackCount(movie), 1);
            Media media = FirstMedia(movie, FourCC("MPEG"));
            ASSERT_NE(media, nullptr);
            const std::vector<UInt8> d = Description(media);
            OSType format = 0;
            std::memcpy(&format, &d[4], 4);
            EXPECT_EQ(format, f.format);
            GenlVideo v{};
            GenlAudio a{};
            bool hasV = false, hasA = false;
            ASSERT_TRUE(ReadGenl(d, &v, &a, &hasV, &hasA));
            EXPECT_EQ(hasV, f.video);
            EXPECT_EQ(hasA, f.audio);
            MediaHandler mh = GetMediaHandler(media);
            ASSERT_NE(mh, nullptr);
            for (const auto& [characteristic, expected] : {std::pair{FourCC("eyes"), f.video},
                                                           std::pair{FourCC("ears"), f.audio},
                                                           std::pair{FourCC("vfrr"), true},
                                                           std::pair{FourCC("mpeg"), true}}) {
                // Starts nonzero, so where false is expected the handler has to write the answer
                // itself.
                Boolean has = 2;
                EXPECT_EQ(MediaHasCharacteristic(mh, characteristic, &has), noErr);
                EXPECT_EQ(bool(has), expected);
                // A track search by characteristic asks the same handler.
                const Track found =
                    GetMovieIndTrackType(movie, 1, characteristic, movieTrackCharacteristic | movieTrackEnabledOnly);
                EXPECT_EQ(found, expected ? GetMediaTrack(media) : nullptr);
                EXPECT_EQ(GetMoviesError(), expected ? OSErr(noErr) : OSErr(invalidTrack));
            }
            if (hasV) {
                const double rate = FrameRateOf((*vs)["r_frame_rate"].text);
                EXPECT_EQ(v.width, UInt32((*vs)["width"].Int()));
                EXPECT_EQ(v.height, UInt32((*vs)["height"].Int()));
                // 16.16 fixed point: 25 frames per second is 25 * 65536 = 1638400.
                EXPECT_EQ(v.rate, Fixed(std::llround(rate * 65536)));
                EXPECT_EQ(AspectOfCode(v.aspect, v.width, v.height), (*vs)["display_aspect_ratio"].text);
                EXPECT_EQ(v.flags & 4, f.mpeg2 ? 4u : 0u);
                // MPEG-1 has no interlaced coding, so its record should say progressive whatever
                // field order ffprobe reports.
                EXPECT_EQ(v.progressive, (*vs)["field_order"].text == "progressive" || !f.mpeg2 ? 1 : 0);
                long long maxRate = -1;
                for (const TJsonValue& side : (*vs)["side_data_list"].items)
                    if (side.Has("max_bitrate"))
                        maxRate = side["max_bitrate"].Int();
                // ffprobe counts bits and the record bytes. MPEG-2 is compared with the stream's
                // stated maximum, where 800000 gives 100000; MPEG-1 with the stream's bit rate.
                EXPECT_EQ(v.bytesPerSecond, UInt32((f.mpeg2 ? maxRate : (*vs)["bit_rate"].Int()) / 8));
                Fixed orat = 0;
                Size size = 4;
                EXPECT_EQ(MediaGetPublicInfo(mh, FourCC("orat"), &orat, &size), noErr);
                EXPECT_EQ(orat, v.rate);
                // Every coded picture is one frame of the media's time line; I pictures are the sync samples.
                const TimeValue frameDur = TimeValue(std::llround(GetMediaTimeScale(media) / rate));
                EXPECT_EQ(GetMediaDuration(media) / frameDur, (*vs)["nb_read_frames"].Int());
                long long keys = 0;
                for (const TJsonValue& pk : probe["packets"].items)
                    if (pk["codec_type"].text == "video" && pk["flags"].text.find('K') != std::string::npos)
                        ++keys;
                SInt64 syncs = 0;
                std::vector<UInt8> buf(4 << 20);
                // Walks the media one sample per call. The next time comes from the returned start
                // and duration, not from a fixed step, so each sample is counted once.
                for (TimeValue64 t = 0; t < GetMediaDuration(media);) {
                    ByteCount got = 0;
                    TimeValue64 start = 0, dur = 0;
                    MediaSampleFlags flags = 0;
                    ASSERT_EQ(GetMediaSample2(media, buf.data(), buf.size(), &got, t, &start, &dur, nullptr, nullptr,
                                              nullptr, 1, nullptr, &flags),
                              noErr);
                    syncs += (flags & mediaSampleNotSync) ? 0 : 1;
                    t = start + dur;
                }
                EXPECT_EQ(syncs, keys);
                // Decoding is compared once per clip: on the 'alis' pass, or on the 'hndl' pass
                // for the converted stream, which has no other. ffmpeg reads the original
                // transport stream there, as the blocks carry the same coded data.
                if (viaAlias || f.fromTransportStream)
                    ExpectPicturesMatch(path, mh, v.width, v.height, frameDur);
            } else {
                Size size = 4;
                Fixed orat = 0;
                // Without a picture there is no frame rate to give, so the request has to fail.
                EXPECT_NE(MediaGetPublicInfo(mh, FourCC("orat"), &orat, &size), noErr);
            }
            if (hasA) {
                EXPECT_EQ(a.rate, UInt32((*as)["sample_rate"].Int()));
                EXPECT_EQ(a.channels, UInt16((*as)["channels"].Int()));
                EXPECT_EQ(a.bytesPerSecond, UInt32((*as)["bit_rate"].Int() / 8));
                if (!hasV) {
                    // The sound-only clip is Layer II with 1152 samples in a frame, so this holds
                    // when media time counts samples: 100 frames last 115200 units.
                    EXPECT_EQ(GetMediaDuration(media), (*as)["nb_read_frames"].Int() * 1152);
                }
            }
            if (viaAlias || f.fromTransportStream)
                ExpectDecodedSourcesMatch(movie, path, f.video, f.audio, v.width, v.height, nullptr,
                                          f.video && f.audio ? AudioLeadOf(*vs, *as) : 0);
            DisposeMovie(movie);
        }
    }
}

// Pictures asked for as 'y420' (what an H.264 or MPEG-4 encoder takes as it stands): at the picture's own
// size, every frame is the decoder's planes byte for byte, as ffmpeg's yuv420p decode gives them; a track
// shown at another size gets its pictures scaled as ffmpeg scales them.
TEST_F(MPEGImportOracleTest, FourTwoZeroPlanesAreTheDecodersOwn)
{
    const struct {
        const char* name;
        const char* file;
        const char* args;
        int width, height;   // the track's; 0: the picture's own
        double leastPSNR;    // 0: byte for byte
    } kCases[] = {
        {"mpeg-2 program stream", "imp420_ps.vob", "-c:v mpeg2video -b:v 800k -g 12 -bf 2 -c:a mp2 -f vob", 0, 0, 0},
        {"mpeg-1 system stream", "imp420_m1.mpg", "-c:v mpeg1video -b:v 700k -g 10 -bf 1 -c:a mp2 -f mpeg", 0, 0, 0},
        {"track at half size", "imp420_ps.vob", "-c:v mpeg2video -b:v 800k -g 12 -bf 2 -c:a mp2 -f vob", 88, 72, 30},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = FixtureFolder() + "/" + c.file;
        ASSERT_TRUE(MakeFixture(path, std::string(kVideoIn) + kAudioIn + c.args));
        Movie movie = nullptr;
        ASSERT_EQ(OpenMovie(AliasRef(path), FourCC("alis"), &movie), noErr);
        const int w = c.width ? c.width : 176, h = c.height ? c.height : 144;
        if (c.width) {
            // Shown at another size, as a movie's track may be.
            TrackRecord* track = LookUpTrack(GetMovieIndTrack(movie, 1));
            ASSERT_NE(track, nullptr);
            // Track sizes are 16.16 fixed point. This writes to the toolbox's own track record, so
            // it has to come before the exporter's procedures are opened and take the size.
            track->width = Fixed(w) << 16, track->height = Fixed(h) << 16;
        }
        const std::string raw = RunCapture("ffmpeg -v error -i " + ShellQuote(path) + " -map 0:v:0 -vsync 0" +
                                           (c.width ? " -s " + std::to_string(w) + "x" + std::to_string(h) : "") +
                                           " -f rawvideo -pix_fmt yuv420p -");
        // Planar 4:2:0 has a full-size luma plane and two chroma planes of a quarter each: 176 *
        // 144 * 3 / 2 = 38016 bytes, or 9504 at 88x72.
        const size_t frameBytes = size_t(w) * size_t(h) * 3 / 2;
        ASSERT_GT(raw.size() / frameBytes, 10u);

        ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
        ASSERT_NE(exporter, nullptr);
        // Asks for a pixel format and no size; width and height stay zero, and the pictures are
        // later checked against the track's size.
        ImageDescription format{};
        format.idSize = sizeof(format);
        format.cType = FourCC("y420");
        format.depth = 24;
        Handle asked = nullptr;
        ASSERT_EQ(PtrToHand(&format, &asked, sizeof(format)), noErr);
        ASSERT_EQ(MovieExportSetSampleDescription(exporter, asked, FourCC("vide")), noErr);
        // The handle is gone before the procedures are opened, so the exporter has to keep
        // whatever it needs from it.
        DisposeHandle(asked);
        SourceProcs source;
        ASSERT_EQ(source.Open(exporter, movie, FourCC("vide")), noErr);
        // Of the spatial settings, just the codec type in the first four bytes is looked at.
        UInt8 spatial[14] = {};
        ASSERT_EQ(source.getProperty(source.refcon, 1, FourCC("sptl"), spatial), noErr);
        OSType said = 0;
        std::memcpy(&said, spatial, 4);
        EXPECT_EQ(said, FourCC("y420"));
        size_t count = 0, exact = 0;
        double worst = 99;
        // Pulls pictures until eofErr, each request starting where the last picture ended. A step
        // that skipped or repeated a picture would put count out of line with ffmpeg's frames.
        for (TimeValue at = 0;;) {
            MovieExportGetDataParams params{};
            params.recordSize = sizeof(params);
            params.requestedTime = at;
            const OSErr err = source.getData(source.refcon, &params);
            if (err == eofErr)
                break;
            ASSERT_EQ(err, noErr);
            ASSERT_EQ(params.descType, FourCC("y420"));
            ASSERT_NE(params.desc, nullptr);
            const auto* id = reinterpret_cast<const ImageDescription*>(*params.desc);
            EXPECT_EQ(id->cType, FourCC("y420"));
            EXPECT_EQ(id->width, w);
            EXPECT_EQ(id->height, h);
            ASSERT_EQ(size_t(params.dataSize), frameBytes);
            // Checked before the comparison reads frame count of raw. One picture too many stops
            // here; too few show up in the count after the loop.
            ASSERT_LE((count + 1) * frameBytes, raw.size());
            const auto* got = reinterpret_cast<const UInt8*>(params.dataPtr);
            const auto* want = reinterpret_cast<const UInt8*>(raw.data()) + count * frameBytes;
            exact += std::memcmp(got, want, frameBytes) == 0;
            worst = std::min(worst, BytePSNR(got, want, frameBytes));
            ++count;
            at = params.actualTime + params.durationPerSample;
        }
        EXPECT_EQ(count, raw.size() / frameBytes);
        if (c.leastPSNR == 0) {
            EXPECT_EQ(exact, count) << "frames not byte for byte; worst " << worst << " dB";
        } else {
            EXPECT_GE(worst, c.leastPSNR);
        }
        std::printf("[ %s ] %zu frames as 'y420', %zu byte for byte, worst %.1f dB\n", c.name, count, exact, worst);
        // The procedures go back to the exporter that made them, so this comes before the
        // component is closed, and the movie they read from is disposed of last.
        EXPECT_EQ(
            MovieExportDisposeGetDataAndPropertiesProcs(exporter, source.getProperty, source.getData, source.refcon),
            noErr);
        CloseComponent(exporter);
        DisposeMovie(movie);
    }
}

// Pictures drawn into worlds whose pixels end exactly at an inaccessible page: tight rows of small and
// odd sizes in every world format, the same as drawn into roomy memory of the same rows.
TEST_F(MPEGImportOracleTest, DrawsNothingPastTheWorldsLastRow)
{
    const std::string path = FixtureFolder() + "/imp_edge.m2v";
    ASSERT_TRUE(MakeFixture(path, std::string(kVideoIn) + "-an -c:v mpeg2video -g 12 -bf 2 -f mpeg2video"));
    const std::vector<UInt8> bytes = ReadFile(path);
    Movie movie = nullptr;
    ASSERT_EQ(OpenMovie(HandleRef(bytes, "test.mpg", FourCC("MPEG"), "video/x-mpeg"), FourCC("hndl"), &movie), noErr);
    Media media = FirstMedia(movie, FourCC("MPEG"));
    ASSERT_NE(media, nullptr);
    MediaHandler mh = GetMediaHandler(media);
    // Picture 3 covers 0.12 to 0.16 seconds at 25 frames per second; 3/25 plus 1/50 gives 0.14,
    // its middle.
    const TimeValue at = GetMediaTimeScale(media) * 3 / 25 + GetMediaTimeScale(media) / 50;   // inside picture 3
    const struct {
        OSType format;
        int bytesPerPixel;
    } kFormats[] = {{k32ARGBPixelFormat, 4}, {k32BGRAPixelFormat, 4}, {k24RGBPixelFormat, 3}, {k2vuyPixelFormat, 2}};
    for (const auto& f : kFormats)
        for (const int w : {1, 2, 3, 17, 33, 721})
            for (const int h : {1, 2, 3}) {
                SCOPED_TRACE(std::to_string(f.bytesPerPixel * 8) + " bits " + std::to_string(w) + "x" +
                             std::to_string(h));
                // '2vuy' rows hold whole pixel pairs.
                const int rowBytes = f.format == k2vuyPixelFormat ? (w + 1) / 2 * 4 : w * f.bytesPerPixel;
                const size_t size = size_t(rowBytes) * size_t(h);
                // Both buffers start with the same fill, so bytes the handler leaves alone compare
                // equal too.
                GuardedBytes edge(size, 0x5A);
                std::vector<UInt8> roomy(size + 4096, 0x5A);
                const Rect bounds{0, 0, SInt16(h), SInt16(w)};
                for (UInt8* base : {edge.data(), roomy.data()}) {
                    GWorldPtr world = nullptr;
                    ASSERT_EQ(QTNewGWorldFromPtr(&world, f.format, &bounds, nullptr, nullptr, 0, base, rowBytes),
                              noErr);
                    EXPECT_EQ(MediaDrawFrameAtTime(mh, at, GetGWorldPixMap(world)), noErr);
                    DisposeGWorld(world);
                }
                // Covers whole rows, including the unused second pixel of a '2vuy' pair at odd
                // widths, which has to come out the same in both.
                EXPECT_EQ(std::vector<UInt8>(edge.data(), edge.data() + size),
                          std::vector<UInt8>(roomy.begin(), roomy.begin() + std::ptrdiff_t(size)));
                // Two untouched buffers would also be equal, so this makes sure that something was
                // drawn.
                EXPECT_NE(std::vector<UInt8>(edge.data(), edge.data() + size), std::vector<UInt8>(size, 0x5A));
            }
    DisposeMovie(movie);
}

}   // namespace
