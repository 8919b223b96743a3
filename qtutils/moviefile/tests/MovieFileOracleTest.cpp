#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/MovieFileWalk.h"
#include "qtutils/moviefile/UQTUtilsMovieFile.h"
#include "qtutils/moviefile/tests/MovieAtomBytes.h"

#include "foundation/CBigFile.h"

#include <CarbonCore/Files.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

using namespace moviefile_test;

namespace {

struct Fixture {
    const char* name;
    const char* args;
    std::vector<std::string> layout;   // the top-level atoms ffmpeg writes
};

const Fixture kFixtures[] = {
    {"moviefile.mov",
     "-f lavfi -i testsrc=duration=2:size=160x120:rate=25 -f lavfi -i sine=duration=2 -c:v mpeg4 -c:a aac",
     {"ftyp", "wide", "mdat", "moov"}},
    {"moviefile.mp4",
     "-f lavfi -i testsrc=duration=2:size=160x120:rate=25 -f lavfi -i sine=duration=2 -c:v mpeg4 -c:a aac",
     {"ftyp", "free", "mdat", "moov"}},
};

Bytes Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), SInt64(bytes.size()));
}

std::string TypeName(OSType t)
{
    const char c[4] = {char(t >> 24), char(t >> 16), char(t >> 8), char(t)};
    return std::string(c, 4);
}

// The top-level types and their offsets by a plain byte scan of 32-bit headers.
std::vector<std::pair<std::string, size_t>> Scan(const Bytes& file)
{
    std::vector<std::pair<std::string, size_t>> out;
    for (size_t at = 0; at + 8 <= file.size();) {
        const UInt32 size = Get32(file.data() + at);
        out.emplace_back(TypeName(Get32(file.data() + at + 4)), at);
        if (size < 8)
            break;
        at += size;
    }
    return out;
}

std::vector<std::string> Types(const std::string& path)
{
    CBigFile file(TFSSpec(path.c_str()), true);
    file.Open(fsRdPerm);
    std::vector<std::string> out;
    const SInt64 end = UQTUtils::WalkTopLevelAtoms(file, 0, file.GetSize(), [&](const UQTUtils::TopLevelAtom& a) {
        out.push_back(TypeName(a.type));
        return true;
    });
    EXPECT_EQ(end, file.GetSize()) << path << " does not tile";
    return out;
}

std::string ProbeErrors(const std::string& path)
{
    return RunCapture("ffprobe -v error -show_packets " + ShellQuote(path) + " 2>&1 >/dev/null");
}

class MovieFileOracle : public ::testing::TestWithParam<Fixture> {
protected:
    void SetUp() override
    {
        if (!HaveProgram("ffmpeg") || !HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg is not installed";
        mSource = FixtureFolder() + "/" + GetParam().name;
        ASSERT_TRUE(MakeFixture(mSource, GetParam().args));
        char pattern[] = "/tmp/moviefile-oracle-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mFolder = pattern;
        mFrames = FrameMD5(mSource);
        ASSERT_FALSE(mFrames.empty());
    }
    void TearDown() override
    {
        if (!mFolder.empty())
            std::system(("rm -rf '" + mFolder + "'").c_str());
    }
    // The movie's bytes with chunk offsets shifted and a 'free' atom of reserve bytes put in front.
    std::string Reserved(SInt64 reserve)
    {
        const Bytes source = Read(mSource);
        SInt32 length = 0;
        UInt8* block = UQTUtils::ReadMovieAtom(TFSSpec(mSource.c_str()), length);
        EXPECT_NE(block, nullptr);
        CMovieAtomBuffer editor(block, length, length + 4096);
        EXPECT_EQ(editor.OffsetChunkOffsets(SInt32(reserve)), 0);
        const auto atoms = Scan(source);
        const size_t moovAt = atoms.back().second;
        Bytes out = Cat({Atom(FourCC("free"), {Bytes(size_t(reserve) - 8, 0)}),
                         Bytes(source.begin(), source.begin() + SInt64(moovAt)),
                         Bytes(editor.GetBlock(), editor.GetBlock() + editor.GetLength())});
        const std::string path = mFolder + "/reserved" + std::string(GetParam().name).substr(9);
        WriteFile(path, out);
        return path;
    }
    void ExpectSameMovie(const std::string& path)
    {
        EXPECT_EQ(ProbeErrors(path), "");
        EXPECT_EQ(FrameMD5(path), mFrames);
    }
    bool IsMP4() const { return std::string(GetParam().name).ends_with(".mp4"); }

    std::string mSource, mFolder;
    std::vector<std::string> mFrames;
};

TEST_P(MovieFileOracle, LoadsTheMovieAtomAndDuration)
{
    const Bytes source = Read(mSource);
    const auto atoms = Scan(source);
    std::vector<std::string> types;
    for (const auto& a : atoms)
        types.push_back(a.first);
    ASSERT_EQ(types, GetParam().layout);
    SInt32 length = 0;
    std::unique_ptr<UInt8, decltype(&std::free)> block(UQTUtils::ReadMovieAtom(TFSSpec(mSource.c_str()), length),
                                                       &std::free);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Bytes(block.get(), block.get() + length),
              Bytes(source.begin() + SInt64(atoms.back().second), source.end()));

    TJsonValue probe;
    ASSERT_TRUE(FFprobe(mSource, {}, &probe));
    const double seconds = std::stod(probe["format"]["duration"].text);
    EXPECT_LE(std::fabs(double(UQTUtils::GetMovieFileDuration(TFSSpec(mSource.c_str()))) - seconds * 90000.0), 1.0);
}

TEST_P(MovieFileOracle, EnforceMovesTheMediaBehindTheMovieAtom)
{
    const std::string path = mFolder + "/enforce" + std::string(GetParam().name).substr(9);
    WriteFile(path, Read(mSource));
    ASSERT_EQ(UQTUtils::EnforceMovieAtomInFront(TFSSpec(path.c_str()), false, 4096), 0);
    const std::vector<std::string> expected = IsMP4()
                                                  ? std::vector<std::string>{"ftyp", "free", "moov", "free", "mdat"}
                                                  : std::vector<std::string>{"ftyp", "moov", "free", "wide", "mdat"};
    EXPECT_EQ(Types(path), expected);
    EXPECT_EQ(Read(path).size(), Read(mSource).size() + 4096);
    ExpectSameMovie(path);
    if (IsMP4()) {
        const auto tree = AtomicParsleyTree(path);
        ASSERT_FALSE(tree.empty());
        std::vector<std::string> top;
        for (const TAtomLine& l : tree)
            if (l.depth == tree.front().depth)
                top.push_back(l.type);
        EXPECT_EQ(top, expected);
    }
}

TEST_P(MovieFileOracle, PlaceUsesTheReservedArea)
{
    const std::string path = Reserved(64 * 1024);
    const Bytes before = Read(path);
    ASSERT_EQ(UQTUtils::PlaceMovieAtomInFront(TFSSpec(path.c_str()), true), 0);
    const std::vector<std::string> types = Types(path);
    ASSERT_GE(types.size(), 3u);
    // The file's own type atom moved to the front, and no built one beside it.
    EXPECT_EQ(types[0], "ftyp");
    EXPECT_EQ(types[1], "moov");
    EXPECT_EQ(types[2], "free");
    EXPECT_EQ(std::count(types.begin(), types.end(), "ftyp"), 1);
    const Bytes after = Read(path), source = Read(mSource);
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 8), Bytes(source.begin(), source.begin() + 8));
    EXPECT_LT(after.size(), before.size());   // cut at the old movie atom
    ExpectSameMovie(path);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MovieFileOracle, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name).substr(10); });

}   // namespace
