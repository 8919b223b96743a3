#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/MovieFileWalk.h"
#include "qtutils/moviefile/UQTUtilsMovieFile.h"
#include "qtutils/moviefile/tests/FileSizeLimit.h"
#include "qtutils/moviefile/tests/MovieAtomBytes.h"

#include "foundation/CBigFile.h"
#include "foundation/LException.h"

#include <CarbonCore/Files.h>
#include <QuickTimeTesting/TThirdPartyReaders.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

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
        const UInt32 size = LoadBE32(file.data() + at);
        out.emplace_back(TypeName(LoadBE32(file.data() + at + 4)), at);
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

// A 'udta' holding a QuickTime title, which ffprobe reports as the format's "title".
Bytes TitleAtom(const std::string& text)
{
    const Bytes name = Cat({U32(UInt32(text.size()) << 16), Bytes(text.begin(), text.end())});
    return Atom(FourCC("udta"), {Atom(0xA96E616Du, {name})});
}

// The movie atom with its chunk offsets moved by delta and, when given, a title added.
Bytes Edited(const Bytes& moov, SInt64 delta, const std::string& title = "")
{
    UInt8* block = static_cast<UInt8*>(std::calloc(1, moov.size() + 4096));
    std::memcpy(block, moov.data(), moov.size());
    CMovieAtomBuffer editor(block, SInt32(moov.size()), SInt32(moov.size() + 4096));
    // Shifts beyond 2 GiB go in steps.
    for (SInt64 left = delta; left != 0;) {
        const SInt64 step = std::clamp<SInt64>(left, -0x40000000, 0x40000000);
        EXPECT_EQ(editor.OffsetChunkOffsets(SInt32(step)), 0);
        left -= step;
    }
    if (!title.empty()) {
        const Bytes udta = TitleAtom(title);
        SInt32 at = -1;
        EXPECT_EQ(editor.InsertChild(0, editor.CountChildren(0), udta.data(), &at), 0);
    }
    return Bytes(editor.GetBlock(), editor.GetBlock() + editor.GetLength());
}

Bytes FreeAtom(size_t n) { return Atom(FourCC("free"), {Bytes(n - 8, 0)}); }

// A part of a layout: the source's media (what lies between its type atom and its movie atom), a stale
// movie atom titled "stale", the movie atom as ffmpeg wrote it, or a 'free' atom of some size.
struct Part {
    enum Kind { kMedia, kStale, kMovie, kFree } kind;
    size_t size = 0;
};

std::string Title(const std::string& path)
{
    TJsonValue probe;
    if (!FFprobe(path, {}, &probe))
        return "(ffprobe failed)";
    return probe["format"]["tags"]["title"].text;
}

std::vector<long long> PacketPositions(const std::string& path)
{
    TJsonValue probe;
    std::vector<long long> out;
    if (!FFprobe(path, {}, &probe))
        return out;
    for (const TJsonValue& p : probe["packets"].items)
        out.push_back(p["pos"].Int());
    return out;
}

// The largest entry of every 'stco' table in a movie atom.
UInt64 MaxChunkOffset(const Bytes& moov)
{
    UInt64 most = 0;
    for (size_t at = 4; at + 12 <= moov.size(); ++at) {
        if (LoadBE32(moov.data() + at) != FourCC("stco"))
            continue;
        const UInt32 count = LoadBE32(moov.data() + at + 8);
        for (UInt32 i = 0; i < count && at + 12 + 4 * (i + 1) <= moov.size(); ++i)
            most = std::max<UInt64>(most, LoadBE32(moov.data() + at + 12 + 4 * i));
    }
    return most;
}

// A sparse file of the length with the pieces written at their offsets.
void WriteSparse(const std::string& path, SInt64 length, const std::vector<std::pair<SInt64, Bytes>>& pieces)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, length), 0);
    for (const auto& [at, bytes] : pieces)
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
    ::close(fd);
}

// The data extents of a sparse file with their bytes, and its length: equal lists mean equal files.
std::vector<std::pair<SInt64, Bytes>> Extents(const std::string& path)
{
    std::vector<std::pair<SInt64, Bytes>> out;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    const SInt64 length = ::lseek(fd, 0, SEEK_END);
    out.emplace_back(length, Bytes());
    for (SInt64 at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && at < length; at = ::lseek(fd, at, SEEK_DATA)) {
        const SInt64 end = ::lseek(fd, at, SEEK_HOLE);
        Bytes bytes(size_t(end - at));
        EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
        out.emplace_back(at, std::move(bytes));
        at = end;
    }
    ::close(fd);
    return out;
}

std::vector<std::string> AtomicParsleyTop(const std::string& path)
{
    const auto tree = AtomicParsleyTree(path);
    std::vector<std::string> top;
    for (const TAtomLine& l : tree)
        if (l.depth == tree.front().depth)
            top.push_back(l.type);
    return top;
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
    // The source as its type atom, its media (every atom between the type atom and the movie atom) and its
    // movie atom.
    void Split(Bytes* ftyp, Bytes* media, Bytes* moov)
    {
        const Bytes source = Read(mSource);
        const auto atoms = Scan(source);
        ASSERT_EQ(atoms.front().first, "ftyp");
        ASSERT_EQ(atoms.back().first, "moov");
        const size_t ftypEnd = atoms[1].second, moovAt = atoms.back().second;
        *ftyp = Bytes(source.begin(), source.begin() + SInt64(ftypEnd));
        *media = Bytes(source.begin() + SInt64(ftypEnd), source.begin() + SInt64(moovAt));
        *moov = Bytes(source.begin() + SInt64(moovAt), source.end());
    }
    // The source's type atom followed by the parts, the movie atoms pointing at the media where it lands.
    std::string MakeLayout(const std::string& name, const std::vector<Part>& parts)
    {
        Bytes ftyp, media, moov;
        Split(&ftyp, &media, &moov);
        const size_t staleSize = Edited(moov, 0, "stale").size();
        size_t at = ftyp.size(), mediaAt = 0;
        for (const Part& p : parts) {
            if (p.kind == Part::kMedia)
                mediaAt = at;
            at += p.kind == Part::kMedia   ? media.size()
                  : p.kind == Part::kStale ? staleSize
                  : p.kind == Part::kMovie ? moov.size()
                                           : p.size;
        }
        const SInt64 delta = SInt64(mediaAt) - SInt64(ftyp.size());
        Bytes out = ftyp;
        for (const Part& p : parts) {
            const Bytes part = p.kind == Part::kMedia   ? media
                               : p.kind == Part::kStale ? Edited(moov, delta, "stale")
                               : p.kind == Part::kMovie ? Edited(moov, delta)
                                                        : FreeAtom(p.size);
            out.insert(out.end(), part.begin(), part.end());
        }
        const std::string path = mFolder + "/" + name + std::string(GetParam().name).substr(9);
        WriteFile(path, out);
        return path;
    }
    // The types with "media" standing for the types of the source's media.
    std::vector<std::string> Expand(const std::vector<std::string>& types)
    {
        Bytes ftyp, media, moov;
        Split(&ftyp, &media, &moov);
        std::vector<std::string> out;
        for (const std::string& t : types) {
            if (t != "media") {
                out.push_back(t);
                continue;
            }
            for (const auto& a : Scan(media))
                out.push_back(a.first);
        }
        return out;
    }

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

TEST_P(MovieFileOracle, WriteBackByTheRegionRule)
{
    const struct {
        const char* what;
        std::vector<Part> parts;
        std::vector<std::string> after;
        std::vector<std::string> afterMP4 = {};   // when the region took in the media's leading 'free'
    } kCases[] = {
        {"movie atom last", {{Part::kMedia}, {Part::kMovie}}, {"ftyp", "media", "moov"}},
        {"stale movie atom in front, chosen last",
         {{Part::kStale}, {Part::kMedia}, {Part::kMovie}},
         {"ftyp", "free", "media", "moov"}},
        {"region with room", {{Part::kMovie}, {Part::kFree, 512}, {Part::kMedia}}, {"ftyp", "moov", "free", "media"}},
        {"region too small",
         {{Part::kMovie}, {Part::kMedia}},
         {"ftyp", "free", "media", "moov"},
         {"ftyp", "free", "mdat", "moov"}},
        {"A, mdat, B, free: into A",
         {{Part::kStale}, {Part::kFree, 512}, {Part::kMedia}, {Part::kMovie}, {Part::kFree, 8}},
         {"ftyp", "moov", "free", "media", "free", "free"}},
        {"A, mdat, B, free: appended",
         {{Part::kStale}, {Part::kMedia}, {Part::kMovie}, {Part::kFree, 8}},
         {"ftyp", "free", "media", "free", "free", "moov"},
         {"ftyp", "free", "mdat", "free", "free", "moov"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string path = MakeLayout("writeback", c.parts);
        ASSERT_EQ(FrameMD5(path), mFrames);   // the layout itself is a sound movie
        CBigFile file(TFSSpec(path.c_str()), true);
        file.Open(fsRdWrPerm);
        UQTUtils::MovieAtomRegion region;
        ASSERT_TRUE(UQTUtils::FindMovieAtomRegion(file, &region));
        Bytes chosen(size_t(region.moovSize));
        file.ReadAt(chosen.data(), SInt32(chosen.size()), region.moovOffset);
        const Bytes edit = Edited(chosen, 0, "edited");
        ASSERT_EQ(UQTUtils::WriteBackMovieAtom(file, region, edit.data(), SInt32(edit.size())), 0);

        const std::vector<std::string> after = IsMP4() && !c.afterMP4.empty() ? c.afterMP4 : Expand(c.after);
        EXPECT_EQ(Types(path), after);
        ExpectSameMovie(path);
        EXPECT_EQ(Title(path), "edited");
        if (IsMP4()) {
            EXPECT_EQ(AtomicParsleyTop(path), after);
        }
        // The first movie atom, which the loader takes, and the one the region walk chooses are the edit.
        SInt32 length = 0;
        std::unique_ptr<UInt8, decltype(&std::free)> block(UQTUtils::ReadMovieAtom(TFSSpec(path.c_str()), length),
                                                           &std::free);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(Bytes(block.get(), block.get() + length), edit);
        CBigFile again(TFSSpec(path.c_str()), true);
        again.Open(fsRdPerm);
        ASSERT_TRUE(UQTUtils::FindMovieAtomRegion(again, &region));
        EXPECT_EQ(region.moovOffsets.size(), 1u);
        Bytes now(size_t(region.moovSize));
        again.ReadAt(now.data(), SInt32(now.size()), region.moovOffset);
        EXPECT_EQ(now, edit);
    }
}

TEST_P(MovieFileOracle, FailedAppendLeavesTheMovieReadable)
{
    const std::string path = MakeLayout("full", {{Part::kMovie}, {Part::kMedia}});
    const Bytes before = Read(path);
    CBigFile file(TFSSpec(path.c_str()), true);
    file.Open(fsRdWrPerm);
    UQTUtils::MovieAtomRegion region;
    ASSERT_TRUE(UQTUtils::FindMovieAtomRegion(file, &region));
    Bytes chosen(size_t(region.moovSize));
    file.ReadAt(chosen.data(), SInt32(chosen.size()), region.moovOffset);
    const Bytes edit = Edited(chosen, 0, "edited");   // longer than the region: appended

    // A full disk: the file may not grow past its length plus a little.
    EXPECT_NE(
        CodeUnderFileSizeLimit(before.size() + 16,
                               [&] { UQTUtils::WriteBackMovieAtom(file, region, edit.data(), SInt32(edit.size())); }),
        0);
    file.Close();
    EXPECT_EQ(Read(path), before);
    ExpectSameMovie(path);
}

TEST_P(MovieFileOracle, EnforceMovesAMediaRangeOver16MB)
{
    Bytes ftyp, media, moov;
    Split(&ftyp, &media, &moov);
    // 17 MB of filler behind the samples, inside the media atom: two copy pieces.
    const size_t filler = 17 << 20;
    const size_t mdatAt = size_t(Scan(media).back().second);
    const UInt32 mdatSize = LoadBE32(media.data() + mdatAt);
    const Bytes size = U32(UInt32(mdatSize + filler));
    std::copy(size.begin(), size.end(), media.begin() + SInt64(mdatAt));
    media.insert(media.end(), filler, 0x00);
    const std::string path = mFolder + "/long" + std::string(GetParam().name).substr(9);
    WriteFile(path, Cat({ftyp, media, moov}));
    ASSERT_EQ(FrameMD5(path), mFrames);
    const size_t length = Read(path).size();

    ASSERT_EQ(UQTUtils::EnforceMovieAtomInFront(TFSSpec(path.c_str()), false, 0), 0);
    const std::vector<std::string> expected = IsMP4() ? std::vector<std::string>{"ftyp", "free", "moov", "mdat"}
                                                      : std::vector<std::string>{"ftyp", "moov", "wide", "mdat"};
    EXPECT_EQ(Types(path), expected);
    EXPECT_EQ(Read(path).size(), length);
    ExpectSameMovie(path);
    if (IsMP4()) {
        EXPECT_EQ(AtomicParsleyTop(path), expected);
    }
}

// The media lies just below 4 GiB behind a sparse atom: moving it by the movie atom's size takes chunk
// offsets past 2^32, so the tables become 64-bit and the shift covers the grown atom.
TEST_P(MovieFileOracle, EnforcePromotesOffsetsPastFourGiB)
{
    Bytes ftyp, media, moov;
    Split(&ftyp, &media, &moov);
    const UInt64 S = moov.size();
    const UInt64 junk = (1ull << 32) - MaxChunkOffset(moov) - S / 2;
    ASSERT_LT(junk, 1ull << 32);
    const Bytes shifted = Edited(moov, SInt64(junk));
    ASSERT_EQ(shifted.size(), S);
    const SInt64 mediaAt = SInt64(ftyp.size() + junk);
    const std::string path = mFolder + "/near4g" + std::string(GetParam().name).substr(9);
    WriteSparse(path, mediaAt + SInt64(media.size() + S),
                {{0, ftyp},
                 {SInt64(ftyp.size()), Cat({U32(UInt32(junk)), U32(FourCC("junk"))})},
                 {mediaAt, media},
                 {mediaAt + SInt64(media.size()), shifted}});
    ASSERT_EQ(FrameMD5(path), mFrames);
    const std::vector<long long> before = PacketPositions(path);
    ASSERT_FALSE(before.empty());
    ASSERT_LT(*std::max_element(before.begin(), before.end()), 1ll << 32);

    ASSERT_EQ(UQTUtils::EnforceMovieAtomInFront(TFSSpec(path.c_str()), false, 0), 0);
    // The movie atom lands where the media range began: at the 'wide' atom, or at the media atom behind
    // an ordinary 'free' one.
    const std::vector<std::string> expected = IsMP4()
                                                  ? std::vector<std::string>{"ftyp", "junk", "free", "moov", "mdat"}
                                                  : std::vector<std::string>{"ftyp", "junk", "moov", "wide", "mdat"};
    EXPECT_EQ(Types(path), expected);
    // The movie atom, read whole, holds 64-bit tables and grew by their entries.
    const SInt64 moovAt = mediaAt + (IsMP4() ? 8 : 0);
    CBigFile file(TFSSpec(path.c_str()), true);
    file.Open(fsRdPerm);
    UInt8 header[8];
    file.ReadAt(header, 8, moovAt);
    const UInt32 grown = LoadBE32(header);
    ASSERT_GT(grown, S);
    Bytes atom(grown);
    file.ReadAt(atom.data(), SInt32(grown), moovAt);
    file.Close();
    const std::string text(atom.begin(), atom.end());
    EXPECT_NE(text.find("co64"), std::string::npos);
    const std::vector<long long> after = PacketPositions(path);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i)
        ASSERT_EQ(after[i], before[i] + (long long)grown) << "packet " << i;
    EXPECT_GE(*std::max_element(after.begin(), after.end()), 1ll << 32);
    ExpectSameMovie(path);
    if (IsMP4()) {
        EXPECT_EQ(AtomicParsleyTop(path), expected);
    }
}

// The placement edge cases on layouts made from the movie: each leaves a sound movie.
TEST_P(MovieFileOracle, PlacementEdgeCases)
{
    Bytes ftyp, media, moov;
    Split(&ftyp, &media, &moov);
    const SInt64 S = SInt64(moov.size());
    const struct {
        const char* what;
        std::function<std::string()> make;
        std::function<OSStatus(const TFSSpec&)> call;
        std::vector<std::string> after;
        std::vector<std::string> afterMP4;   // when the media's leading 'free' counts as free space
        SInt64 growth;
        bool unchanged = false;   // byte for byte
    } kCases[] = {
        {"movie atom into the free space, own type atom kept",
         [&] {
             return MakeLayout("intofree", {{Part::kFree, 100000}, {Part::kMedia}, {Part::kMovie}});
         },
         [](const TFSSpec& f) { return UQTUtils::EnforceMovieAtomInFront(f, true, 0); },
         {"ftyp", "moov", "free", "media"},
         {"ftyp", "moov", "free", "mdat"},
         -S},
        {"free behind the movie atom: no extra space",
         [&] {
             return MakeLayout("freebehind", {{Part::kMedia}, {Part::kMovie}, {Part::kFree, 64}});
         },
         [](const TFSSpec& f) { return UQTUtils::EnforceMovieAtomInFront(f, false, 4096); },
         {"ftyp", "moov", "media", "free"},
         {"ftyp", "free", "moov", "mdat", "free"},
         0},
        {"movie atom already in front",
         [&] {
             return MakeLayout("infront", {{Part::kMovie}, {Part::kMedia}});
         },
         [](const TFSSpec& f) { return UQTUtils::EnforceMovieAtomInFront(f, true, 4096); },
         {"ftyp", "moov", "media"},
         {},
         0,
         true},
        {"reserve of 100 bytes: only the type atom moves",
         [&] { return Reserved(100); },
         [](const TFSSpec& f) { return UQTUtils::PlaceMovieAtomInFront(f, false); },
         {"ftyp", "free", "media", "moov"},
         {},
         0},
        {"two movie atoms, then only free space",
         [&] {
             return MakeLayout("twice", {{Part::kMedia}, {Part::kMovie}, {Part::kMovie}, {Part::kFree, 64}});
         },
         [](const TFSSpec& f) { return UQTUtils::RemoveDuplicateMovieAtom(f); },
         {"ftyp", "media", "moov"},
         {},
         -S - 64},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.make();
        const Bytes before = Read(path);
        ASSERT_EQ(FrameMD5(path), mFrames);
        ASSERT_EQ(c.call(TFSSpec(path.c_str())), 0);
        const std::vector<std::string> after = IsMP4() && !c.afterMP4.empty() ? c.afterMP4 : Expand(c.after);
        EXPECT_EQ(Types(path), after);
        const Bytes now = Read(path);
        EXPECT_EQ(SInt64(now.size()) - SInt64(before.size()), c.growth);
        if (c.unchanged) {
            EXPECT_EQ(now, before);
        }
        ExpectSameMovie(path);
        if (IsMP4()) {
            EXPECT_EQ(AtomicParsleyTop(path), after);
        }
    }
}

TEST_P(MovieFileOracle, RefusalsLeaveTheFileAlone)
{
    const std::string copy = mFolder + "/copy" + std::string(GetParam().name).substr(9);
    const struct {
        const char* what;
        std::function<std::string()> make;
        std::function<OSStatus(const TFSSpec&)> call;
        OSStatus status;
    } kCases[] = {
        {"negative extra space",
         [&] {
             WriteFile(copy, Read(mSource));
             return copy;
         },
         [](const TFSSpec& f) { return UQTUtils::EnforceMovieAtomInFront(f, false, -1); }, -50},
        {"7 bytes of extra space",
         [&] {
             WriteFile(copy, Read(mSource));
             return copy;
         },
         [](const TFSSpec& f) { return UQTUtils::EnforceMovieAtomInFront(f, true, 7); }, -50},
        {"type atom not followed by the movie atom",
         [&] {
             WriteFile(copy, Read(mSource));
             return copy;
         },
         [](const TFSSpec& f) { return UQTUtils::PlaceMovieAtomInFront(f, true); }, -43},
        {"reserve of 99 bytes", [&] { return Reserved(99); },
         [](const TFSSpec& f) { return UQTUtils::PlaceMovieAtomInFront(f, false); }, -43},
        {"movie atom not behind the media",
         [&] {
             return MakeLayout("apart", {{Part::kMedia}, {Part::kFree, 16}, {Part::kMovie}});
         },
         [](const TFSSpec& f) { return UQTUtils::EnforceMovieAtomInFront(f, false, 0); }, -43},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.make();
        const Bytes before = Read(path);
        EXPECT_EQ(c.call(TFSSpec(path.c_str())), c.status);
        EXPECT_EQ(Read(path), before);
    }
}

// Sparse files of 3 and 5 GiB made from the movie: a wrapped media size is repaired, the rest is left.
TEST_P(MovieFileOracle, FixupRepairsOnlyAWrappedMediaSize)
{
    Bytes ftyp, media, moov;
    Split(&ftyp, &media, &moov);
    const auto mediaAtoms = Scan(media);
    ASSERT_EQ(mediaAtoms.back().first, "mdat");
    ASSERT_EQ(mediaAtoms.back().second, 8u);   // one 8-byte atom, then the media atom
    const SInt64 p = SInt64(ftyp.size() + 8);
    const Bytes samples(media.begin() + 16, media.end());
    const SInt64 gib = 1ll << 30;
    const struct {
        const char* what;
        SInt64 length;
        UInt32 field;   // 2: the true size, less 2^32 when it wraps
        bool repaired;
    } kCases[] = {
        {"5 GiB wrapped", 5 * gib, 2, true},
        {"3 GiB right", 3 * gib, 2, false},
        {"size field 1", 5 * gib, 1, false},
        {"size field 0", 3 * gib, 0, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string path = mFolder + "/large" + std::string(GetParam().name).substr(9);
        std::vector<std::pair<SInt64, Bytes>> pieces = {{0, ftyp},
                                                        {SInt64(ftyp.size()), Bytes(media.begin(), media.begin() + 8)}};
        if (c.field == 0) {
            // The movie atom in front; the media atom runs to the end.
            pieces = {{0, ftyp}, {SInt64(ftyp.size()), Edited(moov, SInt64(moov.size()))}};
            const SInt64 at = SInt64(ftyp.size() + moov.size());
            pieces.push_back(
                {at, Cat({Bytes(media.begin(), media.begin() + 8), U32(0), U32(FourCC("mdat")), samples})});
        } else if (c.field == 1) {
            const SInt64 trueSize = c.length - SInt64(moov.size()) - p;
            pieces.push_back({p, Cat({U32(1), U32(FourCC("mdat")), U64(UInt64(trueSize)), samples})});
            pieces.push_back({c.length - SInt64(moov.size()), Edited(moov, 8)});
        } else {
            const SInt64 trueSize = c.length - SInt64(moov.size()) - p;
            const UInt32 field = UInt32(UInt64(trueSize) & 0xFFFFFFFFu);
            ASSERT_EQ(trueSize >= (1ll << 32), c.repaired);
            pieces.push_back({p, Cat({U32(field), U32(FourCC("mdat")), samples})});
            pieces.push_back({c.length - SInt64(moov.size()), moov});
        }
        WriteSparse(path, c.length, pieces);
        const auto before = Extents(path);
        EXPECT_EQ(FrameMD5(path).empty(), c.repaired) << "a reader finds the movie only when the size is right";

        ASSERT_EQ(UQTUtils::FixupMediaDataAtom(TFSSpec(path.c_str())), 0);
        if (c.repaired) {
            const auto atoms = Types(path);
            EXPECT_EQ(atoms, (std::vector<std::string>{"ftyp", "mdat", "moov"}));
            std::ifstream in(path, std::ios::binary);
            Bytes head(size_t(p + 8));
            in.read(reinterpret_cast<char*>(head.data()), SInt64(head.size()));
            const SInt64 trueSize = c.length - SInt64(moov.size()) - p;
            EXPECT_EQ(Bytes(head.begin() + SInt64(ftyp.size()), head.end()),
                      Cat({U32(1), U32(FourCC("mdat")), U64(UInt64(trueSize + 8))}));
        } else {
            EXPECT_TRUE(Extents(path) == before);
        }
        EXPECT_EQ(FrameMD5(path), mFrames);
        std::remove(path.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MovieFileOracle, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name).substr(10); });

}   // namespace
