// A flatten export written through an override that splits its output over several files: since the
// exporter writes strictly forward from the start, the pieces put back together are the unsplit file.

#include "SplittingAlias.h"

namespace {

using namespace exporttest;

class SplitExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(EnterMovies(), noErr);
        ASSERT_FALSE(dir.path.empty());
        exporter = OpenDefaultComponent(MovieExportType, FourCC("MooV"));
        ASSERT_NE(exporter, nullptr);
    }
    void TearDown() override
    {
        if (exporter)
            CloseComponent(exporter);
    }
    std::string Path(const std::string& name) const { return dir.path + "/" + name; }
    OSErr Export(Movie m, const std::string& out)
    {
        Handle alias = AliasOf(out);
        const OSErr err = OSErr(MovieExportToDataRef(exporter, alias, FourCC("alis"), m, nullptr, 0, GetMovieDuration(m)));
        DisposeHandle(alias);
        return err;
    }
    TempDir dir;
    ComponentInstance exporter = nullptr;
};

TEST_F(SplitExportTest, ThePiecesOfASplitFlattenAreTheUnsplitFile)
{
    PatternMovie pm;
    MakePatternMovie(Path("src.bin"), 100, 4.0, &pm);
    ASSERT_EQ(Export(pm.movie, Path("whole.mov")), noErr);
    const Bytes whole = ReadFile(Path("whole.mov"));
    ASSERT_GT(whole.size(), size_t(3 * TSplittingAlias::kDivisor));

    // One segment per 144000 bytes (scaled 3600 apart), and one spare that is never reached.
    const size_t segments = whole.size() / size_t(TSplittingAlias::kDivisor) + 2;
    std::vector<std::string> files;
    std::vector<SInt64> starts;
    for (size_t k = 0; k < segments; ++k) {
        files.push_back(Path("part" + std::to_string(k) + ".mov"));
        starts.push_back(SInt64(k) * TSplittingAlias::kMultiplier);
    }
    std::vector<SInt64> switchedAt;
    {
        TSplittingAlias splitter(files, starts);
        ASSERT_EQ(Export(pm.movie, files[0]), noErr);
        EXPECT_EQ(splitter.failure, noErr);
        switchedAt = splitter.switchedAt;
    }
    Bytes joined;
    size_t used = 0;
    for (const std::string& f : files) {
        std::FILE* probe = std::fopen(f.c_str(), "rb");
        if (!probe)
            break;
        std::fclose(probe);
        const Bytes piece = ReadFile(f);
        joined.insert(joined.end(), piece.begin(), piece.end());
        ++used;
    }
    EXPECT_EQ(used, segments - 1);
    ASSERT_EQ(switchedAt.size(), used - 1);
    // Each new file began with the first write after the output passed the next segment's start.
    for (size_t k = 0; k < switchedAt.size(); ++k)
        EXPECT_GE(switchedAt[k], SInt64(k + 1) * TSplittingAlias::kDivisor) << k;
    EXPECT_EQ(joined.size(), whole.size());
    EXPECT_TRUE(joined == whole);
}

TEST_F(SplitExportTest, AFailedSwitchEndsTheExportWithItsError)
{
    PatternMovie pm;
    MakePatternMovie(Path("src.bin"), 100, 4.0, &pm);
    const std::vector<std::string> files{Path("a.mov"), Path("b.mov"), Path("c.mov")};
    WriteFile(files[2], Bytes(10, 0));   // the third piece's file is in the way
    TSplittingAlias splitter(files, {0, TSplittingAlias::kMultiplier, 2 * TSplittingAlias::kMultiplier});
    EXPECT_EQ(Export(pm.movie, files[0]), dupFNErr);
    EXPECT_EQ(splitter.failure, dupFNErr);
    EXPECT_EQ(splitter.switchedAt.size(), 1u);
    EXPECT_EQ(ReadFile(files[2]).size(), 10u);
}

}   // namespace
