// The schema tables of the EBML header and of the Matroska Segment tree. Every row is made by a helper
// that checks the field's type against the row's kind, so a row cannot point at a field of another kind.
#include "EBMLWalker.h"

#include <cstddef>
#include <type_traits>

namespace {

// The initialiser is positional, so it must follow the field order of EBMLSchemaRow. Defaults
// start at zero and pointers at null; each helper below then sets just the one its kind needs.
constexpr EBMLSchemaRow MakeRow(uint32_t id, uint32_t kind, size_t elementSize, size_t offset)
{
    return EBMLSchemaRow{id, kind, static_cast<uint32_t>(elementSize), static_cast<uint32_t>(offset), 0, 0, 0.0,
                         nullptr, nullptr};
}

// F comes from decltype of the record's field, so the assertion tests the real declaration:
// changing a field from uint64_t to uint32_t stops the build instead of letting an 8-byte value be
// described over 4 bytes.
template <class F> constexpr EBMLSchemaRow UnsignedRow(uint32_t id, size_t offset, uint64_t byDefault)
{
    static_assert(std::is_same_v<F, uint64_t>);
    EBMLSchemaRow row = MakeRow(id, kEBMLUnsigned, 0, offset);
    row.defaultUnsigned = byDefault;
    return row;
}

// Takes no default, so a signed row keeps the zeros from MakeRow.
template <class F> constexpr EBMLSchemaRow SignedRow(uint32_t id, size_t offset)
{
    static_assert(std::is_same_v<F, int64_t>);
    return MakeRow(id, kEBMLSigned, 0, offset);
}

template <class F> constexpr EBMLSchemaRow FloatRow(uint32_t id, size_t offset, double byDefault)
{
    static_assert(std::is_same_v<F, double>);
    EBMLSchemaRow row = MakeRow(id, kEBMLFloat, 0, offset);
    row.defaultFloat = byDefault;
    return row;
}

// Serves both string kinds, which is why the kind is a parameter here and fixed in the other
// scalar helpers. A nullptr default leaves the row without a default string.
template <class F> constexpr EBMLSchemaRow StringRow(uint32_t id, uint32_t kind, size_t offset, const char* byDefault)
{
    static_assert(std::is_same_v<F, char*>);
    EBMLSchemaRow row = MakeRow(id, kind, 0, offset);
    row.defaultString = byDefault;
    return row;
}

template <class F> constexpr EBMLSchemaRow BinaryRow(uint32_t id, size_t offset)
{
    static_assert(std::is_same_v<F, EBMLBinary>);
    return MakeRow(id, kEBMLBinaryKind, 0, offset);
}

// For a nested record stored in place, not through a pointer or array. With head at offset 0 of a
// standard-layout type, the record's address is also the address of its EBMLMaster, so one offset
// serves for both.
template <class F> constexpr EBMLSchemaRow MasterRow(uint32_t id, size_t offset, const EBMLSchemaRow* children)
{
    static_assert(std::is_standard_layout_v<F> && std::is_same_v<decltype(F::head), EBMLMaster> &&
                  offsetof(F, head) == 0);
    EBMLSchemaRow row = MakeRow(id, kEBMLMasterKind, 0, offset);
    row.children = children;
    return row;
}

// F is the field's type and E the type of one element. The EBMLArray type does not name its
// element, so E has to be passed by hand. Record elements must begin their description with an
// EBMLMaster head; plain values must take 8 bytes, as uint64_t and int64_t do.
template <class F, class E>
constexpr EBMLSchemaRow ArrayRow(uint32_t id, uint32_t kind, size_t offset, const EBMLSchemaRow* children)
{
    static_assert(std::is_same_v<F, EBMLArray>);
    if constexpr (std::is_class_v<E>)
        static_assert(std::is_standard_layout_v<E> && std::is_same_v<decltype(E::head), EBMLMaster>);
    else
        static_assert(sizeof(E) == 8);
    // Rows from this helper are the only ones with a nonzero element size, for example 8 for
    // trackNumbers and 24 + 16 = 40 for MatroskaTracks.
    EBMLSchemaRow row = MakeRow(id, kind, sizeof(E), offset);
    row.children = children;
    return row;
}

template <class F> constexpr EBMLSchemaRow BlockRow(uint32_t id, size_t offset)
{
    static_assert(std::is_same_v<F, MatroskaBlock>);
    return MakeRow(id, kEBMLBlock, 0, offset);
}

// Names a known element that has no field in the record. Its offset of 0 is a filler, not a place
// to store anything.
constexpr EBMLSchemaRow SkipRow(uint32_t id) { return MakeRow(id, kEBMLSkip, 0, 0); }
// Closes every table. A table is handed on as a bare pointer, which loses its length, so the end
// has to be marked in the data. Id 0 can do this because a valid EBML id has a marker bit set and
// is never 0; the kind alone would not tell this row from a SkipRow.
constexpr EBMLSchemaRow kEnd = MakeRow(0, kEBMLSkip, 0, 0);

}  // namespace

// Each macro takes the type and the offset from the same R and f, so the checked field and the
// described field cannot differ. EBML_U(0xD7, MatroskaTrack, TrackNumber, 0) becomes
// UnsignedRow<uint64_t>(0xD7, offsetof(MatroskaTrack, TrackNumber), 0).
#define EBML_U(id, R, f, d) UnsignedRow<decltype(R::f)>(id, offsetof(R, f), d)
#define EBML_S(id, R, f) SignedRow<decltype(R::f)>(id, offsetof(R, f))
#define EBML_F(id, R, f, d) FloatRow<decltype(R::f)>(id, offsetof(R, f), d)
#define EBML_ASCII(id, R, f, d) StringRow<decltype(R::f)>(id, kEBMLASCII, offsetof(R, f), d)
#define EBML_UTF8(id, R, f, d) StringRow<decltype(R::f)>(id, kEBMLUTF8, offsetof(R, f), d)
#define EBML_BIN(id, R, f) BinaryRow<decltype(R::f)>(id, offsetof(R, f))
#define EBML_MASTER(id, R, f, children) MasterRow<decltype(R::f)>(id, offsetof(R, f), children)
// The children table must be one written for E. The assertions check E and the array field, but
// nothing compares E with the record type used inside children.
#define EBML_MASTERS(id, R, f, E, children) \
    ArrayRow<decltype(R::f), E>(id, kEBMLMasterKind, offsetof(R, f), children)
#define EBML_VALUES(id, kind, R, f, E) ArrayRow<decltype(R::f), E>(id, kind, offsetof(R, f), nullptr)
// Points a second id at an array that another row already fills. E and children have to match that
// other row, since both describe elements of the same array.
#define EBML_ALIASES(id, R, f, E, children) ArrayRow<decltype(R::f), E>(id, kEBMLAlias, offsetof(R, f), children)
#define EBML_BLOCK(id, R, f) BlockRow<decltype(R::f)>(id, offsetof(R, f))

// Each record holds exactly its table's fields after the head: a field added without a row (or the
// reverse) changes a size below.
static_assert(sizeof(EBMLMaster) == 24 && sizeof(EBMLArray) == 16 && sizeof(EBMLBinary) == 24);
// EBMLHeader has no head: six numbers and one string pointer give 7 * 8 = 56 bytes. The sums here
// count a pointer as 8 bytes, so they rest on a 64-bit build.
static_assert(sizeof(EBMLHeader) == 7 * 8);
// The six 8-byte fields are TimecodeScale, Duration, three strings and DateUTC; the last 24 bytes
// are the binary SegmentUID, giving 96 in all.
static_assert(sizeof(MatroskaInfo) == 24 + 6 * 8 + 24);
static_assert(sizeof(MatroskaVideo) == 24 + 14 * 8);
static_assert(sizeof(MatroskaAudio) == 24 + 4 * 8);
static_assert(sizeof(MatroskaContentCompression) == 24 + 8 + 24);
static_assert(sizeof(MatroskaContentEncoding) == 24 + 3 * 8 + sizeof(MatroskaContentCompression));
static_assert(sizeof(MatroskaContentEncodings) == 24 + 16);
// Skip rows add nothing to the sum: of the rows in kTrackEntrySchema, 15 are plain 8-byte fields,
// CodecPrivate takes 24, and the nested records take 136, 56 and 40. With the head that is 400
// bytes.
static_assert(sizeof(MatroskaTrack) == 24 + 15 * 8 + 24 + sizeof(MatroskaVideo) + sizeof(MatroskaAudio) +
                                           sizeof(MatroskaContentEncodings));
static_assert(sizeof(MatroskaTracks) == 24 + 16);
static_assert(sizeof(MatroskaAttachedFile) == 24 + 3 * 8 + 24);
static_assert(sizeof(MatroskaAttachments) == 24 + 16);
static_assert(sizeof(MatroskaChapterDisplay) == 24 + 8);
static_assert(sizeof(MatroskaChapterTrack) == 24 + 2 * 16);
static_assert(sizeof(MatroskaChapterAtom) == 24 + 6 * 8 + sizeof(MatroskaChapterTrack));
static_assert(sizeof(MatroskaEdition) == 24 + 16 + 4 * 8);
static_assert(sizeof(MatroskaChapters) == 24 + 16);
static_assert(sizeof(MatroskaCueTrackPositions) == 24 + 3 * 8);
static_assert(sizeof(MatroskaCuePoint) == 24 + 8 + 16);
static_assert(sizeof(MatroskaCues) == 24 + 16);
static_assert(sizeof(MatroskaSimpleTag) == 24 + 2 * 8 + 16);
static_assert(sizeof(MatroskaTag) == 24 + 16);
static_assert(sizeof(MatroskaTags) == 24 + 16);
static_assert(sizeof(MatroskaSeek) == 24 + 2 * 8);
static_assert(sizeof(MatroskaSeekHead) == 24 + 16);
// MatroskaBlock has no table of its own, since a BlockRow carries no children, so this sum is its
// only layout check here: 72 bytes.
static_assert(sizeof(MatroskaBlock) == 24 + 8 + 3 * 4 + 4 + 8 + 8 + 8);
static_assert(sizeof(MatroskaBlockGroup) == 24 + 8 + 16 + sizeof(MatroskaBlock));
// BlockGroup counts once, as 16 bytes, although two rows of kClusterSchema point at it. The last 8
// bytes belong to no row of that table.
static_assert(sizeof(MatroskaCluster) == 24 + 3 * 8 + 16 + 8);
static_assert(sizeof(MatroskaSegment) == 24 + 5 * 16 + sizeof(MatroskaAttachments) + sizeof(MatroskaChapters) +
                                             sizeof(MatroskaCues));

// These defaults follow EBML, where an omitted element takes its default value. DocType therefore
// has the text "none" as its default where most other strings in these tables have a null pointer.
const EBMLSchemaRow kEBMLHeaderSchema[] = {
    EBML_U(0x4286, EBMLHeader, EBMLVersion, 1),
    EBML_U(0x42F7, EBMLHeader, EBMLReadVersion, 1),
    EBML_U(0x42F2, EBMLHeader, EBMLMaxIDLength, 4),
    EBML_U(0x42F3, EBMLHeader, EBMLMaxSizeLength, 8),
    EBML_ASCII(0x4282, EBMLHeader, DocType, "none"),
    EBML_U(0x4287, EBMLHeader, DocTypeVersion, 1),
    EBML_U(0x4285, EBMLHeader, DocTypeReadVersion, 1),
    kEnd,
};

// Child tables are named here before their definitions further down, so each needs its earlier
// declaration from EBMLWalker.h. Definition order does not matter at run time: the rows are built
// from constant expressions and table addresses, so they are ready before any dynamic
// initialisation. Attachments, Chapters and Cues sit in the segment in place, while the other five
// children are arrays that can hold repeated elements.
const EBMLSchemaRow kSegmentSchema[] = {
    EBML_MASTERS(0x1549A966, MatroskaSegment, Info, MatroskaInfo, kInfoSchema),
    EBML_MASTERS(0x1654AE6B, MatroskaSegment, Tracks, MatroskaTracks, kTracksSchema),
    EBML_MASTER(0x1941A469, MatroskaSegment, Attachments, kAttachmentsSchema),
    EBML_MASTER(0x1043A770, MatroskaSegment, Chapters, kChaptersSchema),
    EBML_MASTER(0x1C53BB6B, MatroskaSegment, Cues, kCuesSchema),
    EBML_MASTERS(0x1254C367, MatroskaSegment, Tags, MatroskaTags, kTagsSchema),
    EBML_MASTERS(0x114D9B74, MatroskaSegment, SeekHead, MatroskaSeekHead, kSeekHeadSchema),
    EBML_MASTERS(0x1F43B675, MatroskaSegment, Cluster, MatroskaCluster, kClusterSchema),
    kEnd,
};

// TimecodeScale is in nanoseconds per tick, so the default makes a tick one millisecond, and a
// Duration of 5000.0 then means 5 seconds. DateUTC is signed because Matroska counts it from a
// fixed epoch and earlier dates are negative.
const EBMLSchemaRow kInfoSchema[] = {
    EBML_U(0x2AD7B1, MatroskaInfo, TimecodeScale, 1000000),
    EBML_F(0x4489, MatroskaInfo, Duration, 0.0),
    EBML_UTF8(0x7BA9, MatroskaInfo, Title, nullptr),
    EBML_UTF8(0x5741, MatroskaInfo, WritingApp, nullptr),
    EBML_UTF8(0x4D80, MatroskaInfo, MuxingApp, nullptr),
    EBML_S(0x4461, MatroskaInfo, DateUTC),
    EBML_BIN(0x73A4, MatroskaInfo, SegmentUID),
    kEnd,
};

const EBMLSchemaRow kTracksSchema[] = {
    EBML_MASTERS(0xAE, MatroskaTracks, TrackEntry, MatroskaTrack, kTrackEntrySchema),
    kEnd,
};

// Video and Audio are both stored in place, so every track record has room for both whatever its
// TrackType. Matroska does not allow 0 as a TrackNumber or TrackUID, so a 0 there shows that the
// element was absent. FlagEnabled, FlagDefault and FlagLacing default to 1, so an omitted flag
// counts as set.
const EBMLSchemaRow kTrackEntrySchema[] = {
    EBML_U(0xD7, MatroskaTrack, TrackNumber, 0),
    EBML_U(0x83, MatroskaTrack, TrackType, 0),
    EBML_ASCII(0x86, MatroskaTrack, CodecID, nullptr),
    EBML_BIN(0x63A2, MatroskaTrack, CodecPrivate),
    EBML_UTF8(0x22B59C, MatroskaTrack, Language, "eng"),
    EBML_U(0x23E383, MatroskaTrack, DefaultDuration, 0),
    EBML_F(0x23314F, MatroskaTrack, TrackTimecodeScale, 1.0),
    EBML_U(0x88, MatroskaTrack, FlagDefault, 1),
    EBML_MASTER(0xE0, MatroskaTrack, Video, kVideoSchema),
    EBML_MASTER(0xE1, MatroskaTrack, Audio, kAudioSchema),
    EBML_MASTER(0x6D80, MatroskaTrack, ContentEncodings, kContentEncodingsSchema),
    EBML_U(0x73C5, MatroskaTrack, TrackUID, 0),
    EBML_UTF8(0x536E, MatroskaTrack, Name, nullptr),
    EBML_U(0xB9, MatroskaTrack, FlagEnabled, 1),
    EBML_U(0x55AA, MatroskaTrack, FlagForced, 0),
    EBML_U(0x9C, MatroskaTrack, FlagLacing, 1),
    EBML_UTF8(0x258688, MatroskaTrack, CodecName, nullptr),
    EBML_U(0xAA, MatroskaTrack, CodecDecodeAll, 0),
    SkipRow(0x3B4040),   // CodecInfoURL
    SkipRow(0x26B240),   // CodecDownloadURL
    SkipRow(0x6DE7),     // MinCache
    SkipRow(0x6DF8),     // MaxCache
    EBML_U(0x55EE, MatroskaTrack, MaxBlockAdditionID, 0),
    kEnd,
};

// Zero in DisplayWidth or DisplayHeight means no value was given. Matroska then derives the
// display size from the cropped pixel size, but a row holds just a constant default, so that step
// is left to whoever reads the record.
const EBMLSchemaRow kVideoSchema[] = {
    EBML_F(0x2383E3, MatroskaVideo, FrameRate, 0.0),
    EBML_U(0x54B0, MatroskaVideo, DisplayWidth, 0),
    EBML_U(0x54BA, MatroskaVideo, DisplayHeight, 0),
    EBML_U(0xB0, MatroskaVideo, PixelWidth, 0),
    EBML_U(0xBA, MatroskaVideo, PixelHeight, 0),
    EBML_U(0x2EB524, MatroskaVideo, ColourSpace, 0),
    EBML_U(0x54AA, MatroskaVideo, PixelCropBottom, 0),
    EBML_U(0x54BB, MatroskaVideo, PixelCropTop, 0),
    EBML_U(0x54CC, MatroskaVideo, PixelCropLeft, 0),
    EBML_U(0x54DD, MatroskaVideo, PixelCropRight, 0),
    EBML_U(0x54B2, MatroskaVideo, DisplayUnit, 0),
    EBML_U(0x9A, MatroskaVideo, FlagInterlaced, 0),
    EBML_U(0x53B9, MatroskaVideo, StereoMode, 0),
    EBML_U(0x54B3, MatroskaVideo, AspectRatioType, 0),
    kEnd,
};

// An OutputSamplingFrequency of 0.0 marks it as absent, in which case Matroska uses
// SamplingFrequency. An empty Audio element describes mono sound at 8000 Hz.
const EBMLSchemaRow kAudioSchema[] = {
    EBML_F(0xB5, MatroskaAudio, SamplingFrequency, 8000.0),
    EBML_F(0x78B5, MatroskaAudio, OutputSamplingFrequency, 0.0),
    EBML_U(0x6264, MatroskaAudio, BitDepth, 0),
    EBML_U(0x9F, MatroskaAudio, Channels, 1),
    kEnd,
};

const EBMLSchemaRow kContentEncodingsSchema[] = {
    EBML_MASTERS(0x6240, MatroskaContentEncodings, ContentEncoding, MatroskaContentEncoding, kContentEncodingSchema),
    kEnd,
};

// With these defaults an empty ContentEncoding still has a meaning in Matroska: scope 1 covers the
// frame contents, type 0 is compression, and algorithm 0 in the nested table is zlib.
const EBMLSchemaRow kContentEncodingSchema[] = {
    EBML_U(0x5032, MatroskaContentEncoding, ContentEncodingScope, 1),
    EBML_U(0x5033, MatroskaContentEncoding, ContentEncodingType, 0),
    EBML_MASTER(0x5034, MatroskaContentEncoding, ContentCompression, kContentCompressionSchema),
    EBML_U(0x5031, MatroskaContentEncoding, ContentEncodingOrder, 0),
    kEnd,
};

const EBMLSchemaRow kContentCompressionSchema[] = {
    EBML_U(0x4254, MatroskaContentCompression, ContentCompAlgo, 0),
    EBML_BIN(0x4255, MatroskaContentCompression, ContentCompSettings),
    kEnd,
};

const EBMLSchemaRow kAttachmentsSchema[] = {
    EBML_MASTERS(0x61A7, MatroskaAttachments, AttachedFile, MatroskaAttachedFile, kAttachedFileSchema),
    kEnd,
};

const EBMLSchemaRow kAttachedFileSchema[] = {
    EBML_UTF8(0x466E, MatroskaAttachedFile, FileName, nullptr),
    EBML_ASCII(0x4660, MatroskaAttachedFile, FileMimeType, nullptr),
    EBML_BIN(0x465C, MatroskaAttachedFile, FileData),
    SkipRow(0x467E),   // FileDescription
    EBML_U(0x46AE, MatroskaAttachedFile, FileUID, 0),
    kEnd,
};

const EBMLSchemaRow kChaptersSchema[] = {
    EBML_MASTERS(0x45B9, MatroskaChapters, EditionEntry, MatroskaEdition, kEditionEntrySchema),
    kEnd,
};

const EBMLSchemaRow kEditionEntrySchema[] = {
    EBML_MASTERS(0xB6, MatroskaEdition, ChapterAtom, MatroskaChapterAtom, kChapterAtomSchema),
    EBML_U(0x45BC, MatroskaEdition, EditionUID, 0),
    EBML_U(0x45BD, MatroskaEdition, EditionFlagHidden, 0),
    EBML_U(0x45DB, MatroskaEdition, EditionFlagDefault, 0),
    EBML_U(0x45DD, MatroskaEdition, EditionFlagOrdered, 0),
    kEnd,
};

// An absent start or end gets 2^63 instead of 0, which keeps a chapter that really begins at time
// 0 distinct from one with no time given.
const EBMLSchemaRow kChapterAtomSchema[] = {
    EBML_U(0x73C4, MatroskaChapterAtom, ChapterUID, 0),
    EBML_U(0x91, MatroskaChapterAtom, ChapterTimeStart, 0x8000000000000000ull),
    EBML_U(0x92, MatroskaChapterAtom, ChapterTimeEnd, 0x8000000000000000ull),
    EBML_U(0x98, MatroskaChapterAtom, ChapterFlagHidden, 0),
    EBML_U(0x4598, MatroskaChapterAtom, ChapterFlagEnabled, 1),
    EBML_MASTER(0x8F, MatroskaChapterAtom, ChapterTrack, kChapterTrackSchema),
    EBML_U(0x63C3, MatroskaChapterAtom, ChapterPhysicalEquiv, 0),
    kEnd,
};

// The elements of trackNumbers are bare 8-byte integers with no head and no child table, unlike
// the ChapterDisplay records beside them.
const EBMLSchemaRow kChapterTrackSchema[] = {
    EBML_VALUES(0x90, kEBMLUnsigned, MatroskaChapterTrack, trackNumbers, uint64_t),
    EBML_MASTERS(0x80, MatroskaChapterTrack, ChapterDisplay, MatroskaChapterDisplay, kChapterDisplaySchema),
    kEnd,
};

const EBMLSchemaRow kChapterDisplaySchema[] = {
    EBML_UTF8(0x85, MatroskaChapterDisplay, ChapString, nullptr),
    SkipRow(0x437C),   // ChapLanguage
    kEnd,
};

const EBMLSchemaRow kCuesSchema[] = {
    EBML_MASTERS(0xBB, MatroskaCues, CuePoint, MatroskaCuePoint, kCuePointSchema),
    kEnd,
};

// One time can have several positions, typically one for each indexed track, hence an array beside
// the single CueTime.
const EBMLSchemaRow kCuePointSchema[] = {
    EBML_U(0xB3, MatroskaCuePoint, CueTime, 0),
    EBML_MASTERS(0xB7, MatroskaCuePoint, CueTrackPositions, MatroskaCueTrackPositions, kCueTrackPositionsSchema),
    kEnd,
};

const EBMLSchemaRow kCueTrackPositionsSchema[] = {
    EBML_U(0xF7, MatroskaCueTrackPositions, CueTrack, 0),
    EBML_U(0xF1, MatroskaCueTrackPositions, CueClusterPosition, 0),
    EBML_U(0x5378, MatroskaCueTrackPositions, CueBlockNumber, 0),
    kEnd,
};

const EBMLSchemaRow kTagsSchema[] = {
    EBML_MASTERS(0x7373, MatroskaTags, Tag, MatroskaTag, kTagSchema),
    kEnd,
};

const EBMLSchemaRow kTagSchema[] = {
    EBML_MASTERS(0x67C8, MatroskaTag, SimpleTag, MatroskaSimpleTag, kSimpleTagSchema),
    SkipRow(0x63C0),   // Targets
    kEnd,
};

// The table names itself as the children of SimpleTag, so one set of rows describes tags nested to
// any depth. The nested tags must go through an EBMLArray: a record stored in place would have to
// contain itself, while the array keeps the size at 24 + 2 * 8 + 16 = 56 bytes.
const EBMLSchemaRow kSimpleTagSchema[] = {
    EBML_UTF8(0x45A3, MatroskaSimpleTag, TagName, nullptr),
    EBML_UTF8(0x4487, MatroskaSimpleTag, TagString, nullptr),
    EBML_MASTERS(0x67C8, MatroskaSimpleTag, SimpleTag, MatroskaSimpleTag, kSimpleTagSchema),
    SkipRow(0x447A),   // TagLanguage
    SkipRow(0x44B4),   // TagDefault
    kEnd,
};

const EBMLSchemaRow kSeekHeadSchema[] = {
    EBML_MASTERS(0x4DBB, MatroskaSeekHead, Seek, MatroskaSeek, kSeekSchema),
    kEnd,
};

// SeekID holds the bytes of an element id. Read as a big-endian number they compare directly with
// the ids in these tables: 1C 53 BB 6B gives 0x1C53BB6B, the Cues row of kSegmentSchema.
// SeekPosition defaults to all ones because 0 is a possible offset.
const EBMLSchemaRow kSeekSchema[] = {
    EBML_U(0x53AB, MatroskaSeek, SeekID, 0),
    EBML_U(0x53AC, MatroskaSeek, SeekPosition, 0xFFFFFFFFFFFFFFFFull),
    kEnd,
};

// A SimpleBlock (0xA3) shares the BlockGroup array with real groups (0xA0), so a cluster has one
// list of blocks for both forms. The alias works as a pair with the 0xA3 row in kBlockGroupSchema,
// which assigns the same id to the Block field; remove either one and that pairing is lost.
const EBMLSchemaRow kClusterSchema[] = {
    EBML_U(0xE7, MatroskaCluster, Timecode, 0),
    EBML_U(0xA7, MatroskaCluster, Position, 0),
    EBML_U(0xAB, MatroskaCluster, PrevSize, 0),
    EBML_MASTERS(0xA0, MatroskaCluster, BlockGroup, MatroskaBlockGroup, kBlockGroupSchema),
    EBML_ALIASES(0xA3, MatroskaCluster, BlockGroup, MatroskaBlockGroup, kBlockGroupSchema),
    kEnd,
};

// Both block ids point at the same Block field, as a group has room for one block. ReferenceBlock
// values are signed times relative to that block, so a reference to an earlier frame is negative.
// In a real group an empty list marks a keyframe, whereas a SimpleBlock carries that in its own
// header flags, so an empty list says nothing there.
const EBMLSchemaRow kBlockGroupSchema[] = {
    EBML_U(0x9B, MatroskaBlockGroup, BlockDuration, 0),
    EBML_VALUES(0xFB, kEBMLSigned, MatroskaBlockGroup, ReferenceBlock, int64_t),
    EBML_BLOCK(0xA1, MatroskaBlockGroup, Block),
    EBML_BLOCK(0xA3, MatroskaBlockGroup, Block),
    kEnd,
};
