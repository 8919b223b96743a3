// Flatten exports by the QuickTime movie exporter through the override: untied it only delegates, tied to
// an object that splits at the default factors the pieces put together are the untied export.

#include "DHOverrideTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace dhotest;
using exporttest::MakePatternMovie;
using exporttest::PatternMovie;

class DHOverrideExportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(InstallOverride(), nullptr);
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
    OSErr Export(Movie m, const std::string& out, DHOverride* object)
    {
        Handle alias = AliasOf(out);
        DHOverride::SetAliasOverride(alias, object);
        const OSErr err =
            OSErr(MovieExportToDataRef(exporter, alias, FourCC("alis"), m, nullptr, 0, GetMovieDuration(m)));
        DisposeHandle(alias);
        return err;
    }
    TempDir dir;
    ComponentInstance exporter = nullptr;
};

TEST_F(DHOverrideExportTest, TheSplitPiecesOfAFlattenAreTheUntiedExport)
{
    PatternMovie pm;
    MakePatternMovie(Path("src.bin"), 100, 4.0, &pm);
    ASSERT_NE(pm.movie, nullptr);
    Recorder().Clear();
    ASSERT_EQ(Export(pm.movie, Path("whole.mov"), nullptr), noErr);
    EXPECT_FALSE(Recorder().Calls(kDataHWrite64Select).empty());   // it went through the override
    const Bytes whole = ReadFile(Path("whole.mov"));
    ASSERT_GT(whole.size(), size_t(3 * 144000));

    const size_t count = whole.size() / 144000 + 2;   // one spare that is never reached
    std::vector<std::string> files;
    for (size_t k = 0; k < count; ++k)
        files.push_back(Path("piece" + std::to_string(k) + ".mov"));
    TTestOverride object;
    object.haveInfo = true;
    object.info = ChunkList(files, 3600);
    ASSERT_EQ(Export(pm.movie, files[0], &object), noErr);
    EXPECT_EQ(Join(files), whole);
    EXPECT_FALSE(Exists(files[count - 1]));

    // Every write was reported once, in order, each with one fetch; the size questions add theirs.
    ASSERT_FALSE(object.writes.empty());
    EXPECT_GE(object.infoFetches, int(object.writes.size()));
    int64_t end = 0;
    for (const SeenWrite& w : object.writes) {
        EXPECT_EQ(w.position, end);
        EXPECT_EQ(w.head, Bytes(whole.begin() + w.position, whole.begin() + w.position + w.head.size()));
        end = w.position + w.length;
    }
    // Piece k begins with the write after the one whose end reached k x 144,000.
    int64_t at = 0;
    for (size_t k = 0; k + 1 < count; ++k) {
        at += int64_t(ReadFile(files[k]).size());
        if (k + 2 == count)
            break;
        size_t j = 0;
        while (j < object.writes.size() && object.writes[j].position != at)
            ++j;
        ASSERT_LT(j, object.writes.size()) << "piece " << k + 1 << " does not begin at a write";
        ASSERT_GE(j, 1u);
        const SeenWrite& before = object.writes[j - 1];
        EXPECT_GE(before.position + before.length, int64_t(k + 1) * 144000) << k;
        if (j >= 2) {
            const SeenWrite& earlier = object.writes[j - 2];
            EXPECT_LT(earlier.position + earlier.length, int64_t(k + 1) * 144000) << k;
        }
    }
}

}   // namespace
