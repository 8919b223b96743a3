// Exports against ffmpeg: an ffmpeg-made H.264 + AAC movie and a pattern movie exported whole and over a
// range, read back by ffprobe and compared packet by packet with `-c copy -f framemd5`; exports from
// procedures and behind a reserved header read by ffprobe; and the recording exporter's samples, pulled
// through the movie exporter, against the source's packet hashes.

#include "ExportTestSupport.h"

#include <QuickTimeTesting/TRecordingExporter.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <cmath>
#include <map>
#include <sstream>

namespace {

using namespace exporttest;

bool HaveTools() { return HaveProgram("ffmpeg") && HaveProgram("ffprobe"); }

// Gives the digest as 32 lowercase hex digits, the form in which ffmpeg's framemd5 output prints
// it, so callers can compare the two as plain strings.
std::string Md5(const Bytes& b)
{
    uint8_t d[16];
    av_md5_sum(d, b.data(), int(b.size()));
    char text[33];
    // Each pass writes two digits and a terminator that the next pass overwrites. Byte 15 goes to
    // offsets 30 and 31 and its terminator to 32, the last place in the 33-byte buffer.
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", d[i]);
    return text;
}

// One packet line of the framemd5 output. pts and duration count units of the stream's time base,
// so they mean seconds only together with Streams::timeBase. The order of the fields matters:
// FrameMD5Of fills them by position.
struct Packet {
    long long pts;
    long long size;
    std::string hash;
    long long duration = 0;
};
struct Streams {
    std::map<int, std::pair<long long, long long>> timeBase;   // stream -> (num, den)
    std::map<int, std::vector<Packet>> packets;                // decode order
};

// Runs ffmpeg with stream copy, so the hashes cover the packets as stored, not decoded pictures or
// sound, and then parses its text line by line. Output without usable lines leaves both maps
// empty, and the at() lookups in the helpers below would then throw.
Streams FrameMD5Of(const std::string& path)
{
    Streams s;
    std::istringstream in(RunCapture("ffmpeg -v error -i " + ShellQuote(path) +
                                     " -map 0 -c copy -f framemd5 - 2>/dev/null"));
    for (std::string line; std::getline(in, line);) {
        int stream = 0;
        long long num = 0, den = 0;
        // Time base lines also begin with '#', so they must be read before the test that drops the
        // other header lines. "#tb 0: 1/12800" stores {1, 12800} for stream 0.
        if (std::sscanf(line.c_str(), "#tb %d: %lld/%lld", &stream, &num, &den) == 3) {
            s.timeBase[stream] = {num, den};
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        long long dts = 0, pts = 0, duration = 0, size = 0;
        char hash[64] = {};
        // %63s leaves room for the terminator and stops at white space, not at a comma. The hash
        // can therefore arrive with a comma attached, which is removed below. A line that does not
        // yield six fields is ignored.
        if (std::sscanf(line.c_str(), "%d, %lld, %lld, %lld, %lld, %63s", &stream, &dts, &pts, &duration, &size,
                        hash) == 6) {
            std::string h = hash;   // side data, when present, follows after a comma
            if (!h.empty() && h.back() == ',')
                h.pop_back();
            // dts is parsed just to reach the fields behind it. Packets stay in the order ffmpeg
            // printed them, which differs from pts order where there are B-frames.
            s.packets[stream].push_back({pts, size, h, duration});
        }
    }
    return s;
}

// The source's packets of a stream whose presentation time lies in [from, to) seconds.
std::vector<std::pair<long long, std::string>> InRange(const Streams& s, int stream, double from, double to)
{
    std::vector<std::pair<long long, std::string>> out;
    const auto tb = s.timeBase.at(stream);
    for (const Packet& p : s.packets.at(stream)) {
        const double t = double(p.pts) * double(tb.first) / double(tb.second);
        // The small tolerance keeps rounding from moving a packet over a boundary. At 25 frames a
        // second the range [1, 2) takes the frame at exactly 1.0 and leaves out the one at 2.0,
        // which makes 25 frames.
        if (t >= from - 1e-9 && t < to - 1e-9)
            out.push_back({p.size, p.hash});
    }
    return out;
}

// The source's sound packets a range of [from, to) seconds copies: those heard in it, also the one it
// starts in, and the one before them, which the decoder overlaps with the first.
std::vector<std::pair<long long, std::string>> HeardInRange(const Streams& s, int stream, double from, double to)
{
    std::vector<std::pair<long long, std::string>> out;
    const auto tb = s.timeBase.at(stream);
    const std::vector<Packet>& all = s.packets.at(stream);
    for (size_t i = 0; i < all.size(); ++i) {
        const double t = double(all[i].pts) * double(tb.first) / double(tb.second);
        const double end = double(all[i].pts + all[i].duration) * double(tb.first) / double(tb.second);
        // A packet counts when any part of it overlaps the range, unlike InRange, which looks at
        // the start time alone. With 1024-sample packets at 48000 Hz, the one covering samples
        // 47104 to 48128 contains the 1 s mark at 48000 and is taken.
        if (end > from + 1e-9 && t < to - 1e-9) {
            // Runs for the first match alone, since out is empty just then. If the range starts in
            // the very first packet there is no earlier one to add.
            if (out.empty() && i > 0)
                out.push_back({all[i - 1].size, all[i - 1].hash});
            out.push_back({all[i].size, all[i].hash});
        }
    }
    return out;
}

// Returns the same size and hash pairs as the two range helpers, so a test can choose between the
// three and compare the results directly.
std::vector<std::pair<long long, std::string>> All(const Streams& s, int stream)
{
    std::vector<std::pair<long long, std::string>> out;
    for (const Packet& p : s.packets.at(stream))
        out.push_back({p.size, p.hash});
    return out;
}

class MovieExportOracleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip leaves SetUp before the exporter is opened. GoogleTest still runs TearDown
        // afterwards, which is why that checks for null.
        if (!HaveTools())
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        ASSERT_EQ(EnterMovies(), noErr);
        ASSERT_FALSE(dir.path.empty());
        exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
        ASSERT_NE(exporter, nullptr);
        source = FixtureFolder() + "/export-h264-aac.mov";
        // Three seconds at 25 frames a second give the 75 frames the tests count on. B-frames make
        // decode order differ from presentation order, and -g 25 asks for a key frame at least
        // once a second, which suits the ranges starting on whole seconds.
        ASSERT_TRUE(MakeFixture(source, "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i "
                                        "sine=frequency=440:sample_rate=48000 -t 3 -c:v libx264 -preset ultrafast "
                                        "-bf 2 -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k"));
    }
    void TearDown() override
    {
        if (exporter)
            CloseComponent(exporter);
    }
    std::string Path(const std::string& name) const { return dir.path + "/" + name; }
    TempDir dir;
    ComponentInstance exporter = nullptr;
    std::string source;
};

TEST_F(MovieExportOracleTest, FlattenOfAnFFmpegMovieCopiesItsPackets)
{
    Movie src = OpenMovie(source);
    ASSERT_NE(src, nullptr);
    const TimeScale ts = GetMovieTimeScale(src);
    const Streams original = FrameMD5Of(source);
    ASSERT_EQ(original.packets.size(), 2u);
    struct Case {
        const char* name;
        double start, duration;   // seconds; duration 0: the whole movie
        // The last case asks for 5 s from 2 s in a 3 s movie, so it also checks that the range is
        // cut at the movie's end: one second, 25 frames.
        size_t frames;            // video frames expected
    } cases[] = {{"whole", 0, 0, 75}, {"one second from 1 s", 1, 1, 25}, {"from 2 s to the end", 2, 5, 25}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name is built from the start second, so the three cases write to out-0, out-1 and
        // out-2 and do not overwrite one another.
        const std::string out = Path(std::string("out-") + std::to_string(int(c.start)) + ".mov");
        Handle alias = AliasOf(out);
        const TimeValue start = TimeValue(c.start * ts);
        // Zero is this table's own mark for the whole movie. It is replaced by the real duration
        // here, so the exporter receives an explicit range.
        const TimeValue duration = c.duration > 0 ? TimeValue(c.duration * ts) : GetMovieDuration(src);
        ASSERT_EQ(MovieExportToDataRef(exporter, alias, FourCC("alis"), src, nullptr, start, duration), noErr);
        DisposeHandle(alias);
        TJsonValue probe;
        ASSERT_TRUE(FFprobe(out, {}, &probe));
        const TJsonValue& streams = probe["streams"];
        ASSERT_EQ(streams.items.size(), 2u);
        EXPECT_EQ(streams.items[0]["codec_name"].text, "h264");
        EXPECT_EQ(streams.items[1]["codec_name"].text, "aac");
        EXPECT_EQ(size_t(streams.items[0]["nb_frames"].Int()), c.frames);
        const double expected = c.duration > 0 ? std::min(c.duration, 3.0 - c.start) : 3.0;
        // Copied sound packets do not end exactly on the range's edges. The tolerance is a little
        // over two AAC packets of 1024 / 48000 = 0.0213 s.
        EXPECT_NEAR(std::atof(probe["format"]["duration"].text.c_str()), expected, 0.05);
        const Streams exported = FrameMD5Of(out);
        ASSERT_EQ(exported.packets.size(), 2u);
        for (int stream = 0; stream < 2; ++stream) {
            // Sound and video need different expectations for a range: sound includes the packet
            // the range starts in and the one before it, while video is chosen by presentation
            // time. The whole movie must match completely in both streams.
            const auto want = c.duration <= 0 ? All(original, stream)
                              : stream == 1 ? HeardInRange(original, stream, c.start, c.start + c.duration)
                                            : InRange(original, stream, c.start, c.start + c.duration);
            const auto got = All(exported, stream);
            EXPECT_EQ(got.size(), want.size()) << "stream " << stream;
            EXPECT_TRUE(got == want) << "stream " << stream;
        }
    }
    DisposeMovie(src);
}

TEST_F(MovieExportOracleTest, PatternMovieExportsReadAsRawVideoAndPCM)
{
    PatternMovie pm;
    MakePatternMovie(Path("pattern.bin"), 50, 2.0, &pm);
    const std::string out = Path("pattern.mov");
    Handle alias = AliasOf(out);
    // The movie has 600 units a second and 24 per frame, so 240 for 480 units covers frames 10 to
    // 29 and, at 8000 Hz, 480 * 8000 / 600 = 6400 sound frames.
    ASSERT_EQ(MovieExportToDataRef(exporter, alias, FourCC("alis"), pm.movie, nullptr, 240, 480), noErr);
    DisposeHandle(alias);
    TJsonValue probe;
    ASSERT_TRUE(FFprobe(out, {}, &probe));
    const TJsonValue& streams = probe["streams"];
    ASSERT_EQ(streams.items.size(), 2u);
    EXPECT_EQ(streams.items[0]["pix_fmt"].text, "uyvy422");
    EXPECT_EQ(streams.items[0]["nb_frames"].Int(), 20);
    EXPECT_EQ(streams.items[1]["codec_name"].text, "pcm_s16be");
    EXPECT_EQ(streams.items[1]["sample_rate"].Int(), 8000);
    const Streams exported = FrameMD5Of(out);
    ASSERT_EQ(exported.packets.at(0).size(), 20u);
    for (size_t k = 0; k < 20; ++k)
        EXPECT_EQ(exported.packets.at(0)[k].hash, Md5(pm.frames[10 + k])) << k;
    // The sound is checked by its total size, because how ffmpeg groups PCM into packets is its
    // own choice. Two 16-bit channels make 4 bytes a frame.
    long long pcmBytes = 0;
    for (const Packet& p : exported.packets.at(1))
        pcmBytes += p.size;
    EXPECT_EQ(pcmBytes, 6400 * 4);
}

TEST_F(MovieExportOracleTest, ExportFromProceduresReadsAsUYVYAndPCM)
{
    const std::string out = Path("procs.mov");
    Handle alias = AliasOf(out);
    LocalSource video, sound;
    sound.type = FourCC("soun");
    sound.scale = 8000;
    sound.count = 16000;
    SInt32 id = 0;
    // The address of the source is handed over as the refcon, so video and sound have to stay
    // alive and in place until the export below has returned.
    ASSERT_EQ(MovieExportAddDataSource(exporter, FourCC("vide"), 25, &id, LocalSource::GetProperty,
                                       LocalSource::GetData, &video),
              noErr);
    ASSERT_EQ(MovieExportAddDataSource(exporter, FourCC("soun"), 8000, &id, LocalSource::GetProperty,
                                       LocalSource::GetData, &sound),
              noErr);
    ASSERT_EQ(MovieExportFromProceduresToDataRef(exporter, alias, FourCC("alis")), noErr);
    DisposeHandle(alias);
    TJsonValue probe;
    TProbeOptions counting;
    // ffprobe reports nb_read_frames when told to count the frames, so that check below depends on
    // this option.
    counting.countFrames = true;
    ASSERT_TRUE(FFprobe(out, counting, &probe));
    const TJsonValue& streams = probe["streams"];
    ASSERT_EQ(streams.items.size(), 2u);
    EXPECT_EQ(streams.items[0]["pix_fmt"].text, "uyvy422");
    EXPECT_EQ(streams.items[0]["width"].Int(), 64);
    EXPECT_EQ(streams.items[0]["nb_read_frames"].Int(), 50);
    EXPECT_EQ(streams.items[1]["codec_name"].text, "pcm_s16be");
    EXPECT_EQ(streams.items[1]["channels"].Int(), 2);
    const Streams exported = FrameMD5Of(out);
    for (SInt32 k = 0; k < 50; ++k)
        EXPECT_EQ(exported.packets.at(0)[size_t(k)].hash, Md5(video.FrameBytes(k))) << k;
    const Bytes want = sound.PCMBytes(0, 16000);
    int status = -1;
    // Copies the stored sound to a raw stream without conversion, which allows a byte comparison
    // with what the source delivers. The exit status is checked on its own so that a failed run is
    // reported as such.
    const std::string pcm =
        RunCapture("ffmpeg -v error -i " + ShellQuote(out) + " -map 0:a -c:a copy -f s16be - 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(pcm.size(), want.size());
    EXPECT_TRUE(Bytes(pcm.begin(), pcm.end()) == want) << "the sound samples differ";
}

TEST_F(MovieExportOracleTest, AReservedHeaderStaysInFrontAndTheFileStillReads)
{
    Movie src = OpenMovie(source);
    ASSERT_NE(src, nullptr);
    const std::string out = Path("reserved.mov");
    Handle alias = AliasOf(out);
    {
        // The header override exists in this block alone. It must be in place while the exporter
        // writes and is gone before the file is read back.
        THeaderReservingAlias header;
        ASSERT_EQ(MovieExportToDataRef(exporter, alias, FourCC("alis"), src, nullptr, 0, GetMovieDuration(src)), noErr);
    }
    DisposeHandle(alias);
    DisposeMovie(src);
    const Bytes file = ReadFile(out);
    // Guards the reads below: the type of the atom behind the 4096-byte header occupies bytes 4100
    // to 4103.
    ASSERT_GT(file.size(), 4104u);
    EXPECT_EQ(LoadBE32(&file[0]), 4096u);
    EXPECT_EQ(LoadBE32(&file[4]), FourCC("free"));
    EXPECT_EQ(LoadBE32(&file[4100]), FourCC("ftyp"));
    TJsonValue probe;
    ASSERT_TRUE(FFprobe(out, {}, &probe));
    ASSERT_EQ(probe["streams"].items.size(), 2u);
    EXPECT_EQ(probe["streams"].items[0]["nb_frames"].Int(), 75);
    EXPECT_TRUE(FrameMD5(out) == FrameMD5(source));
}

TEST_F(MovieExportOracleTest, RecordingExporterReceivesEveryPacketThroughTheMovieExporter)
{
    Movie src = OpenMovie(source);
    ASSERT_NE(src, nullptr);
    // Asked for as stored: the source's own codec types.
    RecordingExporterOptions asStored;
    // Naming the types the source already holds means the samples need no conversion, so their
    // hashes can equal those of the source's packets.
    asStored.sampleDescriptions[FourCC("vide")] = FormatDescription(FourCC("vide"), FourCC("avc1"));
    asStored.sampleDescriptions[FourCC("soun")] = FormatDescription(FourCC("soun"), FourCC("mp4a"));
    TRecordingExporter recording(asStored);
    ComponentInstance rec = OpenComponent(recording.Component());
    ASSERT_NE(rec, nullptr);
    Handle alias = AliasOf(Path("rec.out"));
    ASSERT_EQ(MovieExportToDataRef(rec, alias, FourCC("alis"), src, nullptr, 0, GetMovieDuration(src)), noErr);
    DisposeHandle(alias);
    CloseComponent(rec);
    DisposeMovie(src);
    std::vector<std::pair<long long, std::string>> video, sound;
    // The conditional picks one of the two vectors, and the sample is appended there. Anything
    // that is not video counts as sound.
    for (const RecordedExportSample& s : recording.Samples())
        (s.trackType == FourCC("vide") ? video : sound).push_back({(long long)s.bytes.size(), Md5(s.bytes)});
    const Streams original = FrameMD5Of(source);
    EXPECT_EQ(video.size(), 75u);
    EXPECT_TRUE(video == All(original, 0));
    EXPECT_EQ(sound.size(), original.packets.at(1).size());
    const auto want = All(original, 1);
    // Stops at the shorter list, as a difference in length has been reported above, and names just
    // the first packet that differs so one slip does not flood the log.
    for (size_t i = 0; i < std::min(sound.size(), want.size()); ++i)
        if (sound[i] != want[i]) {
            ADD_FAILURE() << "sound packet " << i << ": " << sound[i].first << " " << sound[i].second << " against "
                          << want[i].first << " " << want[i].second;
            break;
        }
}

}   // namespace
