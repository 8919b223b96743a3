#pragma once
// Table-driven EBML schema walker: each master element type has a table of rows saying, for every child
// id, how to decode it and where in a plain record the result goes. Also the Matroska block parser and
// the records of the Matroska element tree.

#include "EBMLStream.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

enum EBMLElementKind : uint32_t {
    kEBMLSkip = 0,
    kEBMLUnsigned = 1,
    kEBMLSigned = 2,
    kEBMLFloat = 3,
    kEBMLASCII = 4,
    kEBMLUTF8 = 5,
    kEBMLBinaryKind = 6,
    kEBMLMasterKind = 7,
    kEBMLAlias = 8,
    kEBMLBlock = 10,
};

// One schema row; a table ends with a row whose id is 0.
struct EBMLSchemaRow {
    uint32_t id;
    uint32_t kind;
    uint32_t elementSize;   // 0: one field; else the field is an EBMLArray of elements this big
    uint32_t fieldOffset;
    uint64_t defaultUnsigned;
    int64_t defaultSigned;
    double defaultFloat;
    const char* defaultString;
    const EBMLSchemaRow* children;
};

// Head of every master record (and of MatroskaBlock).
struct EBMLMaster {
    uint32_t id;
    int64_t position;   // file offset of the element data
    uint64_t size;
};

struct EBMLArray {
    int32_t count;
    int32_t capacity;
    void* elements;     // capacity elements, owned
};

struct EBMLBinary {
    int32_t size;
    uint8_t* data;      // owned copy
    int64_t position;   // file offset of the data
};

struct EBMLHeader {
    uint64_t EBMLVersion;
    uint64_t EBMLReadVersion;
    uint64_t EBMLMaxIDLength;
    uint64_t EBMLMaxSizeLength;
    char* DocType;
    uint64_t DocTypeVersion;
    uint64_t DocTypeReadVersion;
};

struct MatroskaInfo {
    EBMLMaster head;
    uint64_t TimecodeScale;
    double Duration;
    char* Title;
    char* WritingApp;
    char* MuxingApp;
    int64_t DateUTC;
    EBMLBinary SegmentUID;
};

struct MatroskaVideo {
    EBMLMaster head;
    double FrameRate;
    uint64_t DisplayWidth;
    uint64_t DisplayHeight;
    uint64_t PixelWidth;
    uint64_t PixelHeight;
    uint64_t ColourSpace;   // a FourCC keeps its value: its bytes are read big-endian
    uint64_t PixelCropBottom;
    uint64_t PixelCropTop;
    uint64_t PixelCropLeft;
    uint64_t PixelCropRight;
    uint64_t DisplayUnit;
    uint64_t FlagInterlaced;
    uint64_t StereoMode;
    uint64_t AspectRatioType;
};

struct MatroskaAudio {
    EBMLMaster head;
    double SamplingFrequency;
    double OutputSamplingFrequency;
    uint64_t BitDepth;
    uint64_t Channels;
};

struct MatroskaContentCompression {
    EBMLMaster head;
    uint64_t ContentCompAlgo;
    EBMLBinary ContentCompSettings;
};

struct MatroskaContentEncoding {
    EBMLMaster head;
    uint64_t ContentEncodingScope;
    uint64_t ContentEncodingType;
    MatroskaContentCompression ContentCompression;
    uint64_t ContentEncodingOrder;
};

struct MatroskaContentEncodings {
    EBMLMaster head;
    EBMLArray ContentEncoding;   // of MatroskaContentEncoding
};

struct MatroskaTrack {
    EBMLMaster head;
    uint64_t TrackNumber;
    uint64_t TrackType;
    char* CodecID;
    EBMLBinary CodecPrivate;
    char* Language;
    uint64_t DefaultDuration;
    double TrackTimecodeScale;
    uint64_t FlagDefault;
    MatroskaVideo Video;
    MatroskaAudio Audio;
    MatroskaContentEncodings ContentEncodings;
    uint64_t TrackUID;
    char* Name;
    uint64_t FlagEnabled;
    uint64_t FlagForced;
    uint64_t FlagLacing;
    char* CodecName;
    uint64_t CodecDecodeAll;
    uint64_t MaxBlockAdditionID;
};

struct MatroskaTracks {
    EBMLMaster head;
    EBMLArray TrackEntry;   // of MatroskaTrack
};

struct MatroskaAttachedFile {
    EBMLMaster head;
    char* FileName;
    char* FileMimeType;
    EBMLBinary FileData;
    uint64_t FileUID;
};

struct MatroskaAttachments {
    EBMLMaster head;
    EBMLArray AttachedFile;   // of MatroskaAttachedFile
};

struct MatroskaChapterDisplay {
    EBMLMaster head;
    char* ChapString;
};

struct MatroskaChapterTrack {
    EBMLMaster head;
    EBMLArray trackNumbers;     // of uint64_t
    EBMLArray ChapterDisplay;   // of MatroskaChapterDisplay
};

struct MatroskaChapterAtom {
    EBMLMaster head;
    uint64_t ChapterUID;
    uint64_t ChapterTimeStart;
    uint64_t ChapterTimeEnd;
    uint64_t ChapterFlagHidden;
    uint64_t ChapterFlagEnabled;
    MatroskaChapterTrack ChapterTrack;
    uint64_t ChapterPhysicalEquiv;
};

struct MatroskaEdition {
    EBMLMaster head;
    EBMLArray ChapterAtom;   // of MatroskaChapterAtom
    uint64_t EditionUID;
    uint64_t EditionFlagHidden;
    uint64_t EditionFlagDefault;
    uint64_t EditionFlagOrdered;
};

struct MatroskaChapters {
    EBMLMaster head;
    EBMLArray EditionEntry;   // of MatroskaEdition
};

struct MatroskaCueTrackPositions {
    EBMLMaster head;
    uint64_t CueTrack;
    uint64_t CueClusterPosition;
    uint64_t CueBlockNumber;
};

struct MatroskaCuePoint {
    EBMLMaster head;
    uint64_t CueTime;
    EBMLArray CueTrackPositions;   // of MatroskaCueTrackPositions
};

struct MatroskaCues {
    EBMLMaster head;
    EBMLArray CuePoint;   // of MatroskaCuePoint
};

struct MatroskaSimpleTag {
    EBMLMaster head;
    char* TagName;
    char* TagString;
    EBMLArray SimpleTag;   // of MatroskaSimpleTag, nested
};

struct MatroskaTag {
    EBMLMaster head;
    EBMLArray SimpleTag;   // of MatroskaSimpleTag
};

struct MatroskaTags {
    EBMLMaster head;
    EBMLArray Tag;   // of MatroskaTag
};

struct MatroskaSeek {
    EBMLMaster head;
    uint64_t SeekID;
    uint64_t SeekPosition;
};

struct MatroskaSeekHead {
    EBMLMaster head;
    EBMLArray Seek;   // of MatroskaSeek
};

struct MatroskaBlock {
    uint32_t id;            // 0xA1 Block, 0xA3 SimpleBlock
    int64_t position;
    uint64_t size;
    uint64_t trackNumber;
    int32_t timecode;       // signed 16-bit, relative to the cluster
    int32_t flags;
    int32_t laceCount;      // frames - 1
    int32_t* laceSizes;     // laceCount + 1 sizes (Xiph and EBML lacing), owned; else null
    int32_t frameSize;      // the single frame, or every frame of fixed-size lacing
    int64_t dataOffset;     // file offset of the first frame
};

struct MatroskaBlockGroup {
    EBMLMaster head;
    uint64_t BlockDuration;
    EBMLArray ReferenceBlock;   // of int64_t
    MatroskaBlock Block;
};

struct MatroskaCluster {
    EBMLMaster head;
    uint64_t Timecode;
    uint64_t Position;
    uint64_t PrevSize;
    EBMLArray BlockGroup;   // of MatroskaBlockGroup; SimpleBlocks land here too, in file order
    int32_t parsed;
};

struct MatroskaSegment {
    EBMLMaster head;
    EBMLArray Info;     // of MatroskaInfo
    EBMLArray Tracks;   // of MatroskaTracks
    MatroskaAttachments Attachments;
    MatroskaChapters Chapters;
    MatroskaCues Cues;
    EBMLArray Tags;       // of MatroskaTags
    EBMLArray SeekHead;   // of MatroskaSeekHead
    EBMLArray Cluster;    // of MatroskaCluster
};

extern const EBMLSchemaRow kEBMLHeaderSchema[];
extern const EBMLSchemaRow kSegmentSchema[];
extern const EBMLSchemaRow kInfoSchema[];
extern const EBMLSchemaRow kTracksSchema[];
extern const EBMLSchemaRow kTrackEntrySchema[];
extern const EBMLSchemaRow kVideoSchema[];
extern const EBMLSchemaRow kAudioSchema[];
extern const EBMLSchemaRow kContentEncodingsSchema[];
extern const EBMLSchemaRow kContentEncodingSchema[];
extern const EBMLSchemaRow kContentCompressionSchema[];
extern const EBMLSchemaRow kAttachmentsSchema[];
extern const EBMLSchemaRow kAttachedFileSchema[];
extern const EBMLSchemaRow kChaptersSchema[];
extern const EBMLSchemaRow kEditionEntrySchema[];
extern const EBMLSchemaRow kChapterAtomSchema[];
extern const EBMLSchemaRow kChapterTrackSchema[];
extern const EBMLSchemaRow kChapterDisplaySchema[];
extern const EBMLSchemaRow kCuesSchema[];
extern const EBMLSchemaRow kCuePointSchema[];
extern const EBMLSchemaRow kCueTrackPositionsSchema[];
extern const EBMLSchemaRow kTagsSchema[];
extern const EBMLSchemaRow kTagSchema[];
extern const EBMLSchemaRow kSimpleTagSchema[];
extern const EBMLSchemaRow kSeekHeadSchema[];
extern const EBMLSchemaRow kSeekSchema[];
extern const EBMLSchemaRow kClusterSchema[];
extern const EBMLSchemaRow kBlockGroupSchema[];

// Walker context: a stack of open masters over one stream. Callers set up a walk by filling the stack
// (depth 1 with the enclosing element's data, or depth 2 under the Segment) and positioning the stream
// at the first child.
struct EBMLWalker {
    static constexpr int kMaxDepth = 16;
    struct OpenMaster {
        int64_t start;   // file offset of the master's data
        uint64_t size;
    };

    EBMLStream* stream = nullptr;
    int depth = 0;
    OpenMaster stack[kMaxDepth] = {};

    // Applies the table's defaults, then reads children until the innermost open master is finished.
    int Walk(const EBMLSchemaRow* table, void* record);
    // Reads one element header and decodes the element by its row.
    int ReadElement(const EBMLSchemaRow* table, void* record);
    // Decodes the element whose id was just read.
    int DecodeWithRow(const EBMLSchemaRow* row, void* record);
    // The first row with this id, else the ending row (which skips).
    static const EBMLSchemaRow* FindRow(const EBMLSchemaRow* table, uint32_t id);
    // Opens a master at the current position; -4 when kMaxDepth are open already.
    int PushMaster(uint64_t size);
    // Closes the innermost master when the position has reached its end.
    bool PopIfDone();
};

// Releases everything a walk allocated in the record, recursively, and zeroes what it released.
void EBMLFreeRecord(const EBMLSchemaRow* table, void* record);
// Appends a zeroed element; null when allocation fails or elementSize is not positive.
void* EBMLArrayAppend(EBMLArray* array, int elementSize);
// Decodes a block header and its lacing (never the frames); the stream ends at the block's end.
int ParseMatroskaBlock(EBMLStream* stream, uint64_t size, MatroskaBlock* block);

// The element of an array, typed.
template <class T> T* EBMLElementAt(const EBMLArray& array, int index)
{
    return static_cast<T*>(array.elements) + index;
}
