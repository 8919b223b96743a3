/*
 * Checks how 'meta' atoms are read from movie files, added to them and refused, and which files
 * the conversion to M4A turns down. Movies are put together in memory as byte vectors, written
 * into a temporary folder, handed to UQTUtils by path and read back for comparison. The tests loop
 * over tables of cases whose label or path is printed on failure. File bytes count as much as the
 * returned status: a call that reads or refuses must leave them as they were.
 */
#include "qtutils/moviefile/MetaDataCopy.h"
#include "qtutils/moviefile/MovieFileWalk.h"
#include "qtutils/moviefile/tests/MovieBuilders.h"

#include "foundation/CBigFile.h"

#include <CarbonCore/Files.h>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace moviefile_test;

namespace {

// A 'meta' atom of exactly size bytes: version 0 and a 'free' filler carrying a marker.
Bytes MetaOf(size_t size, UInt8 marker = 0x4D)
{
    // The 20 bytes taken off are the 'meta' header (8), the version word (4) and the 'free' header
    // (8), so MetaOf(100) carries 80 marker bytes. A size below 20 would wrap around in size_t.
    return Atom(FourCC("meta"), {U32(0), Atom(FourCC("free"), {Bytes(size - 20, marker)})});
}

// The walk returns the position it reached. That equals the file size when the atom sizes add up
// to the end of the file, so a size field left stale by an edit shows up here.
bool Tiles(const std::string& path)
{
    CBigFile file(TFSSpec(path.c_str()), true);
    file.Open(fsRdPerm);
    const SInt64 end =
        UQTUtils::WalkTopLevelAtoms(file, 0, file.GetSize(), [](const UQTUtils::TopLevelAtom&) { return true; });
    return end == file.GetSize();
}

// Udta({}) gives a bare 8-byte atom, which is a different case from a movie with no 'udta' at all.
Bytes Udta(std::initializer_list<Bytes> children) { return Atom(FourCC("udta"), {Cat(children)}); }

// A 'meta' atom below 64 bytes is passed over and the search goes on into the next 'udta': the
// 63-byte atom is skipped and the 64-byte one returned. Their markers, 1 and 2, show which of them
// was found.
TEST(GetMetaData, FirstUsableAtomWithZeroesBehind)
{
    TempFolder folder;
    const Bytes name = Atom(FourCC("name"), {Bytes(10, 'n')});
    const Bytes meta = MetaOf(100);
    const struct {
        const char* what;
        Bytes moov;
        Bytes expected;   // empty for none
    } cases[] = {
        {"name then meta", Moov({Udta({name, meta})}), meta},
        {"63 bytes then a second udta", Moov({Udta({MetaOf(63, 1)}), Udta({MetaOf(64, 2)})}), MetaOf(64, 2)},
        {"no meta", Moov({Udta({name})}), {}},
        {"no udta", Moov({}), {}},
    };
    for (const auto& c : cases) {
        const std::string path = folder / "source.mov";
        const Bytes file = Cat({FtypOf(20), MdatOf(64), c.moov});
        WriteBytes(path, file);
        UInt8* block = UQTUtils::GetMetaData(TFSSpec(path.c_str()));
        if (c.expected.empty()) {
            EXPECT_EQ(block, nullptr) << c.what;
        } else {
            ASSERT_NE(block, nullptr) << c.what;
            EXPECT_EQ(Bytes(block, block + c.expected.size()), c.expected) << c.what;
            // The block must go on for 4096 zero bytes behind the atom; for the 100-byte 'meta'
            // these are bytes 100 to 4195.
            EXPECT_EQ(Bytes(block + c.expected.size(), block + c.expected.size() + 4096), Bytes(4096, 0)) << c.what;
        }
        // The caller releases the block with free, which also accepts the null of the cases
        // without a result.
        std::free(block);
        EXPECT_EQ(ReadBytes(path), file) << c.what;
    }
    EXPECT_EQ(UQTUtils::GetMetaData(TFSSpec((folder / "missing.mov").c_str())), nullptr);
    // This file holds the same usable 'meta' as the first case, but it starts with an 'abcd' atom,
    // and the result must be null.
    const std::string foreign = folder / "foreign.mov";
    WriteBytes(foreign, Cat({Atom(FourCC("abcd"), {Bytes(8, 0)}), Moov({Udta({meta})})}));
    EXPECT_EQ(UQTUtils::GetMetaData(TFSSpec(foreign.c_str())), nullptr);
}

// Each case gives the whole file before and after a 1000-byte 'meta' is added. With media behind
// the movie atom, the growth comes out of the free atom between them: 4096 bytes shrink to 3096
// and the media stays where it was. An old 'meta' is replaced, while the 'name' beside it
// survives.
TEST(AddMetaData, LayoutsAfterThePut)
{
    const Bytes meta = MetaOf(1000);
    const Bytes media = MdatOf(300);
    const Bytes oldMeta = MetaOf(80, 7);
    const Bytes pad = Atom(FourCC("free"), {Bytes(240, 0)});
    const struct {
        const char* what;
        Bytes before;
        Bytes after;
    } cases[] = {
        {"movie atom last grows in place", Cat({FtypOf(20), media, Moov({Udta({}), pad}, 0)}),
         Cat({FtypOf(20), media, Moov({Udta({meta}), pad}, 0)})},
        {"free space behind takes the growth",
         Cat({FtypOf(20), Moov({Udta({}), pad}, 0), Atom(FourCC("free"), {Bytes(4088, 0)}), media}),
         Cat({FtypOf(20), Moov({Udta({meta}), pad}, 0), Atom(FourCC("free"), {Bytes(3088, 0)}), media})},
        {"no udta", Cat({FtypOf(20), media, Moov({pad}, 0)}), Cat({FtypOf(20), media, Moov({pad, Udta({meta})}, 0)})},
        {"old meta replaced", Cat({FtypOf(20), media, Moov({Udta({Atom(FourCC("name"), {U32(1)}), oldMeta}), pad}, 0)}),
         Cat({FtypOf(20), media, Moov({Udta({Atom(FourCC("name"), {U32(1)}), meta}), pad}, 0)})},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        const std::string path = folder / "dest.mov";
        WriteBytes(path, c.before);
        // The atom is passed as a bare header pointer without a length, so its own size field must
        // be right and its payload must follow in memory.
        ASSERT_EQ(UQTUtils::AddMetaData(TFSSpec(path.c_str()), reinterpret_cast<const QT64AtomHeader*>(meta.data())), 0)
            << c.what;
        const Bytes out = ReadBytes(path);
        EXPECT_EQ(out, c.after) << c.what;
        EXPECT_TRUE(Tiles(path)) << c.what;
        EXPECT_NE(FindType(out, FourCC("mdat")), std::string::npos);
        // FindType's result serves as the start of the atom, so the range compared covers the
        // media header as well as the payload.
        EXPECT_EQ(Bytes(out.begin() + SInt64(FindType(out, FourCC("mdat"))),
                        out.begin() + SInt64(FindType(out, FourCC("mdat")) + media.size())),
                  media);
        UInt8* back = UQTUtils::GetMetaData(TFSSpec(path.c_str()));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(Bytes(back, back + meta.size()), meta);
        std::free(back);
    }
}

// The unusable atoms are tried on the well-formed file and the unusable files get a well-formed
// atom, so each status has one cause.
TEST(AddMetaData, Refusals)
{
    TempFolder folder;
    const Bytes good = Cat({FtypOf(20), MdatOf(64), Moov({Udta({})})});
    const std::string path = folder / "dest.mov";
    WriteBytes(path, good);
    const std::string ragged = folder / "ragged.mov";
    // Five bytes are too few for an 8-byte atom header, so this file does not divide into atoms.
    WriteBytes(ragged, Cat({good, Bytes(5, 1)}));
    const std::string tiny = folder / "tiny.mov";
    WriteBytes(tiny, FtypOf(100));
    Bytes wrongType = MetaOf(100);
    // Byte 4 is the first byte of the type, behind the 4-byte size, so the size field stays right.
    wrongType[4] = 'x';
    const Bytes small = MetaOf(63);
    const Bytes ok = MetaOf(100);
    const struct {
        std::string path;
        const Bytes* atom;
        OSStatus status;
    } cases[] = {{folder / "missing.mov", &ok, -43},
                 {path, nullptr, -43},
                 {path, &wrongType, -43},
                 {path, &small, -43},
                 {ragged, &ok, -208},
                 {tiny, &ok, -208}};
    for (const auto& c : cases) {
        const Bytes before = ReadBytes(c.path);
        const auto* header = c.atom == nullptr ? nullptr : reinterpret_cast<const QT64AtomHeader*>(c.atom->data());
        EXPECT_EQ(UQTUtils::AddMetaData(TFSSpec(c.path.c_str()), header), c.status) << c.path;
        EXPECT_EQ(ReadBytes(c.path), before);
    }
}

// A sound track with one chunk of four 100-byte samples at offset.
Bytes SoundTrack(OSType format, UInt32 offset)
{
    // One entry: from chunk 1 on, 4 samples to a chunk, description 1. With the uniform sample
    // size of 100 in 'stsz' the chunk covers 400 bytes.
    const Bytes stsc = Atom(FourCC("stsc"), {U32(0), U32(1), U32(1), U32(4), U32(1)});
    const Bytes stsz = Atom(FourCC("stsz"), {U32(0), U32(100), U32(4)});
    return VideoTrack(Tkhd(0, 0), FourCC("soun"), {SoundDescription(format)},
                      {stsc, stsz, ChunkTable(FourCC("stco"), {offset})});
}

// In the files with a 32-byte type atom and an empty 'free' atom the first media payload starts at
// 32 + 8 + 8 = 48, which is where the sound offsets count from. A chunk 700 bytes further on would
// end 1100 bytes into the payload, past the media atom.
TEST(ConvertFileToM4A, RefusedFilesStayAsTheyWere)
{
    TempFolder folder;
    const Bytes media = MdatOf(1000);
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"media atom at 28", Cat({FtypOf(20), media, Moov({SoundTrack(FourCC("mp4a"), 40)})})},
        {"media atom at 36", Cat({FtypOf(28), media, Moov({SoundTrack(FourCC("mp4a"), 44)})})},
        {"ac-3 only", Cat({FtypOf(32), Atom(FourCC("free")), media, Moov({SoundTrack(FourCC("ac-3"), 48)})})},
        {"sound in an earlier media atom",
         Cat({FtypOf(32), Atom(FourCC("free")), MdatOf(500), media, Moov({SoundTrack(FourCC("mp4a"), 48)})})},
        {"chunk running past the media atom",
         Cat({FtypOf(32), Atom(FourCC("free")), media, Moov({SoundTrack(FourCC("mp4a"), 48 + 700)})})},
        {"unknown atom stops the walk",
         Cat({FtypOf(32), Atom(FourCC("free")), media, Atom(FourCC("junk")), Moov({SoundTrack(FourCC("mp4a"), 48)})})},
    };
    for (const auto& c : cases) {
        const std::string path = folder / "movie.mp4";
        WriteBytes(path, c.file);
        EXPECT_EQ(UQTUtils::ConvertFileToM4A(TFSSpec(path.c_str())), -43) << c.what;
        EXPECT_EQ(ReadBytes(path), c.file) << c.what;
    }
    EXPECT_EQ(UQTUtils::ConvertFileToM4A(TFSSpec((folder / "missing.mp4").c_str())), -43);
}

}   // namespace
