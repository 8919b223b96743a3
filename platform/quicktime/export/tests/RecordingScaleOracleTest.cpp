// A movie at recording scale: three hours of 48 kHz stereo PCM and a 30 fps video track of varying
// sample sizes, all referencing one sparse data file. Made, saved, opened, read near its end and a
// 20-minute range exported, within a small memory bound, and read back by ffprobe.

#include "ExportTestSupport.h"

#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

using namespace exporttest;

// 10800 seconds give 324000 video frames, and 2,073,600,000 bytes of sound at four bytes a stereo
// frame.
constexpr SInt64 kSeconds = 3 * 3600;
constexpr SInt64 kRate = 48000;
constexpr SInt64 kFrames = kSeconds * 30;

// Sizes run from 800 to 1499 and come from k alone, so any frame's size can be worked out again
// without a table. Since 7919 leaves 219 over 700, frame 1 is 1019 bytes and frame 4 is 976;
// neighbours differ, so the video can't be stored as one constant sample size. The product passes
// 32 bits signed near the end, hence the SInt64 argument.
UInt32 FrameSize(SInt64 k) { return 800 + UInt32((k * 7919) % 700); }

// The streams ffprobe lists, each as its key=value fields.
std::vector<std::map<std::string, std::string>> Streams(const std::string& path)
{
    std::vector<std::map<std::string, std::string>> streams;
    // The flat writer with '_' as separator puts one field on each line, which makes line-by-line
    // parsing enough. Error output is dropped, so a failed probe shows up as an empty list and
    // then as a null from StreamOf.
    const std::string command = "ffprobe -v error -show_streams -of flat=s=_ '" + path + "' 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return streams;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        // streams_stream_0_codec_type="audio"
        std::string s(line);
        const size_t eq = s.find('=');
        if (s.rfind("streams_stream_", 0) != 0 || eq == std::string::npos)
            continue;
        // The prefix is 15 characters long, so the stream index starts at 15 and stoul stops at
        // the underscore after it. For streams_stream_0_codec_type="audio" the index is 0, the key
        // starts at 17 and the equals sign is at 27, which yields codec_type.
        const size_t index = std::stoul(s.substr(15));
        const size_t key = s.find('_', 15) + 1;
        std::string value = s.substr(eq + 1);
        // The line ending sits after the closing quote, so both are stripped in one loop; numbers
        // come without quotes and lose just the newline.
        while (!value.empty() && (value.back() == '\n' || value.back() == '"'))
            value.pop_back();
        if (!value.empty() && value.front() == '"')
            value.erase(0, 1);
        if (streams.size() <= index)
            streams.resize(index + 1);
        streams[index][s.substr(key, eq - key)] = value;
    }
    pclose(p);
    return streams;
}

// Returns the first stream of that type, or null. The pointer goes into the caller's vector, which
// must outlive it. The count test comes first because at throws on a missing key, as in an entry
// that resize left empty.
const std::map<std::string, std::string>* StreamOf(const std::vector<std::map<std::string, std::string>>& streams,
                                                   const std::string& type)
{
    for (const auto& s : streams)
        if (s.count("codec_type") && s.at("codec_type") == type)
            return &s;
    return nullptr;
}

TEST(RecordingScaleOracleTest, ThreeHoursOfPCMAndVideoStayWithinSixtyFourMiB)
{
    if (!HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffprobe is not installed";
    ASSERT_EQ(EnterMovies(), noErr);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // The export writes about 270 MB of its own; leave room for the rest of the suite.
    struct statvfs fs {};
    // The block count is widened before multiplying so the product can't wrap in a narrower type.
    // If statvfs itself fails, the test goes on.
    if (statvfs(dir.path.c_str(), &fs) == 0 && UInt64(fs.f_bavail) * fs.f_frsize < (UInt64(1) << 30))
        GTEST_SKIP() << "less than 1 GB free in " << dir.path;

    // The data file: video frames, then the sound, never written (a hole reads as zeros).
    std::vector<SInt64> frameAt(size_t(kFrames) + 1, 0);
    // Running sum: entry k is the offset of frame k, and the extra last entry is the total, which
    // is where the sound begins.
    for (SInt64 k = 0; k < kFrames; ++k)
        frameAt[size_t(k) + 1] = frameAt[size_t(k)] + FrameSize(k);
    const SInt64 soundAt = frameAt.back();
    const SInt64 soundBytes = kSeconds * kRate * 4;
    const std::string data = dir.path + "/recording.bin";
    {
        const int fd = ::open(data.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Extending by ftruncate sets the length without writing data. The file ends at about 2.4
        // GB, so late sound offsets lie beyond the signed 32-bit range.
        ASSERT_EQ(::ftruncate(fd, soundAt + soundBytes), 0);
        ::close(fd);
    }
    // Swapping with an empty vector releases the roughly 2.6 MB of storage, which clear would
    // keep, so that it need not add to the peak measured below.
    std::vector<SInt64>().swap(frameAt);
    Handle alias = AliasOf(data);
    Movie m = NewMovie(0);
    ASSERT_NE(m, nullptr);

    Track vt = NewMovieTrack(m, 320 << 16, 240 << 16, 0);
    // With 30 units a second each frame lasts one unit, so media time equals frame number.
    Media vm = NewTrackMedia(vt, FourCC("vide"), 30, alias, FourCC("alis"));
    Handle vd = NewHandleClear(sizeof(ImageDescription));
    auto* id = reinterpret_cast<ImageDescription*>(*vd);
    id->idSize = sizeof(ImageDescription);
    id->cType = FourCC("jpeg");
    id->width = 320;
    id->height = 240;
    id->hRes = id->vRes = 72 << 16;
    id->frameCount = 1;
    id->depth = 24;
    id->clutID = -1;
    {
        std::vector<SampleReference64Record> refs;
        SInt64 at = 0;
        for (SInt64 k = 0; k < kFrames; ++k) {
            SampleReference64Record r{};
            r.dataOffset.hi = UInt32(UInt64(at) >> 32);
            r.dataOffset.lo = UInt32(at);
            r.dataSize = FrameSize(k);
            r.durationPerSample = 1;
            r.numberOfSamples = 1;
            // One sync sample a second: frames 0, 30, 60 and so on.
            r.sampleFlags = k % 30 ? mediaSampleNotSync : 0;
            refs.push_back(r);
            // Adds the same sizes in the same order as the sum above, so the last frame ends
            // exactly at soundAt.
            at += FrameSize(k);
            // References go in by batches of 3000, 108 calls in all, which keeps this vector
            // small. The second condition would flush a shorter last batch if the frame count
            // stopped being a multiple of 3000.
            if (refs.size() == 3000 || k + 1 == kFrames) {
                ASSERT_EQ(AddMediaSampleReferences64(vm, SampleDescriptionHandle(vd), SInt32(refs.size()), refs.data(),
                                                     nullptr),
                          noErr);
                refs.clear();
            }
        }
    }
    DisposeHandle(vd);
    ASSERT_EQ(InsertMediaIntoTrack(vt, 0, 0, GetMediaDuration(vm), 0x10000), noErr);

    Track st = NewMovieTrack(m, 0, 0, 0x100);
    // The time scale is the sampling rate, so one media unit is one stereo frame of four bytes.
    Media sm = NewTrackMedia(st, FourCC("soun"), TimeScale(kRate), alias, FourCC("alis"));
    Handle sd = NewHandleClear(sizeof(SoundDescription));
    auto* s = reinterpret_cast<SoundDescription*>(*sd);
    s->descSize = sizeof(SoundDescription);
    s->dataFormat = FourCC("twos");
    s->numChannels = 2;
    s->sampleSize = 16;
    // 48000 in 16.16 form needs the unsigned type: it is above 32767, the largest whole part a
    // signed Fixed can hold.
    s->sampleRate = UnsignedFixed(kRate) << 16;
    {
        // Half a second a record, as a recorder would add them.
        std::vector<SampleReference64Record> refs;
        // Each record describes 24000 frames in 96000 adjoining bytes, so 21600 records stand for
        // 518,400,000 samples.
        for (SInt64 at = 0; at < kSeconds * kRate; at += kRate / 2) {
            SampleReference64Record r{};
            const SInt64 offset = soundAt + at * 4;
            r.dataOffset.hi = UInt32(UInt64(offset) >> 32);
            r.dataOffset.lo = UInt32(offset);
            r.dataSize = UInt32(kRate / 2 * 4);
            r.durationPerSample = 1;
            r.numberOfSamples = UInt32(kRate / 2);
            refs.push_back(r);
        }
        ASSERT_EQ(
            AddMediaSampleReferences64(sm, SampleDescriptionHandle(sd), SInt32(refs.size()), refs.data(), nullptr),
            noErr);
    }
    DisposeHandle(sd);
    ASSERT_EQ(InsertMediaIntoTrack(st, 0, 0, GetMediaDuration(sm), 0x10000), noErr);
    EXPECT_EQ(GetMediaSampleCount(sm), kSeconds * kRate);
    DisposeHandle(alias);

    // Saved as a movie file referencing the data file.
    const std::string saved = dir.path + "/recording.mov";
    Handle savedAlias = AliasOf(saved);
    ComponentInstance dh = nullptr;
    ASSERT_EQ(CreateMovieStorage(savedAlias, FourCC("alis"), FourCC("TVOD"), 0,
                                 SInt32(createMovieFileDeleteCurFile | createMovieFileDontCreateMovie), &dh, nullptr),
              noErr);
    ASSERT_EQ(AddMovieToStorage(m, dh), noErr);
    ASSERT_EQ(CloseMovieStorage(dh), noErr);
    // The movie built in memory goes away before the file is opened, so the checks that follow see
    // what was saved.
    DisposeMovie(m);

    Movie opened = nullptr;
    ASSERT_EQ(NewMovieFromDataRef(&opened, 0, nullptr, savedAlias, FourCC("alis")), noErr);
    DisposeHandle(savedAlias);
    ASSERT_NE(opened, nullptr);
    ASSERT_EQ(GetMovieTrackCount(opened), 2);
    Media sound = nullptr, video = nullptr;
    // Track indexes start at 1. Whatever isn't sound lands in video, so two tracks of one kind
    // would leave the other pointer null and fail the assertions below.
    for (SInt32 i = 1; i <= 2; ++i) {
        Media md = GetTrackMedia(GetMovieIndTrack(opened, i));
        OSType type = 0;
        GetMediaHandlerDescription(md, &type, nullptr, nullptr);
        (type == FourCC("soun") ? sound : video) = md;
    }
    ASSERT_NE(sound, nullptr);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(GetMediaSampleCount(video), kFrames);
    EXPECT_EQ(GetMediaSampleCount(sound), kSeconds * kRate);
    EXPECT_EQ(GetMediaDuration(sound), kSeconds * kRate);

    // A sample a second before the end: the sound runs up to the end of its half-second chunk.
    std::vector<UInt8> buffer(size_t(kRate) * 4);
    ByteCount size = 0;
    TimeValue64 decodeTime = -1;
    ItemCount count = 0;
    // 518,352,100 is 100 frames into a half-second chunk. A whole second is asked for, but 23900
    // frames (95600 bytes) remain in that chunk.
    const TimeValue64 near = (kSeconds - 1) * kRate + 100;
    ASSERT_EQ(GetMediaSample2(sound, buffer.data(), buffer.size(), &size, near, &decodeTime, nullptr, nullptr, nullptr,
                              nullptr, ItemCount(kRate), &count, nullptr),
              noErr);
    EXPECT_EQ(decodeTime, near);
    EXPECT_EQ(count, ItemCount(kRate / 2 - 100));
    EXPECT_EQ(size, ByteCount(count * 4));
    EXPECT_EQ(buffer[0], 0);
    // Media time 323998 is the last frame but one, expected to be 862 bytes long.
    ASSERT_EQ(GetMediaSample2(video, buffer.data(), buffer.size(), &size, kFrames - 2, &decodeTime, nullptr, nullptr,
                              nullptr, nullptr, 1, &count, nullptr),
              noErr);
    EXPECT_EQ(size, FrameSize(kFrames - 2));

    // Twenty minutes ending a minute before the end, clipped and flattened by the movie exporter.
    const TimeScale scale = GetMovieTimeScale(opened);
    const std::string exported = dir.path + "/range.mov";
    Handle exportAlias = AliasOf(exported);
    ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    ASSERT_NE(exporter, nullptr);
    // The range runs from second 9540 to 10740, expressed in the movie's time scale; with a scale
    // of 600 it would start at 5,724,000.
    const TimeValue start = TimeValue((kSeconds - 21 * 60) * scale), duration = TimeValue(20 * 60 * scale);
    ASSERT_EQ(MovieExportToDataRef(exporter, exportAlias, FourCC("alis"), opened, nullptr, start, duration), noErr);
    CloseComponent(exporter);
    DisposeHandle(exportAlias);
    DisposeMovie(opened);

    struct stat written {};
    ASSERT_EQ(::stat(exported.c_str(), &written), 0);
    EXPECT_GT(written.st_size, 20 * 60 * kRate * 4);   // the sound was copied, not referenced
    rusage usage{};
    // The figure is the high-water mark of the whole process, so it has to be read after the
    // export, and tests run earlier in the same process count too. RUSAGE_SELF leaves out child
    // processes such as ffprobe.
    ASSERT_EQ(getrusage(RUSAGE_SELF, &usage), 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' shadow memory and freed-block quarantine add their own share of the peak (seen at
    // 94 and 157 MiB); samples kept one by one would need gigabytes.
    constexpr long kPeakRssKiB = 256 * 1024;
#else
    constexpr long kPeakRssKiB = 64 * 1024;
#endif
    EXPECT_LT(usage.ru_maxrss, kPeakRssKiB) << "peak RSS in KiB";
    ::testing::Test::RecordProperty("peak_rss_kib", std::to_string(usage.ru_maxrss));

    // The saved movie must show the full three hours, the export 1200 seconds and 36000 frames.
    const struct {
        std::string path;
        double seconds;
        SInt64 frames;
    } files[] = {{saved, double(kSeconds), kFrames}, {exported, 20 * 60.0, 20 * 60 * 30}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        // Kept in a local because a and v point into it.
        const auto streams = Streams(f.path);
        const auto* a = StreamOf(streams, "audio");
        const auto* v = StreamOf(streams, "video");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(a->at("codec_name"), "pcm_s16be");
        EXPECT_EQ(a->at("sample_rate"), "48000");
        EXPECT_EQ(a->at("channels"), "2");
        // The tolerance of 0.05 s is one and a half video frames, while the frame count below has
        // to match exactly.
        EXPECT_NEAR(std::stod(a->at("duration")), f.seconds, 0.05);
        EXPECT_NEAR(std::stod(v->at("duration")), f.seconds, 0.05);
        EXPECT_EQ(std::stoll(v->at("nb_frames")), f.frames);
    }
}

}   // namespace
