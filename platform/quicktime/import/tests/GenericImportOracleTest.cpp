// The generic importer over ffmpeg-made AVI, DV, MXF, ASF, MP3, AC-3 and DTS files: ffprobe's stream list
// and packet counts, every sample's bytes against `ffmpeg -c copy -f framemd5`, streams referenced in place
// or through the private cache file (the opened file staying data ref 1), and the cache gone when the
// process ends.

#include "ImportTestSupport.h"

#include <QuickTimeTesting/TThirdPartyReaders.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace importtest;

namespace {

// The tests here share no state through the fixture class: each makes its own files in
// FixtureFolder() and opens its own movies, so they can run alone or in any order.
class GenericImportOracleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(EnterMovies(), noErr); }
    // A skip raised in SetUp keeps the test body from running, so the tests may start ffmpeg and
    // ffprobe without checking for them again.
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "needs ffmpeg and ffprobe";
    }
};

// Lowercase hex without separators, because the result is compared as text with the hash column
// ffmpeg prints.
std::string Md5(const UInt8* p, size_t n)
{
    UInt8 digest[16];
    av_md5_sum(digest, p, int(n));
    char hex[33];
    // Each call writes two digits and a terminator, and the next call overwrites that terminator.
    // The last one lands in hex[32], which is why the buffer holds 33 characters for 16 bytes.
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// The framemd5 lines of one stream: {size, hash} in order.
std::vector<std::pair<long long, std::string>> PacketsOf(const std::vector<std::string>& lines, int stream)
{
    // A line is cut at its commas into stream, dts, pts, duration, size and hash, so "0, 3, 3, 1,
    // 1200, ab12" gives {1200, "ab12"} for stream 0. A line whose first field is empty is passed
    // over. One whose first field is text would make std::stoi throw, so comment lines must not
    // get this far.
    std::vector<std::pair<long long, std::string>> out;
    for (const std::string& line : lines) {
        std::stringstream in(line);
        std::string field[6];
        for (auto& f : field) {
            std::getline(in, f, ',');
            // The columns are padded with blanks. For a field of blanks alone find_first_not_of
            // gives npos, and the erase then empties it.
            f.erase(0, f.find_first_not_of(' '));
        }
        if (!field[0].empty() && std::stoi(field[0]) == stream)
            out.push_back({std::stoll(field[4]), field[5]});
    }
    return out;
}

// Where an 'alis' data ref points.
std::string PathOfRef(Media media, SInt16 index)
{
    // Any failure gives an empty string, which equals no fixture path, so a bad reference shows up
    // in the callers' comparisons.
    Handle ref = nullptr;
    OSType type = 0;
    if (GetMediaDataRef(media, index, &ref, &type, nullptr) != noErr || type != FourCC("alis"))
        return "";
    FSRef target;
    Boolean changed = false;
    UInt8 path[1024] = {};
    const bool ok = FSResolveAlias(nullptr, reinterpret_cast<AliasHandle>(ref), &target, &changed) == noErr &&
                    FSRefMakePath(&target, path, sizeof(path)) == noErr;
    DisposeHandle(ref);
    return ok ? reinterpret_cast<char*>(path) : "";
}

// The data ref the samples of the media's first description lie in.
SInt16 SampleRefIndex(Media media)
{
    // The index is read straight from the description's bytes: size (4), format (4) and reserved
    // fields (6) put the 16-bit data reference index at offset 14, hence the check for 16 bytes.
    // Data references count from 1, so the 0 returned for a shorter description names none of
    // them.
    Handle desc = NewHandle(0);
    GetMediaSampleDescription(media, 1, reinterpret_cast<SampleDescriptionHandle>(desc));
    SInt16 index = 0;
    if (GetHandleSize(desc) >= 16)
        std::memcpy(&index, *desc + 14, 2);
    DisposeHandle(desc);
    return index;
}

// Reads up to want samples at media time t and sets *next to the time just after them. With a
// start of 100, a duration of 10 per sample and 3 samples, *next is 130. As t is passed by value,
// callers can give the same variable for t and next and so walk through the media.
std::vector<UInt8> Sample(Media media, TimeValue64 t, TimeValue64* next, ItemCount want = 1)
{
    // 8 MiB is the upper limit for one read; a larger sample would fail the expectation below.
    std::vector<UInt8> buf(8 << 20);
    ByteCount size = 0;
    TimeValue64 start = 0, dur = 0;
    ItemCount count = 0;
    EXPECT_EQ(GetMediaSample2(media, buf.data(), buf.size(), &size, t, &start, &dur, nullptr, nullptr, nullptr, want,
                              &count, nullptr),
              noErr);
    // Cut to the bytes delivered, since callers hash the whole vector and use its size.
    buf.resize(size);
    *next = start + dur * TimeValue64(std::max<ItemCount>(count, 1));
    return buf;
}

// One generated file: its name, whose extension also tells ffmpeg the container unless args has
// -f, and the ffmpeg arguments that produce it.
struct Fixture {
    const char* file;
    const char* args;
    int cachedStreams;   // streams expected to be copied into the cache (-1: not checked)
};

// CacheFileGoesWithTheProcess takes the arguments of gen.dv by its position, index 1, and needs a
// file with a cached stream. Keep that entry in place or change the index there too.
const Fixture kFixtures[] = {
    {"gen.avi", "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1.5 -f lavfi -i sine=duration=1.5 "
                "-c:v mpeg4 -g 10 -bf 1 -c:a ac3 -b:a 96k", 0},
    {"gen.dv", "-f lavfi -i testsrc2=size=720x576:rate=25:duration=1 -f lavfi -i sine=sample_rate=48000:duration=1 "
               "-c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2 -f dv", 1},   // the audio lies inside the DIF blocks
    {"gen.mxf", "-f lavfi -i testsrc2=size=352x288:rate=25:duration=1.5 -f lavfi -i sine=sample_rate=48000:duration=1.5 "
                "-c:v mpeg2video -g 12 -c:a pcm_s16le -ac 1", -1},
    {"gen.asf", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1.5 -f lavfi -i sine=duration=1.5 "
                "-c:v wmv2 -b:v 2M -c:a wmav2 -b:a 64k", -1},
    {"gen.mp3", "-f lavfi -i sine=duration=1.5 -c:a libmp3lame -b:a 128k", 0},
    {"gen.ac3", "-f lavfi -i sine=sample_rate=48000:duration=1.5 -c:a ac3 -b:a 192k", 0},
    {"gen.dts", "-f lavfi -i sine=sample_rate=48000:duration=1.5 -ac 2 -c:a dca -strict -2", 0},
};

// For each fixture the movie's tracks are matched to ffprobe's streams by position, then the
// samples' location is checked, then their bytes. Both sides come from the same file, so no
// expected hashes are stored here.
TEST_F(GenericImportOracleTest, StreamsPacketsAndBytesMatchFFmpeg)
{
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.file);
        const std::string path = FixtureFolder() + "/" + f.file;
        ASSERT_TRUE(MakeFixture(path, f.args));
        TJsonValue probe;
        ASSERT_TRUE(FFprobe(path, {}, &probe));
        const std::vector<std::string> md5 = FrameMD5(path);
        Movie movie = nullptr;
        ASSERT_EQ(OpenMovie(AliasRef(path), FourCC("alis"), &movie), noErr);
        const auto& streams = probe["streams"].items;
        ASSERT_EQ(size_t(GetMovieTrackCount(movie)), streams.size());
        int cached = 0;
        for (size_t i = 0; i < streams.size(); ++i) {
            SCOPED_TRACE("stream " + std::to_string(i));
            // Streams count from 0 and tracks from 1, so stream 0 is track 1.
            Media media = GetTrackMedia(GetMovieIndTrack(movie, SInt32(i + 1)));
            OSType type = 0;
            GetMediaHandlerDescription(media, &type, nullptr, nullptr);
            EXPECT_EQ(type, streams[i]["codec_type"].text == "video" ? FourCC("vide") : FourCC("soun"));
            const auto packets = PacketsOf(md5, int(i));
            ASSERT_FALSE(packets.empty());
            // The opened file stays the first data ref whether or not the samples were copied.
            EXPECT_EQ(PathOfRef(media, 1), path);
            const SInt16 samplesIn = SampleRefIndex(media);
            const std::string where = PathOfRef(media, samplesIn);
            // A second data reference is expected just when the samples lie outside the opened
            // file. That reference is then the cache file, at index 2.
            EXPECT_EQ(GetMediaDataRefCount(media), where == path ? 1 : 2);
            if (where != path) {
                ++cached;
                EXPECT_EQ(samplesIn, 2);
                EXPECT_NE(where.find("/kinoport-import-"), std::string::npos) << where;
                struct stat file {}, folder {};
                ASSERT_EQ(stat(where.c_str(), &file), 0);
                ASSERT_EQ(stat(where.substr(0, where.rfind('/')).c_str(), &folder), 0);
                // The cache holds a copy of the user's media, so its file and folder must be open
                // to the owner alone.
                EXPECT_EQ(file.st_mode & 0777, 0600u);
                EXPECT_EQ(folder.st_mode & 0777, 0700u);
            }
            // rfind with position 0 can match at the start only, which makes this a prefix test.
            // PCM goes its own way because its media samples do not correspond to ffmpeg's
            // packets.
            const bool pcm = streams[i]["codec_name"].text.rfind("pcm_", 0) == 0;
            if (!pcm) {
                ASSERT_EQ(size_t(GetMediaSampleCount(media)), packets.size());
                TimeValue64 t = 0;
                for (size_t k = 0; k < packets.size(); ++k) {
                    // t goes in as the time to read and comes back as the time of the next packet,
                    // so the loop also checks that the samples follow each other in ffmpeg's
                    // packet order.
                    const std::vector<UInt8> bytes = Sample(media, t, &t);
                    ASSERT_EQ(Md5(bytes.data(), bytes.size()), packets[k].second) << "packet " << k;
                }
            } else {
                // One media sample per sample frame: the bytes cut as ffmpeg's packets are.
                const long long frameBytes = 2 * streams[i]["channels"].Int();
                long long total = 0;
                for (const auto& p : packets)
                    total += p.first;
                // The media must count one time unit per sample frame. With 16-bit stereo
                // frameBytes is 4, so a packet of 7680 bytes adds 1920 to the duration.
                EXPECT_EQ(GetMediaDuration(media), total / frameBytes);
                TimeValue64 t = 0;
                for (size_t k = 0; k < packets.size(); ++k) {
                    std::vector<UInt8> bytes;
                    // One call may deliver fewer samples than asked for, so the packet is gathered
                    // in pieces. Each request is for the frames still lacking, which keeps the
                    // read from running into the next packet.
                    while (bytes.size() < size_t(packets[k].first)) {
                        const std::vector<UInt8> more =
                            Sample(media, t, &t, ItemCount((size_t(packets[k].first) - bytes.size()) / size_t(frameBytes)));
                        // An empty read would leave the size unchanged and the loop without an
                        // end.
                        ASSERT_FALSE(more.empty());
                        bytes.insert(bytes.end(), more.begin(), more.end());
                    }
                    ASSERT_EQ(Md5(bytes.data(), bytes.size()), packets[k].second) << "packet " << k;
                }
            }
        }
        if (f.cachedStreams >= 0) {
            EXPECT_EQ(cached, f.cachedStreams);
        }
        DisposeMovie(movie);
    }
}

// In a child process (this program again): import a file whose streams need the cache, print its path.
TEST_F(GenericImportOracleTest, ChildPrintsItsCacheFile)
{
    // The variable holds the path of the file to import. In an ordinary run of the suite it is
    // unset and the test skips itself.
    const char* file = std::getenv("KINOPORT_IMPORT_CHILD");
    if (!file)
        GTEST_SKIP() << "runs as the child of CacheFileGoesWithTheProcess";
    Movie movie = nullptr;
    ASSERT_EQ(OpenMovie(AliasRef(file), FourCC("alis"), &movie), noErr);
    for (SInt32 t = 1; t <= GetMovieTrackCount(movie); ++t) {
        Media media = GetTrackMedia(GetMovieIndTrack(movie, t));
        const std::string where = PathOfRef(media, SampleRefIndex(media));
        // Streams referenced in place print nothing; for gen.dv that leaves the sound track. The
        // "CACHE " prefix lets the parent find the path among gtest's own output.
        if (where != file)
            std::printf("CACHE %s\n", where.c_str());
    }
    std::fflush(stdout);
}

// Removal at process end cannot be seen from inside the process, so the import runs in a child and
// the parent looks for the files afterwards.
TEST_F(GenericImportOracleTest, CacheFileGoesWithTheProcess)
{
    const std::string path = FixtureFolder() + "/gen.dv";
    ASSERT_TRUE(MakeFixture(path, kFixtures[1].args));
    char self[PATH_MAX] = {};
    // readlink does not terminate its result. The zeroed array and the size less one guarantee a
    // final zero.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    int status = -1;
    const std::string out = RunCapture("KINOPORT_IMPORT_CHILD=" + ShellQuote(path) + " " + ShellQuote(self) +
                                           " --gtest_filter=GenericImportOracleTest.ChildPrintsItsCacheFile",
                                       &status);
    EXPECT_EQ(status, 0);
    const size_t at = out.find("CACHE ");
    ASSERT_NE(at, std::string::npos) << out;
    // The path runs from behind the 6-character prefix to the line's end. For "CACHE /a/b" and a
    // newline at offset 10, the length is 10 - 0 - 6 = 4.
    const std::string cache = out.substr(at + 6, out.find('\n', at) - at - 6);
    struct stat st {};
    EXPECT_NE(stat(cache.c_str(), &st), 0) << cache;
    EXPECT_NE(stat(cache.substr(0, cache.rfind('/')).c_str(), &st), 0);
}

// The first atom of a type in a run of big-endian atoms, looking into 'wave'; its body.
bool FindBody(const UInt8* p, size_t n, const char* type, std::vector<UInt8>* body)
{
    // The loop needs 8 bytes left for an atom's size and type; a shorter tail ends the search.
    for (size_t at = 0; at + 8 <= n;) {
        const UInt32 size = UInt32(p[at]) << 24 | UInt32(p[at + 1]) << 16 | UInt32(p[at + 2]) << 8 | p[at + 3];
        // A size below 8 cannot cover the atom's own header, and 0 would keep the loop in place.
        // Comparing with n - at, not at + size with n, avoids overflow.
        if (size < 8 || size > n - at)
            return false;
        if (std::memcmp(p + at + 4, type, 4) == 0) {
            body->assign(p + at + 8, p + at + size);
            return true;
        }
        // When the 'wave' atom lacks the type, the search goes on with the atoms after it.
        if (std::memcmp(p + at + 4, "wave", 4) == 0 && FindBody(p + at + 8, size - 8, type, body))
            return true;
        at += size;
    }
    return false;
}

// What ffmpeg makes of a file's sound: its errors and the hash of the decoded samples.
std::string DecodedSound(const std::string& path, bool refs)
{
    // Error output is merged into the result, so a decode that complains differs from a clean one
    // even if the hashes agree. A reference movie needs the two extra options before ffmpeg will
    // follow its data references to another file by absolute path.
    return RunCapture(std::string("ffmpeg -v error ") + (refs ? "-enable_drefs 1 -use_absolute_path 1 " : "") + "-i " +
                      ShellQuote(path) + " -map 0:a -f md5 - 2>&1");
}

// WMA needs its block size and the codec's extra data to decode: the description carries the stream's
// WAVEFORMATEX, and a movie written from the import decodes as the source does.
TEST_F(GenericImportOracleTest, WindowsMediaSoundDecodesAfterWritingTheMovie)
{
    struct Case {
        const char* file;
        const char* codec;
        UInt16 tag;
        int channels;
    } cases[] = {
        {"wma2.wmv", "-c:v wmv2 -c:a wmav2 -ac 1", 0x0161, 1},
        {"wma1.asf", "-c:v wmv1 -c:a wmav1 -ac 2", 0x0160, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = FixtureFolder() + "/" + c.file;
        ASSERT_TRUE(MakeFixture(path, std::string("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                                                  "sine=frequency=1000:sample_rate=44100 -t 2 ") +
                                          c.codec));
        const std::string want = DecodedSound(path, false);
        // The string must begin with the hash; an error message ahead of it would mean the source
        // itself does not decode properly.
        ASSERT_EQ(want.rfind("MD5=", 0), 0u) << want;
        Movie movie = nullptr;
        ASSERT_EQ(OpenMovie(AliasRef(path), FourCC("alis"), &movie), noErr);
        Media sound = FirstMedia(movie, FourCC("soun"));
        ASSERT_NE(sound, nullptr);

        // Copied now because the movie is disposed of before the description is examined.
        const std::vector<UInt8> d = Description(sound);

        // Flattened by the movie exporter, and saved as a reference movie.
        const std::string flat = FixtureFolder() + "/flat-" + c.file + ".mov";
        const std::string ref = FixtureFolder() + "/ref-" + c.file + ".mov";
        // The files are created empty first, since an alias is made for a file that exists.
        for (const std::string& out : {flat, ref}) {
            std::FILE* f = std::fopen(out.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
        }
        ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
        ASSERT_NE(exporter, nullptr);
        Handle alias = AliasRef(flat);
        EXPECT_EQ(MovieExportToDataRef(exporter, alias, FourCC("alis"), movie, nullptr, 0, GetMovieDuration(movie)),
                  noErr);
        DisposeHandle(alias);
        CloseComponent(exporter);
        alias = AliasRef(ref);
        DataHandler dh = nullptr;
        // The storage starts without a movie in it; AddMovieToStorage then writes the movie's
        // header while the samples stay in the file they were imported from.
        ASSERT_EQ(CreateMovieStorage(alias, FourCC("alis"), FourCC("TVOD"), 0,
                                     SInt32(createMovieFileDeleteCurFile | createMovieFileDontCreateMovie), &dh,
                                     nullptr),
                  noErr);
        EXPECT_EQ(AddMovieToStorage(movie, dh), noErr);
        EXPECT_EQ(CloseMovieStorage(dh), noErr);
        DisposeHandle(alias);
        DisposeMovie(movie);
        EXPECT_EQ(DecodedSound(flat, false), want);
        EXPECT_EQ(DecodedSound(ref, true), want);

        // v1 sound description, then 'wave' › 'frma', 'wfex' (little-endian WAVEFORMATEX and its extra bytes).
        ASSERT_GE(d.size(), sizeof(SoundDescriptionV1));
        std::vector<UInt8> frma, wfex;
        ASSERT_TRUE(
            FindBody(d.data() + sizeof(SoundDescriptionV1), d.size() - sizeof(SoundDescriptionV1), "frma", &frma));
        // The format is 'ms' followed by the wave format tag in big-endian order, so tag 0x0161
        // gives 'm', 's', 0x01, 0x61.
        const std::vector<UInt8> format = {'m', 's', UInt8(c.tag >> 8), UInt8(c.tag)};
        EXPECT_EQ(frma, format);
        ASSERT_TRUE(
            FindBody(d.data() + sizeof(SoundDescriptionV1), d.size() - sizeof(SoundDescriptionV1), "wfex", &wfex));
        // 18 bytes is the fixed part of WAVEFORMATEX. Its last field, at offset 16, counts the
        // extra bytes behind it, so a total of 28 bytes must carry a 10 there.
        ASSERT_GE(wfex.size(), 18u);
        const auto le16 = [&](size_t at) { return LoadLE16(&wfex[at]); };
        const auto le32 = [&](size_t at) { return LoadLE32(&wfex[at]); };
        EXPECT_EQ(le16(0), c.tag);
        EXPECT_EQ(le16(2), c.channels);
        EXPECT_EQ(le32(4), 44100u);
        EXPECT_GT(le16(12), 0);   // block align
        EXPECT_EQ(size_t(le16(16)), wfex.size() - 18);
        EXPECT_GT(wfex.size(), 18u);   // both versions have extra data
        // The same bytes as the ASF stream header's.
        std::ifstream in(path, std::ios::binary);
        const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(file.find(std::string(wfex.begin(), wfex.end())), std::string::npos);
    }
}

}   // namespace
