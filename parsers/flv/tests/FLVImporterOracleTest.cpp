// The FLV importer on files made by ffmpeg: frame lists against ffprobe's packets, configurations against
// what was generated, partial indexing, slice-type display offsets against the encoder's composition
// times, and the reference movies it builds.
#include "parsers/flv/FLVImporter.h"
#include "MediaFixtures.h"
#include "parsers/matroska/tests/ReferenceMovieChecks.h"

#include <CarbonCore/MacMemory.h>
#include <QuickTime/Movies.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;

// ffprobe prints one pts line for each packet of the chosen stream, so the newline count is the
// packet count. If ffprobe prints nothing, the result is 0 and the comparison with the importer's
// list fails.
int CountPackets(const std::string& path, const char* stream)
{
    const std::string out = mediatest::RunCapture(std::string("ffprobe -v error -select_streams ") + stream +
                                                  " -show_entries packet=pts -of csv=p=0 '" + path + "'");
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

// Reads exactly size bytes at offset, or returns an empty vector. A short read counts as a
// failure, so a record pointing past the end of the file shows up as a mismatch and not as a
// partly filled buffer.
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

// One row of the first suite: the codec options appended to kAV, and the configuration the
// importer must report for the resulting file.
struct Source {
    const char* name;
    const char* arguments;
    OSType video, audio;
    int32_t rate;
};

// Two seconds of picture at 25 fps and of a 440 Hz tone. The trailing space matters because a
// row's codec options are appended directly.
const char kAV[] = "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2 ";
// Flash writes two Speex frames (640 samples) per packet: the importer assumes as much.
const Source kSources[] = {
    {"FLV1_MP3", "-c:v flv -c:a libmp3lame", FourCC("FLV1"), FourCC(".mp3"), 44100},
    {"H264_AAC", "-c:v libx264 -bf 2 -c:a aac", FourCC("avc1"), FourCC("mp4a"), 44100},
    {"FlashSV_Nellymoser", "-c:v flashsv -pix_fmt bgr24 -c:a nellymoser", FourCC("FSV1"), FourCC("NELL"), 44100},
    {"FlashSV2_ADPCM", "-c:v flashsv2 -pix_fmt bgr24 -c:a adpcm_swf", FourCC("FSV2"), FourCC("FlAd"), 44100},
    {"FLV1_Speex", "-c:v flv -c:a libspeex -ar 16000 -frames_per_packet 2", FourCC("FLV1"), FourCC("XiSp"), 16000},
};

class FLVImporterOracleTest : public ::testing::TestWithParam<Source> {};

TEST_P(FLVImporterOracleTest, ListsConfigurationsAndMovie)
{
    if (!mediatest::HaveTool("ffmpeg") || !mediatest::HaveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg missing";
    ASSERT_EQ(EnterMovies(), noErr);
    mediatest::FixtureFolder folder;
    const Source& source = GetParam();
    ASSERT_FALSE(folder.Make("f.flv", std::string(kAV) + source.arguments).empty());
    const std::string path = folder.Path("f.flv");
    ASSERT_TRUE(FLVImporter::IsFLVFile(path.c_str()));
    auto importer = std::make_unique<FLVImporter>();
    // A limit of -1 indexes the whole file, which the comparison with ffprobe's packet counts
    // depends on.
    ASSERT_EQ(importer->Open(path.c_str(), -1), 0);
    EXPECT_EQ(int(importer->VideoFrames().size()), CountPackets(path, "v"));
    EXPECT_EQ(int(importer->AudioFrames().size()), CountPackets(path, "a"));
    // The H.264 row is also the one with AAC, so this flag decides both header counts below. The
    // other codecs have no sequence-header tags.
    const bool avc = source.video == FourCC("avc1");
    EXPECT_EQ(importer->AVCSequenceHeaders().size(), avc ? 1u : 0u);
    EXPECT_EQ(importer->AACSequenceHeaders().size(), avc ? 1u : 0u);

    FLVVideoConfiguration video{};
    ASSERT_EQ(importer->GetVideoConfiguration(&video), 0);
    EXPECT_EQ(video.format, source.video);
    EXPECT_EQ(video.width, 160);
    EXPECT_EQ(video.height, 120);
    EXPECT_NEAR(video.frameRate, 25.0, 1e-9);
    FLVAudioConfiguration audio{};
    ASSERT_EQ(importer->GetAudioConfiguration(&audio), 0);
    EXPECT_EQ(audio.format, source.audio);
    EXPECT_EQ(audio.sampleRate, source.rate);
    EXPECT_EQ(audio.channels, 1);
    EXPECT_GT(audio.samplesPerPacket, 0);
    // The duration comes from tag timestamps. With 50 frames of 40 ms the last video stamp is 1.96
    // s, so the tolerance has to cover at least one frame.
    EXPECT_NEAR(importer->GetDuration(), 2.0, 0.1);
    FLVMovieInfo info;
    EXPECT_EQ(importer->GetMovieInfo(&info), 0);
    EXPECT_EQ(info.audioCount, 1);
    EXPECT_EQ(info.video.format, source.video);

    std::vector<std::pair<OSType, Bytes>> firsts;
    // The first frame of each kind is read straight from the FLV through its tag record. It is
    // kept by value because the records go away with the importer, before the movie's samples are
    // compared with it.
    for (auto [type, list] : {std::pair{FourCC("vide"), &importer->VideoFrames()}, std::pair{FourCC("soun"), &importer->AudioFrames()}}) {
        const FLVTagRecord& tag = importer->Tags()[list->front()];
        firsts.push_back({type, ReadAt(path, int64_t(tag.dataOffset), tag.dataSize)});
    }
    Movie movie = nullptr;
    ASSERT_EQ(importer->BuildMovie(&movie), 0);
    const std::string saved = folder.Path("ref.mov");
    ASSERT_EQ(importer->SaveMovie(movie, saved.c_str()), 0);
    // A null movie gives -50 (paramErr), and a path that can't be created gives -36 (ioErr).
    EXPECT_EQ(importer->SaveMovie(nullptr, saved.c_str()), -50);
    EXPECT_EQ(importer->SaveMovie(movie, "/nonexistent/dir/ref.mov"), -36);
    // The importer is destroyed before the samples are read, so the movie must be able to reach
    // its media data without it.
    importer.reset();
    for (const auto& [type, bytes] : firsts) {
        Track track = GetMovieIndTrackType(movie, 1, type, movieTrackMediaType);
        ASSERT_NE(track, nullptr);
        // The handle starts empty and GetMediaSample grows it. The 0 passed after it as the growth
        // limit means no limit.
        Handle data = NewHandle(0);
        SInt32 size = 0;
        ASSERT_EQ(GetMediaSample(GetTrackMedia(track), data, 0, &size, 0, nullptr, nullptr, nullptr, nullptr, 1, nullptr,
                                 nullptr),
                  0);
        // The sample must equal the record's byte range exactly, with the tag header and codec
        // bytes already left out.
        EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(*data), reinterpret_cast<uint8_t*>(*data) + size), bytes);
        DisposeHandle(data);
    }
    DisposeMovie(movie);
    reftest::ExpectSameStreamsAndPackets(path, saved, {"h264", "aac", "mp3"});
}

INSTANTIATE_TEST_SUITE_P(Files, FLVImporterOracleTest, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) { return std::string(info.param.name); });

// Opens the same file with and without a limit, then resumes the limited one. Resuming must
// neither repeat nor skip the tag at the point where indexing stopped.
TEST(FLVImporterOracle, TimeLimitedIndexResumesToTheSameIndex)
{
    if (!mediatest::HaveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    mediatest::FixtureFolder folder;
    ASSERT_FALSE(folder.Make("long.flv", "-f lavfi -i testsrc=size=160x120:rate=25:duration=5 -f lavfi -i "
                                         "sine=frequency=440:duration=5 -c:v flv -c:a libmp3lame")
                     .empty());
    const std::string path = folder.Path("long.flv");
    FLVImporter full, limited;
    ASSERT_EQ(full.Open(path.c_str(), -1), 0);
    ASSERT_EQ(limited.Open(path.c_str(), 1), 0);
    ASSERT_TRUE(limited.IsIndexIncomplete());
    // A limit of 1 stops the index about 2 s into a 5 s file, near 40 % of the tags. Half plus 10
    // leaves room for uneven interleaving.
    EXPECT_LT(limited.Tags().size(), full.Tags().size() / 2 + 10);
    EXPECT_GE(uint64_t(limited.Tags().back().timestamp), 2000u);
    limited.ContinueIndexing();
    EXPECT_FALSE(limited.IsIndexIncomplete());
    // The sizes must match before the memcmp, which takes its length from the full list and would
    // otherwise read past the end of a shorter one.
    ASSERT_EQ(limited.Tags().size(), full.Tags().size());
    EXPECT_EQ(std::memcmp(limited.Tags().data(), full.Tags().data(), full.Tags().size() * sizeof(FLVTagRecord)), 0);
    EXPECT_EQ(limited.VideoFrames(), full.VideoFrames());
    EXPECT_EQ(limited.AudioFrames(), full.AudioFrames());
}

TEST(FLVImporterOracle, LateAudioStartsAfterAnEmptySegment)
{
    if (!mediatest::HaveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    ASSERT_EQ(EnterMovies(), noErr);
    mediatest::FixtureFolder folder;
    // -itsoffset applies to the input that follows it, so the sound starts 2 s into the file while
    // the picture starts at 0.
    ASSERT_FALSE(folder.Make("late.flv", "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 -itsoffset 2 -f lavfi "
                                         "-i sine=frequency=440:duration=2 -c:v flv -c:a libmp3lame")
                     .empty());
    FLVImporter importer;
    ASSERT_EQ(importer.Open(folder.Path("late.flv").c_str(), -1), 0);
    Movie movie = nullptr;
    ASSERT_EQ(importer.BuildMovie(&movie), 0);
    Track audio = GetMovieIndTrackType(movie, 1, FourCC("soun"), movieTrackMediaType);
    ASSERT_NE(audio, nullptr);
    // The encoder's priming puts the first audio frame a little before 2 s.
    const int64_t scale = GetMovieTimeScale(movie);
    // Timestamps are in milliseconds and are converted to movie units here. At a movie scale of
    // 600, a stamp of 1974 ms becomes 1974 * 600 / 1000 = 1184.
    const int64_t start = int64_t(importer.Tags()[importer.AudioFrames().front()].timestamp) * scale / 1000;
    // A twentieth of the time scale is 50 ms, enough to cover the priming.
    EXPECT_NEAR(double(start), 2.0 * scale, scale / 20.0);
    // A track time inside an empty edit maps to media time -1. Probing two units on either side of
    // the start keeps rounding of the edit's length from deciding the result.
    EXPECT_EQ(TrackTimeToMediaTime(TimeValue(start - 2), audio), -1);
    EXPECT_GE(TrackTimeToMediaTime(TimeValue(start + 2), audio), 0);
    DisposeMovie(movie);
}

// Per-sample display offsets of the movie's video, in frames, from the second sample on, shifted to start at 0.
std::vector<int64_t> FrameOffsets(const std::string& path)
{
    FLVImporter importer;
    std::vector<int64_t> out;
    Movie movie = nullptr;
    // A failed import returns an empty list. The caller checks for 49 entries, so two failures
    // can't pass as two equal results.
    if (importer.Open(path.c_str(), -1) != 0 || importer.BuildMovie(&movie) != 0)
        return out;
    Media media = GetTrackMedia(GetMovieIndTrackType(movie, 1, FourCC("vide"), movieTrackMediaType));
    // Each step moves to the end of the sample just read, in decode time. A sample without a
    // positive duration ends the loop, which would otherwise not advance.
    for (TimeValue64 t = 0; t < GetMediaDuration(media);) {
        TimeValue64 decode = 0, duration = 0, offset = 0;
        if (GetMediaSample2(media, nullptr, 0, nullptr, t, &decode, &duration, &offset, nullptr, nullptr, 1, nullptr,
                            nullptr) != noErr || duration <= 0)
            break;
        // The division below gives whole frames, so an offset that is not a multiple of the
        // duration must be reported here before its remainder is lost.
        EXPECT_EQ(offset % duration, 0);
        out.push_back(offset / duration);
        t = decode + duration;
    }
    DisposeMovie(movie);
    // The first sample is left out because its offset depends on the source of the timing. With
    // composition times, a first frame that is shown first gets offset 0; with slice types it can
    // get a whole frame.
    if (!out.empty())
        out.erase(out.begin());
    // Subtracting the minimum removes any constant shift between the two ways of timing, leaving
    // the reordering itself. For example, {4, 1, -1, 0} becomes {5, 2, 0, 1}.
    const int64_t smallest = out.empty() ? 0 : *std::min_element(out.begin(), out.end());
    for (int64_t& o : out)
        o -= smallest;
    return out;
}

class FLVSliceClassTest : public ::testing::TestWithParam<const char*> {};

// Imports an encoded file twice, once as made and once with its composition times wiped. Offsets
// worked out from the slice types must then reproduce the encoder's reordering.
TEST_P(FLVSliceClassTest, SliceTypesGiveTheEncodersOffsets)
{
    if (!mediatest::HaveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    ASSERT_EQ(EnterMovies(), noErr);
    mediatest::FixtureFolder folder;
    Bytes file = folder.Make("b.flv", std::string("-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v libx264 ") +
                                          GetParam());
    ASSERT_FALSE(file.empty());
    // Every AVC NAL-unit tag's CompositionTime set to 0.
    int zeroed = 0;
    // Tags start at 13, after the 9-byte header and the 4-byte size field that follows it. The
    // bound of 16 covers the 11-byte tag header and the 5 codec bytes accessed below.
    for (size_t pos = 13; pos + 16 <= file.size();) {
        const size_t size = size_t(file[pos + 1]) << 16 | size_t(file[pos + 2]) << 8 | file[pos + 3];
        // Selects video tags (9) whose codec nibble is 7 (AVC) and whose packet type is 1 (NAL
        // units). Sequence headers have packet type 0 and stay as they are.
        if (file[pos] == 9 && size > 5 && (file[pos + 11] & 15) == 7 && file[pos + 12] == 1) {
            // Counts a tag only if its composition time was not already 0, so the check after the
            // loop proves that the wiping changed something.
            zeroed += file[pos + 13] || file[pos + 14] || file[pos + 15];
            std::memset(&file[pos + 13], 0, 3);
        }
        // Moves past the tag header, the body and the 4-byte size field after it.
        pos += 11 + size + 4;
    }
    ASSERT_GT(zeroed, 10);
    const std::string zero = folder.Path("zero.flv");
    std::ofstream(zero, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));

    const std::vector<int64_t> original = FrameOffsets(folder.Path("b.flv"));
    const std::vector<int64_t> classes = FrameOffsets(zero);
    // Two seconds at 25 fps give 50 samples, and FrameOffsets drops the first.
    ASSERT_EQ(original.size(), 49u);
    EXPECT_EQ(classes, original);
    // After the shift the smallest offset is 0, so a positive maximum shows that frames really are
    // reordered. Two all-zero lists would be equal without testing anything.
    EXPECT_GT(*std::max_element(classes.begin(), classes.end()), 0);
}

// The first setting makes B frames that are not used as references. The second allows referenced B
// frames and, with b-adapt=0, fixes the B-frame pattern, so both kinds of B group are covered.
INSTANTIATE_TEST_SUITE_P(Encoders, FLVSliceClassTest,
                         ::testing::Values("-bf 2 -x264-params b-pyramid=none", "-bf 3 -x264-params b-pyramid=normal:b-adapt=0"));

// FLVs with and without composition times: the reference movie shows every packet when the file does.
struct Timed {
    // Unlike Source, a row here carries the inputs too, because the start offsets and durations
    // differ from row to row.
    const char* name;
    const char* arguments;
};
// The rows vary what affects timing: B frames or none, either stream starting 2 s late, and sound
// that runs a second longer than the picture.
const Timed kTimed[] = {
    {"BFramesAAC", "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
                   "-c:v libx264 -bf 2 -c:a aac"},
    {"NoBFramesAAC", "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
                     "-c:v libx264 -bf 0 -c:a aac"},
    {"LateVideoBFramesAAC", "-itsoffset 2 -f lavfi -i testsrc=size=160x120:rate=25:duration=4 -f lavfi "
                            "-i sine=frequency=440:duration=6 -c:v libx264 -bf 2 -c:a aac"},
    {"LateAudioBFramesMP3", "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 -itsoffset 2 -f lavfi "
                            "-i sine=frequency=440:duration=2 -c:v libx264 -bf 3 -c:a libmp3lame"},
    {"FLV1MP3", "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=3 "
                "-c:v flv -c:a libmp3lame"},
};

class FLVTimingOracleTest : public ::testing::TestWithParam<Timed> {};

TEST_P(FLVTimingOracleTest, MovieShowsEveryPacketAtItsTime)
{
    if (!mediatest::HaveTool("ffmpeg") || !mediatest::HaveTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg missing";
    ASSERT_EQ(EnterMovies(), noErr);
    mediatest::FixtureFolder folder;
    ASSERT_FALSE(folder.Make("f.flv", GetParam().arguments).empty());
    const std::string path = folder.Path("f.flv");
    Movie movie = nullptr;
    const std::string saved = folder.Path("f.mov");
    {
        // The importer lives only in this block. The saved file is compared after both it and the
        // movie are gone.
        FLVImporter importer;
        ASSERT_EQ(importer.Open(path.c_str(), -1), 0);
        ASSERT_EQ(importer.BuildMovie(&movie), 0);
        ASSERT_EQ(importer.SaveMovie(movie, saved.c_str()), 0);
    }
    DisposeMovie(movie);
    reftest::ExpectSameTimes(path, saved);
}

INSTANTIATE_TEST_SUITE_P(Files, FLVTimingOracleTest, ::testing::ValuesIn(kTimed),
                         [](const ::testing::TestParamInfo<Timed>& info) { return std::string(info.param.name); });

}  // namespace
