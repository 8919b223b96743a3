// Exports of an ffmpeg-made H.264 + AAC movie through the override, read back by ffprobe, ffmpeg's
// framemd5 and AtomicParsley: behind a header area, and split over pieces that are put together again.

#include "DHOverrideTestSupport.h"

#include "qtutils/movies/UQTUtilsOpenMovie.h"

#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace dhotest;

// Exports one generated five-second H.264 and AAC movie through the installed override and lets
// outside programs judge the result. SetUp skips when ffmpeg or ffprobe is missing, then opens the
// exporter and the source movie that the cases share. Export ties an object to the output's alias,
// or none, and runs the QuickTime movie exporter on it. One case reads back an output that begins
// with a reserved header area, the other joins the pieces of a split output and compares them with
// an untied export. Frame checksums of the source are the yardstick in both.
class DHOverrideOracleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        ASSERT_NE(InstallOverride(), nullptr);
        ASSERT_FALSE(dir.path.empty());
        exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
        ASSERT_NE(exporter, nullptr);
        source = FixtureFolder() + "/dhoverride-h264-aac-480.mov";
        ASSERT_TRUE(MakeFixture(source, "-f lavfi -i testsrc2=size=480x360:rate=25 -f lavfi -i "
                                        "sine=frequency=440:sample_rate=48000 -t 5 -c:v libx264 -preset ultrafast "
                                        "-bf 2 -g 25 -pix_fmt yuv420p -c:a aac -b:a 96k"));
        ASSERT_EQ(UQTUtils::NewMovieExtended(TFSSpec(source.c_str()), 0x800, &movie), noErr);
        ASSERT_NE(movie, nullptr);
    }
    void TearDown() override
    {
        if (movie)
            DisposeMovie(movie);
        if (exporter)
            CloseComponent(exporter);
    }
    std::string Path(const std::string& name) const { return dir.path + "/" + name; }
    OSErr Export(const std::string& out, DHOverride* object)
    {
        Handle alias = AliasOf(out);
        // The tie has to be in the record before the exporter receives it, since the record is the
        // only way the object reaches the data handler. A null object gives the plain, untied
        // export.
        DHOverride::SetAliasOverride(alias, object);
        const OSErr err =
            OSErr(MovieExportToDataRef(exporter, alias, FourCC("alis"), movie, nullptr, 0, GetMovieDuration(movie)));
        DisposeHandle(alias);
        return err;
    }
    TempDir dir;
    ComponentInstance exporter = nullptr;
    std::string source;
    Movie movie = nullptr;
};

TEST_F(DHOverrideOracleTest, AnExportBehindAHeaderAreaReadsAsTheSource)
{
    TTestOverride object;
    object.headerSize = 4096;
    const std::string out = Path("header.mov");
    ASSERT_EQ(Export(out, &object), noErr);
    EXPECT_EQ(object.headerQuestions, 1);
    const Bytes file = ReadFile(out);
    ASSERT_GT(file.size(), 4096u);
    // An atom starts with its big-endian size and then its type: 0x00001000 is 4096, so the 'free'
    // atom spans exactly the reserved area.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{0, 0, 0x10, 0, 'f', 'r', 'e', 'e'}));
    EXPECT_EQ(std::count(file.begin() + 8, file.begin() + 4096, 0), 4096 - 8);
    // The reported writes are the movie's, all behind the area.
    ASSERT_FALSE(object.writes.empty());
    EXPECT_EQ(object.writes.front().position, 4096);

    TJsonValue probe;
    ASSERT_TRUE(FFprobe(out, {}, &probe));
    EXPECT_EQ(probe["streams"].items.size(), 2u);
    // An empty list would also equal another empty list, so the source must yield checksums before
    // the comparison means anything.
    const std::vector<std::string> expected = FrameMD5(source);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(FrameMD5(out), expected);
    // The top-level atoms as ffprobe's movie reader walks them: 'free' of 4096 bytes first. (AtomicParsley
    // reads no file whose first atom is not 'ftyp', nor QuickTime movies at all, so it cannot say.)
    std::vector<std::string> roots;
    // ffprobe writes its trace to stderr, hence the redirection into the captured output.
    std::istringstream trace(RunCapture("ffprobe -v trace " + ShellQuote(out) + " 2>&1"));
    // Only lines with a root parent count. From each, the four type characters and the text from "
    // sz: " onwards are kept, giving "free sz: 4096 8 " followed by the file size.
    for (std::string line; std::getline(trace, line);)
        if (const size_t at = line.find("type:'");
            at != std::string::npos && line.find("parent:'root'") != std::string::npos)
            roots.push_back(line.substr(at + 6, 4) + line.substr(line.find(" sz: ")));
    ASSERT_GE(roots.size(), 2u);
    EXPECT_EQ(roots[0], "free sz: 4096 8 " + std::to_string(file.size()));
}

TEST_F(DHOverrideOracleTest, SplitPiecesPutTogetherAreTheUntiedExport)
{
    const std::string whole = Path("whole.mov");
    ASSERT_EQ(Export(whole, nullptr), noErr);
    const Bytes wholeBytes = ReadFile(whole);
    ASSERT_GT(wholeBytes.size(), 3u * 144000);
    std::vector<std::string> files;
    // An output of 500,000 bytes gives 3 + 2 = 5 names, one more than the pieces that starts
    // 144,000 bytes apart can call for.
    for (size_t k = 0; k < wholeBytes.size() / 144000 + 2; ++k)
        files.push_back(Path("p" + std::to_string(k) + ".mov"));
    TTestOverride object;
    object.haveInfo = true;
    object.info = ChunkList(files, 3600);
    ASSERT_EQ(Export(files[0], &object), noErr);
    // Without this check an export that never split would pass too, because the join would be the
    // first file alone.
    EXPECT_GT(ReadFile(files[1]).size(), 0u);
    const std::string joined = Path("joined.mov");
    WriteFile(joined, Join(files));
    // cmp prints nothing when the files are equal, so "same" appears only on a match; a difference
    // leaves other text or none.
    EXPECT_EQ(RunCapture("cmp " + ShellQuote(joined) + " " + ShellQuote(whole) + " && echo same"), "same\n");
    EXPECT_EQ(FrameMD5(joined), FrameMD5(source));
}

}   // namespace
