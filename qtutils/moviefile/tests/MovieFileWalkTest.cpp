/*
 * Tests finding, reading and rewriting the movie atom of a QuickTime file: the walk over top-level
 * atoms, the copy into memory, the duration lookup, the region an edited atom may take, and the
 * write-back. Files are put together from small atom helpers in a folder that the fixture creates
 * and removes. The write path has a fixed order: open the file for writing, let
 * FindMovieAtomRegion fill a region, then pass file, region and new atom to WriteBackMovieAtom.
 * The bytes on disk are then compared with a layout built by hand.
 */
#include "qtutils/moviefile/MovieFileWalk.h"
#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/UQTUtilsMovieFile.h"
#include "qtutils/moviefile/tests/FileSizeLimit.h"
#include "qtutils/moviefile/tests/MovieAtomBytes.h"

#include "foundation/CBigFile.h"
#include "foundation/LException.h"

#include <CarbonCore/Files.h>
#include <CarbonCore/MacMemory.h>
#include <CarbonCore/Resources.h>
#include <QuickTime/Movies.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

using namespace moviefile_test;

namespace {

// Builds a 108-byte header with time scale and duration at payload bytes 12 and 16, where version
// 0 has them. Another version alters just the first byte, not the layout.
Bytes Mvhd(UInt32 scale, UInt32 duration, UInt8 version = 0)
{
    Bytes payload(100, 0);
    payload[0] = version;
    const Bytes s = U32(scale), d = U32(duration);
    std::copy(s.begin(), s.end(), payload.begin() + 12);
    std::copy(d.begin(), d.end(), payload.begin() + 16);
    return Atom(FourCC("mvhd"), {payload});
}

// A movie atom of at least 256 bytes; marker tells edits apart.
Bytes Moov(UInt32 marker, size_t padding = 200)
{
    // The size is 8 + 108 for 'mvhd' + 20 for 'udta' + 8 + padding: 344 bytes by default, 384 with
    // a padding of 240, 294 with 150. Padding below 112 would fall short of 256 bytes.
    return Atom(FourCC("moov"), {Mvhd(600, 600), Atom(FourCC("udta"), {Atom(FourCC("mark"), {U32(marker)})}),
                                 Atom(FourCC("free"), {Bytes(padding, 0)})});
}

// n counts the payload, so the atom takes n + 8 bytes; Free takes the length of the whole atom
// instead.
Bytes Mdat(size_t n) { return Atom(FourCC("mdat"), {Bytes(n, 0x5A)}); }
// The atom with a size field of 0: it runs to the end of the file.
Bytes OpenEnded(Bytes atom)
{
    std::fill(atom.begin(), atom.begin() + 4, 0);
    return atom;
}
// n includes the 8-byte header and must not be below 8, or n - 8 wraps round to a huge size.
Bytes Free(size_t n) { return Atom(FourCC("free"), {Bytes(n - 8, 0)}); }

class MovieFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X characters, so the pattern has to be a
        // writable array.
        char pattern[] = "/tmp/moviefile-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mFolder = pattern;
        EnterMovies();
    }
    void TearDown() override { std::system(("rm -rf '" + mFolder + "'").c_str()); }

    // Replaces an earlier file of the same name, so a table can reuse one name for its cases. The
    // temporary stream closes at the end of its statement, which puts the bytes in the file before
    // the path is returned.
    std::string Write(const std::string& name, const Bytes& bytes)
    {
        const std::string path = mFolder + "/" + name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), SInt64(bytes.size()));
        return path;
    }
    static Bytes Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Every top-level atom as (type, offset, size, header length) and where the walk ended.
    static std::vector<UQTUtils::TopLevelAtom> Walk(const std::string& path, SInt64* end = nullptr)
    {
        CBigFile file(TFSSpec(path.c_str()), true);
        file.Open(fsRdPerm);
        std::vector<UQTUtils::TopLevelAtom> atoms;
        // Returning true from the callback asks for the next atom. The result is the offset where
        // the walk stopped: the end of the file, or the start of the first header that can't be
        // used.
        const SInt64 stop = UQTUtils::WalkTopLevelAtoms(file, 0, file.GetSize(), [&](const UQTUtils::TopLevelAtom& a) {
            atoms.push_back(a);
            return true;
        });
        if (end != nullptr)
            *end = stop;
        return atoms;
    }

    std::string mFolder;
};

TEST_F(MovieFileTest, WalkReadsEveryHeaderForm)
{
    // Three forms of size follow each other: 12 in the plain 32-bit field, 1 with the real size of
    // 56 in the 64 bits behind the type, and 0 for an atom that runs to the end, here 106 - 68 =
    // 38. sizeField keeps the stored value next to the size worked out from it.
    const Bytes wide = Cat({U32(1), U32(FourCC("mdat")), U64(16 + 40), Bytes(40, 1)});
    const std::string path = Write("forms.mov", Cat({Atom(FourCC("ftyp"), {U32(FourCC("qt  "))}), wide,
                                                     Cat({U32(0), U32(FourCC("free")), Bytes(30, 0)})}));
    SInt64 end = 0;
    const auto atoms = Walk(path, &end);
    ASSERT_EQ(atoms.size(), 3u);
    EXPECT_EQ(atoms[0].type, FourCC("ftyp"));
    EXPECT_EQ(atoms[0].size, 12);
    EXPECT_EQ(atoms[1].sizeField, 1u);
    EXPECT_EQ(atoms[1].offset, 12);
    EXPECT_EQ(atoms[1].size, 56);
    EXPECT_EQ(atoms[1].headerLength, 16);
    EXPECT_EQ(atoms[2].sizeField, 0u);
    EXPECT_EQ(atoms[2].size, 38);
    EXPECT_EQ(end, 12 + 56 + 38);

    // A bad header ends the walk at its own first byte. Behind the 16-byte 'free' that is 16; the
    // lone 64-bit atom gives 0, as its size of 12 doesn't even cover its 16-byte header.
    struct Case {
        const char* what;
        Bytes bytes;
        size_t atoms;
        SInt64 end;
    } cases[] = {
        {"size below the header", Cat({Free(16), U32(7), U32(FourCC("mdat")), Bytes(8, 0)}), 1, 16},
        {"past the end", Cat({Free(16), U32(100), U32(FourCC("mdat")), Bytes(8, 0)}), 1, 16},
        {"64-bit size below 16", Cat({U32(1), U32(FourCC("mdat")), U64(12), Bytes(8, 0)}), 0, 0},
        {"stray bytes", Cat({Free(16), Bytes(5, 0)}), 1, 16},
    };
    for (const Case& c : cases) {
        SInt64 stop = -1;
        EXPECT_EQ(Walk(Write("case", c.bytes), &stop).size(), c.atoms) << c.what;
        EXPECT_EQ(stop, c.end) << c.what;
    }

    CBigFile file(TFSSpec(path.c_str()), true);
    file.Open(fsRdPerm);
    // start is both input and output: a hit moves it to the atom found, a miss leaves it alone.
    // The next argument is a length counted from start, so 12 and 56 stop at 68, just where 'free'
    // begins, and 7 can't hold a header. A length beyond the end of the file is accepted.
    SInt64 start = 0;
    EXPECT_EQ(UQTUtils::FindTopLevelAtom(file, start, 1000, FourCC("free")), 68);
    EXPECT_EQ(start, 68);
    start = 12;
    EXPECT_EQ(UQTUtils::FindTopLevelAtom(file, start, 56, FourCC("free")), -1);   // outside the range
    EXPECT_EQ(start, 12);
    EXPECT_EQ(UQTUtils::FindTopLevelAtom(file, start, 7, FourCC("mdat")), -1);
}

TEST_F(MovieFileTest, ReadMovieAtomFromTheDataFork)
{
    const Bytes moov = Moov(1);
    const Bytes movie = Cat({Atom(FourCC("ftyp"), {U32(FourCC("qt  "))}), Mdat(2000), moov});
    SInt32 length = 0;
    // The block belongs to the caller and is released with std::free, hence the deleter.
    std::unique_ptr<UInt8, decltype(&std::free)> block(
        UQTUtils::ReadMovieAtom(TFSSpec(Write("a.mov", movie).c_str()), length), &std::free);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Bytes(block.get(), block.get() + length), moov);
    // 4096 zero bytes follow the atom.
    EXPECT_EQ(Bytes(block.get() + length, block.get() + length + 4096), Bytes(4096, 0));

    // 2047 bytes is one less than the file in the resource fork test, which is long enough. In the
    // second case the first atom's type decides: a 'moov' further on doesn't make it a movie file.
    struct Case {
        const char* what;
        Bytes bytes;
    } nulls[] = {
        {"2047 bytes", Cat({moov, Free(2047 - moov.size())})},
        {"no movie-file type and no resource fork", Cat({Atom(FourCC("junk"), {Bytes(2100, 0)}), moov})},
        {"no movie atom", Cat({Free(16), Mdat(2100)})},
    };
    for (const Case& c : nulls) {
        length = -7;
        EXPECT_EQ(UQTUtils::ReadMovieAtom(TFSSpec(Write("null", c.bytes).c_str()), length), nullptr) << c.what;
    }
    EXPECT_EQ(UQTUtils::ReadMovieAtom(TFSSpec((mFolder + "/absent").c_str()), length), nullptr);

    // A long atom is read with its stored size field as the length; the editor refuses it.
    for (UInt32 field : {1u, 0u}) {
        const Bytes longMoov =
            field == 1
                ? Cat({U32(1), U32(FourCC("moov")), U64(16 + moov.size() - 8), Bytes(moov.begin() + 8, moov.end())})
                : Cat({U32(0), U32(FourCC("moov")), Bytes(moov.begin() + 8, moov.end())});
        const Bytes file = Cat({Free(16), Mdat(2100), longMoov});
        // Held as a raw pointer because the editor takes the block over and Release hands it back.
        // If the constructor throws, the block still belongs to the test, so the std::free below
        // serves both outcomes.
        UInt8* raw = UQTUtils::ReadMovieAtom(TFSSpec(Write("long", file).c_str()), length);
        ASSERT_NE(raw, nullptr) << field;
        EXPECT_EQ(length, SInt32(field));
        int code = 0;
        try {
            CMovieAtomBuffer editor(raw, length, length);
            raw = editor.Release();
        } catch (const LException& e) {
            code = e.GetCode();
        }
        EXPECT_EQ(code, -50) << field;
        std::free(raw);
    }
}

TEST_F(MovieFileTest, ReadMovieAtomFromTheResourceFork)
{
    Bytes moov = Atom(FourCC("moov"), {Mvhd(600, 60)});   // 116 bytes: more than 100
    // The data fork is nothing but spaces, so it doesn't start with a movie-file type and the atom
    // has to come from the resource fork.
    const std::string path = Write("classic", Bytes(2048, 0x20));
    FSRef folder;
    ASSERT_EQ(FSPathMakeRef(reinterpret_cast<const UInt8*>(mFolder.c_str()), &folder, nullptr), noErr);
    const std::u16string name = u"classic";
    FSRef ref;
    FSCreateResFile(&folder, name.size(), reinterpret_cast<const UniChar*>(name.data()), kFSCatInfoNone, nullptr, &ref,
                    nullptr);
    ASSERT_EQ(ResError(), noErr);
    const ResFileRefNum file = FSOpenResFile(&ref, fsRdWrPerm);
    ASSERT_GT(file, 0);
    // A 28-byte 'moov' resource goes in as well, and the read below has to return the 116-byte
    // one. AddResource hands each handle to the resource file, so the test doesn't dispose of it.
    for (const Bytes& r : {moov, Atom(FourCC("moov"), {Bytes(20, 0)})}) {
        Handle h = NewHandle(Size(r.size()));
        std::memcpy(*h, r.data(), r.size());
        AddResource(h, FourCC("moov"), SInt16(128 + (&r != &moov)), nullptr);
        ASSERT_EQ(ResError(), noErr);
    }
    UpdateResFile(file);
    CloseResFile(file);
    SInt32 length = 0;
    std::unique_ptr<UInt8, decltype(&std::free)> block(UQTUtils::ReadMovieAtom(TFSSpec(path.c_str()), length),
                                                       &std::free);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Bytes(block.get(), block.get() + length), moov);
}

TEST_F(MovieFileTest, ReadMovieAtomInflatesCompressedAtoms)
{
    const Bytes moov = Moov(7, 3000);
    // compressBound gives the largest length the result can have. compress then sets packedLength
    // to the length really used, and the buffer is cut to it.
    Bytes packed(compressBound(uLong(moov.size())));
    uLongf packedLength = uLongf(packed.size());
    ASSERT_EQ(compress(packed.data(), &packedLength, moov.data(), uLong(moov.size())), Z_OK);
    packed.resize(packedLength);
    // A compressed movie is a 'moov' around a 'cmov', with the method in 'dcom' and, in 'cmvd',
    // the inflated size ahead of the packed bytes.
    auto cmov = [&](OSType type) {
        return Atom(FourCC("moov"), {Atom(FourCC("cmov"), {Atom(FourCC("dcom"), {U32(type)}),
                                                           Atom(FourCC("cmvd"), {U32(UInt32(moov.size())), packed})})});
    };
    // An unknown method isn't an error: the atom comes back as stored. The 2100 bytes of media
    // keep the file long enough to be read, however small the packed atom gets.
    struct Case {
        const char* what;
        OSType type;
        bool inflates;
    } cases[] = {{"zlib", FourCC("zlib"), true}, {"unknown", FourCC("zzzz"), false}};
    for (const Case& c : cases) {
        const Bytes atom = cmov(c.type);
        SInt32 length = 0;
        std::unique_ptr<UInt8, decltype(&std::free)> block(
            UQTUtils::ReadMovieAtom(TFSSpec(Write("packed.mov", Cat({Free(16), Mdat(2100), atom})).c_str()), length),
            &std::free);
        ASSERT_NE(block, nullptr) << c.what;
        EXPECT_EQ(Bytes(block.get(), block.get() + length), c.inflates ? moov : atom) << c.what;
    }
}

TEST_F(MovieFileTest, DurationFromTheMovieHeader)
{
    // Sizes the media so that the file has exactly total bytes, taking off 12 for 'ftyp', the
    // movie atom and the 8-byte 'mdat' header. total must not be less than their sum, or the
    // subtraction wraps.
    auto movie = [](const Bytes& mvhd, size_t total) {
        const Bytes moov = Atom(FourCC("moov"), {mvhd, Atom(FourCC("free"), {Bytes(200, 0)})});
        return Cat({Atom(FourCC("ftyp"), {U32(FourCC("qt  "))}), moov, Mdat(total - 12 - moov.size() - 8)});
    };
    // Ticks are 1/90000 of a second: 600 units at scale 600 give 90000, and 1 unit at scale 7
    // gives 12857.14, so 12857. The largest duration at scale 1 gives 4294967295 * 90000, far more
    // than 32 bits hold. Headers and files that can't be used give 0 rather than an error.
    struct Case {
        const char* what;
        Bytes bytes;
        SInt64 ticks;
    } cases[] = {
        {"600 in 600", movie(Mvhd(600, 600), 5000), 90000},
        {"rounded", movie(Mvhd(7, 1), 5000), 12857},
        {"32-bit fields unsigned", movie(Mvhd(1, 0xFFFFFFFFu), 5000), 386547056550000LL},
        {"4095 bytes", movie(Mvhd(600, 600), 4095), 0},
        {"version 1", movie(Mvhd(600, 600, 1), 5000), 0},
        {"time scale 0", movie(Mvhd(0, 600), 5000), 0},
        {"no 'mvhd' first", movie(Atom(FourCC("mvhX"), {Bytes(100, 0)}), 5000), 0},
        {"short 'mvhd'", movie(Atom(FourCC("mvhd"), {Bytes(80, 0)}), 5000), 0},
        {"no movie-file type", Cat({Atom(FourCC("junk"), {}), movie(Mvhd(600, 600), 5000)}), 0},
        // 'moov' behind an atom that ends within 124 bytes of the file's end is not reached.
        {"too near the end", Cat({Mdat(5000), Atom(FourCC("moov"), {Mvhd(600, 600)})}), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UQTUtils::GetMovieFileDuration(TFSSpec(Write("d.mov", c.bytes).c_str())), c.ticks) << c.what;
    EXPECT_EQ(UQTUtils::GetMovieFileDuration(TFSSpec((mFolder + "/absent").c_str())), 0);
    EXPECT_EQ(UQTUtils::GetMovieFileDuration(TFSSpec()), 0);
}

TEST_F(MovieFileTest, RegionOfTheMovieAtom)
{
    const Bytes a = Moov(1), b = Moov(2);
    const SInt64 m = SInt64(a.size());
    // m is 344 and Mdat(10) takes 18, so an atom behind both starts at m + 18. One 'free' directly
    // behind the movie atom joins its region, but a second one doesn't. With two movie atoms the
    // later one is the movie, yet its region may be the place of the first: in "stays at A" the
    // movie is at m + 18 and the region is 0 to m.
    struct Case {
        const char* what;
        Bytes bytes;
        bool found;
        SInt64 moov, regionStart, regionSize;
        bool last;
    } cases[] = {
        {"moov last", Cat({Free(16), Mdat(100), a}), true, 124, 124, m, true},
        {"free behind joins", Cat({Free(16), a, Free(32), Free(16), Mdat(10)}), true, 16, 16, m + 32, false},
        {"free in front of a later moov", Cat({a, Mdat(10), Free(64), b}), true, m + 18 + 64, m + 18, 64 + m, true},
        {"A, mdat, B, free stays at A", Cat({a, Mdat(10), b, Free(40)}), true, m + 18, 0, m, false},
        {"1 stray byte", Cat({a, Mdat(10), Bytes(1, 0)}), false, 0, 0, 0, false},
        {"7 stray bytes", Cat({a, Mdat(10), Bytes(7, 0)}), false, 0, 0, 0, false},
        {"moov too small", Cat({Free(16), Atom(FourCC("moov"), {Bytes(100, 0)})}), false, 0, 0, 0, false},
        {"no moov", Cat({Free(16), Mdat(100)}), false, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        CBigFile file(TFSSpec(Write("r.mov", c.bytes).c_str()), true);
        file.Open(fsRdPerm);
        UQTUtils::MovieAtomRegion region;
        ASSERT_EQ(UQTUtils::FindMovieAtomRegion(file, &region), c.found) << c.what;
        if (!c.found)
            continue;
        EXPECT_EQ(region.moovOffset, c.moov) << c.what;
        EXPECT_EQ(region.regionOffset, c.regionStart) << c.what;
        EXPECT_EQ(region.regionSize, c.regionSize) << c.what;
        EXPECT_EQ(region.moovIsLast, c.last) << c.what;
    }
}

TEST_F(MovieFileTest, WriteBackByTheRegionRule)
{
    // Sizes decide the cases: a has 344 bytes, edit 384 and smaller 294. A region of 344 + 100
    // leaves 60 bytes behind edit, which become a 'free' atom. A region of 344 + 44 leaves 4, too
    // few for a header, so the whole region turns 'free' and edit goes to the end of the file.
    const Bytes a = Moov(1), b = Moov(2);
    const Bytes edit = Moov(9, 240);   // 40 bytes longer than a
    const Bytes smaller = Moov(9, 150);
    const Bytes x = Moov(3);
    // A movie atom left behind: its header typed 'free', its bytes kept.
    auto stale = [](const Bytes& moov) { return Atom(FourCC("free"), {Bytes(moov.begin() + 8, moov.end())}); };
    // A movie atom that is last is written over at its own offset, and the file ends with the new
    // one. Otherwise the new atom goes to the start of the region if it fits, else to the end of
    // the file. Other movie atoms are retyped 'free', which leaves a single 'moov'. An open-ended
    // 'mdat' has to get its real size, or it would swallow the appended atom.
    struct Case {
        const char* what;
        Bytes before;
        Bytes atom;
        Bytes after;
    } cases[] = {
        {"last atom grows", Cat({Free(16), Mdat(2100), a}), edit, Cat({Free(16), Mdat(2100), edit})},
        {"last atom shrinks", Cat({Free(16), Mdat(2100), a}), smaller, Cat({Free(16), Mdat(2100), smaller})},
        {"region exactly", Cat({Free(16), a, Mdat(2100)}), Moov(9), Cat({Free(16), Moov(9), Mdat(2100)})},
        {"region with free left", Cat({Free(16), a, Free(100), Mdat(2100)}), edit,
         Cat({Free(16), edit, Free(60), Mdat(2100)})},
        {"region too small", Cat({Free(16), a, Free(44), Mdat(2100)}), edit,
         Cat({Free(16), Free(a.size() + 44), Mdat(2100), edit})},
        {"A, mdat, B, free: into A", Cat({a, Mdat(2100), b, Free(8)}), smaller,
         Cat({smaller, Free(a.size() - smaller.size()), Mdat(2100), stale(b), Free(8)})},
        {"A, mdat, B, free: appended", Cat({a, Mdat(2100), b, Free(8)}), edit,
         Cat({Free(a.size()), Mdat(2100), stale(b), Free(8), edit})},
        {"A, mdat, B last: into B", Cat({a, Mdat(2100), b}), edit, Cat({stale(a), Mdat(2100), edit})},
        {"A, mdat, free, B last: into B", Cat({a, Mdat(2100), Free(64), b}), smaller,
         Cat({stale(a), Mdat(2100), Free(64), smaller})},
        {"media to the end, appended", Cat({Free(16), a, OpenEnded(Mdat(2100))}), edit,
         Cat({Free(16), Free(a.size()), Mdat(2100), edit})},
        {"X, mdat, free, A, mdat, B, free: into free and A", Cat({x, Mdat(100), Free(64), a, Mdat(2100), b, Free(8)}),
         Moov(9), Cat({stale(x), Mdat(100), Moov(9), Free(64), Mdat(2100), stale(b), Free(8)})},
    };
    for (const Case& c : cases) {
        const std::string path = Write("w.mov", c.before);
        CBigFile file(TFSSpec(path.c_str()), true);
        file.Open(fsRdWrPerm);
        UQTUtils::MovieAtomRegion region;
        ASSERT_TRUE(UQTUtils::FindMovieAtomRegion(file, &region)) << c.what;
        ASSERT_EQ(UQTUtils::WriteBackMovieAtom(file, region, c.atom.data(), SInt32(c.atom.size())), 0) << c.what;
        // A successful write-back closes the file itself, so the checks below open it again.
        EXPECT_FALSE(file.IsOpen()) << c.what;
        EXPECT_EQ(Read(path), c.after) << c.what;
        // Our own walk, and any reader taking the first movie atom, finds the edit.
        SInt32 length = 0;
        std::unique_ptr<UInt8, decltype(&std::free)> block(UQTUtils::ReadMovieAtom(TFSSpec(path.c_str()), length),
                                                           &std::free);
        ASSERT_NE(block, nullptr) << c.what;
        EXPECT_EQ(Bytes(block.get(), block.get() + length), c.atom) << c.what;
        CBigFile again(TFSSpec(path.c_str()), true);
        again.Open(fsRdPerm);
        ASSERT_TRUE(UQTUtils::FindMovieAtomRegion(again, &region)) << c.what;
        Bytes chosen(size_t(region.moovSize));
        again.ReadAt(chosen.data(), SInt32(chosen.size()), region.moovOffset);
        EXPECT_EQ(chosen, c.atom) << c.what;
    }
}

// A media atom running to the end past 4 GiB cannot be given its size: nothing is written.
TEST_F(MovieFileTest, AppendBehindAnUnsizableAtomIsRefused)
{
    // 'mdat' starts at 360 with a size field of 0. Its real size would be 4294967296 + 4096 - 360
    // = 4294971032, above the 4294967295 that 32 bits can hold.
    const Bytes head = Cat({Free(16), Moov(1), Cat({U32(0), U32(FourCC("mdat"))})});
    const std::string path = mFolder + "/open.mov";
    const SInt64 length = (1LL << 32) + 4096;
    {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(head.data()), SInt64(head.size()));
        // Lengthens the file without the test having to write 4 GiB of media. The stream above has
        // already closed, so the head is in the file by now.
        ASSERT_EQ(::truncate(path.c_str(), length), 0);
    }
    CBigFile file(TFSSpec(path.c_str()), true);
    file.Open(fsRdWrPerm);
    UQTUtils::MovieAtomRegion region;
    ASSERT_TRUE(UQTUtils::FindMovieAtomRegion(file, &region));
    EXPECT_EQ(region.openEndOffset, SInt64(head.size()) - 8);
    // At 4144 bytes the edit can't take the 344 bytes of the old atom, which leaves appending as
    // the one way to store it.
    const Bytes edit = Moov(9, 4000);
    EXPECT_EQ(UQTUtils::WriteBackMovieAtom(file, region, edit.data(), SInt32(edit.size())), -43);
    file.Close();
    std::ifstream in(path, std::ios::binary);
    Bytes now(head.size());
    in.read(reinterpret_cast<char*>(now.data()), SInt64(now.size()));
    // An unchanged head means that neither the old 'moov' nor the size field of 'mdat' was
    // altered; the length below shows that nothing was appended.
    EXPECT_EQ(now, head);
    EXPECT_EQ(SInt64(std::ifstream(path, std::ios::binary | std::ios::ate).tellg()), length);
}

TEST_F(MovieFileTest, FailedAppendLeavesTheOldMovie)
{
    const Bytes a = Moov(1);
    const Bytes before = Cat({Free(16), a, Mdat(5000)});
    // 4144 bytes are too many for the old atom's place, and the 100 bytes allowed at the end can't
    // take them either.
    const Bytes edit = Moov(9, 4000);
    const std::string path = Write("full.mov", before);
    CBigFile file(TFSSpec(path.c_str()), true);
    file.Open(fsRdWrPerm);
    UQTUtils::MovieAtomRegion region;
    ASSERT_TRUE(UQTUtils::FindMovieAtomRegion(file, &region));

    // A full disk: the file may not grow past its length plus a little.
    EXPECT_NE(
        CodeUnderFileSizeLimit(before.size() + 100,
                               [&] { UQTUtils::WriteBackMovieAtom(file, region, edit.data(), SInt32(edit.size())); }),
        0);
    file.Close();
    // Equal bytes mean that nothing of a partial append remains and that the old atom still has
    // its type 'moov'. It may therefore be retired only once the append has succeeded.
    EXPECT_EQ(Read(path), before);
}

TEST_F(MovieFileTest, MovieFileTypesAndMPEGFinderTypes)
{
    for (OSType t : {FourCC("ftyp"), FourCC("moov"), FourCC("mdat"), FourCC("wide"), FourCC("free"), FourCC("skip")})
        EXPECT_TRUE(UQTUtils::IsMovieFileType(t)) << t;
    for (OSType t : {FourCC("pnot"), FourCC("junk"), FourCC("MOOV"), OSType(0)})
        EXPECT_FALSE(UQTUtils::IsMovieFileType(t)) << t;

    // Case counts, as 'MPG2' passes and 'mpg2' doesn't, and the trailing space belongs to 'Mp3 '
    // and 'DAT '.
    struct Case {
        OSType type;
        bool mpeg;
    } cases[] = {{FourCC("MPG2"), true},  {FourCC("MooV"), true},  {FourCC("Mp3 "), true},
                 {FourCC("DAT "), true},  {FourCC("MPGa"), true},  {FourCC("mpg2"), false},
                 {FourCC("MPG4"), false}, {FourCC("TEXT"), false}, {0, false}};
    // With 16 zero bytes as contents and no extension in the name, the Finder type is what tells
    // the cases apart. The same file is retyped for each.
    const std::string path = Write("typed", Bytes(16, 0));
    for (const Case& c : cases) {
        FSRef ref;
        ASSERT_TRUE(TFSSpec(path.c_str()).GetFSRef(&ref));
        FSCatalogInfo info;
        std::memset(&info, 0, sizeof info);
        // finderInfo is a plain byte array, so a FileInfo is filled in separately and copied over.
        // kFSCatInfoFinderInfo then limits the write to that field.
        FileInfo fi{c.type, FourCC("KNPT"), 0, {0, 0}, 0};
        std::memcpy(info.finderInfo, &fi, sizeof fi);
        ASSERT_EQ(FSSetCatalogInfo(&ref, kFSCatInfoFinderInfo, &info), noErr);
        EXPECT_EQ(UQTUtils::IsMPEGFileType(TFSSpec(path.c_str())), c.mpeg) << c.type;
    }
}

}   // namespace
