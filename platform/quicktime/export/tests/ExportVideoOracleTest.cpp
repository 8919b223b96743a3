// The video recompressors against ffmpeg: what they make is written into QuickTime and MPEG-4 movie
// files and read back by ffprobe and ffmpeg: H.264 profile, level, B-frame timing and data rate, MPEG-4
// Part 2 in its Simple Profile, the intra codecs (PNG and raw frames decoding to the source's pixels),
// and output sizes.

#include "VideoEncoderTestSupport.h"

#include <QuickTimeTesting/TThirdPartyReaders.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <sstream>

namespace {

using namespace videotest;
using exporttest::TempDir;

// Both are needed: ffmpeg decodes the written files and makes the H.264 fixture, while ffprobe
// reports stream fields, packets and frame times.
bool HaveTools() { return HaveProgram("ffmpeg") && HaveProgram("ffprobe"); }

// gtest builds a new fixture object for each test, so each gets its own directory and file names
// need to differ just within one test.
class ExportVideoOracleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and the test body is not run, so a machine without the
        // tools reports a skip instead of a failure.
        if (!HaveTools())
            GTEST_SKIP() << "no ffmpeg/ffprobe";
        // A fatal failure in SetUp also keeps the body from running, so the tests can count on the
        // Movie Toolbox being started and the directory being there.
        ASSERT_EQ(EnterMovies(), noErr);
        ASSERT_FALSE(dir.path.empty());
    }
    // Joins names and creates nothing. The file comes into being when a test writes or exports to
    // it.
    std::string Path(const std::string& name) const { return dir.path + "/" + name; }
    TempDir dir;
};

// Gives lowercase hex, the form in which ffmpeg's framemd5 prints its hashes, so the result can be
// compared directly with those from DecodedRGBHashes.
std::string Md5(const Bytes& b)
{
    uint8_t d[16];
    av_md5_sum(d, b.data(), int(b.size()));
    // Thirty-two digits and the terminating zero. Each snprintf writes two digits and a zero, and
    // the next one overwrites that zero.
    char text[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", d[i]);
    return text;
}

// The hash of every decoded frame of the first video stream, as rgb24.
std::vector<std::string> DecodedRGBHashes(const std::string& path)
{
    std::vector<std::string> hashes;
    // The pixels are converted to rgb24 before hashing, which drops any alpha. A source frame must
    // therefore be hashed as 24-bit RGB to match, whatever depth it was compressed from.
    std::istringstream in(RunCapture("ffmpeg -v error -i " + ShellQuote(path) +
                                     " -map 0:v:0 -pix_fmt rgb24 -f framemd5 - 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
        // framemd5 starts with header lines marked '#', which are not frames.
        if (line.empty() || line[0] == '#')
            continue;
        // The hash is the last comma-separated field, padded with a space. A 64 x 48 frame gives a
        // line like "0, 0, 0, 1, 9216, hash", where 9216 is 64 * 48 * 3. Cutting after the last
        // comma leaves " hash", and the erase takes off the space.
        hashes.push_back(line.substr(line.rfind(',') + 1));
        hashes.back().erase(0, hashes.back().find_first_not_of(' '));
    }
    return hashes;
}

// The presentation times of the decoded frames of the first video stream, in its time base.
std::vector<long long> FramePts(const std::string& path)
{
    std::vector<long long> pts;
    // ffprobe lists decoded frames in the order they are shown, so the times of a stream with B
    // frames come out ascending although its packets are stored in another order. If ffprobe
    // prints nothing, the result is empty, so callers check the count before relying on it.
    std::istringstream in(RunCapture("ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 " +
                                     ShellQuote(path)));
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            pts.push_back(std::stoll(line));
    return pts;
}

std::string DecodeErrors(const std::string& path)
{
    // The output goes to the null muxer and stderr is merged into the captured text, so an empty
    // string means the whole file decoded with nothing logged at error level. With -nostdin ffmpeg
    // does not read the terminal of the test run.
    return RunCapture("ffmpeg -nostdin -v error -i " + ShellQuote(path) + " -f null - 2>&1");
}

// The result refers into the probe passed in, which must outlive it. Without a video stream it
// refers to a static empty value, so the callers' field checks fail instead of following a
// dangling reference.
const TJsonValue& VideoStream(const TJsonValue& probe)
{
    static const TJsonValue kNone;
    for (const TJsonValue& s : probe["streams"].items)
        if (s["codec_type"].text == "video")
            return s;
    return kNone;
}

// Ten seconds at 25 frames per second: profile and level as the compressor settings give them, B frames
// shown at the times pushed, and the data rate met over the whole.
TEST_F(ExportVideoOracleTest, H264MeetsProfileLevelAndDataRate)
{
    // Levels are written as ten times their number, 30 for 3.0, and ffprobe reports them the same
    // way. Profile 2 has to come back as "Main" and 3 as "High". The rates are in bytes: 50000 per
    // second is 400 kbit/s.
    const struct {
        const char* name;
        bool iso;
        UInt32 profile, level;
        const char* ffprobeProfile;
        SInt32 bytesPerSecond;
    } kCases[] = {{"mpeg-4 main 3.0", true, 2, 30, "Main", 50000},
                  {"quicktime high 3.1", false, 3, 31, "High", 90000}};
    const int w = 320, h = 240, frames = 250;
    const TimeValue64 duration = 24;   // 25 per second in a 600 scale
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ExportVideoSettings s = Settings("avc1");
        s.temporal.keyFrameRate = 50;
        s.dataRate.dataRate = c.bytesPerSecond;
        s.codecSettings = PairsContainer({{FourCC("sprf"), c.profile}, {FourCC("slev"), c.level}});
        std::unique_ptr<CExportEncoder> e;
        // The frame rate is a 16.16 fixed-point number, so 25 is shifted up by 16 bits.
        ASSERT_EQ(ExportMakeVideoEncoder(s, {w, h, 600, Fixed(25) << 16},
                                         c.iso ? ExportForm::ISO : ExportForm::QuickTime, &e),
                  noErr);
        Encoded out;
        ASSERT_EQ(EncodeFrames(*e, e->InputDescription(), frames, duration, [&](int k) { return YUVFrame(w, h, k); },
                               &out),
                  noErr);
        // The rate is measured on the coded samples themselves, so the movie file's own tables do
        // not count. 250 frames of 24 in a scale of 600 last 10 seconds, so the first case must
        // come to between 450000 and 550000 bytes.
        size_t bytes = 0;
        for (const ExportEncodedSample& smp : out.samples)
            bytes += smp.data.size();
        const double seconds = frames * duration / 600.0;
        EXPECT_NEAR(bytes / seconds, double(c.bytesPerSecond), 0.1 * c.bytesPerSecond);

        const std::string path = Path(std::string(c.iso ? "h264.mp4" : "h264.mov"));
        WriteMovie(out, w, h, path, c.iso);
        TJsonValue probe;
        TProbeOptions counting;
        // ffprobe fills in nb_read_frames just when it is told to decode and count the frames.
        // Without this the frame count below could not be checked.
        counting.countFrames = true;
        ASSERT_TRUE(FFprobe(path, counting, &probe));
        const TJsonValue& v = VideoStream(probe);
        EXPECT_EQ(v["codec_name"].text, "h264");
        EXPECT_EQ(v["profile"].text, c.ffprobeProfile);
        EXPECT_EQ(v["level"].Int(), c.level);
        EXPECT_EQ(v["width"].Int(), w);
        EXPECT_EQ(v["height"].Int(), h);
        EXPECT_EQ(v["nb_read_frames"].Int(), frames);
        // has_b_frames is the decoder's reorder depth. Above zero, frames are stored out of
        // display order, and that is what gives the check of the times below its worth. A missing
        // field reads as 0 and fails.
        EXPECT_GT(v["has_b_frames"].Int(0), 0);
        EXPECT_EQ(DecodeErrors(path), "");
        const std::vector<long long> pts = FramePts(path);
        // Fatal, because the loop below indexes pts up to the frame count.
        ASSERT_EQ(pts.size(), size_t(frames));
        // Needs the file to keep the 600 scale and the first frame to be shown at 0 in spite of
        // the reordering: frame 1 at 24, frame 249 at 5976.
        for (int k = 0; k < frames; ++k)
            ASSERT_EQ(pts[size_t(k)], k * duration) << k;
    }
}

// Simple Profile has no B frames, so this checks the frame rate and count where the H.264 test
// checks each frame's time.
TEST_F(ExportVideoOracleTest, Mpeg4IsSimpleProfile)
{
    const int w = 176, h = 144, frames = 50;
    ExportVideoSettings s = Settings("mp4v", codecHighQuality);
    s.temporal.keyFrameRate = 25;
    std::unique_ptr<CExportEncoder> e;
    // In a scale of 90000 a duration of 3600 is 1/25 second. That is what ffprobe must report as
    // "25/1" further down, and the 50 frames last two seconds.
    ASSERT_EQ(ExportMakeVideoEncoder(s, {w, h, 90000, Fixed(25) << 16}, ExportForm::ISO, &e), noErr);
    Encoded out;
    ASSERT_EQ(EncodeFrames(*e, e->InputDescription(), frames, 3600, [&](int k) { return YUVFrame(w, h, k); }, &out),
              noErr);
    const std::string path = Path("mpeg4.mp4");
    WriteMovie(out, w, h, path, true);
    TJsonValue probe;
    TProbeOptions counting;
    counting.countFrames = true;
    ASSERT_TRUE(FFprobe(path, counting, &probe));
    const TJsonValue& v = VideoStream(probe);
    EXPECT_EQ(v["codec_name"].text, "mpeg4");
    EXPECT_EQ(v["profile"].text, "Simple Profile");
    EXPECT_EQ(v["nb_read_frames"].Int(), frames);
    EXPECT_EQ(v["r_frame_rate"].text, "25/1");
    EXPECT_EQ(DecodeErrors(path), "");
}

// Intra codecs frame by frame; PNG and raw frames decode to exactly the source's RGB.
TEST_F(ExportVideoOracleTest, IntraCodecsDecodeAndLosslessOnesExactly)
{
    // The depth is the one asked of the compressor, sourceDepth that of the frames fed to it. A
    // case is lossless when neither codec nor scaling alters the pixels, so "png to isiz" is not,
    // although PNG itself loses nothing. DV has a fixed frame size and comes out at 720 x 480 from
    // a 64 x 48 source with no 'isiz'.
    const struct {
        const char* name;
        const char* codec;
        int depth;
        int sourceDepth;    // 0: '2vuy'
        SInt32 width, height;   // 'isiz', 0 for none
        const char* ffmpegCodec;
        int outWidth, outHeight;
        bool lossless;
    } kCases[] = {
        {"png from 32-bit", "png ", 32, 32, 0, 0, "png", 64, 48, true},
        {"png from 24-bit", "png ", 24, 24, 0, 0, "png", 64, 48, true},
        {"raw 24 from 24-bit", "raw ", 24, 24, 0, 0, "rawvideo", 64, 48, true},
        {"jpeg from 32-bit", "jpeg", 24, 32, 0, 0, "mjpeg", 64, 48, false},
        {"jpeg from 2vuy to isiz", "jpeg", 24, 0, 32, 24, "mjpeg", 32, 24, false},
        {"png to isiz", "png ", 24, 32, 96, 72, "png", 96, 72, false},
        {"dv from 2vuy", "dvc ", 24, 0, 0, 0, "dvvideo", 720, 480, false},
    };
    const int w = 64, h = 48, frames = 6;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ExportVideoSettings s = Settings(c.codec, codecHighQuality);
        s.spatial.depth = SInt16(c.depth);
        // With no width the size settings stay as Settings made them, and the cases other than DV
        // expect the source's 64 x 48.
        if (c.width)
            SetSize(s, c.width, c.height);
        std::unique_ptr<CExportEncoder> e;
        ASSERT_EQ(ExportMakeVideoEncoder(s, {w, h, 30000, 0}, ExportForm::QuickTime, &e), noErr);
        const Bytes input = c.sourceDepth ? ImageDescriptionOf("raw ", w, h, c.sourceDepth)
                                          : ImageDescriptionOf("2vuy", w, h, 24);
        std::vector<std::string> sourceHashes;
        Encoded out;
        // Frames last 1001 in a scale of 30000, about 29.97 per second. The encoder must hand that
        // scale back unchanged in out.scale.
        ASSERT_EQ(EncodeFrames(*e, input, frames, 1001,
                               [&](int k) {
                                   // This branch records no hash, so a '2vuy' case cannot be
                                   // marked lossless: its decoded hashes would be compared with an
                                   // empty list.
                                   if (!c.sourceDepth)
                                       return YUVFrame(w, h, k);
                                   // The hash is taken from the 24-bit form of frame k even when
                                   // the 32-bit form is encoded, because the decoded side is
                                   // hashed as rgb24. The list lines up with the decoded frames as
                                   // long as the callback runs once for each frame, in order.
                                   sourceHashes.push_back(Md5(RGBFrame(w, h, k, 24)));
                                   return RGBFrame(w, h, k, c.sourceDepth);
                               },
                               &out),
                  noErr);
        // An intra codec gives one sample for each frame, with none dropped or merged.
        ASSERT_EQ(out.samples.size(), size_t(frames));
        EXPECT_EQ(out.scale, 30000);
        // c is a reference into kCases, so the pointer difference is the case's index. It keeps
        // the files apart, from intra_0.mov to intra_6.mov.
        const std::string path = Path(std::string("intra_") + std::to_string(&c - kCases) + ".mov");
        WriteMovie(out, c.outWidth, c.outHeight, path, false);
        TJsonValue probe;
        TProbeOptions counting;
        counting.countFrames = true;
        ASSERT_TRUE(FFprobe(path, counting, &probe));
        const TJsonValue& v = VideoStream(probe);
        EXPECT_EQ(v["codec_name"].text, c.ffmpegCodec);
        EXPECT_EQ(v["width"].Int(), c.outWidth);
        EXPECT_EQ(v["height"].Int(), c.outHeight);
        EXPECT_EQ(v["nb_read_frames"].Int(), frames);
        EXPECT_EQ(DecodeErrors(path), "");
        if (c.lossless) {
            // Comparing the whole lists also catches a missing, repeated or misplaced frame.
            EXPECT_EQ(DecodedRGBHashes(path), sourceHashes);
        }
    }
}

// 'isiz' through the session: the stream is coded at the size asked for.
TEST_F(ExportVideoOracleTest, H264AtTheOutputSize)
{
    ExportVideoSettings s = Settings("avc1");
    SetSize(s, 160, 0);   // the height follows the source's proportion: 90
    std::unique_ptr<CExportEncoder> e;
    ASSERT_EQ(ExportMakeVideoEncoder(s, {320, 180, 2500, 0}, ExportForm::ISO, &e), noErr);
    Encoded out;
    // Ten frames of 100 in a scale of 2500, which is 25 per second.
    ASSERT_EQ(EncodeFrames(*e, ImageDescriptionOf("raw ", 320, 180, 24), 10, 100,
                           [](int k) { return RGBFrame(320, 180, k, 24); }, &out),
              noErr);
    const std::string path = Path("small.mp4");
    WriteMovie(out, 160, 90, path, true);
    TJsonValue probe;
    // Default options are enough here, as no frame count is looked at.
    ASSERT_TRUE(FFprobe(path, {}, &probe));
    const TJsonValue& v = VideoStream(probe);
    EXPECT_EQ(v["width"].Int(), 160);
    EXPECT_EQ(v["height"].Int(), 90);
    EXPECT_EQ(DecodeErrors(path), "");
}

// ---- Through the movie exporter, with settings containers laid out as a client builds them.

void PutBE(Bytes& b, UInt32 v, int bytes)
{
    // Goes from the highest byte wanted down to the lowest: shifts 24, 16, 8, 0 for four bytes and
    // 8, 0 for two. Higher bits are dropped, so a depth of 24 put as two bytes appends 00 18.
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        b.push_back(UInt8(v >> shift));
}

// The tests fill this in by position, so the order of the fields matters. The one quality serves
// as both the spatial and the temporal quality.
struct ContainerSpec {
    const char* codec;
    SInt16 depth;
    CodecQ quality;
    SInt32 keyFrameRate;
    SInt32 dataRate;                               // bytes per second
    std::vector<std::pair<OSType, UInt32>> cdec;   // the H.264 compressor settings, empty for none
    SInt32 width, height;                          // 'isiz', 0 for none
};

// root › 'vide' › 'sptl', 'tprl', 'drat', 'cdec'; root › 'isiz' › 'iwdt', 'ihgt'; all big-endian.
QTAtomContainer SettingsContainer(const ContainerSpec& c)
{
    // The caller owns the container returned and must dispose of it. The checks here are EXPECT
    // because gtest's ASSERT macros return without a value and so do not compile in a function
    // that returns one.
    QTAtomContainer a = nullptr;
    EXPECT_EQ(QTNewAtomContainer(&a), noErr);
    // Adds an atom with ID 1, where index 0 puts it after its siblings. Empty data makes an atom
    // that can take children, as 'vide' and 'isiz' do.
    auto insert = [&](QTAtom parent, const char* type, const Bytes& data) {
        QTAtom made = 0;
        EXPECT_EQ(QTInsertChild(a, parent, Tag(type), 1, 0, SInt32(data.size()), data.empty() ? nullptr : data.data(),
                                &made),
                  noErr);
        return made;
    };
    // The fields are packed with no padding: 14 bytes for 'sptl', 12 for 'tprl' and 16 for 'drat'.
    // An extra or missing byte would shift the fields after it.
    Bytes sptl, tprl, drat;
    PutBE(sptl, Tag(c.codec), 4);
    PutBE(sptl, 0, 4);   // any compressor of the type
    PutBE(sptl, UInt32(c.depth), 2);
    PutBE(sptl, c.quality, 4);
    PutBE(tprl, c.quality, 4);
    PutBE(tprl, 0, 4);   // the source's frame rate
    PutBE(tprl, UInt32(c.keyFrameRate), 4);
    PutBE(drat, UInt32(c.dataRate), 4);
    PutBE(drat, 0, 4);
    PutBE(drat, 0, 4);
    PutBE(drat, 0, 4);
    insert(kParentAtomIsContainer, "vide", {});
    // A QTAtom is an offset into the container, and an insertion can shift it. The parent is
    // therefore looked up again before each child is added, instead of being kept from an earlier
    // insert.
    for (const auto& [type, data] : {std::pair<const char*, Bytes>{"sptl", sptl}, {"tprl", tprl}, {"drat", drat}})
        insert(QTFindChildByID(a, kParentAtomIsContainer, FourCC("vide"), 1, nullptr), type, data);
    // With no pairs the atom is left out altogether, so no profile or level is asked for.
    if (!c.cdec.empty())
        insert(QTFindChildByID(a, kParentAtomIsContainer, FourCC("vide"), 1, nullptr), "cdec", PairsContainer(c.cdec));
    // The width alone decides whether 'isiz' is written. A height given without a width is
    // ignored.
    if (c.width) {
        insert(kParentAtomIsContainer, "isiz", {});
        Bytes w, h;
        PutBE(w, UInt32(c.width), 4);
        PutBE(h, UInt32(c.height), 4);
        insert(QTFindChildByID(a, kParentAtomIsContainer, FourCC("isiz"), 1, nullptr), "iwdt", w);
        insert(QTFindChildByID(a, kParentAtomIsContainer, FourCC("isiz"), 1, nullptr), "ihgt", h);
    }
    return a;
}

// A movie of uncompressed frames ('2vuy', or 'raw ' of the depth), 25 per second in a 600 scale, whose
// samples lie in a file made here.
Movie FramesMovie(const std::string& path, const std::vector<Bytes>& frames, const char* type, int depth, int w, int h)
{
    // The frames lie end to end in a file of their own and the movie just refers to them, so that
    // file must stay in place until the export has read it.
    Bytes file;
    for (const Bytes& f : frames)
        file.insert(file.end(), f.begin(), f.end());
    exporttest::WriteFile(path, file);
    Handle alias = exporttest::AliasOf(path);
    Movie m = NewMovie(0);
    // Track dimensions are 16.16 fixed-point numbers, hence the shifts.
    Track t = NewMovieTrack(m, Fixed(w) << 16, Fixed(h) << 16, 0);
    Media md = NewTrackMedia(t, FourCC("vide"), 600, alias, FourCC("alis"));
    const Bytes d = ImageDescriptionOf(type, w, h, depth);
    Handle desc = NewHandle(Size(d.size()));
    std::memcpy(*desc, d.data(), d.size());
    // Each sample starts where the one before it ended. With 24-bit frames of 64 x 48 that is at
    // 0, 9216, 18432 and so on.
    SInt32 at = 0;
    for (const Bytes& f : frames) {
        // One sample per reference, lasting 24 of 600 units. Flags of 0 mark it as a sync sample,
        // which uncompressed frames are.
        EXPECT_EQ(AddMediaSampleReference(md, at, UInt32(f.size()), 24, desc, 1, 0, nullptr), noErr);
        at += SInt32(f.size());
    }
    // Samples in the media are not shown until an edit places them in the track. This one puts the
    // whole media at time 0 at normal rate (0x10000 is 1.0), and without it the movie would have
    // no duration to export.
    EXPECT_EQ(InsertMediaIntoTrack(t, 0, 0, GetMediaDuration(md), 0x10000), noErr);
    DisposeHandle(desc);
    DisposeHandle(alias);
    return m;
}

// Adds up the packets' payload, so the file's headers and tables stay out of the data rate. A
// packet without a size counts as 0.
size_t VideoBytes(const TJsonValue& probe)
{
    size_t bytes = 0;
    for (const TJsonValue& p : probe["packets"].items)
        if (p["codec_type"].text == "video")
            bytes += size_t(p["size"].Int(0));
    return bytes;
}

// Takes the settings through the whole exporter: a movie of raw frames goes in, a QuickTime file
// comes out, and ffprobe must find in it what the atoms asked for.
TEST_F(ExportVideoOracleTest, MovieExporterRecompressesAsTheSettingsAsk)
{
    // The first case runs for ten seconds so that the rate has time to settle: 30000 bytes per
    // second within a tenth means 270000 to 330000 bytes. Profile 1 is expected as "Constrained
    // Baseline", the name ffprobe gives when the stream also sets that constraint flag.
    const struct {
        const char* name;
        ContainerSpec settings;
        const char* source;   // '2vuy' or 'raw ' (24-bit)
        int width, height, frames;
        const char* ffmpegCodec;
        const char* profile;   // empty: not looked at
        int level;
        int outWidth, outHeight;
        bool lossless;
    } kCases[] = {
        {"avc1 main 3.1 at its data rate",
         {"avc1", 24, codecNormalQuality, 50, 30000, {{FourCC("sprf"), 2}, {FourCC("slev"), 31}}, 0, 0},
         "2vuy", 192, 144, 250, "h264", "Main", 31, 192, 144, false},
        {"avc1 baseline at the output size",
         {"avc1", 24, codecHighQuality, 0, 0, {{FourCC("sprf"), 1}, {FourCC("slev"), 30}}, 96, 72},
         "2vuy", 192, 144, 20, "h264", "Constrained Baseline", 30, 96, 72, false},
        {"jpeg", {"jpeg", 24, codecHighQuality, 0, 0, {}, 0, 0}, "raw ", 64, 48, 10, "mjpeg", "", 0, 64, 48, false},
        {"png lossless", {"png ", 32, codecLosslessQuality, 0, 0, {}, 0, 0}, "raw ", 64, 48, 10, "png", "", 0, 64, 48,
         true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> frames;
        std::vector<std::string> hashes;
        const bool yuv = Tag(c.source) == FourCC("2vuy");
        for (int k = 0; k < c.frames; ++k) {
            frames.push_back(yuv ? YUVFrame(c.width, c.height, k) : RGBFrame(c.width, c.height, k, 24));
            // Hashes are taken for each case but compared in the lossless one alone. Its source is
            // 24-bit RGB, so they cover the same bytes as ffmpeg's rgb24 output.
            hashes.push_back(Md5(frames.back()));
        }
        const std::string index = std::to_string(&c - kCases);
        Movie m = FramesMovie(Path("source" + index), frames, c.source, 24, c.width, c.height);
        ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
        ASSERT_NE(exporter, nullptr);
        QTAtomContainer settings = SettingsContainer(c.settings);
        // The settings must be in place before the export starts. The container still belongs to
        // the test, which disposes of it next.
        ASSERT_EQ(MovieExportSetSettingsFromAtomContainer(exporter, settings), noErr);
        QTDisposeAtomContainer(settings);
        const std::string path = Path("export" + index + ".mov");
        Handle alias = exporttest::AliasOf(path);
        // A null track with the range from 0 to the movie's duration exports the whole movie. As
        // this is an EXPECT, a failed export still reaches the calls below that release the alias,
        // the exporter and the movie.
        EXPECT_EQ(MovieExportToDataRef(exporter, alias, FourCC("alis"), m, nullptr, 0, GetMovieDuration(m)), noErr);
        DisposeHandle(alias);
        CloseComponent(exporter);
        DisposeMovie(m);

        TJsonValue probe;
        TProbeOptions counting;
        counting.countFrames = true;
        ASSERT_TRUE(FFprobe(path, counting, &probe));
        const TJsonValue& v = VideoStream(probe);
        EXPECT_EQ(v["codec_name"].text, c.ffmpegCodec);
        if (*c.profile) {
            EXPECT_EQ(v["profile"].text, c.profile);
            EXPECT_EQ(v["level"].Int(), c.level);
        }
        EXPECT_EQ(v["width"].Int(), c.outWidth);
        EXPECT_EQ(v["height"].Int(), c.outHeight);
        EXPECT_EQ(v["nb_read_frames"].Int(), c.frames);
        EXPECT_EQ(DecodeErrors(path), "");
        // A rate of 0 in the settings sets no target, so there is nothing to measure.
        if (c.settings.dataRate) {
            const double seconds = c.frames / 25.0;
            EXPECT_NEAR(VideoBytes(probe) / seconds, double(c.settings.dataRate), 0.1 * c.settings.dataRate);
        }
        if (c.lossless) {
            EXPECT_EQ(DecodedRGBHashes(path), hashes);
        }
    }
}

// Here there is no source movie: the exporter pulls its frames through the two callbacks of
// LocalSource.
TEST_F(ExportVideoOracleTest, MovieExporterRecompressesFromProcedures)
{
    exporttest::LocalSource video;   // 50 frames of 64 x 48 '2vuy', 25 per second
    ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    ASSERT_NE(exporter, nullptr);
    QTAtomContainer settings =
        SettingsContainer({"avc1", 24, codecNormalQuality, 25, 0, {{FourCC("sprf"), 3}, {FourCC("slev"), 40}}, 128, 96});
    ASSERT_EQ(MovieExportSetSettingsFromAtomContainer(exporter, settings), noErr);
    QTDisposeAtomContainer(settings);
    SInt32 id = 0;
    // The address of video is handed over for the callbacks, so the object must live until the
    // export below has returned. The source has to be added before that export is started.
    ASSERT_EQ(MovieExportAddDataSource(exporter, FourCC("vide"), video.scale, &id, exporttest::LocalSource::GetProperty,
                                       exporttest::LocalSource::GetData, &video),
              noErr);
    const std::string path = Path("procedures.mov");
    Handle alias = exporttest::AliasOf(path);
    EXPECT_EQ(MovieExportFromProceduresToDataRef(exporter, alias, FourCC("alis")), noErr);
    DisposeHandle(alias);
    CloseComponent(exporter);

    TJsonValue probe;
    TProbeOptions counting;
    counting.countFrames = true;
    ASSERT_TRUE(FFprobe(path, counting, &probe));
    const TJsonValue& v = VideoStream(probe);
    EXPECT_EQ(v["codec_name"].text, "h264");
    EXPECT_EQ(v["profile"].text, "High");
    EXPECT_EQ(v["level"].Int(), 40);
    EXPECT_EQ(v["width"].Int(), 128);
    EXPECT_EQ(v["height"].Int(), 96);
    EXPECT_EQ(v["nb_read_frames"].Int(), 50);
    EXPECT_EQ(v["r_frame_rate"].text, "25/1");
    EXPECT_EQ(DecodeErrors(path), "");
    const std::vector<long long> pts = FramePts(path);
    ASSERT_EQ(pts.size(), 50u);
    // One unit per frame here, where the movies with a 600 scale step by 24.
    for (size_t k = 0; k < pts.size(); ++k)
        EXPECT_EQ(pts[k], static_cast<long long>(k)) << k;   // the source's own time scale of 25
}

// A compressed source (H.264 with B frames, as ffmpeg writes it) decoded by the cursors and recompressed:
// every frame at its time, and the file read back by our own reader with the codec's extension.
TEST_F(ExportVideoOracleTest, MovieExporterRecompressesAnFFmpegMovie)
{
    const std::string source = FixtureFolder() + "/video-recompress-h264.mov";
    ASSERT_TRUE(MakeFixture(source, "-f lavfi -i testsrc2=size=160x120:rate=25 -t 2 -c:v libx264 -bf 2 "
                                    "-pix_fmt yuv420p"));
    // The source's own times are the yardstick for the exports. The count is asserted first
    // because two failed probes would otherwise give two empty lists, which compare equal.
    const std::vector<long long> sourcePts = FramePts(source);
    ASSERT_EQ(sourcePts.size(), 50u);
    const struct {
        const char* codec;
        const char* ffmpegCodec;
        const char* extension;   // empty: none
    } kCases[] = {{"mp4v", "mpeg4", "esds"}, {"avc1", "h264", "avcC"}, {"jpeg", "mjpeg", ""}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.codec);
        // Opened anew for each codec, since the end of each round disposes of the movie.
        Movie m = exporttest::OpenMovie(source);
        ASSERT_NE(m, nullptr);
        ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
        ASSERT_NE(exporter, nullptr);
        // No compressor settings and no output size, so the checks below look at neither profile
        // nor level and expect the source's width of 160.
        QTAtomContainer settings = SettingsContainer({c.codec, 24, codecNormalQuality, 25, 0, {}, 0, 0});
        ASSERT_EQ(MovieExportSetSettingsFromAtomContainer(exporter, settings), noErr);
        QTDisposeAtomContainer(settings);
        const std::string path = Path(std::string("recompressed_") + std::to_string(&c - kCases) + ".mov");
        Handle alias = exporttest::AliasOf(path);
        EXPECT_EQ(MovieExportToDataRef(exporter, alias, FourCC("alis"), m, nullptr, 0, GetMovieDuration(m)), noErr);
        DisposeHandle(alias);
        CloseComponent(exporter);
        DisposeMovie(m);

        TJsonValue probe;
        TProbeOptions counting;
        counting.countFrames = true;
        ASSERT_TRUE(FFprobe(path, counting, &probe));
        const TJsonValue& v = VideoStream(probe);
        EXPECT_EQ(v["codec_name"].text, c.ffmpegCodec);
        EXPECT_EQ(v["width"].Int(), 160);
        EXPECT_EQ(v["nb_read_frames"].Int(), 50);
        EXPECT_EQ(DecodeErrors(path), "");
        EXPECT_EQ(FramePts(path), sourcePts);   // the source's media scale, kept

        Movie back = exporttest::OpenMovie(path);
        ASSERT_NE(back, nullptr);
        // The first track whose media type is video, as movieTrackMediaType has the search go by
        // media type.
        Track t = GetMovieIndTrackType(back, 1, FourCC("vide"), movieTrackMediaType);
        ASSERT_NE(t, nullptr);
        // The handle starts empty and GetMediaSampleDescription resizes it to fit. The bytes are
        // copied out before the handle is disposed of.
        Handle d = NewHandle(0);
        GetMediaSampleDescription(GetTrackMedia(t), 1, reinterpret_cast<SampleDescriptionHandle>(d));
        const Bytes desc(reinterpret_cast<UInt8*>(*d), reinterpret_cast<UInt8*>(*d) + GetHandleSize(d));
        DisposeHandle(d);
        EXPECT_EQ(HeadOf(desc).cType, Tag(c.codec));
        // JPEG needs no decoder configuration in its sample description. The two MPEG-4 family
        // codecs do, and must carry a non-empty one.
        if (*c.extension) {
            EXPECT_FALSE(Extension(desc, c.extension).empty());
        }
        DisposeMovie(back);
    }
}

// The MPEG-4 exporter writes what the video recompressor makes in the ISO form: MPEG-4 Part 2 from a
// client's '2vuy' frames, read back as its Simple Profile.
TEST_F(ExportVideoOracleTest, Mpeg4ExporterWritesMpeg4PartTwoFromProcedures)
{
    exporttest::LocalSource video;   // 50 frames of 64 x 48 '2vuy', 25 per second
    ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("mpg4"));
    ASSERT_NE(exporter, nullptr);
    // A key frame rate of 10 with no rate limit, profile or output size. The count of key packets
    // at the end rests on this 10.
    QTAtomContainer settings = SettingsContainer({"mp4v", 24, codecHighQuality, 10, 0, {}, 0, 0});
    ASSERT_EQ(MovieExportSetSettingsFromAtomContainer(exporter, settings), noErr);
    QTDisposeAtomContainer(settings);
    SInt32 id = 0;
    ASSERT_EQ(MovieExportAddDataSource(exporter, FourCC("vide"), video.scale, &id, exporttest::LocalSource::GetProperty,
                                       exporttest::LocalSource::GetData, &video),
              noErr);
    const std::string path = Path("part2.mp4");
    Handle alias = exporttest::AliasOf(path);
    EXPECT_EQ(MovieExportFromProceduresToDataRef(exporter, alias, FourCC("alis")), noErr);
    DisposeHandle(alias);
    CloseComponent(exporter);

    TJsonValue probe;
    TProbeOptions counting;
    counting.countFrames = true;
    ASSERT_TRUE(FFprobe(path, counting, &probe));
    const TJsonValue& v = VideoStream(probe);
    EXPECT_EQ(v["codec_name"].text, "mpeg4");
    EXPECT_EQ(v["profile"].text, "Simple Profile");
    EXPECT_EQ(v["width"].Int(), 64);
    EXPECT_EQ(v["nb_read_frames"].Int(), 50);
    EXPECT_EQ(v["r_frame_rate"].text, "25/1");
    EXPECT_EQ(DecodeErrors(path), "");
    size_t keys = 0;
    // ffprobe marks key packets with 'K' in their flags. Each comparison adds 0 or 1, and 50
    // frames with a key every ten give frames 0, 10, 20, 30 and 40.
    for (const TJsonValue& p : probe["packets"].items)
        keys += p["codec_type"].text == "video" && p["flags"].text.find('K') != std::string::npos;
    EXPECT_EQ(keys, 5u);   // every tenth frame
}

}   // namespace
