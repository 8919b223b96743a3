// The Matroska reader on files made by ffmpeg and remuxed by mkvmerge: its index against mkvinfo's frames
// and ffprobe's packets, its settings against what was generated, and the reference movie it builds.
#include "parsers/matroska/MatroskaReader.h"
#include "MediaFixtures.h"
#include "ReferenceMovieChecks.h"

#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Compared with the size and fileOffset of the reader's samples. No checksum is kept, because the
// index is checked by position and the bytes are compared later through the movie.
struct Frame {
    int64_t size;
    int64_t offset;
    bool operator==(const Frame&) const = default;
};

// mkvinfo's frames by track number, in file order.
std::map<uint64_t, std::vector<Frame>> MkvinfoFrames(const std::string& text)
{
    // A block line names the track and the frame lines after it belong to that track, so the
    // number is carried from line to line. A block of track 2 followed by eight frame lines adds
    // eight entries to frames[2].
    static const std::regex kBlock(R"(track number (\d+))");
    static const std::regex kFrame(R"(Frame with size (\d+) \(adler: 0x[0-9a-f]+\) at (\d+))");
    std::map<uint64_t, std::vector<Frame>> frames;
    std::istringstream lines(text);
    std::string line;
    uint64_t track = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, kFrame))
            frames[track].push_back({std::stoll(m[1]), std::stoll(m[2])});
        else if (std::regex_search(line, m, kBlock))
            track = std::stoull(m[1]);
    }
    return frames;
}

// A packet as ffprobe prints it. INT64_MIN in pts marks one without a time stamp, so it cannot be
// mistaken for a real time.
struct Packet {
    int stream;
    int64_t pts;
    bool key;
};

std::vector<Packet> FfprobePackets(const std::string& path)
{
    // The pattern depends on the order of fields in the compact output: stream index, then pts,
    // then flags somewhere later. "stream_index=0|pts=80|...|flags=K__" gives stream 0, time 80
    // and a key frame, because the flags contain a K.
    static const std::regex kLine(R"(stream_index=(\d+)\|pts=(-?\d+|N/A)\|.*flags=(\S+))");
    std::vector<Packet> packets;
    std::istringstream lines(mediatest::RunCapture("ffprobe -v error -show_packets -of compact '" + path + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, kLine))
            packets.push_back({std::stoi(m[1]), m[2] == "N/A" ? INT64_MIN : std::stoll(m[2]), m[3].str().find('K') != std::string::npos});
    }
    return packets;
}

// Returns exactly size bytes, or an empty vector if the file cannot be opened or the read falls
// short. It opens its own descriptor, so it does not depend on the reader's state.
Bytes ReadAt(const std::string& path, int64_t offset, int64_t size)
{
    Bytes out(size);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || pread(fd, out.data(), out.size(), offset) != size)
        out.clear();
    if (fd >= 0)
        close(fd);
    return out;
}

struct Source {
    const char* name;
    const char* arguments;
    uint32_t formatFlags;    // first audio track
    int32_t framesPerPacket; // 0: not fixed by the CodecID
};

const char kAV[] = "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2 ";
// Entries with "-c:v" leave out their inputs, and the test puts kAV in front of them; audio-only
// entries bring their own. A new entry has to follow the same split.
const Source kSources[] = {
    {"H264_AAC", "-c:v libx264 -bf 2 -g 12 -c:a aac", 0, 1024},
    {"MPEG4_MP3", "-c:v mpeg4 -bf 1 -c:a libmp3lame", 0, 1152},
    {"Theora_Vorbis", "-c:v libtheora -c:a libvorbis", 0, 0},
    {"WMV2_WMA2", "-c:v wmv2 -c:a wmav2", 0, 0},
    {"FLAC", "-f lavfi -i sine=frequency=440:duration=2 -c:a flac", 0, 0},
    {"AC3", "-f lavfi -i sine=frequency=440:duration=2 -c:a ac3", 0, 1536},
    {"AAC_6ch", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -ac 6 -c:a aac", 0, 1024},
    {"PCM16", "-f lavfi -i sine=frequency=440:duration=2 -c:a pcm_s16le", 12, 0},
    {"PCMFloat", "-f lavfi -i sine=frequency=440:duration=2 -c:a pcm_f32le", 9, 0},
};

class MatroskaReaderOracleTest : public ::testing::TestWithParam<Source> {};

// Each remuxed file goes through the reader, and three results are checked in turn: the sample
// index, the settings, and the movie saved from it. The movie part comes last because it destroys
// the reader.
TEST_P(MatroskaReaderOracleTest, IndexSettingsAndMovieMatchTheTools)
{
    if (!mediatest::HaveTool("ffmpeg") || !mediatest::HaveTool("ffprobe") ||
        std::system("mkvinfo --version >/dev/null 2>&1") != 0 || std::system("mkvmerge --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg or mkvtoolnix missing";
    // QuickTime has to be initialised before the first movie call, which BuildMovie and the checks
    // after it depend on.
    ASSERT_EQ(EnterMovies(), noErr);
    mediatest::FixtureFolder folder;
    const Source& source = GetParam();
    // Decides both whether the shared inputs are added and how many tracks are expected, two or
    // one.
    const bool hasVideo = std::string(source.arguments).find("-c:v") != std::string::npos;
    ASSERT_FALSE(folder.Make("source.mkv", (hasVideo ? std::string(kAV) : std::string()) + source.arguments).empty());
    std::vector<std::string> files;
    for (const char* option : {"lacing_xiph", "lacing_ebml", "no_simpleblocks"}) {
        const std::string out = std::string(option) + ".mkv";
        const int rc = std::system(("mkvmerge -q -o '" + folder.Path(out) + "' --engage " + option + " '" +
                                    folder.Path("source.mkv") + "' >/dev/null 2>&1").c_str());
        ASSERT_TRUE(rc == 0 || WEXITSTATUS(rc) == 1) << option;   // 1: warnings only
        files.push_back(out);
    }
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        const std::string path = folder.Path(name);
        ASSERT_TRUE(MatroskaReader::IsMatroskaFile(path.c_str()));
        // Held by pointer so that it can be destroyed halfway through, before the movie is saved
        // and read.
        auto reader = std::make_unique<MatroskaReader>();
        ASSERT_EQ(reader->Open(path.c_str(), -1), 0);
        const auto frames = MkvinfoFrames(mediatest::RunCapture("mkvinfo -v -v -v -c '" + path + "'"));
        const auto packets = FfprobePackets(path);
        // A reference into the reader, like the track and list pointers collected below; none of
        // them may be used after the reader is reset.
        const auto& samples = reader->Samples();

        // Tracks in file order are ffprobe's streams 0, 1, ...
        struct Kept {
            const MatroskaTrack* track;
            const std::vector<int>* list;
        };
        std::vector<Kept> kept;
        if (reader->VideoTrack())
            kept.push_back({reader->VideoTrack(), &reader->VideoSamples()});
        for (int i = 0; i < reader->AudioTrackCount(); ++i)
            kept.push_back({reader->AudioTrack(i), &reader->AudioSamples(i)});
        ASSERT_EQ(kept.size(), hasVideo ? 2u : 1u);
        for (const Kept& k : kept) {
            SCOPED_TRACE(k.track->CodecID);
            // at() throws when mkvinfo lists no frames for this track number, which also fails the
            // test.
            const std::vector<Frame>& expected = frames.at(k.track->TrackNumber);
            ASSERT_EQ(k.list->size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                // The per-track lists hold indexes into the shared sample array, not samples, so
                // each lookup takes two steps.
                const MatroskaSample& s = samples[(*k.list)[i]];
                // The extra parentheses keep the macro from splitting its arguments at the comma
                // inside the braces.
                ASSERT_EQ((Frame{s.size, s.fileOffset}), expected[i]) << "frame " << i;
            }
            // Track numbers start at 1 and ffprobe's streams at 0, so track 2 is stream 1.
            const int stream = static_cast<int>(k.track->TrackNumber) - 1;
            std::vector<Packet> own;
            for (const Packet& p : packets)
                if (p.stream == stream)
                    own.push_back(p);
            ASSERT_EQ(own.size(), expected.size());
            // Bit 0x80 of a sample's flags must be set exactly where ffprobe reports a key frame.
            for (size_t i = 0; i < own.size(); ++i)
                EXPECT_EQ((samples[(*k.list)[i]].flags & 0x80) != 0, own[i].key) << "frame " << i;
            if (k.track != reader->VideoTrack())
                continue;
            // The reader may move all display times by one constant, so that no display offset is
            // negative. With B-frames, pts 0, 120, 40, 80 in file order may get times 0, 40, 80,
            // 120 and offsets 40, 120, 0, 0: time plus offset minus pts is 40 for each.
            const int64_t shift = samples[(*k.list)[0]].time + samples[(*k.list)[0]].displayOffset - own[0].pts;
            for (size_t i = 0; i < own.size(); ++i) {
                const MatroskaSample& s = samples[(*k.list)[i]];
                EXPECT_GE(s.displayOffset, 0) << i;
                if (i > 0) {
                    // Samples are in decode order, so their times may repeat but never go back,
                    // whatever order the frames are shown in.
                    EXPECT_GE(s.time, samples[(*k.list)[i - 1]].time) << i;
                }
                EXPECT_EQ(s.time + s.displayOffset - own[i].pts, shift) << i;
            }
        }

        if (hasVideo) {
            MatroskaVideoSettings v{};
            ASSERT_EQ(reader->GetVideoSettings(&v), 0);
            EXPECT_EQ(v.width, 160);
            EXPECT_EQ(v.height, 120);
            EXPECT_EQ(v.pixelAspect, 1.0);
            EXPECT_NEAR(v.frameRate, 25.0, 1e-9);
        }
        MatroskaAudioSettings a{};
        ASSERT_EQ(reader->GetAudioSettings(0, &a), 0);
        EXPECT_EQ(a.formatFlags, source.formatFlags);
        // Codecs with a fixed packet length must report exactly that; for the others a positive
        // value is enough.
        if (source.framesPerPacket)
            EXPECT_EQ(a.framesPerPacket, source.framesPerPacket);
        else
            EXPECT_GT(a.framesPerPacket, 0);
        EXPECT_EQ(a.channels, std::string(source.name) == "AAC_6ch" ? 6 : 1);

        // The movie, read after the reader is gone.
        struct First {
            OSType type;
            Bytes bytes;
        };
        // Collected while the reader still exists, since the lists and samples that locate these
        // bytes go away with it.
        std::vector<First> firsts;
        for (const Kept& k : kept) {
            const MatroskaSample& s = samples[k.list->front()];
            // For Theora the movie's sample is expected to begin one byte before the frame and be
            // one byte longer: a frame of 300 bytes at 5000 is compared with 301 bytes from 4999.
            const bool theora = std::strcmp(k.track->CodecID, "V_THEORA") == 0;
            firsts.push_back({k.track == reader->VideoTrack() ? FourCC("vide") : FourCC("soun"),
                              ReadAt(path, s.fileOffset - (theora ? 1 : 0), s.size + (theora ? 1 : 0))});
        }
        Movie movie = nullptr;
        ASSERT_EQ(reader->BuildMovie(&movie), 0);
        // From here on the movie has to work alone. This would expose sample tables or data
        // references that still pointed into the reader.
        reader.reset();
        const std::string saved = path + ".mov";
        ASSERT_EQ(SaveMovieToFile(movie, saved.c_str()), 0);
        for (const First& f : firsts) {
            Track track = GetMovieIndTrackType(movie, 1, f.type, movieTrackMediaType);
            ASSERT_NE(track, nullptr);
            // The handle starts empty and GetMediaSample fills it. The comparison uses the
            // returned size and covers the data reference, the offset and the length in one go.
            Handle data = NewHandle(0);
            SInt32 size = 0;
            ASSERT_EQ(GetMediaSample(GetTrackMedia(track), data, 0, &size, 0, nullptr, nullptr, nullptr, nullptr, 1,
                                     nullptr, nullptr),
                      0);
            EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(*data), reinterpret_cast<uint8_t*>(*data) + size), f.bytes);
            DisposeHandle(data);
        }
        if (std::string(source.name) == "H264_AAC") {
            Media media = GetTrackMedia(GetMovieIndTrackType(movie, 1, FourCC("vide"), movieTrackMediaType));
            bool anyOffset = false;
            // Steps from sample to sample by adding each duration to its decode time. The null
            // data handle asks for timing only, so no frame bytes are loaded.
            for (TimeValue64 t = 0; t < GetMediaDuration(media);) {
                TimeValue64 decode = 0, duration = 0, offset = 0;
                ASSERT_EQ(GetMediaSample2(media, nullptr, 0, nullptr, t, &decode, &duration, &offset, nullptr, nullptr, 1,
                                          nullptr, nullptr),
                          0);
                EXPECT_EQ(offset % 40, 0) << t;   // whole frames of 25 fps in a 1000 scale
                // Offsets of zero would all pass the check above, so at least one must differ, to
                // show that the B-frame order reached the media.
                anyOffset = anyOffset || offset != 0;
                t = decode + duration;
            }
            EXPECT_TRUE(anyOffset);
        }
        DisposeMovie(movie);
        // ffmpeg's movie reader takes no "strf" for audio, so a Windows Media audio track cannot be listed.
        if (std::string(source.name) != "WMV2_WMA2")
            reftest::ExpectSameStreamsAndPackets(path, saved, {"h264", "mpeg4", "aac", "mp3", "ac3"});
    }
    // A null movie must be refused with paramErr, which is -50.
    EXPECT_EQ(SaveMovieToFile(nullptr, folder.Path("none.mov").c_str()), -50);
}

TEST(MatroskaReaderOracle, LateAudioStartsAfterAnEmptySegment)
{
    if (!mediatest::HaveTool("ffmpeg") || std::system("mkvmerge --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg or mkvtoolnix missing";
    ASSERT_EQ(EnterMovies(), noErr);
    mediatest::FixtureFolder folder;
    // -itsoffset delays only the input that follows it, so the video starts at 0 and the sine at 2
    // s.
    ASSERT_FALSE(folder.Make("late.mkv", "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 -itsoffset 2 -f lavfi "
                                         "-i sine=frequency=440:duration=2 -c:v libx264 -c:a aac")
                     .empty());
    const std::string path = folder.Path("remuxed.mkv");
    const int rc = std::system(("mkvmerge -q -o '" + path + "' '" + folder.Path("late.mkv") + "' >/dev/null 2>&1").c_str());
    ASSERT_TRUE(rc == 0 || WEXITSTATUS(rc) == 1);
    MatroskaReader reader;
    ASSERT_EQ(reader.Open(path.c_str(), -1), 0);
    Movie movie = nullptr;
    ASSERT_EQ(reader.BuildMovie(&movie), 0);
    Track audio = GetMovieIndTrackType(movie, 1, FourCC("soun"), movieTrackMediaType);
    ASSERT_NE(audio, nullptr);
    // The encoder's priming puts the first audio frame a little before 2 s.
    const int64_t scale = GetMovieTimeScale(movie);
    const int64_t first = reader.Samples()[reader.AudioSamples(0).front()].time;   // ms
    // Converts the first audio time from milliseconds to movie units, rounding down: at a scale of
    // 600, 1977 ms becomes 1186.
    const int64_t start = first * scale / 1000;
    // The tolerance is a twentieth of a second, 30 units at a scale of 600.
    EXPECT_NEAR(double(start), 2.0 * scale, scale / 20.0);
    // TrackTimeToMediaTime gives -1 where the track has no media, as in an empty edit. Probing two
    // units to either side of the start leaves room for the rounding above.
    EXPECT_EQ(TrackTimeToMediaTime(TimeValue(start - 2), audio), -1);
    EXPECT_GE(TrackTimeToMediaTime(TimeValue(start + 2), audio), 0);
    DisposeMovie(movie);
}

INSTANTIATE_TEST_SUITE_P(Files, MatroskaReaderOracleTest, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) { return std::string(info.param.name); });

// Sources whose frames last whole milliseconds, each remuxed by mkvmerge: the reference movie shows every
// packet when the file does.
struct Timed {
    const char* name;
    const char* arguments;
    const char* remux = "";   // mkvmerge's options
};
// The offset stands before the video input only, so the picture begins 2 s into a 6 s tone and
// both end together.
const char kLateVideo[] = "-itsoffset 2 -f lavfi -i testsrc=size=160x120:rate=25:duration=4 -f lavfi "
                          "-i sine=frequency=440:duration=6 ";
// The reverse case, chosen by the word EARLY: the video begins at once and the tone joins after 2
// s.
const char kLateAudio[] = "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 -itsoffset 2 -f lavfi "
                          "-i sine=frequency=440:duration=2 ";
// Both late and early video are covered, with and without B-frames for the late one, because an
// empty start and display offsets both shift the first visible frame.
const Timed kTimed[] = {
    {"LateVideoBFramesAAC", "LATE -c:v libx264 -bf 2 -c:a aac"},
    {"LateVideoAAC", "LATE -c:v libx264 -bf 0 -c:a aac"},
    {"LateVideoBFramesAC3", "LATE -c:v libx264 -bf 2 -c:a ac3"},
    {"EarlyVideoBFramesAAC", "EARLY -c:v libx264 -bf 2 -c:a aac"},
    {"BFramesAAC", "AV -c:v libx264 -bf 2 -g 12 -c:a aac"},
    // Vorbis frames vary in length, which a lace does not tell: one frame per block.
    {"BFramesVorbis", "AV -c:v libx264 -bf 3 -c:a libvorbis", "--disable-lacing"},
    {"MPEG4BFramesAC3", "AV -c:v mpeg4 -bf 1 -c:a ac3"},
};

class MatroskaTimingOracleTest : public ::testing::TestWithParam<Timed> {};

// Takes each source through the remux, the reader and a saved movie, then compares the times in
// the two files.
TEST_P(MatroskaTimingOracleTest, MovieShowsEveryPacketAtItsTime)
{
    if (!mediatest::HaveTool("ffmpeg") || !mediatest::HaveTool("ffprobe") ||
        std::system("mkvmerge --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg or mkvtoolnix missing";
    ASSERT_EQ(EnterMovies(), noErr);
    mediatest::FixtureFolder folder;
    std::string arguments = GetParam().arguments;
    const std::string kind = arguments.substr(0, arguments.find(' '));
    // LATE and EARLY pick their own inputs, and any other word falls back to kAV. The word and its
    // space are cut off: for "LATE -c:v ..." the options start at position 5.
    arguments = (kind == "LATE" ? kLateVideo : kind == "EARLY" ? kLateAudio : kAV) + arguments.substr(kind.size() + 1);
    ASSERT_FALSE(folder.Make("made.mkv", arguments).empty());
    const std::string path = folder.Path("source.mkv");
    const int rc = std::system(("mkvmerge -q -o '" + path + "' " + GetParam().remux + " '" + folder.Path("made.mkv") +
                                "' >/dev/null 2>&1").c_str());
    ASSERT_TRUE(rc == 0 || WEXITSTATUS(rc) == 1);
    Movie movie = nullptr;
    {
        // The inner scope destroys the reader before the movie is saved, so the saved file cannot
        // depend on it.
        MatroskaReader reader;
        ASSERT_EQ(reader.Open(path.c_str(), -1), 0);
        ASSERT_EQ(reader.BuildMovie(&movie), 0);
    }
    const std::string saved = path + ".mov";
    ASSERT_EQ(SaveMovieToFile(movie, saved.c_str()), 0);
    DisposeMovie(movie);
    // Works from the two paths alone, so the movie in memory can be disposed of first.
    reftest::ExpectSameTimes(path, saved);
}

INSTANTIATE_TEST_SUITE_P(Files, MatroskaTimingOracleTest, ::testing::ValuesIn(kTimed),
                         [](const ::testing::TestParamInfo<Timed>& info) { return std::string(info.param.name); });

}  // namespace
