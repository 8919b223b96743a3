/*
 * Checks the movie-atom editor byte for byte. Fixtures are built as nested atoms, copied into heap
 * blocks the editor takes over, edited, and compared with a separately built tree, so a wrong
 * enclosing size shows up as surely as a wrong payload. Refusals are tested by their -50 and, for
 * edits, by the contents left behind. The last test applies random edits to the editor and to a
 * simple tree model and requires both to agree after each step. Several offsets are literals
 * worked out from the fixture sizes, so changing a fixture means recalculating them.
 */
#include "qtutils/moviefile/CMovieAtomBuffer.h"
#include "qtutils/moviefile/tests/MovieAtomBytes.h"

#include "foundation/LException.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

using namespace moviefile_test;

namespace {

// Allocated with calloc because the editor takes the block over; the caller frees it only when
// construction is refused.
UInt8* Block(const Bytes& bytes, size_t spare = 4096)
{
    auto* block = static_cast<UInt8*>(std::calloc(1, bytes.size() + spare));
    std::memcpy(block, bytes.data(), bytes.size());
    return block;
}

CMovieAtomBuffer Editor(const Bytes& bytes)
{
    // The block has spare bytes, but the capacity is declared equal to the length, so a growing
    // edit has to go through the editor's own enlargement.
    return CMovieAtomBuffer(Block(bytes), SInt32(bytes.size()), SInt32(bytes.size()));
}

Bytes Contents(const CMovieAtomBuffer& editor)
{
    // Only the used length is copied, so leftovers of earlier edits beyond it do not affect a
    // comparison.
    return Bytes(editor.GetBlock(), editor.GetBlock() + editor.GetLength());
}

int ThrownCode(auto&& f)
{
    // Turns an LException into its code, with 0 for no throw. The constructor and Reserve report
    // this way, while the editing calls return their code.
    try {
        f();
    } catch (const LException& e) {
        return e.GetCode();
    }
    return 0;
}

}   // namespace

TEST(CMovieAtomBuffer, ConstructionRefusesUnusableBlocks)
{
    // 8 bytes of 'moov' around a 16-byte 'free' make 24, the size the accepted rows must state as
    // used.
    const Bytes moov = Atom(FourCC("moov"), {Atom(FourCC("free"), {Bytes(8, 0)})});
    struct Case {
        const char* name;
        bool nullBlock;
        SInt32 used;
        SInt32 capacity;
        int code;
    } cases[] = {
        {"fits", false, 24, 24, 0},
        {"more capacity", false, 24, 4096, 0},
        {"size differs from length", false, 16, 24, -50},
        {"below a header", false, 7, 24, -50},
        {"capacity below length", false, 24, 23, -50},
        {"null", true, 24, 24, -50},
    };
    for (const Case& c : cases) {
        // Each case gets its own block, since an accepted one belongs to the editor and is gone
        // when the lambda ends.
        UInt8* block = c.nullBlock ? nullptr : Block(moov);
        const int code = ThrownCode([&] { CMovieAtomBuffer editor(block, c.used, c.capacity); });
        EXPECT_EQ(code, c.code) << c.name;
        if (code != 0)
            std::free(block);   // a refused block stays the caller's
    }
    // An editor made from a type alone starts as a bare 8-byte root, with capacity for later
    // children already there.
    CMovieAtomBuffer fresh(FourCC("moov"));
    EXPECT_EQ(Contents(fresh), Atom(FourCC("moov")));
    EXPECT_EQ(fresh.GetCapacity(), 4096);
}

TEST(CMovieAtomBuffer, LocateFindsAtomsOnlyWhereTheyBegin)
{
    // moov{ trak{ mdia{ minf{ stbl{ stsd(12) free } } } } udta{ name } }
    const Bytes shortStsd = Cat({U32(12), U32(FourCC("stsd")), U32(0)});
    // The atoms start at 0 'moov', 8 'trak', 16 'mdia', 24 'minf', 32 'stbl', 40 'stsd', 52
    // 'free', 60 'udta' and 68 'name'; the whole is 80 bytes.
    const Bytes moov =
        Atom(FourCC("moov"),
             {Atom(FourCC("trak"),
                   {Atom(FourCC("mdia"),
                         {Atom(FourCC("minf"), {Atom(FourCC("stbl"), {shortStsd, Atom(FourCC("free"))})})})}),
              Atom(FourCC("udta"), {Atom(FourCC("name"), {U32(0x41424344)})})});
    CMovieAtomBuffer editor = Editor(moov);
    const SInt32 stbl = 8 + 8 + 8 + 8;
    const SInt32 stsd = stbl + 8;
    // The 'free' behind the short 'stsd' is expected not to be found either: a malformed sibling
    // ends the search in its parent, while 'udta' in another branch stays reachable. 'stbl' still
    // names the 'stsd' position as its first child.
    const SInt32 behind = stsd + 12;
    const SInt32 udta = 8 + SInt32(LoadBE32(moov.data() + 8));
    const SInt32 name = udta + 8;
    struct Case {
        SInt32 offset;
        bool found;
        SInt32 parent;
        SInt32 firstChild;
    } cases[] = {
        {0, true, -1, 8},
        {8, true, 0, 16},
        {stbl, true, 24, stsd},
        {stsd, false, -1, -1},   // 12 bytes cannot hold its entry count
        {behind, false, -1, -1},
        {stsd + 8, false, -1, -1},
        {udta, true, 0, name},
        {name, true, udta, -1},
        {name + 4, false, -1, -1},                  // inside a payload
        {SInt32(moov.size()) - 4, false, -1, -1},   // header runs past the end
        {-8, false, -1, -1},
    };
    for (const Case& c : cases) {
        SInt32 parents[16];
        // Preset to a value no case expects, so a failing Locate is shown to write -1 itself. The
        // parents array is left unset for the same reason.
        SInt32 first = 99;
        EXPECT_EQ(editor.Locate(c.offset, parents, &first), c.found) << c.offset;
        EXPECT_EQ(parents[0], c.parent) << c.offset;
        EXPECT_EQ(first, c.firstChild) << c.offset;
        EXPECT_EQ(editor.GetParent(c.offset), c.parent) << c.offset;
    }
    SInt32 parents[16];
    // The parents are listed from the innermost outwards and closed by -1, here 60, 0, -1. The
    // first-child pointer may be null.
    ASSERT_TRUE(editor.Locate(name, parents, nullptr));
    EXPECT_EQ(parents[0], udta);
    EXPECT_EQ(parents[1], 0);
    EXPECT_EQ(parents[2], -1);
}

TEST(CMovieAtomBuffer, SixteenEnclosingAtomsLocateSeventeenDoNot)
{
    for (int depth : {15, 16, 17}) {
        // depth containers, 'moov' the outermost, around one leaf
        Bytes atom = Atom(FourCC("leaf"), {U32(7)});
        // One container fewer than depth, because 'moov' is added last as the outermost.
        for (int i = 1; i < depth; ++i)
            atom = Atom(FourCC("edts"), {atom});
        atom = Atom(FourCC("moov"), {atom});
        CMovieAtomBuffer editor = Editor(atom);
        SInt32 parents[16];
        // Each container adds one 8-byte header in front of the leaf: 128 for depth 16, 136 for
        // depth 17.
        const SInt32 leaf = 8 * depth;
        ASSERT_EQ(LoadBE32(atom.data() + leaf + 4), UInt32(FourCC("leaf")));
        EXPECT_EQ(editor.Locate(leaf, parents, nullptr), depth <= 16) << depth;
        if (depth <= 16) {
            EXPECT_EQ(parents[0], leaf - 8);
            // At depth 16 the root takes the last slot of the array and no -1 follows, so code
            // that reads the list must also stop after 16 entries.
            EXPECT_EQ(parents[depth - 1], 0);
        }
    }
}

TEST(CMovieAtomBuffer, LookUpsOfTracksAndDescriptions)
{
    // 16 bytes come before the entries (size, type, flags and count), then two entries of 12 bytes
    // each, 40 in all.
    const Bytes stsd = Cat({U32(16 + 12 + 12), U32(FourCC("stsd")), U32(0), U32(2), Atom(FourCC("avc1"), {U32(1)}),
                            Atom(FourCC("mp4a"), {U32(2)})});
    // This 'hdlr' ends after its first two payload fields, just where the subtype would begin, so
    // the handler type has to come back as 0.
    const Bytes shortHdlr =
        Atom(FourCC("trak"), {Atom(FourCC("mdia"), {Atom(FourCC("hdlr"), {U32(0), U32(FourCC("mhlr"))})})});
    const Bytes moov = Atom(FourCC("moov"),
                            {Atom(FourCC("mvhd"), {Bytes(100, 0)}), Track({stsd}, FourCC("vide")), Atom(FourCC("free")),
                             Track({ChunkTable(FourCC("stco"), {1})}, FourCC("soun")), shortHdlr});
    CMovieAtomBuffer editor = Editor(moov);
    EXPECT_EQ(editor.CountTracks(), 3);
    EXPECT_EQ(editor.CountChildren(0), 5);
    EXPECT_EQ(editor.CountChildrenOfType(0, FourCC("free")), 1);
    const SInt32 first = editor.GetTrack(0);
    const SInt32 second = editor.GetTrack(1);
    // 'mvhd' is 8 + 100 bytes and starts at 8, which puts the first track at 116.
    EXPECT_EQ(first, 8 + 108);
    EXPECT_EQ(editor.Read32(second + 4), UInt32(FourCC("trak")));
    EXPECT_EQ(editor.GetTrack(3), -1);
    EXPECT_EQ(editor.FindChild(0, FourCC("trak"), -1), -1);
    // Starts as 1 so that the 0 after the failed look-up below is known to be written by GetChild.
    OSType type = 1;
    // Child 2 is the empty 'free', whose 8 bytes lie directly in front of the second track.
    EXPECT_EQ(editor.GetChild(0, 2, &type), second - 8);
    EXPECT_EQ(type, UInt32(FourCC("free")));
    EXPECT_EQ(editor.GetChild(0, 5, &type), -1);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(editor.GetTrackHandlerType(first), UInt32(FourCC("vide")));
    EXPECT_EQ(editor.GetTrackHandlerType(second), UInt32(FourCC("soun")));
    EXPECT_EQ(editor.GetTrackHandlerType(editor.GetTrack(2)), 0u);   // too short for a subtype
    EXPECT_EQ(editor.GetSampleDescriptionCount(first), 2);
    EXPECT_EQ(editor.GetSampleDescriptionCount(second), 0);
    // Description indices start at 0, so 1 is the second entry and 2 is already out of range.
    const SInt32 mp4a = editor.GetSampleDescription(first, 1);
    EXPECT_EQ(editor.Read32(mp4a + 4), UInt32(FourCC("mp4a")));
    EXPECT_EQ(editor.GetSampleDescription(first, 2), -1);
    EXPECT_EQ(editor.CountChildren(8), 0);   // 'mvhd' holds no children
}

TEST(CMovieAtomBuffer, InsertChildAppendsAtTheEndOrBehindTheTerminator)
{
    const Bytes name = Atom(FourCC("name"), {U32(0x41424344)});
    // 8 bytes of header, 12 of 'name' and a closing 32-bit zero: 24 bytes with one child. The zero
    // is not counted as a child.
    const Bytes udta = Cat({U32(8 + 12 + 4), U32(FourCC("udta")), name, U32(0)});
    const Bytes moov = Atom(FourCC("moov"), {Atom(FourCC("trak"), {Atom(FourCC("tkhd"), {U32(1)})}), udta});
    const Bytes added = Atom(FourCC("cprt"), {U32(5), U32(6)});
    {
        CMovieAtomBuffer editor = Editor(moov);
        const SInt32 udtaOffset = editor.FindChild(0, FourCC("udta"), 0);
        // Set to 0 so that the -1 expected after the refusal must come from InsertChild.
        SInt32 at = 0;
        // With one child the highest valid index is 1, which appends; 2 would leave a gap and is
        // refused.
        EXPECT_EQ(editor.InsertChild(udtaOffset, 2, added.data(), &at), -50);
        EXPECT_EQ(at, -1);
        EXPECT_EQ(Contents(editor), moov);
        ASSERT_EQ(editor.InsertChild(udtaOffset, 1, added.data(), &at), 0);
        // The new atom goes to the old end of 'udta', behind the zero at offset 20, and not in
        // front of it. 'udta' grows from 24 to 40 bytes and the root by the same 16.
        EXPECT_EQ(at, udtaOffset + 24);
        const Bytes grownUdta = Cat({U32(8 + 12 + 4 + 16), U32(FourCC("udta")), name, U32(0), added});
        EXPECT_EQ(Contents(editor),
                  Atom(FourCC("moov"), {Atom(FourCC("trak"), {Atom(FourCC("tkhd"), {U32(1)})}), grownUdta}));
    }
    {
        CMovieAtomBuffer editor = Editor(moov);
        const SInt32 trak = editor.GetTrack(0);
        EXPECT_EQ(editor.InsertChild(trak, 2, added.data(), nullptr), -50);
        ASSERT_EQ(editor.InsertChild(trak, 1, added.data(), nullptr), 0);
        // Inserted after the append, at index 0, so the existing 'tkhd' and the appended atom both
        // have to move back by 12 bytes.
        ASSERT_EQ(editor.InsertChild(trak, 0, name.data(), nullptr), 0);
        EXPECT_EQ(Contents(editor),
                  Atom(FourCC("moov"), {Atom(FourCC("trak"), {name, Atom(FourCC("tkhd"), {U32(1)}), added}), udta}));
    }
    // Offset 16 is the 'tkhd' leaf and offset 4 lies inside the root's header. The last three rows
    // have valid positions but a broken atom header; the size of 2^31 would be negative as a
    // signed 32-bit number.
    struct Bad {
        const char* what;
        SInt32 parent;
        SInt32 index;
        Bytes atom;
    } bad[] = {
        {"no container", 16, 0, added},
        {"no atom start", 4, 0, added},
        {"negative index", 0, -1, added},
        {"type 0", 0, 0, Cat({U32(8), U32(0)})},
        {"size below 8", 0, 0, Cat({U32(7), U32(FourCC("free"))})},
        {"size of 2^31", 0, 0, Cat({U32(0x80000000u), U32(FourCC("free"))})},
    };
    for (const Bad& b : bad) {
        CMovieAtomBuffer editor = Editor(moov);
        EXPECT_EQ(editor.InsertChild(b.parent, b.index, b.atom.data(), nullptr), -50) << b.what;
        EXPECT_EQ(Contents(editor), moov) << b.what;
    }
    CMovieAtomBuffer editor = Editor(moov);
    EXPECT_EQ(editor.InsertChild(0, 0, nullptr, nullptr), -50);
}

TEST(CMovieAtomBuffer, ReplaceAndRemoveKeepEnclosingSizes)
{
    const Bytes big = Atom(FourCC("elst"), {U32(1), U32(2), U32(3)});
    const Bytes small = Atom(FourCC("elst"), {U32(9)});
    // Same length as the original but with another type, so an equal-size replacement is shown to
    // copy the header as well as the payload.
    const Bytes same = Atom(FourCC("elsT"), {U32(7), U32(8), U32(9)});
    // Builds the same surroundings around whichever atom is passed in, so the expected bytes
    // include correct sizes for 'edts', 'trak' and 'moov'.
    auto movie = [](const Bytes& inner) {
        return Atom(FourCC("moov"),
                    {Atom(FourCC("trak"), {Atom(FourCC("edts"), {inner}), Atom(FourCC("tkhd"), {U32(4)})}),
                     Atom(FourCC("free"), {U32(5)})});
    };
    // Three 8-byte headers, those of 'moov', 'trak' and 'edts', come before it.
    const SInt32 elst = 24;
    struct Case {
        const char* what;
        Bytes with;
    } cases[] = {{"shorter", small}, {"equal", same}, {"longer", Atom(FourCC("elst"), {Bytes(40, 3)})}};
    for (const Case& c : cases) {
        CMovieAtomBuffer editor = Editor(movie(big));
        ASSERT_EQ(editor.ReplaceAtom(elst, c.with.data()), 0) << c.what;
        EXPECT_EQ(Contents(editor), movie(c.with)) << c.what;
    }
    CMovieAtomBuffer editor = Editor(movie(big));
    // Two refusals in a row, an offset inside the atom and a replacement of type 0, after which
    // the contents must still be the original.
    EXPECT_EQ(editor.ReplaceAtom(elst + 4, small.data()), -50);
    EXPECT_EQ(editor.ReplaceAtom(elst, Cat({U32(8), U32(0)}).data()), -50);
    EXPECT_EQ(Contents(editor), movie(big));
    // Removing the sole child leaves its 'edts' in place as an empty 8-byte atom.
    ASSERT_EQ(editor.RemoveAtom(elst), 0);
    EXPECT_EQ(Contents(editor),
              Atom(FourCC("moov"), {Atom(FourCC("trak"), {Atom(FourCC("edts")), Atom(FourCC("tkhd"), {U32(4)})}),
                                    Atom(FourCC("free"), {U32(5)})}));
    EXPECT_EQ(editor.RemoveAtom(3), -50);
    // Removing the root is allowed and leaves an editor of length 0.
    ASSERT_EQ(editor.RemoveAtom(0), 0);
    EXPECT_EQ(editor.GetLength(), 0);
}

TEST(CMovieAtomBuffer, ReserveDoublesAndStopsAt256MB)
{
    CMovieAtomBuffer editor(FourCC("moov"));
    // One byte over 4096 doubles the capacity once. The next request doubles 8192 four times, to
    // 131072, the first step that holds 100000.
    editor.Reserve(4097);
    EXPECT_EQ(editor.GetCapacity(), 8192);
    editor.Reserve(100000);
    EXPECT_EQ(editor.GetCapacity(), 131072);
    EXPECT_EQ(Contents(editor), Atom(FourCC("moov")));
    // One byte over the limit throws before anything changes: capacity and contents are as they
    // were.
    EXPECT_EQ(ThrownCode([&] { editor.Reserve(0x10000001); }), -50);
    EXPECT_EQ(editor.GetCapacity(), 131072);
    EXPECT_EQ(Contents(editor), Atom(FourCC("moov")));
}

TEST(CMovieAtomBuffer, OffsetChunkOffsetsShiftsPromotesAndRefuses)
{
    // 0xFFFFF000 + 0x2000 is 0x100001000, which no longer fits in 32 bits, so the whole table has
    // to become a 'co64', including the entry that would still fit.
    const Bytes promotedTrack = Track({ChunkTable(FourCC("stco"), {0x1000, 0xFFFFF000u})});
    // A track with both kinds of table: the expected results shift the 'stco' entries and leave
    // the 'co64' entry at 0x30.
    const Bytes inPlaceTrack = Track({ChunkTable(FourCC("stco"), {0x10, 0x20}), ChunkTable(FourCC("co64"), {0x30})});
    const Bytes wideTrack = Track({ChunkTable(FourCC("co64"), {0x1FFFFFFFFull})});
    {
        CMovieAtomBuffer editor = Editor(Atom(FourCC("moov"), {promotedTrack, inPlaceTrack, wideTrack}));
        ASSERT_EQ(editor.OffsetChunkOffsets(0x2000), 0);
        const Bytes expected = Atom(
            FourCC("moov"), {Track({ChunkTable(FourCC("co64"), {0x3000, 0x100001000ull})}),
                             Track({ChunkTable(FourCC("stco"), {0x2010, 0x2020}), ChunkTable(FourCC("co64"), {0x30})}),
                             Track({ChunkTable(FourCC("co64"), {0x200001FFFull})})});
        EXPECT_EQ(Contents(editor), expected);
        // Widening two entries from 4 to 8 bytes adds 8 bytes; the other tables keep their size.
        EXPECT_EQ(editor.GetLength(),
                  SInt32(Atom(FourCC("moov"), {promotedTrack, inPlaceTrack, wideTrack}).size()) + 8);
    }
    {
        CMovieAtomBuffer editor = Editor(Atom(FourCC("moov"), {inPlaceTrack, wideTrack}));
        // 0x10 - 0x10 gives exactly 0, which is still a valid offset; only values below 0 are
        // refused.
        ASSERT_EQ(editor.OffsetChunkOffsets(-0x10), 0);
        EXPECT_EQ(
            Contents(editor),
            Atom(FourCC("moov"), {Track({ChunkTable(FourCC("stco"), {0, 0x10}), ChunkTable(FourCC("co64"), {0x30})}),
                                  Track({ChunkTable(FourCC("co64"), {0x1FFFFFFEFull})})}));
    }
    // A count its atom cannot hold, and an offset taken below 0, leave the table as it was; earlier tracks
    // keep their shift.
    Bytes overCounted = ChunkTable(FourCC("stco"), {0x40, 0x50});
    // Byte 15 is the lowest byte of the big-endian entry count, which now claims three entries
    // where two are stored.
    overCounted[15] = 3;
    Bytes overCountedWide = ChunkTable(FourCC("co64"), {0x40});
    overCountedWide[15] = 2;
    struct Refusal {
        const char* what;
        Bytes table;
        SInt32 delta;
    } refusals[] = {
        {"stco count past its atom", overCounted, 0x100},
        {"co64 count past its atom", overCountedWide, 0x100},
        {"stco below 0", ChunkTable(FourCC("stco"), {0x40, 0x08}), -0x10},
    };
    for (const Refusal& r : refusals) {
        // The refused table comes second, behind a track that can be shifted, so the test sees
        // both how far the call got and what it left alone.
        const Bytes tail = Track({r.table});
        CMovieAtomBuffer editor = Editor(Atom(FourCC("moov"), {Track({ChunkTable(FourCC("stco"), {0x100})}), tail}));
        // In the last row 0x08 - 0x10 is negative, and the entry 0x40 in front of it, which could
        // have been shifted, must stay too. The first track then holds 0xF0, so a caller that gets
        // -50 has a partly shifted movie.
        EXPECT_EQ(editor.OffsetChunkOffsets(r.delta), -50) << r.what;
        EXPECT_EQ(Contents(editor),
                  Atom(FourCC("moov"), {Track({ChunkTable(FourCC("stco"), {UInt64(0x100 + r.delta)})}), tail}))
            << r.what;
    }
    // Empty tables, a count with its top bit set and tracks without tables are skipped.
    Bytes topBit = ChunkTable(FourCC("stco"), {});
    // Makes the count 0x80000000, which is negative as a signed number and is treated like an
    // empty table, not as an error.
    topBit[12] = 0x80;
    const Bytes skipped = Atom(FourCC("moov"), {Track({topBit}), Track({ChunkTable(FourCC("stco"), {})}), Track({}),
                                                Atom(FourCC("trak"), {Atom(FourCC("tkhd"))})});
    CMovieAtomBuffer editor = Editor(skipped);
    EXPECT_EQ(editor.OffsetChunkOffsets(0x7FFFFFFF), 0);
    EXPECT_EQ(Contents(editor), skipped);
}

namespace {

// A tree model of a movie atom: containers hold children, leaves hold payload bytes.
struct Node {
    OSType type;
    // Kept apart from the list of children, so that an empty container is not taken for a leaf.
    bool container;
    Bytes payload;
    std::vector<Node> children;
};

Bytes Serialise(const Node& n)
{
    // The payload comes before the children, the same order Collect assumes when it works out
    // offsets. Sizes are summed from the inside out, independently of the editor's arithmetic.
    Bytes body = n.payload;
    for (const Node& c : n.children) {
        Bytes b = Serialise(c);
        body.insert(body.end(), b.begin(), b.end());
    }
    return Cat({U32(UInt32(body.size() + 8)), U32(n.type), body});
}

// Rebuilds the model from the block through the editor's own look-ups.
Node Parse(const CMovieAtomBuffer& editor, SInt32 offset)
{
    Node n{editor.Read32(offset + 4), false, {}, {}};
    SInt32 parents[16];
    SInt32 first = -1;
    // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(editor.Locate(offset, parents, &first)) << offset;
    const SInt32 size = SInt32(editor.Read32(offset));
    // An empty container must still report a first-child position, or it would be parsed as a leaf
    // and Same would find a difference.
    if (first < 0) {
        n.payload.assign(editor.GetBlock() + offset + 8, editor.GetBlock() + offset + size);
        return n;
    }
    n.container = true;
    // Starts with the container's own header. Adding up the children must then give exactly its
    // stored size, so no stray bytes may lie between or behind them.
    SInt32 sum = 8;
    const SInt32 count = editor.CountChildren(offset);
    for (SInt32 i = 0; i < count; ++i) {
        const SInt32 child = editor.GetChild(offset, i, nullptr);
        EXPECT_EQ(editor.GetParent(child), offset);
        sum += SInt32(editor.Read32(child));
        n.children.push_back(Parse(editor, child));
    }
    EXPECT_EQ(size, sum) << "enclosing size at " << offset;
    return n;
}

bool Same(const Node& a, const Node& b)
{
    if (a.type != b.type || a.container != b.container || a.payload != b.payload ||
        a.children.size() != b.children.size())
        return false;
    for (size_t i = 0; i < a.children.size(); ++i)
        if (!Same(a.children[i], b.children[i]))
            return false;
    return true;
}

// Every node with its offset and its path of child indices.
void Collect(Node& n, SInt32 offset, std::vector<std::pair<Node*, SInt32>>& out)
{
    // Parents come before their children, in file order. The pointers lead into the model's
    // vectors and are good only until the model is next changed.
    out.emplace_back(&n, offset);
    SInt32 at = offset + 8 + SInt32(n.payload.size());
    for (Node& c : n.children) {
        Collect(c, at, out);
        at += SInt32(Serialise(c).size());
    }
}

Node* ParentOf(Node& root, const Node* target)
{
    for (Node& c : root.children) {
        // Compares addresses, not contents, since the model may hold several equal nodes. The root
        // itself has no parent and gives null.
        if (&c == target)
            return &root;
        if (Node* p = ParentOf(c, target))
            return p;
    }
    return nullptr;
}

}   // namespace

TEST(CMovieAtomBuffer, RandomEditsMatchATreeModel)
{
    // A fixed seed, so that a failing round and step come up again when the same build is rerun.
    std::mt19937 random(20261227);
    const OSType containers[] = {FourCC("trak"), FourCC("mdia"), FourCC("edts"), FourCC("udta")};
    const OSType leaves[] = {FourCC("free"), FourCC("tkhd"), FourCC("elst"), FourCC("name")};
    auto randomNode = [&] {
        // One node in three is a container, inserted empty and filled by later steps. Leaves get 1
        // to 24 bytes of one repeated value.
        const bool container = random() % 3 == 0;
        Node n{container ? containers[random() % 4] : leaves[random() % 4], container, {}, {}};
        if (!container)
            n.payload = Bytes(random() % 24 + 1, UInt8(random()));
        return n;
    };
    for (int round = 0; round < 20; ++round) {
        Node model{FourCC("moov"), true, {}, {}};
        CMovieAtomBuffer editor(FourCC("moov"));
        for (int step = 0; step < 60; ++step) {
            std::vector<std::pair<Node*, SInt32>> nodes;
            Collect(model, 0, nodes);
            const auto [node, offset] = nodes[random() % nodes.size()];
            // With the root alone there is nothing to remove or replace, so the step inserts.
            // Otherwise half the steps insert and a quarter each remove or replace; when those
            // pick the root, nothing is edited and only the comparisons run.
            const int op = nodes.size() == 1 ? 0 : int(random() % 4);
            if (op <= 1) {
                std::vector<std::pair<Node*, SInt32>> holders;
                for (const auto& entry : nodes)
                    if (entry.first->container)
                        holders.push_back(entry);
                const auto [parent, parentOffset] = holders[random() % holders.size()];
                // The extra 1 makes the child count itself a possible index, so appending is
                // covered as well.
                const SInt32 index = SInt32(random() % (parent->children.size() + 1));
                const Node added = randomNode();
                SInt32 at = -1;
                ASSERT_EQ(editor.InsertChild(parentOffset, index, Serialise(added).data(), &at), 0);
                parent->children.insert(parent->children.begin() + index, added);
                // Collected anew because the insertion may have moved the children in memory and
                // shifted the offsets behind them. The parent pointer stays good, since only its
                // own list of children changed.
                std::vector<std::pair<Node*, SInt32>> after;
                Collect(model, 0, after);
                for (const auto& entry : after) {
                    if (entry.first == &parent->children[size_t(index)]) {
                        EXPECT_EQ(at, entry.second);
                    }
                }
            } else if (node != &model) {
                Node* parent = ParentOf(model, node);
                // The siblings lie next to each other in one vector, so the pointer difference is
                // the child index. It is taken before the vector changes, after which node must
                // not be used.
                const size_t index = size_t(node - parent->children.data());
                if (op == 2) {
                    ASSERT_EQ(editor.RemoveAtom(offset), 0);
                    parent->children.erase(parent->children.begin() + SInt64(index));
                } else {
                    // The chosen node may be a container with a whole subtree, which the
                    // replacement drops in both the editor and the model.
                    const Node with = randomNode();
                    ASSERT_EQ(editor.ReplaceAtom(offset, Serialise(with).data()), 0);
                    parent->children[index] = with;
                }
            }
            // The bytes are compared first, then the tree as the editor's own look-ups see it.
            // Stopping at the first difference names the step that caused it.
            ASSERT_EQ(Contents(editor), Serialise(model)) << "round " << round << " step " << step;
            ASSERT_TRUE(Same(Parse(editor, 0), model)) << "round " << round << " step " << step;
        }
    }
}
