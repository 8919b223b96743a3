// Blank movies exported by the QuickTime movie exporter and read by ffprobe and ffmpeg: frame counts, the
// solid colour, silence or the caller's pattern; and a movie on an ffmpeg file's media saved with its
// dependencies, read through its references.

#include "qtutils/movies/UQTUtilsBlankMovies.h"

#include "qtutils/movies/PatternDataRef.h"

#include "foundation/TFSSpec.h"

#include <CarbonCore/Aliases.h>
#include <CarbonCore/Files.h>
#include <QuickTime/Movies.h>
#include <QuickTime/QuickTimeComponents.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>

namespace {

// An FSRef can only be made for a file that exists, so a missing file is created empty before the
// alias is taken. The caller disposes the returned handle.
Handle AliasOf(const std::string& path)
{
    // Append mode creates a missing file but keeps the bytes of an existing one; a truncating mode
    // would empty the source fixture that SavedMovieReadsItsSourcesMedia passes in.
    if (FILE* f = std::fopen(path.c_str(), "ab"))
        std::fclose(f);
    FSRef ref;
    EXPECT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(path.c_str()), &ref, nullptr), noErr);
    AliasHandle alias = nullptr;
    EXPECT_EQ(FSNewAliasMinimal(&ref, &alias), noErr);
    return reinterpret_cast<Handle>(alias);
}

// Exports the whole movie: the null track selects no single track, and the range runs from 0 to
// the movie's duration. The movie stays the caller's, and a missing exporter counts as failure
// just as an error status does.
bool Export(Movie m, const std::string& path)
{
    ComponentInstance exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
    if (!exporter)
        return false;
    Handle alias = AliasOf(path);
    const OSErr err = MovieExportToDataRef(exporter, alias, FourCC("alis"), m, nullptr, 0, GetMovieDuration(m));
    DisposeHandle(alias);
    CloseComponent(exporter);
    return err == noErr;
}

// Gives the first stream of the kind, or null when there is none. The pointer leads into the probe
// value, so it is good only while that value lives.
const TJsonValue* Stream(const TJsonValue& probe, const char* kind)
{
    for (const TJsonValue& s : probe["streams"].items)
        if (s["codec_type"].text == kind)
            return &s;
    return nullptr;
}

// Whether the bytes repeat the 4-byte pattern from their start.
bool Repeats(const std::string& bytes, const UInt8 (&pattern)[4])
{
    // Empty input passes this loop, so the caller asserts the byte count before relying on the
    // answer.
    for (size_t i = 0; i < bytes.size(); ++i)
        if (UInt8(bytes[i]) != pattern[i % 4])
            return false;
    return true;
}

class BlankMoviesOracle : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip leaves the fixture before a folder is made, and TearDown still runs after it,
        // which is why an empty dir has to be accepted there.
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        ASSERT_EQ(EnterMovies(), noErr);
        std::string tmpl = testing::TempDir() + "blankoracle.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        // Stored only once mkdtemp has succeeded and filled in the template, so TearDown removes
        // nothing but a folder made here.
        dir = tmpl;
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::system(("rm -rf " + ShellQuote(dir)).c_str());
    }
    std::string dir;
};

}   // namespace

TEST_F(BlankMoviesOracle, ExportedBlankMoviesAreSolidBlueAndSilent)
{
    struct Case {
        const char* name;
        bool use2vuy;
        std::function<Movie(bool)> make;
    };
    constexpr int kWidth = 64, kHeight = 48, kRate = 48000;
    // Each builder runs with both pixel layouts. At 25 frames a second for 2 seconds that is 50
    // frames, and at 48000 Hz it is 96000 stereo sample frames.
    const Case cases[] = {
        {"atoms-raw", false,
         [](bool yuv) {
             return UQTUtils::MakeBlankMovieWithAtoms(kWidth, kHeight, 25, 2, kRate, 2, 2500, yuv, false);
         }},
        {"atoms-2vuy", true,
         [](bool yuv) {
             return UQTUtils::MakeBlankMovieWithAtoms(kWidth, kHeight, 25, 2, kRate, 2, 2500, yuv, false);
         }},
        {"handler-raw", false,
         [](bool yuv) {
             return UQTUtils::MakeBlankMovieWithDataHandler(kWidth, kHeight, 25, 2, kRate, 2, 2500, yuv, false, 0,
                                                            nullptr, 0, nullptr);
         }},
        {"handler-2vuy", true,
         [](bool yuv) {
             return UQTUtils::MakeBlankMovieWithDataHandler(kWidth, kHeight, 25, 2, kRate, 2, 2500, yuv, false, 0,
                                                            nullptr, 0, nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Movie m = c.make(c.use2vuy);
        ASSERT_NE(m, nullptr);
        const std::string out = dir + "/" + c.name + ".mov";
        ASSERT_TRUE(Export(m, out));
        DisposeMovie(m);

        TJsonValue probe;
        TProbeOptions options;
        // The probe fills nb_read_frames only when it is asked to count, and the frame check below
        // reads that field.
        options.countFrames = true;
        ASSERT_TRUE(FFprobe(out, options, &probe));
        const TJsonValue* v = Stream(probe, "video");
        const TJsonValue* a = Stream(probe, "audio");
        ASSERT_TRUE(v && a);
        EXPECT_EQ((*v)["codec_name"].text, "rawvideo");
        EXPECT_EQ((*v)["width"].Int(), kWidth);
        EXPECT_EQ((*v)["height"].Int(), kHeight);
        EXPECT_EQ((*v)["nb_read_frames"].Int(), 50);
        EXPECT_EQ((*a)["sample_rate"].Int(), kRate);
        EXPECT_EQ((*a)["channels"].Int(), 2);
        // The duration is counted in the stream's time base, here one tick per sample, so 2
        // seconds give 96000.
        EXPECT_EQ((*a)["duration_ts"].Int(), 2 * kRate);

        // Every pixel is blue 192 (within the 4:2:2 round trip), every sample silent.
        int status = -1;
        const std::string rgb =
            RunCapture("ffmpeg -v error -i " + ShellQuote(out) + " -map 0:v -f rawvideo -pix_fmt rgb24 -", &status);
        EXPECT_EQ(status, 0);
        // Three bytes a pixel: 64 x 48 x 3 x 50 is 460800 bytes. The size is asserted first
        // because the loop below reads bytes i to i + 2 without a bound check of its own.
        ASSERT_EQ(rgb.size(), size_t(kWidth) * kHeight * 3 * 50);
        bool solid = true;
        for (size_t i = 0; i < rgb.size() && solid; i += 3)
            solid = UInt8(rgb[i]) <= 2 && UInt8(rgb[i + 1]) <= 2 && std::abs(int(UInt8(rgb[i + 2])) - 192) <= 3;
        EXPECT_TRUE(solid);
        const std::string pcm = RunCapture("ffmpeg -v error -i " + ShellQuote(out) + " -map 0:a -f s16le -", &status);
        EXPECT_EQ(status, 0);
        // Each sample frame takes 4 bytes, two channels of 16 bits, so 96000 frames make 384000
        // bytes.
        EXPECT_EQ(pcm.size(), size_t(2 * kRate) * 4);
        EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](char b) { return b == 0; }));
    }
}

TEST_F(BlankMoviesOracle, CallersAudioPatternRepeatsInTheExport)
{
    const UInt8 pattern[4] = {0x01, 0x02, 0x03, 0x04};
    constexpr int kRate = 8000;
    struct Case {
        const char* name;
        bool callersHandle;
    };
    // The second case names the pattern type but passes no handle; the builder must then fall back
    // to silence instead of failing.
    for (const Case& c : {Case{"caller's pattern", true}, Case{"type without a handle", false}}) {
        SCOPED_TRACE(c.name);
        // The reference spans the audio exactly: 8000 frames x 4 bytes x 3 seconds is 96000 bytes.
        Handle audio = c.callersHandle ? PatternDataRef{0x01020304, SInt64(kRate) * 4 * 3}.NewHandle() : nullptr;
        // Zero width, height and frame rate leave the video track out, so the probe must find an
        // audio stream only.
        Movie m = UQTUtils::MakeBlankMovieWithDataHandler(0, 0, 0, 3, kRate, 2, 600, false, false, 0, nullptr,
                                                          PatternDataRef::kType, audio);
        ASSERT_NE(m, nullptr);
        // Disposed before the export, so the movie has to work without the caller's handle from
        // here on.
        if (audio)
            DisposeHandle(audio);
        const std::string out = dir + "/pattern-" + std::to_string(c.callersHandle) + ".mov";
        ASSERT_TRUE(Export(m, out));
        DisposeMovie(m);
        TJsonValue probe;
        ASSERT_TRUE(FFprobe(out, {}, &probe));
        const TJsonValue* a = Stream(probe, "audio");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(Stream(probe, "video"), nullptr);
        EXPECT_EQ((*a)["codec_name"].text, "pcm_s16le");
        int status = -1;
        // The samples are little-endian 16-bit: the bytes as stored come back unchanged.
        const std::string pcm = RunCapture("ffmpeg -v error -i " + ShellQuote(out) + " -map 0:a -f s16le -", &status);
        EXPECT_EQ(status, 0);
        ASSERT_EQ(pcm.size(), size_t(3 * kRate) * 4);
        if (c.callersHandle) {
            EXPECT_TRUE(Repeats(pcm, pattern));
        } else {
            EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](char b) { return b == 0; }));
        }
    }
}

// The saved file must decode to the same frames as its source while staying far too small to
// contain them.
TEST_F(BlankMoviesOracle, SavedMovieReadsItsSourcesMedia)
{
    const std::string source = dir + "/source.mov";
    ASSERT_TRUE(MakeFixture(source, "-f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=sample_rate=8000 "
                                    "-t 2 -c:v mpeg4 -g 5 -c:a pcm_s16be -shortest"));
    Handle alias = AliasOf(source);
    Movie m = nullptr;
    ASSERT_EQ(NewMovieFromDataRef(&m, 0, nullptr, alias, FourCC("alis")), noErr);
    DisposeHandle(alias);
    const std::string saved = dir + "/saved.mov";
    ASSERT_EQ(UQTUtils::SaveMovieWithDependencies(m, TFSSpec(saved.c_str())), noErr);
    DisposeMovie(m);
    // Keeps the stream index, which is the first character, and the hash after the last comma.
    // Timestamps and sizes between them are dropped, so only decoded content is compared. Each
    // line must contain a comma, since substr throws for a position of npos.
    auto md5s = [](const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        for (const std::string& line : lines)
            out.push_back(line.substr(0, 1) + line.substr(line.rfind(',')));
        return out;
    };
    const std::vector<std::string> expected = md5s(FrameMD5(source));
    // Two empty lists would compare equal, so the source must yield frames first.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(md5s(FrameMD5(saved, true)), expected);
    // The saved file holds no media of its own.
    TJsonValue probe;
    TProbeOptions follow;
    follow.followReferences = true;
    follow.countFrames = true;
    ASSERT_TRUE(FFprobe(saved, follow, &probe));
    const TJsonValue* v = Stream(probe, "video");
    ASSERT_NE(v, nullptr);
    // The fixture runs 2 seconds at 10 frames a second.
    EXPECT_EQ((*v)["nb_read_frames"].Int(), 20);
    struct stat savedInfo {
    }, sourceInfo{};
    ASSERT_EQ(::stat(saved.c_str(), &savedInfo), 0);
    ASSERT_EQ(::stat(source.c_str(), &sourceInfo), 0);
    // The saved file has to be smaller than a quarter of the source.
    EXPECT_LT(savedInfo.st_size * 4, sourceInfo.st_size);
}
