/*
 * Checks the calls that bring a movie atom in front of its media, drop duplicate movie atoms and
 * repair a wrapped media size. The test files are built from media whose chunks carry numbered
 * markers and from a movie atom pointing at them. After a call, Layout compares the top-level
 * atoms, and ExpectChunksFound follows the first track's offsets into the file, which fails if
 * media moved without its offsets. Refused files are compared byte for byte. The fixture gives
 * each test its own folder; the multi-gigabyte cases use sparse files there.
 */
#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/MovieFileWalk.h"
#include "qtutils/moviefile/UQTUtilsMovieFile.h"
#include "qtutils/moviefile/tests/MovieAtomBytes.h"

#include "foundation/CBigFile.h"

#include <CarbonCore/Files.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

using namespace moviefile_test;

namespace {

// Header, brand and version word take 16 bytes and filler makes up the rest, so size must be at
// least 16.
Bytes Ftyp(size_t size) { return Atom(FourCC("ftyp"), {U32(FourCC("isom")), U32(0x200), Bytes(size - 16, 0x61)}); }
// n includes the 8-byte header, so it must be at least 8.
Bytes Free(size_t n) { return Atom(FourCC("free"), {Bytes(n - 8, 0)}); }
Bytes Wide() { return Atom(FourCC("wide")); }

// A media atom of chunks, each starting with its 4-byte index, and the chunk positions inside it.
struct Media {
    Bytes mdat;
    std::vector<UInt64> chunks;   // relative to the media atom's start
};

// Chunk i starts with 0xC0DE0000 + i, so an offset that lands on the wrong chunk is told apart
// from a right one. The positions recorded include the 8-byte media header: with 700-byte chunks
// they are 8, 708, 1408 and so on. chunkSize must be at least 4 to hold the marker.
Media MakeMedia(size_t chunks, size_t chunkSize)
{
    Media m;
    Bytes payload(chunks * chunkSize, 0x33);
    for (size_t i = 0; i < chunks; ++i) {
        const Bytes marker = U32(UInt32(0xC0DE0000u + i));
        std::copy(marker.begin(), marker.end(), payload.begin() + SInt64(i * chunkSize));
        m.chunks.push_back(8 + i * chunkSize);
    }
    m.mdat = Atom(FourCC("mdat"), {payload});
    return m;
}

// A movie atom whose one track points at the chunks (media atom at mdatAt), padded to padding bytes.
Bytes MovieFor(const Media& media, UInt64 mdatAt, size_t padding = 200, std::vector<UInt64> extraTrack = {})
{
    // A 32-bit table holds absolute file positions, so mdatAt must be the place where the media
    // atom starts in the finished file, not where its payload starts.
    std::vector<UInt64> offsets;
    for (UInt64 c : media.chunks)
        offsets.push_back(mdatAt + c);
    Bytes mvhd(100, 0);
    mvhd[15] = 0x58;   // time scale 600
    Bytes moov = Atom(FourCC("moov"), {Atom(FourCC("mvhd"), {mvhd}), Track({ChunkTable(FourCC("stco"), offsets)})});
    // To add a child, the 8-byte header is cut off and the payload wrapped again, which gives the
    // movie atom a new size.
    if (!extraTrack.empty())
        moov = Atom(FourCC("moov"),
                    {Bytes(moov.begin() + 8, moov.end()), Track({ChunkTable(FourCC("stco"), extraTrack)})});
    // The 'free' child adds exactly padding bytes, header included, so padding must be at least 8.
    // With six chunks and the default 200 the atom has 8 + 108 + 196 + 200 = 512 bytes.
    return Atom(FourCC("moov"), {Bytes(moov.begin() + 8, moov.end()), Free(padding)});
}

class PlacementTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
        char pattern[] = "/tmp/moviefile-place-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mFolder = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + mFolder + "'").c_str()); }

    std::string Write(const std::string& name, const Bytes& bytes)
    {
        const std::string path = mFolder + "/" + name;
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the code under test opens it. Writing to the same name again replaces the
        // old content.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), SInt64(bytes.size()));
        return path;
    }
    static Bytes Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Top-level (type, size) by our walk; it must tile the file exactly.
    static std::vector<std::pair<std::string, SInt64>> Layout(const std::string& path)
    {
        CBigFile file(TFSSpec(path.c_str()), true);
        file.Open(fsRdPerm);
        std::vector<std::pair<std::string, SInt64>> out;
        const SInt64 end = UQTUtils::WalkTopLevelAtoms(file, 0, file.GetSize(), [&](const UQTUtils::TopLevelAtom& a) {
            // The type is a big-endian number; taking its bytes from the top down gives the four
            // letters in reading order on any machine.
            const UInt8 t[4] = {UInt8(a.type >> 24), UInt8(a.type >> 16), UInt8(a.type >> 8), UInt8(a.type)};
            out.emplace_back(std::string(reinterpret_cast<const char*>(t), 4), a.size);
            return true;
        });
        // A walk that stops early would otherwise return a short but plausible list.
        EXPECT_EQ(end, file.GetSize()) << path;
        return out;
    }
    // Every chunk offset of the first track lands on its chunk's marker.
    static void ExpectChunksFound(const std::string& path, size_t chunks)
    {
        // The offsets are read through the movie atom as it now stands in the file, then looked up
        // in the file's raw bytes. A failed ASSERT leaves this helper but not the test that called
        // it.
        SInt32 length = 0;
        UInt8* block = UQTUtils::ReadMovieAtom(TFSSpec(path.c_str()), length);
        ASSERT_NE(block, nullptr);
        CMovieAtomBuffer editor(block, length, length);
        const SInt32 stbl = editor.FindChild(
            editor.FindChild(editor.FindChild(editor.GetTrack(0), FourCC("mdia"), 0), FourCC("minf"), 0),
            FourCC("stbl"), 0);
        SInt32 table = editor.FindChild(stbl, FourCC("stco"), 0);
        // A negative position means there is no such child. Moving the media can turn the table
        // into a 64-bit one, so both forms are accepted.
        const bool wide = table < 0;
        if (wide)
            table = editor.FindChild(stbl, FourCC("co64"), 0);
        ASSERT_GE(table, 0);
        // Inside the table atom the count is at 12, behind the header (8) and the version (4), and
        // the entries start at 16.
        ASSERT_EQ(editor.Read32(table + 12), chunks);
        const Bytes file = Read(path);
        for (size_t i = 0; i < chunks; ++i) {
            const UInt64 at =
                wide ? LoadBE64(editor.GetBlock() + table + 16 + 8 * i) : editor.Read32(SInt32(table + 16 + 4 * i));
            // Keeps the 4-byte marker read inside the file when an offset is wrong.
            ASSERT_LE(at + 4, file.size()) << i;
            EXPECT_EQ(LoadBE32(file.data() + at), 0xC0DE0000u + i) << "chunk " << i;
        }
    }

    std::string mFolder;
};

using Layouts = std::vector<std::pair<std::string, SInt64>>;

// Covers both ways to the front. With enough free space ahead the media stays put and its offsets
// stay valid; without it the media is moved back and the offsets must move by the same distance.
TEST_F(PlacementTest, EnforceIntoFreeSpaceOrByMovingTheMedia)
{
    const Media media = MakeMedia(6, 700);
    const SInt64 M = SInt64(media.mdat.size());
    {
        // 'ftyp', 'free' 100 000, 'mdat', 'moov' 40 000: the movie goes into the free space.
        const SInt64 at = 20 + 100000;
        // The atom comes to 40196 bytes, which fits into the 100000 and leaves a 'free' atom of
        // 59804. The 4096 extra bytes asked for do not show in the layout, since nothing has to
        // move.
        const Bytes moov = MovieFor(media, at, 40000 - 8 - 108 - 0);
        const SInt64 S = SInt64(moov.size());
        const std::string path = Write("free.mov", Cat({Ftyp(20), Free(100000), media.mdat, moov}));
        ASSERT_EQ(UQTUtils::EnforceMovieAtomInFront(TFSSpec(path.c_str()), true, 4096), 0);
        EXPECT_EQ(Layout(path), (Layouts{{"ftyp", 20}, {"moov", S}, {"free", 100000 - S}, {"mdat", M}}));
        ExpectChunksFound(path, 6);
    }
    {
        // 'ftyp', 'wide', 'mdat', 'moov' with 4096 extra: the media moves by the atom plus 4096.
        const Bytes moov = MovieFor(media, 28);
        // S is 512 here, so 'wide' and the media move by 512 + 4096 = 4608 and the first chunk
        // goes from 36 to 4644. The old movie atom at the end is gone, which is why the file grows
        // by 4096 alone.
        const SInt64 S = SInt64(moov.size());
        const Bytes before = Cat({Ftyp(20), Wide(), media.mdat, moov});
        const std::string path = Write("wide.mov", before);
        ASSERT_EQ(UQTUtils::EnforceMovieAtomInFront(TFSSpec(path.c_str()), false, 4096), 0);
        EXPECT_EQ(Layout(path), (Layouts{{"ftyp", 20}, {"moov", S}, {"free", 4096}, {"wide", 8}, {"mdat", M}}));
        const Bytes after = Read(path);
        EXPECT_EQ(after.size(), before.size() + 4096);
        // The payload of the new 'free' atom must be zeros, not leftovers of the media that lay
        // there before.
        EXPECT_EQ(Bytes(after.begin() + 20 + S + 8, after.begin() + 20 + S + 4096), Bytes(4096 - 8, 0));
        ExpectChunksFound(path, 6);
    }
    {
        // A 'free' atom behind the movie atom: no extra space, the media moves by the atom only.
        const Bytes moov = MovieFor(media, 28);
        const SInt64 S = SInt64(moov.size());
        const Bytes before = Cat({Ftyp(20), Wide(), media.mdat, moov, Free(64)});
        const std::string path = Write("behind.mov", before);
        ASSERT_EQ(UQTUtils::EnforceMovieAtomInFront(TFSSpec(path.c_str()), false, 4096), 0);
        EXPECT_EQ(Layout(path), (Layouts{{"ftyp", 20}, {"moov", S}, {"wide", 8}, {"mdat", M}, {"free", 64}}));
        // The space of the old movie atom is taken up by the shifted media, so the trailing 'free'
        // atom keeps its place.
        EXPECT_EQ(Read(path).size(), before.size());
        ExpectChunksFound(path, 6);
    }
    {
        // A leading 'free' atom made room for a built type atom as well.
        const Bytes moov = MovieFor(media, 2000);
        // The 2000 bytes in front are shared out as 32 for the type atom, 512 for the movie and
        // 1456 left free. The media stays at 2000.
        const SInt64 S = SInt64(moov.size());
        const std::string path = Write("lead.mov", Cat({Free(2000), media.mdat, moov}));
        ASSERT_EQ(UQTUtils::EnforceMovieAtomInFront(TFSSpec(path.c_str()), true, 0), 0);
        EXPECT_EQ(Layout(path), (Layouts{{"ftyp", 32}, {"moov", S}, {"free", 2000 - 32 - S}, {"mdat", M}}));
        const Bytes after = Read(path);
        EXPECT_EQ(Bytes(after.begin() + 8, after.begin() + 12), U32(FourCC("qt  ")));
        ExpectChunksFound(path, 6);
    }
}

TEST_F(PlacementTest, EnforceMovesMoreThanOnePieceAndPromotesOffsets)
{
    const Media media = MakeMedia(5, 5 << 20);   // 25 MB: two copy pieces
    // The extra offsets lie just below 4 GiB, far beyond the end of this file. They are there to
    // overflow 32 bits when shifted and are not followed to any chunk.
    const Bytes moov = MovieFor(media, 28, 200, {0xFFFFFF00u, 0xFFFFFF80u});
    const SInt64 S = SInt64(moov.size());
    const std::string path = Write("big.mov", Cat({Ftyp(20), Wide(), media.mdat, moov}));
    ASSERT_EQ(UQTUtils::EnforceMovieAtomInFront(TFSSpec(path.c_str()), false, 0), 0);
    // The second track's table became 64-bit: the shift covers the grown atom.
    const SInt64 grown = S + 8;
    EXPECT_EQ(Layout(path), (Layouts{{"ftyp", 20}, {"moov", grown}, {"wide", 8}, {"mdat", SInt64(media.mdat.size())}}));
    ExpectChunksFound(path, 5);
    SInt32 length = 0;
    UInt8* block = UQTUtils::ReadMovieAtom(TFSSpec(path.c_str()), length);
    ASSERT_NE(block, nullptr);
    CMovieAtomBuffer editor(block, length, length);
    const SInt32 stbl =
        editor.FindChild(editor.FindChild(editor.FindChild(editor.GetTrack(1), FourCC("mdia"), 0), FourCC("minf"), 0),
                         FourCC("stbl"), 0);
    // The entries of the 64-bit table are 8 bytes apart, hence 16 and 24.
    const SInt32 co64 = editor.FindChild(stbl, FourCC("co64"), 0);
    ASSERT_GE(co64, 0);
    EXPECT_EQ(LoadBE64(editor.GetBlock() + co64 + 16), 0xFFFFFF00ull + UInt64(grown));
    EXPECT_EQ(LoadBE64(editor.GetBlock() + co64 + 24), 0xFFFFFF80ull + UInt64(grown));
}

// A movie already in front counts as success with status 0, and its file must not change either.
// An extra space of 5 is turned down, as no atom is shorter than its 8-byte header, while 0 asks
// for none.
TEST_F(PlacementTest, RefusalsLeaveTheFileAlone)
{
    const Media media = MakeMedia(3, 300);
    const Bytes moovFront = MovieFor(media, 20 + 400);
    struct Case {
        const char* what;
        Bytes bytes;
        SInt32 extra;
        OSStatus status;
    } cases[] = {
        {"movie already in front", Cat({Ftyp(20), moovFront, media.mdat}), 0, 0},
        {"negative extra space", Cat({Ftyp(20), Wide(), media.mdat, MovieFor(media, 28)}), -1, -50},
        {"extra space of 5", Cat({Ftyp(20), Wide(), media.mdat, MovieFor(media, 28)}), 5, -50},
        {"no movie atom", Cat({Ftyp(20), Wide(), media.mdat, Free(300)}), 0, -43},
        {"no media", Cat({Ftyp(20), Free(300), MovieFor(media, 28)}), 0, -43},
        {"movie not behind the media", Cat({Ftyp(20), media.mdat, Free(16), MovieFor(media, 20)}), 0, -43},
        {"no movie-file type", Cat({Atom(FourCC("junk"), {Bytes(8, 0)}), media.mdat, MovieFor(media, 16)}), 0, -43},
        {"shorter than 256 bytes", Cat({Ftyp(20), Free(100)}), 0, -43},
    };
    for (const Case& c : cases) {
        const std::string path = Write("refused.mov", c.bytes);
        EXPECT_EQ(UQTUtils::EnforceMovieAtomInFront(TFSSpec(path.c_str()), true, c.extra), c.status) << c.what;
        EXPECT_EQ(Read(path), c.bytes) << c.what;
    }
    // A default TFSSpec names no file, and all four calls must answer it with -43.
    EXPECT_EQ(UQTUtils::EnforceMovieAtomInFront(TFSSpec(), false, 0), -43);
    EXPECT_EQ(UQTUtils::PlaceMovieAtomInFront(TFSSpec(), false), -43);
    EXPECT_EQ(UQTUtils::RemoveDuplicateMovieAtom(TFSSpec()), -43);
    EXPECT_EQ(UQTUtils::FixupMediaDataAtom(TFSSpec()), -43);
}

// The leading 'free' atom is the reserve. The movie atom is written into it and the media is not
// moved, so the chunk offsets must hold without any change.
TEST_F(PlacementTest, PlaceIntoTheReservedArea)
{
    const Media media = MakeMedia(4, 500);
    const SInt64 M = SInt64(media.mdat.size());
    {
        const Bytes moov = MovieFor(media, 1000);
        // S is 504, so of the 1000 reserved bytes 32 go to the type atom and 464 remain free.
        const SInt64 S = SInt64(moov.size());
        const std::string path = Write("reserve.mov", Cat({Free(1000), media.mdat, moov}));
        ASSERT_EQ(UQTUtils::PlaceMovieAtomInFront(TFSSpec(path.c_str()), true), 0);
        // The old movie atom had no media behind it: the file is cut there.
        EXPECT_EQ(Layout(path), (Layouts{{"ftyp", 32}, {"moov", S}, {"free", 1000 - 32 - S}, {"mdat", M}}));
        ExpectChunksFound(path, 4);
    }
    {
        // The file's own type atom behind the reserve moves to the front; no second type atom is built.
        const Bytes moov = MovieFor(media, 1020);
        // Reserve and type atom together cover the first 1020 bytes: 20 for the type, 504 for the
        // movie, 496 free. Media follows the old movie atom, so that becomes free space of the
        // same size and the file is not cut.
        const SInt64 S = SInt64(moov.size());
        const std::string path = Write("own.mov", Cat({Free(1000), Ftyp(20), media.mdat, moov, media.mdat}));
        ASSERT_EQ(UQTUtils::PlaceMovieAtomInFront(TFSSpec(path.c_str()), true), 0);
        EXPECT_EQ(Layout(path),
                  (Layouts{{"ftyp", 20}, {"moov", S}, {"free", 1000 - S}, {"mdat", M}, {"free", S}, {"mdat", M}}));
        const Bytes after = Read(path);
        EXPECT_EQ(Bytes(after.begin(), after.begin() + 20), Ftyp(20));
        ExpectChunksFound(path, 4);
    }
    {
        // A second movie atom is turned into free space.
        const Bytes moov = MovieFor(media, 1000);
        // With the flag false no type atom is built. The last movie atom becomes free space too,
        // although nothing lies behind it.
        const SInt64 S = SInt64(moov.size());
        const std::string path = Write("two.mov", Cat({Free(1000), media.mdat, moov, media.mdat, moov}));
        ASSERT_EQ(UQTUtils::PlaceMovieAtomInFront(TFSSpec(path.c_str()), false), 0);
        EXPECT_EQ(Layout(path),
                  (Layouts{{"moov", S}, {"free", 1000 - S}, {"mdat", M}, {"free", S}, {"mdat", M}, {"free", S}}));
    }
    const Bytes moov300 = Atom(FourCC("moov"), {Bytes(292, 0)});
    struct Case {
        const char* what;
        Bytes bytes;
        OSStatus status;
    } cases[] = {
        {"reserve of 99", Cat({Free(99), media.mdat, moov300}), -43},
        {"reserve of 100 for 300 bytes", Cat({Free(100), media.mdat, moov300}), 0},
        {"movie first", Cat({moov300, media.mdat}), 0},
        {"type then movie", Cat({Ftyp(24), moov300, media.mdat}), 0},
        {"type then media", Cat({Ftyp(24), media.mdat, moov300}), -43},
        {"media first", Cat({media.mdat, moov300}), -43},
        {"only the reserve", Cat({Free(400)}), 0},
    };
    // Status 0 does not prove that a movie was moved: a 100-byte reserve too small for the
    // 300-byte atom also gives 0, while one of 99 bytes gives -43. The file stays as it was in
    // each case.
    for (const Case& c : cases) {
        const std::string path = Write("refused.mov", c.bytes);
        EXPECT_EQ(UQTUtils::PlaceMovieAtomInFront(TFSSpec(path.c_str()), true), c.status) << c.what;
        EXPECT_EQ(Read(path), c.bytes) << c.what;
    }
}

// The first movie atom is the one kept. A later one with media behind it becomes free space of its
// own size, so that the media keeps its position; with nothing but free atoms behind it, the file
// is cut where it starts.
TEST_F(PlacementTest, DuplicateMovieAtoms)
{
    const Media media = MakeMedia(2, 300);
    // Different paddings make the atoms 496 and 556 bytes long, so the layout shows which of them
    // was kept.
    const Bytes a = MovieFor(media, 0), b = MovieFor(media, 0, 260);
    const SInt64 M = SInt64(media.mdat.size()), A = SInt64(a.size()), B = SInt64(b.size());
    struct Case {
        const char* what;
        Bytes bytes;
        OSStatus status;
        Layouts after;
    } cases[] = {
        {"cut at the second",
         Cat({Ftyp(20), a, media.mdat, b, Free(16), Free(40)}),
         0,
         {{"ftyp", 20}, {"moov", A}, {"mdat", M}}},
        {"media behind", Cat({a, b, media.mdat}), 0, {{"moov", A}, {"free", B}, {"mdat", M}}},
        {"three",
         Cat({a, media.mdat, b, media.mdat, a}),
         0,
         {{"moov", A}, {"mdat", M}, {"free", B}, {"mdat", M}, {"free", A}}},
        {"one only", Cat({Ftyp(20), media.mdat, a}), 0, {{"ftyp", 20}, {"mdat", M}, {"moov", A}}},
    };
    for (const Case& c : cases) {
        const std::string path = Write("dup.mov", c.bytes);
        EXPECT_EQ(UQTUtils::RemoveDuplicateMovieAtom(TFSSpec(path.c_str())), c.status) << c.what;
        EXPECT_EQ(Layout(path), c.after) << c.what;
    }
    const Bytes junk = Cat({Atom(FourCC("junk"), {Bytes(8, 0)}), a, b});
    const std::string path = Write("junk.mov", junk);
    EXPECT_EQ(UQTUtils::RemoveDuplicateMovieAtom(TFSSpec(path.c_str())), -43);
    EXPECT_EQ(Read(path), junk);
}

// Large sparse files: headers written at their places, the rest holes.
class SparseFile {
public:
    SparseFile(const std::string& path, SInt64 size) : mPath(path)
    {
        mFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(mFd, 0);
        // Extending the file this way leaves a hole that reads as zeros, so 5 GiB take up next to
        // no disk space.
        EXPECT_EQ(::ftruncate(mFd, size), 0);
    }
    ~SparseFile() { ::close(mFd); }
    void Put(SInt64 at, const Bytes& bytes)
    {
        // pwrite takes its own position, so headers can be put in any order.
        EXPECT_EQ(::pwrite(mFd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
    }
    Bytes Get(SInt64 at, size_t n)
    {
        Bytes b(n);
        EXPECT_EQ(::pread(mFd, b.data(), n, at), ssize_t(n));
        return b;
    }

private:
    std::string mPath;
    int mFd;
};

// A 32-bit size field keeps just the low part of a media size of 4 GiB or more. The cases set such
// a field against ones that must be left alone: a right 32-bit size, 0 for an atom that runs to
// the end of the file, and 1 for a 64-bit size behind the type.
TEST_F(PlacementTest, WrappedMediaSizeRepaired)
{
    const SInt64 gib = 1LL << 30;
    const Media media = MakeMedia(1, 16);
    struct Case {
        const char* what;
        SInt64 size;
        UInt32 field;   // 0 means "true size - 2^32"
        bool repaired;
    } cases[] = {
        {"5 GiB wrapped", 5 * gib, 0, true},
        {"3 GiB right", 3 * gib, 0xFFFFFFFFu, false},
        {"size field 0", 5 * gib, 0, false},
        {"size field 1", 5 * gib, 1, false},
    };
    for (const Case& c : cases) {
        const std::string path = mFolder + "/big.mov";
        const Bytes moov = MovieFor(media, 36);
        const SInt64 moovAt = c.size - SInt64(moov.size());
        // The media atom starts at 28, behind the 20-byte type atom and 'wide', and runs up to the
        // movie atom.
        const SInt64 trueSize = moovAt - 28;
        UInt32 field = c.field;
        // For 5 GiB the true size is 5368708600 and the field gets 1073741304. The 3 GiB case has
        // 3221224952, which still fits into 32 unsigned bits.
        if (c.repaired)
            field = UInt32(trueSize - (1LL << 32));
        else if (c.field == 0xFFFFFFFFu)
            field = UInt32(trueSize);
        const bool zeroField = std::string(c.what) == "size field 0";
        if (zeroField)
            field = 0;
        Bytes head;
        {
            // The inner scope closes the descriptor before the repair opens the file.
            SparseFile f(path, c.size);
            f.Put(0, Ftyp(20));
            f.Put(20, Wide());
            f.Put(28, Cat({U32(field), U32(FourCC("mdat"))}));
            if (field == 1)
                f.Put(36, U64(UInt64(trueSize)));
            // With a size field of 0 the media takes in the rest of the file, so no movie atom is
            // written.
            if (!zeroField)
                f.Put(moovAt, moov);
            head = f.Get(0, 64);
        }
        ASSERT_EQ(UQTUtils::FixupMediaDataAtom(TFSSpec(path.c_str())), 0) << c.what;
        std::ifstream in(path, std::ios::binary);
        Bytes now(64);
        in.read(reinterpret_cast<char*>(now.data()), 64);
        if (c.repaired) {
            // The repaired atom needs a 16-byte header and gets it by taking over the 8 bytes of
            // 'wide'. It therefore starts at 20 instead of 28 and its size is 8 larger, while the
            // payload stays at 36 and the chunk offsets stay right.
            EXPECT_EQ(Bytes(now.begin() + 20, now.begin() + 36),
                      Cat({U32(1), U32(FourCC("mdat")), U64(UInt64(trueSize + 8))}));
            EXPECT_EQ(Bytes(now.begin(), now.begin() + 20), Bytes(head.begin(), head.begin() + 20));
            SInt32 length = 0;
            // ReadMovieAtom hands over a block to be released with free; the smart pointer does
            // that even when the ASSERT below leaves the test.
            std::unique_ptr<UInt8, decltype(&std::free)> block(UQTUtils::ReadMovieAtom(TFSSpec(path.c_str()), length),
                                                               &std::free);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(Bytes(block.get(), block.get() + length), moov);
        } else {
            // The first 64 bytes hold the type atom, 'wide' and the media header, so reading
            // gigabytes is not needed to see a changed size.
            EXPECT_EQ(now, head) << c.what;
        }
        std::remove(path.c_str());
    }
    // A small file with a right size field must come through unchanged, and here it is compared in
    // full.
    const Bytes small = Cat({Ftyp(20), Wide(), Atom(FourCC("mdat"), {Bytes(300, 0)})});
    const std::string path = Write("small.mov", small);
    EXPECT_EQ(UQTUtils::FixupMediaDataAtom(TFSSpec(path.c_str())), 0);
    EXPECT_EQ(Read(path), small);
}

}   // namespace
