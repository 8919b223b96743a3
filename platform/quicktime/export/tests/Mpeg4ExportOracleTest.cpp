// The MPEG-4 exporters against ffmpeg, mediainfo and AtomicParsley: ffmpeg-made H.264 + AAC and MPEG-4
// Part 2 + AC-3 movies carried through both exporters, an AAC-only .m4a, and exports from local
// procedures (50 frames of '2vuy' and PCM) encoded with the settings' codecs; each read back by ffprobe
// (codec, profile, frame count, rate, channels), decoded by ffmpeg without a message, its brand read by
// mediainfo, its atom tree by AtomicParsley, and remuxed with the movie atom in front.

#include "ExportTestSupport.h"
#include "TestEncoders.h"

#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <cstdlib>
#include <set>

namespace {

using namespace exporttest;

// All four programs must be found, because Check uses each of them on every export. SetUp turns a
// false result into a skip, so a machine without the tools reports skipped tests and not failed
// ones.
bool HaveTools()
{
    return HaveProgram("ffmpeg") && HaveProgram("ffprobe") && HaveProgram("mediainfo") && HaveProgram("AtomicParsley");
}

// Whether the library makes an encoder for these settings (the codec encoders land one by one).
bool CanEncodeVideo(OSType codec)
{
    ExportVideoSettings v;
    v.present = true;
    v.spatial.codecType = codec;
    v.spatial.depth = 24;
    v.spatial.spatialQuality = codecNormalQuality;
    std::unique_ptr<CExportEncoder> e;
    // An encoder counts as available only when the call returns noErr and also fills e; one
    // without the other gives false. The last input value is 25 frames per second in 16.16 fixed
    // point, 25 * 65536 = 1638400.
    return ExportMakeVideoEncoder(v, {64, 48, 25, 25 << 16}, ExportForm::ISO, &e) == noErr && e;
}
bool CanEncodeSound(OSType format)
{
    ExportSoundSettings s;
    s.present = true;
    s.format = format;
    // The rate is an unsigned 16.16 fixed-point number. 48000 * 65536 is 3145728000, more than a
    // signed 32-bit integer holds, so the u suffix is needed for the shift to be well defined.
    s.rate = 48000u << 16;
    s.channels = 2;
    s.sampleSize = 16;
    std::unique_ptr<CExportEncoder> e;
    return ExportMakeSoundEncoder(s, {48000, 2}, ExportForm::ISO, &e) == noErr && e;
}

// The values Check compares one export with. A sound stream is required in any case, while an
// empty videoCodec demands that there is no video stream at all, and the other video fields are
// then not looked at.
struct Expect {
    std::string videoCodec, videoProfile;   // empty: no video stream
    long long frames = 0;
    std::string frameRate;
    std::string soundCodec;
    long long sampleRate = 0, channels = 0;
    // Compared with the CodecID mediainfo gives for the whole file, trailing space included ("M4V
    // "). The case tables leave it empty because one case runs through two exporters with
    // different brands; the test fills it in on its own copy.
    std::string brand;
};

class Mpeg4ExportOracleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so without the tools neither EnterMovies nor the test
        // body runs.
        if (!HaveTools())
            GTEST_SKIP() << "ffmpeg, ffprobe, mediainfo and AtomicParsley are needed";
        ASSERT_EQ(EnterMovies(), noErr);
        // With an empty path, Path("a.mp4") would give "/a.mp4" and the exports would go to the
        // root of the file system.
        ASSERT_FALSE(dir.path.empty());
    }
    std::string Path(const std::string& name) const { return dir.path + "/" + name; }

    // Everything the readers say of one export.
    void Check(const std::string& out, const Expect& x)
    {
        // The ASSERT macros below leave only this function. A test that calls Check goes on after
        // a fatal failure here, so nothing after such a call may rely on Check having reached its
        // end.
        TJsonValue probe;
        TProbeOptions o;
        // ffprobe reports nb_read_frames only when it is told to count by decoding. The same
        // options serve for the remuxed file further down, so that both counts come about in the
        // same way.
        o.countFrames = true;
        ASSERT_TRUE(FFprobe(out, o, &probe)) << out;
        const TJsonValue* video = nullptr;
        const TJsonValue* sound = nullptr;
        // Any stream that is not video lands in sound, and of several streams of one kind the last
        // one wins. The pointers point into probe, which therefore has to outlive their use.
        for (const TJsonValue& s : probe["streams"].items)
            (s["codec_type"].text == "video" ? video : sound) = &s;
        if (x.videoCodec.empty()) {
            EXPECT_EQ(video, nullptr);
        } else {
            ASSERT_NE(video, nullptr);
            EXPECT_EQ((*video)["codec_name"].text, x.videoCodec);
            EXPECT_EQ((*video)["profile"].text, x.videoProfile);
            EXPECT_EQ((*video)["nb_read_frames"].Int(), x.frames);
            EXPECT_EQ((*video)["r_frame_rate"].text, x.frameRate);
        }
        ASSERT_NE(sound, nullptr);
        EXPECT_EQ((*sound)["codec_name"].text, x.soundCodec);
        EXPECT_EQ((*sound)["sample_rate"].Int(), x.sampleRate);
        EXPECT_EQ((*sound)["channels"].Int(), x.channels);
        // No expected number is given for the sound frames. The count has to be positive here and
        // then becomes the reference for the remuxed copy.
        const long long soundFrames = (*sound)["nb_read_frames"].Int();
        EXPECT_GT(soundFrames, 0);
        // A clean decode.
        int status = 0;
        // The error stream is folded into the captured text. A decoder may complain and still exit
        // with status 0, so the text has to be empty as well as the status zero.
        const std::string messages =
            RunCapture("ffmpeg -nostdin -v error -i " + ShellQuote(out) + " -f null - 2>&1", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(messages, "");
        // The brand.
        TJsonValue info;
        ASSERT_TRUE(MediaInfo(out, &info));
        std::string brand;
        for (const TJsonValue& t : info["media"]["track"].items)
            if (t["@type"].text == "General")
                brand = t["CodecID"].text;
        EXPECT_EQ(brand, x.brand);
        // The atom tree.
        std::vector<std::string> top, paths;
        std::vector<std::pair<int, std::string>> stack;   // indentation, type
        const Bytes file = ReadFile(out);
        for (const TAtomLine& a : AtomicParsleyTree(out)) {
            // The version-0 entry carries 'dac3' right behind its 28 bytes of sound fields.
            if (a.type == "ac-3") {
                // The entry has an 8-byte atom header and 28 bytes of fields, so the child atom
                // starts at 36, with its size at 36 and its type at 40. Reading that type takes 44
                // bytes of file from the entry's offset.
                ASSERT_LE(size_t(a.offset + 44), file.size());
                EXPECT_EQ(LoadBE32(&file[size_t(a.offset) + 40]), FourCC("dac3"));
            }
            // The stack holds the ancestors of the current line. If 'tkhd' at depth 2 is followed
            // by 'mdia' at depth 2, 'tkhd' is popped, 'trak' at depth 1 stays, and the path
            // becomes "moov.trak.mdia". Without the popping, siblings would appear nested in each
            // other.
            while (!stack.empty() && stack.back().first >= a.depth)
                stack.pop_back();
            stack.push_back({a.depth, a.type});
            std::string path;
            for (const auto& s : stack)
                path += (path.empty() ? "" : ".") + s.second;
            paths.push_back(path);
            if (stack.size() == 1)
                top.push_back(a.type);
        }
        // The whole list is compared, so an additional top-level atom or another order fails too.
        // 'moov' behind 'mdat' is also what gives the remux below something to move.
        EXPECT_EQ(top, (std::vector<std::string>{"ftyp", "wide", "mdat", "moov"}));
        // Tracks of one movie yield the same paths and fall together in the set. A path found here
        // shows that at least one track has the atom, not that each of them does.
        const std::set<std::string> have(paths.begin(), paths.end());
        std::vector<std::string> want = {"moov.mvhd", "moov.trak.tkhd", "moov.trak.mdia.mdhd", "moov.trak.mdia.hdlr",
                                         "moov.trak.mdia.minf.stbl.stsd", "moov.trak.mdia.minf.stbl.stts",
                                         "moov.trak.mdia.minf.stbl.stsc", "moov.trak.mdia.minf.stbl.stsz",
                                         "moov.trak.mdia.minf.stbl.stco"};
        if (x.videoCodec == "h264")
            want.push_back("moov.trak.mdia.minf.stbl.stsd.avc1.avcC");
        if (x.videoCodec == "mpeg4")
            want.push_back("moov.trak.mdia.minf.stbl.stsd.mp4v.esds");
        if (x.soundCodec == "aac")
            want.push_back("moov.trak.mdia.minf.stbl.stsd.mp4a.esds");
        if (x.soundCodec == "ac3")
            want.push_back("moov.trak.mdia.minf.stbl.stsd.ac-3");   // its children are not shown
        for (const std::string& w : want)
            EXPECT_TRUE(have.count(w)) << w;
        EXPECT_TRUE(have.count("moov.trak.mdia.minf.dinf.dref.url ")) << "self-contained data reference";
        // Remuxed with the movie atom in front: the same frame counts.
        const std::string fast = out + ".fast.mp4";
        RunCapture("ffmpeg -nostdin -v error -y -i " + ShellQuote(out) + " -map 0 -c copy -movflags +faststart " +
                       ShellQuote(fast) + " 2>&1",
                   &status);
        ASSERT_EQ(status, 0);
        TJsonValue again;
        ASSERT_TRUE(FFprobe(fast, o, &again));
        for (const TJsonValue& s : again["streams"].items) {
            if (s["codec_type"].text == "video")
                EXPECT_EQ(s["nb_read_frames"].Int(), x.frames);
            else
                EXPECT_EQ(s["nb_read_frames"].Int(), soundFrames);
        }
    }
    TempDir dir;
};

// Exports the whole duration of m to the file out, limited to one track unless only is null.
// Returns -1 when no exporter of this sub type can be opened, otherwise the export's own result.
// The caller keeps ownership of the movie and of the settings; the alias and the component
// instance are released here.
OSErr ExportMovie(OSType subType, Movie m, Track only, const std::string& out, QTAtomContainer settings = nullptr)
{
    ComponentInstance e = OpenDefaultComponent(MovieExportType, subType);
    if (!e)
        return -1;
    if (settings)
        MovieExportSetSettingsFromAtomContainer(e, settings);
    Handle alias = AliasOf(out);
    const OSErr err = OSErr(MovieExportToDataRef(e, alias, FourCC("alis"), m, only, 0, GetMovieDuration(m)));
    DisposeHandle(alias);
    CloseComponent(e);
    return err;
}

TEST_F(Mpeg4ExportOracleTest, FFmpegMoviesAreCarriedThroughBothExporters)
{
    // The fixtures run for 2 seconds at 25 frames per second, hence the 50 frames. The profile is
    // that of the exported stream: the second case names none in its arguments and expects High.
    struct Case {
        const char* name;
        const char* fixture;
        const char* args;
        Expect common;
    } cases[] = {
        {"H.264 + AAC", "mp4-h264-main-aac.mov",
         "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t 2 "
         "-c:v libx264 -preset veryfast -profile:v main -bf 0 -g 25 -pix_fmt yuv420p -c:a aac -b:a 96k",
         {"h264", "Main", 50, "25/1", "aac", 48000, 2, ""}},
        // Reordered frames reach the exporters decoded (their display offsets do not travel through the
        // procedures) and are encoded again; the sound is carried.
        {"H.264 with B frames + AAC", "mp4-h264-bframes-aac.mov",
         "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 "
         "-c:v libx264 -preset veryfast -bf 2 -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k",
         {"h264", "High", 50, "25/1", "aac", 44100, 1, ""}},
        {"MPEG-4 Part 2 + AC-3", "mp4-mp4v-ac3.mov",
         "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t 2 "
         "-c:v mpeg4 -bf 0 -g 25 -c:a ac3 -b:a 128k",
         {"mpeg4", "Simple Profile", 50, "25/1", "ac3", 48000, 2, ""}},
    };
    for (const Case& c : cases) {
        const std::string source = FixtureFolder() + "/" + c.fixture;
        // Two of these fixtures are used by other tests under the same path in FixtureFolder().
        // Name and arguments have to stay equal in those places, or the tests would disagree about
        // what the file holds.
        ASSERT_TRUE(MakeFixture(source, c.args)) << c.name;
        Movie m = OpenMovie(source);
        ASSERT_NE(m, nullptr);
        for (OSType subType : {FourCC("mpg4"), FourCC("M4V ")}) {
            SCOPED_TRACE(std::string(c.name) + (subType == FourCC("mpg4") ? " through 'mpg4'" : " through 'M4V '"));
            const std::string out = Path(std::string(c.fixture) + (subType == FourCC("mpg4") ? ".mp4" : ".m4v"));
            ASSERT_EQ(ExportMovie(subType, m, nullptr, out), noErr);
            // A copy, because the brand differs between the two exporters while the table entry is
            // shared by both passes.
            Expect x = c.common;
            x.brand = subType == FourCC("mpg4") ? "mp42" : "M4V ";
            Check(out, x);
            // The pictures in their display order: close to the source's frame by frame.
            const std::string psnr = RunCapture("ffmpeg -nostdin -i " + ShellQuote(out) + " -i " + ShellQuote(source) +
                                                " -lavfi '[0:v][1:v]psnr' -f null - 2>&1");
            // The number starts 8 characters on, the length of "average:". For identical pictures
            // ffmpeg prints "inf", which atof reads as infinity and which passes the limit.
            // Pictures in the wrong order would be compared with different source pictures and
            // pull the average down.
            const size_t at = psnr.find("average:");
            ASSERT_NE(at, std::string::npos) << psnr;
            EXPECT_GT(std::atof(psnr.c_str() + at + 8), 35.0) << psnr.substr(at, 40);
        }
        DisposeMovie(m);
    }
}

TEST_F(Mpeg4ExportOracleTest, AnAACOnlyExportIsAnM4AFile)
{
    const std::string source = FixtureFolder() + "/mp4-h264-main-aac.mov";
    ASSERT_TRUE(MakeFixture(source, "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                                    "sine=frequency=440:sample_rate=48000 -ac 2 -t 2 -c:v libx264 -preset veryfast "
                                    "-profile:v main -bf 0 -g 25 -pix_fmt yuv420p -c:a aac -b:a 96k"));
    Movie m = OpenMovie(source);
    ASSERT_NE(m, nullptr);
    const std::string out = Path("sound.m4a");
    // Only the first sound track is handed over, although the movie also has video. The file must
    // then have no video stream and carry the "M4A " brand, even though the exporter opened is
    // 'mpg4'.
    ASSERT_EQ(ExportMovie(FourCC("mpg4"), m, GetMovieIndTrackType(m, 1, FourCC("soun"), movieTrackMediaType), out),
              noErr);
    DisposeMovie(m);
    Check(out, {"", "", 0, "", "aac", 48000, 2, "M4A "});
}

TEST_F(Mpeg4ExportOracleTest, UncarriedSoundBecomesAACAtARateAndChannelCountItTakes)
{
    // Without settings the sound is encoded as AAC: odd rates go to the next rate AAC has, more than six
    // channels are mixed down to six.
    const struct {
        const char* name;
        int rate, channels;
        // AAC's rates around the first case are 32000 and 44100, so 37800 goes up to 44100. Around
        // the second they are 22050 and 24000, so 22254 goes up to 24000 although 22050 is nearer.
        long long aacRate, aacChannels;
    } cases[] = {
        {"37800 Hz, 8 channels", 37800, 8, 44100, 6},
        {"22254 Hz, mono", 22254, 1, 24000, 1},
    };
    ASSERT_TRUE(CanEncodeSound(FourCC("aac "))) << "the AAC encoder is not built in";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rate and channel count are part of the name, so the cases do not share a fixture, for
        // example "pcm-37800-8.mov".
        const std::string source =
            FixtureFolder() + "/pcm-" + std::to_string(c.rate) + "-" + std::to_string(c.channels) + ".mov";
        ASSERT_TRUE(MakeFixture(source, "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(c.rate) +
                                            " -ac " + std::to_string(c.channels) + " -t 1 -c:a pcm_s16le"));
        Movie m = OpenMovie(source);
        ASSERT_NE(m, nullptr);
        const std::string out = Path(std::to_string(c.rate) + ".m4a");
        ASSERT_EQ(ExportMovie(FourCC("mpg4"), m, nullptr, out), noErr);
        DisposeMovie(m);
        Check(out, {"", "", 0, "", "aac", c.aacRate, c.aacChannels, "M4A "});
    }
}

// The hashes of the decoded pictures of a file's video, in display order.
std::vector<std::string> PictureHashes(const std::string& path)
{
    // A framemd5 line holds comma-separated fields with the hash last, and its header lines start
    // with '#'. What follows the last comma is kept, any leading space included, which does no
    // harm because the lists compared are both read this way. If ffmpeg yields nothing, the list
    // is empty.
    std::vector<std::string> out;
    const std::string text =
        RunCapture("ffmpeg -nostdin -v error -i " + ShellQuote(path) + " -map 0:v -f framemd5 - 2>/dev/null");
    size_t at = 0;
    while (at < text.size()) {
        // A last line without a newline makes find return npos, which min cuts down to the length
        // of the text. Then at becomes one more than that length and the loop ends.
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line[0] != '#')
            out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

TEST_F(Mpeg4ExportOracleTest, SoundRecompressionKeepsReorderedVideoInOrder)
{
    // Only the sound is encoded again; the H.264 frames with B frames are copied with their display offsets.
    const std::string source = FixtureFolder() + "/mp4-h264-bframes-aac.mov";
    ASSERT_TRUE(MakeFixture(source, "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                                    "sine=frequency=440:sample_rate=44100 -t 2 -c:v libx264 -preset veryfast -bf 2 "
                                    "-g 25 -pix_fmt yuv420p -c:a aac -b:a 64k"));
    ASSERT_TRUE(CanEncodeSound(FourCC("aac "))) << "the AAC encoder is not built in";
    Movie m = OpenMovie(source);
    ASSERT_NE(m, nullptr);
    // A video codec of 0 names none, so the exporter has nothing to encode the video with and
    // copies it; only the sound gets a codec.
    QTAtomContainer settings = CodecSettings(0, FourCC("aac "));
    const std::string out = Path("sound-only.mov");
    ASSERT_EQ(ExportMovie(FourCC("MooV"), m, nullptr, out, settings), noErr);
    QTDisposeAtomContainer(settings);
    DisposeMovie(m);
    const std::vector<std::string> want = PictureHashes(source), got = PictureHashes(out);
    // Two empty lists would be equal, so the count proves that the source was decoded at all.
    // Equal hashes then show more than the right order: H.264 encoded again at ordinary settings
    // would not decode to identical pictures.
    EXPECT_EQ(want.size(), 50u);
    EXPECT_TRUE(got == want);
    int status = 0;
    EXPECT_EQ(RunCapture("ffmpeg -nostdin -v error -i " + ShellQuote(out) + " -f null - 2>&1", &status), "");
}

// Local procedures: 50 frames of '2vuy' at 25 per second and 48 kHz stereo PCM, encoded with the codecs the
// settings name.
TEST_F(Mpeg4ExportOracleTest, ProceduresAreEncodedWithTheSettingsCodecs)
{
    struct Case {
        const char* name;
        OSType video, sound;
        Expect x;
    } cases[] = {
        {"H.264 + AAC", FourCC("avc1"), FourCC("aac "), {"h264", "Main", 50, "25/1", "aac", 48000, 2, ""}},
        {"MPEG-4 Part 2 + AC-3", FourCC("mp4v"), FourCC("ac-3"),
         {"mpeg4", "Simple Profile", 50, "25/1", "ac3", 48000, 2, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(CanEncodeVideo(c.video)) << "the video encoder is not built in";
        ASSERT_TRUE(CanEncodeSound(c.sound)) << "the sound encoder is not built in";
        for (OSType subType : {FourCC("mpg4"), FourCC("M4V ")}) {
            ComponentInstance e = OpenDefaultComponent(MovieExportType, subType);
            ASSERT_NE(e, nullptr);
            QTAtomContainer settings = CodecSettings(c.video, c.sound);
            // 48 kHz stereo named in the settings.
            const QTAtom soun = QTFindChildByID(settings, kParentAtomIsContainer, FourCC("soun"), 1, nullptr);
            // The 16.16 rate as big-endian bytes: 0xBB80 is 48000 in the upper half, and the
            // fraction is 0. Written as single bytes it does not depend on the byte order of the
            // machine.
            const UInt8 rate[4] = {0xBB, 0x80, 0, 0};
            QTSetAtomData(settings, QTFindChildByID(settings, soun, scSoundSampleRateType, 1, nullptr), 4, rate);
            if (c.video == FourCC("avc1")) {
                // The Main profile, in the compressor settings container 'cdec' carries.
                QTAtomContainer cdec = nullptr;
                ASSERT_EQ(QTNewAtomContainer(&cdec), noErr);
                const UInt8 main[4] = {0, 0, 0, 2};
                ASSERT_EQ(QTInsertChild(cdec, kParentAtomIsContainer, kH264CompressorSetting_Profile, 1, 0, 4, main,
                                        nullptr),
                          noErr);
                const QTAtom vide = QTFindChildByID(settings, kParentAtomIsContainer, FourCC("vide"), 1, nullptr);
                // The insertion below gets a plain pointer into cdec while it may allocate memory
                // for the settings container. A locked handle's block cannot move, so the pointer
                // stays good during the call.
                HLock(cdec);
                ASSERT_EQ(QTInsertChild(settings, vide, scCodecSettingsType, 1, 0, SInt32(GetHandleSize(cdec)), *cdec,
                                        nullptr),
                          noErr);
                QTDisposeAtomContainer(cdec);
            }
            ASSERT_EQ(MovieExportSetSettingsFromAtomContainer(e, settings), noErr);
            QTDisposeAtomContainer(settings);
            // Both sources are passed by address as the reference constant of their procedures, so
            // they have to live until the export call has returned.
            LocalSource video, sound;
            video.width = 160, video.height = 120;
            sound.type = FourCC("soun");
            sound.scale = sound.rate = 48000;
            // 96000 sample frames at 48000 per second are 2 seconds, the same length as the
            // expected 50 pictures at 25 per second. They divide evenly into 20 blocks of 4800.
            sound.count = 96000;
            sound.block = 4800;
            SInt32 id = 0;
            ASSERT_EQ(MovieExportAddDataSource(e, FourCC("vide"), 25, &id, LocalSource::GetProperty, LocalSource::GetData,
                                               &video),
                      noErr);
            ASSERT_EQ(MovieExportAddDataSource(e, FourCC("soun"), 48000, &id, LocalSource::GetProperty,
                                               LocalSource::GetData, &sound),
                      noErr);
            const std::string out = Path(std::string("procs-") + c.name + (subType == FourCC("mpg4") ? ".mp4" : ".m4v"));
            Handle alias = AliasOf(out);
            ASSERT_EQ(MovieExportFromProceduresToDataRef(e, alias, FourCC("alis")), noErr);
            DisposeHandle(alias);
            CloseComponent(e);
            Expect x = c.x;
            x.brand = subType == FourCC("mpg4") ? "mp42" : "M4V ";
            Check(out, x);
        }
    }
}

}   // namespace
