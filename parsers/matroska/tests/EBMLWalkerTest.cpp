/*
 * Builds small EBML files in memory, walks them with schema tables into zeroed records and checks
 * the fields, error codes and final stream position. The caller opens a master by filling the
 * walker's stack and depth; Walk then fills the record, allocating strings, binaries, arrays and
 * lace tables as elements arrive, and closes that master again. Whatever the outcome,
 * EBMLFreeRecord must be called with the same schema to release what the record holds. Block
 * parsing and array growth are also tested directly, without a walk. The last test uses a sparse
 * file to take sizes and offsets past 32 bits.
 */
#include "parsers/matroska/EBMLWalker.h"
#include "EBMLWriter.h"
#include "TempFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

using namespace ebmltest;

namespace {

// A stream over the bytes with the walker set up at depth 1 over all of them, as a caller does for the
// data of one enclosing element.
struct Walk1 {
    explicit Walk1(const Bytes& bytes) : file(bytes)
    {
        EXPECT_EQ(stream.Init(file.Fd()), 0);
        walker.stream = &stream;
        // The open master is the entry at stack[depth - 1], here the whole file from offset 0.
        // Walk closes it on success, so a second Walk would need depth and stack to be set again.
        walker.depth = 1;
        walker.stack[0] = {0, bytes.size()};
    }
    // Release runs before the members are destroyed, while the temporary file still exists.
    ~Walk1() { stream.Release(); }
    TempFile file;
    EBMLStream stream;
    EBMLWalker walker;
};

TEST(EBMLWalkerTest, TrackEntryFieldsAndDefaults)
{
    const Bytes entry = Concat({
        Unsigned(0xD7, 2),
        Unsigned(0x83, 2),
        String(0x86, "A_VORBIS"),
        Element(0x63A2, {1, 2, 3}),
        Float32(0x23314F, 0.5f),
        Master(0xE1, {Unsigned(0x9F, 6), Unsigned(0x6264, 24)}),
        Unsigned(0x73C5, 0x1122334455667788ull, 8),
        String(0x258688, ""),
        Element(0x6DE7, {9}),   // MinCache: skipped
    });
    Walk1 w(entry);
    MatroskaTrack track{};
    ASSERT_EQ(w.walker.Walk(kTrackEntrySchema, &track), 0);
    EXPECT_EQ(w.walker.depth, 0);
    EXPECT_EQ(w.stream.Tell(), static_cast<int64_t>(entry.size()));
    EXPECT_EQ(track.TrackNumber, 2u);
    EXPECT_EQ(track.TrackType, 2u);
    EXPECT_STREQ(track.CodecID, "A_VORBIS");
    ASSERT_EQ(track.CodecPrivate.size, 3);
    EXPECT_EQ(track.CodecPrivate.data[2], 3);
    // TrackNumber and TrackType each take id, size and one data byte; CodecID takes 2 + 8 bytes;
    // CodecPrivate adds a 2-byte id and a 1-byte size. The data therefore starts at 19.
    EXPECT_EQ(track.CodecPrivate.position, 3 + 3 + 10 + 3);   // after TrackNumber, TrackType, CodecID, id, size
    // Language and the flags below are not in the entry, so these values come from the schema's
    // defaults.
    EXPECT_STREQ(track.Language, "eng");
    EXPECT_EQ(track.FlagDefault, 1u);
    EXPECT_EQ(track.FlagEnabled, 1u);
    EXPECT_EQ(track.FlagLacing, 1u);
    EXPECT_EQ(track.FlagForced, 0u);
    // 0.5 has an exact 4-byte form, so it can be compared for equality after widening to double.
    EXPECT_EQ(track.TrackTimecodeScale, 0.5);
    EXPECT_EQ(track.Audio.head.id, 0xE1u);
    // The two children take 3 and 4 bytes, the second being longer because of its 2-byte id. The
    // head's size counts the payload only.
    EXPECT_EQ(track.Audio.head.size, 7u);
    // Defaults are applied inside a nested master too, once that master is present.
    EXPECT_EQ(track.Audio.SamplingFrequency, 8000.0);
    EXPECT_EQ(track.Audio.Channels, 6u);
    EXPECT_EQ(track.Audio.BitDepth, 24u);
    EXPECT_EQ(track.Video.head.id, 0u);   // absent master: untouched
    EXPECT_EQ(track.TrackUID, 0x1122334455667788ull);
    ASSERT_NE(track.CodecName, nullptr);   // a string of size 0 is an empty string
    EXPECT_STREQ(track.CodecName, "");
    EBMLFreeRecord(kTrackEntrySchema, &track);
    // Releasing also clears the pointers, so the record can be released again or reused without
    // touching freed memory.
    EXPECT_EQ(track.CodecID, nullptr);
    EXPECT_EQ(track.Language, nullptr);
    EXPECT_EQ(track.CodecPrivate.data, nullptr);
}

TEST(EBMLWalkerTest, EBMLHeaderDefaultsAndSignedValues)
{
    Walk1 w(Concat({String(0x4282, "matroska"), Unsigned(0x4287, 4)}));
    EBMLHeader header{};
    ASSERT_EQ(w.walker.Walk(kEBMLHeaderSchema, &header), 0);
    // Only DocType and DocTypeVersion are in the bytes; the other numbers are defaults.
    EXPECT_EQ(header.EBMLVersion, 1u);
    EXPECT_EQ(header.EBMLMaxIDLength, 4u);
    EXPECT_EQ(header.EBMLMaxSizeLength, 8u);
    EXPECT_STREQ(header.DocType, "matroska");
    EXPECT_EQ(header.DocTypeVersion, 4u);
    EXPECT_EQ(header.DocTypeReadVersion, 1u);
    EBMLFreeRecord(kEBMLHeaderSchema, &header);

    // -5 in three bytes is FF FF FB. It has to be sign-extended to 64 bits, as otherwise the date
    // would read as 16777211.
    Walk1 info(Concat({Signed(0x4461, -5, 3), Float(0x4489, 1234.5)}));
    MatroskaInfo record{};
    ASSERT_EQ(info.walker.Walk(kInfoSchema, &record), 0);
    EXPECT_EQ(record.DateUTC, -5);
    EXPECT_EQ(record.Duration, 1234.5);
    EXPECT_EQ(record.TimecodeScale, 1000000u);
    EBMLFreeRecord(kInfoSchema, &record);
}

TEST(EBMLWalkerTest, UnknownElementsAreSkippedAlsoMasters)
{
    // The unknown master holds a TrackNumber and a CodecID of its own. It must be skipped as a
    // whole: if the walker went into it, those children would be taken for fields of the track.
    const Bytes bytes = Concat({
        Master(0x3A2B3C, {Unsigned(0xD7, 9), String(0x86, "X")}),   // not in the table
        Element(0xEC, Bytes(300, 0)),                                 // Void
        Unsigned(0xD7, 4),
    });
    Walk1 w(bytes);
    MatroskaTrack track{};
    ASSERT_EQ(w.walker.Walk(kTrackEntrySchema, &track), 0);
    // 4 comes from the element after the Void, which shows that both skips ended exactly on the
    // next id.
    EXPECT_EQ(track.TrackNumber, 4u);
    EXPECT_EQ(track.CodecID, nullptr);
    EBMLFreeRecord(kTrackEntrySchema, &track);
}

TEST(EBMLWalkerTest, MalformedElementsEndTheWalk)
{
    struct Case {
        const char* name;
        Bytes bytes;
        int expected;
    };
    // The codes tell the causes apart: -50 for a size that the element's type cannot have, -208
    // for an id or size without a valid marker, -39 for data that runs past the end of the file.
    // An error in a nested master comes out of the outer Walk unchanged.
    const Case kCases[] = {
        {"unsigned of size 0", Element(0xD7, {}), -50},
        {"unsigned of size 9", Element(0xD7, Bytes(9, 1)), -50},
        {"float of size 5", Element(0x23314F, Bytes(5, 0)), -50},
        {"id below 0x10", {0x0F, 0x81, 0x00}, -208},
        {"size byte 0x00", {0xD7, 0x00, 0x01}, -208},
        {"skip past the end", Concat({ID(0x6DE7), VInt(50), Bytes(3, 0)}), -39},
        {"string past the end", Concat({ID(0x86), VInt(50), Bytes(3, 'a')}), -39},
        {"truncated unsigned", Concat({ID(0xD7), VInt(4), Bytes(2, 1)}), -39},
        {"error inside a nested master", Master(0xE0, {Element(0xB0, {})}), -50},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Walk1 w(c.bytes);
        MatroskaTrack track{};
        EXPECT_EQ(w.walker.Walk(kTrackEntrySchema, &track), c.expected);
        // A failed walk may already have stored allocated values in the record, so it needs
        // releasing just as a complete one does.
        EBMLFreeRecord(kTrackEntrySchema, &track);
        EXPECT_EQ(track.Language, nullptr);
    }
}

TEST(EBMLWalkerTest, BlockGroupAndSimpleBlockShareOneArrayInFileOrder)
{
    const Bytes cluster = Concat({
        Unsigned(0xE7, 1000),
        Master(0xA0, {Element(0xA1, BlockData(1, 5, 0, {Bytes(10, 1)})), Unsigned(0x9B, 40),
                      Signed(0xFB, -3, 1), Signed(0xFB, 7, 1)}),
        Element(0xA3, BlockData(2, -2, 0x80, {Bytes(4, 2), Bytes(6, 3)}, Lacing::Xiph)),
    });
    Walk1 w(cluster);
    MatroskaCluster record{};
    ASSERT_EQ(w.walker.Walk(kClusterSchema, &record), 0);
    EXPECT_EQ(record.Timecode, 1000u);
    // A SimpleBlock is wrapped in a group entry of its own, so code reading the cluster needs to
    // go through one array only.
    ASSERT_EQ(record.BlockGroup.count, 2);
    const MatroskaBlockGroup* group = EBMLElementAt<MatroskaBlockGroup>(record.BlockGroup, 0);
    EXPECT_EQ(group->head.id, 0xA0u);
    EXPECT_EQ(group->BlockDuration, 40u);
    // A repeated element adds to its array instead of overwriting the earlier value.
    ASSERT_EQ(group->ReferenceBlock.count, 2);
    EXPECT_EQ(*EBMLElementAt<int64_t>(group->ReferenceBlock, 0), -3);
    EXPECT_EQ(*EBMLElementAt<int64_t>(group->ReferenceBlock, 1), 7);
    EXPECT_EQ(group->Block.id, 0xA1u);
    EXPECT_EQ(group->Block.trackNumber, 1u);
    EXPECT_EQ(group->Block.timecode, 5);
    EXPECT_EQ(group->Block.frameSize, 10);
    // 1000 needs two data bytes, which makes Timecode 4 bytes long. The 4-byte head is a one-byte
    // track number, a two-byte timecode and the flags, so the frame starts at 12.
    EXPECT_EQ(group->Block.dataOffset, 4 + 2 + 2 + 4);   // Timecode, group header, block header, 4-byte head
    const MatroskaBlockGroup* simple = EBMLElementAt<MatroskaBlockGroup>(record.BlockGroup, 1);
    EXPECT_EQ(simple->head.id, 0u);   // only the Block is filled
    EXPECT_EQ(simple->Block.id, 0xA3u);
    EXPECT_EQ(simple->Block.trackNumber, 2u);
    EXPECT_EQ(simple->Block.timecode, -2);
    // The 0x80 passed in is combined with 0x02, the bit for Xiph lacing.
    EXPECT_EQ(simple->Block.flags, 0x82);
    // The count is stored as the number of frames minus one, so two frames give 1.
    EXPECT_EQ(simple->Block.laceCount, 1);
    ASSERT_NE(simple->Block.laceSizes, nullptr);
    EXPECT_EQ(simple->Block.laceSizes[0], 4);
    // The last size is not in the file. It is what remains of the 16-byte block after 6 bytes of
    // header and the first frame's 4 bytes.
    EXPECT_EQ(simple->Block.laceSizes[1], 6);
    EXPECT_EQ(simple->Block.position + 6, simple->Block.dataOffset);   // 4-byte head, count, one lace byte
    EBMLFreeRecord(kClusterSchema, &record);
    EXPECT_EQ(record.BlockGroup.count, 0);
    EXPECT_EQ(record.BlockGroup.elements, nullptr);
}

TEST(EBMLWalkerTest, SimpleTagsNestUntilTheStackIsFull)
{
    // Depth 1 is the Tags element, 2 the Tag; SimpleTags open 3 and up, and the 17th open master fails.
    auto nested = [](int levels) {
        // The leaf is built first and then wrapped once per level, so the only TagName sits in the
        // innermost SimpleTag.
        Bytes inner = String(0x45A3, "leaf");
        for (int i = 0; i < levels; ++i)
            inner = Element(0x67C8, inner);
        return Element(0x7373, inner);
    };
    // With 14 levels the SimpleTags occupy depths 3 to 16 and just fit; with 15 the innermost
    // would need depth 17.
    for (int levels : {14, 15}) {
        SCOPED_TRACE(levels);
        Walk1 w(nested(levels));
        MatroskaTags tags{};
        const int result = w.walker.Walk(kTagsSchema, &tags);
        EXPECT_EQ(result, levels == 14 ? 0 : -4);
        if (levels == 14) {
            const MatroskaSimpleTag* tag =
                EBMLElementAt<MatroskaSimpleTag>(EBMLElementAt<MatroskaTag>(tags.Tag, 0)->SimpleTag, 0);
            // The first SimpleTag is already in hand, so levels - 1 steps lead to the innermost
            // one.
            for (int i = 1; i < levels; ++i) {
                ASSERT_EQ(tag->SimpleTag.count, 1);
                tag = EBMLElementAt<MatroskaSimpleTag>(tag->SimpleTag, 0);
            }
            EXPECT_STREQ(tag->TagName, "leaf");
        }
        // This also runs for the walk that failed, where the record may hold a partly built chain
        // of tags.
        EBMLFreeRecord(kTagsSchema, &tags);
    }
    // The same limit is checked without any data: PushMaster accepts kMaxDepth masters and refuses
    // the next with the code that Walk returned above.
    EBMLStream stream;
    EBMLWalker walker;
    walker.stream = &stream;
    for (int i = 0; i < EBMLWalker::kMaxDepth; ++i)
        EXPECT_EQ(walker.PushMaster(10), 0);
    EXPECT_EQ(walker.PushMaster(10), -4);
}

TEST(EBMLWalkerTest, CodecPrivateClaimingTwoGiBFailsBeforeAnyAllocation)
{
    // The size field claims 0x80000000 bytes, but the file is padded to only 100. The claim has to
    // be checked against what the file still holds, not just against a maximum.
    Bytes bytes = Concat({Unsigned(0xD7, 1), ID(0x63A2), VInt(0x80000000ull, 5)});
    bytes.resize(100, 0x55);
    Walk1 w(bytes);
    MatroskaTrack track{};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // With the address space capped at 1 GiB above what is mapped, a 2 GiB allocation would fail and show
    // as -108; refusing the size first gives -39.
    long pages = 0;
    // The first field of statm is the size of the mapped address space in pages, hence the
    // multiplication by the page size below.
    std::ifstream("/proc/self/statm") >> pages;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    rlimit capped = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process is allowed to
    // restore the saved value afterwards.
    capped.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{1} << 30);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
#endif
    const int result = w.walker.Walk(kTrackEntrySchema, &track);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The limit is restored before any expectation is checked, so that neither failure reporting
    // nor later tests run under the cap.
    setrlimit(RLIMIT_AS, &saved);
#endif
    EXPECT_EQ(result, -39);
    EXPECT_EQ(track.TrackNumber, 1u);
    EXPECT_EQ(track.CodecPrivate.data, nullptr);
    // The position is set although the read was refused: 3 bytes of TrackNumber, a 2-byte id and a
    // 5-byte size.
    EXPECT_EQ(track.CodecPrivate.position, 3 + 2 + 5);
    // The claimed size must not have made the stream's window grow either.
    EXPECT_LE(w.stream.capacity, 4096);
    EBMLFreeRecord(kTrackEntrySchema, &track);
}

TEST(EBMLWalkerTest, BlockHeadersAndLacing)
{
    struct Case {
        const char* name;
        Bytes data;
        int expected;
        // The number of frames minus one. It is compared only when parsing succeeds, as are the
        // fields below.
        int laceCount;
        // The table is filled for Xiph and EBML lacing only. With fixed lacing the frames are
        // equal, so frameSize is enough: three frames of 5 bytes give a count of 2, a size of 5
        // and no table.
        std::vector<int> laceSizes;   // empty: no table
        int frameSize;
        // Counted from the start of the block. For the Xiph case it is 4 bytes of head, the count
        // byte, two lace bytes for 300 (255 + 45) and one for 2, which makes 8; the last frame's
        // size is not stored.
        int dataOffset;
    };
    // EBML lacing stores the first size and then signed differences: 100, -10 and +110, the last
    // needing two bytes because one byte reaches only 63. In the negative case 0x82 is 2 and 0x9C
    // is 28 - 63 = -35, so the second frame would be -33 bytes long. Sizes that add up to exactly
    // the bytes left are refused as well, since nothing would remain for the last frame.
    const Case kCases[] = {
        {"no lacing, size 4", BlockData(1, 0, 0x80, {Bytes(0)}), 0, 0, {}, 0, 4},
        {"no lacing, 2-byte track", BlockData(200, 0, 0, {Bytes(9)}), 0, 0, {}, 9, 5},
        {"size 3", {0x81, 0x00, 0x00}, -208, 0, {}, 0, 0},
        {"track number without marker", {0x00, 0x00, 0x00, 0x00, 0x00}, -208, 0, {}, 0, 0},
        {"laced but no count byte", {0x81, 0x00, 0x00, 0x02}, -208, 0, {}, 0, 0},
        {"fixed lacing", BlockData(1, 0, 0, {Bytes(5), Bytes(5), Bytes(5)}, Lacing::Fixed), 0, 2, {}, 5, 5},
        {"Xiph lacing", BlockData(1, 0, 0, {Bytes(300), Bytes(2), Bytes(7)}, Lacing::Xiph), 0, 2, {300, 2, 7}, 0, 8},
        {"Xiph lace bytes all 255", {0x81, 0, 0, 0x02, 0x01, 0xFF, 0xFF, 0xFF}, -39, 1, {}, 0, 0},
        {"Xiph sums past the block", {0x81, 0, 0, 0x02, 0x01, 0x09, 1, 2, 3}, -208, 1, {}, 0, 0},
        {"Xiph sum fills the block", {0x81, 0, 0, 0x02, 0x01, 0x04, 1, 2, 3, 4}, -208, 1, {}, 0, 0},
        {"EBML lacing", BlockData(1, 0, 0, {Bytes(100), Bytes(90), Bytes(200), Bytes(3)}, Lacing::EBML), 0, 3,
         {100, 90, 200, 3}, 0, 5 + 1 + 1 + 2},
        {"EBML negative frame", {0x81, 0, 0, 0x06, 0x02, 0x82, 0x9C, 1, 2, 3, 4}, -208, 2, {}, 0, 0},
        {"EBML sums past the block", {0x81, 0, 0, 0x06, 0x01, 0x90, 1, 2, 3}, -208, 1, {}, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The padding on both sides shows that offsets are absolute and that the block's size sets
        // the limit, not the end of the file. After the lace bytes that are all 255, a read
        // running on into 0xEE would find a terminator and miss the expected -39.
        Bytes file = Bytes(3, 0xEE);   // the block starts at offset 3
        Append(file, c.data);
        Append(file, Bytes(4, 0xEE));
        TempFile temp(file);
        EBMLStream stream;
        ASSERT_EQ(stream.Init(temp.Fd()), 0);
        stream.Seek(3);
        MatroskaBlock block{};
        EXPECT_EQ(ParseMatroskaBlock(&stream, c.data.size(), &block), c.expected);
        // This holds for the malformed cases too: the stream ends up at the end of the block
        // whatever the result.
        EXPECT_EQ(stream.Tell(), 3 + static_cast<int64_t>(c.data.size()));   // frames are never read
        if (c.expected == 0) {
            EXPECT_EQ(block.laceCount, c.laceCount);
            EXPECT_EQ(block.dataOffset, 3 + c.dataOffset);
            if (c.laceSizes.empty()) {
                EXPECT_EQ(block.laceSizes, nullptr);
                EXPECT_EQ(block.frameSize, c.frameSize);
            } else {
                ASSERT_NE(block.laceSizes, nullptr);
                // The table has laceCount + 1 entries, because it includes the last frame, whose
                // size is worked out from the rest.
                EXPECT_EQ(std::vector<int>(block.laceSizes, block.laceSizes + block.laceCount + 1), c.laceSizes);
            }
        }
        // No schema is involved here, so the lace table has to be freed by hand; for the cases
        // without one the pointer is null, which free accepts.
        std::free(block.laceSizes);
        stream.Release();
    }
}

TEST(EBMLWalkerTest, FreeRecordReleasesAWholeTree)
{
    // Everything the walker allocates, at every level; LeakSanitizer checks that nothing stays behind.
    const Bytes segment = Concat({
        Master(0x1549A966, {String(0x7BA9, "title"), String(0x4D80, "mux"), Element(0x73A4, Bytes(16, 1))}),
        Master(0x1654AE6B,
               {Master(0xAE, {Unsigned(0xD7, 1), String(0x86, "V_X"), Element(0x63A2, Bytes(40, 2)),
                              String(0x536E, "name"),
                              Master(0x6D80, {Master(0x6240, {Master(0x5034, {Element(0x4255, {1, 2})})})})}),
                Master(0xAE, {Unsigned(0xD7, 2), String(0x22B59C, "ger")})}),
        Master(0x1941A469, {Master(0x61A7, {String(0x466E, "a.txt"), String(0x4660, "text/plain"),
                                            Element(0x465C, Bytes(5, 'x'))})}),
        Master(0x1043A770,
               {Master(0x45B9, {Master(0xB6, {Unsigned(0x73C4, 9),
                                              Master(0x8F, {Unsigned(0x90, 1), Unsigned(0x90, 2), Unsigned(0x90, 3),
                                                            Master(0x80, {String(0x85, "Chapter 1")})})})})}),
        Master(0x1C53BB6B, {Master(0xBB, {Unsigned(0xB3, 0), Master(0xB7, {Unsigned(0xF7, 1)})})}),
        Master(0x1254C367, {Master(0x7373, {Master(0x67C8, {String(0x45A3, "T"), String(0x4487, "v"),
                                                            Master(0x67C8, {String(0x45A3, "N")})})})}),
        Master(0x114D9B74, {Master(0x4DBB, {Unsigned(0x53AB, 0x1549A966), Unsigned(0x53AC, 12)})}),
        Master(0x1F43B675, {Unsigned(0xE7, 0),
                            Element(0xA3, BlockData(1, 0, 0, {Bytes(3), Bytes(4), Bytes(5)}, Lacing::EBML)),
                            Master(0xA0, {Element(0xA1, BlockData(1, 0, 0, {Bytes(3), Bytes(4)}, Lacing::Xiph)),
                                          Signed(0xFB, -1, 1)})}),
    });
    Walk1 w(segment);
    MatroskaSegment record{};
    ASSERT_EQ(w.walker.Walk(kSegmentSchema, &record), 0);
    ASSERT_EQ(record.Tracks.count, 1);
    const MatroskaTracks* tracks = EBMLElementAt<MatroskaTracks>(record.Tracks, 0);
    ASSERT_EQ(tracks->TrackEntry.count, 2);
    // The second track gives its language explicitly, and that must replace the default "eng".
    EXPECT_STREQ(EBMLElementAt<MatroskaTrack>(tracks->TrackEntry, 1)->Language, "ger");
    ASSERT_EQ(record.Chapters.EditionEntry.count, 1);
    const MatroskaChapterAtom* atom =
        EBMLElementAt<MatroskaChapterAtom>(EBMLElementAt<MatroskaEdition>(record.Chapters.EditionEntry, 0)->ChapterAtom, 0);
    // The atom in the file has neither a start time nor an enabled flag, so both values are
    // defaults. This one does not fit a signed 64-bit integer.
    EXPECT_EQ(atom->ChapterTimeStart, 0x8000000000000000ull);
    EXPECT_EQ(atom->ChapterFlagEnabled, 1u);
    ASSERT_EQ(atom->ChapterTrack.trackNumbers.count, 3);
    EXPECT_EQ(*EBMLElementAt<uint64_t>(atom->ChapterTrack.trackNumbers, 2), 3u);
    // Capacity goes from 2 to 4 with the third track number, so one slot stays unused.
    EXPECT_EQ(atom->ChapterTrack.trackNumbers.capacity, 4);
    EXPECT_EQ(EBMLElementAt<MatroskaSeek>(EBMLElementAt<MatroskaSeekHead>(record.SeekHead, 0)->Seek, 0)->SeekPosition,
              12u);
    const MatroskaCluster* cluster = EBMLElementAt<MatroskaCluster>(record.Cluster, 0);
    ASSERT_EQ(cluster->BlockGroup.count, 2);
    // The SimpleBlock comes first in the cluster and therefore has index 0. Its third size, 5, is
    // the one derived from the remaining bytes.
    EXPECT_EQ(EBMLElementAt<MatroskaBlockGroup>(cluster->BlockGroup, 0)->Block.laceSizes[2], 5);
    EBMLFreeRecord(kSegmentSchema, &record);
    EXPECT_EQ(record.Tracks.elements, nullptr);
    EXPECT_EQ(record.Attachments.AttachedFile.elements, nullptr);
    EXPECT_EQ(record.Cluster.count, 0);
    EBMLFreeRecord(kSegmentSchema, &record);   // a second release finds nothing left
}

TEST(EBMLWalkerTest, ArraysGrowByDoubling)
{
    EBMLArray array{};
    // An element size of zero or less is refused with null, and the array stays empty for the loop
    // below.
    EXPECT_EQ(EBMLArrayAppend(&array, 0), nullptr);
    EXPECT_EQ(EBMLArrayAppend(&array, -8), nullptr);
    // Capacity after each append: it starts at 2 and doubles when the array is full, at the 3rd,
    // 5th and 9th element.
    const int expected[] = {2, 2, 4, 4, 8, 8, 8, 8, 16};
    for (int i = 0; i < 9; ++i) {
        auto* element = static_cast<uint64_t*>(EBMLArrayAppend(&array, 8));
        ASSERT_NE(element, nullptr);
        // New slots must read as zero even after growth, since the walker relies on absent fields
        // being zero or null.
        EXPECT_EQ(*element, 0u);
        *element = i + 100;
        EXPECT_EQ(array.capacity, expected[i]);
    }
    EXPECT_EQ(array.count, 9);
    // The first element has been through three enlargements by now. It is looked up again through
    // the array, because growing may move the elements.
    EXPECT_EQ(*EBMLElementAt<uint64_t>(array, 0), 100u);
    EXPECT_EQ(*EBMLElementAt<uint64_t>(array, 8), 108u);
    std::free(array.elements);
}

TEST(EBMLWalkerTest, ClusterBeyondFourGiBIsWalkedToItsLastBlock)
{
    // A sparse file: a Segment of unknown size holding one Cluster of 4.5 GiB whose last child is a
    // SimpleBlock; the walker runs at depth 2 under the Segment, as the reader sets it up.
    const uint64_t clusterSize = (uint64_t{9} << 29);
    const Bytes block = Element(0xA3, BlockData(1, 3, 0x80, {Bytes(20, 0x77)}));
    const Bytes timecode = Unsigned(0xE7, 5);
    // The Void fills the gap: the cluster's size less the Timecode, the Void's own 1-byte id and
    // 8-byte size, and the block at the end. The result is still above 4 GiB, so skipping it needs
    // 64-bit arithmetic.
    const uint64_t voidSize = clusterSize - timecode.size() - 1 - 8 - block.size();
    Bytes head = Concat({ID(0x18538067), UnknownSize(8)});
    const int64_t segmentStart = static_cast<int64_t>(head.size());
    Append(head, Concat({ID(0x1F43B675), VInt(clusterSize, 8)}));
    const int64_t clusterStart = static_cast<int64_t>(head.size());
    Append(head, timecode);
    Append(head, Concat({ID(0xEC), VInt(voidSize, 8)}));
    TempFile file(head);
    const int out = open(file.Path().c_str(), O_WRONLY);
    ASSERT_GE(out, 0);
    // The block is placed so that its last byte is also the last byte of the cluster.
    const int64_t blockAt = clusterStart + static_cast<int64_t>(clusterSize - block.size());
    // Writing this far past the end extends the file and leaves a hole for the Void's data, so the
    // test needs hardly any disk space.
    ASSERT_EQ(pwrite(out, block.data(), block.size(), blockAt), static_cast<ssize_t>(block.size()));
    close(out);
    const int fd = open(file.Path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    EBMLStream stream;
    ASSERT_EQ(stream.Init(fd), 0);
    ASSERT_EQ(stream.fileSize, clusterStart + static_cast<int64_t>(clusterSize));
    EBMLWalker walker;
    walker.stream = &stream;
    walker.depth = 2;
    // An 8-byte unknown size has all its data bits set, and the Segment's entry carries that raw
    // value as its size.
    walker.stack[0] = {segmentStart, 0x00FFFFFFFFFFFFFFull};
    walker.stack[1] = {clusterStart, clusterSize};
    // Init leaves the stream at offset 0, whereas Walk reads from the current position, so the
    // stream has to be moved to the cluster's first child.
    stream.Seek(clusterStart);
    MatroskaCluster cluster{};
    EXPECT_EQ(walker.Walk(kClusterSchema, &cluster), 0);
    // Only the Cluster was closed; the Segment's entry remains open for its next child.
    EXPECT_EQ(walker.depth, 1);
    EXPECT_EQ(cluster.Timecode, 5u);
    ASSERT_EQ(cluster.BlockGroup.count, 1);
    const MatroskaBlock& last = EBMLElementAt<MatroskaBlockGroup>(cluster.BlockGroup, 0)->Block;
    // The block's id and size take one byte each, and its head another 4. Both offsets lie above 4
    // GiB and would come out wrong if they passed through a 32-bit integer.
    EXPECT_EQ(last.position, blockAt + 2);
    EXPECT_EQ(last.dataOffset, blockAt + 2 + 4);
    EXPECT_EQ(last.frameSize, 20);
    // The block's timecode is kept as stored; the cluster's 5 is not added to it.
    EXPECT_EQ(last.timecode, 3);
    EXPECT_EQ(stream.Tell(), stream.fileSize);
    EBMLFreeRecord(kClusterSchema, &cluster);
    stream.Release();
    close(fd);
}

}  // namespace
